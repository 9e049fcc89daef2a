#!/usr/bin/env bash
# scripts/check_includes.sh on a small repository of its own: clean, then with each kind of
# include it must refuse, and with those it must let through.
set -euo pipefail
check=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check_includes.sh
repo=$(mktemp -d)
trap 'rm -rf "$repo"' EXIT
cd "$repo"
git init -q .

mkdir -p lib/include/lib lib/src/deep lib/ui/include/lib_ui app tests/lib tests/app tests/fuzz
echo '#pragma once' > lib/include/lib/api.h
echo '#pragma once' > lib/src/impl.h
echo '#pragma once' > lib/src/deep/inner.h
echo '#pragma once' > lib/ui/include/lib_ui/panel.h
printf '#include "lib/api.h"\n#include "impl.h"\n#include "deep/inner.h"\n' > lib/src/impl.cpp
printf '#include "lib/api.h"\n#include "lib_ui/panel.h"\n#include <vector>\n' > app/main.cpp
echo '#pragma once' > app/local.h
printf '#include "local.h"\n' > app/other.cpp
printf '#include "impl.h"\n#include "deep/inner.h"\n' > tests/lib/impl_test.cpp
printf '#include "impl.h"\n' > tests/fuzz/impl_fuzz.cpp
printf '#include "lib/api.h"\n' > tests/app/app_test.cpp

failures=0
expect() {  # expect <0|1> <what> [text the output must hold]
  local want=$1 what=$2 text=${3:-}
  local out rc=0
  out=$(bash "$check" "$repo" 2>&1) || rc=$?
  if { [ "$want" = 0 ] && [ "$rc" != 0 ]; } || { [ "$want" = 1 ] && [ "$rc" = 0 ]; } ||
     { [ -n "$text" ] && ! grep -qF -- "$text" <<<"$out"; }; then
    echo "FAIL: $what (exit $rc)"; echo "$out"; failures=$((failures + 1))
  else
    echo "ok: $what"
  fi
}

expect 0 "public headers, own private headers, a module's own tests and the fuzz targets"

# Each violation alone, then taken back.
violations=(
  'app/main.cpp|#include "impl.h"|app/main.cpp:4: includes "impl.h", a private header of lib'
  'app/main.cpp|#include "src/deep/inner.h"|app/main.cpp:4: includes "src/deep/inner.h", a private header of lib'
  'app/main.cpp|#include "../lib/src/impl.h"|app/main.cpp:4: includes "../lib/src/impl.h", a private header of lib'
  'app/main.cpp|#include <deep/inner.h>|app/main.cpp:4: includes "deep/inner.h", a private header of lib'
  'tests/app/app_test.cpp|#include "impl.h"|tests/app/app_test.cpp:2: includes "impl.h", a private header of lib'
  'lib/include/lib/api.h|#include "impl.h"|lib/include/lib/api.h:2: includes "impl.h", a private header of lib'
)
for v in "${violations[@]}"; do
  IFS='|' read -r file line text <<<"$v"
  cp "$file" "$file.orig"
  echo "$line" >> "$file"
  expect 1 "$line in $file" "$text"
  mv "$file.orig" "$file"
done
expect 0 "clean again"

[ "$failures" = 0 ] && echo "check_includes_test: all cases passed" || { echo "check_includes_test: $failures failed"; exit 1; }
