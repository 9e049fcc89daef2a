#!/usr/bin/env bash
# Cross-builds the Windows core with mingw-w64 and runs its test programs under wine (run by
# scripts/test.sh after the Linux passes). A fresh wine prefix is set up once per run and its
# wine server kept running across the test programs, which ctest runs one per program; the
# cases are counted from the programs' XML reports. Uses $DISPLAY (wine's windows, GDI) or a
# virtual display of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

echo "== Windows core: cross build, tests under wine"
win_start=$(date +%s)
"$root/scripts/build.sh" build-win Debug -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake"
build_end=$(date +%s)

cleanup=()
trap 'for c in "${cleanup[@]}"; do eval "$c"; done' EXIT
if [ -z "${DISPLAY:-}" ]; then
  export DISPLAY=:92
  Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  cleanup+=("kill $! 2>/dev/null || true")
  for _ in $(seq 1 50); do [ -e /tmp/.X11-unix/X92 ] && break; sleep 0.1; done
fi
# A private sound server whose default source plays a 440 Hz tone: wine's WASAPI devices are
# its sink and sources (without it the microphone test is skipped).
if pulse_env=$(bash "$root/tests/support/start_pulse.sh" --mic --watch $$); then
  eval "$pulse_env"
  cleanup+=('bash "$root/tests/support/start_pulse.sh" --stop')
else
  echo "no sound server: the WASAPI microphone test will be skipped"
fi
export WINEPREFIX
WINEPREFIX=$(mktemp -d)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup+=('wineserver -k 2>/dev/null || true' 'rm -rf "$WINEPREFIX"')
# The server outlives the commands that start it: it must not hold their output open.
wineserver -p </dev/null >/dev/null 2>&1
wineboot -i </dev/null >/dev/null 2>&1
prefix_end=$(date +%s)

reports="$root/build-win/test-reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0
GTEST_OUTPUT="xml:Z:$reports/" ctest --test-dir build-win --output-on-failure -j "$jobs" -L windows || status=$?

# (wine maps the host root to Z:, which the programs need to see an absolute path.)
# Cases of every program: run, failed, skipped.
read -r total failed skipped < <(cat "$reports"/*.xml | awk '
  /<testsuites / { if (match($0, / tests="[0-9]+"/)) t += substr($0, RSTART + 8, RLENGTH - 9)
                   if (match($0, / failures="[0-9]+"/)) f += substr($0, RSTART + 11, RLENGTH - 12) }
  /result="skipped"/ { s++ }
  END { print t + 0, f + 0, s + 0 }')
end=$(date +%s)
echo "== Windows pass: $total tests, $((total - failed - skipped)) passed, $skipped skipped, $failed failed;" \
     "$((end - win_start)) s (build $((build_end - win_start)) s, wine prefix $((prefix_end - build_end)) s," \
     "tests $((end - prefix_end)) s)"
[ "$status" -eq 0 ] && [ "$failed" -eq 0 ]
