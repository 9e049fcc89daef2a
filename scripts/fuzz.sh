#!/usr/bin/env bash
# Builds the libFuzzer targets (clang; ASan + UBSan) in build-fuzz and runs each for SECONDS
# (default 30) on a scratch copy of its seed corpus (tests/fuzz/corpus/<target>/), FUZZ_JOBS
# targets at a time (default 1). Inputs that fail land in build-fuzz/artifacts/, each target's
# output in build-fuzz/logs/. Prints a line per target and one closing line:
#   fuzz: N targets, R runs, C crashes
# and exits non-zero when anything crashed or a target could not run.
#   [FUZZ_JOBS=2] [FUZZ_TARGETS="a b"] scripts/fuzz.sh [SECONDS]
# FUZZ_BUILD_ONLY=1 builds the targets and runs none.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
jobs=${FUZZ_JOBS:-1}
build="$root/build-fuzz"

# -O1 with line tables: fast to build, and crash reports still name files and lines.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_FLAGS="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" \
  -DRECEIVER_SANITIZE=fuzzer -DRECEIVER_BUILD_TESTS=OFF -DRECEIVER_BUILD_BENCH=OFF >/dev/null || exit 1
cmake --build "$build" -j "$(nproc)" --target fuzz_targets || exit 1
[ -n "${FUZZ_BUILD_ONLY:-}" ] && exit 0

mkdir -p "$build/artifacts" "$build/logs"
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Runs one target; leaves "<runs> <exit status>" in $results/<name>.
run_target() {
  local exe=$1 name=$2
  local work seeds log rc n
  work=$(mktemp -d)
  seeds="$root/tests/fuzz/corpus/$name"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  log="$build/logs/$name.log"
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "$work" >"$log" 2>&1
  rc=$?
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "${n:-0} $rc" >"$results/$name"
  rm -rf "$work"
}

names=()
for exe in "$build"/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  name=${name#fuzz_}
  if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  names+=("$name")
  run_target "$exe" "$name" &
done
wait

targets=0 runs=0 crashes=0
for name in "${names[@]}"; do
  read -r n rc <"$results/$name" 2>/dev/null || { n=0; rc=1; }
  targets=$((targets + 1))
  runs=$((runs + n))
  if [ "$rc" -ne 0 ]; then
    crashes=$((crashes + 1))
    echo "fuzz: $name failed (exit $rc), see $build/logs/$name.log" >&2
    tail -30 "$build/logs/$name.log" >&2
  fi
  echo "fuzz: $name: $n runs in $seconds s"
done
echo "fuzz: $targets targets, $runs runs, $crashes crashes"
[ "$crashes" -eq 0 ] && [ "$targets" -gt 0 ]
