#!/usr/bin/env bash
# Saved settings apply at once, end to end on a private X display (SETTINGS_E2E_DISPLAY, :127 by
# default, 1366x768): the real push server and the real program, driven through its windows.
#  1. A copy of the application folder started beside the running program presents the same
#     device id: it takes a new one.
#  2. A wrong room token saved in the settings window: the main window says the token was refused
#     within 3 s, the channel does not ask again every few seconds, and the shared note uses the
#     new token too (text typed there does not reach the server).
#  3. The right token saved again with a device name: the channel is connected, and the note's
#     waiting text reaches the server from a device of that name.
#  4. SIGTERM while an alert bubble is shown and note text was typed a moment before: the program
#     ends within 2 s with status 0, and the typed text is on the server or in the draft.
#   settings_e2e.sh APP_DIR
set -euo pipefail
app_src=$1
command -v curl >/dev/null || { echo "settings e2e: curl missing"; exit 1; }
command -v xdotool >/dev/null || { echo "settings e2e: xdotool missing"; exit 1; }

work=$(mktemp -d)
main_pid=
copy_pid=
server_pid=
xvfb_pid=
cleanup() {
  for p in $main_pid $copy_pid $server_pid $xvfb_pid; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

export DISPLAY=${SETTINGS_E2E_DISPLAY:-:127}
source "$(dirname "$0")/../support/private_display.sh"
start_private_display "settings e2e" 1366x768x24

# The device-id claims live in the user's configuration folder: a private one for this run.
export XDG_CONFIG_HOME="$work/config-home"
log="$work/app/logs/receiver.log"
fail() {
  echo "settings e2e: FAIL: $*"
  echo "--- program log:"; tail -30 "$log" 2>/dev/null || true
  echo "--- program:"; tail -20 "$work/stderr.txt" 2>/dev/null || true
  exit 1
}
wait_until() {  # SECONDS COMMAND...: runs the command every 0.1 s until it succeeds
  local tries=$(($1 * 10)); shift
  for _ in $(seq 1 "$tries"); do "$@" && return 0; sleep 0.1; done
  "$@"
}
count() { local n; n=$(grep -c -- "$1" "$2" 2>/dev/null) || true; echo "${n:-0}"; }
more_than() { [ "$(count "$1" "$2")" -gt "$3" ]; }

PUSH_SERVER_ROOMS=set-room:set-token "$app_src/push_server" --listen 127.0.0.1:0 --data "$work/data" >"$work/push.txt" 2>&1 &
server_pid=$!
wait_until 5 grep -qs "listening on" "$work/push.txt" || fail "push server did not start"
server=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/push.txt" | head -1)
note_on_server() { curl -s "$server/note/shared/get?topic=set-room&token=set-token"; }
note_has() { case "$(note_on_server)" in *"$1"*) return 0 ;; *) return 1 ;; esac; }

mkdir -p "$work/app"
cp -a "$app_src"/. "$work/app/"
rm -rf "$work/app/config.json" "$work/app/logs" "$work/app/shared_note_draft.json"
touch "$work/anchor_receiver.marker"
echo '{"alert_sound": false, "speak_alert": false, "device_id": "copied-device-id"}' >"$work/app/config.json"
"$work/app/main_shell" --main-shell-worker utils configure_room "$server" set-room set-token "$server" || fail "configure_room"
printf '#!/bin/sh\nexit 0\n' >"$work/browser.sh"
chmod +x "$work/browser.sh"
export BROWSER="$work/browser.sh"

"$work/app/main_shell" 2>"$work/stderr.txt" &
main_pid=$!
wait_until 10 grep -qs "主窗口显示 报警通道：已连接" "$log" || fail "the window never showed the channel connected"
window=$(xdotool search --onlyvisible --pid "$main_pid" --name '^直播接收端$' 2>/dev/null | head -1)
[ -n "$window" ] || fail "no main window"
xdotool windowmove --sync "$window" 0 0
grep -q '"device_id": "copied-device-id"' "$work/app/config.json" || fail "the first copy did not keep its device id"

# 1. A copy of the folder, started while the first runs, takes a device id of its own.
mkdir -p "$work/copy/app"
cp -a "$work/app"/. "$work/copy/app/"
rm -rf "$work/copy/app/logs"
touch "$work/copy/anchor_receiver.marker"
"$work/copy/app/main_shell" 2>"$work/copy/stderr.txt" &
copy_pid=$!
wait_until 10 grep -qs "started, anchor features" "$work/copy/app/logs/receiver.log" || fail "the copy did not start"
kill -TERM "$copy_pid"; wait "$copy_pid" 2>/dev/null || true
copy_pid=
grep -q '"device_id": "copied-device-id"' "$work/copy/app/config.json" && fail "the copy kept the running program's device id"
grep -q '"device_id": "' "$work/copy/app/config.json" || fail "the copy has no device id"
grep -q '"device_id": "copied-device-id"' "$work/app/config.json" || fail "the running program's id changed"
echo "settings e2e: a copy started beside the running program took a device id of its own"

# The settings window: opened from the 报警 tab; the server field has the focus, the token is
# three fields further.
set_token() {  # TOKEN [DEVICE_NAME]
  xdotool mousemove --window "$window" 25 34 click 1
  sleep 0.3
  xdotool mousemove --window "$window" "${SETTINGS_BUTTON_X:-668}" "${SETTINGS_BUTTON_Y:-69}" click 1
  wait_until 5 xdotool search --onlyvisible --name '^主播接收端设置$' >/dev/null 2>&1 || fail "the settings window did not open"
  sleep 0.5
  xdotool key Tab Tab Tab ctrl+a
  xdotool type --delay 5 "$1"
  if [ -n "${2:-}" ]; then
    xdotool key Tab ctrl+a
    xdotool type --delay 5 "$2"
  fi
  xdotool key ctrl+Return
}
type_in_note() {  # TEXT
  xdotool mousemove --window "$window" "${NOTE_TAB_X:-88}" "${NOTE_TAB_Y:-34}" click 1
  sleep 0.5
  xdotool mousemove --window "$window" 300 400 click 1
  sleep 0.2
  xdotool type --delay 5 "$1"
}

# 2. A wrong token.
set_token wrong-token
saved=$(date +%s%N)
wait_until 3 grep -qs "主窗口显示 报警通道：服务器拒绝了这个房间或房间令牌" "$log" \
  || fail "the refused token was not shown within 3 s of saving"
echo "settings e2e: the refusal was shown $((($(date +%s%N) - saved) / 1000000)) ms after saving"
grep -q "token=wrong-token\|wrong-token" "$log" && fail "the token reached the log"
type_in_note "typed with the wrong token"
sleep 4
refusals=$(count "报警通道被服务器拒绝" "$log")
[ "$refusals" -le 1 ] || fail "the refused token was asked $refusals times within 4 s"
note_has "typed with the wrong token" && fail "the note still saves with the old token"
echo "settings e2e: the channel asked once, and the note stopped using the old token"

# 3. The right token again, and a device name: both are used at once.
connected=$(count "主窗口显示 报警通道：已连接" "$log")
set_token set-token e2e-front-desk
wait_until 3 more_than "主窗口显示 报警通道：已连接" "$log" "$connected" || fail "the channel did not connect with the right token"
xdotool mousemove --window "$window" "${NOTE_TAB_X:-88}" "${NOTE_TAB_Y:-34}" click 1
wait_until 5 note_has "typed with the wrong token" || fail "the note's waiting text did not reach the server: $(note_on_server)"
wait_until 5 note_has '"name": "e2e-front-desk"' || fail "the note does not present the new device name: $(note_on_server)"
echo "settings e2e: with the right token the channel connected, the note's waiting text reached the server under the new device name"

# 4. SIGTERM with a bubble shown and text typed a moment before.
visible_windows() { xdotool search --onlyvisible --pid "$main_pid" 2>/dev/null | wc -l; }
more_windows() { [ "$(visible_windows)" -gt "$1" ]; }
before=$(visible_windows)
"$app_src/detector_sim" alert --server "$server" --topic set-room --token set-token --machine 直播机A \
  --type face_verify --message 请完成人脸验证 --countdown 60 >/dev/null || fail "posting the alert"
wait_until 5 more_windows "$before" || fail "no bubble"
type_in_note " and at the end"
sent=$(date +%s%N)
kill -TERM "$main_pid"
status=0
for _ in $(seq 1 30); do kill -0 "$main_pid" 2>/dev/null || break; sleep 0.1; done
ms=$((($(date +%s%N) - sent) / 1000000))
wait "$main_pid" || status=$?
main_pid=
[ "$ms" -le 2000 ] || fail "SIGTERM with a bubble shown took $ms ms"
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
if ! note_has "and at the end"; then
  grep -qs "typed with the wrong token and at the end" "$work/app/shared_note_draft.json" \
    || fail "the text typed before SIGTERM is neither on the server nor in the draft"
fi
echo "settings e2e: SIGTERM with a bubble shown ended the program in $ms ms, the typed text kept"
echo "settings e2e: passed"
