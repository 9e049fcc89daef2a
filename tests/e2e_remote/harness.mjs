// Pieces of the remote-viewing road for tests and benchmarks: a private Xvfb screen, a private
// PulseAudio daemon, the push server, `detector_sim serve`, coturn and headless Chromium, each
// stopped again by `cleanup()` (also on a failure or a signal).

import { spawn, spawnSync } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, rmSync, existsSync, writeFileSync } from 'node:fs';
import { networkInterfaces, tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const sourceDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const cleanups = [];

export function fail(message) {
  console.error('FAIL: ' + message);
  process.exitCode = 1;
  throw new Error(message);
}

export function check(condition, message) {
  if (!condition) fail(message);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(what, ms, probe, every = 100) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await probe();
    if (last) return last;
    await sleep(every);
  }
  fail(what + ' within ' + ms + ' ms');
}

export async function cleanup() {
  while (cleanups.length) {
    const step = cleanups.pop();
    try { await step(); } catch (e) { console.error('cleanup: ' + e.message); }
  }
}
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, async () => { await cleanup(); process.exit(1); });

// A child process whose stdout lines are kept (parsed as JSON when they are JSON).
export class Proc {
  constructor(name, cmd, args, env = {}) {
    this.name = name;
    this.lines = [];
    this.stderr = '';
    this.waiters = [];
    this.proc = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve(code ?? signal)));
    createInterface({ input: this.proc.stdout }).on('line', (line) => {
      let value = line;
      try { value = JSON.parse(line); } catch { /* plain text */ }
      this.lines.push(value);
      if (process.env.E2E_VERBOSE) console.log(`[${name}] ${line}`);
      for (const w of [...this.waiters]) {
        if (w.match(value)) { this.waiters.splice(this.waiters.indexOf(w), 1); w.resolve(value); }
      }
    });
    this.proc.stderr.on('data', (d) => {
      this.stderr += d.toString();
      if (process.env.E2E_VERBOSE) process.stderr.write(`[${name}] ${d}`);
    });
    cleanups.push(() => this.stop());
  }

  waitFor(match, ms, what, from = 0) {
    const found = this.lines.slice(from).find(match);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const w = { match, resolve };
      this.waiters.push(w);
      setTimeout(() => {
        const i = this.waiters.indexOf(w);
        if (i >= 0) { this.waiters.splice(i, 1); reject(new Error(`${this.name} did not report ${what} within ${ms} ms`)); }
      }, ms);
    });
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 8000);
    await this.exited;
    clearTimeout(timer);
  }
}

export async function startXvfb(display, size) {
  const x = new Proc('xvfb', 'Xvfb', [display, '-screen', '0', size + 'x24', '-nolisten', 'tcp', '-noreset']);
  await until('Xvfb ' + display + ' up', 10000, () => spawnSync('xdpyinfo', ['-display', display], { stdio: 'ignore' }).status === 0);
  return x;
}

// `extra`: further options of start_pulse.sh (`--mic`: a tone on the default microphone).
export function startPulse(extra = []) {
  const dir = mkdtempSync(join(tmpdir(), 'e2e-remote-pulse-'));
  rmSync(dir, { recursive: true, force: true });
  const out = spawnSync('bash', [join(sourceDir, 'tests/support/start_pulse.sh'), ...extra, '--watch', String(process.pid), '--dir', dir], { encoding: 'utf8' });
  if (out.status !== 0) fail('PulseAudio did not start: ' + out.stderr);
  const env = {};
  for (const m of out.stdout.matchAll(/^(?:export )?(\w+)=['"]?([^'"\n]*)['"]?;?$/gm)) env[m[1]] = m[2];
  cleanups.push(() => spawnSync('bash', [join(sourceDir, 'tests/support/start_pulse.sh'), '--stop'], { env: { ...process.env, ...env } }));
  return env;
}

export async function startPushServer(bin, room, token, extra = []) {
  const p = new Proc('push_server', join(bin, 'push_server'),
    ['--listen', '127.0.0.1:0', '--viewer', join(sourceDir, 'viewer'), ...extra], { PUSH_SERVER_ROOMS: room + ':' + token });
  const line = await p.waitFor((l) => typeof l === 'string' && l.startsWith('listening on'), 10000, 'its address');
  p.url = line.replace('listening on ', '').trim();
  return p;
}

// A copy of the built application in `work`/app with a fresh configuration and the anchor edition
// switched on, a push server for one room, and the receiver configured for that room; the entries
// of `cfg` are written over the configuration; `serverArgs` are further options of the push
// server (e.g. --data). Gives the application folder and the server.
export async function prepareReceiver(bin, work, room, token, env, cfg = {}, serverArgs = []) {
  const app = join(work, 'app');
  cpSync(bin, app, { recursive: true });
  rmSync(join(app, 'config.json'), { force: true });
  rmSync(join(app, 'logs'), { recursive: true, force: true });
  writeFileSync(join(work, 'anchor_receiver.marker'), '');
  const server = await startPushServer(app, room, token, serverArgs);
  const configured = spawnSync(join(app, 'main_shell'),
    ['--main-shell-worker', 'utils', 'configure_room', server.url, room, token, server.url], { env: { ...process.env, ...env } });
  check(configured.status === 0, 'configure_room failed: ' + configured.stderr);
  const cfgFile = join(app, 'config.json');
  writeFileSync(cfgFile, JSON.stringify({ ...JSON.parse(readFileSync(cfgFile, 'utf8')), ...cfg }));
  return { app, server };
}

// Without --ice in `extra`, the host gets one loopback STUN entry instead of the public default
// servers, whose names cannot be resolved on a test machine without internet.
export const LOOPBACK_ICE = process.env.E2E_ICE || JSON.stringify(['stun:127.0.0.1:3478']);
export async function startServe(bin, server, room, token, machine, env, extra = []) {
  if (!extra.includes('--ice')) extra = [...extra, '--ice', LOOPBACK_ICE];
  const p = new Proc('detector_sim', join(bin, 'detector_sim'),
    ['serve', '--server', server, '--topic', room, '--token', token, '--machine', machine, ...extra], env);
  await p.waitFor((l) => l.event === 'serving', 30000, 'serving');
  return p;
}

export async function api(server, path, body) {
  const res = await fetch(server + path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const data = await res.json();
  if (!res.ok || !data.ok) fail(path + ' refused: ' + JSON.stringify(data));
  return data;
}

export async function startSession(server, room, token, machine) {
  return api(server, '/rd/start', { topic: room, machine, token, kind: 'detector' });
}

export function viewerUrl(server, s, machine, quality, extra = '') {
  const q = new URLSearchParams({ sid: s.sid, view: s.view_token, name: machine, quality, auto: '1' });
  return server + '/rd.html?' + q.toString() + extra;
}

export const chromiumFlags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
  '--autoplay-policy=no-user-gesture-required'];

// Inside an emulated link (tests/support/emulated_link.sh) the only candidates are on loopback
// addresses, which Chromium leaves out of WebRTC unless told otherwise.
const linkFlags = process.env.LINK_CONTROL ? ['--allow-loopback-in-peer-connection'] : [];

export async function launchBrowser(viewport = { width: 1280, height: 800 }) {
  const profile = mkdtempSync(join(tmpdir(), 'e2e-remote-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: [...chromiumFlags, ...linkFlags], viewport,
  });
  cleanups.push(async () => { await context.close(); rmSync(profile, { recursive: true, force: true }); });
  return context;
}

export async function openViewer(context, url) {
  const page = context.pages()[0] ?? await context.newPage();
  page.on('console', (m) => { if (process.env.E2E_VERBOSE) console.log('[page] ' + m.text()); });
  await page.goto(url);
  return page;
}

export const stats = (page) => page.evaluate(() => ({ ...window.rdViewer.stats, state: window.rdViewer.state, answeredAt: window.rdViewer.answeredAt, now: performance.now() }));

// coturn listening on loopback. Its relayed addresses lie on this machine's first non-loopback
// IPv4 address when it has one: the host's candidates are on that address, and a socket bound
// to 127.0.0.1 cannot send to it.
export function startTurn(user, password, port, realm = 'receiver.test') {
  const outside = Object.values(networkInterfaces()).flat().find((a) => a && a.family === 'IPv4' && !a.internal);
  const relayIp = outside ? outside.address : '127.0.0.1';
  const dir = mkdtempSync(join(tmpdir(), 'e2e-remote-turn-'));
  cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
  return new Proc('turnserver', 'turnserver', ['-n', '--listening-ip=127.0.0.1', '--relay-ip=' + relayIp,
    '--listening-port=' + port, '--lt-cred-mech', '--user=' + user + ':' + password, '--realm=' + realm,
    '--no-tls', '--no-dtls', '--no-cli', '--log-file=stdout', '--simple-log', '--pidfile=' + join(dir, 'turn.pid'),
    '-v', '--min-port=49152', '--max-port=65535', '--allow-loopback-peers', '--no-multicast-peers']);
}

// The emulated link around this process (tests/support/emulated_link.sh, docs/emulated_link.md):
// one request to link `index`'s control socket; `stats` answers its counters as an object.
export function linkRequest(request, index = 0) {
  const socket = process.env['LINK_CONTROL_' + index] || (index === 0 && process.env.LINK_CONTROL);
  if (!socket || !process.env.LINK_EMULATOR) fail('not inside an emulated link (run through tests/support/emulated_link.sh)');
  const out = spawnSync(process.env.LINK_EMULATOR, ['ctl', socket, ...request.split(/\s+/)], { encoding: 'utf8' });
  if (out.status !== 0 || !out.stdout.startsWith('ok')) fail(`link request "${request}": ${out.stdout}${out.stderr}`);
  const answer = out.stdout.replace(/^ok\s*/, '').trim();
  return request === 'stats' ? JSON.parse(answer) : answer;
}

// The page's inbound video figures from Chromium's own stats (inbound-rtp), with the time.
export async function inboundVideo(page) {
  return page.evaluate(async () => {
    const report = await window.rdViewer.pc.getStats();
    let v = null;
    report.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') v = s; });
    return v && { t: performance.now(), decoded: v.framesDecoded || 0, received: v.framesReceived || 0, dropped: v.framesDropped || 0,
      packets: v.packetsReceived || 0, lost: v.packetsLost || 0, bytes: v.bytesReceived || 0,
      retransmitted: v.retransmittedPacketsReceived || 0, nacks: v.nackCount || 0, plis: v.pliCount || 0,
      freezes: v.freezeCount || 0, frozen: v.totalFreezesDuration || 0, width: v.frameWidth || 0, height: v.frameHeight || 0,
      jitterDelay: v.jitterBufferDelay || 0, jitterEmitted: v.jitterBufferEmittedCount || 0 };
  });
}

// What the page and its peer connection say about the connection (for failure messages).
export async function viewerState(page) {
  return page.evaluate(() => {
    const v = window.rdViewer;
    return { state: v.state, ice: v.pc && v.pc.iceConnectionState, connection: v.pc && v.pc.connectionState, stats: v.stats };
  }).catch((e) => ({ error: e.message }));
}

// Samples framesDecoded (with the bytes received, the frame width and the wall-clock time `at`)
// every 100 ms in the page until the returned function is called; it gives the longest time
// between two samples at which the count rose (a freeze as the viewer sees it, to within 100 ms)
// and the samples.
export async function watchDecoding(page) {
  await page.evaluate(() => {
    window.linkSamples = [];
    window.linkSampler = setInterval(async () => {
      const report = await window.rdViewer.pc.getStats();
      report.forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') {
          window.linkSamples.push({ t: performance.now(), at: Date.now(), decoded: s.framesDecoded || 0, bytes: s.bytesReceived || 0,
            width: s.frameWidth || 0 });
        }
      });
    }, 100);
  });
  return async () => {
    const samples = await page.evaluate(() => { clearInterval(window.linkSampler); return window.linkSamples; });
    let longest = 0;
    let lastRise = samples.length ? samples[0].t : 0;
    for (let i = 1; i < samples.length; ++i) {
      if (samples[i].decoded > samples[i - 1].decoded) {
        longest = Math.max(longest, samples[i].t - lastRise);
        lastRise = samples[i].t;
      }
    }
    if (samples.length) longest = Math.max(longest, samples[samples.length - 1].t - lastRise);
    return { longestMs: longest, samples };
  };
}

export { chromium, existsSync };

// Inside an emulated link: the screen, sound, push server, our host and the viewer page at
// `quality`, once the page has decoded a few frames (the failure names the page's state).
// `onScreen` runs once the screen is up (content to draw). Gives { server, serve, page }.
export async function openLinkedView(bin, { display, room, token, machine, quality = 'balance', viewport, onScreen }) {
  await startXvfb(display, '1280x720');
  if (onScreen) await onScreen();
  const pulse = startPulse();
  const server = await startPushServer(bin, room, token);
  const serve = await startServe(bin, server.url, room, token, machine, { ...pulse, DISPLAY: display });
  const session = await startSession(server.url, room, token, machine);
  const context = await launchBrowser(viewport);
  const page = await openViewer(context, viewerUrl(server.url, session, machine, quality));
  await until('decoded frames', 30000, async () => ((await inboundVideo(page).catch(() => null))?.decoded ?? 0) > 10)
    .catch(async (e) => fail(`${e.message}; page: ${JSON.stringify(await viewerState(page))}`));
  return { server, serve, page };
}

// The receiver's consent dialogs open on `display` (X window ids, through xdotool).
export function consentDialogs(display) {
  const out = spawnSync('xdotool', ['search', '--name', '远程协助请求'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  return (out.stdout || '').trim().split('\n').filter(Boolean);
}

// Waits for a consent dialog, runs `onShown` (e.g. a screenshot) and answers it with the
// button's mnemonic (v: 仅允许查看, c: 允许控制, r: 拒绝); gives once the dialog is gone.
export async function answerConsentDialog(display, what, key, onShown) {
  const xdo = (args) => spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  const dialog = await until('the consent dialog for ' + what, 15000, () => consentDialogs(display)[0]);
  if (onShown) await onShown();
  await until(what + ' answered', 10000, async () => {
    xdo(['windowfocus', '--sync', dialog]);
    xdo(['key', 'alt+' + key]);
    await sleep(300);
    return !consentDialogs(display).includes(dialog);
  });
}
