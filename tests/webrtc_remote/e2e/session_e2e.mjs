// Headless Chromium against a WebRTCSession serving an Xvfb screen (1280x720) at "smooth":
// the page offers one video and two audio receive sections and a data channel. Checks: H.264
// decoded within 5 s at 1280x720, both audio tracks receive packets, the decline text for
// "sadc", the base-mode message, input events reach the host's callback in order, state and
// diag, heartbeats then 6 s of silence make should_stop true, close stays within its bounds.
//
// Usage: node session_e2e.mjs <peer_host binary>   (starts its own Xvfb on :113)

import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

import { chromiumFlags as flags, fail, Host } from './host_process.mjs';

const hostPath = process.argv[2];
const display = ':113';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const xvfb = spawn('Xvfb', [display, '-screen', '0', '1280x720x24', '-nolisten', 'tcp', '-noreset'], { stdio: 'ignore' });
for (let i = 0; i < 50 && !existsSync('/tmp/.X11-unix/X113'); ++i) await sleep(100);

const profile = mkdtempSync(join(tmpdir(), 'session-e2e-'));
let host;
let context;
try {
  host = new Host(hostPath, ['--session'], { ...process.env, DISPLAY: display });
  context = await chromium.launchPersistentContext(profile, { executablePath: '/usr/bin/chromium', headless: true, args: flags });
  const page = context.pages()[0] ?? await context.newPage();
  await page.setContent('<html><body><video id="v" muted autoplay playsinline></video></body></html>');
  const offer = await page.evaluate(async () => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    window.pc = pc;
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    window.received = [];
    const dc = pc.createDataChannel('control');
    window.dc = dc;
    dc.onopen = () => {
      dc.send(JSON.stringify({ heartbeat: 1 }));
      dc.send(JSON.stringify({ sadc: 1 }));
      dc.send(JSON.stringify({ events: [{ t: 'key', k: 'a' }, { t: 'move', x: 5, y: 7 }, 3] }));
      dc.send('[1, 2]');
      dc.send(JSON.stringify({ events: [{ t: 'key', k: 'b' }] }));
    };
    dc.onmessage = (e) => window.received.push(e.data);
    pc.ontrack = (e) => {
      if (e.track.kind !== 'video') return;
      const v = document.getElementById('v');
      v.srcObject = new MediaStream([e.track]);
      v.play().catch(() => {});
    };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
      setTimeout(resolve, 3000);
    });
    return pc.localDescription.sdp;
  });
  host.send({ type: 'offer', sdp: offer });
  const answer = await host.waitFor((l) => l.type === 'answer', 15000, 'an answer');
  const applied = Date.now();
  await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer.sdp);

  let video = null;
  while (Date.now() - applied < 5000) {
    video = await page.evaluate(async () => {
      const report = await window.pc.getStats();
      let v = null;
      report.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') v = { frames: s.framesDecoded || 0, width: s.frameWidth, height: s.frameHeight }; });
      return v;
    });
    if (video && video.frames > 0 && video.width) break;
    await sleep(100);
  }
  console.log('decoded after ' + (Date.now() - applied) + ' ms: ' + JSON.stringify(video));
  if (!video || video.frames === 0) fail('no video frame decoded within 5 s');
  if (video.width !== 1280 || video.height !== 720) fail('frame size ' + video.width + 'x' + video.height);

  const until = Date.now() + 15000;
  let audio = [];
  let received = [];
  while (Date.now() < until) {
    ({ audio, received } = await page.evaluate(async () => {
      const report = await window.pc.getStats();
      const audio = [];
      report.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'audio') audio.push(s.packetsReceived || 0); });
      return { audio, received: window.received };
    }));
    const modes = received.filter((m) => m.includes('"sadc-mode"'));  // besides the link reports
    if (audio.length === 2 && audio.every((p) => p > 0) && modes.length >= 2) break;
    await sleep(100);
  }
  console.log('audio packets ' + JSON.stringify(audio) + '; page received ' + JSON.stringify(received));
  if (audio.length !== 2 || !audio.every((p) => p > 0)) fail('audio tracks did not both receive packets');
  if (!received.includes('{"type": "sadc-mode", "mode": "base", "supported": 0}')) fail('no decline message');
  if (!received.includes('{"type": "sadc-mode", "mode": "base"}')) fail('no base-mode message');

  await host.waitFor((l) => l.event === 'input' && l.value && l.value.k === 'b', 3000, 'the input events');
  const inputs = host.lines.filter((l) => l.event === 'input').map((l) => l.value);
  if (JSON.stringify(inputs) !== JSON.stringify([{ t: 'key', k: 'a' }, { t: 'move', x: 5, y: 7 }, 3, { t: 'key', k: 'b' }])) {
    fail('input events ' + JSON.stringify(inputs));
  }
  const mark = host.lines.length;
  host.send({ type: 'status' });
  const status = await host.waitFor((l) => host.lines.indexOf(l) >= mark && l.event === 'status', 3000, 'status');
  console.log('status: ' + JSON.stringify(status));
  if (!status.connected || status.diag !== 'WebRTC 已连接' || !status.has_audio || !status.has_mic_audio || status.should_stop) {
    fail('unexpected status');
  }

  // Heartbeats were seen: 6 s without a message end the session.
  await sleep(6500);
  const mark2 = host.lines.length;
  host.send({ type: 'status' });
  const silent = await host.waitFor((l) => host.lines.indexOf(l) >= mark2 && l.event === 'status', 3000, 'status');
  if (!silent.should_stop) fail('should_stop stayed false after 6 s of silence');

  host.send({ type: 'close' });
  const closed = await host.waitFor((l) => l.event === 'closed', 10000, 'closed');
  console.log('close took ' + closed.close_ms + ' ms; diag ' + closed.diag);
  if (closed.close_ms > 5500) fail('close took ' + closed.close_ms + ' ms');
  host.send({ type: 'exit' });
  const code = await host.exit;
  if (code !== 0) fail('host exit status ' + code);
  console.log('PASS (session)');
} catch (e) {
  if (!process.exitCode) console.error('FAIL: ' + (e && e.message));
  process.exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  if (host) host.proc.kill();
  xvfb.kill();
  rmSync(profile, { recursive: true, force: true });
}
