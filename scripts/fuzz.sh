#!/usr/bin/env bash
# Builds the libFuzzer targets (clang; ASan + UBSan) in build-fuzz and runs each for SECONDS
# (default 30) on a scratch copy of its seed corpus (tests/fuzz/corpus/<target>/). Inputs that
# fail land in build-fuzz/artifacts/. Prints one closing line:
#   fuzz: N targets, R runs, C crashes
# and exits non-zero when anything crashed or a target could not run.
#   scripts/fuzz.sh [SECONDS]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
build="$root/build-fuzz"

# Optimised, with line tables only (added per target): see cmake/ProjectTargets.cmake.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DRECEIVER_SANITIZE=fuzzer -DRECEIVER_BUILD_TESTS=OFF -DRECEIVER_BUILD_BENCH=OFF >/dev/null || exit 1
cmake --build "$build" -j "$(nproc)" --target fuzz_targets || exit 1

mkdir -p "$build/artifacts" "$build/logs"
targets=0 runs=0 crashes=0
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for exe in "$build"/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  name=${name#fuzz_}
  work=$(mktemp -d)
  seeds="$root/tests/fuzz/corpus/$name"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  log="$build/logs/$name.log"
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "$work" >"$log" 2>&1
  rc=$?
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  targets=$((targets + 1))
  runs=$((runs + ${n:-0}))
  if [ $rc -ne 0 ]; then
    crashes=$((crashes + 1))
    echo "fuzz: $name failed (exit $rc), see $log" >&2
    tail -30 "$log" >&2
  fi
  echo "fuzz: $name: ${n:-0} runs in ${seconds} s"
  rm -rf "$work"
done
echo "fuzz: $targets targets, $runs runs, $crashes crashes"
[ "$crashes" -eq 0 ] && [ "$targets" -gt 0 ]
