// The link as the viewer page tells it, with the real program (main_shell with the reference
// host) on a private Xvfb screen, the push server and the page in headless Chromium:
//  1. The stats line gives the browser's own round trip and loss beside the bitrate.
//  2. The host's word that it sends less than the chosen quality because of the link shows a
//     notice that does not cover the picture, and goes away when the host says it no longer does.
//  3. The host's packets stop for a moment (the program is stopped with SIGSTOP): the page says
//     "连接中断，正在恢复…" at once and returns to the picture by itself on the same connection.
//  4. They stop longer than the host keeps a silent connection: the page continues the
//     connection with a new one, with no question at the host and the grant it had (允许控制).
// LINK_SHOTS=<dir> also saves screenshots of the page in each state.
//
// Usage: node link_recovery.mjs <bin dir>   (the program's application directory)

import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  Proc, answerConsentDialog, check, cleanup, consentDialogs, launchBrowser, prepareReceiver, startPulse, startXvfb, until,
  sleep, api,
} from './harness.mjs';

const bin = process.argv[2];
const display = process.env.E2E_DISPLAY || ':108';
const shots = process.env.LINK_SHOTS || '';
const room = 'room-link';
const token = 'token-link';
const hostName = '参考主机';
const INTERRUPTED = '连接中断，正在恢复…';

const dialogs = () => consentDialogs(display);

const work = mkdtempSync(join(tmpdir(), 'e2e-remote-link-'));
let program = null;
try {
  await startXvfb(display, '1366x768');
  const env = { ...startPulse(), DISPLAY: display };
  const { server } = await prepareReceiver(bin, work, room, token, env,
    { machine_name: hostName, remote_ice_servers: ['stun:127.0.0.1:3478'] });
  program = new Proc('main_shell', join(work, 'app', 'main_shell'), [], env);
  const s = await api(server.url, '/rd/start', { topic: room, machine: hostName, token, kind: 'detector', requester: '运营小王的电脑' });
  const context = await launchBrowser({ width: 1366, height: 768 });
  const page = context.pages()[0] ?? await context.newPage();
  await page.goto(`${server.url}/rd.html?sid=${s.sid}&view=${s.view_token}&name=${encodeURIComponent(hostName)}&quality=balance&auto=1`);
  const look = () => page.evaluate(() => ({
    state: window.rdViewer.state, text: document.getElementById('state').textContent,
    overlay: document.getElementById('overlay').hidden ? '' : document.getElementById('overlay-text').textContent,
    link: { ...window.rdViewer.link }, offerId: window.rdViewer.offerId, stats: { ...window.rdViewer.stats },
    statsLine: document.getElementById('stats').textContent, control: window.rdViewer.hostState && window.rdViewer.hostState.control,
    frames: document.getElementById('video').getVideoPlaybackQuality().totalVideoFrames,
  }));
  const shot = async (name) => { if (shots) await page.screenshot({ path: join(shots, name) }); };

  // The person here lets the viewer control.
  await answerConsentDialog(display, '允许控制', 'c');
  await until('the picture with control', 20000, async () => {
    const v = await look();
    return v.state === 'connected' && v.frames > 0 && v.control === true && v.link.resumable && v;
  });

  // 1. The link figures.
  const figures = await until('round trip and loss in the stats', 10000, async () => {
    const v = await look();
    return typeof v.stats.rttMs === 'number' && typeof v.stats.lossPct === 'number' && v.stats.bitrateBps > 0 && v;
  });
  console.log('stats: ' + figures.statsLine);
  check(/往返 \d+ ms/.test(figures.statsLine) && /丢包 [\d.]+%/.test(figures.statsLine) && /Mbps/.test(figures.statsLine),
    'stats line ' + figures.statsLine);
  check(figures.stats.rttMs >= 0 && figures.stats.rttMs < 1000 && figures.stats.lossPct >= 0 && figures.stats.lossPct <= 100,
    'figures ' + JSON.stringify(figures.stats));
  await shot('i24_page_link_figures.png');

  // 2. The host's notice of a reduced sending, as its data channel brings it.
  const hostSays = (msg) => page.evaluate((m) => window.rdViewer.onChannelMessage({ data: JSON.stringify(m) }), msg);
  const notice = () => page.evaluate(() => {
    const n = document.getElementById('link-notice');
    const r = n.getBoundingClientRect();
    const v = document.getElementById('stage').getBoundingClientRect();
    return { shown: !n.hidden && r.height > 0, text: n.textContent, title: n.title, overPicture: r.bottom > v.top && r.top < v.bottom };
  });
  check(!(await notice()).shown, 'a notice before the host said anything');
  await hostSays({ type: 'link', bitrate_bps: 1200000, max_bitrate_bps: 4000000, width: 960, fps: 15, reduced: true });
  const reduced = await notice();
  console.log('notice: ' + JSON.stringify(reduced));
  check(reduced.shown && reduced.text.startsWith('网络较差，已自动降低清晰度') && reduced.text.includes('1.2 Mbps') &&
    reduced.text.includes('960') && reduced.title.includes('1.2 Mbps'), 'notice ' + JSON.stringify(reduced));
  check(!reduced.overPicture, 'the notice covers the picture');
  await shot('i24_page_link_reduced.png');
  await hostSays({ type: 'link', bitrate_bps: 4000000, max_bitrate_bps: 4000000, width: 1366, fps: 30, reduced: false });
  check(!(await notice()).shown, 'the notice stays after the host no longer reduces');

  // 3. A short outage: recovered in place.
  const before = await look();
  const watchDialogs = { seen: 0 };
  const dialogWatch = setInterval(() => { watchDialogs.seen += dialogs().length; }, 200);
  const stoppedAt = Date.now();
  process.kill(program.proc.pid, 'SIGSTOP');
  const shown = await until('the interruption shown', 4000, async () => { const v = await look(); return v.text === INTERRUPTED && v; }, 50);
  console.log(`short outage: "${shown.text}" after ${Date.now() - stoppedAt} ms`);
  check(shown.overlay === INTERRUPTED, 'overlay ' + shown.overlay);
  await shot('i24_page_link_interrupted.png');
  await sleep(Math.max(0, 2500 - (Date.now() - stoppedAt)));
  process.kill(program.proc.pid, 'SIGCONT');
  const back = await until('the picture back in place', 10000, async () => { const v = await look(); return v.state === 'connected' && v; });
  check(back.text === '已连接' && back.overlay === '', 'after the short outage: ' + JSON.stringify(back));
  check(back.link.resumes === 0 && back.offerId === before.offerId, 'a short outage made a new connection: ' + JSON.stringify(back));
  const framesBack = back.frames;
  await until('frames again', 5000, async () => (await look()).frames > framesBack);
  console.log(`short outage: back ${Date.now() - stoppedAt} ms after the stop, same connection`);

  // 4. A long outage: the host ends the silent connection, the page continues it.
  await until('a secret for the connection', 5000, async () => (await look()).link.resumable);
  const longStop = Date.now();
  process.kill(program.proc.pid, 'SIGSTOP');
  let during = [];
  while (Date.now() - longStop < 9000) {
    const v = await look();
    if (Date.now() - longStop > 2000) during.push(v.text);
    await sleep(250);
  }
  process.kill(program.proc.pid, 'SIGCONT');
  check(during.every((t) => t.startsWith(INTERRUPTED)), 'while stopped the page said ' + [...new Set(during)].join(' | '));
  const resumed = await until('the picture on a continuing connection', 25000, async () => {
    const v = await look();
    return v.state === 'connected' && v.frames > 0 && v.control === true && v;
  });
  clearInterval(dialogWatch);
  console.log(`long outage: back ${Date.now() - longStop} ms after the stop; resumes ${resumed.link.resumes}, offer ${before.offerId} -> ${resumed.offerId}`);
  check(resumed.link.resumes === 1 && resumed.offerId > before.offerId, 'no new connection: ' + JSON.stringify(resumed));
  check(watchDialogs.seen === 0 && dialogs().length === 0, 'the person here was asked again');
  check(resumed.text === '已连接', 'state ' + resumed.text);
  await shot('i24_page_link_resumed.png');
  await program.stop();  // its log is complete once it has ended
  const log = readFileSync(join(work, 'app', 'logs', 'receiver.log'), 'utf8');
  check(log.includes('continues a connection whose link went silent'), 'the host did not log the continuation');
  check(!log.includes(s.view_token) && !log.includes(token), 'a token reached the program log');
  console.log('PASS');
} catch (e) {
  if (!process.exitCode) { console.error('FAIL: ' + e.message); process.exitCode = 1; }
  try { if (program) process.kill(program.proc.pid, 'SIGCONT'); } catch { /* gone */ }
  try {
    console.error(readFileSync(join(work, 'app', 'logs', 'receiver.log'), 'utf8').split('\n').slice(-40).join('\n'));
  } catch { /* no log */ }
} finally {
  await cleanup();
  rmSync(work, { recursive: true, force: true });
}
