// The page's link figures over an emulated home link tell what the link does, whatever the host
// says: 20 ms each way (40 ms round trip), quality "balance", blocks changing on the screen.
//  * clean: the round trip in the stats is the link's (not loopback's), the loss 0 %;
//  * 6 % random loss: the loss figure shows it (what the browser did not get repaired; when the
//    host retransmits, less), never more than the link lost.
// LINK_SHOTS=<dir> also saves the page on the lossy link with the host's reduced-quality notice.
//
// Runs inside an emulated link: tests/support/emulated_link.sh -- node link_figures.mjs <bin dir>
// (root; ctest does it). LINK_FLASHER names bench/latency_flasher, which draws the blocks.

import { join } from 'node:path';
import {
  check, cleanup, inboundVideo, linkRequest, openLinkedView, Proc, sleep,
} from './harness.mjs';

const bin = process.argv[2];
const display = process.env.E2E_DISPLAY || ':108';
const shots = process.env.LINK_SHOTS || '';
const room = 'room-link-figures';
const token = 'token-link-figures';
const machine = '直播机F';
const LOSS_PCT = 6;

if (!process.env.LINK_CONTROL) {
  console.log('SKIP: not inside an emulated link (run through tests/support/emulated_link.sh as root)');
  process.exit(77);
}

try {
  linkRequest('set delay=20ms jitter=0ms loss=0 rate=off');
  const { page } = await openLinkedView(bin, { display, room, token, machine, viewport: { width: 1366, height: 768 } });
  const blocks = new Proc('flasher', process.env.LINK_FLASHER, ['--geometry', '16x16+0+0', '--busy', '1280x704+0+16'], { DISPLAY: display });
  await blocks.waitFor((l) => l === 'ready', 5000, 'ready');
  const figures = () => page.evaluate(() => ({ ...window.rdViewer.stats, line: document.getElementById('stats').textContent }));

  // Clean: a full loss window (5 s) of the clean link.
  await sleep(7000);
  const clean = await figures();
  console.log('clean link: ' + clean.line);
  check(clean.rttMs >= 38 && clean.rttMs <= 150, `round trip ${clean.rttMs} ms on a 40 ms link`);
  check(clean.lossPct === 0, `loss ${clean.lossPct} % on a clean link`);

  // Lossy: once the window holds only lossy seconds.
  linkRequest(`set loss=${LOSS_PCT}%`);
  const a = await inboundVideo(page);
  await sleep(7000);
  const lossy = await figures();
  const b = await inboundVideo(page);
  const repaired = b.retransmitted - a.retransmitted;
  console.log(`${LOSS_PCT} % loss: ${lossy.line} (${repaired} packets retransmitted meanwhile)`);
  check(lossy.lossPct <= LOSS_PCT * 1.6, `loss ${lossy.lossPct} % on a link losing ${LOSS_PCT} %`);
  if (repaired === 0) check(lossy.lossPct >= LOSS_PCT * 0.4, `loss ${lossy.lossPct} % shown, nothing repaired, link losing ${LOSS_PCT} %`);
  check(lossy.rttMs >= 38, `round trip ${lossy.rttMs} ms`);
  if (shots) {
    await page.evaluate(() => window.rdViewer.onChannelMessage({ data: JSON.stringify({
      type: 'link', bitrate_bps: 1500000, max_bitrate_bps: 6000000, width: 1024, fps: 20, reduced: true }) }));
    await page.screenshot({ path: join(shots, 'i24_page_link_poor.png') });
  }
  console.log('PASS');
} catch (e) {
  if (!process.exitCode) { console.error('FAIL: ' + e.message); process.exitCode = 1; }
} finally {
  await cleanup();
}
