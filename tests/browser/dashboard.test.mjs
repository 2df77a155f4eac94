// The dashboard page in headless Chromium against the real server.
//   node dashboard.test.mjs <dashboard_test_server> [--screenshot <png>]
import { chromiumPath, launchBrowser, loadPlaywright, SKIP, startServer } from './dashboard_harness.mjs';

const [serverBinary, ...rest] = process.argv.slice(2);
const screenshotAt = rest[0] === '--screenshot' ? rest[1] : null;

const failures = [];
function check(condition, what, detail) {
    if (condition) {
        console.log(`ok   ${what}`);
    } else {
        console.log(`FAIL ${what}${detail === undefined ? '' : `: ${JSON.stringify(detail)}`}`);
        failures.push(what);
    }
}
function checkEqual(actual, expected, what) {
    check(JSON.stringify(actual) === JSON.stringify(expected), what, { actual, expected });
}

function severityClass(s) {
    if (s.includes('HIGH') || s.includes('CRITICAL')) return 'sev-high';
    if (s.includes('MEDIUM')) return 'sev-med';
    return 'sev-low';
}

async function main() {
    const executable = chromiumPath();
    const playwright = await loadPlaywright();
    if (!executable || !playwright) {
        console.log(`SKIP: ${!executable ? 'chromium is not installed' : 'playwright-core is missing (run npm install in tests/browser)'}`);
        return SKIP;
    }
    if (!serverBinary) throw new Error('usage: dashboard.test.mjs <dashboard_test_server> [--screenshot <png>]');

    const server = await startServer(serverBinary, 250);
    const browser = await launchBrowser(playwright, executable);
    try {
        const { context } = browser;
        const page = await context.newPage();
        const consoleErrors = [];
        page.on('console', (m) => {
            if (m.type() === 'error') consoleErrors.push(m.text());
        });
        const origin = `https://127.0.0.1:${server.port}`;

        // Hold the feed to see the page as it is before any answer. Every request until the
        // release, not only the first: the page polls again each 1.5 s, and on a busy machine the
        // checks below take longer than that.
        let releaseFirst;
        const firstHeld = new Promise((r) => (releaseFirst = r));
        let feedRequests = 0;
        await page.route('**/api/data', async (route) => {
            feedRequests += 1;
            await firstHeld;
            await route.continue();
        });

        // Anything the page's Content-Security-Policy refuses is recorded here.
        await page.addInitScript(() => {
            window.cspViolations = [];
            document.addEventListener('securitypolicyviolation', (e) =>
                window.cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
        });
        const response = await page.goto(`${origin}/`);
        checkEqual(response.status(), 200, 'page served after the Basic login');
        const headers = response.headers();
        check(/script-src 'sha256-/.test(headers['content-security-policy'] ?? ''), 'page carries its script policy',
            headers['content-security-policy']);
        checkEqual(
            [headers['x-frame-options'], headers['x-content-type-options'], headers['referrer-policy']],
            ['DENY', 'nosniff', 'no-referrer'],
            'page framing, sniffing and referrer headers',
        );
        checkEqual(await page.title(), 'Honeypot Vantrel - Operations Center', 'title');

        const text = (sel) => page.locator(sel).textContent();
        const values = async () => [
            await text('#val-total'),
            await text('#val-blocked'),
            await text('#val-unique'),
            await text('#val-ports'),
        ];
        checkEqual(await text('#badge-text'), 'ENGINE ACTIVE', 'badge before the first answer');
        checkEqual(await values(), ['0', '0', '0', '23'], 'cards before the first answer');
        checkEqual(await page.locator('#log-table-body tr').count(), 0, 'table empty before the first answer');
        checkEqual(
            await page.locator('.title').textContent(),
            '\u{1F6E1}\uFE0F HONEYPOT VANTREL // SECURE HTTPS TABLET VIEW',
            'header title',
        );
        checkEqual(
            await page.locator('thead th').allTextContents(),
            ['TIMESTAMP (EST)', 'SEVERITY', 'THREAT TYPE', 'SOURCE IP', 'PORT', 'LOCATION & ISP', 'FIREWALL',
                'RECOMMENDATION', 'PAYLOAD'],
            'column titles',
        );
        checkEqual(
            await page.locator('.card-title').allTextContents(),
            ['TOTAL THREATS LOGGED', 'ACTIVE FIREWALL BLOCKS', 'UNIQUE ATTACKING IPS', 'ACTIVE DECOY PORTS'],
            'card titles',
        );
        checkEqual(
            await page.evaluate(() =>
                ['val-total', 'val-blocked', 'val-unique', 'val-ports'].map(
                    (id) => getComputedStyle(document.getElementById(id)).color,
                ),
            ),
            ['rgb(56, 189, 248)', 'rgb(239, 68, 68)', 'rgb(245, 158, 11)', 'rgb(16, 185, 129)'],
            'card value colours',
        );
        checkEqual(
            await page.evaluate(() => [...document.querySelectorAll('link, script[src], img, iframe')].length),
            0,
            'nothing loaded from elsewhere',
        );

        releaseFirst();
        await page.waitForFunction(() => document.querySelectorAll('#log-table-body tr').length > 0, null, {
            timeout: 15000,
        });

        const feed = await (await context.request.get(`${origin}/api/data`)).json();
        checkEqual(feed.alerts.length, 250, 'feed holds 250 alerts');
        checkEqual(
            await values(),
            [String(feed.total_threats), String(feed.blocked_ips), String(feed.unique_ips), String(feed.active_ports)],
            'cards from the feed',
        );
        checkEqual(await text('#badge-text'), `ENGINE ACTIVE | ${feed.active_ports} PORTS MONITORED`, 'badge from the feed');

        const rows = await page.evaluate(() =>
            [...document.querySelectorAll('#log-table-body tr')].map((tr) =>
                [...tr.children].map((td) => ({
                    text: td.textContent,
                    cls: td.className,
                    style: td.getAttribute('style'),
                    tags: [...td.querySelectorAll('*')].map((e) => e.tagName),
                })),
            ),
        );
        checkEqual(rows.length, 100, 'exactly 100 rows');
        checkEqual(rows[0][0].text, feed.alerts[249].timestamp, 'the 250th alert on top');
        checkEqual(rows[99][0].text, feed.alerts[150].timestamp, 'the 151st alert at the bottom');

        // Every row against its alert: text, classes, inline styles.
        const expectedStyles = ['color: #94A3B8;', null, 'color: #38BDF8; font-weight: bold;',
            'color: #F8FAFC; font-weight: bold;', 'color: #A78BFA;', null, null, 'color: #94A3B8;', null];
        let rowFaults = [];
        rows.forEach((cells, i) => {
            const a = feed.alerts[249 - i];
            const expected = [a.timestamp, a.severity, a.threat_type, a.src_ip, a.target_port,
                a.location_text.replace('\n', ' | '), a.fw_status, a.recommendation, a.payload];
            cells.forEach((c, k) => {
                if (c.text !== expected[k]) rowFaults.push(`row ${i} cell ${k} text`);
                if (c.style !== expectedStyles[k]) rowFaults.push(`row ${i} cell ${k} style ${c.style}`);
            });
            if (cells[1].cls !== severityClass(a.severity)) rowFaults.push(`row ${i} severity class`);
            const fw = a.fw_status.includes('AUTO-BLOCKED') ? 'fw-block' : 'fw-pass';
            if (cells[6].cls !== fw) rowFaults.push(`row ${i} firewall class`);
            if (JSON.stringify(cells[8].tags) !== '["CODE"]') rowFaults.push(`row ${i} payload not in one code element`);
        });
        checkEqual(rowFaults.slice(0, 5), [], 'every row: texts, classes, inline styles, payload in code');

        const bySeverity = (s) => rows.find((cells) => cells[1].text === s)?.[1].cls;
        checkEqual(
            ['CRITICAL', 'HIGH', 'MEDIUM', 'LOW (Internal Test)', 'MEDIUM HIGH'].map(bySeverity),
            ['sev-high', 'sev-high', 'sev-med', 'sev-low', 'sev-high'],
            'severity classes',
        );
        checkEqual(
            await page.evaluate(() =>
                ['sev-high', 'sev-med', 'sev-low', 'fw-block', 'fw-pass'].map(
                    (c) => getComputedStyle(document.querySelector(`#log-table-body .${c}`)).color,
                ),
            ),
            ['rgb(239, 68, 68)', 'rgb(245, 158, 11)', 'rgb(16, 185, 129)', 'rgb(239, 68, 68)', 'rgb(100, 116, 139)'],
            'severity and firewall colours',
        );
        check(
            rows.some((cells) => cells[5].text === 'City: Montr\u00e9al, Canada | ISP: Northwind Transit'),
            'location on one line with " | "',
        );
        check(
            rows.some((cells) => cells[5].text === 'City: Oslo, Norway | ISP: Fjord Net\nAS64500'),
            'only the first line break replaced',
        );

        const markup = feed.alerts.find((a) => a.payload.includes('<img'));
        check(rows.some((cells) => cells[8].text === markup.payload), 'markup payload shown as characters');
        checkEqual(
            await page.evaluate(() => [
                document.querySelectorAll('#log-table-body img, #log-table-body b, #log-table-body script').length,
                window.__injected ?? null,
            ]),
            [0, null],
            'markup payload adds no elements and runs nothing',
        );

        // Polling goes on every 1500 ms.
        const before = feedRequests;
        await page.waitForTimeout(3400);
        check(feedRequests - before >= 2, 'feed asked for about every 1500 ms', feedRequests - before);
        checkEqual(await page.evaluate(() => window.cspViolations), [], 'nothing refused by the page policy');
        // Markup that slipped into the page could not run a script of its own.
        const injected = await page.evaluate(() => {
            const s = document.createElement('script');
            s.textContent = 'window.injectedRan = true;';
            document.body.appendChild(s);
            s.remove();
            return window.injectedRan === true;
        });
        checkEqual(injected, false, 'an injected inline script is refused');

        if (screenshotAt) {
            await page.screenshot({ path: screenshotAt });
            console.log(`screenshot saved to ${screenshotAt}`);
        }

        // With the server gone each tick only logs to the console; what is shown stays.
        const shown = await values();
        await server.stop();
        const errorsBefore = consoleErrors.length;
        await page.waitForTimeout(3500);
        checkEqual(await values(), shown, 'values kept after the server stops');
        checkEqual(await page.locator('#log-table-body tr').count(), 100, 'rows kept after the server stops');
        check(consoleErrors.length > errorsBefore, 'failed polls written to the console', consoleErrors.slice(-1));
        check(!(await page.locator('body').innerText()).includes('Failed'), 'no error text on the page');
    } finally {
        await browser.close();
        await server.stop();
    }
    console.log(failures.length ? `${failures.length} check(s) failed` : 'all checks passed');
    return failures.length ? 1 : 0;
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
