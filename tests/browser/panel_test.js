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
const kKeySpeed = 2;      // times real time while a key is held: a cycle is 256 ms of wall time
const kLine = 0.02;       // s of virtual time: a report line that ends this long after a moment began after it

const started = Date.now();
// The board starts first, while puppeteer loads and chromium starts.
const child = spawn(sim, ['--panel', '0', '--speed', String(kSpeed), '--serial', '/dev/null', elf],
                    { stdio: ['ignore', 'ignore', 'pipe'] });
const simReady = new Promise((resolve, reject) => {
  let err = '';
  child.stderr.on('data', (d) => {
    err += d;
    const m = /panel: (http:\/\/\S+)/.exec(err);
    if (m) resolve(m[1]);
  });
  child.on('exit', (code) => reject(new Error('varnel-sim ended (' + code + '): ' + err)));
});
simReady.catch(() => {});  // a failed start is reported where it is awaited

let puppeteer;
try {
  puppeteer = require('puppeteer-core');
} catch (e) {
  console.error('puppeteer-core is not installed: run make deps (npm ci in tests/browser)');
  child.kill('SIGKILL');
  process.exit(1);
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
  const profile = fs.mkdtempSync(path.join(fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir(), 'varnel-chromium-'));
  // The board and the browser start side by side.
  // Chromium's headless shell (Debian's chromium-headless-shell: the same Blink and V8 without the
  // browser's own front end), started as itself rather than through its shell script: it starts
  // in half the CPU time of the full browser in its headless mode.
  const launched = withTimeout(puppeteer.launch({
    executablePath: '/usr/lib/chromium/chromium-headless-shell',
    headless: 'shell',
    userDataDir: profile,
    // The page's live stream (its EventSource) would otherwise come to this process as network
    // events, dozens a second, each parsed and dropped: the test looks at the page itself.
    networkEnabled: false,
    issuesEnabled: false,
    defaultViewport: { width: 1280, height: 1000 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--window-size=1280,1000'],
  }), kStep, 'start chromium');
  launched.catch(() => {});  // a failed start is reported where it is awaited
  const url = await withTimeout(simReady, kStep, 'start varnel-sim');
  const browser = await launched;
  console.log('     chromium and varnel-sim started' + since(started));
  const [page] = await browser.pages();  // the tab it starts with
  console.log('     its tab ready' + since(started));
  const text = (id) => page.$eval('#' + id, (el) => el.textContent);
  const waitFor = (fn, ...args) => page.waitForFunction(fn, { timeout: kStep, polling: 10 }, ...args);
  // What the board said to the next message the page sends (its virtual time).
  const nextReply = async (act) => {
    await page.evaluate(() => { window.lastReply = null; });
    await act();
    await waitFor(() => window.lastReply && window.lastReply.ok);
    return page.evaluate(() => window.lastReply.t);
  };

  await step('the page opens, the first report appears in the serial monitor, the pace is shown', async () => {
    await page.goto(url, { timeout: kStep });
    await waitFor(() => document.getElementById('serial-out').textContent.includes('distance:'));
    await waitFor((v) => document.getElementById('speed').value === v, String(kSpeed));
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
    // The key must come up before the firmware's next poll, a cycle later: at the test's pace that
    // is 64 ms of wall time, too short for a loaded machine, so the hold is done at kKeySpeed.
    await nextReply(() => page.select('#speed', String(kKeySpeed)));
    const pressed = await nextReply(() => page.mouse.down());
    // Held across the firmware's once-a-cycle poll, which comes right after a report line begins:
    // until a report line that began after the press is complete.
    await waitFor((t) => state.reports.some((r) => r.t > t), pressed + kLine);
    await page.mouse.up();
    await nextReply(() => page.select('#speed', String(kSpeed)));
    await waitFor(() => document.getElementById('plot').dataset.threshold === '21');
    await waitFor((was) => document.getElementById('led3').classList.contains('on') !== was, led3);
    if ((await text('threshold')) !== '21') throw new Error('threshold shown: ' + (await text('threshold')));
  });

  await step('"hi" typed in the serial monitor comes back as the echo', async () => {
    const before = (await text('serial-out')).split('hi').length;
    await page.type('#serial-in', 'hi');
    await page.click('#send');
    await waitFor((n) => document.getElementById('serial-out').textContent.split('hi').length > n, before);
  });

  await step('"module disconnected" on: the board reports "no echo"', async () => {
    await page.click('#fault-disconnect');
    await waitFor(() => document.getElementById('serial-out').textContent.includes('no echo'));
    await waitFor(() => document.getElementById('width').textContent === 'no echo');
  });

  await step('a bad message is refused on the channel and shown', async () => {
    await page.evaluate(() => send({ distance: 5000 }));
    await waitFor(() => document.getElementById('status').textContent.includes('must be between 0 and 1000'));
  });

  await step('screenshot kept', async () => {
    await page.$eval('#fault-disconnect', (el) => el.click());  // reconnected, for a picture of a working board
    await waitFor(() => document.getElementById('width').textContent.endsWith('µs'));
    await page.screenshot({ path: path.join(outDir, 'panel.png'), fullPage: true });
  });

  // Both end side by side.
  const ending = Date.now();
  const closed = withTimeout(browser.close(), kStep, 'close chromium').catch(() => {});
  const ended = new Promise((r) => child.on('exit', (code) => r(code)));
  child.kill('SIGTERM');
  const code = await withTimeout(ended, kStep, 'varnel-sim ends on SIGTERM').catch(() => { child.kill('SIGKILL'); return -1; });
  await closed;
  fs.rmSync(profile, { recursive: true, force: true });
  console.log('     chromium closed, varnel-sim ended' + since(ending));
  // Ended by SIGTERM as any run is: outputs closed whole, exit status 128 + 15.
  if (code !== 143) { failed++; console.log('FAIL varnel-sim ended with ' + code); } else passed++;
  console.log('     all done' + since(started));
  console.log(passed + ' passed, ' + failed + ' failed');
  process.exit(failed ? 1 : 0);
})().catch((e) => { console.error(e); process.exit(1); });
