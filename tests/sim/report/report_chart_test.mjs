// A run's report.html opened from disk in a real headless Chromium: its charts are drawn from
// the page alone (it requests nothing but itself), a drag zooms a chart into that stretch,
// shift-drag and the wheel pan along the run, a double-click shows the whole run again.
//   node report_chart_test.mjs SAMPLER_SIM PROJECT_ROOT WEB_DIR CHROMIUM WORK_DIR [SCREENSHOT]
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openPage } from '../dashboard/page_driver.mjs';

const [simExe, root, webDir, chromium, workDir, screenshot] = process.argv.slice(2);

rmSync(workDir, { recursive: true, force: true });
mkdirSync(workDir, { recursive: true });
const out = path.join(workDir, 'out');
execFileSync(simExe, ['--scenario', path.join(root, 'sim/scenarios/default.toml'), '--out', out,
  '--quiet']);
const url = pathToFileURL(path.join(out, 'report.html')).href;

const wait = { timeout: 60000, polling: 100 };
const view = (page, name) => page.evaluate((n) => {
  const s = SamplerCharts.charts[n].u.scales.x;
  return [s.min, s.max];
}, name);

test('the report zooms, pans and shows all again, from disk with nothing fetched', async () => {
  const { page, failures, requests } =
    await openPage({ webDir, chromium, url, width: 1100, height: 1600 });
  await page.waitForFunction(() =>
    document.getElementById('report-check').dataset.status !== 'pending', wait);
  assert.equal(await page.$eval('#report-check', (e) => e.dataset.status), 'ok',
    await page.$eval('#report-check', (e) => e.textContent));

  // The whole run, 1m30s, at first.
  const whole = await view(page, 'depth');
  assert.deepEqual(whole, [0, 90]);

  // Drag across the second quarter of the depth chart.
  const box = await (await page.$('div.chart[data-plot="depth"] .u-over')).boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width * 0.25, y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.5, y, { steps: 8 });
  await page.mouse.up();
  const zoomed = await view(page, 'depth');
  assert.ok(Math.abs(zoomed[0] - 22.5) < 1 && Math.abs(zoomed[1] - 45) < 1, String(zoomed));
  // The other charts keep their own view.
  assert.deepEqual(await view(page, 'pump'), [0, 90]);

  // Shift-drag to the left by a fifth of the chart moves the view later by a fifth of its
  // width; the width stays.
  await page.keyboard.down('Shift');
  await page.mouse.move(box.x + box.width * 0.5, y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.3, y, { steps: 8 });
  await page.mouse.up();
  await page.keyboard.up('Shift');
  const panned = await view(page, 'depth');
  const width = zoomed[1] - zoomed[0];
  assert.ok(Math.abs(panned[1] - panned[0] - width) < 1e-6, String(panned));
  assert.ok(Math.abs(panned[0] - (zoomed[0] + 0.2 * width)) < 0.5, String(panned));

  // The wheel moves it on by a tenth of its width, and stops at the run's end.
  await page.mouse.move(box.x + box.width * 0.5, y);
  await page.mouse.wheel({ deltaY: 100 });
  await page.waitForFunction((p0) => SamplerCharts.charts.depth.u.scales.x.min > p0 + 1,
    wait, panned[0]);
  for (let i = 0; i < 20; i++) await page.mouse.wheel({ deltaY: 100 });
  await page.waitForFunction(() => SamplerCharts.charts.depth.u.scales.x.max === 90, wait);
  const atEnd = await view(page, 'depth');
  assert.ok(Math.abs(atEnd[1] - atEnd[0] - width) < 1e-6, String(atEnd));

  // A double-click shows the whole run again.
  await page.mouse.click(box.x + box.width * 0.5, y, { clickCount: 2 });
  await page.waitForFunction(() => SamplerCharts.charts.depth.u.scales.x.min === 0, wait);
  assert.deepEqual(await view(page, 'depth'), whole);

  // Pointing at the operator's cycle (from 22 s) on the pump chart names its state.
  // It stands below the battery's and the energy's charts: brought into view first.
  await page.$eval('div.chart[data-plot="pump"]', (e) => e.scrollIntoView({ block: 'center' }));
  const pump = await (await page.$('div.chart[data-plot="pump"] .u-over')).boundingBox();
  await page.mouse.move(pump.x + pump.width * (30 / 90), pump.y + pump.height / 2);
  const note = await page.$eval('div.chart[data-plot="pump"] .chart-note', (e) => e.textContent);
  assert.match(note, /Sampling 2\d(\.\d)? s to 3\d(\.\d)? s/);

  if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
  assert.deepEqual(requests, [url]);
  assert.deepEqual(failures, []);
});
