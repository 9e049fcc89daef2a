// A full remote-viewing session to headless Chromium at 1920x1080, quality "balance":
//   1. 20 s of moving bars: decoded frames per second from the browser's stats (target >= 28),
//      the browser's mean jitter-buffer delay, and the host's CPU time per frame
//      (detector_sim serve: user + system time over frames the browser received);
//   2. glass-to-glass latency: a small window on the screen changes colour 100 times; the page
//      notes when each change is presented (requestVideoFrameCallback + a pixel read of the
//      frame); both sides read this machine's wall clock. Median and 95th percentile (target
//      median < 80 ms).
//
// Usage: node bench/session_bench.mjs <bin dir> <bench dir>   (needs tests/e2e_remote's
// node_modules: npm ci there). Uses X display :118 unless BENCH_DISPLAY is set.

import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  Proc, cleanup, launchBrowser, openViewer, sleep, startPulse, startPushServer, startServe,
  startSession, startXvfb, stats, until, viewerUrl,
} from '../tests/e2e_remote/harness.mjs';

const [bin, benchDir] = process.argv.slice(2);
const display = process.env.BENCH_DISPLAY || ':118';
const room = 'room-bench';
const token = 'token-bench';
const machine = 'bench';
const CHANGES = 100;
const FLASH = { w: 160, h: 160 };

function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime + stime, in clock ticks of 1/100 s
}

async function videoStats(page) {
  return page.evaluate(async () => {
    const report = await window.rdViewer.pc.getStats();
    let v = null;
    report.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') v = s; });
    return v && { decoded: v.framesDecoded, received: v.framesReceived, jitterDelay: v.jitterBufferDelay,
      jitterEmitted: v.jitterBufferEmittedCount, width: v.frameWidth, height: v.frameHeight, t: performance.now() };
  });
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(p * sorted.length) - 1))];
}

try {
  await startXvfb(display, '1920x1080');
  const pulse = startPulse();
  const flasher = new Proc('flasher', join(benchDir, 'latency_flasher'),
    ['--geometry', `${FLASH.w}x${FLASH.h}+0+0`, '--animate', '1920x900'], { DISPLAY: display });
  await flasher.waitFor((l) => l === 'ready', 5000, 'ready');
  const server = await startPushServer(bin, room, token);
  const serve = await startServe(bin, server.url, room, token, machine, { ...pulse, DISPLAY: display });
  const session = await startSession(server.url, room, token, machine);
  const context = await launchBrowser({ width: 1920, height: 1200 });
  const page = await openViewer(context, viewerUrl(server.url, session, machine, 'balance'));
  await until('1920-wide decoded frames', 30000, async () => { const s = await stats(page); return s.width === 1920 && s.framesDecoded > 30; });
  await sleep(2000);

  // 1. Frame rate, jitter buffer, host CPU per frame over 20 s.
  const a = await videoStats(page);
  const cpuA = cpuSeconds(serve.proc.pid);
  await sleep(20000);
  const b = await videoStats(page);
  const cpuB = cpuSeconds(serve.proc.pid);
  const seconds = (b.t - a.t) / 1000;
  const fps = (b.decoded - a.decoded) / seconds;
  const jitterMs = 1000 * (b.jitterDelay - a.jitterDelay) / Math.max(1, b.jitterEmitted - a.jitterEmitted);
  const cpuMsPerFrame = 1000 * (cpuB - cpuA) / Math.max(1, b.received - a.received);
  console.log(`session ${b.width}x${b.height} "balance", ${seconds.toFixed(1)} s: decoded ${fps.toFixed(1)} fps (target >= 28), ` +
    `jitter-buffer delay ${jitterMs.toFixed(1)} ms, host CPU ${cpuMsPerFrame.toFixed(1)} ms per frame ` +
    `(${(100 * (cpuB - cpuA) / seconds).toFixed(0)}% of one core)`);

  // 2. Glass-to-glass latency.
  await page.evaluate(({ w, h }) => {
    const v = document.getElementById('video');
    const canvas = document.createElement('canvas');
    canvas.width = 8;
    canvas.height = 8;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    window.benchChanges = [];
    let last = '';
    const onFrame = (now, meta) => {
      // The flash window's middle, in frame pixels (the frame is the screen at full size).
      ctx.drawImage(v, w / 2 - 4, h / 2 - 4, 8, 8, 0, 0, 8, 8);
      const [r, g, b] = ctx.getImageData(4, 4, 1, 1).data;
      const colour = (r > 128 ? 'R' : '') + (g > 128 ? 'G' : '') + (b > 128 ? 'B' : '');
      if (colour !== last) {
        // receiveTime: the last packet of the frame arrived (Chromium gives it for WebRTC sources).
        const received = meta.receiveTime === undefined ? null : performance.timeOrigin + meta.receiveTime;
        window.benchChanges.push({ colour, at: performance.timeOrigin + meta.presentationTime, received });
        last = colour;
      }
      v.requestVideoFrameCallback(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
  }, FLASH);
  const colours = [['FF0000', 'R'], ['00FF00', 'G'], ['0000FF', 'B']];
  const latencies = [];
  const toReceipt = [];
  let lost = 0;
  for (let i = 0; i < CHANGES; ++i) {
    const [rgb, name] = colours[i % 3];
    const mark = flasher.lines.length;
    flasher.proc.stdin.write(rgb + '\n');
    const drawn = await flasher.waitFor((l) => typeof l === 'string' && l.startsWith('drawn '), 2000, 'drawn', mark);
    const drawnAt = Number(drawn.slice(6));
    let seen = null;
    for (const end = Date.now() + 5000; !seen && Date.now() < end; await sleep(10)) {
      seen = await page.evaluate(({ name, after }) =>
        window.benchChanges.find((c) => c.colour === name && c.at >= after - 5), { name, after: drawnAt });
    }
    if (seen) {
      latencies.push(seen.at - drawnAt);
      if (seen.received !== null) toReceipt.push(seen.received - drawnAt);
    } else {
      lost++;
    }
    await sleep(250 + Math.random() * 100);
  }
  latencies.sort((x, y) => x - y);
  const median = percentile(latencies, 0.5);
  console.log(`glass-to-glass over ${CHANGES} changes: median ${median.toFixed(1)} ms (target < 80), ` +
    `p95 ${percentile(latencies, 0.95).toFixed(1)} ms, min ${latencies[0].toFixed(1)}, max ${latencies[latencies.length - 1].toFixed(1)}` +
    (lost ? `; ${lost} changes not seen within 5 s` : ''));
  if (toReceipt.length) {
    toReceipt.sort((x, y) => x - y);
    console.log(`  of which change to the frame's last packet received: median ${percentile(toReceipt, 0.5).toFixed(1)} ms ` +
      `(capture, encoding, sending); the rest is the browser's jitter buffer, decoding and presentation`);
  }
} catch (e) {
  console.error('session bench failed: ' + e.message);
  process.exitCode = 1;
} finally {
  await cleanup();
}
