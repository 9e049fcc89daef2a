#!/usr/bin/env bash
# Sets up, builds Release and starts the client through the launcher, together with a local
# push server (the stand-in for the cloud service) on 127.0.0.1:${PUSH_PORT:-8787}. The room and
# its token are made up on the first run, kept in build/push_room (readable by its owner only),
# handed to the server through its environment, and written into the client's configuration;
# the token is never printed. Without a display it starts a virtual one (Xvfb) for the session.
#
# The push server serves every device of the room, so it outlives the client: quitting the client
# leaves it running and prints the command that stops it, and the next run reuses a server that
# already answers on the port (one started by hand with the printed command too).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -x "$root/build/bin/main_shell" ]; then
  echo "run: first run: installing packages and building the whole program (Release)."
  echo "run: this takes a while (about 10 minutes on a 2-core machine); later runs only rebuild what changed."
fi
build_started=$(date +%s)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" build Release -DRECEIVER_BUILD_TESTS=OFF
echo "run: build ready ($(( $(date +%s) - build_started )) s)"

# The anchor edition ships the marker beside the application directory.
touch "$root/build/anchor_receiver.marker"

port=${PUSH_PORT:-8787}
server="http://127.0.0.1:$port"
room_file="$root/build/push_room"
if [ ! -s "$room_file" ]; then
  (umask 077
   printf 'room-%s %s\n' "$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')" \
     "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" >"$room_file")
fi
chmod 600 "$room_file"  # also one left by an older run
read -r topic token <"$room_file"
"$root/build/bin/main_shell" --main-shell-worker utils configure_room "$server" "$topic" "$token" "$server"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

pid_file="$root/build/push_server.pid"
# The HTTP status of the room's alert feed on the port ("000": nothing answers), asked through
# bash's own socket (the room and token made above are plain letters, digits and "-"; the token
# stays off every command line).
room_status() {
  local line=""
  if ! exec 3<>"/dev/tcp/127.0.0.1/$port" 2>/dev/null; then echo 000; return; fi
  printf 'GET /alert/poll?topic=%s&token=%s&wait=0 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$topic" "$token" >&3 || true
  IFS= read -r -t 3 line <&3 || true
  exec 3<&- 3>&-
  line=${line#HTTP/* }
  echo "${line%% *}" | grep -E '^[0-9]{3}$' || echo 999
}
stop_hint() {
  if [ -s "$pid_file" ] && kill -0 "$(cat "$pid_file")" 2>/dev/null; then
    echo "kill $(cat "$pid_file")"
  else
    echo "kill \$(pgrep -f 'push_server --listen 127.0.0.1:$port')"
  fi
}

status=$(room_status)
if [ "$status" = "200" ]; then
  echo "run: a push server already answers on $server for room $topic; using it (stop it with: $(stop_hint))"
elif [ "$status" != "000" ]; then
  echo "run: something else answers on $server (HTTP $status for room $topic): it is not this room's push server."
  echo "run: stop it ($(stop_hint)), or choose another port: PUSH_PORT=8788 bash scripts/run.sh"
  exit 1
else
  mkdir -p "$root/build/push_data"
  # In a session of its own: Ctrl+C in this terminal ends the client, not the other devices' server.
  PUSH_SERVER_ROOMS="$topic:$token" setsid "$root/build/bin/push_server" --listen "127.0.0.1:$port" \
    --data "$root/build/push_data" >"$root/build/push_server.log" 2>&1 </dev/null &
  echo $! >"$pid_file"
  for _ in $(seq 1 50); do grep -q "listening on" "$root/build/push_server.log" 2>/dev/null && break; sleep 0.1; done
  if ! grep -q "listening on" "$root/build/push_server.log"; then
    echo "run: push server did not start:"; cat "$root/build/push_server.log"
    if grep -q "is in use" "$root/build/push_server.log"; then
      echo "run: another push server uses build/push_data on another port; stop it first:"
      echo "  kill \$(pgrep -f 'push_server .*--data $root/build/push_data')"
    fi
    exit 1
  fi
  echo "run: push server on $server, room $topic, its token kept in $room_file (log: build/push_server.log)"
fi
token_of_room="\"\$(cut -d' ' -f2 '$room_file')\""
echo "run: raise an alert with:"
echo "  $root/build/bin/detector_sim alert --server $server --topic $topic --token $token_of_room --machine 直播机A --type face_verify --message '请完成人脸验证' --countdown 60"
echo "run: serve this computer's screen as 直播机A to the viewer page it opens with:"
echo "  $root/build/bin/detector_sim serve --server $server --topic $topic --token $token_of_room --machine 直播机A"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export DISPLAY=:77
  Xvfb "$DISPLAY" -screen 0 1600x900x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  pids+=($!)
  sleep 1
  echo "run: no display found; started Xvfb on $DISPLAY"
fi
exec_status=0
"$root/build/bin/main_shell" "$@" || exec_status=$?
echo "run: the client ended; the push server keeps running for the other devices of room $topic."
echo "run: stop it with: $(stop_hint)"
exit $exec_status
