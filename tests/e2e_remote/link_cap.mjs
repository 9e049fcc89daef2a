// The remote view over a link slower than the quality level's bitrate: "balance" (up to
// 6 Mbit/s) through a 3 Mbit/s cap with a 100 ms drop-tail buffer, 20 ms each way, the screen
// full of blocks that change colour 30 times a second (far more than 3 Mbit/s of H.264). After
// 8 s under the cap, what the host sends settles under it: over the next 10 s the bytes offered
// to the link (everything the session sends, measured by the link emulator) stay under 3 Mbit/s
// and the buffer drops at most 10 % of the packets (a frame leaves the host as one burst, so the
// tail of a large one can overflow a short buffer even under the cap; retransmission repairs it;
// a host that does not follow the link loses 30 % and more here); the page keeps decoding.
//
// Runs inside an emulated link: tests/support/emulated_link.sh -- node link_cap.mjs <bin dir>
// (root; ctest does it). LINK_FLASHER names bench/latency_flasher, which draws the blocks.

import {
  check, cleanup, inboundVideo, linkRequest, openLinkedView, Proc, sleep,
} from './harness.mjs';

const bin = process.argv[2];
const display = process.env.E2E_DISPLAY || ':108';
const room = 'room-link-cap';
const token = 'token-link-cap';
const machine = '直播机C';
const CAP_BPS = 3e6;
const SETTLE_S = 8;
const WINDOW_S = 10;

if (!process.env.LINK_CONTROL) {
  console.log('SKIP: not inside an emulated link (run through tests/support/emulated_link.sh as root)');
  process.exit(77);
}

const mbps = (bps) => (bps / 1e6).toFixed(2);

try {
  linkRequest('set delay=20ms jitter=0ms loss=0 rate=off');
  const { page } = await openLinkedView(bin, { display, room, token, machine });
  // The blocks start once the picture is there: what is judged is the rate, not the first frame.
  const blocks = new Proc('flasher', process.env.LINK_FLASHER, ['--geometry', '16x16+0+0', '--busy', '1280x704+0+16'], { DISPLAY: display });
  await blocks.waitFor((l) => l === 'ready', 5000, 'ready');

  // What the content asks for on the open link (shown, not judged: a sender may start low).
  linkRequest('reset');
  await sleep(3000);
  const open = linkRequest('stats');
  console.log(`open link: ${mbps(open.offered_bytes * 8 / 3)} Mbit/s sent`);

  linkRequest(`set rate=${CAP_BPS} buffer=100ms`);
  await sleep(SETTLE_S * 1000);
  linkRequest('reset');
  const a = await inboundVideo(page);
  await sleep(WINDOW_S * 1000);
  const link = linkRequest('stats');
  const b = await inboundVideo(page);

  const seconds = (b.t - a.t) / 1000;
  const sentBps = link.offered_bytes * 8 / seconds;
  const receivedBps = (b.bytes - a.bytes) * 8 / seconds;
  const bufferDrops = link.dropped_buffer / Math.max(1, link.offered);
  console.log(`under the ${mbps(CAP_BPS)} Mbit/s cap, last ${seconds.toFixed(1)} s: sent ${mbps(sentBps)} Mbit/s, ` +
    `passed ${mbps(link.passed_bytes * 8 / seconds)} Mbit/s, ${(bufferDrops * 100).toFixed(2)} % dropped by the full buffer ` +
    `(queueing ${link.queue_delay_avg_ms.toFixed(1)} ms on average); page: video ${mbps(receivedBps)} Mbit/s, ` +
    `${((b.decoded - a.decoded) / seconds).toFixed(1)} fps, ${b.width}x${b.height}, ${b.nacks - a.nacks} NACKs sent, ` +
    `${b.retransmitted - a.retransmitted} packets retransmitted`);

  check(link.offered > 100, `only ${link.offered} packets offered to the link`);
  check(sentBps <= CAP_BPS, `the host sends ${mbps(sentBps)} Mbit/s into a ${mbps(CAP_BPS)} Mbit/s link`);
  // Settled means the link carries it too: a sender under the cap on average but in bursts the
  // buffer cannot hold loses packets there (a few, at a frame's start, are allowed).
  check(bufferDrops <= 0.10, `${(bufferDrops * 100).toFixed(2)} % of the packets dropped by the link's full buffer`);
  check(b.decoded - a.decoded > 5 * seconds, `${b.decoded - a.decoded} frames decoded in ${seconds.toFixed(1)} s`);
  console.log('PASS');
} catch (e) {
  if (!process.exitCode) { console.error('FAIL: ' + e.message); process.exitCode = 1; }
} finally {
  await cleanup();
}
