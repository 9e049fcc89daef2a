#!/usr/bin/env bash
# The alert road across a server outage and a full remote-view queue, end to end on a private X
# display (ALERT_CHANNEL_E2E_DISPLAY, :123 by default): the real push server, the real program,
# detector_sim, and a browser stand-in that records the viewer addresses it is given.
#  1. The push server is stopped and started again on its port and data: the main window's
#     alert channel line says it is reconnecting, then connected again, and an alert posted after
#     the return is delivered.
#  2. Window limit 1, auto-close "never", three machines: the second machine's viewer opens within
#     10 s after the first machine's session is stopped on the server, the third's within 10 s
#     after the second's viewer page says it leaves.
#  3. Text typed in the shared note right before 文件 > 退出 is on the server once the program ended.
#   alert_channel_e2e.sh APP_DIR
set -euo pipefail
app_src=$1
command -v curl >/dev/null || { echo "alert channel e2e: curl missing"; exit 1; }
command -v xdotool >/dev/null || { echo "alert channel e2e: xdotool missing"; exit 1; }

work=$(mktemp -d)
main_pid=
server_pid=
xvfb_pid=
cleanup() {
  for p in $main_pid $server_pid $xvfb_pid; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

export DISPLAY=${ALERT_CHANNEL_E2E_DISPLAY:-:123}
source "$(dirname "$0")/../support/private_display.sh"
start_private_display "alert channel e2e" 1280x800x24

log="$work/app/logs/receiver.log"
fail() {
  echo "alert channel e2e: FAIL: $*"
  echo "--- program log:"; tail -30 "$log" 2>/dev/null || true
  echo "--- program:"; tail -20 "$work/stderr.txt" 2>/dev/null || true
  exit 1
}
# wait_until SECONDS COMMAND...: runs the command every 0.1 s until it succeeds.
wait_until() {
  local tries=$(($1 * 10)); shift
  for _ in $(seq 1 "$tries"); do "$@" && return 0; sleep 0.1; done
  "$@"
}
count() { local n; n=$(grep -c -- "$1" "$2" 2>/dev/null) || true; echo "${n:-0}"; }
more_than() { [ "$(count "$1" "$2")" -gt "$3" ]; }

start_server() {  # [port]
  PUSH_SERVER_ROOMS=chan-room:chan-token "$app_src/push_server" --listen "127.0.0.1:${1:-0}" --data "$work/data" \
    >"$work/push.txt" 2>&1 &
  server_pid=$!
  wait_until 5 grep -qs "listening on" "$work/push.txt" || fail "push server did not start"
}
start_server
server=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/push.txt" | head -1)
port=${server##*:}

mkdir -p "$work/app"
cp -a "$app_src"/. "$work/app/"
rm -rf "$work/app/config.json" "$work/app/logs"
touch "$work/anchor_receiver.marker"
cat >"$work/app/config.json" <<JSON
{"remote_max_windows": 1, "remote_auto_close": "never", "alert_sound": false, "speak_alert": false}
JSON
"$work/app/main_shell" --main-shell-worker utils configure_room "$server" chan-room chan-token "$server" \
  || fail "configure_room"
cat >"$work/browser.sh" <<SH
#!/bin/sh
printf '%s\n' "\$@" >> "$work/browser_args.txt"
SH
chmod +x "$work/browser.sh"
touch "$work/browser_args.txt"

BROWSER="$work/browser.sh" "$work/app/main_shell" 2>"$work/stderr.txt" &
main_pid=$!
wait_until 10 grep -qs "主窗口显示 报警通道：已连接" "$log" || fail "the window never showed the channel connected"

alert() {  # MACHINE
  "$app_src/detector_sim" alert --server "$server" --topic chan-room --token chan-token --machine "$1" \
    --type face_verify --message 请完成人脸验证 --countdown 60 >/dev/null || fail "posting the alert for $1"
}
viewers() { wc -l <"$work/browser_args.txt"; }
viewers_at_least() { [ "$(viewers)" -ge "$1" ]; }
viewer_field() {  # LINE FIELD
  sed -n "${1}p" "$work/browser_args.txt" | sed -n "s/.*[?&]$2=\([^&]*\).*/\1/p"
}

# 1. The server goes and comes back.
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
server_pid=
wait_until 10 grep -qs "主窗口显示 报警通道：正在重新连接（自 [0-9:]* 起断开" "$log" \
  || fail "the window did not show the outage"
echo "alert channel e2e: the window shows: $(grep -o "报警通道：正在重新连接.*" "$log" | head -1)"
sleep 1
start_server "$port"
back=$(date +%s%N)
wait_until 10 more_than "主窗口显示 报警通道：已连接" "$log" 1 || fail "the window did not show the channel back"
echo "alert channel e2e: connected again $((($(date +%s%N) - back) / 1000000)) ms after the server's return"
alert 直播机A
wait_until 10 grep -qs "收到报警 #[0-9]*: 直播机A" "$log" || fail "an alert posted after the return was not delivered"
wait_until 10 viewers_at_least 1 || fail "no viewer for 直播机A"
[ "$(viewer_field 1 name)" = "%E7%9B%B4%E6%92%AD%E6%9C%BAA" ] || fail "first viewer is not 直播机A's"
echo "alert channel e2e: an alert posted after the return was delivered and opened 直播机A's viewer"

# 2. Window limit 1: 直播机B waits for 直播机A's window.
alert 直播机B
wait_until 10 grep -qs "收到报警 #[0-9]*: 直播机B" "$log" || fail "直播机B's alert was not delivered"
sleep 2
[ "$(viewers)" -eq 1 ] || fail "直播机B opened beside 直播机A despite the limit of 1"
curl -sf -X POST "$server/rd/stop" -H 'Content-Type: application/json' \
  -d "{\"topic\":\"chan-room\",\"token\":\"chan-token\",\"sid\":\"$(viewer_field 1 sid)\"}" >/dev/null \
  || fail "stopping 直播机A's session on the server"
stopped=$(date +%s%N)
wait_until 10 viewers_at_least 2 || fail "直播机B's viewer did not open within 10 s of 直播机A's session stop"
echo "alert channel e2e: 直播机B's viewer opened $((($(date +%s%N) - stopped) / 1000000)) ms after 直播机A's session was stopped"
[ "$(viewer_field 2 name)" = "%E7%9B%B4%E6%92%AD%E6%9C%BAB" ] || fail "second viewer is not 直播机B's"

# 直播机C waits for 直播机B's window; 直播机B's viewer page is there, then leaves.
alert 直播机C
wait_until 10 grep -qs "收到报警 #[0-9]*: 直播机C" "$log" || fail "直播机C's alert was not delivered"
presence() {  # LEAVE
  curl -sf -X POST "$server/rd/viewer" -H 'Content-Type: application/json' \
    -d "{\"sid\":\"$(viewer_field 2 sid)\",\"view\":\"$(viewer_field 2 view)\",\"leave\":$1}" >/dev/null
}
presence false || fail "直播机B's viewer page could not report itself"
sleep 2
[ "$(viewers)" -eq 2 ] || fail "直播机C opened while 直播机B's viewer page was open"
presence true || fail "直播机B's viewer page could not say it leaves"
left=$(date +%s%N)
wait_until 10 viewers_at_least 3 || fail "直播机C's viewer did not open within 10 s of 直播机B's viewer page leaving"
echo "alert channel e2e: 直播机C's viewer opened $((($(date +%s%N) - left) / 1000000)) ms after 直播机B's viewer page left"
[ "$(viewer_field 3 name)" = "%E7%9B%B4%E6%92%AD%E6%9C%BAC" ] || fail "third viewer is not 直播机C's"

# 3. Text typed in the shared note just before 文件 > 退出 (Ctrl+Q) reaches the server.
window=$(xdotool search --onlyvisible --pid "$main_pid" --name '^直播接收端$' 2>/dev/null | head -1)
[ -n "$window" ] || fail "no main window"
xdotool windowmove --sync "$window" 0 0
xdotool mousemove --window "$window" "${NOTE_TAB_X:-88}" "${NOTE_TAB_Y:-34}" click 1
sleep 1
xdotool mousemove --window "$window" 300 400 click 1
sleep 0.3
xdotool type --delay 10 "typed before quitting"
xdotool key ctrl+q
wait_until 10 eval '! kill -0 "$main_pid" 2>/dev/null' || fail "Ctrl+Q did not quit"
status=0; wait "$main_pid" || status=$?
main_pid=
[ "$status" -eq 0 ] || fail "exit status $status"
note=$(curl -s "$server/note/shared/get?topic=chan-room&token=chan-token")
case "$note" in *"typed before quitting"*) ;; *) fail "the note typed before quitting did not reach the server: $note" ;; esac
echo "alert channel e2e: text typed just before quitting reached the server"
echo "alert channel e2e: passed"
