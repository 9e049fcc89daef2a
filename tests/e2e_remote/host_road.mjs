// The road of the run command, headless: the real program (main_shell with the reference host)
// on a private Xvfb screen, the push server, `detector_sim serve` for 直播机A and a browser
// stand-in that records the address it is given.
//  1. An alert of a type whose policy is "auto" makes the program open the viewer page; that
//     page, opened in headless Chromium, shows the detector's screen (its video element has
//     decoded frames).
//  2. The reference host serves its own computer: a session created for its machine name is put
//     to the person at it (the consent dialog, answered 允许控制), shows video, is listed on its
//     "远程协助" page, and a pointer move in the page moves the pointer of the host's display
//     (XTest) to the same place.
//
// Usage: node host_road.mjs <bin dir>   (the program's application directory)

import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, chmodSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  Proc, check, cleanup, launchBrowser, openViewer, prepareReceiver, startPulse, startServe,
  startSession, startXvfb, stats, until, sleep,
} from './harness.mjs';

const bin = process.argv[2];
const display = process.env.E2E_DISPLAY || ':108';
const room = 'room-road';
const token = 'token-road';
const detector = '直播机A';
const hostName = '参考主机';

async function videoFrames(page) {
  return page.evaluate(() => {
    const v = document.getElementById('video');
    return { frames: v.getVideoPlaybackQuality().totalVideoFrames, width: v.videoWidth, height: v.videoHeight };
  });
}

const work = mkdtempSync(join(tmpdir(), 'e2e-remote-road-'));
try {
  await startXvfb(display, '1280x720');
  const pulse = startPulse();
  const env = { ...pulse, DISPLAY: display };
  const { server } = await prepareReceiver(bin, work, room, token, env, { machine_name: hostName });

  const browserArgs = join(work, 'browser_args.txt');
  writeFileSync(join(work, 'browser.sh'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${browserArgs}'\n`);
  chmodSync(join(work, 'browser.sh'), 0o755);
  const program = new Proc('main_shell', join(work, 'app', 'main_shell'), [], { ...env, BROWSER: join(work, 'browser.sh') });
  const serve = await startServe(join(work, 'app'), server.url, room, token, detector, env);
  await sleep(1500);  // the program's first feed poll and offer poll

  // 1. Alert with policy "auto" -> viewer page -> the detector's screen.
  const alert = spawnSync(join(work, 'app', 'detector_sim'), ['alert', '--server', server.url, '--topic', room, '--token', token,
    '--machine', detector, '--type', 'face_verify', '--message', '请完成人脸验证', '--countdown', '60']);
  check(alert.status === 0, 'alert refused: ' + alert.stderr);
  const url = await until('the program to open the viewer page', 15000, () =>
    existsSync(browserArgs) && readFileSync(browserArgs, 'utf8').split('\n').find((l) => l.includes('/rd.html?')));
  check(url.startsWith(server.url + '/rd.html?sid=') && url.endsWith('&auto=1'), 'viewer address ' + url);
  const context = await launchBrowser();
  const page = await openViewer(context, url);
  const shown = await until('decoded frames of the detector\'s screen', 20000, async () => { const v = await videoFrames(page); return v.frames > 0 && v; });
  await serve.waitFor((l) => l.event === 'session' && l.connected, 10000, 'a connected session');
  console.log(`alert -> viewer page: ${shown.frames} frames of ${shown.width}x${shown.height} from detector_sim serve`);
  check(shown.width === 1280 && shown.height === 720, 'frame size ' + shown.width + 'x' + shown.height);

  // 2. The reference host serving its own screen, with input injected through XTest.
  const own = await startSession(server.url, room, token, hostName);
  const page2 = await context.newPage();
  await page2.goto(`${server.url}/rd.html?sid=${own.sid}&view=${own.view_token}&name=${encodeURIComponent(hostName)}&quality=balance&auto=1`);
  // The person at the reference host agrees in its consent dialog: 允许控制 (Alt+C).
  const xdo = (args) => spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  const dialog = await until('the consent dialog', 15000, () => xdo(['search', '--name', '远程协助请求']).stdout.trim().split('\n')[0]);
  await until('允许控制 taken', 10000, async () => {
    xdo(['windowfocus', '--sync', dialog]);
    xdo(['key', 'alt+c']);
    await sleep(300);
    return !xdo(['search', '--name', '远程协助请求']).stdout.trim();
  });
  const ownShown = await until('decoded frames of the host\'s screen', 20000, async () => { const v = await videoFrames(page2); return v.frames > 0 && v; });
  await until('the connection', 10000, async () => (await stats(page2)).state === 'connected');
  // The page sends input only once the host's state message says this session may control.
  await until('control granted on the page', 10000, () =>
    page2.evaluate(() => document.getElementById('control').getAttribute('aria-pressed') === 'true'));
  const box = await page2.locator('#video').boundingBox();
  // The picture fills the element's width or height; aim at (0.25, 0.75) of the picture.
  const scale = Math.min(box.width / ownShown.width, box.height / ownShown.height);
  const pw = ownShown.width * scale, ph = ownShown.height * scale;
  await page2.mouse.move(box.x + (box.width - pw) / 2 + 0.25 * pw, box.y + (box.height - ph) / 2 + 0.75 * ph);
  const where = await until('the host pointer at (320, 539)', 5000, () => {
    const out = spawnSync('xdotool', ['getmouselocation', '--shell'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).stdout;
    const x = Number((/X=(\d+)/.exec(out) || [])[1]);
    const y = Number((/Y=(\d+)/.exec(out) || [])[1]);
    return Math.abs(x - 320) <= 2 && Math.abs(y - 539) <= 2 && { x, y };
  });
  console.log(`reference host: ${ownShown.frames} frames; pointer injected to (${where.x}, ${where.y})`);
  const log = readFileSync(join(work, 'app', 'logs', 'receiver.log'), 'utf8');
  check(log.includes(`session ${own.sid}: offer`), 'the host did not log the session it served');
  check(!log.includes(own.view_token) && !log.includes(token), 'a token reached the program log');
  await program.stop();
  console.log('PASS');
} catch (e) {
  if (!process.exitCode) { console.error('FAIL: ' + e.message); process.exitCode = 1; }
} finally {
  await cleanup();
  rmSync(work, { recursive: true, force: true });
}
