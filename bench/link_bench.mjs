// The remote view over an emulated home link (tests/support/emulated_link.sh, docs/emulated_link.md),
// sender beside sender: our host (detector_sim serve) at each quality level and the plain
// GStreamer sender (bench/plain_sender) and Chromium's own WebRTC sender (libwebrtc) capturing
// the same screen, each viewed by the real viewer page in headless Chromium
// through the push server's signalling, one newly started sender and session per condition.
//
// Conditions (LINK_BENCH_SECONDS each phase, default 20; changed while running through the
// link's control socket):
//   clean              no impairment
//   rtt40_loss1        20 ms each way, 1 % random loss
//   rtt40_cap4         20 ms each way, 4 Mbit/s cap (100 ms drop-tail buffer), busy content
//   rtt80_loss3_cap2   40 ms each way, 3 % loss, 2 Mbit/s cap; then clean
//   cap_8_2_8          8 Mbit/s cap, then 2 Mbit/s, then 8 Mbit/s again, busy content
// The cap holds RTP and everything but RTCP; RTCP crosses a second link with the same delay and
// loss and no cap (LINK_BENCH_ONE_QUEUE=1: one link for all), as a home uplink's queue is not the
// viewer's.
// Busy content: a window of 16-pixel blocks that all change colour 30 times a second (more than
// any of the caps can carry); otherwise moving bars. Both from bench/latency_flasher.
//
// Per condition and sender, over the whole condition: decoded frames per second, freezes and
// frozen seconds (Chromium's inbound-rtp freezeCount / totalFreezesDuration), the longest stop of
// framesDecoded sampled every 100 ms, glass-to-glass latency median and 95th percentile (a small
// window changes colour every ~0.3 s; the page notes when each change is presented, as in
// session_bench.mjs), packets retransmitted to the page, the page's video bitrate and what the
// sender offered to the link, the frame width at the end. Where a condition has phases, per phase:
// the longest stop; after a step down of the cap, when the sender's rate into the link came under
// it; after the cap's return, when the page got the first phase's picture again. Closing line per condition:
//   link CONDITION: ours fps F freezes N (S s) g2g M ms; chromium fps F freezes N (S s) g2g M ms
// "ours" is the level LINK_BENCH_OURS (default "auto"; the first of ours measured when it is not).
// Chromium's own sender: a non-headless Chromium on the same screen captures it (getDisplayMedia,
// --auto-select-desktop-capture-source) and answers the page's offers through the same signalling.
//
// Usage: node bench/link_bench.mjs <bin dir> <bench dir>   (as root: it runs itself inside
// tests/support/emulated_link.sh; needs tests/e2e_remote's node_modules: npm ci there).
// Subsets: LINK_BENCH_CONDITIONS=clean,rtt40_loss1  LINK_BENCH_SENDERS=auto,clear,balance,smooth,plain,chromium
// LINK_BENCH_SECONDS=10. Screen: LINK_BENCH_DISPLAY (default :119), LINK_BENCH_SIZE (default 1920x1080).
// E2E_VERBOSE=1 prints the programs' output and the link's counters four times a second where the
// phases differ; with RECEIVER_CONSOLE_LOG=debug as well, our host's rate decisions ("link: target ...").

import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  Proc, api, chromium, cleanup, inboundVideo, launchBrowser, linkRequest, sleep, sourceDir, startPulse, startPushServer,
  startServe, startSession, startXvfb, until, viewerUrl, watchDecoding,
} from '../tests/e2e_remote/harness.mjs';

const [binArg, benchArg] = process.argv.slice(2);
if (!binArg || !benchArg) {
  console.error('usage: node bench/link_bench.mjs <bin dir> <bench dir>');
  process.exit(2);
}
const bin = resolve(binArg);
const benchDir = resolve(benchArg);

if (!process.env.LINK_CONTROL) {
  // Into a private network namespace whose UDP crosses the emulated link, then this again.
  // A home uplink's queue is not the viewer's: RTP and everything else cross one link, RTCP (the
  // viewer's reports and retransmission requests, the senders' reports: the second byte of the
  // UDP payload is a packet type of 200-207) another with the same delay and loss but no cap, so
  // feedback does not wait behind the media it is about. LINK_BENCH_ONE_QUEUE=1: one link for all.
  const rtcp = '0>>22&0x3C@8>>16&0xFF=200:207';
  const split = process.env.LINK_BENCH_ONE_QUEUE ? [] :
    ['--link', '', '--match', `-p udp -m u32 ! --u32 ${rtcp}`, '--link', '', '--match', `-p udp -m u32 --u32 ${rtcp}`];
  const run = spawnSync('bash', [join(sourceDir, 'tests/support/emulated_link.sh'), '--emulator', join(bin, 'link_emulator'),
    ...split, '--', process.execPath, fileURLToPath(import.meta.url), bin, benchDir], { stdio: 'inherit' });
  if (run.status === 77) console.error('link bench: the emulated link needs root');
  process.exit(run.status ?? 1);
}

const display = process.env.LINK_BENCH_DISPLAY || ':119';
const [screenW, screenH] = (process.env.LINK_BENCH_SIZE || '1920x1080').split('x').map(Number);
const SECONDS = Number(process.env.LINK_BENCH_SECONDS || 20);
const room = 'room-link-bench';
const token = 'token-link-bench';
const machine = 'linkbench';
const FLASH = { w: 160, h: 160 };
const OUR_LEVELS = ['auto', 'clear', 'balance', 'smooth'];
const CLEAN = 'delay=0ms jitter=0ms loss=0 rate=off';
// A phase's settings on both links: the rate cap (and its buffer) on the media's only.
function setLink(settings) {
  linkRequest('set ' + settings);
  if (process.env.LINK_CONTROL_1) {
    const rest = settings.split(/\s+/).filter((w) => w && !/^(rate|buffer)=/.test(w)).join(' ');
    if (rest) linkRequest('set ' + rest, 1);
  }
}

const CONDITIONS = {
  clean: { phases: [CLEAN] },
  rtt40_loss1: { phases: ['delay=20ms jitter=0ms loss=1% rate=off'] },
  rtt40_cap4: { phases: ['delay=20ms jitter=0ms loss=0 rate=4mbit buffer=100ms'], busy: true },
  rtt80_loss3_cap2: { phases: ['delay=40ms jitter=0ms loss=3% rate=2mbit buffer=100ms', CLEAN] },
  cap_8_2_8: { phases: ['delay=0ms jitter=0ms loss=0 rate=8mbit buffer=100ms', 'rate=2mbit', 'rate=8mbit'], busy: true },
};

const list = (name, all) => (process.env[name] ? process.env[name].split(',').map((s) => s.trim()).filter(Boolean) : all);
const conditions = list('LINK_BENCH_CONDITIONS', Object.keys(CONDITIONS));
const senders = list('LINK_BENCH_SENDERS', [...OUR_LEVELS, 'plain', 'chromium']);
for (const c of conditions) if (!CONDITIONS[c]) { console.error('unknown condition ' + c); process.exit(2); }

function percentile(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(p * sorted.length) - 1))] : NaN;
}
const fmt = (x, digits = 1) => (x === undefined || Number.isNaN(x) ? 'n/a' : x.toFixed(digits));

// Glass-to-glass: the page notes each colour change of the flash window's middle as presented.
async function watchColours(page) {
  await page.evaluate(({ w, h, screenW }) => {
    const v = document.getElementById('video');
    const canvas = document.createElement('canvas');
    canvas.width = 8;
    canvas.height = 8;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    window.benchChanges = [];
    let last = '';
    const onFrame = (now, meta) => {
      // The flash window's middle in frame pixels: the frame may be scaled down from the screen.
      const scale = (v.videoWidth || screenW) / screenW;
      ctx.drawImage(v, (w / 2) * scale - 2, (h / 2) * scale - 2, 4, 4, 0, 0, 8, 8);
      const [r, g, b] = ctx.getImageData(4, 4, 1, 1).data;
      const colour = (r > 128 ? 'R' : '') + (g > 128 ? 'G' : '') + (b > 128 ? 'B' : '');
      if (colour !== last) {
        window.benchChanges.push({ colour, at: performance.timeOrigin + meta.presentationTime });
        last = colour;
      }
      v.requestVideoFrameCallback(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
  }, { ...FLASH, screenW });
}

// Changes the flash window's colour until `endAt`, one change at a time (the next once the page
// has shown this one, or after 3 s); gives the latencies and the count of changes never shown.
async function flashUntil(page, flasher, endAt) {
  const colours = [['FF0000', 'R'], ['00FF00', 'G'], ['0000FF', 'B']];
  const latencies = [];
  let unseen = 0;
  for (let i = 0; Date.now() < endAt - 500; ++i) {
    const [rgb, name] = colours[i % 3];
    const mark = flasher.lines.length;
    flasher.proc.stdin.write(rgb + '\n');
    const drawn = await flasher.waitFor((l) => typeof l === 'string' && l.startsWith('drawn '), 2000, 'drawn', mark);
    const drawnAt = Number(drawn.slice(6));
    let seen = null;
    for (const end = Math.min(Date.now() + 3000, endAt); !seen && Date.now() < end; await sleep(20)) {
      seen = await page.evaluate(({ name, after }) =>
        window.benchChanges.find((c) => c.colour === name && c.at >= after - 5), { name, after: drawnAt });
    }
    if (seen) latencies.push(seen.at - drawnAt);
    else unseen++;
    await sleep(150 + Math.random() * 100);
  }
  return { latencies: latencies.sort((x, y) => x - y), unseen };
}

// The link's rate cap during phase `i` of `phases`, bit/s (null: none); a phase that names no
// rate keeps the one before.
function capOf(phases, i) {
  for (let k = i; k >= 0; --k) {
    const m = /rate=(\d+(?:\.\d+)?)mbit/.exec(phases[k]);
    if (m) return Number(m[1]) * 1e6;
    if (/rate=off/.test(phases[k])) return null;
  }
  return null;
}

// The change a second of the cumulative count `key` over [from, to] of time-sorted samples (null: too few).
function rateBetween(samples, key, from, to) {
  const inside = samples.filter((x) => x.at >= from && x.at <= to);
  if (inside.length < 2) return null;
  const a = inside[0], b = inside[inside.length - 1];
  return b.at - a.at >= 400 ? (b[key] - a[key]) * 1000 / (b.at - a.at) : null;
}

const median = (xs) => percentile([...xs].sort((x, y) => x - y), 0.5);

// Per phase of a condition with several: the longest stop of decoding within it; after a step
// down of the cap, how long until the sender's rate into the link (over the last second) is under
// the new cap, and for how much of the rest of the phase it stays there; after the cap's return,
// how long until the page gets the first phase's picture again (its width, 90 % of its frame
// rate and 80 % of its bitrate over a second, as in the first phase's second half).
function phaseFigures(phases, starts, endAt, page, link) {
  const out = [];
  const ends = [...starts.slice(1), endAt];
  const firstHalf = starts[0] + (ends[0] - starts[0]) / 2;
  // The page's figure `key` per second over the last second, four times a second (bytes as bits).
  const windows = (from, to, key) => {
    const xs = [];
    for (let t = from + 1000; t <= to; t += 250) {
      const r = rateBetween(page, key, t - 1000, t);
      if (r !== null) xs.push({ t, r: key === 'bytes' ? r * 8 : r });
    }
    return xs;
  };
  const reference = {
    bitrate: median(windows(firstHalf, ends[0], 'bytes').map((w) => w.r)),
    fps: median(windows(firstHalf, ends[0], 'decoded').map((w) => w.r)),
    width: Math.max(0, ...page.filter((x) => x.at >= firstHalf && x.at <= ends[0]).map((x) => x.width)),
  };
  for (let i = 0; i < phases.length; ++i) {
    const [from, to] = [starts[i], ends[i]];
    const inPhase = page.filter((x) => x.at >= from && x.at <= to);
    let longest = 0, lastRise = from;
    for (let k = 1; k < inPhase.length; ++k) {
      if (inPhase[k].decoded > inPhase[k - 1].decoded) {
        longest = Math.max(longest, inPhase[k].at - lastRise);
        lastRise = inPhase[k].at;
      }
    }
    longest = Math.max(longest, (inPhase.length ? inPhase[inPhase.length - 1].at : to) - lastRise);
    const figure = { phase: phases[i], longestMs: longest };
    const cap = capOf(phases, i), before = i > 0 ? capOf(phases, i - 1) : null;
    if (i > 0 && cap !== null && (before === null || cap < before)) {
      const sent = [];
      for (let t = from + 500; t <= to; t += 250) {
        const r = rateBetween(link, 'offered', Math.max(from, t - 1000), t);
        if (r !== null) sent.push({ t, r: r * 8 });
      }
      const under = sent.find((w) => w.r <= cap);
      figure.underCapS = under ? (under.t - from) / 1000 : null;
      const after = under ? sent.filter((w) => w.t >= under.t + 1000) : [];
      figure.overAfter = after.length ? after.filter((w) => w.r > cap * 1.05).length / after.length : 0;
    }
    if (i >= 2 && cap === capOf(phases, 0) && cap !== before) {
      const bytes = windows(from, to, 'bytes'), frames = windows(from, to, 'decoded');
      const full = bytes.find((w) => {
        const f = frames.find((x) => x.t === w.t);
        const width = page.filter((x) => x.at <= w.t).pop()?.width ?? 0;
        return w.r >= 0.8 * reference.bitrate && f && f.r >= 0.9 * reference.fps && width >= reference.width;
      });
      figure.fullAgainS = full ? (full.t - from) / 1000 : null;
    }
    out.push(figure);
  }
  return out;
}

// One session of the running sender under one condition.
async function measure(sender, conditionName, { context, server, flasher }) {
  const condition = CONDITIONS[conditionName];
  setLink(CLEAN);
  const session = await startSession(server.url, room, token, machine);
  const page = await context.newPage();
  let busy = null;
  try {
    await page.goto(viewerUrl(server.url, session, machine, OUR_LEVELS.includes(sender) ? sender : 'balance'));
    await until('decoded frames', 30000, async () => ((await inboundVideo(page).catch(() => null))?.decoded ?? 0) > 10)
      .catch(async (e) => {
        const state = await page.evaluate(() => ({ state: window.rdViewer.state, stats: window.rdViewer.stats })).catch(() => ({}));
        throw new Error(`${e.message} (page ${JSON.stringify(state)})`);
      });
    if (condition.busy) {
      busy = new Proc('blocks', join(benchDir, 'latency_flasher'),
        ['--geometry', '16x16+' + (screenW - 16) + '+0', '--busy', `${screenW}x${screenH - FLASH.h}+0+${FLASH.h}`], { DISPLAY: display });
      await busy.waitFor((l) => l === 'ready', 5000, 'ready');
    }
    await watchColours(page);
    const stopWatch = await watchDecoding(page);
    setLink(condition.phases[0]);
    linkRequest('reset');
    const a = await inboundVideo(page);
    const starts = [Date.now()];
    const endAt = starts[0] + SECONDS * 1000 * condition.phases.length;
    // What the sender puts into the link, four times a second, where the phases differ.
    const linkSamples = [];
    const sampleLink = () => {
      const stats = linkRequest('stats');
      linkSamples.push({ at: Date.now(), offered: stats.offered_bytes });
      if (process.env.E2E_VERBOSE) {
        console.log(`[link] ${new Date().toISOString().slice(11, 23)} offered ${stats.offered_bytes} dropped ${stats.dropped_buffer}` +
          ` queue ${stats.queue_bytes} max delay ${stats.queue_delay_max_ms}`);
      }
    };
    const linkTimer = condition.phases.length > 1 ? setInterval(sampleLink, 250) : null;
    const flashing = flashUntil(page, flasher, endAt);
    for (const phase of condition.phases.slice(1)) {
      await sleep(starts[0] + SECONDS * 1000 * starts.length - Date.now());
      setLink(phase);
      starts.push(Date.now());
    }
    const { latencies, unseen } = await flashing;
    await sleep(Math.max(0, endAt - Date.now()));
    if (linkTimer) clearInterval(linkTimer);
    const b = await inboundVideo(page);
    const link = linkRequest('stats');
    const { longestMs, samples } = await stopWatch();
    const seconds = (b.t - a.t) / 1000;
    const r = {
      fps: (b.decoded - a.decoded) / seconds, receivedFps: (b.received - a.received) / seconds, dropped: b.dropped - a.dropped,
      plis: b.plis - a.plis,
      jitterMs: b.jitterEmitted > a.jitterEmitted ? (b.jitterDelay - a.jitterDelay) / (b.jitterEmitted - a.jitterEmitted) * 1000 : 0,
      freezes: b.freezes - a.freezes, frozen: b.frozen - a.frozen, longestMs,
      g2gMedian: percentile(latencies, 0.5), g2gP95: percentile(latencies, 0.95), changes: latencies.length, unseen,
      retransmitted: b.retransmitted - a.retransmitted, nacks: b.nacks - a.nacks,
      bitrate: (b.bytes - a.bytes) * 8 / seconds, linkSent: link.offered_bytes * 8 / seconds,
      linkLoss: link.offered ? (link.dropped_loss + link.dropped_buffer) / link.offered : 0, width: b.width,
    };
    console.log(`  ${conditionName} ${sender}: fps ${fmt(r.fps)} (received ${fmt(r.receivedFps)}, dropped ${r.dropped}, ${r.plis} PLIs, jitter buffer ${fmt(r.jitterMs, 0)} ms), freezes ${r.freezes} (${fmt(r.frozen)} s), longest stop ${fmt(longestMs, 0)} ms, ` +
      `g2g median ${fmt(r.g2gMedian, 0)} ms p95 ${fmt(r.g2gP95, 0)} ms (${r.changes} changes, ${unseen} unseen), ` +
      `retransmitted ${r.retransmitted} (${r.nacks} NACKs), bitrate ${fmt(r.bitrate / 1e6, 2)} Mbit/s ` +
      `(sent into the link ${fmt(r.linkSent / 1e6, 2)} Mbit/s, ${fmt(r.linkLoss * 100, 1)} % dropped there), width ${r.width}`);
    if (condition.phases.length > 1) {
      r.phases = phaseFigures(condition.phases, starts, endAt, samples, linkSamples);
      const secs = (x) => (x === null ? 'not within the phase' : `${fmt(x)} s`);
      console.log(`  ${conditionName} ${sender} phases: ` + r.phases.map((f) => `[${f.phase}] longest stop ${fmt(f.longestMs, 0)} ms` +
        (f.underCapS !== undefined ? `, sent under the cap after ${secs(f.underCapS)} (over it ${fmt(f.overAfter * 100, 0)} % of the rest)` : '') +
        (f.fullAgainS !== undefined ? `, the first phase's picture again after ${secs(f.fullAgainS)}` : '')).join('; '));
    }
    return r;
  } finally {
    if (busy) await busy.stop();
    await page.close().catch(() => {});
    await api(server.url, '/rd/stop', { topic: room, token, sid: session.sid }).catch(() => {});
    setLink(CLEAN);
  }
}

// Chromium's own WebRTC sender: a Chromium window on the bench's screen captures that screen
// (getDisplayMedia, the source picked by --auto-select-desktop-capture-source) and answers the
// viewer page's offers through the same signalling as our host (/rd/offers, /rd/answer), driven
// from here: the video section sends the capture, the audio sections are answered inactive, the
// data channel is accepted and ignored. Its window sits in the screen's bottom right corner.
async function startChromiumSender(server) {
  const profile = mkdtempSync(join(tmpdir(), 'link-bench-sender-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: false, env: { ...process.env, DISPLAY: display },
    args: ['--no-sandbox', '--ozone-platform=x11', '--no-first-run', '--disable-background-networking', '--disable-sync',
      '--disable-component-update', '--allow-loopback-in-peer-connection', '--auto-select-desktop-capture-source=Entire screen',
      '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
      // Its candidates as addresses, not mDNS names: the viewer page hides its own, and nothing
      // in the namespace resolves such names, so one side must show its addresses.
      '--disable-features=WebRtcHideLocalIpsWithMdns',
      `--window-size=200,120`, `--window-position=${screenW - 200},${screenH - 120}`],
  });
  let stopped = false;
  const stop = async () => {
    stopped = true;
    await polling.catch(() => {});
    await browser.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
  };
  const page = browser.pages()[0] ?? await browser.newPage();
  // Any page of the push server's origin: a secure context (loopback) for the capture.
  await page.goto(server.url + '/link-bench-sender').catch(() => {});
  await page.evaluate(async () => {
    window.capture = await navigator.mediaDevices.getDisplayMedia({ video: { frameRate: 30 }, audio: false });
    window.sessions = new Map();
  });
  const answer = (sdp) => page.evaluate(async (offerSdp) => {
    for (const old of window.sessions.values()) old.close();  // one session at a time
    window.sessions.clear();
    const pc = new RTCPeerConnection({ iceServers: [] });
    pc.ondatachannel = () => {};
    await pc.setRemoteDescription({ type: 'offer', sdp: offerSdp });
    let video = false;
    for (const t of pc.getTransceivers()) {
      if (!video && t.receiver.track.kind === 'video') {
        video = true;
        t.direction = 'sendonly';
        await t.sender.replaceTrack(window.capture.getVideoTracks()[0]);
      } else if (t.receiver.track.kind !== 'video' || video) {
        t.direction = 'inactive';
      }
    }
    await pc.setLocalDescription(await pc.createAnswer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
      setTimeout(resolve, 2000);
    });
    window.sessions.set(Date.now(), pc);
    return pc.localDescription.sdp;
  }, sdp);
  const polling = (async () => {
    let since = 0;
    while (!stopped) {
      const q = new URLSearchParams({ topic: room, token, machine, since: String(since), wait: '1' });
      const res = await fetch(`${server.url}/rd/offers?${q}`).then((r) => r.json()).catch(() => null);
      if (!res || !res.ok) { await sleep(200); continue; }
      if (Number.isInteger(res.last_id)) since = res.last_id;
      for (const offer of res.offers || []) {
        if (stopped) break;
        const sdp = await answer(offer.sdp);
        await api(server.url, '/rd/answer', { topic: room, token, sid: offer.sid, offer_id: offer.offer_id, type: 'answer', sdp })
          .catch((e) => console.log('  chromium: answer refused: ' + e.message));
      }
    }
  })();
  return { stop };
}

async function startSender(sender, server, pulse) {
  if (sender === 'chromium') return startChromiumSender(server);
  if (OUR_LEVELS.includes(sender)) return startServe(bin, server.url, room, token, machine, { ...pulse, DISPLAY: display });
  if (sender === 'plain') {
    const p = new Proc('plain_sender', join(benchDir, 'plain_sender'),
      ['--server', server.url, '--topic', room, '--token', token, '--machine', machine], { DISPLAY: display });
    await p.waitFor((l) => l === 'serving', 10000, 'serving');
    return p;
  }
  throw new Error('unknown sender ' + sender);
}

const closing = (r) => (r ? `fps ${fmt(r.fps)} freezes ${r.freezes} (${fmt(r.frozen)} s) g2g ${fmt(r.g2gMedian, 0)} ms` : 'n/a');

try {
  await startXvfb(display, `${screenW}x${screenH}`);
  const pulse = startPulse();
  const flasher = new Proc('flasher', join(benchDir, 'latency_flasher'),
    ['--geometry', `${FLASH.w}x${FLASH.h}+0+0`, '--animate', `${screenW}x${screenH - FLASH.h}`], { DISPLAY: display });
  await flasher.waitFor((l) => l === 'ready', 5000, 'ready');
  const server = await startPushServer(bin, room, token);
  const context = await launchBrowser({ width: 1280, height: 800 });
  const results = Object.fromEntries(conditions.map((c) => [c, {}]));
  console.log(`link bench: ${screenW}x${screenH}, ${SECONDS} s per phase; conditions ${conditions.join(', ')}; senders ${senders.join(', ')}`);
  for (const sender of senders) {
    if (!OUR_LEVELS.includes(sender) && sender !== 'plain' && sender !== 'chromium') { console.log(`  ${sender}: unknown sender`); continue; }
    for (const c of conditions) {
      // A newly started sender per session (the plain one serves one session well, not the next);
      // a session that shows no picture is reported and tried once more.
      for (let attempt = 1; attempt <= 2 && !results[c][sender]; ++attempt) {
        const proc = await startSender(sender, server, pulse);
        try {
          results[c][sender] = await measure(sender, c, { context, server, flasher });
        } catch (e) {
          console.log(`  ${c} ${sender}: ${e.message}` + (attempt === 1 ? '; again with a new session' : ''));
          process.exitCode = 0;
        } finally {
          await proc.stop();
        }
      }
    }
  }
  const oursLevel = [process.env.LINK_BENCH_OURS || 'auto', ...OUR_LEVELS].find((l) => senders.includes(l));
  for (const c of conditions) {
    console.log(`link ${c}: ours ${closing(results[c][oursLevel])}; chromium ${closing(results[c].chromium)}`);
  }
} catch (e) {
  console.error('link bench failed: ' + e.message);
  process.exitCode = 1;
} finally {
  await cleanup();
}
