// Tells the push server that this viewer page is open (every 15 s) and when it closes, so the
// receiver that opened it can give its remote-view slot to the next computer in its queue.
(function () {
  'use strict';
  const params = new URLSearchParams(location.search);
  const sid = params.get('sid') || '';
  const view = params.get('view') || '';
  if (!sid) return;
  const PRESENCE_MS = 15000;
  const url = new URL('rd/viewer', location.href).toString();

  function send(leave) {
    const body = JSON.stringify({ sid, view, leave });
    if (leave && navigator.sendBeacon) {
      // Survives the page's end; a text body needs no preflight.
      navigator.sendBeacon(url, new Blob([body], { type: 'text/plain;charset=UTF-8' }));
      return;
    }
    fetch(url, { method: 'POST', cache: 'no-store', keepalive: true,
      headers: { 'Content-Type': 'application/json' }, body }).catch(() => {});
  }

  // Nobody watches while the view has ended (断开 here, or the other computer ended it): the
  // page stays open but counts as gone until it connects again (rd.js tells, 'rd-viewing').
  let away = false;
  send(false);
  setInterval(() => send(away), PRESENCE_MS);
  window.addEventListener('rd-viewing', (e) => {
    if (away === !e.detail) return;
    away = !e.detail;
    send(away);
  });
  window.addEventListener('pagehide', () => send(true));
  // Back from the browser's page cache: present again.
  window.addEventListener('pageshow', (e) => { if (e.persisted) send(false); });
})();
