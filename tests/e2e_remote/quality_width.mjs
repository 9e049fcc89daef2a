// The frame width follows the viewer's quality choice on a screen wider than 2560 pixels:
// "clear" sends 2560 pixels wide, "smooth" 1280 (heights scaled alike).
//
// Usage: node quality_width.mjs <bin dir>

import {
  check, cleanup, launchBrowser, openViewer, startPulse, startPushServer, startServe, startSession,
  startXvfb, stats, until, viewerUrl,
} from './harness.mjs';

const bin = process.argv[2];
const display = process.env.E2E_DISPLAY || ':108';
const room = 'room-quality';
const token = 'token-quality';
const machine = '直播机Q';

try {
  await startXvfb(display, '2600x200');  // wider than 2560, and low: little to scale and encode
  const pulse = startPulse();
  const server = await startPushServer(bin, room, token);
  await startServe(bin, server.url, room, token, machine, { ...pulse, DISPLAY: display });
  const session = await startSession(server.url, room, token, machine);
  const context = await launchBrowser();
  const page = await openViewer(context, viewerUrl(server.url, session, machine, 'clear'));
  await until('width 2560 at "clear"', 30000, async () => (await stats(page)).width === 2560);
  await page.selectOption('#quality', 'smooth');
  await until('width 1280 at "smooth"', 10000, async () => (await stats(page)).width === 1280);
  const smooth = await stats(page);
  check(Math.abs(smooth.height - 98) <= 1, `height at "smooth" ${smooth.height} (2600x200 scaled to 1280 wide is 98 high)`);
  await page.selectOption('#quality', 'clear');
  await until('width 2560 at "clear" again', 10000, async () => (await stats(page)).width === 2560);
  console.log(`quality: clear 2560 wide, smooth ${smooth.width}x${smooth.height}, clear 2560 again`);
  console.log('PASS');
} catch (e) {
  if (!process.exitCode) { console.error('FAIL: ' + e.message); process.exitCode = 1; }
} finally {
  await cleanup();
}
