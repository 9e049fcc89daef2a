#!/usr/bin/env bash
# Sets up, builds Release and starts the client through the launcher. Without a display it
# starts a virtual one (Xvfb) for the session.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" build Release -DRECEIVER_BUILD_TESTS=OFF

# The anchor edition ships the marker beside the application directory.
touch "$root/build/anchor_receiver.marker"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export DISPLAY=:77
  Xvfb "$DISPLAY" -screen 0 1600x900x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
  sleep 1
  echo "run: no display found; started Xvfb on $DISPLAY"
fi
exec_status=0
"$root/build/bin/main_shell" "$@" || exec_status=$?
exit $exec_status
