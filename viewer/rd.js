// Remote view of a detector computer: makes the WebRTC offer (one video and two audio receive
// sections, one data channel), relays it through the push server's signalling and shows what
// the computer sends. Control messages and keyboard/mouse events travel on the data channel;
// the event fields are described in docs/remote_input.md.
//
// Query: sid, view (viewer token), name (machine), quality (clear|balance|smooth|auto),
// auto=1 (connect at once), relay=1 (TURN relay candidates only).
'use strict';

(() => {
  const HEARTBEAT_MS = 2000;
  const STATS_MS = 1000;
  // How the link is watched: the browser's own counters are read this often. Nothing at all
  // received from the other computer for SILENT_MS while connected (it sends a frame at least
  // every second even of a still screen, besides sound, RTCP and data-channel traffic) means the
  // link is interrupted; for RECOVER_AFTER_MS the other computer has ended the connection, and a
  // new one continues it. Loss is counted over the last LOSS_WINDOW_MS.
  const LINK_CHECK_MS = 250;
  const SILENT_MS = 1500;
  const RECOVER_AFTER_MS = 6000;
  const LOSS_WINDOW_MS = 5000;
  const INTERRUPTED_TEXT = '连接中断，正在恢复…';
  const ANSWER_WAIT_S = 20;
  const ANSWER_GIVE_UP_MS = 120000;
  const SESSION_CHECK_MS = 2000;
  const SIGNAL_RETRY_MS = 1000;
  const ICE_GATHER_MS = 5000;
  const CANDIDATE_WAIT_S = 20;
  const CANDIDATES_FOR_MS = 60000;
  const EVENTS_PER_MESSAGE = 100;
  const FLUSH_MS = 16;
  const HOLD_MS = 200;
  const WHEEL_NOTCH_PX = 100;
  const QUALITIES = ['clear', 'balance', 'smooth', 'auto'];
  const STATE_TEXT = {
    new: '准备连接', connecting: '正在连接…', connected: '已连接',
    disconnected: INTERRUPTED_TEXT, failed: '连接失败', closed: '连接已关闭',
  };

  const $ = (id) => document.getElementById(id);
  const params = new URLSearchParams(location.search);
  const sid = params.get('sid') || '';
  const view = params.get('view') || '';
  const name = params.get('name') || '';
  const autoConnect = params.get('auto') === '1';
  const relayOnly = params.get('relay') === '1';
  let quality = (params.get('quality') || 'clear').trim().toLowerCase();
  if (!QUALITIES.includes(quality)) quality = 'auto';

  const ui = {
    title: $('title'), state: $('state'), dot: $('state-dot'), video: $('video'), overlay: $('overlay'),
    stats: $('stats'), mode: $('mode'), message: $('message'), quality: $('quality'), monitor: $('monitor'),
    sound: $('sound'), mic: $('mic'), control: $('control'), connect: $('connect'), hangup: $('hangup'),
    audioSound: $('audio-sound'), audioMic: $('audio-mic'),
    overlayText: $('overlay-text'), overlayActions: $('overlay-actions'), cancel: $('cancel'), retry: $('retry'),
    linkNotice: $('link-notice'), linkDetail: $('link-detail'),
  };

  // State visible to the page's own tests and tools.
  const viewer = {
    state: 'new', pc: null, channel: null, offerId: 0, answeredAt: 0, lastSentAt: 0, marks: {},
    stats: { width: 0, height: 0, fps: 0, bitrateBps: 0, framesDecoded: 0, codec: '', audioPackets: [], rttMs: null, lossPct: null },
    modeMessages: [], sent: [], hostState: null, declined: '', goodbye: '',
    // The link as this page sees it: `interrupted` while nothing arrives, `resumable` while the
    // other computer's secret for continuing this connection is held, `resumes` new connections
    // made to continue one, `hostLink` the other computer's last word on its sending.
    link: { interrupted: false, resumable: false, resumes: 0, reduced: false, hostLink: null },
  };
  window.rdViewer = viewer;

  let generation = 0;
  let heartbeatTimer = 0;
  let statsTimer = 0;
  let lastBytes = null;
  let lastFrames = null;
  let lastShown = 0;       // when the stats line was last written
  let lossSamples = [];    // {t, lost, received} of the video, over LOSS_WINDOW_MS
  let heard = null;        // {bytes, at}: everything received so far, and when it last grew
  let sampling = false;
  // The other computer's secret for continuing the current connection (memory only).
  let resumeToken = '';
  // Control needs both: the host's grant (from its state messages) and the viewer's own switch.
  let hostControl = false;
  let wantControl = true;
  let controlOn = false;
  let waitTimer = 0;
  let sessionTimer = 0;
  let abortWait = null;
  let audioTransceivers = [];

  // What this page runs on, sent with the offer so that the person asked at the other computer
  // sees who asks, e.g. "Chrome 浏览器 · Windows". At most 64 characters.
  function deviceName() {
    const ua = navigator.userAgent || '';
    const browser = /Edg\//.test(ua) ? 'Edge' : /Firefox\//.test(ua) ? 'Firefox'
      : /(Chrome|Chromium|HeadlessChrome)\//.test(ua) ? 'Chrome' : /Safari\//.test(ua) ? 'Safari' : '';
    const os = /Windows/.test(ua) ? 'Windows' : /Android/.test(ua) ? 'Android' : /iPhone|iPad/.test(ua) ? 'iOS'
      : /Mac OS X/.test(ua) ? 'macOS' : /Linux/.test(ua) ? 'Linux' : '';
    return [browser ? browser + ' 浏览器' : '浏览器', os].filter(Boolean).join(' · ').slice(0, 64);
  }
  viewer.deviceName = deviceName;

  // Why the other computer declined (the decline's `sdp`).
  const DECLINE_TEXT = {
    refused: ['对方拒绝了远程协助', '可联系对方后点击“重试”再次请求'],
    timeout: ['对方无人应答', '对方电脑前没有人回答请求，可稍后点击“重试”再次请求'],
    busy: ['对方电脑正在处理另一个远程请求', '请稍等片刻后点击“重试”'],
  };
  const REPLACED_TEXT = ['已被另一个页面接替',
    '这个链接在另一个页面或浏览器中打开并获得了允许，本页已断开；点击“重试”会重新请求对方允许'];
  // Why the other computer ended the connection (its goodbye on the data channel, sent just
  // before it closes): shown at once instead of waiting for the link to fail.
  const GOODBYE_TEXT = {
    disconnected: ['对方已断开远程协助', '对方电脑前的人结束了这次远程协助，可点击“重试”再次请求'],
    quit: ['对方电脑已退出', '对方电脑上的程序已关闭，可稍后点击“重试”'],
    replaced: REPLACED_TEXT,
    stopped: ['会话已结束', ''],
  };

  function setTitle(machine) {
    const shown = machine || name;
    document.title = shown ? '远程查看 - ' + shown : '远程查看';
    ui.title.textContent = document.title;
  }

  function setState(state, text) {
    viewer.state = state;
    ui.state.textContent = text || STATE_TEXT[state] || state;
    ui.dot.className = 'dot ' + (state === 'connected' ? 'connected'
      : (state === 'failed' || state === 'error') ? 'failed'
        : (state === 'new' || state === 'closed') ? '' : 'connecting');
    ui.connect.textContent = (state === 'new') ? '连接' : '重新连接';
    // 断开 while a connection is being made or runs.
    ui.hangup.hidden = !(state === 'connecting' || state === 'connected' || state === 'disconnected');
    if (state === 'connected') {
      ui.overlay.hidden = true;
    } else {
      ui.overlay.hidden = false;
      ui.overlayText.textContent = ui.state.textContent;
    }
  }

  // 取消 and 重试 under the overlay text, while waiting for the other computer and after a failure.
  function showActions(cancel, retry) {
    ui.cancel.hidden = !cancel;
    ui.retry.hidden = !retry;
    ui.overlayActions.hidden = !cancel && !retry;
  }

  function showMessage(text) { ui.message.textContent = text || ''; }

  // ---- control channel

  function sendControl(message) {
    const ch = viewer.channel;
    if (!ch || ch.readyState !== 'open') return false;
    try {
      ch.send(JSON.stringify(message));
    } catch (e) {
      return false;
    }
    viewer.lastSentAt = Date.now();
    if (!('heartbeat' in message)) viewer.sent.push(message);
    return true;
  }
  viewer.sendControl = sendControl;

  function onChannelMessage(e) {
    if (typeof e.data !== 'string') return;  // change-region patches are never switched on
    let msg;
    try { msg = JSON.parse(e.data); } catch (err) { return; }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
    if (msg.type === 'bye') {
      endedByHost(typeof msg.reason === 'string' ? msg.reason : '');
      return;
    }
    if (msg.type === 'resume') {  // a secret: kept here only, never listed
      if (typeof msg.token === 'string' && msg.token && msg.token.length <= 64) resumeToken = msg.token;
      viewer.link.resumable = !!resumeToken;
      return;
    }
    viewer.modeMessages.push(msg);
    if (viewer.modeMessages.length > 200) viewer.modeMessages.shift();
    if (msg.type === 'host-state') {
      applyHostState(msg);
      return;
    }
    if (msg.type === 'link') {
      applyHostLink(msg);
      return;
    }
    if (msg.type === 'sadc-mode') {
      if (msg.supported === 0) showMessage('对方电脑不提供区域更新，继续传送完整画面');
      ui.mode.textContent = msg.mode === 'delta' ? '画面模式：区域更新' : '画面模式：完整画面';
    }
  }

  viewer.onChannelMessage = onChannelMessage;

  function setControl(on) {
    if (controlOn && !on) releaseHeld();
    controlOn = on;
    setToggle(ui.control, controlOn);
    ui.control.disabled = !hostControl;
    if (!controlOn) queue = [];
  }

  // The sound switches: each shows whether the host's capture of that sound works. A failing
  // capture (or a sound this connection does not carry) turns the switch off, tells the host to
  // stop trying, and leaves the reason on the switch; a click tries again. For a moment after a
  // click the host may still report the earlier failure, so its reports wait that long.
  const SOUND_SETTLE_MS = 1500;
  const sounds = [
    { key: 'audio', button: ui.sound, el: ui.audioSound, label: '系统声音', title: '播放对方电脑的系统声音', on: false, since: 0, locked: '' },
    { key: 'mic', button: ui.mic, el: ui.audioMic, label: '麦克风', title: '播放对方电脑的麦克风声音', on: false, since: 0, locked: '' },
  ];

  function setSound(sound, on) {
    if (on && sound.locked) return;
    sound.on = on;
    sound.since = Date.now();
    setToggle(sound.button, on);
    sound.el.muted = !on;
    if (on) sound.el.play().catch(() => {});
    sendControl({ [sound.key]: on });
  }

  function applySoundState(sound, msg) {
    if (typeof msg[sound.key] !== 'boolean') return;
    // A sound the other computer does not share: the switch is locked with the reason.
    const locked = typeof msg[sound.key + '_locked'] === 'string' && msg[sound.key + '_locked'] ? msg[sound.key + '_locked'] : '';
    if (locked && !sound.locked) showMessage(sound.label + '：' + locked);
    sound.locked = locked;
    sound.button.classList.toggle('locked', !!locked);
    sound.button.disabled = !!locked;
    if (locked) {
      sound.button.classList.remove('failed');
      sound.button.title = locked;
      if (sound.on) {
        sound.on = false;
        setToggle(sound.button, false);
        sound.el.muted = true;
      }
      return;
    }
    const failed = msg[sound.key] === false;
    const why = typeof msg[sound.key + '_error'] === 'string' && msg[sound.key + '_error'] ? msg[sound.key + '_error'] : sound.label + '无法采集';
    const hint = '对方电脑：' + why;
    sound.button.classList.toggle('failed', failed);
    sound.button.title = failed ? hint + '（点击重试）' : sound.title;
    if (failed && sound.on && Date.now() - sound.since >= SOUND_SETTLE_MS) {
      setSound(sound, false);
      showMessage(hint);
    }
  }

  // The host's real state: whether it lets this viewer control, whether its sound capture
  // works, and its monitors.
  function applyHostState(msg) {
    viewer.hostState = msg;
    hostControl = msg.control === true;
    setControl(hostControl && wantControl);
    ui.control.title = hostControl ? '把键盘和鼠标操作发给对方电脑' : '对方电脑只允许查看';
    for (const sound of sounds) applySoundState(sound, msg);
    if (Array.isArray(msg.monitors) && msg.monitors.length) {
      const wanted = msg.monitors.map((m, i) => {
        const index = Number.isInteger(m && m.index) ? m.index : i;
        const size = m && m.width && m.height ? '（' + m.width + '×' + m.height + '）' : '';
        return { value: String(index), text: '显示器 ' + (index + 1) + size };
      });
      const now = [...ui.monitor.options].map((o) => o.value + '|' + o.textContent).join(',');
      if (now !== wanted.map((w) => w.value + '|' + w.text).join(',')) {
        const chosen = Number.isInteger(msg.monitor) ? String(msg.monitor) : ui.monitor.value;
        ui.monitor.replaceChildren(...wanted.map((w) => {
          const o = document.createElement('option');
          o.value = w.value;
          o.textContent = w.text;
          return o;
        }));
        ui.monitor.value = wanted.some((w) => w.value === chosen) ? chosen : wanted[0].value;
      }
    }
  }

  // The other computer's sending: while it sends less than the chosen quality because the link
  // cannot carry more (`reduced`), the bar says so, with what it sends now.
  function applyHostLink(msg) {
    viewer.link.hostLink = msg;
    const num = (v) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null);
    const bitrate = num(msg.bitrate_bps);
    const width = num(msg.width);
    const fps = num(msg.fps);
    const parts = [];
    if (bitrate !== null) parts.push((bitrate / 1e6).toFixed(1) + ' Mbps');
    if (width) parts.push('宽 ' + Math.round(width));
    if (fps) parts.push(Math.round(fps) + ' 帧/秒');
    showLinkNotice(msg.reduced === true, parts.join(' · '));
  }

  function showLinkNotice(reduced, detail) {
    viewer.link.reduced = reduced;
    ui.linkNotice.hidden = !reduced;
    ui.linkDetail.textContent = reduced && detail ? '（' + detail + '）' : '';
    ui.linkNotice.title = reduced ? '对方电脑的网络不足以传送所选画质，已降低码率、帧率或分辨率'
      + (detail ? '；当前发送 ' + detail : '') + '；网络好转后会自动恢复' : '';
  }

  // ---- keys and buttons held down: released when the page loses them

  const heldKeys = new Map();  // code -> key
  const heldButtons = new Set();
  let lastPoint = { x: 0.5, y: 0.5 };

  function releaseHeld() {
    if (!heldKeys.size && !heldButtons.size) return;
    for (const [code, key] of heldKeys) queue.push({ type: 'keyup', code, key });
    for (const button of heldButtons) queue.push({ type: 'mouseup', button, x: lastPoint.x, y: lastPoint.y });
    heldKeys.clear();
    heldButtons.clear();
    clearTimeout(flushTimer);
    flush();
  }
  viewer.releaseHeld = releaseHeld;

  // While a key or button is held the computer hears from the page every HOLD_MS: it lets go of
  // what a viewer holds once the viewer has been silent for a moment (docs/remote_input.md).
  let holdTimer = 0;
  function keepHolding() {
    if (holdTimer) return;
    holdTimer = setInterval(() => {
      if (!heldKeys.size && !heldButtons.size) {
        clearInterval(holdTimer);
        holdTimer = 0;
        return;
      }
      enqueue({ type: 'hold' });
    }, HOLD_MS);
  }

  function openChannel(pc) {
    const ch = pc.createDataChannel('control', { ordered: true });
    ch.binaryType = 'arraybuffer';
    ch.onopen = () => {
      if (viewer.channel !== ch) return;
      sendControl({ heartbeat: 1, quality: ui.quality.value });
      const monitor = Number(ui.monitor.value);
      if (monitor) sendControl({ monitor });
      for (const sound of sounds) if (sound.on) sendControl({ [sound.key]: true });
      clearInterval(heartbeatTimer);
      heartbeatTimer = setInterval(() => sendControl({ heartbeat: 1 }), HEARTBEAT_MS);
    };
    ch.onclose = () => {
      if (viewer.channel === ch) clearInterval(heartbeatTimer);
    };
    // Only the current connection speaks: a goodbye of one this page has left means nothing.
    ch.onmessage = (e) => { if (viewer.channel === ch) onChannelMessage(e); };
    viewer.channel = ch;
  }

  // ---- signalling through the push server

  async function api(method, path, query, body, signal) {
    const url = new URL(path, location.href);
    for (const [k, v] of Object.entries(query || {})) url.searchParams.set(k, String(v));
    const init = { method, cache: 'no-store' };
    if (signal) init.signal = signal;
    if (body) {
      init.headers = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(url, init);
    } catch (e) {
      if (e && e.name === 'AbortError') throw e;
      const err = new Error('信令服务器暂时不可用');
      err.unreachable = true;
      throw err;
    }
    let data = null;
    try { data = await res.json(); } catch (e) { data = null; }
    if (!res.ok || !data || data.ok !== true) {
      const why = (data && typeof data.error === 'string' && data.error) || ('HTTP ' + res.status);
      const err = new Error(why);
      err.status = res.status;
      err.unreachable = res.status >= 500;
      throw err;
    }
    return data;
  }

  function waitIceGathering(pc) {
    return new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      const done = () => { if (pc.iceGatheringState === 'complete') resolve(); };
      pc.addEventListener('icegatheringstatechange', done);
      setTimeout(resolve, ICE_GATHER_MS);
    });
  }

  function teardown() {
    releaseHeld();
    clearInterval(heartbeatTimer);
    clearInterval(waitTimer);
    clearInterval(sessionTimer);
    if (abortWait) abortWait.abort();
    abortWait = null;
    if (viewer.channel) { try { viewer.channel.close(); } catch (e) { /* already closed */ } }
    if (viewer.pc) { try { viewer.pc.close(); } catch (e) { /* already closed */ } }
    viewer.channel = null;
    viewer.pc = null;
    lastBytes = null;
    lastFrames = null;
    lossSamples = [];
    heard = null;
    resumeToken = '';
    viewer.link.resumable = false;
    showLinkNotice(false, '');
    ui.mode.textContent = '';
    // Control belongs to a connection: off until the next one's host says otherwise.
    hostControl = false;
    setControl(false);
    ui.control.title = '把键盘和鼠标操作发给对方电脑（需对方允许控制）';
  }

  // The session ended at the other computer (its goodbye): said at once, nothing continues it.
  function endedByHost(reason) {
    const text = Object.prototype.hasOwnProperty.call(GOODBYE_TEXT, reason) ? GOODBYE_TEXT[reason] : ['远程协助已结束', ''];
    generation++;
    teardown();
    setInterrupted(false);
    viewer.goodbye = reason || 'unknown';
    setState('closed', text[0]);
    showMessage(text[1]);
    showActions(false, true);
    setViewing(false);
  }
  viewer.endedByHost = endedByHost;

  // Whether somebody watches through this page, for its presence calls (rd_presence.js).
  function setViewing(on) { window.dispatchEvent(new CustomEvent('rd-viewing', { detail: on })); }

  // The viewer's 断开: this connection ends; the page stays and can connect again.
  function hangUp() {
    generation++;
    teardown();
    setInterrupted(false);
    setState('closed', '已断开');
    showMessage('可点击“重试”再次请求');
    showActions(false, true);
    setViewing(false);
  }
  viewer.hangUp = hangUp;

  // A signalling call that waits out a server that cannot be reached for now (it restarts; the
  // session is kept there), trying again every SIGNAL_RETRY_MS while this attempt is current.
  async function patientApi(current, method, path, query, body) {
    for (;;) {
      try {
        const answer = await api(method, path, query, body);
        if (ui.message.textContent === '信令服务器暂时不可用') showMessage('');
        return answer;
      } catch (e) {
        if (!current() || !e.unreachable) throw e;
        showMessage('信令服务器暂时不可用');
        showActions(true, false);
        await new Promise((r) => setTimeout(r, SIGNAL_RETRY_MS));
        if (!current()) throw e;
      }
    }
  }

  // `resume`: the other computer's secret of the connection this one continues (the link went
  // silent); the page says it is interrupted until the picture comes back.
  async function connect(resume) {
    const mine = ++generation;
    const current = () => mine === generation;
    const resuming = typeof resume === 'string' && resume !== '';
    teardown();
    showMessage('');
    viewer.goodbye = '';
    setViewing(true);
    if (!sid) {
      setState('error', '链接缺少会话编号');
      return;
    }
    if (!resuming) setInterrupted(false);
    const progress = (text) => (resuming ? setState('disconnected', INTERRUPTED_TEXT) : setState('connecting', text));
    progress('正在获取会话信息…');
    try {
      // Moments of the connection's set-up (performance.now()), for the timing benchmark.
      const marks = viewer.marks = { start: performance.now() };
      const info = await patientApi(current, 'GET', 'rd/info', { sid, view });
      marks.info = performance.now();
      if (!current()) return;
      setTitle(info.machine);
      const config = { iceServers: Array.isArray(info.ice_servers) ? info.ice_servers : [] };
      if (relayOnly) config.iceTransportPolicy = 'relay';
      const pc = new RTCPeerConnection(config);
      viewer.pc = pc;
      if (resuming) viewer.link.resumes++;
      pc.addTransceiver('video', { direction: 'recvonly' });
      audioTransceivers = [pc.addTransceiver('audio', { direction: 'recvonly' }),
        pc.addTransceiver('audio', { direction: 'recvonly' })];
      openChannel(pc);
      pc.ontrack = (e) => onTrack(e);
      pc.onconnectionstatechange = () => {
        if (viewer.pc !== pc) return;
        const state = pc.connectionState;
        if (state === 'connected' && !viewer.marks.connected) viewer.marks.connected = performance.now();
        if (state === 'disconnected') {
          setInterrupted(true);
          return;
        }
        if (state === 'failed' && resumeToken) {  // no way back on this connection: a new one
          recover();
          return;
        }
        // Interrupted: "已连接" only once something arrives again (checkLink).
        if (state === 'connected' && viewer.link.interrupted) return;
        if (state === 'failed') setInterrupted(false);
        setState(state);
        if (state === 'failed') showMessage('无法与对方电脑建立连接，可点击“重新连接”');
      };
      pc.oniceconnectionstatechange = () => {
        if (viewer.pc !== pc) return;
        if (pc.iceConnectionState === 'disconnected') setInterrupted(true);
        else if (pc.iceConnectionState === 'failed' && resumeToken) recover();
      };

      progress('正在准备连接…');
      await pc.setLocalDescription(await pc.createOffer());
      marks.offer = performance.now();
      await waitIceGathering(pc);
      marks.gathered = performance.now();
      if (!current()) return;
      // trickle: the host may answer before it has all its candidates and send the rest later.
      const offer = { sid, view, type: 'offer', sdp: pc.localDescription.sdp, trickle: true, device: deviceName() };
      if (resuming) offer.resume = resume;
      const posted = await patientApi(current, 'POST', 'rd/offer', null, offer);
      marks.posted = performance.now();
      viewer.offerId = posted.offer_id;
      const waitStart = Date.now();
      const showWait = () => {
        if (!current()) return;
        const waited = Math.floor((Date.now() - waitStart) / 1000);
        // A continuation is answered at once; a longer wait means the other computer asks.
        if (resuming && waited < 3) setState('disconnected', INTERRUPTED_TEXT);
        else if (resuming) setState('disconnected', INTERRUPTED_TEXT + ' 等待对方电脑应答，已等待 ' + waited + ' 秒');
        else setState('connecting', '等待对方电脑应答… 已等待 ' + waited + ' 秒');
        showActions(!resuming || waited >= 3, !resuming || waited >= 3);
      };
      showWait();
      clearInterval(waitTimer);
      waitTimer = setInterval(showWait, 1000);
      abortWait = new AbortController();

      const giveUpAt = waitStart + ANSWER_GIVE_UP_MS;
      let answer = null;
      while (current() && Date.now() < giveUpAt) {
        let a;
        try {
          a = await api('GET', 'rd/answer', { sid, view, offer_id: posted.offer_id, wait: ANSWER_WAIT_S }, null, abortWait.signal);
        } catch (e) {
          if (!current() || !e.unreachable) throw e;
          showMessage('信令服务器暂时不可用');  // keep waiting: the server may come back
          await new Promise((r) => setTimeout(r, SIGNAL_RETRY_MS));
          continue;
        }
        showMessage('');
        if (a.ready) { answer = a; break; }
      }
      clearInterval(waitTimer);
      if (!current()) return;
      if (!answer) {
        teardown();
        setInterrupted(false);
        setState('failed', '对方电脑没有应答');
        showMessage('对方电脑可能不在线，可稍后重试');
        showActions(false, true);
        return;
      }
      showActions(false, false);
      if (answer.type === 'decline') {
        teardown();
        setInterrupted(false);
        const reason = Object.prototype.hasOwnProperty.call(DECLINE_TEXT, answer.sdp) ? answer.sdp : 'refused';
        viewer.declined = reason;
        setState('failed', DECLINE_TEXT[reason][0]);
        showMessage(DECLINE_TEXT[reason][1]);
        showActions(false, true);
        return;
      }
      viewer.declined = '';
      await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
      viewer.answeredAt = performance.now();
      progress('正在建立连接…');
      takeCandidates(pc, posted.offer_id, current, abortWait.signal);
      watchSession(current);
    } catch (e) {
      if (!current()) return;
      teardown();
      setInterrupted(false);
      const text = e && e.message ? e.message : String(e);
      setState('failed', e && (e.status || e.unreachable) ? text : '连接失败');
      showMessage(e && (e.status || e.unreachable) ? '' : text);
      showActions(false, true);
    }
  }
  viewer.connect = connect;

  // The host's candidates found after its answer left, added as they come, until the host says
  // there are no more, the offer is replaced or the page moves on. A failure here only leaves
  // the connection with the candidates it has.
  async function takeCandidates(pc, offerId, current, signal) {
    let since = 0;
    viewer.trickled = 0;
    const until = Date.now() + CANDIDATES_FOR_MS;
    while (current() && viewer.pc === pc && Date.now() < until) {
      let a;
      try {
        a = await api('GET', 'rd/candidates', { sid, view, offer_id: offerId, since, wait: CANDIDATE_WAIT_S }, null, signal);
      } catch (e) {
        if (!current() || !e.unreachable) return;
        await new Promise((r) => setTimeout(r, SIGNAL_RETRY_MS));
        continue;
      }
      for (const c of Array.isArray(a.candidates) ? a.candidates : []) {
        try {
          await pc.addIceCandidate({ candidate: c.candidate, sdpMLineIndex: c.sdpMLineIndex });
          viewer.trickled++;
        } catch (e) { /* a candidate this browser cannot use */ }
      }
      if (Number.isInteger(a.next)) since = a.next;
      if (a.done) {
        try { await pc.addIceCandidate(); } catch (e) { /* end of candidates not taken */ }
        return;
      }
    }
  }

  // While a session runs, ask the server now and then whether it still exists: a session stopped
  // there ends here too. Media flows between the two computers, so a server that cannot be
  // reached only says so.
  function watchSession(current) {
    clearInterval(sessionTimer);
    let asking = false;
    sessionTimer = setInterval(async () => {
      if (asking || !current()) return;
      asking = true;
      try {
        const info = await api('GET', 'rd/info', { sid, view });
        if (!current()) return;
        if (ui.message.textContent === '信令服务器暂时不可用') showMessage('');
        // Another page (a reload elsewhere, another browser with this link) was let in after
        // this one: the other computer serves one page per session, so this one is over.
        if (Number.isInteger(info.offer_id) && info.offer_id > viewer.offerId && info.answer === 'answer') {
          generation++;
          teardown();
          setInterrupted(false);
          setState('closed', REPLACED_TEXT[0]);
          showMessage(REPLACED_TEXT[1]);
          showActions(false, true);
          setViewing(false);
        }
      } catch (e) {
        if (!current()) return;
        if (e.status === 404) {
          generation++;
          teardown();
          setInterrupted(false);
          setState('closed', '会话已结束');
          showMessage('');
          showActions(false, false);
        } else if (e.unreachable) {
          showMessage('信令服务器暂时不可用');
        }
      } finally {
        asking = false;
      }
    }, SESSION_CHECK_MS);
  }

  function cancelWait() {
    generation++;
    teardown();
    setInterrupted(false);
    setState('closed', '已取消');
    showMessage('');
    showActions(false, true);
    setViewing(false);
  }

  function onTrack(e) {
    if (e.track.kind === 'video') {
      ui.video.srcObject = new MediaStream([e.track]);
      ui.video.play().catch(() => {});
      return;
    }
    // The first audio section carries system sound, the second the microphone.
    const el = e.transceiver === audioTransceivers[1] ? ui.audioMic : ui.audioSound;
    el.srcObject = new MediaStream([e.track]);
    el.muted = !sounds.find((sound) => sound.el === el).on;
    el.play().catch(() => {});
  }

  // ---- the link: interruptions and recovery

  function setInterrupted(on) {
    if (viewer.link.interrupted === on) return;
    viewer.link.interrupted = on;
    if (on) setState('disconnected', INTERRUPTED_TEXT);
  }

  // The connection cannot come back by itself: a new one continues it, with the other
  // computer's secret so that nobody there is asked again. Without a secret (a computer that
  // gives none) the page says the connection is gone and leaves the new question to the viewer.
  function recover() {
    const token = resumeToken;
    if (!token) {
      generation++;
      teardown();
      setInterrupted(false);
      setState('failed', '连接已中断');
      showMessage('与对方电脑的连接中断，可点击“重新连接”');
      showActions(false, true);
      return;
    }
    resumeToken = '';
    viewer.link.resumable = false;
    connect(token);
  }

  // Everything the browser received on the connection's transport (media, RTCP, data channel).
  function receivedBytes(report) {
    let pairId = '';
    report.forEach((r) => { if (r.type === 'transport' && r.selectedCandidatePairId) pairId = r.selectedCandidatePairId; });
    let pair = null;
    report.forEach((r) => {
      if (r.type !== 'candidate-pair') return;
      if (pairId ? r.id === pairId : (r.nominated && r.state === 'succeeded')) pair = r;
    });
    return pair;
  }

  async function checkLink() {
    const pc = viewer.pc;
    if (!pc || sampling) return;
    sampling = true;
    let report;
    try { report = await pc.getStats(); } catch (e) { return; } finally { sampling = false; }
    if (viewer.pc !== pc) return;
    const now = Date.now();
    const pair = receivedBytes(report);
    let video = null;
    report.forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'video') video = r; });
    const bytes = (pair ? pair.bytesReceived || 0 : 0) + (video ? video.bytesReceived || 0 : 0);
    if (!heard || bytes > heard.bytes) {
      const arrived = !!heard && bytes > heard.bytes;
      heard = { bytes, at: now };
      // Something arrives again on a connection that ICE holds: the picture is back.
      const ice = pc.iceConnectionState;
      if (arrived && viewer.link.interrupted && (ice === 'connected' || ice === 'completed')) {
        setInterrupted(false);
        showActions(false, false);
        setState('connected');
      }
    } else if (pc.connectionState === 'connected' && heard.bytes > 0 && now - heard.at >= SILENT_MS) {
      setInterrupted(true);
    }
    if (viewer.link.interrupted && heard && heard.bytes > 0 && now - heard.at >= RECOVER_AFTER_MS && pc.connectionState !== 'new') {
      recover();
      return;
    }
    if (now - lastShown >= STATS_MS) {
      lastShown = now;
      showStats(report, pair);
    }
  }
  viewer.checkLink = checkLink;

  // ---- statistics

  function showStats(report, pair) {
    const codecs = new Map();
    report.forEach((r) => { if (r.type === 'codec') codecs.set(r.id, r.mimeType); });
    const s = viewer.stats;
    const audio = [];
    let video = null;
    report.forEach((r) => {
      if (r.type !== 'inbound-rtp') return;
      if (r.kind === 'video') video = r;
      else if (r.kind === 'audio') audio.push(r.packetsReceived || 0);
    });
    s.audioPackets = audio;
    s.rttMs = pair && typeof pair.currentRoundTripTime === 'number' ? Math.round(pair.currentRoundTripTime * 1000) : null;
    if (!video) {
      ui.stats.textContent = s.rttMs === null ? '—' : '往返 ' + s.rttMs + ' ms';
      return;
    }
    const now = video.timestamp;
    s.width = video.frameWidth || 0;
    s.height = video.frameHeight || 0;
    s.framesDecoded = video.framesDecoded || 0;
    s.codec = (codecs.get(video.codecId) || '').replace(/^video\//, '');
    if (lastBytes && now > lastBytes.t) {
      s.bitrateBps = Math.max(0, (video.bytesReceived - lastBytes.bytes) * 8000 / (now - lastBytes.t));
    }
    if (typeof video.framesPerSecond === 'number') {
      s.fps = video.framesPerSecond;
    } else if (lastFrames && now > lastFrames.t) {
      s.fps = (s.framesDecoded - lastFrames.frames) * 1000 / (now - lastFrames.t);
    }
    lastBytes = { t: now, bytes: video.bytesReceived || 0 };
    lastFrames = { t: now, frames: s.framesDecoded };
    // Loss over the window: packets lost of those that were due (lost counts may fall back when
    // late packets turn up).
    lossSamples.push({ t: now, lost: video.packetsLost || 0, received: video.packetsReceived || 0 });
    while (lossSamples.length > 2 && now - lossSamples[1].t >= LOSS_WINDOW_MS) lossSamples.shift();
    const first = lossSamples[0];
    const lost = Math.max(0, (video.packetsLost || 0) - first.lost);
    const due = lost + Math.max(0, (video.packetsReceived || 0) - first.received);
    s.lossPct = lossSamples.length > 1 && due > 0 ? lost * 100 / due : (lossSamples.length > 1 ? 0 : null);
    const parts = [];
    parts.push(s.width ? '分辨率 ' + s.width + '×' + s.height : '分辨率 —');
    parts.push(Math.round(s.fps) + ' 帧/秒');
    parts.push((s.bitrateBps / 1e6).toFixed(2) + ' Mbps');
    parts.push('往返 ' + (s.rttMs === null ? '—' : s.rttMs + ' ms'));
    parts.push('丢包 ' + (s.lossPct === null ? '—' : (s.lossPct < 10 ? s.lossPct.toFixed(1) : Math.round(s.lossPct)) + '%'));
    if (s.codec) parts.push('编码 ' + s.codec);
    ui.stats.textContent = parts.join(' · ');
  }

  function clearStats() {
    if (!viewer.pc) ui.stats.textContent = '—';
  }

  // ---- keyboard and mouse

  let queue = [];
  let flushTimer = 0;

  function flush() {
    flushTimer = 0;
    while (queue.length) {
      const batch = queue.splice(0, EVENTS_PER_MESSAGE);
      if (!sendControl({ events: batch })) {
        queue = [];
        return;
      }
    }
  }

  function enqueue(event) {
    if (!controlOn || !viewer.channel || viewer.channel.readyState !== 'open') return;
    const last = queue[queue.length - 1];
    if (event.type === 'mousemove' && last && last.type === 'mousemove') {
      queue[queue.length - 1] = event;  // only the latest position of a run of moves matters
    } else {
      queue.push(event);
    }
    if (!flushTimer) flushTimer = setTimeout(flush, FLUSH_MS);
  }
  viewer.enqueue = enqueue;

  // The pointer position as a fraction of the video frame (the picture is letterboxed in the
  // element); null when the picture is not known yet or the point lies outside it.
  function framePoint(e, clamp) {
    const vw = ui.video.videoWidth;
    const vh = ui.video.videoHeight;
    if (!vw || !vh) return null;
    const rect = ui.video.getBoundingClientRect();
    const scale = Math.min(rect.width / vw, rect.height / vh);
    const cw = vw * scale;
    const ch = vh * scale;
    let x = (e.clientX - rect.left - (rect.width - cw) / 2) / cw;
    let y = (e.clientY - rect.top - (rect.height - ch) / 2) / ch;
    if (!clamp && (x < 0 || x > 1 || y < 0 || y > 1)) return null;
    x = Math.min(1, Math.max(0, x));
    y = Math.min(1, Math.max(0, y));
    return { x: Math.round(x * 10000) / 10000, y: Math.round(y * 10000) / 10000 };
  }

  ui.video.addEventListener('pointermove', (e) => {
    const p = framePoint(e, ui.video.hasPointerCapture(e.pointerId));
    if (p) enqueue({ type: 'mousemove', x: p.x, y: p.y });
  });
  ui.video.addEventListener('pointerdown', (e) => {
    ui.video.focus();
    const p = framePoint(e, false);
    if (!p) return;
    e.preventDefault();
    ui.video.setPointerCapture(e.pointerId);
    lastPoint = p;
    if (controlOn) {
      heldButtons.add(e.button);
      keepHolding();
    }
    enqueue({ type: 'mousedown', button: e.button, x: p.x, y: p.y });
  });
  ui.video.addEventListener('pointerup', (e) => {
    const p = framePoint(e, true);
    if (!p) return;
    e.preventDefault();
    lastPoint = p;
    heldButtons.delete(e.button);
    enqueue({ type: 'mouseup', button: e.button, x: p.x, y: p.y });
  });
  ui.video.addEventListener('contextmenu', (e) => e.preventDefault());
  let wheelX = 0;
  let wheelY = 0;
  ui.video.addEventListener('wheel', (e) => {
    const p = framePoint(e, false);
    if (!p) return;
    e.preventDefault();
    const unit = e.deltaMode === 1 ? WHEEL_NOTCH_PX / 3 : e.deltaMode === 2 ? WHEEL_NOTCH_PX * 10 : 1;
    wheelX += e.deltaX * unit;
    wheelY += e.deltaY * unit;
    const dx = Math.trunc(wheelX / WHEEL_NOTCH_PX);
    const dy = Math.trunc(wheelY / WHEEL_NOTCH_PX);
    if (!dx && !dy) return;
    wheelX -= dx * WHEEL_NOTCH_PX;
    wheelY -= dy * WHEEL_NOTCH_PX;
    enqueue({ type: 'wheel', x: p.x, y: p.y, dx, dy });
  }, { passive: false });
  for (const kind of ['keydown', 'keyup']) {
    ui.video.addEventListener(kind, (e) => {
      if (!controlOn) return;
      e.preventDefault();
      if (kind === 'keydown' && e.repeat && queue.length > 50) return;
      if (kind === 'keydown') {
        heldKeys.set(e.code, e.key);
        keepHolding();
      } else {
        heldKeys.delete(e.code);
      }
      enqueue({ type: kind, code: e.code, key: e.key });
    });
  }
  // Focus leaving the picture or the page hidden: the key-ups and button-ups would never come.
  ui.video.addEventListener('blur', releaseHeld);
  window.addEventListener('blur', releaseHeld);
  document.addEventListener('visibilitychange', () => { if (document.hidden) releaseHeld(); });

  // ---- controls

  ui.quality.value = quality;
  ui.quality.addEventListener('change', () => sendControl({ quality: ui.quality.value }));
  ui.monitor.addEventListener('change', () => sendControl({ monitor: Number(ui.monitor.value) }));

  function setToggle(button, on) { button.setAttribute('aria-pressed', on ? 'true' : 'false'); }

  for (const sound of sounds) sound.button.addEventListener('click', () => setSound(sound, !sound.on));
  ui.control.addEventListener('click', () => {
    if (!hostControl) return;
    wantControl = !controlOn;
    setControl(hostControl && wantControl);
  });
  ui.connect.addEventListener('click', () => connect());
  ui.hangup.addEventListener('click', () => hangUp());
  ui.cancel.addEventListener('click', () => cancelWait());
  ui.retry.addEventListener('click', () => connect());
  window.addEventListener('pagehide', () => { generation++; teardown(); });

  setTitle('');
  setState('new', autoConnect ? '正在连接…' : '未连接');
  if (!autoConnect) ui.overlayText.textContent = '点击“连接”开始远程查看';
  showActions(false, false);
  setControl(false);
  statsTimer = setInterval(() => { clearStats(); checkLink(); }, LINK_CHECK_MS);
  if (autoConnect) connect();
})();
