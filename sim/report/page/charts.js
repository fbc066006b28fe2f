// The run's charts over time, drawn with uPlot: the same code in the run report (report.html,
// inlined into the page) and in the operator console (served beside its page).
//
// Time runs along x in seconds since power-on. Drag across a chart to zoom into that stretch,
// shift-drag or turn the wheel (while zoomed) to pan, double-click to show all again. A zoomed
// chart keeps its view while new points come; one showing all keeps showing all.
//
// Besides its lines a chart draws marks (a uPlot plugin):
//   bands:   [{label, color, spans: [[x0, x1], ...]}]          shaded across the whole height
//            (x1 null: still going, drawn to the last point)
//   boxes:   [{label, color, boxes: [[x0, x1, y0, y1], ...]}]  rectangles in data coordinates
//   lines:   [{label, color, y}]                               horizontal reference lines
//   markers: [{label, color, at: [x, ...], notes: [...]}]      vertical lines at times
// Marks are listed under the chart, and what lies under the cursor is written there.
(function (global) {
  'use strict';

  function clock(us) {
    let s = Math.floor(us / 1e6);
    const d = Math.floor(s / 86400);
    s -= d * 86400;
    const p = (n) => String(n).padStart(2, '0');
    const hms = p(Math.floor(s / 3600)) + ':' + p(Math.floor(s / 60) % 60) + ':' + p(s % 60);
    return (d ? d + 'd ' : '') + hms;
  }
  // A time in seconds since power-on, as the console log writes times: 1d 02:00:00.
  function elapsed(s) {
    if (s === null || s === undefined) return '';
    const us = Math.round(s * 1e6);
    return us < 60e6 ? Math.round(s * 10) / 10 + ' s' : clock(us);
  }
  // An axis tick `step` seconds from the next: as short as the step allows (12:30, 1d 06:00, 2d).
  function tick(s, step) {
    if (step < 60) return elapsed(s);
    const d = Math.floor(s / 86400);
    if (step >= 86400) return d + 'd';
    const p = (n) => String(n).padStart(2, '0');
    const m = Math.round((s - d * 86400) / 60);
    return (d ? d + 'd ' : '') + p(Math.floor(m / 60)) + ':' + p(m % 60);
  }
  // Ticks at whole seconds, minutes, hours and days.
  const timeSteps = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800,
    21600, 43200, 86400, 172800, 604800];

  // Series each on their own times, drawn on the union of them: where a series has no point
  // its value is undefined (its line runs on across), where its value is missing null (a
  // gap). `extra` are times to include with no value (the ends of the run).
  function join(series, extra) {
    const times = new Set(extra || []);
    series.forEach((s) => s[0].forEach((t) => times.add(t)));
    const xs = Array.from(times).sort((a, b) => a - b);
    const cols = [xs];
    series.forEach(([ts, vs]) => {
      const at = new Map();
      ts.forEach((t, i) => at.set(t, vs[i] === null || Number.isNaN(vs[i]) ? null : vs[i]));
      cols.push(xs.map((t) => at.get(t)));
    });
    return cols;
  }

  const emptyMarks = () => ({ bands: [], boxes: [], lines: [], markers: [] });

  // The plugin drawing a chart's marks: shading and boxes under the grid and lines, reference
  // lines and markers over them, all clipped to the plot area.
  function marksPlugin(handle) {
    const x = (u, v) => u.valToPos(v, 'x', true);
    const y = (u, v) => u.valToPos(v, 'y', true);
    const clipped = (u, draw) => {
      const ctx = u.ctx;
      const b = u.bbox;
      ctx.save();
      ctx.beginPath();
      ctx.rect(b.left, b.top, b.width, b.height);
      ctx.clip();
      draw(ctx, b);
      ctx.restore();
    };
    const lastX = (u) => (u.data[0].length ? u.data[0][u.data[0].length - 1] : 0);
    return {
      hooks: {
        drawClear: [(u) => clipped(u, (ctx, b) => {
          const m = handle.marks;
          m.bands.forEach((band) => {
            ctx.fillStyle = band.color;
            band.spans.forEach(([x0, x1]) => {
              const p0 = x(u, x0);
              const p1 = x(u, x1 === null ? lastX(u) : x1);
              ctx.fillRect(p0, b.top, Math.max(1, p1 - p0), b.height);
            });
          });
          m.boxes.forEach((box) => {
            ctx.fillStyle = box.color;
            box.boxes.forEach(([x0, x1, y0, y1]) => {
              const p0 = x(u, x0);
              const q0 = y(u, Math.max(y0, y1));
              ctx.fillRect(p0, q0, Math.max(1, x(u, x1) - p0),
                Math.max(1, y(u, Math.min(y0, y1)) - q0));
            });
          });
        })],
        draw: [(u) => clipped(u, (ctx, b) => {
          const m = handle.marks;
          const dpr = global.devicePixelRatio || 1;
          ctx.lineWidth = 1.5 * dpr;
          ctx.setLineDash([6 * dpr, 3 * dpr]);
          m.lines.forEach((l) => {
            ctx.strokeStyle = l.color;
            ctx.beginPath();
            ctx.moveTo(b.left, Math.round(y(u, l.y)));
            ctx.lineTo(b.left + b.width, Math.round(y(u, l.y)));
            ctx.stroke();
          });
          ctx.setLineDash([]);
          ctx.lineWidth = dpr;
          m.markers.forEach((mk) => {
            ctx.strokeStyle = mk.color;
            ctx.beginPath();
            mk.at.forEach((t) => {
              const p = Math.round(x(u, t)) + 0.5;
              ctx.moveTo(p, b.top);
              ctx.lineTo(p, b.top + b.height);
            });
            ctx.stroke();
          });
        })],
        setCursor: [(u) => handle.describe && handle.describe(u.cursor.left)],
      },
    };
  }

  // The value range of y: fixed, or what the lines in view and the marks span, with a little
  // room so that an extreme does not run along the frame.
  function yRange(handle) {
    return (u, lo, hi) => {
      if (handle.fixedY) return handle.fixedY.slice();
      let a = lo === null || lo === undefined ? Infinity : lo;
      let b = hi === null || hi === undefined ? -Infinity : hi;
      handle.marks.boxes.forEach((box) => box.boxes.forEach((r) => {
        a = Math.min(a, r[2], r[3]);
        b = Math.max(b, r[2], r[3]);
      }));
      handle.marks.lines.forEach((l) => { a = Math.min(a, l.y); b = Math.max(b, l.y); });
      if (a > b) return [0, 1];
      if (a === b) return [a - 1, b + 1];
      const pad = (b - a) * 0.04;
      return [a - pad, b + pad];
    };
  }

  // A chart in `el`, found again as SamplerCharts.charts[name or the element's id]:
  //   name, title, yLabel, series: [{label, stroke, dash, steps}], height (px), width (px, default
  //   the element's), y: [lo, hi] for a fixed value range, whole: value ticks at whole numbers,
  //   wallStart: power-on in seconds since 1970 (the legend then gives the UTC time too).
  // Returns a handle: setData(cols), extend(cols, reset), setMarks(marks), whole(), zoomed(),
  // and `u`, the uPlot.
  function chart(el, o) {
    const handle = { marks: emptyMarks(), fixedY: o.y || null, cols: null };
    const legendX = (u, v) => {
      if (v === null || v === undefined) return '';
      if (o.wallStart === undefined) return elapsed(v);
      const wall = new Date((o.wallStart + Math.floor(v)) * 1000).toISOString();
      return elapsed(v) + ' (' + wall.slice(0, 10) + ' ' + wall.slice(11, 19) + ' UTC)';
    };
    const series = [{ label: 'since power-on', value: legendX }].concat(o.series.map((s) => {
      const out = { label: s.label, stroke: s.stroke, width: 1.6, points: { show: false } };
      if (s.dash) out.dash = s.dash;
      if (s.steps) out.paths = uPlot.paths.stepped({ align: 1 });
      return out;
    }));
    const yAxis = { label: o.yLabel || '', size: 60 };
    if (o.whole) yAxis.incrs = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000];
    const opts = {
      title: o.title,
      width: o.width || Math.max(300, el.clientWidth || 600),
      height: o.height || 200,
      scales: { x: { time: false }, y: { range: yRange(handle) } },
      axes: [{ label: 'since power-on', incrs: timeSteps, space: 60,
        values: (u, splits, i, space, step) => splits.map((v) => tick(v, step)) }, yAxis],
      series,
      cursor: { drag: { x: true, y: false, setScale: true } },
      plugins: [marksPlugin(handle)],
    };
    const note = document.createElement('div');
    note.className = 'chart-note';
    const key = document.createElement('div');
    key.className = 'chart-key';
    handle.cols = [[]].concat(o.series.map(() => []));
    const u = new uPlot(opts, handle.cols, el);
    handle.u = u;
    el.appendChild(key);
    el.appendChild(note);
    global.SamplerCharts.charts[o.name || el.id] = handle;

    const extent = () => {
      const xs = u.data[0];
      return xs.length ? [xs[0], xs[xs.length - 1]] : null;
    };
    handle.zoomed = () => {
      const e = extent();
      const s = u.scales.x;
      if (!e || s.min === undefined || s.min === null) return false;
      const slack = (e[1] - e[0]) * 1e-9;
      return s.min > e[0] + slack || s.max < e[1] - slack;
    };
    handle.whole = () => {
      const e = extent();
      if (e) u.setScale('x', { min: e[0], max: e[1] });
    };
    // New data: a zoomed view stays where it is, a whole one takes in the new span. (The view
    // is judged against the data drawn so far, before the columns, which uPlot holds, change.)
    const update = (change) => {
      const keep = handle.zoomed() ? [u.scales.x.min, u.scales.x.max] : null;
      change();
      u.setData(handle.cols);
      if (keep) u.setScale('x', { min: keep[0], max: keep[1] });
    };
    handle.setData = (cols) => update(() => { handle.cols = cols; });
    handle.extend = (cols, reset) => update(() => {
      const d = handle.cols;
      cols.forEach((c, i) => {
        if (reset) d[i] = c.slice(); else for (const v of c) d[i].push(v);
      });
    });
    handle.setMarks = (marks) => {
      handle.marks = Object.assign(emptyMarks(), marks);
      drawKey();
      u.redraw(false, true);
    };
    function drawKey() {
      key.textContent = '';
      const m = handle.marks;
      const item = (kind, label, color) => {
        if (!label) return;
        const s = document.createElement('span');
        s.className = 'chart-mark ' + kind;
        const sw = document.createElement('i');
        sw.style.background = color;
        s.appendChild(sw);
        s.appendChild(document.createTextNode(label));
        key.appendChild(s);
      };
      m.lines.forEach((l) => item('line', l.label, l.color));
      m.markers.forEach((mk) => item('marker', mk.label, mk.color));
      m.boxes.forEach((b) => item('box', b.label, b.color));
      m.bands.forEach((b) => item('box', b.label, b.color));
    }
    // What lies under the cursor: the spans it is in, the markers within a few pixels.
    handle.describe = (left) => {
      if (left === null || left === undefined || left < 0) { note.textContent = ''; return; }
      const t = u.posToVal(left, 'x');
      const near = Math.abs(u.posToVal(left + 4, 'x') - t);
      const last = extent() ? extent()[1] : t;
      const words = [];
      const m = handle.marks;
      m.bands.forEach((b) => b.spans.forEach(([x0, x1]) => {
        const end = x1 === null ? last : x1;
        if (t >= x0 && t <= end) {
          words.push(b.label + ' ' + elapsed(x0) + ' to ' + (x1 === null ? 'now' : elapsed(x1)));
        }
      }));
      m.boxes.forEach((b) => b.boxes.forEach(([x0, x1]) => {
        if (t >= x0 && t <= x1) words.push(b.label + ' ' + elapsed(x0) + ' to ' + elapsed(x1));
      }));
      m.markers.forEach((mk) => mk.at.forEach((x, i) => {
        if (Math.abs(x - t) <= near) words.push(mk.notes ? mk.notes[i] : mk.label + ' ' + elapsed(x));
      }));
      note.textContent = words.join('; ');
    };

    // Pan: the wheel while zoomed (a chart showing all leaves the wheel to the page), and
    // shift-drag, taken before uPlot's own drag selects.
    const over = u.over;
    const panTo = (min, max) => {
      const e = extent();
      if (!e) return;
      const w = max - min;
      if (min < e[0]) { min = e[0]; max = min + w; }
      if (max > e[1]) { max = e[1]; min = max - w; }
      u.setScale('x', { min, max });
    };
    over.addEventListener('wheel', (e) => {
      if (!handle.zoomed()) return;
      e.preventDefault();
      const s = u.scales.x;
      const step = (s.max - s.min) * 0.1 * Math.sign(e.deltaX || e.deltaY);
      panTo(s.min + step, s.max + step);
    }, { passive: false });
    over.parentNode.addEventListener('mousedown', (e) => {
      if (!e.shiftKey || e.button !== 0) return;
      e.stopPropagation();
      e.preventDefault();
      const s0 = { min: u.scales.x.min, max: u.scales.x.max, x: e.clientX };
      const perPx = (s0.max - s0.min) / over.clientWidth;
      const move = (ev) => {
        const d = (ev.clientX - s0.x) * perPx;
        panTo(s0.min - d, s0.max - d);
      };
      const up = () => {
        document.removeEventListener('mousemove', move);
        document.removeEventListener('mouseup', up);
      };
      document.addEventListener('mousemove', move);
      document.addEventListener('mouseup', up);
    }, true);
    over.addEventListener('dblclick', () => handle.whole());
    return handle;
  }

  // A plot of the run report, `data` as report.html carries it (TimePlot::json in
  // sim/report), drawn into `el`; its title is the heading above it in the page.
  function reportPlot(el, data) {
    const series = (data.series || []).map((s) => ({
      label: s.label, stroke: s.color, dash: s.dashed ? [5, 3] : null, steps: s.steps,
    }));
    const handle = chart(el, {
      yLabel: data.yLabel, series, width: el.clientWidth || 960, height: 260,
      y: data.y, whole: data.whole, wallStart: data.wallStart, name: data.name,
    });
    handle.setMarks({
      bands: data.bands || [], boxes: data.boxes || [], lines: data.lines || [],
      markers: data.markers || [],
    });
    handle.setData(join((data.series || []).map((s) => [s.x, s.y]), data.range || []));
    return handle;
  }

  global.SamplerCharts = { clock, elapsed, timeSteps, join, chart, reportPlot, charts: {} };
})(window);
