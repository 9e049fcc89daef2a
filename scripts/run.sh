#!/usr/bin/env bash
# Sets up, builds Release and starts the client through the launcher, together with a local
# push server (the stand-in for the cloud service) on 127.0.0.1:${PUSH_PORT:-8787}. The room and
# its token are made up on the first run, kept in build/push_room (readable by its owner only),
# handed to the server through its environment, and written into the client's configuration;
# the token is never printed. Without a display it starts a virtual one (Xvfb) for the session.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" build Release -DRECEIVER_BUILD_TESTS=OFF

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

mkdir -p "$root/build/push_data"
PUSH_SERVER_ROOMS="$topic:$token" "$root/build/bin/push_server" --listen "127.0.0.1:$port" --data "$root/build/push_data" \
  >"$root/build/push_server.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do grep -q "listening on" "$root/build/push_server.log" 2>/dev/null && break; sleep 0.1; done
grep -q "listening on" "$root/build/push_server.log" || { echo "run: push server did not start:"; cat "$root/build/push_server.log"; exit 1; }
echo "run: push server on $server, room $topic, its token kept in $room_file (log: build/push_server.log)"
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
exit $exec_status
