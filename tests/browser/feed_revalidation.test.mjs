// The page's polls of an unchanged feed in headless Chromium: the first answer is the whole
// document (gzip), every later one a 304 that carries only headers, and the page still shows
// the alerts it was given.
//   node feed_revalidation.test.mjs <dashboard_test_server>
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { chromiumPath, launchBrowser, loadPlaywright, PASSWORD, SKIP, startServer } from './dashboard_harness.mjs';

const [serverBinary] = process.argv.slice(2);

const failures = [];
function check(condition, what, detail) {
    if (condition) {
        console.log(`ok   ${what}`);
    } else {
        console.log(`FAIL ${what}${detail === undefined ? '' : `: ${JSON.stringify(detail)}`}`);
        failures.push(what);
    }
}

// Base64 of SHA-256 of the certificate's public key, the form Chromium's SPKI list takes.
function spkiHash(certPath) {
    const pubkey = execFileSync('openssl', ['x509', '-noout', '-pubkey'], { input: readFileSync(certPath) });
    const der = execFileSync('openssl', ['pkey', '-pubin', '-outform', 'der'], { input: pubkey });
    return execFileSync('openssl', ['dgst', '-sha256', '-binary'], { input: der }).toString('base64');
}

async function main() {
    const executable = chromiumPath();
    const playwright = await loadPlaywright();
    if (!executable || !playwright) {
        console.log(`SKIP: ${!executable ? 'chromium is not installed' : 'playwright-core is missing (run npm install in tests/browser)'}`);
        return SKIP;
    }
    if (!serverBinary) throw new Error('usage: feed_revalidation.test.mjs <dashboard_test_server>');

    const server = await startServer(serverBinary, 250);
    // Chromium keeps nothing in its HTTP cache from a connection with certificate errors, so
    // the self-signed certificate is trusted by its key instead of being ignored; and the
    // login comes with the address, as an operator's browser remembers it, because the
    // driver's own login answering switches the cache off. The cache, and with it the
    // revalidation, then work as they do for an operator who accepted the certificate.
    const browser = await launchBrowser(playwright, executable, {
        extraArgs: [`--ignore-certificate-errors-spki-list=${spkiHash(server.certPath)}`],
        ignoreHTTPSErrors: false,
        login: false,
    });
    try {
        const { context } = browser;
        const page = await context.newPage();
        const cdp = await context.newCDPSession(page);
        await cdp.send('Network.enable');
        // What crossed the network for each poll: the status the server sent (a revalidated
        // answer reaches the page as the cached 200), the coding and the bytes, headers included.
        const polls = new Map(); // requestId -> { status, encoding, bytes }
        const wire = new Map(); // requestId -> { status, encoding } as sent by the server
        cdp.on('Network.responseReceivedExtraInfo', (e) => {
            const headers = Object.fromEntries(Object.entries(e.headers).map(([k, v]) => [k.toLowerCase(), v]));
            wire.set(e.requestId, { status: e.statusCode, encoding: headers['content-encoding'] ?? '' });
        });
        cdp.on('Network.responseReceived', (e) => {
            if (!e.response.url.endsWith('/api/data')) return;
            polls.set(e.requestId, { status: null, encoding: '', bytes: null });
        });
        cdp.on('Network.loadingFinished', (e) => {
            const poll = polls.get(e.requestId);
            if (poll) poll.bytes = e.encodedDataLength;
        });
        // Chromium may report the headers as sent after it reports the answer finished, so a
        // poll counts once both have arrived, and the two are put together only then.
        const finished = () =>
            [...polls.entries()]
                .filter(([id, p]) => p.bytes !== null && wire.has(id))
                .map(([id, p]) => ({ ...p, ...wire.get(id) }));

        // The login once through the address, as a bookmark would hold it; the page itself is
        // then opened without it (a page whose address holds a login cannot fetch anything),
        // and Chromium answers the realm from what it remembered.
        const origin = `https://127.0.0.1:${server.port}`;
        await page.goto(`https://admin:${PASSWORD}@127.0.0.1:${server.port}/`);
        const response = await page.goto(`${origin}/`);
        check(response.status() === 200, 'page served with the certificate trusted');
        await page.waitForFunction(() => document.querySelectorAll('#log-table-body tr').length === 100, null, {
            timeout: 15000,
        });
        // Four more polls of the unchanged feed.
        const deadline = Date.now() + 15000;
        while (finished().length < 5 && Date.now() < deadline) {
            await page.waitForTimeout(250);
        }
        const done = finished();
        check(done.length >= 5, 'five polls seen', done.length);
        const [first, ...later] = done;
        check(first.status === 200 && first.encoding === 'gzip', 'first poll: the whole document, gzip', first);
        check(later.every((p) => p.status === 304), 'later polls of the unchanged feed: 304', later);
        check(later.every((p) => p.bytes < 1024), 'each 304 under 1 KiB on the wire', later.map((p) => p.bytes));
        check(first.bytes > 4 * Math.max(...later.map((p) => p.bytes)), 'a 304 is a fraction of the full answer', {
            first: first.bytes,
            later: later.map((p) => p.bytes),
        });

        // The page still shows what the first answer held.
        const shown = await page.evaluate(() => [
            document.getElementById('val-total').textContent,
            document.querySelectorAll('#log-table-body tr').length,
        ]);
        check(shown[0] === '250' && shown[1] === 100, 'cards and rows as the feed gave them', shown);
    } finally {
        await browser.close();
        await server.stop();
    }
    return failures.length === 0 ? 0 : 1;
}

main().then(
    (code) => process.exit(code),
    (e) => {
        console.log(`FAIL ${e.stack ?? e}`);
        process.exit(1);
    },
);
