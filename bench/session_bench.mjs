// Remote-viewing sessions to headless Chromium at 1920x1080, quality "balance", served in turn by
// our host (detector_sim serve) and by a plain GStreamer sender (bench/plain_sender: ximagesrc,
// x264enc zerolatency, webrtcbin) answering the same viewer page through the same push server,
// BENCH_RUNS rounds (default 3), the order alternating per round. Per session:
//   0. time to the first picture: page navigation to the first decoded frame presented;
//   1. 20 s of moving bars: decoded frames per second from the browser's stats (target >= 28),
//      the browser's mean jitter-buffer delay, and the host's CPU time per frame
//      (detector_sim serve: user + system time over frames the browser received);
//   2. glass-to-glass latency: a small window on the screen changes colour 100 times; the page
//      notes when each change is presented (requestVideoFrameCallback + a pixel read of the
//      frame); both sides read this machine's wall clock. Median and 95th percentile (target
//      median < 80 ms).
// Closing lines: both senders' figures over all rounds, the ratio of ours to the plain one, and
//   latency: ours median X ms p95 Y ms, plain sender median X ms p95 Y ms, ratio R
//
// Usage: node bench/session_bench.mjs <bin dir> <bench dir>   (needs tests/e2e_remote's
// node_modules: npm ci there). Uses X display :118 unless BENCH_DISPLAY is set; BENCH_SECONDS
// sets the length of the frame-rate window (default 20), BENCH_CHANGES the number of colour
// changes (default 100), BENCH_ONLY=ours or plain runs one sender.
// Our host gets one STUN address on loopback that nobody answers (gathering never completes; the
// viewer page takes candidates after the answer, so the answer does not wait for it) and the
// plain sender none; with BENCH_STUN_PORT=N both get coturn answering
// STUN on 127.0.0.1:N.
// BENCH_FIRST=N measures only the time to the first picture, over N rounds per sender, each
// with a newly started sender: its first session, then a next one on the running sender (the
// usual case), with the page's stages:
// session info fetched, offer made, candidates gathered, offer posted, answer applied, connected,
// first frame presented; closing line
//   first picture: ours median X ms (first session after start X0 ms), plain sender median Y ms (...)

import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import {
  Proc, api, cleanup, launchBrowser, sleep, startPulse, startPushServer, startServe,
  startSession, startXvfb, stats, until, viewerUrl,
} from '../tests/e2e_remote/harness.mjs';

const [bin, benchDir] = process.argv.slice(2);
const display = process.env.BENCH_DISPLAY || ':118';
const room = 'room-bench';
const token = 'token-bench';
const machine = 'bench';
const CHANGES = Number(process.env.BENCH_CHANGES || 100);
const RUNS = Number(process.env.BENCH_RUNS || 3);
const WINDOW_S = Number(process.env.BENCH_SECONDS || 20);
const FLASH = { w: 160, h: 160 };
const STUN_PORT = Number(process.env.BENCH_STUN_PORT || 0);
const STUN = `127.0.0.1:${STUN_PORT}`;

// coturn as a plain STUN server on loopback.
async function startStun() {
  const dir = mkdtempSync(join(tmpdir(), 'bench-stun-'));
  const p = new Proc('turnserver', 'turnserver', ['-n', '--stun-only', '--listening-ip=127.0.0.1',
    '--listening-port=' + STUN_PORT, '--no-tls', '--no-dtls', '--no-cli', '--log-file=stdout', '--simple-log',
    '--pidfile=' + join(dir, 'turn.pid')]);
  await p.waitFor((l) => typeof l === 'string' && /listener opened on|Total General servers/i.test(l), 10000, 'its listener');
  return p;
}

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


const median = (xs) => percentile([...xs].sort((x, y) => x - y), 0.5);
const fmt = (x) => (x === undefined || Number.isNaN(x) ? 'n/a' : x.toFixed(1));

// One session served by `sender`: start it, view, measure, stop it again.
async function measure(kind, { bin, benchDir, server, pulse, context, flasher }) {
  let proc;
  if (kind === 'ours') {
    proc = await startServe(bin, server.url, room, token, machine, { ...pulse, DISPLAY: display },
      STUN_PORT ? ['--ice', JSON.stringify([`stun:${STUN}`])] : []);
  } else {
    proc = new Proc('plain_sender', join(benchDir, 'plain_sender'),
      ['--server', server.url, '--topic', room, '--token', token, '--machine', machine,
        ...(STUN_PORT ? ['--stun', `stun://${STUN}`] : [])], { DISPLAY: display });
    await proc.waitFor((l) => l === 'serving', 10000, 'serving');
  }
  try {
    if (process.env.BENCH_FIRST) {
      // The first session after the sender started (it loads and warms its stack), then one
      // more on the running sender (the usual case: the host runs all day).
      const cold = await firstPicture(kind, 'first session');
      let warm = {};
      try {
        warm = await firstPicture(kind, 'next session');
      } catch (e) {
        console.log(`  ${kind}: next session: ${e.message}`);
        process.exitCode = 0;
        for (const p of context.pages()) await p.close().catch(() => {});
      }
      return { cold, warm };
    }
    return await view(kind, proc, { server, context, flasher });
  } finally {
    await proc.stop();
  }
}

async function openTimed(context, session) {
  const page = await context.newPage();
  // Time to the first picture: from navigation (performance.now() = 0) to the first frame presented.
  await page.addInitScript(() => {
    document.addEventListener('DOMContentLoaded', () => {
      window.benchLoaded = performance.now();
      const v = document.getElementById('video');
      if (v) v.requestVideoFrameCallback(() => { window.benchFirstFrame = performance.now(); });
    });
  });
  await page.goto(viewerUrl(serverUrl, session, machine, 'balance'));
  return page;
}

const STAGES = ['loaded', 'info', 'offer', 'gathered', 'posted', 'answered', 'connected', 'first'];

// Time to the first picture only: a new session, the page opened, its stages read.
async function firstPicture(kind, which) {
  const session = await startSession(serverUrl, room, token, machine);
  const page = await openTimed(browserContext, session);
  try {
    await until('the first frame', 30000, () => page.evaluate(() => window.benchFirstFrame !== undefined));
    const m = await page.evaluate(() => ({ ...window.rdViewer.marks, loaded: window.benchLoaded,
      answered: window.rdViewer.answeredAt, first: window.benchFirstFrame }));
    console.log(`${kind === 'ours' ? 'ours ' : 'plain'} ${which}: ` + STAGES.map((k) => `${k} ${fmt(m[k])}`).join(', ') + ' ms');
    return m;
  } finally {
    await page.close();
    await api(serverUrl, '/rd/stop', { topic: room, token, sid: session.sid }).catch(() => {});
  }
}

let serverUrl = '';
let browserContext = null;

async function view(kind, proc, { server, context, flasher }) {
  const session = await startSession(server.url, room, token, machine);
  const page = await openTimed(context, session);
  await until('1920-wide decoded frames', 30000, async () => { const s = await stats(page); return s.width === 1920 && s.framesDecoded > 30; });
  const first = await page.evaluate(() => ({ first: window.benchFirstFrame, answered: window.rdViewer.answeredAt }));
  await sleep(2000);

  // 1. Frame rate, jitter buffer, host CPU per frame.
  const a = await videoStats(page);
  const cpuA = cpuSeconds(proc.proc.pid);
  await sleep(WINDOW_S * 1000);
  const b = await videoStats(page);
  const cpuB = cpuSeconds(proc.proc.pid);
  const seconds = (b.t - a.t) / 1000;
  const fps = (b.decoded - a.decoded) / seconds;
  const jitterMs = 1000 * (b.jitterDelay - a.jitterDelay) / Math.max(1, b.jitterEmitted - a.jitterEmitted);
  const cpuMsPerFrame = 1000 * (cpuB - cpuA) / Math.max(1, b.received - a.received);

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
  await page.close();
  await api(server.url, '/rd/stop', { topic: room, token, sid: session.sid }).catch(() => {});
  const sorted = [...latencies].sort((x, y) => x - y);
  const result = { kind, fps, jitterMs, cpuMsPerFrame, latencies, toReceipt, lost, firstMs: first.first, answeredMs: first.answered,
    width: b.width, height: b.height, seconds };
  console.log(`${kind === 'ours' ? 'ours ' : 'plain'}: first picture ${fmt(first.first)} ms (answer applied at ${fmt(first.answered)} ms), ` +
    `decoded ${fps.toFixed(1)} fps, jitter-buffer ${jitterMs.toFixed(1)} ms, host CPU ${cpuMsPerFrame.toFixed(1)} ms/frame; ` +
    `glass-to-glass median ${fmt(percentile(sorted, 0.5))} ms, p95 ${fmt(percentile(sorted, 0.95))} ms, ` +
    `to last packet ${fmt(median(toReceipt))} ms` + (lost ? `; ${lost} changes not seen within 5 s` : ''));
  return result;
}

function summary(results) {
  const all = results.flatMap((r) => r.latencies).sort((x, y) => x - y);
  return {
    median: percentile(all, 0.5), p95: percentile(all, 0.95),
    jitterMs: median(results.map((r) => r.jitterMs)), fps: median(results.map((r) => r.fps)),
    cpuMsPerFrame: median(results.map((r) => r.cpuMsPerFrame)), firstMs: median(results.map((r) => r.firstMs)),
    toReceipt: median(results.flatMap((r) => r.toReceipt)),
  };
}

try {
  await startXvfb(display, '1920x1080');
  if (STUN_PORT) await startStun();
  const pulse = startPulse();
  const flasher = new Proc('flasher', join(benchDir, 'latency_flasher'),
    ['--geometry', `${FLASH.w}x${FLASH.h}+0+0`, '--animate', '1920x900'], { DISPLAY: display });
  await flasher.waitFor((l) => l === 'ready', 5000, 'ready');
  const server = await startPushServer(bin, room, token);
  const context = await launchBrowser({ width: 1920, height: 1200 });
  serverUrl = server.url;
  browserContext = context;
  const kinds = process.env.BENCH_ONLY ? [process.env.BENCH_ONLY] : ['ours', 'plain'];
  const results = { ours: [], plain: [] };
  const rounds = process.env.BENCH_FIRST ? Number(process.env.BENCH_FIRST) : RUNS;
  for (let run = 0; run < rounds; ++run) {
    const order = run % 2 === 0 ? kinds : [...kinds].reverse();
    for (const kind of order) {
      console.log(`round ${run + 1}/${rounds}, ${kind === 'ours' ? 'our host' : 'plain sender'}:`);
      // A session that shows no picture within 30 s is reported and tried once more.
      let result;
      for (let attempt = 1; !result; ++attempt) {
        try {
          result = await measure(kind, { bin, benchDir, server, pulse, context, flasher });
        } catch (e) {
          if (attempt >= 2) throw e;
          console.log(`  ${kind}: ${e.message}; again with a new session`);
          process.exitCode = 0;
          for (const p of context.pages()) await p.close().catch(() => {});
        }
      }
      results[kind].push(result);
    }
  }
  if (process.env.BENCH_FIRST) {
    const m = {};
    for (const kind of kinds) {
      for (const which of ['cold', 'warm']) {
        const seen = results[kind].filter((r) => r[which].first !== undefined);
        m[kind + which] = Object.fromEntries(STAGES.map((k) => [k, seen.length ? median(seen.map((r) => r[which][k])) : NaN]));
        console.log(`${kind === 'ours' ? 'ours ' : 'plain'} ${which === 'cold' ? 'first' : 'next'} sessions, medians of ${seen.length}: ` +
          STAGES.map((k) => `${k} ${fmt(m[kind + which][k])}`).join(', ') + ' ms');
      }
    }
    console.log('first picture: ' + kinds.map((k) => `${k === 'ours' ? 'ours' : 'plain sender'} median ` +
      `${fmt(m[k + 'warm'].first)} ms (first session after start ${fmt(m[k + 'cold'].first)} ms)`).join(', '));
  } else {
    const s = {};
    for (const kind of kinds) {
      s[kind] = summary(results[kind]);
      console.log(`${kind === 'ours' ? 'ours ' : 'plain'} over ${results[kind].length} sessions at 1920x1080 "balance": ` +
        `glass-to-glass median ${fmt(s[kind].median)} ms, p95 ${fmt(s[kind].p95)} ms (of which to the last packet ${fmt(s[kind].toReceipt)} ms); ` +
        `jitter-buffer ${fmt(s[kind].jitterMs)} ms; decoded ${fmt(s[kind].fps)} fps; host CPU ${fmt(s[kind].cpuMsPerFrame)} ms/frame; ` +
        `first picture ${fmt(s[kind].firstMs)} ms`);
    }
    if (s.ours && s.plain) {
      console.log(`ratios ours/plain: median ${(s.ours.median / s.plain.median).toFixed(2)}, p95 ${(s.ours.p95 / s.plain.p95).toFixed(2)}, ` +
        `jitter-buffer ${(s.ours.jitterMs / Math.max(0.1, s.plain.jitterMs)).toFixed(2)}, fps ${(s.ours.fps / s.plain.fps).toFixed(2)}, ` +
        `CPU per frame ${(s.ours.cpuMsPerFrame / s.plain.cpuMsPerFrame).toFixed(2)}`);
      console.log(`latency: ours median ${s.ours.median.toFixed(0)} ms p95 ${s.ours.p95.toFixed(0)} ms, ` +
        `plain sender median ${s.plain.median.toFixed(0)} ms p95 ${s.plain.p95.toFixed(0)} ms, ratio ${(s.ours.median / s.plain.median).toFixed(2)}`);
    }
  }
} catch (e) {
  console.error('session bench failed: ' + e.message);
  process.exitCode = 1;
} finally {
  await cleanup();
}
