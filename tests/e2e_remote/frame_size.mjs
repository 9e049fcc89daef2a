// The frame size follows the viewer's choices on a screen wider than 2560 pixels:
//   * quality: "clear" sends 2560 pixels wide, "smooth" 1280 (heights scaled alike);
//   * monitor: with two monitors defined on the screen (1600 and 1000 wide), "显示器 2" sends
//     the second one, "显示器 1" the first, and a number beyond the monitors the last one.
//
// Usage: node frame_size.mjs <bin dir>

import { spawnSync } from 'node:child_process';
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

  // Two monitors side by side on the one screen (the first takes over the screen's output, so
  // its automatic monitor goes); the host reads the monitor list when the viewer picks one.
  for (const [name, geometry, output] of [['left', '1600/100x200/100+0+0', 'screen'], ['right', '1000/100x200/100+1600+0', 'none']]) {
    const out = spawnSync('xrandr', ['-d', display, '--setmonitor', name, geometry, output], { encoding: 'utf8' });
    check(out.status === 0, `xrandr --setmonitor ${name}: ${out.stderr}`);
  }
  const size = async () => { const s = await stats(page); return `${s.width}x${s.height}`; };
  // The menu follows the host's monitor list (one monitor before, two now).
  await until('the monitor menu with the host\'s two monitors', 15000, async () =>
    (await page.$$eval('#monitor option', (os) => os.map((o) => o.textContent))).join('|') === '显示器 1（1600×200）|显示器 2（1000×200）');
  await page.selectOption('#monitor', '1');
  await until('the second monitor (1000x200)', 10000, async () => (await size()) === '1000x200');
  await page.selectOption('#monitor', '0');
  await until('the first monitor (1600x200)', 10000, async () => (await size()) === '1600x200');
  // The menu lists only the host's monitors; a viewer may still send any index.
  await page.evaluate(() => window.rdViewer.sendControl({ monitor: 3 }));
  await until('a monitor beyond the list gives the last one (1000x200)', 10000, async () => (await size()) === '1000x200');
  console.log('monitor: second 1000x200, first 1600x200, beyond the list 1000x200');
  console.log('PASS');
} catch (e) {
  if (!process.exitCode) { console.error('FAIL: ' + e.message); process.exitCode = 1; }
} finally {
  await cleanup();
}
