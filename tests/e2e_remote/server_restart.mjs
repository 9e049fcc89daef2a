// A push server restarted with its data (--data) while a viewer in Chromium watches this
// computer (the real program, main_shell with the reference host, on a private Xvfb screen):
//  1. The view goes on through the restart on the same connection: while the server is away the
//     page says only that it cannot reach it, never that the session ended, and its checks reach
//     the session again once the server is back.
//  2. The link breaks while the server is away (the program is stopped with SIGSTOP, the server
//     killed): once the server is back the page continues the connection by itself, with no new
//     question here.
//  3. The program quits: the page says "对方电脑已退出" at once (the host's goodbye), 键鼠控制
//     is off and disabled, 断开 is gone and 重试 offered.
//  4. The page's 断开 ends a request in progress, and the server counts the page as gone.
// SHOTS=<dir> saves screenshots of the page connected and ended.
//
// Usage: node server_restart.mjs <bin dir>   (the program's application directory)

import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  Proc, answerConsentDialog, check, cleanup, consentDialogs, launchBrowser, prepareReceiver, startPulse, startPushServer,
  startXvfb, until, sleep, api,
} from './harness.mjs';

const bin = process.argv[2];
const display = process.env.E2E_DISPLAY || ':108';
const shots = process.env.SHOTS || '';
const room = 'room-restart';
const token = 'token-restart';
const hostName = '参考主机';
const INTERRUPTED = '连接中断，正在恢复…';
const AWAY = '信令服务器暂时不可用';

const work = mkdtempSync(join(tmpdir(), 'e2e-remote-restart-'));
const data = join(work, 'data');
let program = null;
let dialogWatch = 0;
try {
  await startXvfb(display, '1366x768');
  const env = { ...startPulse(), DISPLAY: display };
  let { app, server } = await prepareReceiver(bin, work, room, token, env,
    { machine_name: hostName, remote_ice_servers: ['stun:127.0.0.1:3478'] }, ['--data', data]);
  const port = new URL(server.url).port;
  const restartServer = async () => {
    server = await startPushServer(app, room, token, ['--data', data, '--listen', '127.0.0.1:' + port]);
    check(server.url.endsWith(':' + port), 'the server came back on another address: ' + server.url);
  };
  program = new Proc('main_shell', join(app, 'main_shell'), [], env);
  const s = await api(server.url, '/rd/start', { topic: room, machine: hostName, token, kind: 'detector', requester: '运营小王的电脑' });
  const context = await launchBrowser({ width: 1366, height: 768 });
  const page = context.pages()[0] ?? await context.newPage();
  await page.goto(`${server.url}/rd.html?sid=${s.sid}&view=${s.view_token}&name=${encodeURIComponent(hostName)}&quality=balance&auto=1`);
  const look = () => page.evaluate(() => {
    const control = document.getElementById('control');
    return {
      state: window.rdViewer.state, text: document.getElementById('state').textContent,
      message: document.getElementById('message').textContent,
      overlay: document.getElementById('overlay').hidden ? '' : document.getElementById('overlay-text').textContent,
      retry: !document.getElementById('retry').hidden && !document.getElementById('overlay-actions').hidden,
      hangup: !document.getElementById('hangup').hidden,
      controlPressed: control.getAttribute('aria-pressed'), controlDisabled: control.disabled,
      link: { ...window.rdViewer.link }, offerId: window.rdViewer.offerId, goodbye: window.rdViewer.goodbye,
      frames: document.getElementById('video').getVideoPlaybackQuality().totalVideoFrames,
    };
  });
  const shot = async (name) => { if (shots) await page.screenshot({ path: join(shots, name) }); };
  let asked = 0;
  dialogWatch = setInterval(() => { asked += consentDialogs(display).length; }, 200);

  await answerConsentDialog(display, '允许控制', 'c');
  asked = 0;
  const first = await until('the picture with control', 25000, async () => {
    const v = await look();
    return v.state === 'connected' && v.frames > 0 && v.controlPressed === 'true' && v.link.resumable && v;
  });
  check(first.hangup, '断开 is not offered while connected');
  await shot('i25_page_connected.png');

  // 1. The server goes away and comes back with its data; the view goes on.
  await server.stop();
  const away = await until('the page noticing the server away', 6000, async () => { const v = await look(); return v.message === AWAY && v; });
  check(away.state === 'connected' && away.text === '已连接', 'while the server is away: ' + JSON.stringify(away));
  const during = await until('the picture going on while the server is away', 4000, async () => {
    const v = await look();
    return v.frames > away.frames && v;
  });
  check(during.state === 'connected', 'while the server is away: ' + JSON.stringify(during));
  await restartServer();
  // The message goes once a check of the session succeeded on the restarted server.
  const back = await until('the page reaching its session again', 8000, async () => { const v = await look(); return v.message === '' && v; });
  const after = await until('the picture after the restart', 4000, async () => { const v = await look(); return v.frames > back.frames && v; });
  console.log(`restart: away "${away.message}", back with frames ${first.frames} -> ${after.frames}`);
  check(after.state === 'connected' && after.text === '已连接' && after.offerId === first.offerId && after.link.resumes === 0,
    'after the restart: ' + JSON.stringify(after));

  // 2. The link breaks while the server is away: the page continues it once the server is back.
  process.kill(program.proc.pid, 'SIGSTOP');
  process.kill(server.proc.pid, 'SIGKILL');  // this time the server dies without a word
  await server.exited;
  const stoppedAt = Date.now();
  const texts = new Set();
  while (Date.now() - stoppedAt < 7500) {
    const v = await look();
    if (Date.now() - stoppedAt > 2500) texts.add(v.text);
    await sleep(250);
  }
  check([...texts].every((t) => t.startsWith(INTERRUPTED)), 'while the server and the link were away the page said ' + [...texts].join(' | '));
  await restartServer();
  process.kill(program.proc.pid, 'SIGCONT');
  const resumed = await until('the picture on a continuing connection', 25000, async () => {
    const v = await look();
    return v.state === 'connected' && v.frames > 0 && v.link.resumes === 1 && v.controlPressed === 'true' && v;
  });
  console.log(`link and server away: back ${Date.now() - stoppedAt} ms after the stop; offer ${first.offerId} -> ${resumed.offerId}`);
  check(resumed.offerId > first.offerId, 'no new connection: ' + JSON.stringify(resumed));
  check(asked === 0 && consentDialogs(display).length === 0, 'the person here was asked again');

  // 3. The program quits: its goodbye reaches the page at once.
  const quitAt = Date.now();
  const stopping = program.stop();
  const ended = await until('the page telling the program quit', 4000, async () => { const v = await look(); return v.goodbye && v; }, 50);
  const tookMs = Date.now() - quitAt;
  await stopping;
  console.log(`quit: "${ended.text}" after ${tookMs} ms`);
  check(ended.goodbye === 'quit' && ended.text === '对方电脑已退出' && ended.overlay === '对方电脑已退出', 'ended: ' + JSON.stringify(ended));
  check(ended.retry && !ended.hangup, 'actions after the end: ' + JSON.stringify(ended));
  check(ended.controlPressed === 'false' && ended.controlDisabled, '键鼠控制 still looks active: ' + JSON.stringify(ended));
  await sleep(2000);  // a failing link would show itself meanwhile
  const later = await look();
  check(later.text === '对方电脑已退出' && later.link.resumes === 1, 'after the goodbye the page went on: ' + JSON.stringify(later));
  await shot('i25_page_ended_quit.png');

  // 4. The page's own 断开, here while a new request waits for a computer that is gone: the
  // attempt ends, and the server counts the page as gone (its slot is free for others).
  await page.click('#retry');
  await until('a new request waiting', 5000, async () => { const v = await look(); return v.state === 'connecting' && v.hangup && v; });
  await page.click('#hangup');
  const hung = await look();
  check(hung.state === 'closed' && hung.text === '已断开' && hung.retry && !hung.hangup && hung.controlDisabled, 'after 断开: ' + JSON.stringify(hung));
  await shot('i25_page_hung_up.png');
  await until('the page counted as gone', 6000, async () => {
    const listed = await (await fetch(`${server.url}/rd/sessions?topic=${room}&token=${token}`)).json();
    return listed.sessions.some((x) => x.sid === s.sid && x.viewer === 'gone');
  });
  const log = readFileSync(join(app, 'logs', 'receiver.log'), 'utf8');
  check(!log.includes(s.view_token) && !log.includes(token), 'a token reached the program log');
  const stored = readFileSync(join(data, 'sessions-' + Buffer.from(room).toString('hex') + '.json'), 'utf8');
  check(stored.includes(s.sid) && !stored.includes(s.view_token), 'the session file holds the viewer token or not the session');
  console.log('PASS');
} catch (e) {
  if (!process.exitCode) { console.error('FAIL: ' + e.message); process.exitCode = 1; }
  try { if (program) process.kill(program.proc.pid, 'SIGCONT'); } catch { /* gone */ }
  try {
    console.error(readFileSync(join(work, 'app', 'logs', 'receiver.log'), 'utf8').split('\n').slice(-40).join('\n'));
  } catch { /* no log */ }
} finally {
  clearInterval(dialogWatch);
  await cleanup();
  rmSync(work, { recursive: true, force: true });
}
