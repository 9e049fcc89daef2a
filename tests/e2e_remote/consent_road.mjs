// The consent road with the real program (main_shell with the reference host) on a private Xvfb
// screen, a private PulseAudio whose default microphone plays a tone, the push server and the
// viewer page in headless Chromium; the person at the host answers with xdotool.
//  1. A viewer let in with 仅允许查看 finds its 麦克风 switch locked, and a {"mic": true} sent
//     anyway brings no microphone sound: the host withholds what it did not grant.
//  2. 重新连接 of the same page is asked about again (a new dialog).
//  3. A second browser with the same link is asked about separately; once it is let in, the
//     first page says it was replaced.
//  4. A second session's viewer: the banner names both viewers.
// CONSENT_SHOTS=<dir> also saves screenshots (dialog, banner, page with the locked switch).
//
// Usage: node consent_road.mjs <bin dir>   (the program's application directory)

import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  Proc, answerConsentDialog, check, cleanup, launchBrowser, prepareReceiver, startPulse, startXvfb, stats, until, sleep, api,
} from './harness.mjs';

const bin = process.argv[2];
const display = process.env.E2E_DISPLAY || ':108';
const shots = process.env.CONSENT_SHOTS || '';
const room = 'room-consent';
const token = 'token-consent';
const hostName = '参考主机';

function screenshot(name) {
  if (!shots) return;
  spawnSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-video_size', '1366x768', '-i', display,
    '-frames:v', '1', join(shots, name)]);
}

// Answers the next consent dialog (v: 仅允许查看, c: 允许控制, r: 拒绝), shooting it first when named.
const answerDialog = (what, key, shot) => answerConsentDialog(display, what, key, shot && (async () => {
  await sleep(400);  // drawn
  screenshot(shot);
}));

// Audio energy received per audio section of the page's connection.
const energies = (page) => page.evaluate(async () => {
  const pc = window.rdViewer.pc;
  if (!pc) return [];
  const out = [];
  (await pc.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'audio') out.push({ mid: s.mid, energy: s.totalAudioEnergy || 0 });
  });
  return out.sort((a, b) => Number(a.mid) - Number(b.mid));
});

const work = mkdtempSync(join(tmpdir(), 'e2e-remote-consent-'));
try {
  await startXvfb(display, '1366x768');
  const pulse = startPulse(['--mic']);
  const env = { ...pulse, DISPLAY: display };
  const { server } = await prepareReceiver(bin, work, room, token, env,
    { machine_name: hostName, remote_ice_servers: ['stun:127.0.0.1:3478'] });
  const program = new Proc('main_shell', join(work, 'app', 'main_shell'), [], env);

  const start = (requester) => api(server.url, '/rd/start', { topic: room, machine: hostName, token, kind: 'detector', requester });
  const link = (s) => `${server.url}/rd.html?sid=${s.sid}&view=${s.view_token}&name=${encodeURIComponent(hostName)}&quality=smooth&auto=1`;
  const connected = (page, what) => until(what + ' connected', 20000, async () => (await stats(page)).state === 'connected');
  const context = await launchBrowser({ width: 1366, height: 768 });

  // 1. 仅允许查看; the page asks for the microphone anyway.
  const s1 = await start('运营小王的电脑');
  const pageA = context.pages()[0] ?? await context.newPage();
  await pageA.goto(link(s1));
  await answerDialog('viewer A', 'v', 'consent_dialog.png');
  await connected(pageA, 'viewer A');
  const locked = await until('the microphone switch locked', 10000, () => pageA.evaluate(() => {
    const mic = document.getElementById('mic');
    return mic.disabled && mic.classList.contains('locked') && mic.title;
  }));
  check(locked.includes('麦克风'), 'the lock gives its reason: ' + locked);
  // A page that ignores the lock: it asks for the microphone and plays that track.
  await pageA.evaluate(() => {
    window.rdViewer.sendControl({ mic: true });
    const el = document.getElementById('audio-mic');
    el.muted = false;
    el.play().catch(() => {});
  });
  // Sections: video 0, system sound 1, microphone 2 (the page's offer).
  const micEnergy = (list) => list.filter((s) => s.mid === '2').reduce((sum, s) => sum + s.energy, 0);
  const before = await energies(pageA);
  // Long enough for the host to open a microphone and its sound to arrive (about 2 s when it
  // is not withheld); stops early once any arrives.
  const quietUntil = Date.now() + 5000;
  let after = before;
  while (Date.now() < quietUntil && micEnergy(after) < 1e-4) {
    await sleep(250);
    after = await energies(pageA);
    if (process.env.E2E_VERBOSE) console.log('microphone energy ' + JSON.stringify(after));
  }
  console.log('view only, {"mic": true} sent: microphone energy ' + micEnergy(before) + ' -> ' + micEnergy(after) +
              ' (sections ' + JSON.stringify(after) + ')');
  check(micEnergy(after) < 1e-4, 'microphone sound reached a view-only viewer: ' + JSON.stringify(after));
  if (shots) await pageA.screenshot({ path: join(shots, 'viewer_mic_locked.png') });

  // 2. 重新连接 of the same page: asked again.
  await pageA.click('#connect');  // 重新连接
  await answerDialog('viewer A reconnecting', 'c');
  await connected(pageA, 'viewer A again');
  await until('control granted to A', 10000, () => pageA.evaluate(() => window.rdViewer.hostState && window.rdViewer.hostState.control === true));

  // 3. Another browser with the same link: asked separately; A is told once B is let in.
  const contextB = await launchBrowser({ width: 1366, height: 768 });
  const pageB = contextB.pages()[0] ?? await contextB.newPage();
  await pageB.goto(link(s1));
  await answerDialog('viewer B on the same link', 'v');
  await connected(pageB, 'viewer B');
  const replaced = await until('viewer A told it was replaced', 10000, () => pageA.evaluate(() =>
    window.rdViewer.state === 'closed' && document.getElementById('state').textContent));
  check(replaced === '已被另一个页面接替', 'viewer A says ' + replaced);
  const hostStateB = await until('host state on B', 10000, () => pageB.evaluate(() => window.rdViewer.hostState));
  check(hostStateB.control === false, 'control passed to the second browser: ' + JSON.stringify(hostStateB));

  // 4. A viewer of a second session: the banner names both.
  const s2 = await start('剪辑师小李的笔记本（办公室靠窗那台）');
  const pageC = await contextB.newPage();
  await pageC.goto(link(s2));
  await answerDialog('viewer C', 'c');
  await connected(pageC, 'viewer C');
  await sleep(1500);  // the banner is redrawn every second
  screenshot('banner_two_viewers.png');
  await program.stop();
  console.log('PASS');
} catch (e) {
  if (!process.exitCode) { console.error('FAIL: ' + e.message); process.exitCode = 1; }
  try {
    console.error(readFileSync(join(work, 'app', 'logs', 'receiver.log'), 'utf8').split('\n').slice(-40).join('\n'));
  } catch { /* no log */ }
} finally {
  await cleanup();
  rmSync(work, { recursive: true, force: true });
}
