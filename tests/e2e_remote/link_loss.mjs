// The remote view over a lossy home link: 20 ms each way (40 ms round trip) and 2 % random loss
// on all UDP, quality "balance", moving bars on the screen. Over 20 s the page decodes with
// packets retransmitted on its NACKs (Chromium's inbound-rtp retransmittedPacketsReceived > 0)
// and never stops for more than 1 s (framesDecoded sampled every 100 ms in the page; Chromium's
// own freezeCount / totalFreezesDuration are printed beside it).
//
// E2E_SHOT=FILE saves a screenshot of the page at the end.
// Runs inside an emulated link: tests/support/emulated_link.sh -- node link_loss.mjs <bin dir>
// (root; ctest does it). LINK_FLASHER names bench/latency_flasher, which draws the bars.

import {
  check, cleanup, inboundVideo, linkRequest, openLinkedView, Proc, sleep, watchDecoding,
} from './harness.mjs';

const bin = process.argv[2];
const display = process.env.E2E_DISPLAY || ':108';
const room = 'room-link-loss';
const token = 'token-link-loss';
const machine = '直播机L';
const WINDOW_S = 20;

if (!process.env.LINK_CONTROL) {
  console.log('SKIP: not inside an emulated link (run through tests/support/emulated_link.sh as root)');
  process.exit(77);
}

try {
  linkRequest('set delay=20ms jitter=0ms loss=2% rate=off');
  const { page } = await openLinkedView(bin, {
    display, room, token, machine,
    onScreen: async () => {
      const flasher = new Proc('flasher', process.env.LINK_FLASHER, ['--geometry', '16x16+0+0', '--animate', '1280x704'], { DISPLAY: display });
      await flasher.waitFor((l) => l === 'ready', 5000, 'ready');
    },
  });

  linkRequest('reset');
  const a = await inboundVideo(page);
  const decoding = await watchDecoding(page);
  await sleep(WINDOW_S * 1000);
  const b = await inboundVideo(page);
  const { longestMs } = await decoding();
  const link = linkRequest('stats');
  if (process.env.E2E_SHOT) await page.screenshot({ path: process.env.E2E_SHOT });

  const seconds = (b.t - a.t) / 1000;
  const retransmitted = b.retransmitted - a.retransmitted;
  const linkLoss = link.dropped_loss / Math.max(1, link.offered);
  console.log(`link: ${link.offered} packets, ${(linkLoss * 100).toFixed(2)} % lost, ${(link.passed_bytes * 8 / seconds / 1e6).toFixed(2)} Mbit/s passed`);
  console.log(`page over ${seconds.toFixed(1)} s: ${((b.decoded - a.decoded) / seconds).toFixed(1)} fps decoded, ` +
    `${b.width}x${b.height}, ${b.nacks - a.nacks} NACKs sent, ${retransmitted} packets retransmitted, ` +
    `${b.lost - a.lost} lost, ${b.plis - a.plis} PLIs, longest stop ${Math.round(longestMs)} ms, ` +
    `Chromium freezes ${b.freezes - a.freezes} (${(b.frozen - a.frozen).toFixed(1)} s)`);

  // The link did what it was set to: the loss is real and the media crossed it.
  check(linkLoss > 0.01 && linkLoss < 0.035, `link loss ${(linkLoss * 100).toFixed(2)} %, set 2 %`);
  check(link.passed > 20 * WINDOW_S, `only ${link.passed} packets crossed the link`);
  check(retransmitted > 0, `no packet retransmitted (${b.nacks - a.nacks} NACKs sent, ${b.lost - a.lost} packets lost)`);
  check(longestMs <= 1000, `the picture stopped for ${Math.round(longestMs)} ms (limit 1000)`);
  check(b.decoded - a.decoded > 5 * seconds, `${b.decoded - a.decoded} frames decoded in ${seconds.toFixed(1)} s`);
  console.log('PASS');
} catch (e) {
  if (!process.exitCode) { console.error('FAIL: ' + e.message); process.exitCode = 1; }
} finally {
  await cleanup();
}
