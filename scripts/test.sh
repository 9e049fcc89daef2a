#!/usr/bin/env bash
# Checks that no module includes another's private headers (scripts/check_includes.sh), then
# sets up, builds and runs every test (on a private virtual display), then builds the unit tests
# again with AddressSanitizer + UndefinedBehaviorSanitizer and with ThreadSanitizer and runs them.
# Then cross-builds the Windows core and runs its tests under wine (scripts/test_windows.sh), and
# runs each libFuzzer target briefly. Prints how long each phase took. The builds of the later
# passes start once the Debug build is done and run beside the tests at the lowest priority.
# Tests that need a sound server, a TURN server or a browser start their own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"

echo "== includes: each module's private headers stay inside it"
"$root/scripts/check_includes.sh"

jobs=$(nproc)
# A private virtual display for widget and end-to-end tests.
export DISPLAY=:91
# -noreset: the server would otherwise reset whenever its last client goes, and refuse the
# connection of a test that starts at that moment ("could not connect to display").
Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
for _ in $(seq 1 50); do [ -e /tmp/.X11-unix/X91 ] && break; sleep 0.1; done
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
chmod 700 "$XDG_RUNTIME_DIR"

# Unit suites carry their module's label; end-to-end runs carry "e2e" as well and are left out
# of the sanitizer passes (they drive whole programs and browsers, not our code's threads).
unit_labels='common|push_client|main_shell|anchor_features|shared_note|webrtc_remote|remote_host|receiver|push_server|tools'

phase_start=$SECONDS
phase_end() { echo "== $1: $((SECONDS - phase_start)) s"; phase_start=$SECONDS; }

# The sanitizer builds carry line tables only (-g1): their reports still name functions, files
# and lines, and their objects compile faster than with full debug information.
sanitizer_debug_info=(-DCMAKE_CXX_FLAGS_DEBUG=-g1)

# Later passes' builds, one after the other, at the lowest priority: they take the processor time
# the Debug tests and the sanitizer tests leave idle (most tests wait on timers, sockets and child
# programs), while a test that wants the processor gets it first. Each writes its log and exit
# status to $prebuilt/<name>.{log,status}; a pass waits for its own build before it starts.
prebuilt=$(mktemp -d)
prebuild_pid=
prebuild_all() {
  local name
  renice -n 19 -p "$BASHPID" >/dev/null
  prebuild() {
    local status=0
    name=$1
    shift
    "$@" >"$prebuilt/$name.log" 2>&1 || status=$?  # (a failed build must not end the others)
    echo "$status" >"$prebuilt/$name.status"
  }
  prebuild asan env BUILD_TARGET=unit_tests "$root/scripts/build.sh" build-asan Debug -DRECEIVER_SANITIZE=address \
    -DRECEIVER_BUILD_BENCH=OFF "${sanitizer_debug_info[@]}"
  prebuild tsan env BUILD_TARGET=unit_tests "$root/scripts/build.sh" build-tsan Debug -DRECEIVER_SANITIZE=thread \
    -DRECEIVER_BUILD_BENCH=OFF "${sanitizer_debug_info[@]}"
  prebuild windows "$root/scripts/build.sh" build-win Debug -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake"
  prebuild fuzz env FUZZ_BUILD_ONLY=1 "$root/scripts/fuzz.sh"
}
# Waits for the build NAME of prebuild_all; on failure shows its log and stops the run.
await_prebuilt() {
  while [ ! -e "$prebuilt/$1.status" ]; do
    kill -0 "$prebuild_pid" 2>/dev/null || { echo "== the builds of the later passes stopped before $1"; exit 1; }
    sleep 1
  done
  if [ "$(cat "$prebuilt/$1.status")" != 0 ]; then
    echo "== $1 build failed:"
    tail -100 "$prebuilt/$1.log"
    exit 1
  fi
}

echo "== build and run all tests"
"$root/scripts/build.sh" build Debug
phase_end "Debug build"
set -m  # the builds get a process group of their own, ended as a whole if this run stops early
prebuild_all </dev/null &
prebuild_pid=$!
set +m
trap 'kill $xvfb_pid 2>/dev/null || true; kill -- -"$prebuild_pid" 2>/dev/null || true; rm -rf "$prebuilt"' EXIT
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
phase_end "Debug tests (the ASan build began beside them)"

echo "== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
await_prebuilt asan
phase_end "ASan build, rest"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
LSAN_OPTIONS=suppressions="$root/tests/support/lsan.supp" \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L "$unit_labels" -LE e2e --timeout 600
phase_end "ASan tests"

echo "== unit tests under ThreadSanitizer"
await_prebuilt tsan
phase_end "TSan build, rest"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/support/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L "$unit_labels" -LE e2e --timeout 600
phase_end "TSan tests"

echo "== Windows core under wine"
await_prebuilt windows
phase_end "Windows build, rest"
"$root/scripts/test_windows.sh"
phase_end "Windows pass"

echo "== libFuzzer targets, a short run of each (scripts/fuzz.sh SECONDS for longer runs)"
await_prebuilt fuzz
phase_end "fuzz build, rest"
FUZZ_JOBS=$jobs "$root/scripts/fuzz.sh" 12
phase_end "fuzz run"
echo "== all passes: $SECONDS s"
