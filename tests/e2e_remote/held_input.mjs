// A viewer whose browser dies while it holds a key, on `detector_sim serve --inject` and a private
// Xvfb screen (an `xev` window covering it holds the keyboard focus), with a page whose
// heartbeats never leave:
//   * the held key reaches the X client as one press, and stays held while the page lives and
//     keeps sending its `hold` events;
//   * after the browser is killed the key is released within 1 s, with no repeat;
//   * the session, which never had a heartbeat, is closed after 6 s of silence.
//
// Usage: node held_input.mjs <bin dir>   (E2E_VERBOSE=1 shows every line; HELD_INPUT_SHOT=<png>
// saves the page while the key is held)

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import {
  Proc, check, chromiumFlags, cleanup, sleep, startPushServer, startServe, startSession, startXvfb, stats, until,
  viewerUrl,
} from './harness.mjs';

const bin = process.argv[2];
const display = process.env.E2E_DISPLAY || ':108';
const room = 'room-held';
const token = 'token-held';
const machine = '直播机A';

// Chromium started here, so that it can be killed like a crashing browser (SIGKILL).
async function startBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'e2e-remote-held-'));
  const proc = spawn('/usr/bin/chromium', [...chromiumFlags, '--user-data-dir=' + profile, '--remote-debugging-port=0',
    'about:blank'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  const endpoint = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('Chromium did not start: ' + err)), 20000);
    proc.stderr.on('data', (d) => {
      err += d.toString();
      const m = err.match(/DevTools listening on (ws:\/\/\S+)/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
  });
  const browser = await chromium.connectOverCDP(endpoint);
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  return {
    browser, proc,
    kill: async () => { if (proc.exitCode === null && proc.signalCode === null) { proc.kill('SIGKILL'); await exited; } },
    profile,
  };
}

let chrome;
try {
  await startXvfb(display, '1280x720');
  const xev = new Proc('xev', 'stdbuf', ['-oL', 'xev', '-display', display, '-geometry', '1280x720+0+0', '-event', 'keyboard']);
  const keyEvents = [];  // [arrival ms, 'KeyPress' | 'KeyRelease', keysym name]
  let current = null;
  xev.proc.stdout.on('data', () => {});
  const seen = () => {
    for (let i = keyEvents.seen || 0; i < xev.lines.length; ++i) {
      const line = String(xev.lines[i]);
      const start = line.match(/^(KeyPress|KeyRelease) event/);
      if (start) current = start[1];
      const sym = line.match(/keysym 0x[0-9a-f]+, (\w+)\)/);
      if (sym && current) { keyEvents.push([Date.now(), current, sym[1]]); current = null; }
    }
    keyEvents.seen = xev.lines.length;
    return keyEvents.filter(([, , name]) => name === 'a');
  };
  await sleep(500);
  const server = await startPushServer(bin, room, token);
  const serve = await startServe(bin, server.url, room, token, machine, { DISPLAY: display }, ['--inject']);
  const session = await startSession(server.url, room, token, machine);
  chrome = await startBrowser();
  const page = await chrome.browser.contexts()[0].newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  // Heartbeats never leave this page; everything else does.
  await page.addInitScript(() => {
    const send = RTCDataChannel.prototype.send;
    RTCDataChannel.prototype.send = function (data) {
      if (typeof data === 'string' && data.includes('"heartbeat"')) return;
      return send.call(this, data);
    };
  });
  await page.goto(viewerUrl(server.url, session, machine, 'smooth'));
  await until('a decoded frame', 30000, async () => (await stats(page)).framesDecoded > 0);
  await until('control granted on the page', 10000,
    () => page.evaluate(() => document.getElementById('control').getAttribute('aria-pressed') === 'true'));
  const box = await page.locator('#video').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);  // the picture takes the focus

  const mark = serve.lines.length;
  await page.keyboard.down('KeyA');
  await until('the press on the X screen', 3000, () => seen().length >= 1);
  await sleep(1500);
  const holds = serve.lines.slice(mark).filter((l) => l.event === 'input' && l.data.type === 'hold').length;
  check(holds >= 4, `hold events while the key is held: ${holds}`);
  check(JSON.stringify(seen().map((e) => e[1])) === '["KeyPress"]', 'a live viewer keeps its key held: ' + JSON.stringify(seen()));

  if (process.env.HELD_INPUT_SHOT) await page.screenshot({ path: process.env.HELD_INPUT_SHOT });
  const killedAt = Date.now();
  await chrome.kill();
  const released = await until('the release after the browser died', 3000,
    () => seen().find(([, type]) => type === 'KeyRelease'), 20);
  const releaseMs = released[0] - killedAt;
  await sleep(1000);
  const presses = seen().filter(([, type]) => type === 'KeyPress').length;
  console.log(`key released ${releaseMs} ms after the browser was killed; ${presses} press(es) in all`);
  check(releaseMs <= 1000, `released ${releaseMs} ms after the kill (limit 1000)`);
  check(presses <= 1, `the held key was repeated: ${presses} presses`);

  const closed = await serve.waitFor((l) => l.event === 'closed' && l.sid === session.sid, 12000,
    'the session closed after silence');
  const closedS = (Date.now() - killedAt) / 1000;
  console.log(`session without heartbeats closed ${closedS.toFixed(1)} s after the browser was killed`);
  check(closed && closedS <= 8, `closed ${closedS} s after the kill`);
  console.log('PASS');
} catch (e) {
  if (!process.exitCode) { console.error('FAIL: ' + e.message); process.exitCode = 1; }
} finally {
  if (chrome) {
    await chrome.kill();
    rmSync(chrome.profile, { recursive: true, force: true });
  }
  await cleanup();
}
