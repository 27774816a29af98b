// The live panel: shows the board's events (Server-Sent Events from /events) and sends control
// messages (POST /control), the same JSON messages any other program may send.
'use strict';

const $ = (id) => document.getElementById(id);
const state = { reports: [], thresholds: [], threshold: null, paused: false, fast: false, t: 0, missed: 0 };
const kSerialMax = 20000;  // characters kept in the serial monitor
const kPlotSeconds = 60;

// Messages go to the board one at a time, in the order the page sends them: the server answers each
// on a connection and a thread of its own, so two sent at once could reach the board the other way
// round (a quick tap's release before its press left the key held, and the firmware waiting on it).
let sending = Promise.resolve();
function send(message) {
  const reply = sending.then(() => post(message));
  sending = reply;
  return reply;
}

async function post(message) {
  try {
    const r = await fetch('/control', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                        body: JSON.stringify(message) });
    const reply = await r.json();
    window.lastReply = reply;  // what the board said to the last message (its virtual time)
    $('status').textContent = reply.error ? 'refused: ' + reply.error : '';
    return reply;
  } catch (e) {
    $('status').textContent = 'the board does not answer';
    return { error: String(e) };
  }
}

// ---- the board picture ----
const kLeds = { LED1: 'led1', LED2: 'led2', LED3: 'led3' };
function setPin(name, level) {
  if (kLeds[name]) $(kLeds[name]).classList.toggle('on', level === 0);  // LEDs light when low
  if (name === 'BEEP') { $('buzzer').classList.toggle('on', level === 1); tone(level === 1); }
  if (name === 'KEY1' || name === 'KEY2') $(name.toLowerCase()).classList.toggle('pressed', level === 1);
  if (name === 'LED1' || name === 'BEEP') {
    const alarm = $('led1').classList.contains('on') && $('buzzer').classList.contains('on');
    $('alarm').textContent = alarm ? 'ON' : 'off';
  }
}

let audio = null, osc = null;
function tone(on) {
  if (!$('sound').checked) { if (osc) { osc.stop(); osc = null; } return; }
  if (on && !osc) {
    audio = audio || new AudioContext();
    osc = audio.createOscillator();
    const gain = audio.createGain();
    gain.gain.value = 0.05;
    osc.type = 'square';
    osc.frequency.value = 2700;
    osc.connect(gain).connect(audio.destination);
    osc.start();
  } else if (!on && osc) { osc.stop(); osc = null; }
}

// Keys stay pressed while held: mouse, touch, or the keyboard's 1 and 2.
function holdable(el, key) {
  let down = false;
  const press = (e) => { if (e) e.preventDefault(); if (!down) { down = true; send({ press: key, hold: true }); } };
  const release = () => { if (down) { down = false; send({ release: key }); } };
  el.addEventListener('mousedown', press);
  el.addEventListener('touchstart', press);
  ['mouseup', 'mouseleave', 'touchend', 'touchcancel'].forEach((ev) => el.addEventListener(ev, release));
  return { press, release };
}
const keys = { '1': holdable($('key1'), 'KEY1'), '2': holdable($('key2'), 'KEY2') };
document.addEventListener('keydown', (e) => {
  if (e.target.tagName === 'INPUT' || e.repeat || !keys[e.key]) return;
  keys[e.key].press();
});
document.addEventListener('keyup', (e) => { if (keys[e.key]) keys[e.key].release(); });
$('reset').addEventListener('click', () => send({ reset: true }));

// ---- the world and faults ----
$('distance').addEventListener('input', () => {
  $('distance-out').textContent = $('distance').value + ' cm';
  if (!$('nothing').checked) send({ distance: Number($('distance').value) });
});
$('nothing').addEventListener('change', () =>
  send($('nothing').checked ? { no_object: true } : { distance: Number($('distance').value) }));
$('temperature').addEventListener('change', () => send({ temperature: Number($('temperature').value) }));
document.querySelectorAll('[data-fault]').forEach((box) => box.addEventListener('change', () => {
  const f = box.dataset.fault;
  if (!box.checked) return send({ clear: f });
  send(f === 'ignore_triggers' ? { fault: f, count: 1000000 } : { fault: f });
}));
const clock = () => send({ clock: { crystal: $('dead-crystal').checked ? 'dead' : 'ok',
                                    pll_lock_delay_ms: Number($('pll-late').value) } });
$('dead-crystal').addEventListener('change', clock);
$('pll-late').addEventListener('change', clock);
$('sound').addEventListener('change', () => tone($('buzzer').classList.contains('on')));

// ---- run controls ----
$('pause').addEventListener('click', () => send({ pause: !state.paused }));
// The pace: "realtime", "fast" or N times real time.
$('speed').addEventListener('change', () => {
  const v = $('speed').value;
  send({ speed: v === 'realtime' || v === 'fast' ? v : Number(v) });
});
function showSpeed(s) {
  const v = s.fast ? 'fast' : (s.speed === 1 ? 'realtime' : String(s.speed));
  const select = $('speed');
  if (![...select.options].some((o) => o.value === v)) {  // a speed set elsewhere (the monitor, --speed)
    const o = document.createElement('option');
    o.value = v;
    o.textContent = v + '× real time';
    select.insertBefore(o, select.lastElementChild);
  }
  select.value = v;
}

// ---- the serial monitor ----
function serialText(text, cls) {
  const out = $('serial-out');
  const stick = out.scrollTop + out.clientHeight >= out.scrollHeight - 4;
  const span = document.createElement('span');
  if (cls) span.className = cls;
  span.textContent = text.replace(/\r\n/g, '\n').replace(/\r/g, '\n');
  out.appendChild(span);
  while (out.textContent.length > kSerialMax && out.firstChild) out.removeChild(out.firstChild);
  if (stick) out.scrollTop = out.scrollHeight;
}
$('serial-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const ending = $('line-ending').value.replace('\\r', '\r').replace('\\n', '\n');
  const text = $('serial-in').value + ending;
  if (!text) return;
  send({ type: text });
  $('serial-in').value = '';
});

// ---- the plot of reported distances, with the threshold over it ----
function drawPlot() {
  const c = $('plot'), g = c.getContext('2d');
  const W = c.width, H = c.height, L = 40, B = 20;
  g.clearRect(0, 0, W, H);
  const t1 = Math.max(state.t, 1), t0 = Math.max(0, t1 - kPlotSeconds);
  const seen = state.reports.filter((r) => r.t >= t0);
  let top = 50;
  for (const r of seen) if (r.cm !== null) top = Math.max(top, r.cm);
  if (state.threshold !== null) top = Math.max(top, state.threshold);
  top = Math.ceil(top * 1.15 / 10) * 10;
  const x = (t) => L + (t - t0) / (t1 - t0) * (W - L - 8);
  const y = (cm) => H - B - cm / top * (H - B - 8);
  g.strokeStyle = '#2a3139'; g.fillStyle = '#8a96a3'; g.font = '11px monospace';
  for (let v = 0; v <= top; v += top / 5) {
    g.beginPath(); g.moveTo(L, y(v)); g.lineTo(W, y(v)); g.stroke();
    g.fillText(String(Math.round(v)), 4, y(v) + 4);
  }
  g.fillText(t0.toFixed(0) + ' s', L, H - 4); g.fillText(t1.toFixed(1) + ' s', W - 60, H - 4);
  // The threshold as a step line over the time it held.
  g.strokeStyle = '#ff5f5f'; g.setLineDash([6, 4]); g.beginPath();
  let last = null;
  for (const th of state.thresholds) {
    const tx = x(Math.max(th.t, t0));
    if (last === null) g.moveTo(tx, y(th.v)); else { g.lineTo(tx, y(last)); g.lineTo(tx, y(th.v)); }
    last = th.v;
  }
  if (last !== null) g.lineTo(x(t1), y(last));
  g.stroke(); g.setLineDash([]);
  g.strokeStyle = '#5fb3ff'; g.fillStyle = '#5fb3ff'; g.beginPath();
  let started = false;
  for (const r of seen) {
    if (r.cm === null) { started = false; g.fillStyle = '#ffb45f'; g.fillRect(x(r.t) - 2, H - B - 4, 4, 4); continue; }
    if (!started) g.moveTo(x(r.t), y(r.cm)); else g.lineTo(x(r.t), y(r.cm));
    started = true;
    g.fillStyle = '#5fb3ff'; g.fillRect(x(r.t) - 2, y(r.cm) - 2, 4, 4);
  }
  g.stroke();
  c.dataset.threshold = state.threshold === null ? '' : String(state.threshold);
  c.dataset.reports = String(state.reports.length);
}

// ---- the logic-analyser strip of the last cycle ----
function drawStrip(strip, width) {
  const c = $('strip'), g = c.getContext('2d');
  const W = c.width, H = c.height, L = 46;
  g.clearRect(0, 0, W, H);
  const span = Math.max(strip.to - strip.from, 1e-6);
  const x = (t) => L + (t - strip.from) / span * (W - L - 8);
  ['TRIG', 'ECHO', 'TX'].forEach((name, i) => {
    const base = 30 + i * 40, hi = base - 18;
    g.fillStyle = '#8a96a3'; g.font = '11px monospace'; g.fillText(name, 4, base - 4);
    g.strokeStyle = ['#ffdd44', '#39d353', '#5fb3ff'][i]; g.beginPath();
    let level = strip[name].initial;
    g.moveTo(L, level ? hi : base);
    for (const [t, l] of strip[name].edges) { g.lineTo(x(t), level ? hi : base); g.lineTo(x(t), l ? hi : base); level = l; }
    g.lineTo(W - 8, level ? hi : base);
    g.stroke();
  });
  g.fillStyle = '#8a96a3';
  g.fillText((span * 1000).toFixed(1) + ' ms', W - 70, H - 4);
  $('width').textContent = width === null ? 'no echo' : width.toFixed(1) + ' µs';
}

// ---- events from the board ----
function onEvent(e) {
  if (typeof e.t === 'number') { state.t = e.t; }
  if (e.missed) {
    state.missed += e.missed;
    $('missed').hidden = false;
    $('missed').textContent = 'this page missed ' + state.missed + ' events (it fell behind); the state shown was set right since';
  }
  if (e.serial !== undefined) serialText(e.serial);
  if (e.pin) {
    setPin(e.pin, e.level);
    const el = $(kLeds[e.pin] || (e.pin === 'BEEP' ? 'buzzer' : e.pin.toLowerCase()));
    if (el) el.dataset.t = String(e.t);  // when it last changed, in virtual time
  }
  if (e.line !== undefined) { state.reports.push({ t: e.t, cm: e.report, line: e.line }); if (state.reports.length > 2000) state.reports.shift(); }
  if (e.threshold !== undefined) setThreshold(e.t, e.threshold);
  if (e.strip) drawStrip(e.strip, e.width_us);
  if (e.reset) { state.reports = []; state.thresholds = []; state.threshold = null; serialText('\n— reset —\n', 'typed'); }
  if (e.halted) $('status').textContent = 'the firmware halted: ' + e.halted;
  if (e.state) applyState(e.t, e.state);
}
function setThreshold(t, v) {
  state.threshold = v;
  state.thresholds.push({ t, v });
  if (state.thresholds.length > 2000) state.thresholds.shift();
  $('threshold').textContent = String(v);
  queuePlot();  // the new threshold drawn at the next frame, not at the next timed redraw
}
// One redraw a frame however many thresholds arrive in it (a held key on a fast board sends many).
let plotQueued = false;
function queuePlot() {
  if (plotQueued) return;
  plotQueued = true;
  requestAnimationFrame(() => { plotQueued = false; drawPlot(); });
}
function applyState(t, s) {
  state.paused = s.paused; state.fast = s.fast;
  $('pause').textContent = s.paused ? 'Resume' : 'Pause';
  showSpeed(s);
  for (const [name, level] of Object.entries(s.pins)) setPin(name, level);
  if (s.threshold !== null && s.threshold !== state.threshold) setThreshold(t, s.threshold);
  for (const [f, on] of Object.entries(s.faults)) { const b = $('fault-' + f); if (b) b.checked = on; }
  $('rate').textContent = (s.paused ? (s.held ? 'paused: held by ' + s.held : 'paused') : (s.rate ? s.rate.toFixed(2) + '× real time' : '')) +
    (s.cpu ? ' · CPU ' + Math.round(s.cpu * 100) + ' %' : '');
  if (s.halted) $('status').textContent = 'the firmware halted: ' + s.halted;
}

function connect() {
  const source = new EventSource('/events');
  source.onopen = () => { $('link').textContent = 'live'; $('link').classList.remove('down'); };
  source.onerror = () => { $('link').textContent = 'reconnecting'; $('link').classList.add('down'); };
  source.onmessage = (m) => { try { onEvent(JSON.parse(m.data)); } catch (err) { console.error(err); } };
}
connect();
setInterval(() => { $('vtime').textContent = state.t.toFixed(6); drawPlot(); }, 100);
