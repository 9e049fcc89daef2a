// Headless Chromium against the stack adapter: the page offers one video and two audio
// receive sections and a data channel; the test host (peer_host) answers with the stack's
// PeerConnection. Checks: the browser decodes video within 5 s in the expected codec, both
// audio tracks receive packets, data-channel messages travel both ways.
//
// Usage: node peer_e2e.mjs <peer_host binary> [--vp8] [--cycles N]
//   --vp8: the page removes H.264 from its offer (setCodecPreferences); the answer must use VP8.
//   --cycles N: after one warm-up session, N sessions in a row are opened, checked and closed;
//               no media pipeline, thread or descriptor may be left.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

import { chromiumFlags as flags, fail, Host } from './host_process.mjs';

const hostPath = process.argv[2];
const vp8 = process.argv.includes('--vp8');
const expectedCodec = vp8 ? 'video/VP8' : 'video/H264';
const cyclesAt = process.argv.indexOf('--cycles');
const cycles = cyclesAt > 0 ? Number(process.argv[cyclesAt + 1]) : 0;

async function makeOffer(page) {
  return page.evaluate(async (vp8) => {
    if (window.pc) window.pc.close();
    const pc = new RTCPeerConnection({ iceServers: [] });
    window.pc = pc;
    const video = pc.addTransceiver('video', { direction: 'recvonly' });
    if (vp8) {
      const codecs = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => !/h264/i.test(c.mimeType));
      video.setCodecPreferences(codecs);
    }
    pc.addTransceiver('audio', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    window.received = [];
    const dc = pc.createDataChannel('control');
    dc.binaryType = 'arraybuffer';
    dc.onopen = () => { dc.send('hello-from-browser'); dc.send(new Uint8Array([9, 8, 7])); };
    dc.onmessage = (e) => window.received.push(typeof e.data === 'string' ? e.data : 'bytes:' + e.data.byteLength);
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
  }, vp8);
}

// One session: offer, answer, video decoded within 5 s, both audio tracks, messages both ways.
async function session(page, host, verbose) {
  const mark = host.lines.length;
  const after = (match) => (l) => host.lines.indexOf(l) >= mark && match(l);
  const offer = await makeOffer(page);
  if (vp8 && /H264/i.test(offer)) fail('the offer still carries H.264');
  if (process.env.PEER_E2E_DEBUG) console.log(offer);
  host.send({ type: 'offer', sdp: offer });
  const answer = await host.waitFor(after((l) => l.type === 'answer' || l.event === 'error'), 10000, 'an answer');
  if (answer.event === 'error') fail('host failed: ' + answer.text);
  if (process.env.PEER_E2E_DEBUG) console.log(answer.sdp);
  if (answer.video_codec.toLowerCase() !== expectedCodec.toLowerCase()) fail('answered with ' + answer.video_codec);
  if (!/a=candidate:/.test(answer.sdp)) fail('the answer carries no candidates');

  const applied = Date.now();
  await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer.sdp);

  let stats;
  while (Date.now() - applied < 5000) {
    stats = await page.evaluate(async () => {
      const report = await window.pc.getStats();
      const codecs = new Map();
      const out = { video: null };
      report.forEach((s) => { if (s.type === 'codec') codecs.set(s.id, s.mimeType); });
      report.forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') {
          out.video = { framesDecoded: s.framesDecoded || 0, width: s.frameWidth, height: s.frameHeight, codec: codecs.get(s.codecId) };
        }
      });
      return out;
    });
    if (stats.video && stats.video.framesDecoded > 0 && stats.video.width) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const decodedAfter = Date.now() - applied;
  if (verbose) console.log('video stats after ' + decodedAfter + ' ms: ' + JSON.stringify(stats));
  if (!stats.video || stats.video.framesDecoded === 0) fail('no video frame decoded within 5 s');
  if ((stats.video.codec || '').toLowerCase() !== expectedCodec.toLowerCase()) fail('decoded codec ' + stats.video.codec);
  if (stats.video.width !== 640 || stats.video.height !== 480) fail('frame size ' + stats.video.width + 'x' + stats.video.height);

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
    if (audio.length === 2 && audio.every((p) => p > 0) && received.length >= 2) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  if (verbose) console.log('audio packets: ' + JSON.stringify(audio) + ', page received: ' + JSON.stringify(received));
  if (audio.length !== 2 || !audio.every((p) => p > 0)) {
    const state = await page.evaluate(() => ({ pc: window.pc.connectionState, ice: window.pc.iceConnectionState }));
    host.send({ type: 'stats' });
    await new Promise((r) => setTimeout(r, 500));
    console.log('page ' + JSON.stringify(state) + '; host says ' + JSON.stringify(host.lines.slice(-6)));
    fail('audio tracks did not both receive packets');
  }
  if (!received.includes('pong:hello-from-browser')) fail('no text reply from the host');
  if (!received.includes('bytes:4')) fail('no binary reply from the host');
  await host.waitFor(after((l) => l.event === 'message' && l.text === 'hello-from-browser'), 2000, 'the text message');
  await host.waitFor(after((l) => l.event === 'message' && l.bytes === 3), 2000, 'the binary message');
  await host.waitFor(after((l) => l.event === 'state' && l.state === 'connected'), 1000, 'connected');

  host.send({ type: 'close' });
  await host.waitFor(after((l) => l.event === 'closed'), 15000, 'closed');
  await page.evaluate(() => { window.pc.close(); window.pc = null; });
  return decodedAfter;
}

async function hostStats(host) {
  const mark = host.lines.length;
  host.send({ type: 'stats' });
  return host.waitFor((l) => host.lines.indexOf(l) >= mark && l.event === 'stats', 5000, 'stats');
}

const profile = mkdtempSync(join(tmpdir(), 'peer-e2e-'));
const host = new Host(hostPath);
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: flags,
  });
  const page = context.pages()[0] ?? await context.newPage();
  page.on('console', (m) => console.log('[page] ' + m.text()));
  await page.setContent('<html><body><video id="v" muted autoplay playsinline></video></body></html>');

  await session(page, host, true);
  if (cycles > 0) {
    await new Promise((r) => setTimeout(r, 1000));
    const before = await hostStats(host);
    console.log('after the warm-up session: ' + JSON.stringify(before));
    const times = [];
    for (let i = 0; i < cycles; ++i) times.push(await session(page, host, false));
    console.log('decoded after (ms): ' + JSON.stringify(times));
    // Pipelines, threads and sockets (the ICE agents' included) go with their sessions
    // within a few seconds.
    let now;
    const settle = Date.now() + 8000;
    do {
      await new Promise((r) => setTimeout(r, 500));
      now = await hostStats(host);
    } while (Date.now() < settle && (now.threads > before.threads || now.fds > before.fds || now.pipelines > 0));
    console.log('after ' + cycles + ' more sessions: ' + JSON.stringify(now));
    if (now.pipelines !== 0) fail(now.pipelines + ' media pipelines left');
    if (now.threads > before.threads) {
      fail('threads grew from ' + JSON.stringify(before.thread_names) + ' to ' + JSON.stringify(now.thread_names));
    }
    if (now.fds > before.fds) fail('descriptors grew from ' + JSON.stringify(before.fd_targets) + ' to ' + JSON.stringify(now.fd_targets));
  }

  host.send({ type: 'exit' });
  const code = await host.exit;
  if (code !== 0) fail('host exit status ' + code);
  console.log('PASS (' + expectedCodec + (cycles ? ', ' + cycles + ' cycles' : '') + ')');
} catch (e) {
  if (!process.exitCode) console.error('FAIL: ' + (e && e.message));
  process.exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  host.proc.kill();
  rmSync(profile, { recursive: true, force: true });
}
