// The viewer page's sound switches against the host's state messages, with no host at all: the
// page is opened from its file, its data channel is a stand-in that records what the page sends,
// and "host-state" messages are handed to the page's own message handler.
//   * a capture the host reports as failing turns the switch off, tells the host to stop
//     (`{"audio": false}`) and shows the host's reason;
//   * a report that may predate the viewer's click does not undo the click;
//   * a capture that works again clears the reason; a switch that is off stays off.
// Usage: node sound_state.mjs [app dir]   (SOUND_STATE_SHOT=<png> also saves a screenshot)

import { pathToFileURL } from 'node:url';
import { join } from 'node:path';
import { check, cleanup, launchBrowser, openViewer, sleep, sourceDir } from './harness.mjs';

const page = await (async () => {
  const context = await launchBrowser();
  return openViewer(context, pathToFileURL(join(sourceDir, 'viewer', 'rd.html')).href + '?sid=s1&name=直播机A');
})();

try {
  await page.evaluate(() => {
    window.sentByPage = [];
    window.rdViewer.channel = { readyState: 'open', send: (text) => window.sentByPage.push(JSON.parse(text)) };
    window.hostSays = (msg) => window.rdViewer.onChannelMessage({ data: JSON.stringify({ type: 'host-state', control: false, ...msg }) });
  });
  const look = () => page.evaluate(() => {
    const b = (id) => { const el = document.getElementById(id); return { on: el.getAttribute('aria-pressed') === 'true', failed: el.classList.contains('failed'), title: el.title, disabled: el.disabled }; };
    return { sound: b('sound'), mic: b('mic'), message: document.getElementById('message').textContent, sent: window.sentByPage.filter((m) => 'audio' in m || 'mic' in m) };
  });
  const why = '系统声音采集失败: 未找到默认扬声器';

  await page.click('#sound');
  let s = await look();
  check(s.sound.on && JSON.stringify(s.sent) === '[{"audio":true}]', 'click switches the sound on and tells the host: ' + JSON.stringify(s));

  // Sent by the host before it saw the click: the switch stays on, the reason shows already.
  await page.evaluate((why) => window.hostSays({ audio: false, audio_error: why, mic: true }), why);
  s = await look();
  check(s.sound.on, 'a report right after the click leaves the switch on: ' + JSON.stringify(s));
  check(s.sound.failed && s.sound.title.includes(why), 'the reason shows on the switch: ' + JSON.stringify(s.sound));

  await sleep(1700);
  await page.evaluate((why) => window.hostSays({ audio: false, audio_error: why, mic: true }), why);
  s = await look();
  check(!s.sound.on, 'a failing capture turns the switch off: ' + JSON.stringify(s));
  check(JSON.stringify(s.sent) === '[{"audio":true},{"audio":false}]', 'the host is told to stop trying: ' + JSON.stringify(s.sent));
  check(s.message === '对方电脑：' + why, 'the page says why: ' + s.message);
  check(!s.sound.disabled, 'a click may try again');
  if (process.env.SOUND_STATE_SHOT) await page.screenshot({ path: process.env.SOUND_STATE_SHOT });

  // The microphone is off: a failure marks it but sends nothing; a sound the connection lacks
  // is reported with its own reason.
  await page.evaluate(() => window.hostSays({ audio: true, mic: false, mic_error: '本次连接不含麦克风声音' }));
  s = await look();
  check(!s.sound.failed && !s.sound.title.includes(why), 'a working capture clears the reason: ' + JSON.stringify(s.sound));
  check(!s.mic.on && s.mic.failed && s.mic.title.includes('本次连接不含麦克风声音'), 'microphone: ' + JSON.stringify(s.mic));
  check(s.sent.length === 2, 'nothing sent for a switch that is off: ' + JSON.stringify(s.sent));
  console.log('sound state: ok');
} finally {
  await cleanup();
}
