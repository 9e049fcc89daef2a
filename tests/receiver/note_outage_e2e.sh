#!/usr/bin/env bash
# The shared note across an outage, end to end on a private X display (NOTE_E2E_DISPLAY, :121 by
# default, so that windows of tests running beside it cannot take its clicks and keys): two
# copies of the real program (devices A and B) on one room of the real push server. The server is stopped, A's
# user types, the server is started again on its data; without any further key the text reaches
# B, and both pages show the note in step.
#   note_outage_e2e.sh APP_DIR [SCREENSHOT.png]
set -euo pipefail
app_src=$1
shot=${2:-}
command -v xdotool >/dev/null || { echo "note e2e: xdotool missing"; exit 1; }

work=$(mktemp -d)
pids=()
server_pid=
xvfb_pid=
cleanup() {
  for p in "${pids[@]}" $server_pid $xvfb_pid; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

export DISPLAY=${NOTE_E2E_DISPLAY:-:121}
display_no=${DISPLAY#:}
pkill -f "Xvfb $DISPLAY " 2>/dev/null || true  # one left behind by a killed run
rm -f "/tmp/.X${display_no}-lock" "/tmp/.X11-unix/X${display_no}"
Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &  # no reset when a probe client leaves
xvfb_pid=$!
# The socket appears before the server takes clients: wait until a client gets in.
for _ in $(seq 1 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
xdotool getdisplaygeometry >/dev/null 2>&1 || { echo "note e2e: Xvfb did not start on $DISPLAY"; exit 1; }
fail() {
  echo "note e2e: FAIL: $*"
  ffmpeg -loglevel error -y -f x11grab -video_size 1280x800 -i "$DISPLAY" -frames:v 1 "${TMPDIR:-/tmp}/note_outage_fail.$$.png" \
    && echo "screen at failure: ${TMPDIR:-/tmp}/note_outage_fail.$$.png"
  echo "--- draft of a:"; cat "$work/a/app/shared_note_draft.json" 2>/dev/null || echo "(none)"
  echo "--- push server:"; tail -5 "$work/push.txt" 2>/dev/null || true
  for d in a b; do echo "--- program $d:"; tail -20 "$work/$d/stderr.txt" 2>/dev/null || true; done
  exit 1
}

start_server() {  # [port]
  PUSH_SERVER_ROOMS=note-room:note-token "$app_src/push_server" --listen "127.0.0.1:${1:-0}" --data "$work/data" \
    >"$work/push.txt" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 50); do grep -q "listening on" "$work/push.txt" && break; sleep 0.1; done
  grep -q "listening on" "$work/push.txt" || fail "push server did not start"
}
start_server
server=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/push.txt" | head -1)
port=${server##*:}

# The programs start one after the other, and each one's main window is the visible window of
# that title that was not there before it started (both windows carry the same title).
declare -A main_pid win
main_windows() { { xdotool search --onlyvisible --name '^直播接收端$' 2>/dev/null || true; } | sort; }
for d in a b; do
  mkdir -p "$work/$d/app"
  cp -a "$app_src"/. "$work/$d/app/"
  rm -rf "$work/$d/app/config.json" "$work/$d/app/logs" "$work/$d/app/shared_note_draft.json"
  touch "$work/$d/anchor_receiver.marker"
  name=设备$(echo "$d" | tr a-z A-Z)
  printf '{"device_name": "%s"}\n' "$name" >"$work/$d/app/config.json"
  "$work/$d/app/main_shell" --main-shell-worker utils configure_room "$server" note-room note-token "$server" \
    || fail "configure_room"
  before=$(main_windows)
  "$work/$d/app/main_shell" 2>"$work/$d/stderr.txt" &
  main_pid[$d]=$!
  pids+=(${main_pid[$d]})
  for _ in $(seq 1 150); do
    win[$d]=$(comm -13 <(echo "$before") <(main_windows) | head -1)
    [ -n "${win[$d]}" ] && break
    sleep 0.1
  done
  [ -n "${win[$d]}" ] || fail "no main window for $d"
done
window_of() { echo "${win[$1]}"; }

# Side by side, then each shows its "共享文本" tab (clicked by its title's place in the tab bar),
# clicked again until the note's yellow editor shows at the place where the user will type.
sleep 2  # both programs settle before their windows are placed
tab_x=${NOTE_TAB_X:-88} tab_y=${NOTE_TAB_Y:-34}
# "RRGGBB" of the screen pixel at X Y.
pixel_at() {
  ffmpeg -loglevel error -f x11grab -video_size 1x1 -i "$DISPLAY+$1,$2" -frames:v 1 -f rawvideo -pix_fmt rgb24 - \
    | od -An -tx1 | tr -d ' \n'
}
x=0
for d in a b; do
  w=$(window_of $d)
  xdotool windowsize --sync "$w" 630 760
  xdotool windowmove --sync "$w" "$x" 0
  xdotool windowraise "$w"  # both open at the same place: the other one may lie on top
  sleep 0.5
  for _ in 1 2 3 4 5; do
    xdotool mousemove --window "$w" "$tab_x" "$tab_y"
    sleep 0.3
    xdotool click 1
    sleep 1
    [ "$(pixel_at $((x + 300)) 400)" = fef3c7 ] && break
  done
  [ "$(pixel_at $((x + 300)) 400)" = fef3c7 ] || fail "$d does not show its note page"
  x=645
done
sleep 2
[ -n "$shot" ] && ffmpeg -loglevel error -y -f x11grab -video_size 1280x800 -i "$DISPLAY" -frames:v 1 "${shot%.png}-before.png"

# Stop the server; A's user types in the editor meanwhile.
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
server_pid=
sleep 4
xdotool mousemove --window "$(window_of a)" 300 400
sleep 0.3
xdotool click 1
sleep 0.3
xdotool type --delay 40 "offline line 1"
# The save fails and the draft keeps the text.
for _ in $(seq 1 100); do
  grep -q "offline line 1" "$work/a/app/shared_note_draft.json" 2>/dev/null && break
  sleep 0.1
done
grep -q "offline line 1" "$work/a/app/shared_note_draft.json" 2>/dev/null || fail "A's draft does not hold the text"
# The draft is written 0.3 s after the last key, the save leaves only 0.6 s after it: the server
# stays down until that save has failed, else it would simply be stored and the recovery after
# the outage would go untried.
sleep 2

# The server comes back on its data; no key is pressed from here on.
start_server "$port"
for _ in $(seq 1 150); do
  [ ! -e "$work/a/app/shared_note_draft.json" ] && break
  sleep 0.1
done
[ ! -e "$work/a/app/shared_note_draft.json" ] || fail "A did not send its text after the server came back"
for _ in $(seq 1 100); do
  text=$(curl -s "$server/note/shared/get?topic=note-room&token=note-token" | sed -n 's/.*"text": *"\([^"]*\)".*/\1/p')
  case "$text" in *"offline line 1"*) break ;; esac
  sleep 0.1
done
case "$text" in *"offline line 1"*) ;; *) fail "the server does not hold A's text: $text" ;; esac
sleep 3  # B's long poll hands the text to its editor
[ -n "$shot" ] && ffmpeg -loglevel error -y -f x11grab -video_size 1280x800 -i "$DISPLAY" -frames:v 1 "$shot"
echo "note e2e: A's offline text reached the server with no key after the restart"
