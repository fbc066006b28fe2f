// A page in a real headless Chromium for the browser tests of the console and the run report:
// puppeteer-core from the console's installed web libraries, the browser closed when the test
// ends, every request the page made and every script error or failed request (but the push
// channel's, cut when a program stops) collected.
import { createRequire } from 'node:module';
import path from 'node:path';
import { after } from 'node:test';

export async function openPage({ webDir, chromium, url, width, height }) {
  const require = createRequire(path.join(webDir, 'package.json'));
  const puppeteer = require('puppeteer-core');
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', `--window-size=${width},${height}`],
    defaultViewport: { width, height },
  });
  after(() => browser.close());
  const page = await browser.newPage();
  const failures = [];
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  page.on('pageerror', (e) => failures.push(e.message));
  page.on('requestfailed', (r) => {
    if (!r.url().endsWith('/events')) failures.push('request failed: ' + r.url());
  });
  await page.goto(url, { waitUntil: 'load' });
  return { page, failures, requests };
}
