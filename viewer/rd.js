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
  const ANSWER_WAIT_S = 20;
  const ANSWER_GIVE_UP_MS = 120000;
  const ICE_GATHER_MS = 5000;
  const EVENTS_PER_MESSAGE = 100;
  const FLUSH_MS = 16;
  const WHEEL_NOTCH_PX = 100;
  const QUALITIES = ['clear', 'balance', 'smooth', 'auto'];
  const STATE_TEXT = {
    new: '准备连接', connecting: '正在连接…', connected: '已连接',
    disconnected: '连接中断，正在恢复…', failed: '连接失败', closed: '连接已关闭',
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
    sound: $('sound'), mic: $('mic'), control: $('control'), connect: $('connect'),
    audioSound: $('audio-sound'), audioMic: $('audio-mic'),
  };

  // State visible to the page's own tests and tools.
  const viewer = {
    state: 'new', pc: null, channel: null, offerId: 0, answeredAt: 0, lastSentAt: 0,
    stats: { width: 0, height: 0, fps: 0, bitrateBps: 0, framesDecoded: 0, codec: '', audioPackets: [] },
    modeMessages: [], sent: [],
  };
  window.rdViewer = viewer;

  let generation = 0;
  let heartbeatTimer = 0;
  let statsTimer = 0;
  let lastBytes = null;
  let lastFrames = null;
  let soundOn = false;
  let micOn = false;
  let controlOn = true;
  let audioTransceivers = [];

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
    if (state === 'connected') {
      ui.overlay.hidden = true;
    } else {
      ui.overlay.hidden = false;
      ui.overlay.textContent = ui.state.textContent;
    }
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
    viewer.modeMessages.push(msg);
    if (viewer.modeMessages.length > 200) viewer.modeMessages.shift();
    if (msg.type === 'sadc-mode') {
      if (msg.supported === 0) showMessage('对方电脑不提供区域更新，继续传送完整画面');
      ui.mode.textContent = msg.mode === 'delta' ? '画面模式：区域更新' : '画面模式：完整画面';
    }
  }

  function openChannel(pc) {
    const ch = pc.createDataChannel('control', { ordered: true });
    ch.binaryType = 'arraybuffer';
    ch.onopen = () => {
      if (viewer.channel !== ch) return;
      sendControl({ heartbeat: 1, quality: ui.quality.value });
      const monitor = Number(ui.monitor.value);
      if (monitor) sendControl({ monitor });
      if (soundOn) sendControl({ audio: true });
      if (micOn) sendControl({ mic: true });
      clearInterval(heartbeatTimer);
      heartbeatTimer = setInterval(() => sendControl({ heartbeat: 1 }), HEARTBEAT_MS);
    };
    ch.onclose = () => {
      if (viewer.channel === ch) clearInterval(heartbeatTimer);
    };
    ch.onmessage = onChannelMessage;
    viewer.channel = ch;
  }

  // ---- signalling through the push server

  async function api(method, path, query, body) {
    const url = new URL(path, location.href);
    for (const [k, v] of Object.entries(query || {})) url.searchParams.set(k, String(v));
    const init = { method, cache: 'no-store' };
    if (body) {
      init.headers = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(body);
    }
    const res = await fetch(url, init);
    let data = null;
    try { data = await res.json(); } catch (e) { data = null; }
    if (!res.ok || !data || data.ok !== true) {
      const why = (data && typeof data.error === 'string' && data.error) || ('HTTP ' + res.status);
      const err = new Error(why);
      err.status = res.status;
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
    clearInterval(heartbeatTimer);
    if (viewer.channel) { try { viewer.channel.close(); } catch (e) { /* already closed */ } }
    if (viewer.pc) { try { viewer.pc.close(); } catch (e) { /* already closed */ } }
    viewer.channel = null;
    viewer.pc = null;
    lastBytes = null;
    lastFrames = null;
  }

  async function connect() {
    const mine = ++generation;
    const current = () => mine === generation;
    teardown();
    showMessage('');
    if (!sid) {
      setState('error', '链接缺少会话编号');
      return;
    }
    setState('connecting', '正在获取会话信息…');
    try {
      const info = await api('GET', 'rd/info', { sid, view });
      if (!current()) return;
      setTitle(info.machine);
      const config = { iceServers: Array.isArray(info.ice_servers) ? info.ice_servers : [] };
      if (relayOnly) config.iceTransportPolicy = 'relay';
      const pc = new RTCPeerConnection(config);
      viewer.pc = pc;
      pc.addTransceiver('video', { direction: 'recvonly' });
      audioTransceivers = [pc.addTransceiver('audio', { direction: 'recvonly' }),
        pc.addTransceiver('audio', { direction: 'recvonly' })];
      openChannel(pc);
      pc.ontrack = (e) => onTrack(e);
      pc.onconnectionstatechange = () => {
        if (viewer.pc !== pc) return;
        setState(pc.connectionState);
        if (pc.connectionState === 'failed') showMessage('无法与对方电脑建立连接，可点击“重新连接”');
      };

      setState('connecting', '正在准备连接…');
      await pc.setLocalDescription(await pc.createOffer());
      await waitIceGathering(pc);
      if (!current()) return;
      const posted = await api('POST', 'rd/offer', null, { sid, view, type: 'offer', sdp: pc.localDescription.sdp });
      viewer.offerId = posted.offer_id;
      setState('connecting', '等待对方电脑应答…');

      const giveUpAt = Date.now() + ANSWER_GIVE_UP_MS;
      let answer = null;
      while (current() && Date.now() < giveUpAt) {
        const a = await api('GET', 'rd/answer', { sid, view, offer_id: posted.offer_id, wait: ANSWER_WAIT_S });
        if (a.ready) { answer = a; break; }
      }
      if (!current()) return;
      if (!answer) {
        setState('failed', '对方电脑没有应答');
        showMessage('对方电脑可能不在线，可稍后点击“重新连接”');
        return;
      }
      await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
      viewer.answeredAt = performance.now();
      setState('connecting', '正在建立连接…');
    } catch (e) {
      if (!current()) return;
      teardown();
      const text = e && e.message ? e.message : String(e);
      setState('failed', e && e.status ? text : '连接失败');
      showMessage(e && e.status ? '' : text);
    }
  }
  viewer.connect = connect;

  function onTrack(e) {
    if (e.track.kind === 'video') {
      ui.video.srcObject = new MediaStream([e.track]);
      ui.video.play().catch(() => {});
      return;
    }
    // The first audio section carries system sound, the second the microphone.
    const el = e.transceiver === audioTransceivers[1] ? ui.audioMic : ui.audioSound;
    el.srcObject = new MediaStream([e.track]);
    el.muted = !(el === ui.audioMic ? micOn : soundOn);
    el.play().catch(() => {});
  }

  // ---- statistics

  async function updateStats() {
    const pc = viewer.pc;
    if (!pc) {
      ui.stats.textContent = '—';
      return;
    }
    let report;
    try { report = await pc.getStats(); } catch (e) { return; }
    const codecs = new Map();
    report.forEach((s) => { if (s.type === 'codec') codecs.set(s.id, s.mimeType); });
    const s = viewer.stats;
    const audio = [];
    let video = null;
    report.forEach((r) => {
      if (r.type !== 'inbound-rtp') return;
      if (r.kind === 'video') video = r;
      else if (r.kind === 'audio') audio.push(r.packetsReceived || 0);
    });
    s.audioPackets = audio;
    if (!video) return;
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
    const parts = [];
    parts.push(s.width ? '分辨率 ' + s.width + '×' + s.height : '分辨率 —');
    parts.push(Math.round(s.fps) + ' 帧/秒');
    parts.push((s.bitrateBps / 1e6).toFixed(2) + ' Mbps');
    if (s.codec) parts.push('编码 ' + s.codec);
    ui.stats.textContent = parts.join(' · ');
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
    enqueue({ type: 'mousedown', button: e.button, x: p.x, y: p.y });
  });
  ui.video.addEventListener('pointerup', (e) => {
    const p = framePoint(e, true);
    if (!p) return;
    e.preventDefault();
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
      enqueue({ type: kind, code: e.code, key: e.key });
    });
  }

  // ---- controls

  ui.quality.value = quality;
  ui.quality.addEventListener('change', () => sendControl({ quality: ui.quality.value }));
  ui.monitor.addEventListener('change', () => sendControl({ monitor: Number(ui.monitor.value) }));

  function setToggle(button, on) { button.setAttribute('aria-pressed', on ? 'true' : 'false'); }

  ui.sound.addEventListener('click', () => {
    soundOn = !soundOn;
    setToggle(ui.sound, soundOn);
    ui.audioSound.muted = !soundOn;
    if (soundOn) ui.audioSound.play().catch(() => {});
    sendControl({ audio: soundOn });
  });
  ui.mic.addEventListener('click', () => {
    micOn = !micOn;
    setToggle(ui.mic, micOn);
    ui.audioMic.muted = !micOn;
    if (micOn) ui.audioMic.play().catch(() => {});
    sendControl({ mic: micOn });
  });
  ui.control.addEventListener('click', () => {
    controlOn = !controlOn;
    setToggle(ui.control, controlOn);
    if (!controlOn) queue = [];
  });
  ui.connect.addEventListener('click', () => connect());
  window.addEventListener('pagehide', () => { generation++; teardown(); });

  setTitle('');
  setState('new', autoConnect ? '正在连接…' : '未连接');
  if (!autoConnect) ui.overlay.textContent = '点击“连接”开始远程查看';
  statsTimer = setInterval(updateStats, STATS_MS);
  if (autoConnect) connect();
})();
