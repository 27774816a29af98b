// The live panel in a real browser: Debian's chromium headless shell, driven by puppeteer-core.
// Starts varnel-sim --panel on a free loopback port, paced to a few times real time, then acts as a
// person would: watches the first report arrive, moves the distance slider, holds KEY2, types into
// the serial monitor, switches a fault on; keeps a screenshot. Each step waits for what it shows,
// judged in the board's virtual time, so the pace changes nothing but the wall time; every step has
// its own time limit and says how long it took; the whole run stops by itself.
//   node panel_test.js SIM ELF OUTDIR
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const [sim, elf, outDir] = process.argv.slice(2);
const kStep = 20000;      // ms for any one step
const kCycle = 0.52;      // s of virtual time a firmware cycle takes at most
const kSpeed = 8;         // times real time
const kLine = 0.02;       // s of virtual time: a report line that ends this long after a moment began after it

// Chromium's headless shell (Debian's chromium-headless-shell: the same Blink and V8 without the
// browser's own front end), started as itself rather than through its shell script, which halves its
// start; with the options puppeteer's launch would give it, and the window the page is shown in. It
// runs as one process: no zygotes, GPU, network or renderer processes to start, and none of the
// page's messages goes through another process on its way to the board.
const kChromium = '/usr/lib/chromium/chromium-headless-shell';
const kChromiumArgs = [
  // puppeteer's own defaults for an automated browser
  '--allow-pre-commit-input', '--disable-background-networking', '--disable-background-timer-throttling',
  '--disable-backgrounding-occluded-windows', '--disable-breakpad', '--disable-client-side-phishing-detection',
  '--disable-component-extensions-with-background-pages', '--disable-crash-reporter', '--disable-default-apps',
  '--disable-dev-shm-usage', '--disable-hang-monitor', '--disable-infobars', '--disable-ipc-flooding-protection',
  '--disable-popup-blocking', '--disable-prompt-on-repost', '--disable-renderer-backgrounding',
  '--disable-search-engine-choice-screen', '--disable-sync', '--enable-automation', '--export-tagged-pdf',
  '--force-color-profile=srgb', '--generate-pdf-document-outline', '--metrics-recording-only', '--no-first-run',
  '--password-store=basic', '--use-mock-keychain',
  '--disable-features=Translate,AcceptCHFrame,MediaRouter,OptimizationHints,WebUIReloadButton,' +
    'ProcessPerSiteUpToMainFrameThreshold,IsolateSandboxedIframes',
  '--enable-features=PdfOopif', '--headless', '--hide-scrollbars', '--mute-audio', '--disable-extensions',
  // this test's
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-component-update', '--window-size=1280,1000',
  '--single-process',
  // and no zygotes either: --single-process alone still starts two (each linking and starting all of
  // chromium once more for nothing: some 400 ms of CPU and 6000 page faults)
  '--no-zygote',
  // no software GL behind the disabled GPU (the page draws no WebGL; its canvases are 2D): ten
  // threads and some 2500 page faults fewer at the start
  '--disable-software-rasterizer',
  // the DevTools endpoint on a free loopback port, which it names on stderr
  '--remote-debugging-port=0',
];

// A started program's stderr, read to its end, and the first group 1 of `pattern` in it; the promise
// fails if the program ends first.
function said(proc, pattern, name) {
  let err = '', found = false;
  return new Promise((resolve, reject) => {
    proc.stderr.on('data', (d) => {
      if (found) return;  // read on and dropped, so that it never waits on a full pipe
      err += d;
      const m = pattern.exec(err);
      if (m) { found = true; resolve(m[1]); }
    });
    proc.on('exit', (code, signal) => reject(new Error(name + ' ended (' + (signal || code) + '): ' + err)));
  });
}

const started = Date.now();
// The board and chromium start side by side, while this process loads puppeteer; chromium's first
// tab is about:blank, and the panel's page is opened in it once the board has said where it is.
// Chromium runs as one process, so about:blank starts the very renderer the page is then shown in:
// its start (Blink's) is over before the page is asked for.
const child = spawn(sim, ['--panel', '0', '--speed', String(kSpeed), '--serial', '/dev/null', elf],
                    { stdio: ['ignore', 'ignore', 'pipe'] });
const simReady = said(child, /panel: (http:\/\/\S+)/, 'varnel-sim');
simReady.catch(() => {});  // a failed start is reported where it is awaited
let chromium = null, profile = null;
// Whatever ends this process ends chromium (its whole process group) and the board too.
process.on('exit', () => {
  if (chromium && chromium.exitCode === null && chromium.signalCode === null) {
    try { process.kill(-chromium.pid, 'SIGKILL'); } catch (e) { /* gone already */ }
  }
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
});
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => process.exit(128 + os.constants.signals[signal]));

// puppeteer's own connect, without its browser launchers and their downloaders (half its load time);
// the package's main entry where that part is not found. What connect would load only once chromium
// answers (its WebSocket transport, 30 ms; the debug module its protocol log goes through) is loaded
// here, while chromium starts.
function puppeteerConnect() {
  let connect;
  try {
    const { Puppeteer } = require('puppeteer-core/internal/common/Puppeteer.js');
    connect = new Puppeteer({ isPuppeteerCore: true }).connect;
  } catch (e) {
    return require('puppeteer-core').connect;
  }
  try {
    require('puppeteer-core/internal/node/NodeWebSocketTransport.js');
    require('puppeteer-core/internal/common/Debug.js').importDebug().catch(() => {});
  } catch (e) { /* loaded by connect itself */ }
  return connect;
}

let passed = 0, failed = 0;

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(what + ': no result within ' + ms + ' ms')), ms);
  })]).finally(() => clearTimeout(timer));
}

const since = (from) => ' (' + (Date.now() - from) + ' ms)';

async function step(name, body) {
  const from = Date.now();
  try {
    await withTimeout(body(), kStep, name);
    passed++;
    console.log('ok   ' + name + since(from));
  } catch (e) {
    failed++;
    console.log('FAIL ' + name + ': ' + e.message + since(from));
  }
}

(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  // The profile in memory where there is a tmpfs: chromium writes it all through the run, and removing
  // it from a busy disk took longer than the run's steps.
  profile = fs.mkdtempSync(path.join(fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir(), 'varnel-chromium-'));
  // Its own process group, as puppeteer starts it: ended whole, renderers and all.
  chromium = spawn(kChromium, [...kChromiumArgs, '--user-data-dir=' + profile, 'about:blank'],
                   { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  const endpoint = withTimeout(said(chromium, /DevTools listening on (ws:\/\/\S+)/, 'chromium'), kStep, 'start chromium');
  endpoint.catch(() => {});  // a failed start is reported where it is awaited
  let connect;
  try {
    connect = puppeteerConnect();
  } catch (e) {
    console.error('puppeteer-core is not installed: run make deps (npm ci in tests/browser)');
    process.exit(1);
  }
  const browser = await withTimeout(connect({
    browserWSEndpoint: await endpoint,
    // The page's live stream (its EventSource) would otherwise come to this process as network
    // events, dozens a second, each parsed and dropped: the test looks at the page itself.
    networkEnabled: false,
    issuesEnabled: false,
    // The page as the window shows it (--window-size): an emulated viewport of the same size would
    // lay the page out and draw it again as soon as it is attached.
    defaultViewport: null,
  }), kStep, 'connect to chromium');
  const url = await withTimeout(simReady, kStep, 'start varnel-sim');
  console.log('     chromium and varnel-sim started' + since(started));
  const [page] = await browser.pages();  // the tab it starts with
  console.log('     its tab ready' + since(started));
  const text = (id) => page.$eval('#' + id, (el) => el.textContent);
  // A condition on the page, looked at again whenever the page's document changes: every event from
  // the board changes it (the serial text, the pins, the state line, the clock at least every 100 ms),
  // so this also sees what the page keeps in its script (its state) as soon as it is shown.
  const waitFor = (fn, ...args) => page.waitForFunction(fn, { timeout: kStep, polling: 'mutation' }, ...args);
  // What the board said to the message an action makes the page send (its virtual time): the page
  // sends one message at a time, `sending` the reply to the last one.
  const nextReply = async (act) => {
    await page.evaluate(() => { window.before = sending; });
    await act();
    return page.evaluate(async () => {
      if (sending === window.before) throw new Error('the action sent the board nothing');
      const reply = await sending;
      if (!reply.ok) throw new Error('the board answered ' + JSON.stringify(reply));
      return reply.t;
    });
  };

  await step('the page opens, the first report appears in the serial monitor, the pace is shown', async () => {
    await page.goto(url);
    // Conditions that stay true once they are, looked for side by side rather than one after another.
    await Promise.all([
      waitFor((u) => location.href === u && document.readyState === 'complete', url),
      waitFor(() => document.getElementById('serial-out').textContent.includes('distance:')),
      waitFor((v) => document.getElementById('speed').value === v, String(kSpeed)),
    ]);
  });

  await step('slider to 10 cm: LED1 lights and the buzzer shows within two cycles', async () => {
    const moved = await nextReply(() =>
      page.$eval('#distance', (el) => { el.value = '10'; el.dispatchEvent(new Event('input')); }));
    await waitFor(() => document.getElementById('led1').classList.contains('on') &&
                        document.getElementById('buzzer').classList.contains('on'));
    const lit = await page.evaluate(() => Math.max(Number(document.getElementById('led1').dataset.t),
                                                   Number(document.getElementById('buzzer').dataset.t)));
    if (lit - moved > 2 * kCycle) throw new Error('the alarm came ' + (lit - moved).toFixed(3) + ' s after the move');
  });

  await step('KEY2 pressed once: the threshold drawn rises by 1 cm and LED3 toggles', async () => {
    await waitFor(() => document.getElementById('plot').dataset.threshold === '20');
    const led3 = await page.$eval('#led3', (el) => el.classList.contains('on'));
    const key = await page.$('#key2');
    const box = await key.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const pressed = await nextReply(() => page.mouse.down());
    // Held across the firmware's once-a-cycle poll of the keys, which comes as soon as it has handed
    // a report line to the transmitter. A poll that finds the key down waits for it to come up and
    // counts it once, printing nothing meanwhile: the key may stay down any time past that poll. It
    // comes up once the poll has surely come: a report line stamped more than kLine after the press
    // (it began after the press), or the board's time a whole cycle past the press. A line is stamped
    // at the end of the 10 ms slice it ended in, so the very line whose poll holds the key can bear
    // a time within kLine of the press; waiting for another one would wait for ever.
    await waitFor((t, line, cycle) => state.t > t + cycle || state.reports.some((r) => r.t > t + line),
                  pressed, kLine, kCycle);
    await page.mouse.up();
    await Promise.all([
      waitFor(() => document.getElementById('plot').dataset.threshold === '21'),
      waitFor((was) => document.getElementById('led3').classList.contains('on') !== was, led3),
    ]);
    if ((await text('threshold')) !== '21') throw new Error('threshold shown: ' + (await text('threshold')));
  });

  await step('KEY2 tapped 20 times in quick succession: it ends up and the board reports on', async () => {
    const sent = await page.evaluate(async (taps) => {
      const key = document.getElementById('key2');
      for (let i = 0; i < taps; i++) {
        key.dispatchEvent(new MouseEvent('mousedown'));
        key.dispatchEvent(new MouseEvent('mouseup'));
      }
      return (await send({ time: true })).t;  // the board's time once they all have reached it
    }, 20);
    // A key left down holds the firmware in its poll: no report would come again.
    await waitFor((t, cycle) => state.reports.some((r) => r.t > t + cycle), sent, kCycle);
    if (await page.$eval('#key2', (el) => el.classList.contains('pressed'))) throw new Error('KEY2 shown held');
  });

  await step('"hi" typed in the serial monitor comes back as the echo', async () => {
    const before = (await text('serial-out')).split('hi').length;
    await page.type('#serial-in', 'hi');
    await page.click('#send');
    await waitFor((n) => document.getElementById('serial-out').textContent.split('hi').length > n, before);
  });

  await step('"module disconnected" on: the board reports "no echo"', async () => {
    await page.click('#fault-disconnect');
    await Promise.all([
      waitFor(() => document.getElementById('serial-out').textContent.includes('no echo')),
      waitFor(() => document.getElementById('width').textContent === 'no echo'),
    ]);
  });

  await step('a bad message is refused on the channel and shown', async () => {
    await page.evaluate(() => send({ distance: 5000 }));
    await waitFor(() => document.getElementById('status').textContent.includes('must be between 0 and 1000'));
  });

  await step('screenshot kept', async () => {
    await page.$eval('#fault-disconnect', (el) => el.click());  // reconnected, for a picture of a working board
    await waitFor(() => document.getElementById('width').textContent.endsWith('µs'));
    // Written here: puppeteer's connect alone does not write files.
    fs.writeFileSync(path.join(outDir, 'panel.png'), await page.screenshot({ fullPage: true }));
  });

  // Both end side by side: chromium at once, its whole process group (its profile is thrown away:
  // nothing of it needs an orderly shutdown, which took up to half a second under load), the board
  // by SIGTERM, as any run is ended.
  const ending = Date.now();
  const gone = chromium.exitCode !== null || chromium.signalCode !== null ? Promise.resolve()
                                                                         : new Promise((r) => chromium.on('exit', r));
  try { process.kill(-chromium.pid, 'SIGKILL'); } catch (e) { /* gone already */ }
  const closed = withTimeout(gone, kStep, 'chromium ends').catch(() => {});
  const ended = new Promise((r) => child.on('exit', (code) => r(code)));
  child.kill('SIGTERM');
  const code = await withTimeout(ended, kStep, 'varnel-sim ends on SIGTERM').catch(() => { child.kill('SIGKILL'); return -1; });
  await closed;
  console.log('     chromium and varnel-sim ended' + since(ending));
  // Ended by SIGTERM as any run is: outputs closed whole, exit status 128 + 15.
  if (code !== 143) { failed++; console.log('FAIL varnel-sim ended with ' + code); } else passed++;
  console.log('     all done' + since(started));
  console.log(passed + ' passed, ' + failed + ' failed');
  process.exit(failed ? 1 : 0);
})().catch((e) => { console.error(e); process.exit(1); });
