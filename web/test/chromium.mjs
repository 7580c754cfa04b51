// Debian's chromium, headless, for the page's check and benchmark: a fresh
// profile, nothing fetched in the background, no sandbox only as root (the
// sandbox refuses to start there).
import puppeteer from 'puppeteer-core';

export function launch(profile) {
    return puppeteer.launch({
        executablePath: '/usr/bin/chromium',
        headless: true,
        userDataDir: profile,
        args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
               '--disable-component-update', '--disable-sync',
               ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [])],
    });
}
