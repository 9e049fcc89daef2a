#!/usr/bin/env bash
# Runs the real program from a copy of the application directory on the X display in $DISPLAY:
#  1. the main window "直播接收端" appears, the anchor features write config.json, Ctrl+Q ends
#     the program with status 0;
#  2. configured for a room, the idle program serves remote viewers without having mapped the
#     remote-desktop stack (GStreamer, FFmpeg, OpenCV): that comes with the first session;
#  3. without receiver.so the launcher writes the trace, shows the error dialog "直播接收端",
#     and ends with status 0 once the dialog is dismissed.
set -euo pipefail
app_src=$1
[ -n "${DISPLAY:-}" ] || { echo "e2e: DISPLAY is not set"; exit 1; }
command -v xdotool >/dev/null || { echo "e2e: xdotool missing"; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/app"
cp -a "$app_src"/. "$work/app/"
rm -f "$work/app/config.json"
rm -rf "$work/app/logs"
touch "$work/anchor_receiver.marker"

# Waits for a top-level window with exactly this title; prints its id.
wait_window() {
  local id=""
  for _ in $(seq 1 100); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

fail() { echo "e2e: FAIL: $*"; echo "--- stderr:"; cat "$work/stderr.txt" 2>/dev/null || true; exit 1; }

# 1. Normal start.
"$work/app/main_shell" 2>"$work/stderr.txt" &
pid=$!
win=$(wait_window "直播接收端") || fail "main window did not appear"
for _ in $(seq 1 50); do [ -f "$work/app/config.json" ] && break; sleep 0.1; done
grep -q '"receiver_mode": "anchor"' "$work/app/config.json" || fail "config.json not written by the features"
# The window may show before it takes keys: press again until the program has gone.
for _ in $(seq 1 20); do
  xdotool windowfocus --sync "$win" key ctrl+q 2>/dev/null || true
  for _ in $(seq 1 10); do kill -0 "$pid" 2>/dev/null || break 2; sleep 0.1; done
done
status=0; wait "$pid" || status=$?; pid=""
[ "$status" -eq 0 ] || fail "exit status $status after quit"
echo "e2e: main window shown, configuration saved, quit with status 0"

# 2. Idle with a room: the remote host polls for viewers (here a server that refuses), and no
#    library of the remote-desktop stack is in the process.
"$work/app/main_shell" --main-shell-worker utils configure_room http://127.0.0.1:9 e2e-room e2e-token \
  http://127.0.0.1:9 >/dev/null 2>&1 || fail "configure_room failed"
"$work/app/main_shell" 2>"$work/stderr.txt" &
pid=$!
wait_window "直播接收端" >/dev/null || fail "main window did not appear with a room"
sleep 1
heavy=$(grep -oE '/lib(gst[a-z]*-1\.0|avcodec|avutil|swscale|opencv_[a-z]+|webrtc_remote)\.so[.0-9]*' "/proc/$pid/maps" | sort -u | tr '\n' ' ' || true)
kill -TERM "$pid"
status=0; wait "$pid" || status=$?; pid=""
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
grep -q "for viewers through http://127.0.0.1:9" "$work/app/logs/receiver.log" || fail "the remote host did not start"
[ -z "$heavy" ] || fail "the idle program has mapped $heavy"
echo "e2e: idle program serving viewers, no remote-desktop library mapped"

# 3. Business module missing.
rm "$work/app/receiver.so"
"$work/app/main_shell" 2>"$work/stderr.txt" &
pid=$!
dialog=$(wait_window "直播接收端") || fail "error dialog did not appear"
grep -q "未找到 receiver（业务代码缺失），请重新下载完整安装包" "$work/stderr.txt" || fail "trace lacks the failure text"
xdotool windowfocus --sync "$dialog" key Return
status=0; wait "$pid" || status=$?; pid=""
[ "$status" -eq 0 ] || fail "exit status $status after the dialog"
echo "e2e: missing module reported in the dialog, status 0"
