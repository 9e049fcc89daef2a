#!/usr/bin/env bash
# The program on two push servers sharing one Redis, end to end on a private X display
# (FAILOVER_E2E_DISPLAY, :181 by default): `cloud.server` is node A, `cloud.alt_server` node B.
# A line is typed in the shared note and an alert is shown while both are served by A; A is then
# killed (SIGKILL, while it holds the program's polls). Without a restart or a new setting:
#  - an alert posted to B is shown, and the one shown before the kill is not shown again; its
#    remote-view session is made on B and its viewer page handed to the browser;
#  - the window's alert channel line stays true: it never says the channel is lost while B serves
#    it, and the log says the channel went on with B;
#  - a line typed after the kill is stored once through B, beside the earlier one;
#  - a line saved by a second device through B reaches the program's note page: what the user
#    types next is saved on that revision, with nothing to merge.
#   push_failover_e2e.sh APP_DIR [SCREENSHOT_DIR]
set -euo pipefail
app_src=$1
shots=${2:-${FAILOVER_E2E_SHOTS:-}}
for tool in curl xdotool redis-server redis-cli python3 ffmpeg; do
  command -v "$tool" >/dev/null || { echo "failover e2e: $tool missing"; exit 1; }
done

source "$(dirname "$0")/program_copy.sh"
xvfb_pid=
trap 'cleanup; [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true' EXIT
export DISPLAY=${FAILOVER_E2E_DISPLAY:-:181}
source "$(dirname "$0")/../support/private_display.sh"
start_private_display "failover e2e" 1366x768x24

log="$work/app/logs/receiver.log"
fail() {
  echo "failover e2e: FAIL: $*"
  shots=${shots:-${TMPDIR:-/tmp}} shot "failure.$$"
  echo "--- program log:"; grep -av "报警声" "$log" 2>/dev/null | tail -30 || true
  echo "--- program:"; tail -20 "$work/stderr.txt" 2>/dev/null || true
  for n in a b; do echo "--- node $n:"; tail -5 "$work/node_$n.txt" 2>/dev/null || true; done
  exit 1
}
shot() {  # NAME: the screen, when screenshots are asked for
  [ -n "$shots" ] || return 0
  mkdir -p "$shots"
  ffmpeg -loglevel error -y -f x11grab -video_size 1366x768 -i "$DISPLAY" -frames:v 1 "$shots/push_failover_$1.png" || true
}
# wait_until SECONDS COMMAND...: runs the command every 0.1 s until it succeeds.
wait_until() {
  local tries=$(($1 * 10)); shift
  for _ in $(seq 1 "$tries"); do "$@" && return 0; sleep 0.1; done
  "$@"
}
# occurrences TEXT: how often TEXT occurs in standard input.
occurrences() { grep -aoF -- "$1" | wc -l; }
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }

# Redis on a free loopback port, its append-only file in this run's folder.
mkdir -p "$work/redis"
for _ in 1 2 3; do
  redis_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  redis-server --bind 127.0.0.1 --port "$redis_port" --dir "$work/redis" --appendonly yes --appendfsync always \
    --save "" --daemonize no >"$work/redis.txt" 2>&1 &
  redis_pid=$!
  pids+=($redis_pid)
  wait_until 3 redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break
  kill "$redis_pid" 2>/dev/null || true
done
redis-cli -p "$redis_port" ping >/dev/null 2>&1 || fail "redis-server did not start: $(tail -3 "$work/redis.txt")"

start_node() {  # NAME: sets node_url and node_pid
  PUSH_SERVER_ROOMS=fo-room:fo-token "$work/app/push_server" --listen 127.0.0.1:0 \
    --store "redis://127.0.0.1:$redis_port/0" >"$work/node_$1.txt" 2>&1 &
  node_pid=$!
  pids+=($node_pid)
  wait_until 5 grep -qs "listening on" "$work/node_$1.txt" || fail "node $1 did not start"
  node_url=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/node_$1.txt" | head -1)
}
start_node a; node_a=$node_url; node_a_pid=$node_pid
start_node b; node_b=$node_url

cat >"$work/browser.sh" <<SH
#!/bin/sh
printf '%s\n' "\$@" >> "$work/browser_args.txt"
SH
chmod +x "$work/browser.sh"
touch "$work/browser_args.txt"
printf '{"alert_sound": false, "speak_alert": false, "remote_max_windows": 0, "device_name": "设备甲", "cloud": {"alt_server": "%s"}}\n' \
  "$node_b" >"$work/app/config.json"
"$work/app/main_shell" --main-shell-worker utils configure_room "$node_a" fo-room fo-token https://viewer.example \
  || fail "configure_room"
BROWSER="$work/browser.sh" "$work/app/main_shell" 2>"$work/stderr.txt" &
main_pid=$!
pids+=($main_pid)
wait_until 10 grep -qs "主窗口显示 报警通道：已连接" "$log" || fail "the window never showed the channel connected"
window=$(xdotool search --onlyvisible --pid "$main_pid" --name '^直播接收端$' 2>/dev/null | head -1)
[ -n "$window" ] || fail "no main window"
xdotool windowmove --sync "$window" 0 0

note() { curl -s "$1/note/shared/get?topic=fo-room&token=fo-token"; }  # SERVER: the note's state
note_has() { note "$1" | grep -qF -- "$2"; }
# "RRGGBB" of the screen pixel at X Y.
pixel_at() {
  ffmpeg -loglevel error -f x11grab -draw_mouse 0 -video_size 1x1 -i "$DISPLAY+$1,$2" -frames:v 1 -f rawvideo \
    -pix_fmt rgb24 - | od -An -tx1 | tr -d ' \n'
}
tab() {  # X: the tab whose title is at X in the tab bar
  xdotool mousemove --window "$window" "$1" 34 click 1
  sleep 0.3
}
# Types TEXT at the end of the note page's yellow editor.
type_in_note() {
  local i
  for i in 1 2 3 4 5; do
    tab "${NOTE_TAB_X:-88}"
    [ "$(pixel_at 300 400)" = fef3c7 ] && break
    [ "$i" -lt 5 ] || fail "the note page does not show"
  done
  xdotool mousemove 300 400 click 1 key ctrl+End type --delay 10 "$1"
}
alert() {  # SERVER MACHINE: posted as a detector posts it
  curl -sf -X POST "$1/alert" -H 'Content-Type: application/json' -d "{\"topic\": \"fo-room\", \"token\": \"fo-token\",
    \"machine\": \"$2\", \"alert_key\": \"face_verify\", \"message\": \"请完成人脸验证（$2）\", \"countdown\": 60}" \
    >/dev/null || fail "posting $2's alert"
}
shown() { wait_until "$1" grep -qs "收到报警 #[0-9]*: $2" "$log"; }

# While A serves: a note line and an alert.
type_in_note "line typed before the failover"
wait_until 5 note_has "$node_a" "line typed before the failover" || fail "the first line did not reach node A"
alert "$node_a" 直播机A
shown 5 直播机A || fail "直播机A's alert was not shown"
tab "${ALERT_TAB_X:-25}"
sleep 0.7  # the program's alert and note polls are held by A again
shot before_kill

kill -KILL "$node_a_pid"
killed=$(date +%s%N)
sleep 0.3
shot right_after_kill

# The alert channel: an alert posted to B is shown once, the one before the kill not again.
posted=$(date +%s%N)
alert "$node_b" 直播机B
shown 5 直播机B || fail "直播机B's alert, posted to node B after the kill, was not shown"
echo "failover e2e: an alert posted to node B $(ms_since "$killed") ms after the kill was shown $(ms_since "$posted") ms later"
grep -qs "报警通道改用服务器 $node_b" "$log" || fail "the log does not say the channel went on with node B"
viewer_of() { grep -a "name=$1&" "$work/browser_args.txt" | sed -n 's/.*[?&]sid=\([^&]*\).*/\1/p' | head -1; }
b_viewer_opened() { [ -n "$(viewer_of %E7%9B%B4%E6%92%AD%E6%9C%BAB)" ]; }
wait_until 5 b_viewer_opened || fail "直播机B's viewer page was not opened"
curl -s "$node_b/rd/sessions?topic=fo-room&token=fo-token" | grep -qF "\"$(viewer_of %E7%9B%B4%E6%92%AD%E6%9C%BAB)\"" \
  || fail "直播机B's session is not on node B"
[ "$(wc -l <"$work/browser_args.txt")" -eq 2 ] || fail "expected two viewer pages: $(cat "$work/browser_args.txt")"
shot channel_after_failover

# The note: a line typed after the kill is stored once through B, beside the earlier one.
typed=$(date +%s%N)
type_in_note " and a line typed after it"
wait_until 5 note_has "$node_b" "and a line typed after it" || fail "the line typed after the kill did not reach node B"
echo "failover e2e: a note line typed after the kill was on node B $(ms_since "$typed") ms after the first key"
state=$(note "$node_b")
[ "$(occurrences "line typed before the failover" <<<"$state")" -eq 1 ] || fail "first line lost or doubled: $state"
[ "$(occurrences "and a line typed after it" <<<"$state")" -eq 1 ] || fail "second line lost or doubled: $state"

# A second device saves through B (the texts here hold no quote or backslash).
field() { sed -n "s/.*\"$1\": *\"\{0,1\}\([^\",}]*\).*/\1/p"; }  # NAME: a plain field of one JSON object
second=$(printf '{"topic": "fo-room", "token": "fo-token", "device_id": "dev-2", "device_name": "设备乙", "base_rev": %s, "base_store": "%s", "text": "%s\\nline of a second device"}' \
  "$(field rev <<<"$state")" "$(field store <<<"$state")" "$(field text <<<"$state")")
second_rev=$(curl -sf -X POST "$node_b/note/shared/save" -H 'Content-Type: application/json' -d "$second" | field rev) \
  || fail "the second device could not save through node B"
[ -n "$second_rev" ] || fail "the second device's save gave no revision"
sleep 1  # the program's note poll, on B now, brings the line to its page
shot note_after_failover
# Typed after it at the end of the page: saved on that revision as it stands, nothing merged,
# which it is only when the page had the second device's line.
type_in_note " (seen)"
wait_until 5 note_has "$node_b" "(seen)" || fail "the text typed after the second device's line did not reach node B"
newest=$(curl -s "$node_b/note/shared/history?topic=fo-room&token=fo-token&limit=1" \
  | grep -o '"base_rev": *[0-9]*, *"merged": *[a-z]*' | head -1 | tr -d ' ')
[ "$newest" = "\"base_rev\":$second_rev,\"merged\":false" ] \
  || fail "the page did not save on the second device's revision $second_rev: $newest"
state=$(note "$node_b")
[ "$(occurrences "line of a second device (seen)" <<<"$state")" -eq 1 ] || fail "the second device's line: $state"

# Nothing shown twice, nothing lost; the channel line never said the channel was lost.
[ "$(grep -ac "收到报警 #" "$log")" -eq 2 ] || fail "expected two alerts shown: $(grep -a "收到报警 #" "$log")"
history=$(cat "$work/app/alert_history.json")
for m in 直播机A 直播机B; do
  [ "$(occurrences "\"machine\": \"$m\"" <<<"$history")" -eq 1 ] || fail "$m is not in the alert history once: $history"
done
lines=$(grep -ao "主窗口显示 报警通道：.*" "$log")
echo "failover e2e: the window's alert channel line was:"; sed 's/^/  /' <<<"$lines"
! grep -q "正在重新连接\|连接不上" <<<"$lines" || fail "the channel was shown lost while node B served it"
[ "$(tail -1 <<<"$lines")" = "主窗口显示 报警通道：已连接" ] || fail "the channel is not shown connected at the end"
echo "failover e2e: passed"
