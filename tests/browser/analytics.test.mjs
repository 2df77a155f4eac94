// The analytics page in headless Chromium over a week of generated logs: its charts are
// drawn (by the bundled library, nothing loaded from elsewhere), the top lists are filled,
// a search for a known user name lists its events, and a row opens the source's timeline.
//   node analytics.test.mjs <dashboard_test_server> [--screenshot <png>]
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

async function main() {
    const executable = chromiumPath();
    const playwright = await loadPlaywright();
    if (!executable || !playwright) {
        console.log(`SKIP: ${!executable ? 'chromium is not installed' : 'playwright-core is missing (run npm install in tests/browser)'}`);
        return SKIP;
    }
    if (!serverBinary) throw new Error('usage: analytics.test.mjs <dashboard_test_server>');

    const server = await startServer(serverBinary, 10, ['--history-days', '7']);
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
        const response = await page.goto(`https://127.0.0.1:${server.port}/analytics`);
        check(response.status() === 200, 'analytics page served after the login', response.status());

        await page.locator('#chart-hours canvas').waitFor({ timeout: 20000 });
        await page.locator('#chart-new canvas').waitFor({ timeout: 20000 });
        check(true, 'both charts drawn on canvases');
        const series = await page.locator('#chart-hours .u-legend .u-series').count();
        check(series >= 2, 'the hourly chart has a series per severity', series);
        const sources = await page.locator('#top-sources tbody tr').count();
        check(sources === 10, 'ten top sources listed', sources);
        const users = await page.locator('#top-users tbody tr').count();
        check(users > 0, 'top user names listed', users);

        await page.fill('#search input[name=user]', 'oracle');
        await page.click('#search button[type=submit]');
        await page.locator('#results tbody tr').first().waitFor({ timeout: 20000 });
        const rows = await page.locator('#results tbody tr td:nth-child(6)').allTextContents();
        check(rows.length > 0 && rows.every((t) => /(^| )oracle \//.test(t)), 'a search for oracle lists only its events', rows.slice(0, 3));
        const count = await page.locator('#search-count').textContent();
        check(/^\d+ events, page 1$/.test(count), 'the number of matches is shown', count);

        const ip = await page.locator('#results tbody tr td:nth-child(2)').first().textContent();
        await page.locator('#results tbody tr').first().click();
        await page.locator('#timeline tbody tr').first().waitFor({ timeout: 20000 });
        check((await page.locator('#timeline-ip').textContent()) === ip, 'a result opens its source timeline', ip);
        if (screenshotAt) {
            await page.setViewportSize({ width: 1280, height: 1400 });
            await page.evaluate(() => window.scrollTo(0, 0));
            await page.screenshot({ path: screenshotAt });
            console.log(`screenshot saved to ${screenshotAt}`);
        }

        await page.fill('#search input[name=port]', 'abc');
        await page.click('#search button[type=submit]');
        await page.waitForFunction(() => document.getElementById('search-error').textContent !== '');
        check(/port must be/.test(await page.locator('#search-error').textContent()), 'a bad parameter shows its reason');

        check(outside.length === 0, 'nothing loaded from elsewhere', outside);
        const violations = await page.evaluate(() => window.cspViolations);
        check(violations.length === 0, 'no Content-Security-Policy violations', violations);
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
