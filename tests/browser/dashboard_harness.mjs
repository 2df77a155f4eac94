// Starts the dashboard test server and a headless Chromium logged in to it.
// Exits with 77 (skipped) when Chromium or playwright-core is missing.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export const SKIP = 77;
export const PASSWORD = 'tablet-view-9';

export function chromiumPath() {
    const candidates = [process.env.CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser'];
    return candidates.find((p) => p && existsSync(p));
}

export async function loadPlaywright() {
    try {
        return await import('playwright-core');
    } catch {
        return null;
    }
}

// The real server with a scripted feed; resolves once it prints its port.
export function startServer(binary, alerts, extraArgs = []) {
    return new Promise((resolve, reject) => {
        const child = spawn(binary, ['--alerts', String(alerts), '--pass', PASSWORD, ...extraArgs], {
            stdio: ['pipe', 'pipe', 'inherit'],
        });
        const lines = createInterface({ input: child.stdout });
        const timer = setTimeout(() => reject(new Error('test server did not start in time')), 30000);
        child.on('error', (e) => {
            clearTimeout(timer);
            reject(e);
        });
        child.on('exit', (code) => {
            clearTimeout(timer);
            reject(new Error(`test server exited early (${code})`));
        });
        let port = null;
        lines.on('line', (line) => {
            const m = /^PORT (\d+)$/.exec(line);
            if (m) port = Number(m[1]);
            const cert = /^CERT (.+)$/.exec(line);
            if (cert && port !== null) {
                clearTimeout(timer);
                child.removeAllListeners('exit');
                resolve({
                    child,
                    port,
                    certPath: cert[1],
                    // Ends the server (by its own pid) and waits until it is gone.
                    stop: () =>
                        new Promise((done) => {
                            if (child.exitCode !== null) return done();
                            child.once('exit', () => done());
                            child.kill('SIGTERM');
                        }),
                });
            }
        });
    });
}

// `extraArgs` go to Chromium as they are; with `ignoreHTTPSErrors` false the page meets
// certificate errors as Chromium judges them (the caller then trusts the certificate itself).
// With `login` false the driver does not answer the login (it would switch Chromium's HTTP
// cache off to do so); the caller logs in itself.
export async function launchBrowser(
    playwright,
    executablePath,
    { extraArgs = [], ignoreHTTPSErrors = true, login = true } = {},
) {
    const userDataDir = mkdtempSync(join(tmpdir(), 'vantrel-chromium-'));
    const context = await playwright.chromium.launchPersistentContext(userDataDir, {
        executablePath,
        headless: true,
        args: [
            '--headless',
            '--no-sandbox',
            '--disable-gpu',
            '--disable-quic',
            '--no-first-run',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
            ...extraArgs,
        ],
        ignoreHTTPSErrors, // the dashboard's certificate is self-signed
        ...(login ? { httpCredentials: { username: 'admin', password: PASSWORD } } : {}),
        viewport: { width: 1440, height: 900 },
    });
    const close = async () => {
        await context.close().catch(() => {});
        rmSync(userDataDir, { recursive: true, force: true });
    };
    return { context, close };
}
