#!/usr/bin/env bash
# A burst of five alerts of five computers, on the X display in $DISPLAY, with the real push
# server and program and one remote window allowed: the first computer's viewer page opens, the
# other four wait for the window. Each "知道了" handles the alert shown, and the next one comes
# up at once, oldest first; an alert handled leaves the remote queue, so when the first
# session ends nothing else opens. The history keeps each alert's own state, also after a
# restart. Optional: $ALERT_BURST_SHOTS names a folder for screenshots.
set -euo pipefail
app_src=$1
[ -n "${DISPLAY:-}" ] || { echo "alert burst e2e: DISPLAY is not set"; exit 1; }
command -v xdotool >/dev/null || { echo "alert burst e2e: xdotool missing"; exit 1; }

source "$(dirname "$0")/program_copy.sh"
log="$work/app/logs/receiver.log"
fail() { echo "alert burst e2e: FAIL: $*"; echo "--- program:"; cat "$work/stderr.txt" 2>/dev/null || true;
         echo "--- log:"; cat "$work"/app/logs/*.log 2>/dev/null | grep -av "报警声" | tail -60 || true; exit 1; }
shot() {
  [ -n "${ALERT_BURST_SHOTS:-}" ] || return 0
  ffmpeg -loglevel error -y -f x11grab -video_size "$(xdotool getdisplaygeometry | tr ' ' x)" -i "$DISPLAY" -frames:v 1 \
    "$ALERT_BURST_SHOTS/$1.png" || true
}

PUSH_SERVER_ROOMS=e2e-room:e2e-token "$work/app/push_server" --listen 127.0.0.1:0 >"$work/push.txt" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do grep -q "listening on" "$work/push.txt" && break; sleep 0.1; done
server=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/push.txt" | head -1)
[ -n "$server" ] || fail "push server did not start"

echo '{"remote_max_windows": 1}' >"$work/app/config.json"
"$work/app/main_shell" --main-shell-worker utils configure_room "$server" e2e-room e2e-token "$server" \
  || fail "configure_room"
cat >"$work/browser.sh" <<SH
#!/bin/sh
printf '%s\n' "\$@" >> "$work/browser_args.txt"
SH
chmod +x "$work/browser.sh"

start_program() {
  BROWSER="$work/browser.sh" "$work/app/main_shell" 2>>"$work/stderr.txt" &
  main_pid=$!
  pids+=($main_pid)
  for _ in $(seq 1 100); do xdotool search --onlyvisible --name '^直播接收端$' >/dev/null 2>&1 && break; sleep 0.1; done
  sleep 1  # the feed's first poll
}
start_program

machines=(直播机A 直播机B 直播机C 直播机D 直播机E)
for m in "${machines[@]}"; do
  "$work/app/detector_sim" alert --server "$server" --topic e2e-room --token e2e-token --machine "$m" \
    --type face_verify --message "请完成人脸验证（$m）" --countdown 60 >/dev/null
done
for _ in $(seq 1 100); do [ "$(grep -ac '收到报警' "$log" 2>/dev/null || true)" -ge 5 ] && break; sleep 0.1; done
for _ in $(seq 1 50); do [ -s "$work/browser_args.txt" ] && break; sleep 0.1; done
sleep 0.5
[ "$(wc -l <"$work/browser_args.txt")" -eq 1 ] || fail "expected one viewer page for the one remote window"
first_url=$(head -1 "$work/browser_args.txt")
case "$first_url" in *"name=%E7%9B%B4%E6%92%AD%E6%9C%BAA&"*) ;; *) fail "the first page is not 直播机A's: $first_url" ;; esac

bubble() { xdotool search --onlyvisible --name '^主播接收端报警$' 2>/dev/null | head -1; }
shown_line() { grep -a "气泡显示报警" "$log" | tail -1; }
handled_count() { grep -ac "已处理$" "$log" || true; }
[ -n "$(bubble)" ] || fail "no bubble"
for _ in $(seq 1 30); do grep -aq "直播机E 排在气泡中，共 4 条等待" "$log" && break; sleep 0.1; done
grep -aq "直播机E 排在气泡中，共 4 条等待" "$log" || fail "the fifth alert does not wait behind four"
shown_line | grep -q "直播机A，剩余" || fail "the bubble does not show the oldest: $(shown_line)"
shot alert_burst_five_bubble_1366x768

# "知道了" is the rightmost button of the bubble's bottom row.
acknowledge() {
  local win; win=$(bubble)
  [ -n "$win" ] || fail "no bubble to acknowledge"
  eval "$(xdotool getwindowgeometry --shell "$win")"
  xdotool mousemove $((X + WIDTH - 60)) $((Y + HEIGHT - 36)) click 1
}
for i in 1 2 3 4 5; do
  before=$(handled_count)
  acknowledge
  for _ in $(seq 1 50); do [ "$(handled_count)" -gt "$before" ] && break; sleep 0.1; done
  [ "$(handled_count)" -eq "$i" ] || fail "click $i handled $(( $(handled_count) - before )) alerts"
  if [ "$i" -lt 5 ]; then
    next=${machines[$i]}
    for _ in $(seq 1 30); do shown_line | grep -q "$next" && break; sleep 0.1; done
    shown_line | grep -q "$next，剩余 .* 秒，另有 $((4 - i)) 条等待" || fail "after click $i: $(shown_line)"
    [ -n "$(bubble)" ] || fail "after click $i the bubble is gone"
    [ "$i" -eq 1 ] && shot alert_burst_after_one_acknowledged_1366x768
  fi
  echo "alert burst e2e: click $i handled one alert"
done
sleep 0.5
[ -z "$(bubble)" ] || fail "the bubble stays after the fifth 知道了"

# The first session ends: nobody waits any more, nothing else opens.
sid=$(printf '%s' "$first_url" | sed -n 's/.*[?&]sid=\([^&]*\).*/\1/p')
curl -s -X POST -H 'Content-Type: application/json' \
  -d "{\"sid\":\"$sid\",\"topic\":\"e2e-room\",\"token\":\"e2e-token\"}" "$server/rd/stop" >/dev/null
sleep 4  # two looks of the session watch
[ "$(wc -l <"$work/browser_args.txt")" -eq 1 ] || fail "viewer pages opened for handled alerts: $(cat "$work/browser_args.txt")"
echo "alert burst e2e: handled alerts left the remote queue"

# The history: five alerts, each handled by its own click, kept across a restart.
kill -TERM "$main_pid"; wait "$main_pid" || true
[ -f "$work/app/alert_history.json" ] || fail "no alert_history.json beside config.json"
start_program
table=$(python3 -c '
import json,sys; a=json.load(open(sys.argv[1]))["alerts"]; print(len(a), sum(1 for e in a if e["handled"]))' "$work/app/alert_history.json")
[ "$table" = "5 5" ] || fail "history after restart: $table (alerts, handled)"
kill -TERM "$main_pid"; status=0; wait "$main_pid" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
echo "alert burst e2e: passed"
