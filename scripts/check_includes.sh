#!/usr/bin/env bash
# A module with a public include folder (<module>/include/, or one deeper such as
# <module>/ui/include/) keeps every other header of its own to itself. Fails, with one line per offending #include, when a file outside the module
# includes one of those private headers, whatever the spelling ("rtc/sdp.h", "src/rtc/sdp.h",
# "../webrtc_remote/src/rtc/sdp.h"). Allowed to include a module's private headers: the
# module's own files outside include/, its suites and benchmarks under tests/<module>/, the
# fuzz targets in tests/fuzz/ (each reads one parser from the inside) and the Windows pass in
# tests/windows/ (each module's Windows units compiled from their folders, tested under wine). A public header may
# include public headers only, since every consumer compiles it.
#
# Usage: check_includes.sh [repository root]   (default: the one holding this script)
# Reads the files git knows of, tracked or not yet added (ignored ones such as build/ left out).
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

files=$(git ls-files --cached --others --exclude-standard |
        grep -E '\.(h|hh|hpp|c|cc|cpp|cxx|mm)$' | grep -v '/node_modules/' | sort -u || true)
modules=$(printf '%s\n' "$files" | awk -F/ '{ for (i = 2; i < NF; i++) if ($i == "include") { print $1; break } }' | sort -u)
if [ -z "$modules" ]; then
  echo "check_includes: no module with an include/ folder found under $root" >&2
  exit 1
fi

# Input: "F <path>" for every file, then grep's "<path>:<line>:<text>" for every #include line.
{
  printf 'F %s\n' $files
  printf '%s\n' "$files" | xargs grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' /dev/null || true
} | awk -v modules="$(echo $modules)" '
# Whether p lies in an include/ folder of its module (at any depth, as ui/include/).
function is_public(p,  a, n, i) {
  n = split(p, a, "/")
  for (i = 2; i < n; i++) if (a[i] == "include") return 1
  return 0
}
# The module whose private part holds p, or "".
function private_of(p,  a) { split(p, a, "/"); return (a[1] in mod && !is_public(p)) ? a[1] : "" }
# Whose private headers the file p may include: its module (tests/<m>/ counts as m), "*" for
# the fuzz targets and the Windows pass, "" for a public header.
function owner(p,  a) {
  split(p, a, "/")
  if (a[1] in mod && is_public(p)) return ""
  if (a[1] == "tests") return (a[2] == "fuzz" || a[2] == "windows") ? "*" : a[2]
  return a[1]
}
# p with "." and ".." segments resolved; "" when it climbs above the root.
function normalize(p,  a, n, i, out, k, seg) {
  n = split(p, a, "/"); k = 0
  for (i = 1; i <= n; i++) {
    if (a[i] == "" || a[i] == ".") continue
    if (a[i] == "..") { if (k == 0) return ""; k--; continue }
    seg[++k] = a[i]
  }
  out = seg[1]
  for (i = 2; i <= k; i++) out = out "/" seg[i]
  return out
}
function header(p) { return p ~ /\.(h|hh|hpp)$/ }
BEGIN { n = split(modules, m, " "); for (i = 1; i <= n; i++) mod[m[i]] = 1; bad = 0 }
$1 == "F" {
  p = $2; known[p] = 1
  if (!header(p)) next
  k = split(p, a, "/"); t = a[1] == "tests" ? a[2] : a[1]
  priv = private_of(p)
  s = ""
  for (i = k; i >= 1; i--) {
    s = (s == "" ? a[i] : a[i] "/" s)
    owned[t SUBSEP s] = 1
    if (priv != "" && index(" " private_spelling[s] " ", " " priv " ") == 0)
      private_spelling[s] = private_spelling[s] " " priv
  }
  next
}
{
  # <path>:<line>:<text>
  file = $0; sub(/:.*/, "", file)
  rest = substr($0, length(file) + 2); line = rest; sub(/:.*/, "", line)
  text = substr(rest, length(line) + 2)
  if (!match(text, /["<][^">]+[">]/)) next
  inc = substr(text, RSTART + 1, RLENGTH - 2)
  own = owner(file)
  if (own == "*") next
  dir = file; sub(/\/[^\/]*$/, "", dir); if (dir == file) dir = ""
  # Found beside the including file: judged by where it lies.
  near = normalize((dir == "" ? "" : dir "/") inc)
  if (near != "" && near in known) {
    pm = private_of(near)
    if (pm != "" && pm != own) {
      printf "%s:%s: includes \"%s\", a private header of %s (use %s/include)\n", file, line, inc, pm, pm
      bad++
    }
    next
  }
  # One of the including module'"'"'s own headers.
  if (own != "" && (own SUBSEP inc) in owned) next
  split(private_spelling[inc], pm_list, " ")
  for (j in pm_list) {
    pm = pm_list[j]
    if (pm != own) {
      printf "%s:%s: includes \"%s\", a private header of %s (use %s/include)\n", file, line, inc, pm, pm
      bad++
    }
  }
}
END {
  if (bad) { printf "check_includes: %d include(s) of another module'"'"'s private header\n", bad; exit 1 }
}'
echo "check_includes: every include outside a module reaches its public headers only ($(echo $modules | wc -w) modules)"
