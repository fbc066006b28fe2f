// The operator console in a real headless Chromium, driven over the DevTools protocol: the test
// starts sampler-sim --console on a short scenario itself, operates the page as a person would
// and stops the program by its pid. Each wait is bounded; nothing is judged by wall time.
//   node console_page_test.mjs SAMPLER_SIM WEB_DIR CHROMIUM WORK_DIR [SCREENSHOT]
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test, after } from 'node:test';

import { openPage } from '../dashboard/page_driver.mjs';

const [simExe, webDir, chromium, workDir, screenshot] = process.argv.slice(2);

rmSync(workDir, { recursive: true, force: true });
mkdirSync(workDir, { recursive: true });
const scenario = path.join(workDir, 'page_day.toml');
writeFileSync(scenario, 'name = "page_day"\nduration = "8m"\nseed = 7\n');
const out = path.join(workDir, 'out');
const downloads = path.join(workDir, 'downloads');

// Starts the program and resolves with its console address from standard output.
function startConsole() {
  const sim = spawn(simExe, ['--scenario', scenario, '--out', out, '--quiet', '--console',
    '--speed', 'pause'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let text = '';
  let errors = '';
  sim.stderr.on('data', (d) => { errors += d; });
  const exited = new Promise((resolve) => sim.on('exit', (code) => resolve(code)));
  const address = new Promise((resolve, reject) => {
    const limit = setTimeout(() => reject(new Error('no address in 60 s: ' + errors)), 60000);
    sim.stdout.on('data', (d) => {
      text += d;
      const m = text.match(/console: (http:\/\/127\.0\.0\.1:\d+\/)\n/);
      if (m) { clearTimeout(limit); resolve(m[1]); }
    });
    sim.on('exit', () => reject(new Error('sampler-sim ended early: ' + errors)));
  });
  return { sim, address, exited };
}

const wait = { timeout: 60000, polling: 100 };
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

test('the operator runs a sample, takes the Dash server down and back, and saves the run', async () => {
  const { sim, address, exited } = startConsole();
  after(() => { if (sim.exitCode === null) process.kill(sim.pid, 'SIGKILL'); });
  const url = await address;
  const { page, failures } = await openPage({ webDir, chromium, url, width: 1400, height: 1100 });
  await page.waitForFunction(() => document.getElementById('scenario').textContent === 'page_day',
    wait);

  // "Sample now" pressed before the start-up cycle: its report clears the request, and the
  // page says so rather than leave it looking asked.
  await page.click('#sample-now');
  await page.click('button[data-speed="60"]');
  await page.waitForFunction(() =>
    document.getElementById('sample-state').textContent.startsWith('cleared by the device'),
  wait);
  await page.click('button[data-speed="pause"]');

  // Run until the device is online and idle after its start-up cycle, then pause to act.
  await page.click('button[data-speed="60"]');
  await page.waitForFunction(() =>
    document.getElementById('online').textContent === 'online' &&
    document.getElementById('state').textContent === 'Idle' &&
    document.querySelector('td[data-pin="10"]').textContent !== '–', wait);
  await page.click('button[data-speed="pause"]');
  await page.waitForFunction(() =>
    document.querySelector('button[data-speed="pause"]').classList.contains('on'), wait);
  const pausedAt = await text(page, '#time');

  // The input shows the device's volume (0, from its start-up report); the operator replaces it.
  assert.equal(await page.$eval('form[data-pin="1"] input', (e) => e.value), '0');
  await page.click('form[data-pin="1"] input', { clickCount: 3 });
  await page.type('form[data-pin="1"] input', '250');
  await page.click('form[data-pin="1"] button');
  await page.click('#sample-now');
  // Paused, the writes wait for the run: virtual time has not moved.
  assert.equal(await text(page, '#time'), pausedAt);
  await page.click('button[data-speed="10"]');

  // The echo says what the device holds, and the input shows it once the device took it.
  await page.waitForFunction(() =>
    document.querySelector('form[data-pin="1"] .echo').textContent === 'device: 250 mL', wait);
  assert.equal(await page.$eval('form[data-pin="1"] input', (e) => e.value), '250');
  await page.waitForFunction(() =>
    document.querySelector('td[data-pin="10"]').textContent === '249.999', wait);
  assert.equal(await text(page, '#sample-state'), 'taken: a cycle began');
  const terminal = await text(page, '#terminal');
  const echo = terminal.indexOf('ml_to_collect set to: 250 mL');
  assert.ok(echo >= 0, terminal);
  assert.ok(terminal.indexOf('From Reporting to Idle', echo) > echo, terminal);
  assert.equal(await text(page, '#state'), 'Idle');

  // That sample's cycle, the run's only one (the start-up purge is none), is shaded on every
  // chart from its start, after the pause, to its end, with a mark at its start.
  const [h, mi, se] = pausedAt.split(':').map(Number);
  const pausedS = h * 3600 + mi * 60 + se;
  for (const id of ['chart-depth', 'chart-bottle', 'chart-telemetry']) {
    const marks = await page.evaluate((c) => SamplerCharts.charts[c].marks, id);
    const spans = marks.bands[0].spans;
    assert.equal(spans.length, 1, id + ': ' + JSON.stringify(spans));
    const [from, until] = spans[0];
    assert.ok(from >= pausedS && until > from, id + ': ' + JSON.stringify(spans));
    assert.deepEqual(marks.markers[0].at, [from], id);
  }

  // Zoomed into the run so far, the depth chart keeps its view while points come in; a
  // double-click shows the whole run, and then it follows the run's newest points.
  await page.click('button[data-speed="1"]');
  const chartView = () => page.evaluate(() => {
    const u = SamplerCharts.charts['chart-depth'].u;
    return { view: [u.scales.x.min, u.scales.x.max], points: u.data[0].length,
      first: u.data[0][0], last: u.data[0][u.data[0].length - 1] };
  });
  const box = await (await page.$('#chart-depth .u-over')).boundingBox();
  await page.mouse.move(box.x + box.width * 0.2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.4, box.y + box.height / 2, { steps: 5 });
  await page.mouse.up();
  const zoomed = await chartView();
  assert.ok(zoomed.view[0] > zoomed.first && zoomed.view[1] < zoomed.last, JSON.stringify(zoomed));
  await page.waitForFunction((n) =>
    SamplerCharts.charts['chart-depth'].u.data[0].length >= n + 3, wait, zoomed.points);
  assert.deepEqual((await chartView()).view, zoomed.view);
  await page.mouse.click(box.x + box.width * 0.5, box.y + box.height / 2, { clickCount: 2 });
  const whole = await chartView();
  assert.deepEqual(whole.view, [whole.first, whole.last]);
  await page.waitForFunction((n) => {
    const u = SamplerCharts.charts['chart-depth'].u;
    return u.data[0].length >= n + 3 && u.scales.x.max === u.data[0][u.data[0].length - 1];
  }, wait, whole.points);
  if (screenshot) await page.screenshot({ path: screenshot });

  // The Dash server taken down from the page: the device drops offline, and logs in again
  // once it is back.
  await page.click('button[data-speed="60"]');
  await page.click('#toggles button[data-flag="dash_down"]');
  await page.waitForFunction(() =>
    document.getElementById('online').textContent === 'offline' &&
    document.querySelector('#toggles button[data-flag="dash_down"]').classList.contains('on'),
  wait);
  await page.click('#toggles button[data-flag="dash_down"]');
  await page.waitForFunction(() => document.getElementById('online').textContent === 'online',
    wait);
  // A storm of 20 cm over 6 minutes lifts the water above the 30 cm it stands at.
  await page.$eval('#storm input[name="crest"]', (e) => { e.value = '20'; });
  await page.$eval('#storm input[name="hours"]', (e) => { e.value = '0.1'; });
  await page.click('#storm button');
  await page.waitForFunction(() => Number(document.getElementById('water').textContent) > 40,
    wait);

  // Saved while paused: nothing more is done, so the file replays the whole run.
  await page.click('button[data-speed="pause"]');
  await page.waitForFunction(() =>
    document.getElementById('actions').textContent === '3 console actions so far', wait);
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  await page.click('#save');
  const saved = path.join(downloads, 'console_scenario.toml');
  for (let i = 0; i < 600 && !existsSync(saved); i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(existsSync(saved), 'the scenario was not downloaded');

  // The run goes to its end by itself and writes its reports; the page keeps its last state.
  await page.click('button[data-speed="fastest"]');
  assert.equal(await exited, 0);
  await page.waitForFunction(() =>
    document.getElementById('run-state').textContent.startsWith('run over (exit 0)'), wait);
  const summary = JSON.parse(readFileSync(path.join(out, 'summary.json'), 'utf8'));
  assert.equal(summary.firmware.samples, 1);
  const traffic = readFileSync(path.join(out, 'dash_traffic.log'), 'utf8');
  assert.match(traffic, /operator V1=250/);
  assert.match(traffic, /operator V9=1/);
  const savedText = readFileSync(saved, 'utf8');
  assert.equal(savedText, readFileSync(path.join(out, 'console_scenario.toml'), 'utf8'));
  assert.match(savedText, /action = 'dash_down'|action = "dash_down"/);

  // Replayed from the saved file: the same run, byte for byte, but the start line's file name.
  const again = path.join(workDir, 'replay');
  const replay = spawnSync(simExe, ['--scenario', saved, '--out', again, '--quiet'],
    { encoding: 'utf8' });
  assert.equal(replay.status, 0, replay.stderr);
  for (const f of ['console.log', 'dash_traffic.log', 'telemetry.csv']) {
    assert.equal(readFileSync(path.join(again, f), 'utf8'), readFileSync(path.join(out, f), 'utf8'),
      f);
  }
  const tail = (f) => readFileSync(f, 'utf8').split('\n').slice(1).join('\n');
  assert.equal(tail(path.join(again, 'events.jsonl')), tail(path.join(out, 'events.jsonl')));
  assert.deepEqual(failures, []);
});

// A long terminal: the page holds the newest 2000 lines and "load older" brings the ones
// before, up to what the server keeps. A sample a minute puts some 3500 lines in 12 hours.
test('the terminal loads older lines on request', async () => {
  const long = path.join(workDir, 'long_log.toml');
  writeFileSync(long, 'name = "long_log"\nduration = "12h"\n[bottle]\ncapacity_ml = 1000000000\n');
  const sim = spawn(simExe, ['--scenario', long, '--quiet', '--console', '--speed', 'fastest',
    '--set', 'operator.V1=10', '--set', 'operator.V3=1', '--set', 'operator.V5=16777216'],
  { stdio: ['ignore', 'pipe', 'pipe'] });
  after(() => { if (sim.exitCode === null) process.kill(sim.pid, 'SIGKILL'); });
  const url = await new Promise((resolve, reject) => {
    let seen = '';
    sim.stdout.on('data', (d) => {
      seen += d;
      const m = seen.match(/console: (http:\/\/127\.0\.0\.1:\d+\/)\n/);
      if (m) resolve(m[1]);
    });
    sim.on('exit', () => reject(new Error('sampler-sim ended early')));
  });
  const { page, failures } = await openPage({ webDir, chromium, url, width: 1400, height: 1100 });
  await page.waitForFunction(() =>
    Number(document.getElementById('load-older').textContent.match(/\d+/)) >= 500, wait);
  await page.click('button[data-speed="pause"]');
  await page.waitForFunction(() =>
    document.querySelector('button[data-speed="pause"]').classList.contains('on'), wait);
  const before = await page.$eval('#terminal', (e) => e.textContent.split('\n'));
  await page.click('#load-older');
  await page.waitForFunction((n) =>
    document.getElementById('terminal').textContent.split('\n').length > n, wait, before.length);
  const after_ = await page.$eval('#terminal', (e) => e.textContent.split('\n'));
  assert.equal(after_.length - before.length, 500);
  assert.deepEqual(after_.slice(500), before, 'the older lines come before those shown');
  await page.click('#end');
  await new Promise((resolve) => sim.on('exit', resolve));
  assert.deepEqual(failures, []);
});

// A modelled battery live: the page shows its voltage and charge and the bytes over the air,
// each moving as the run goes, and at the end the figures the summary gives.
test('the battery\'s charge and the data used follow the run', async () => {
  const battery = path.join(workDir, 'battery_page.toml');
  writeFileSync(battery, 'name = "battery_page"\nduration = "40m"\nseed = 3\n' +
    '[battery]\ncapacity_ah = 1.0\ninitial_soc_percent = 60\n');
  const again = path.join(workDir, 'battery_out');
  const sim = spawn(simExe, ['--scenario', battery, '--out', again, '--quiet', '--console',
    '--speed', 'pause'], { stdio: ['ignore', 'pipe', 'pipe'] });
  after(() => { if (sim.exitCode === null) process.kill(sim.pid, 'SIGKILL'); });
  const exited = new Promise((resolve) => sim.on('exit', (code) => resolve(code)));
  const url = await new Promise((resolve, reject) => {
    let seen = '';
    sim.stdout.on('data', (d) => {
      seen += d;
      const m = seen.match(/console: (http:\/\/127\.0\.0\.1:\d+\/)\n/);
      if (m) resolve(m[1]);
    });
    sim.on('exit', () => reject(new Error('sampler-sim ended early')));
  });
  const { page, failures } = await openPage({ webDir, chromium, url, width: 1400, height: 1100 });
  const figures = () => page.evaluate(() => ({
    volts: Number(document.getElementById('battery').textContent),
    charge: document.getElementById('charge').textContent,
    air: document.getElementById('air').textContent,
  }));
  const charge = (f) => Number(f.charge.match(/([\d.]+) % charged/)[1]);
  await page.waitForFunction(() => document.getElementById('charge').textContent !== '', wait);
  const first = await figures();
  assert.ok(first.volts > 11 && first.volts < 13.5, JSON.stringify(first));
  assert.ok(charge(first) <= 60 && charge(first) > 59, JSON.stringify(first));

  // A few minutes on: the device has talked to both servers and drawn from the battery.
  await page.click('button[data-speed="60"]');
  await page.waitForFunction(() => {
    const m = document.getElementById('air').textContent.match(/^([\d.]+) kB/);
    return m && Number(m[1]) > 2;
  }, wait);
  await page.click('button[data-speed="pause"]');
  const later = await figures();
  assert.ok(charge(later) < charge(first), JSON.stringify([first, later]));
  assert.notEqual(later.air, first.air);

  await page.click('button[data-speed="fastest"]');
  assert.equal(await exited, 0);
  await page.waitForFunction(() =>
    document.getElementById('run-state').textContent.startsWith('run over (exit 0)'), wait);
  const summary = JSON.parse(readFileSync(path.join(again, 'summary.json'), 'utf8'));
  const last = await figures();
  assert.equal(charge(last), Number(summary.energy.battery.end_soc_percent.toFixed(1)));
  assert.equal(last.air, (summary.data.total.bytes / 1e3).toFixed(1) +
    ' kB over the air since power-on');
  assert.deepEqual(failures, []);
});
