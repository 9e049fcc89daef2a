#!/usr/bin/env bash
# Cross-builds the Windows core with mingw-w64 and runs its tests under wine, in a fresh wine
# prefix set up once; the wine server stays up between the test programs (one start-up instead
# of one per test) and is ended with the pass. Kept apart from scripts/test.sh until every one
# of its tests has passed under wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

echo "== Windows core: cross build, tests under wine"
win_start=$(date +%s)
"$root/scripts/build.sh" build-win Debug -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake"
export WINEPREFIX
WINEPREFIX=$(mktemp -d)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
wineboot -i >/dev/null 2>&1
wineserver -p
ctest --test-dir build-win --output-on-failure -j "$jobs" -L windows --timeout 300 | tee build-win/ctest.log
wineserver -k || true
echo "== Windows pass: $(grep -E 'tests passed' build-win/ctest.log) in $(( $(date +%s) - win_start )) s"
