// A shell session's recording replayed in headless Chromium: the replay page plays it with
// the bundled asciinema player (nothing loaded from elsewhere, no policy violation), the
// terminal shows the session's text, and an unknown recording is named as such.
//   node replay.test.mjs <dashboard_test_server>
import { chromiumPath, launchBrowser, loadPlaywright, SKIP, startServer } from './dashboard_harness.mjs';

const [serverBinary] = process.argv.slice(2);
const RECORDING = '20250514-110000_203.0.113.9_22_0.cast';

const failures = [];
function check(condition, what, detail) {
    if (condition) {
        console.log(`ok   ${what}`);
    } else {
        console.log(`FAIL ${what}${detail === undefined ? '' : `: ${JSON.stringify(detail)}`}`);
        failures.push(what);
    }
}

async function main() {
    const executable = chromiumPath();
    const playwright = await loadPlaywright();
    if (!executable || !playwright) {
        console.log(`SKIP: ${!executable ? 'chromium is not installed' : 'playwright-core is missing (run npm install in tests/browser)'}`);
        return SKIP;
    }
    if (!serverBinary) throw new Error('usage: replay.test.mjs <dashboard_test_server>');

    const server = await startServer(serverBinary, 3, ['--recording', RECORDING]);
    const browser = await launchBrowser(playwright, executable);
    try {
        const page = await browser.context.newPage();
        const outside = [];
        page.on('request', (r) => {
            if (!r.url().startsWith(`https://127.0.0.1:${server.port}/`)) outside.push(r.url());
        });
        await page.addInitScript(() => {
            window.cspViolations = [];
            document.addEventListener('securitypolicyviolation', (e) =>
                window.cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
        });
        const base = `https://127.0.0.1:${server.port}`;
        const response = await page.goto(`${base}/replay?log=${encodeURIComponent('sessions/' + RECORDING)}`);
        check(response.status() === 200, 'replay page served after the login', response.status());
        // The player's terminal fills as the recording plays (under a second of it).
        const shown = await page
            .waitForFunction(
                () => {
                    const text = document.getElementById('player').innerText || '';
                    return /root@web01:~# uname -m; wget http:\/\/203\.0\.113\.50\/bot\.x86/.test(text) &&
                        /x86_64/.test(text) && text;
                },
                null,
                { timeout: 20000 },
            )
            .then((h) => h.jsonValue())
            .catch(() => page.evaluate(() => document.body.innerText));
        check(/Linux web01 6\.1\.0-18-amd64/.test(shown) && /bot\.x86/.test(shown), 'the terminal shows the session', shown);

        await page.goto(`${base}/replay?log=${encodeURIComponent('sessions/none.cast')}`);
        await page.waitForFunction(() => /no such recording/.test(document.getElementById('note').textContent), null, {
            timeout: 10000,
        });
        check(true, 'an unknown recording is named as such');

        check(outside.length === 0, 'nothing loaded from elsewhere', outside);
        const violations = await page.evaluate(() => window.cspViolations);
        check(violations.length === 0, 'no content security policy violation', violations);
    } finally {
        await browser.close();
        await server.stop();
    }
    return failures.length === 0 ? 0 : 1;
}

const guard = setTimeout(() => {
    console.log('FAIL: the browser test did not finish in time');
    process.exit(1);
}, 150000);
main()
    .then((code) => {
        clearTimeout(guard);
        process.exit(code);
    })
    .catch((e) => {
        console.log(`FAIL: ${e.stack || e}`);
        process.exit(1);
    });
