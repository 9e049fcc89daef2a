// ICE through a real TURN server: coturn on loopback with a user and password, the viewer page
// forced to relay candidates (relay=1), the host given the same TURN entry. The session
// connects over a relay candidate pair, the page decodes H.264, and the TURN credential appears
// in no output of the push server or of detector_sim.
//
// Usage: node turn_relay.mjs <bin dir>

import { randomBytes } from 'node:crypto';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  check, cleanup, launchBrowser, openViewer, startPulse, startPushServer, startServe, startSession,
  startTurn, startXvfb, stats, until, viewerUrl,
} from './harness.mjs';

const bin = process.argv[2];
const display = process.env.E2E_DISPLAY || ':108';
const room = 'room-turn';
const token = 'token-turn';
const machine = '直播机T';

const freePort = () => new Promise((resolve) => {
  const s = createServer();
  s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});

try {
  const user = 'e2e-user';
  const password = 'turn-' + randomBytes(12).toString('hex');
  const port = await freePort();
  const turn = startTurn(user, password, port);
  await turn.waitFor((l) => typeof l === 'string' && /listener opened on|Total General servers/i.test(l), 10000, 'its listener');
  const ice = [{ urls: [`turn:127.0.0.1:${port}?transport=udp`], username: user, credential: password }];
  const dir = mkdtempSync(join(tmpdir(), 'e2e-remote-ice-'));
  writeFileSync(join(dir, 'ice.json'), JSON.stringify(ice));

  await startXvfb(display, '1280x720');
  const pulse = startPulse();
  const server = await startPushServer(bin, room, token, ['--ice-servers', join(dir, 'ice.json')]);
  const serve = await startServe(bin, server.url, room, token, machine, { ...pulse, DISPLAY: display },
    ['--ice', JSON.stringify(ice)]);
  const session = await startSession(server.url, room, token, machine);
  const context = await launchBrowser();
  const page = await openViewer(context, viewerUrl(server.url, session, machine, 'balance', '&relay=1'));

  const decoded = await until('a decoded frame over the relay', 30000, async () => { const s = await stats(page); return s.framesDecoded > 0 && s; })
    .catch(async (e) => {
      const sdp = await page.evaluate(() => window.rdViewer.pc && window.rdViewer.pc.localDescription && window.rdViewer.pc.localDescription.sdp);
      const info = await page.evaluate(() => window.rdViewer.pc.remoteDescription && window.rdViewer.pc.remoteDescription.sdp.split('\n').filter((l) => l.startsWith('a=candidate')).join(' / '));
      console.error('diagnostics: offer candidates: ' + String(sdp).split('\n').filter((l) => l.startsWith('a=candidate')).join(' / ') + '; info: ' + info);
      throw e;
    });
  const pair = await page.evaluate(async () => {
    const report = await window.rdViewer.pc.getStats();
    let pairId = null;
    report.forEach((s) => { if (s.type === 'transport' && s.selectedCandidatePairId) pairId = s.selectedCandidatePairId; });
    const p = pairId && report.get(pairId);
    const local = p && report.get(p.localCandidateId);
    const offerHasHost = /typ host/.test(window.rdViewer.pc.localDescription.sdp);
    return { localType: local && local.candidateType, offerHasHost };
  });
  console.log(`decoded ${decoded.framesDecoded} frames ${decoded.width}x${decoded.height} ${decoded.codec}; selected local candidate: ${pair.localType}`);
  check(pair.localType === 'relay', 'the page did not use a relay candidate: ' + JSON.stringify(pair));
  check(!pair.offerHasHost, 'the relay-only offer carries host candidates');
  check(decoded.codec === 'H264', 'codec ' + decoded.codec);
  const allocations = turn.lines.filter((l) => typeof l === 'string' && /ALLOCATE processed, success/.test(l)).length;
  check(allocations > 0, 'coturn reports no successful allocation');

  await serve.stop();
  await server.stop();
  const outputs = [serve.stderr, JSON.stringify(serve.lines), server.stderr, JSON.stringify(server.lines)].join('\n');
  check(!outputs.includes(password), 'the TURN credential reached a log');
  console.log(`coturn allocations: ${allocations}; credential in no log of push_server or detector_sim`);
  console.log('PASS');
} catch (e) {
  if (!process.exitCode) { console.error('FAIL: ' + e.message); process.exitCode = 1; }
} finally {
  await cleanup();
}
