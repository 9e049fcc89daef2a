// The viewer page against `detector_sim serve` on a private Xvfb screen and a private PulseAudio
// daemon, through the push server's signalling:
//   * H.264 video decoded within 5 s of the answer;
//   * both audio tracks receive packets; a tone played into PulseAudio reaches the page only
//     after the system sound is switched on ({"audio": true});
//   * mouse and keyboard input reach the host's input callback in order, with pointer
//     positions as fractions of the video frame;
//   * after heartbeats, 6 s of silence from the page make the host close the session.
//
// Usage: node remote_view.mjs <bin dir>   (E2E_VERBOSE=1 shows every line)

import { spawn } from 'node:child_process';
import {
  check, cleanup, fail, launchBrowser, openViewer, sleep, startPulse, startPushServer, startServe,
  startSession, startXvfb, stats, until, viewerUrl,
} from './harness.mjs';

const bin = process.argv[2];
const display = process.env.E2E_DISPLAY || ':108';
const room = 'room-e2e';
const token = 'token-e2e';
const machine = '直播机A';

async function audioEnergy(page) {
  return page.evaluate(async () => {
    const report = await window.rdViewer.pc.getStats();
    const out = [];
    report.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'audio') out.push({ mid: s.mid, energy: s.totalAudioEnergy || 0, packets: s.packetsReceived || 0 }); });
    return out.sort((a, b) => Number(a.mid) - Number(b.mid));
  });
}

try {
  await startXvfb(display, '1280x720');  // "smooth" sends it unscaled
  const pulse = startPulse();
  const server = await startPushServer(bin, room, token);
  const serve = await startServe(bin, server.url, room, token, machine, { ...pulse, DISPLAY: display });
  const session = await startSession(server.url, room, token, machine);
  const context = await launchBrowser();
  const page = await openViewer(context, viewerUrl(server.url, session, machine, 'smooth'));

  // Video within 5 s of the answer, in H.264, at the "clear" width.
  const first = await until('an answer', 15000, async () => { const s = await stats(page); return s.answeredAt > 0 && s; });
  const decoded = await until('a decoded frame', 20000, async () => { const s = await stats(page); return s.framesDecoded > 0 && s; });
  const afterAnswer = decoded.now - first.answeredAt;
  console.log(`first frame ${Math.round(afterAnswer)} ms after the answer, ${decoded.width}x${decoded.height} ${decoded.codec}`);
  check(afterAnswer <= 5000, `first frame decoded ${Math.round(afterAnswer)} ms after the answer (limit 5000)`);
  check(decoded.codec === 'H264', 'codec ' + decoded.codec);
  check(decoded.width === 1280 && decoded.height === 720, `frame size ${decoded.width}x${decoded.height}`);
  check(await page.title() === '远程查看 - ' + machine, 'title ' + await page.title());
  // Audio: packets on both tracks; a tone is heard on the first only once switched on.
  let audioSeen = [];
  await until('packets on both audio tracks', 20000, async () => {
    audioSeen = await audioEnergy(page);
    return audioSeen.length === 2 && audioSeen.every((t) => t.packets > 0);
  }).catch((e) => fail(e.message + ': ' + JSON.stringify(audioSeen)));
  const tone = () => spawn('bash', ['-c', 'sox -n -t wav - synth 30 sine 440 vol 0.5 | paplay'], { env: { ...process.env, ...pulse }, stdio: 'ignore', detached: true });
  let player = tone();
  await sleep(2500);
  const silent = await audioEnergy(page);
  await sleep(1000);
  const silentLater = await audioEnergy(page);
  check(silentLater[0].energy - silent[0].energy < 1e-4, 'sound before {"audio": true}: ' + JSON.stringify([silent, silentLater]));
  await page.click('#sound');
  const heard = await until('the tone on the system-sound track', 10000, async () => {
    const a = await audioEnergy(page);
    return a[0].energy - silentLater[0].energy > 0.01 && a;
  });
  console.log('audio energy before/after switching sound on: ' + JSON.stringify([silentLater[0].energy, heard[0].energy]));
  process.kill(-player.pid, 'SIGTERM');

  // Input: a click in the middle of the picture and three keys, in order.
  const mark = serve.lines.length;
  const box = await page.locator('#video').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  await page.keyboard.press('KeyA');
  await page.keyboard.press('KeyB');
  await page.keyboard.press('Enter');
  // `hold` events only keep held input alive (a slow machine may send one between a press and its release).
  const inputs = async () => serve.lines.slice(mark).filter((l) => l.event === 'input' && l.data.type !== 'hold').map((l) => l.data);
  await until('eight input events', 5000, async () => (await inputs()).filter((e) => e.type !== 'mousemove').length >= 8);
  const got = (await inputs()).filter((e) => e.type !== 'mousemove');
  const want = [['mousedown', null], ['mouseup', null], ['keydown', 'KeyA'], ['keyup', 'KeyA'], ['keydown', 'KeyB'], ['keyup', 'KeyB'], ['keydown', 'Enter'], ['keyup', 'Enter']];
  check(got.length === want.length, 'events ' + JSON.stringify(got));
  want.forEach(([type, code], i) => {
    check(got[i].type === type && (code === null || got[i].code === code), `event ${i}: ${JSON.stringify(got[i])}`);
  });
  check(Math.abs(got[0].x - 0.5) < 0.01 && Math.abs(got[0].y - 0.5) < 0.01 && got[0].button === 0, 'click position ' + JSON.stringify(got[0]));
  console.log('input events in order: ' + got.map((e) => e.type + (e.code ? ':' + e.code : '')).join(' '));

  const connected = await serve.waitFor((l) => l.event === 'session' && l.connected, 10000, 'a connected session');
  check(connected.sid === session.sid && connected.diag === 'WebRTC 已连接', 'served session ' + JSON.stringify(connected));

  // Heartbeats flow (the session lives past 6 s of them); then silence ends the session.
  await sleep(7000);
  check(!serve.lines.some((l) => l.event === 'closed'), 'session closed while heartbeats flowed');
  const lastSent = await page.evaluate(() => {
    window.rdViewer.channel.send = () => {};  // the connection stays; the page says nothing more
    return window.rdViewer.lastSentAt;
  });
  await serve.waitFor((l) => l.event === 'closed' && l.sid === session.sid, 12000, 'the session closed after silence');
  const after = (Date.now() - lastSent) / 1000;
  console.log(`session closed ${after.toFixed(1)} s after the page's last message`);
  check(after >= 5.8, `closed after ${after} s of silence, before 6 s`);
  console.log('PASS');
} catch (e) {
  if (!process.exitCode) { console.error('FAIL: ' + e.message); process.exitCode = 1; }
} finally {
  await cleanup();
}
