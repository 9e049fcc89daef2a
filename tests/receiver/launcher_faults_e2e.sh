#!/usr/bin/env bash
# The real program against start-up faults, from a copy of the application directory:
#  1. an older configuration (cloud and more keys, no remote_policy) starts and is completed;
#  2. a 400 KB configuration of nested brackets is set aside and the program starts;
#  3. SIGTERM ends the program with status 0, and logs/receiver.log holds the start-up lines;
#  4. a stale DISPLAY takes the headless path: a trace on standard error, status 0.
set -euo pipefail
app_src=$1
[ -n "${DISPLAY:-}" ] || { echo "e2e: DISPLAY is not set"; exit 1; }
command -v xdotool >/dev/null || { echo "e2e: xdotool missing"; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() { [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/app"
cp -a "$app_src"/. "$work/app/"
touch "$work/anchor_receiver.marker"
fail() { echo "e2e: FAIL: $*"; echo "--- stderr:"; cat "$work/stderr.txt" 2>/dev/null || true; exit 1; }

fresh() { rm -rf "$work/app/config.json" "$work/app"/config.json.bad-* "$work/app/logs"; }

wait_window() {
  for _ in $(seq 1 100); do
    id=$(xdotool search --onlyvisible --pid "$pid" --name "^直播接收端\$" 2>/dev/null | head -1 || true)
    [ -n "$id" ] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Starts the program, waits for its window, ends it with SIGTERM; fails unless it exits 0.
start_and_terminate() {
  "$work/app/main_shell" 2>"$work/stderr.txt" &
  pid=$!
  wait_window || fail "$1: main window did not appear"
  kill -TERM "$pid"
  status=0
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  wait "$pid" || status=$?
  pid=""
  [ "$status" -eq 0 ] || fail "$1: exit status $status after SIGTERM"
}

# 1. Older configuration.
fresh
cat >"$work/app/config.json" <<'JSON'
{"cloud": {"server": "http://127.0.0.1:9", "topic": "room", "token": "t"}, "receiver_mode": "anchor",
 "alert_display_mode": "bubble", "auto_remote_on_alert": true, "remote_connect_mode": "auto", "remote_quality": "clear"}
JSON
start_and_terminate "older configuration"
grep -q '"remote_policy": "auto"' "$work/app/config.json" || fail "older configuration was not completed"
echo "e2e: older configuration completed"

# 3. (with 1) the log holds the start-up and stop lines.
grep -q "直播接收端 started" "$work/app/logs/receiver.log" || fail "log lacks the start-up line"
grep -q "直播接收端 stopped" "$work/app/logs/receiver.log" || fail "log lacks the stop line"
echo "e2e: SIGTERM ends with status 0, log written"

# 2. Deeply nested configuration.
fresh
python3 -c 'import sys; sys.stdout.write("[" * 204800 + "]" * 204800)' >"$work/app/config.json"
start_and_terminate "nested configuration"
ls "$work/app"/config.json.bad-* >/dev/null 2>&1 || fail "nested configuration was not set aside"
[ "$(stat -c %s "$work/app"/config.json.bad-*)" -eq 409600 ] || fail "set-aside file is not whole"
echo "e2e: nested configuration set aside"

# 4. Stale display.
fresh
status=0
DISPLAY=:9876 timeout 30 "$work/app/main_shell" 2>"$work/stderr.txt" || status=$?
[ "$status" -eq 0 ] || fail "stale DISPLAY: exit status $status"
grep -q "cannot open the display" "$work/stderr.txt" || fail "stale DISPLAY: no trace"
echo "e2e: stale DISPLAY takes the headless path"
