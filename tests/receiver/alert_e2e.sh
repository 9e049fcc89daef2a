#!/usr/bin/env bash
# An alert end to end on the X display in $DISPLAY: the real push server, the real program and
# detector_sim, with a browser stand-in that records its arguments.
#  1. a face_verify alert opens a remote-view session and hands the viewer address to the
#     browser; the viewer token is in no log;
#  2. a type set to "silent" shows nothing and opens nothing;
#  3. a type set to "fullscreen" shows the host's full-screen window.
set -euo pipefail
app_src=$1
[ -n "${DISPLAY:-}" ] || { echo "alert e2e: DISPLAY is not set"; exit 1; }
command -v xdotool >/dev/null || { echo "alert e2e: xdotool missing"; exit 1; }

source "$(dirname "$0")/program_copy.sh"
fail() { echo "alert e2e: FAIL: $*"; echo "--- program:"; cat "$work/stderr.txt" 2>/dev/null || true; exit 1; }

PUSH_SERVER_ROOMS=e2e-room:e2e-token "$work/app/push_server" --listen 127.0.0.1:0 >"$work/push.txt" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do grep -q "listening on" "$work/push.txt" && break; sleep 0.1; done
server=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/push.txt" | head -1)
[ -n "$server" ] || fail "push server did not start"

cat >"$work/app/config.json" <<JSON
{"alert_type_settings": {"hang_up": {"remote_policy": "silent"}, "violation": {"display_mode": "fullscreen", "remote_policy": "notice"}}}
JSON
"$work/app/main_shell" --main-shell-worker utils configure_room "$server" e2e-room e2e-token "$server" \
  || fail "configure_room"

cat >"$work/browser.sh" <<SH
#!/bin/sh
printf '%s\n' "\$@" >> "$work/browser_args.txt"
SH
chmod +x "$work/browser.sh"

BROWSER="$work/browser.sh" "$work/app/main_shell" 2>"$work/stderr.txt" &
main_pid=$!
pids+=($main_pid)
for _ in $(seq 1 100); do xdotool search --onlyvisible --name '^直播接收端$' >/dev/null 2>&1 && break; sleep 0.1; done
sleep 1  # the feed's first poll

alert() { "$work/app/detector_sim" alert --server "$server" --topic e2e-room --token e2e-token --machine 直播机A "$@" >/dev/null; }
visible_windows() { xdotool search --onlyvisible --pid "$main_pid" 2>/dev/null | wc -l; }

# 1. The automatic remote view.
alert --type face_verify --message 请完成人脸验证 --countdown 60
for _ in $(seq 1 100); do [ -s "$work/browser_args.txt" ] && break; sleep 0.1; done
[ -s "$work/browser_args.txt" ] || fail "no browser was started"
url=$(head -1 "$work/browser_args.txt")
case "$url" in "$server/rd.html?sid="*"&view="*"&name=%E7%9B%B4%E6%92%AD%E6%9C%BAA&quality=clear&auto=1") ;;
  *) fail "unexpected viewer address $url" ;; esac
view=$(printf '%s' "$url" | sed -n 's/.*[?&]view=\([^&]*\).*/\1/p')
[ -n "$view" ] || fail "no viewer token in $url"
for _ in $(seq 1 30); do grep -q "打开远程页面: .*view=\*\*\*\*\*\*" "$work/app/logs/receiver.log" 2>/dev/null && break; sleep 0.1; done
grep -q "打开远程页面: .*view=\*\*\*\*\*\*" "$work/app/logs/receiver.log" || fail "the launch is not logged"
if grep -rq "$view" "$work/app/logs" "$work/stderr.txt"; then fail "the viewer token reached a log"; fi
echo "alert e2e: face_verify opened $server/rd.html with the token kept out of the logs"
windows_before=$(visible_windows)
[ "$windows_before" -ge 2 ] || fail "main window and bubble not both visible ($windows_before windows)"

# 2. A silent type.
alert --type hang_up --message 防挂机检测
for _ in $(seq 1 50); do grep -q "收到报警 #2" "$work/app/logs/receiver.log" && break; sleep 0.1; done
grep -q "收到报警 #2" "$work/app/logs/receiver.log" || fail "the silent alert did not arrive"
sleep 1
[ "$(wc -l <"$work/browser_args.txt")" -eq 1 ] || fail "a silent alert opened a remote view"
[ "$(visible_windows)" -eq "$windows_before" ] || fail "a silent alert showed a window"
echo "alert e2e: silent type showed nothing"

# 3. A full-screen type.
alert --type violation --message 直播间违规
for _ in $(seq 1 50); do xdotool search --onlyvisible --name '^直播提醒$' >/dev/null 2>&1 && break; sleep 0.1; done
xdotool search --onlyvisible --name '^直播提醒$' >/dev/null 2>&1 || fail "no full-screen window"
echo "alert e2e: fullscreen type showed the host's window"

kill -TERM "$main_pid"
status=0; wait "$main_pid" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
echo "alert e2e: passed"
