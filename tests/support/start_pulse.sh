#!/usr/bin/env bash
# Starts a private PulseAudio daemon for tests: its own runtime directory, a socket reachable
# only through that directory and a random cookie, a null sink "receiver_test_sink" as the
# default sink (its monitor is the speaker loopback). Prints the shell assignments a client
# needs, so a caller does
#
#   eval "$(tests/support/start_pulse.sh [--mic] [--watch PID] [--dir DIR])"
#   ... clients find the daemon through PULSE_SERVER and PULSE_COOKIE ...
#   tests/support/start_pulse.sh --stop        # uses PULSE_PID and PULSE_DIR from the env
#
# --mic       also loads a sine source "receiver_test_mic" (440 Hz) and makes it the default
#             source; without it the default source is the sink's monitor, i.e. the machine
#             has no microphone.
# --watch PID stops the daemon once process PID has gone (for runners that may be killed).
# --dir DIR   use DIR (created, must not be shared) instead of a fresh temporary directory.
#
# The null sink renders in 2 s steps while nobody asks for less, so a recorder on its monitor
# gets its first data up to about 2 s after it opens; from then on every 20 ms.
#
# Printed: PULSE_SERVER, PULSE_COOKIE, PULSE_PID, PULSE_DIR, PULSE_SINK_NAME and, with --mic,
# PULSE_SOURCE_NAME. Works as root (the daemon warns but runs in per-user mode) and without a
# D-Bus session. Exit status 0 on success; on failure the daemon log goes to stderr.
set -euo pipefail

# True while the process runs (a zombie that nobody reaps yet does not count).
alive() {
  local state
  state="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null || true)"
  [[ -n "$state" && "$state" != Z && "$state" != X ]]
}

stop_daemon() {
  local pid="${PULSE_PID:-}" dir="${PULSE_DIR:-}"
  if [[ -n "$pid" ]] && alive "$pid"; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
    if alive "$pid"; then kill -9 "$pid" 2>/dev/null || true; fi
  fi
  if [[ -n "$dir" && -f "$dir/.receiver_pulse" ]]; then rm -rf "$dir"; fi
}

mic=0
watch_pid=""
dir=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --stop) stop_daemon; exit 0 ;;
    --mic) mic=1 ;;
    --watch) watch_pid="$2"; shift ;;
    --dir) dir="$2"; shift ;;
    *) echo "start_pulse.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

command -v pulseaudio >/dev/null || { echo "start_pulse.sh: pulseaudio is not installed" >&2; exit 1; }
command -v pactl >/dev/null || { echo "start_pulse.sh: pactl is not installed" >&2; exit 1; }

if [[ -z "$dir" ]]; then
  dir="$(mktemp -d "${TMPDIR:-/tmp}/receiver-pulse.XXXXXX")"
else
  mkdir -p "$dir"
fi
chmod 700 "$dir"
touch "$dir/.receiver_pulse"
mkdir -p "$dir/home" "$dir/runtime" "$dir/state"
chmod 700 "$dir/runtime"
head -c 256 /dev/urandom > "$dir/cookie"
chmod 600 "$dir/cookie"

sink=receiver_test_sink
socket="$dir/native"
rm -f "$socket"  # left behind by a daemon that was killed; the directory is ours alone
# The daemon gets its own HOME and runtime paths so that it neither reads nor writes the
# user's PulseAudio state; clients only need the socket and the cookie.
env -u PULSE_SERVER -u PULSE_COOKIE \
  HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/home/.config" \
  PULSE_RUNTIME_PATH="$dir/runtime/pulse" PULSE_STATE_PATH="$dir/state" \
  setsid pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no --disable-shm=yes \
    --log-target=stderr --log-level=notice \
    --load="module-null-sink sink_name=$sink sink_properties=device.description=Receiver_Test_Speaker" \
    --load="module-native-protocol-unix socket=$socket auth-anonymous=0 auth-cookie=$dir/cookie auth-cookie-enabled=1" \
    </dev/null >"$dir/daemon.log" 2>&1 &
pid=$!
# Any later failure takes the daemon and the directory with it.
trap 'echo "start_pulse.sh: set-up failed; daemon log:" >&2; cat "$dir/daemon.log" >&2 || true; PULSE_PID=$pid PULSE_DIR=$dir stop_daemon' ERR

export PULSE_SERVER="unix:$socket" PULSE_COOKIE="$dir/cookie"
ready=0
for _ in $(seq 100); do
  if ! alive "$pid"; then break; fi
  if pactl info >/dev/null 2>&1; then ready=1; break; fi
  sleep 0.1
done
if [[ $ready -ne 1 ]]; then
  echo "start_pulse.sh: the daemon did not come up; its log:" >&2
  cat "$dir/daemon.log" >&2 || true
  PULSE_PID=$pid PULSE_DIR=$dir stop_daemon
  exit 1
fi

pactl set-default-sink "$sink" >/dev/null
if [[ $mic -eq 1 ]]; then
  pactl load-module module-sine-source source_name=receiver_test_mic frequency=440 rate=48000 \
    source_properties=device.description=Receiver_Test_Microphone >/dev/null
  pactl set-default-source receiver_test_mic >/dev/null
fi

trap - ERR

if [[ -n "$watch_pid" ]]; then
  # Detached from our stdout so that a caller's $(...) does not wait for the watcher.
  # It waits for the watched process only (the caller may stop and restart the daemon in the
  # same directory meanwhile), then stops the daemon if it still runs and removes the directory.
  setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done
                  if [[ "$(cat /proc/$2/comm 2>/dev/null)" == pulseaudio ]]; then kill "$2"; sleep 1; fi
                  if [[ -f "$3/.receiver_pulse" ]]; then rm -rf "$3"; fi' \
    watcher "$watch_pid" "$pid" "$dir" </dev/null >/dev/null 2>&1 &
fi

printf 'export PULSE_SERVER=%q\n' "unix:$socket"
printf 'export PULSE_COOKIE=%q\n' "$dir/cookie"
printf 'export PULSE_PID=%q\n' "$pid"
printf 'export PULSE_DIR=%q\n' "$dir"
printf 'export PULSE_SINK_NAME=%q\n' "$sink"
if [[ $mic -eq 1 ]]; then printf 'export PULSE_SOURCE_NAME=%q\n' receiver_test_mic; fi
