// The operator console's page: follows the live run over Server-Sent Events and sends the
// operator's requests. Every message brings what the page lacks; "reset" parts replace.
// Served by a Dash server ("server": "dash-server") there is no run: the page is the
// operator's dashboard alone, for whatever device is logged in.
(function () {
  'use strict';
  const token = new URLSearchParams(location.search).get('token');
  const withToken = (path) => (token ? path + '?token=' + encodeURIComponent(token) : path);
  const $ = (id) => document.getElementById(id);
  // The terminal keeps the newest lines the server sends (2000), and as many more as the
  // operator loads with "load older", up to what the server keeps (20000).
  const terminalKeep = 2000;
  const terminalMost = 22000;

  // A refusal stays in view until the operator edits a value or the control it answered is
  // used again with success: a speed change or an echo must not wipe it before it is read.
  let refusedBy = null;
  function post(path, body, from) {
    return fetch(withToken(path), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? '' : JSON.stringify(body),
    }).then(async (res) => {
      if (res.ok) {
        if (from !== undefined && from === refusedBy) clearRefusal();
        return;
      }
      let text = res.status + '';
      try { text += ': ' + (await res.json()).error; } catch (e) { /* no JSON */ }
      $('refusal').textContent = text;
      refusedBy = from === undefined ? null : from;
    });
  }
  function clearRefusal() {
    $('refusal').textContent = '';
    refusedBy = null;
  }
  document.querySelectorAll('main input').forEach((i) => i.addEventListener('input', clearRefusal));

  const clock = SamplerCharts.clock;
  const fixed = (x, n) => (x === null || x === undefined ? '–' : Number(x).toFixed(n));
  // Bytes as data plans count them: powers of 1000.
  const bytes = (b) => (b < 1e3 ? b + ' B' : b < 1e6 ? (b / 1e3).toFixed(1) + ' kB'
    : (b / 1e6).toFixed(2) + ' MB');

  // --- charts (charts.js): one x column (seconds since power-on) and series columns ---
  const charts = {};
  function chart(id, title, series) {
    charts[id] = SamplerCharts.chart($(id), { title, series });
  }
  chart('chart-depth', 'Depth (cm)',
    [{ label: 'water', stroke: '#2a7ab0' }, { label: 'reading', stroke: '#e67e22' },
     { label: 'threshold', stroke: '#c0392b', dash: [6, 4] }]);
  chart('chart-bottle', 'Bottle (mL)', [{ label: 'bottle', stroke: '#2e8b57' }]);
  chart('chart-telemetry', 'Telemetry server: stored series',
    [{ label: 'Level_cm', stroke: '#2a7ab0' }, { label: 'Rssi', stroke: '#8e44ad' },
     { label: 'SigS', stroke: '#7f8c8d' }]);
  // The Telemetry series come each on its own times; the chart draws them on their union.
  const telemetry = { Level_cm: [[], []], Rssi: [[], []], SigS: [[], []] };
  function drawTelemetry() {
    charts['chart-telemetry'].setData(SamplerCharts.join(Object.values(telemetry)));
  }
  // The sampling cycles the console keeps (its newest), numbered from `first`, each from its
  // start to its end (null: still going): shaded on every chart, a line at each start.
  function drawCycles(cycles) {
    const spans = cycles.spans;
    const marks = {
      bands: [{ label: 'sampling cycle', color: 'rgba(253,227,167,0.55)', spans }],
      markers: [{ label: 'cycle starts', color: '#555', at: spans.map((c) => c[0]),
        notes: spans.map((c, i) =>
          'cycle ' + (cycles.first + i) + ' starts ' + SamplerCharts.elapsed(c[0])) }],
    };
    Object.values(charts).forEach((c) => c.setMarks(marks));
  }

  function show(m) {
    const dash = m.server === 'dash-server';
    if (dash && !document.body.classList.contains('dash-server')) {
      document.body.classList.add('dash-server');
      document.title = 'Sampler dashboard';
      $('scenario').textContent = '(Dash server)';
    }
    showDashboard(m);
    if (!dash) showRun(m);
  }

  // The operator's dashboard: the device's online state, its echoes and figures, its terminal.
  function showDashboard(m) {
    const dev = m.device;
    const online = $('online');
    online.textContent = dev.online === 1 ? 'online' : dev.online === 0 ? 'offline' : 'no server';
    online.className = 'badge ' + (dev.online === 1 ? 'online' : 'offline');
    document.querySelectorAll('td[data-pin]').forEach((td) => {
      td.textContent = m.pins[td.dataset.pin] ?? '–';
    });
    terminal(m.terminal);
    showSettings(m.pins);
  }

  // The device's settings as it echoed them: the newest echo line on its terminal, else the
  // echo pin, which is the setting's alone but for the interval's (V13 also carries the prime
  // time of each report). Each input shows the device's value unless the operator is editing it.
  function echoed(form, pins) {
    const re = new RegExp(form.dataset.echoLine + ' (-?\\d+) ');
    for (let i = lines.length - 1; i >= 0; i--) {
      const match = lines[i].match(re);
      if (match) return match[1];
    }
    if (form.dataset.echoPinShared === undefined && pins[form.dataset.echo] !== undefined) {
      return String(pins[form.dataset.echo]);
    }
    return undefined;
  }
  function showSettings(pins) {
    document.querySelectorAll('form.pin').forEach((f) => {
      const v = echoed(f, pins);
      const input = f.querySelector('input');
      f.querySelector('.echo').textContent =
        v === undefined ? '' : 'device: ' + v + ' ' + f.dataset.unit;
      if (v === undefined) return;
      if (input.dataset.edited === v) delete input.dataset.edited;  // the device took it
      if (document.activeElement !== input && input.dataset.edited === undefined) input.value = v;
    });
  }

  // The simulated run: its clock and speed, the device and its world, the charts.
  function showRun(m) {
    const run = m.run;
    $('scenario').textContent = run.scenario;
    $('time').textContent = clock(run.t_us);
    $('duration').textContent = clock(run.duration_us);
    $('run-state').textContent = run.over
      ? 'run over (exit ' + run.exit_code + ')' + (run.out ? ', reports in ' + run.out : '')
      : run.ending ? 'ending' : run.speed === 'pause' ? 'paused' : '';
    document.querySelectorAll('#speeds button[data-speed]').forEach((b) => {
      b.classList.toggle('on', b.dataset.speed === run.speed);
    });
    const dev = m.device;
    $('state').textContent = dev.state;
    // What became of the last "sample now": a cycle's report clears one asked during it.
    const ask = dev.sample_request;
    $('sample-state').textContent = !ask ? ''
      : ask.state === 'taken' ? 'taken: a cycle began'
        : ask.state === 'cleared'
          ? 'cleared by the device: asked while ' + ask.asked_in + ', and the cycle\'s report clears a request'
          : 'asked at ' + clock(ask.at_s * 1e6) + ', waiting for the device';
    $('depth').textContent = dev.depth_cm ? fixed(dev.depth_cm, 2) : '–';
    $('threshold').textContent = fixed(dev.threshold_cm, 0);
    $('water').textContent = fixed(m.world.depth_cm, 2);
    $('bottle').textContent = fixed(m.world.bottle_ml, 1);
    $('capacity').textContent = fixed(m.world.bottle_capacity_ml, 0);
    const meter = $('bottle-meter');
    meter.max = m.world.bottle_capacity_ml; meter.value = m.world.bottle_ml;
    $('pump').textContent = dev.pump > 0 ? 'forward' : dev.pump < 0 ? 'backward' : 'still';
    $('signal').textContent = dev.signal_strength_raw < 0 ? 'no value'
      : 'strength ' + fixed(dev.signal_strength_raw / 655.35, 0) + ' %, quality ' +
        fixed(dev.signal_quality_raw / 655.35, 0) + ' %';
    $('battery').textContent = fixed(dev.battery_v, 2);
    // A volts profile has no charge to show.
    $('charge').textContent = dev.charge_percent == null ? ''
      : ', ' + fixed(dev.charge_percent, 1) + ' % charged';
    $('air').textContent = bytes(dev.air_bytes) + ' over the air since power-on';
    showEvents(run.console);
    const w = m.series.world;
    if (w) {
      const [t, water, reading, threshold, bottle] = w.cols;
      charts['chart-depth'].extend([t, water, reading, threshold], w.reset);
      charts['chart-bottle'].extend([t, bottle], w.reset);
    }
    if (m.cycles) drawCycles(m.cycles);
    let tel = false;
    for (const n of Object.keys(telemetry)) {
      const s = m.series[n];
      if (!s) continue;
      tel = true;
      if (s.reset) telemetry[n] = [s.cols[0].slice(), s.cols[1].slice()];
      else { telemetry[n][0].push(...s.cols[0]); telemetry[n][1].push(...s.cols[1]); }
    }
    if (tel) drawTelemetry();
  }

  // The console's faults in force: each toggle offers the way back while its fault lasts.
  function showEvents(c) {
    document.querySelectorAll('#toggles button.toggle').forEach((b) => {
      const on = !!c[b.dataset.flag];
      b.classList.toggle('on', on);
      b.textContent = on ? b.dataset.labelOff : b.dataset.labelOn;
      b.dataset.next = on ? b.dataset.off : b.dataset.on;
    });
    $('actions').textContent = c.actions ? c.actions + ' console actions so far' : '';
  }

  // The terminal keeps its newest lines; the partial line is shown until it ends. `first` is
  // the number of lines[0] over the run, `oldest` that of the oldest line the server keeps.
  const lines = [];
  const term = { first: 0, oldest: 0, partial: '', cap: terminalKeep };
  function drawTerminal(keepFromBottom) {
    const pre = $('terminal');
    const fromBottom = pre.scrollHeight - pre.scrollTop;
    const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
    pre.textContent = lines.join('\n') + (term.partial ? '\n' + term.partial : '');
    if (keepFromBottom) pre.scrollTop = pre.scrollHeight - fromBottom;
    else if (atEnd) pre.scrollTop = pre.scrollHeight;
    const older = term.first - term.oldest;
    $('load-older').hidden = older <= 0;
    $('load-older').textContent = 'load older (' + older + ' kept)';
  }
  function terminal(t) {
    if (t.reset) { lines.length = 0; term.first = t.first; term.cap = terminalKeep; }
    lines.push(...t.lines);
    if (lines.length > term.cap) {
      term.first += lines.length - term.cap;
      lines.splice(0, lines.length - term.cap);
    }
    term.oldest = t.oldest;
    term.partial = t.partial;
    drawTerminal(false);
  }
  $('load-older').addEventListener('click', async () => {
    const res = await fetch(withToken('terminal') + (token ? '&' : '?') +
      'before=' + term.first + '&count=500');
    if (!res.ok) return;
    const o = await res.json();
    if (o.first + o.lines.length !== term.first) return;  // the page moved on meanwhile
    lines.unshift(...o.lines);
    term.first = o.first;
    term.oldest = o.oldest;
    term.cap = Math.min(terminalMost, Math.max(term.cap, lines.length));
    drawTerminal(true);
  });

  document.querySelectorAll('form.pin').forEach((f) => {
    const input = f.querySelector('input');
    // Typed but not yet echoed: the device's value does not overwrite it.
    input.addEventListener('input', () => { input.dataset.edited = input.value; });
    f.addEventListener('submit', (e) => {
      e.preventDefault();
      post('/pin', { pin: Number(f.dataset.pin), value: Number(input.value) }, f);
    });
  });
  $('sample-now').addEventListener('click', () => post('/sample', undefined, $('sample-now')));
  document.querySelectorAll('#speeds button[data-speed]').forEach((b) => {
    b.addEventListener('click', () => post('/speed', { speed: b.dataset.speed }));
  });
  $('end').addEventListener('click', () => post('/end'));
  document.querySelectorAll('#toggles button.toggle').forEach((b) => {
    b.addEventListener('click', () => post('/action', { action: b.dataset.next || b.dataset.on }));
  });
  $('restart').addEventListener('click', () => post('/action', { action: 'restart' }));
  $('storm').addEventListener('submit', (e) => {
    e.preventDefault();
    const f = e.target;
    const us = Math.round(Number(f.hours.value) * 3600e6);
    post('/action', { action: 'storm', crest_cm: Number(f.crest.value), duration: us + 'us' });
  });
  $('signal').addEventListener('submit', (e) => {
    e.preventDefault();
    const f = e.target;
    post('/action',
      { action: 'signal', strength: Number(f.strength.value), quality: Number(f.quality.value) });
  });
  $('save').href = withToken('scenario.toml');

  // EventSource reconnects by itself; each connection starts with the whole state.
  // Once the run is over nothing more comes: the page keeps its last state.
  const events = new EventSource(withToken('/events'));
  events.onmessage = (e) => {
    const m = JSON.parse(e.data);
    show(m);
    if (m.run && m.run.over) events.close();
  };
  events.onerror = () => {
    $('run-state').textContent = 'disconnected: reconnecting';
    if (document.body.classList.contains('dash-server')) $('online').textContent = 'disconnected';
  };
})();
