// The dashboard page of dash-server --http in a real headless Chromium, with sampler-sim
// --realtime logged in over loopback: the page shows the dashboard alone, the device online,
// and a volume set on the page comes back as the device's echo and on its terminal. The test
// starts both programs itself and stops them by their pids. Each wait is bounded; nothing is
// judged by wall time.
//   node dash_server_page_test.mjs DASH_SERVER SAMPLER_SIM WEB_DIR CHROMIUM WORK_DIR [SCREENSHOT]
import { spawn } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test, after } from 'node:test';

import { openPage } from './page_driver.mjs';

const [dashExe, simExe, webDir, chromium, workDir, screenshot] = process.argv.slice(2);

rmSync(workDir, { recursive: true, force: true });
mkdirSync(workDir, { recursive: true });

// Starts dash-server on ports the system picks; resolves with its Dash port and page address,
// read from its start-up lines on standard error.
function startDashServer() {
  const dash = spawn(dashExe, ['--port', '0', '--http', '0', '--seconds', '600'],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  const exited = new Promise((resolve) => dash.on('exit', (code) => resolve(code)));
  const ready = new Promise((resolve, reject) => {
    const limit = setTimeout(() => reject(new Error('no start-up lines in 60 s: ' + errors)), 60000);
    dash.stderr.on('data', (d) => {
      errors += d;
      const port = errors.match(/listening on 127\.0\.0\.1:(\d+)\n/);
      const url = errors.match(/dashboard on (http:\/\/127\.0\.0\.1:\d+\/)\n/);
      if (port && url) { clearTimeout(limit); resolve({ port: port[1], url: url[1] }); }
    });
    dash.on('exit', () => reject(new Error('dash-server ended early: ' + errors)));
  });
  return { dash, ready, exited };
}

const wait = { timeout: 60000, polling: 100 };
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const shown = (page, selector) =>
  page.$eval(selector, (e) => getComputedStyle(e).display !== 'none');

test('a volume set on the dashboard page reaches the device and comes back', async () => {
  const { dash, ready, exited } = startDashServer();
  after(() => { if (dash.exitCode === null) process.kill(dash.pid, 'SIGKILL'); });
  const { port, url } = await ready;

  const { page, failures } = await openPage({ webDir, chromium, url, width: 1000, height: 900 });
  // A Dash server has no run: the dashboard alone, and no device yet.
  await page.waitForFunction(() => document.body.classList.contains('dash-server'), wait);
  assert.equal(await shown(page, '#dashboard'), true);
  assert.equal(await shown(page, '#device'), false);
  assert.equal(await shown(page, '#speeds'), false);
  assert.equal(await text(page, '#online'), 'offline');

  const sim = spawn(simExe, ['--realtime', '--start', '2026-06-12T10:00:10Z', '--duration', '600s',
    '--quiet', '--out', path.join(workDir, 'out'), '--dash', '127.0.0.1:' + port],
  { stdio: 'ignore' });
  const simExited = new Promise((resolve) => sim.on('exit', (code, signal) => resolve(signal)));
  after(() => { if (sim.exitCode === null && sim.signalCode === null) process.kill(sim.pid, 'SIGKILL'); });
  // Online, and past its start-up lines (it clears its terminal at login).
  await page.waitForFunction(() => document.getElementById('online').textContent === 'online',
    wait);
  await page.waitForFunction(() =>
    document.getElementById('terminal').textContent.includes('From Initialize to Purging'), wait);

  await page.type('form[data-pin="1"] input', '321');
  await page.click('form[data-pin="1"] button');
  await page.waitForFunction(() =>
    document.querySelector('form[data-pin="1"] .echo').textContent === 'device: 321 mL', wait);
  await page.waitForFunction(() =>
    document.getElementById('terminal').textContent.includes('321 mL'), wait);
  assert.equal(await text(page, '#refusal'), '');
  if (screenshot) await page.screenshot({ path: screenshot });

  // A value out of range is refused on the page and nothing reaches the device.
  await page.$eval('form[data-pin="4"] input', (e) => { e.value = ''; });
  await page.type('form[data-pin="4"] input', '10001');
  await page.$eval('form[data-pin="4"]', (f) => f.requestSubmit());
  await page.waitForFunction(() =>
    document.getElementById('refusal').textContent.startsWith('422'), wait);
  // The refusal stays while the device goes on, and through another control's success; the
  // input keeps what the operator typed, not the device's value; an edit clears the refusal.
  await page.$eval('form[data-pin="1"]', (f) => f.requestSubmit());
  await page.waitForFunction(() =>
    document.getElementById('terminal').textContent.split('321 mL').length > 2, wait);
  assert.match(await text(page, '#refusal'), /^422/);
  assert.equal(await page.$eval('form[data-pin="4"] input', (e) => e.value), '10001');
  await page.type('form[data-pin="4"] input', '0');
  assert.equal(await text(page, '#refusal'), '');

  process.kill(sim.pid, 'SIGTERM');
  await simExited;
  process.kill(dash.pid, 'SIGTERM');
  assert.equal(await exited, 0);
  assert.deepEqual(failures, []);
});
