#!/usr/bin/env bash
# Runs a command inside a private network namespace whose UDP traffic passes an emulated link
# (tools/link_emulator): delay with jitter, random loss, a rate cap with a drop-tail buffer.
#
#   tests/support/emulated_link.sh [--emulator PATH] [--link SETTINGS [--match IPTABLES-MATCH]]...
#                                  [--queue-maxlen N] [--keep-ipv6] [--no-realtime] -- COMMAND [ARGS...]
#
# Each --link starts one emulator on its own queue (0, 1, ...) for the packets that its --match
# selects in the namespace's OUTPUT chain (default: "-p udp", all UDP); every packet crosses one
# link once. SETTINGS are the emulator's words, e.g. "delay=40ms jitter=5ms loss=1% rate=8mbit
# buffer=50ms seed=7". Without --link, one link with no impairment carries all UDP.
# The namespace has lo (127.0.0.1), and 127.0.0.2/32 and 192.0.2.1/32 on an ifb device with the
# default route (candidates for ICE: libnice's and Chromium's);
# IPv6 is off there unless --keep-ipv6, so no traffic can go round the links. The emulators run
# with real-time priority (SCHED_FIFO 10; they sleep between packets) so that a busy machine
# does not stretch the delays they set, unless --no-realtime.
#
# COMMAND runs as root inside the namespace with:
#   LINK_EMULATOR   the emulator program (its "ctl" subcommand talks to a link)
#   LINK_CONTROL    the control socket of the first link; LINK_CONTROL_<i> of link i
#   LINK_NETNS      the namespace's name
# e.g.  "$LINK_EMULATOR" ctl "$LINK_CONTROL" set loss=5%   or   ... ctl "$LINK_CONTROL" stats
#
# Exits with COMMAND's status; 77 when it cannot run here (not root, no network namespaces, no
# nfnetlink_queue), so ctest can count it as skipped. Everything is removed at the end, also on
# failure or interruption.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
emulator=""
queue_maxlen=65536
keep_ipv6=0
realtime=(--realtime)
links=()
matches=()

skip() { echo "emulated_link: SKIP: $*" >&2; exit 77; }
usage() { sed -n '2,29p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }

while [ $# -gt 0 ]; do
  case "$1" in
    --emulator) emulator=$2; shift 2 ;;
    --link) links+=("$2"); matches+=("-p udp"); shift 2 ;;
    --match)
      [ ${#links[@]} -gt 0 ] || { echo "emulated_link: --match follows a --link" >&2; exit 2; }
      matches[${#matches[@]}-1]=$2; shift 2 ;;
    --queue-maxlen) queue_maxlen=$2; shift 2 ;;
    --keep-ipv6) keep_ipv6=1; shift ;;
    --no-realtime) realtime=(); shift ;;
    --) shift; break ;;
    -h|--help) usage ;;
    *) echo "emulated_link: unknown option $1" >&2; usage ;;
  esac
done
[ $# -gt 0 ] || usage
if [ ${#links[@]} -eq 0 ]; then links=(""); matches=("-p udp"); fi

if [ -z "$emulator" ]; then
  for candidate in "$here/../../build/bin/link_emulator" "$(command -v link_emulator || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then emulator=$candidate; break; fi
  done
fi
[ -n "$emulator" ] && [ -x "$emulator" ] || { echo "emulated_link: no link_emulator program (build it, or give --emulator)" >&2; exit 2; }
emulator=$(realpath "$emulator")

[ "$(id -u)" -eq 0 ] || skip "needs root (network namespace, iptables, nfnetlink_queue)"
for tool in ip iptables; do
  command -v "$tool" >/dev/null || skip "no $tool (apt-get install iproute2 iptables)"
done

netns="lnk$$-$RANDOM"
rundir=$(mktemp -d /tmp/emulated_link.XXXXXX)
chmod 700 "$rundir"
pids=()
netns_made=0

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for i in "${!pids[@]}"; do
    # An emulator that ended in error (or with a sanitizer's report) shows what it said.
    if ! wait "${pids[$i]}" 2>/dev/null; then
      echo "emulated_link: link $i ended in error:" >&2
      cat "$rundir/link$i.log" >&2 || true
      [ "$status" -ne 0 ] || status=1
    fi
  done
  if [ "$netns_made" -eq 1 ]; then
    # Whatever the command left running in the namespace goes with it.
    for pid in $(ip netns pids "$netns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$netns" 2>/dev/null || true
  fi
  rm -rf "$rundir"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ip netns add "$netns" 2>/dev/null || skip "cannot create a network namespace"
netns_made=1
in_ns() { ip netns exec "$netns" "$@"; }
in_ns ip link set lo up
in_ns ip link add ifb0 type ifb 2>/dev/null || skip "no ifb device support"
in_ns ip link set ifb0 up
in_ns ip addr add 127.0.0.2/32 dev ifb0
# Chromium gathers no candidate on a loopback address, nor any at all without a default route: an
# address of the documentation range and a default route on the same device (nothing can leave
# the namespace; a packet to elsewhere goes nowhere).
in_ns ip addr add 192.0.2.1/32 dev ifb0
in_ns ip route add default dev ifb0
if [ "$keep_ipv6" -eq 0 ] && [ -e /proc/sys/net/ipv6 ]; then
  in_ns sysctl -qw net.ipv6.conf.all.disable_ipv6=1 || true
  in_ns sysctl -qw net.ipv6.conf.default.disable_ipv6=1 || true
fi

for i in "${!links[@]}"; do
  # --queue-bypass: should an emulator die, its traffic flows unimpaired instead of vanishing.
  # shellcheck disable=SC2086 # the match is iptables words
  in_ns iptables -A OUTPUT ${matches[$i]} -j NFQUEUE --queue-num "$i" --queue-bypass \
    || skip "iptables NFQUEUE rule refused (no nfnetlink_queue / nf_tables support?)"
done

for i in "${!links[@]}"; do
  socket="$rundir/link$i.sock"
  # Started by ip itself (no shell in between), so that the pid is the emulator's own: it is
  # stopped with TERM and lets through what it still holds.
  ip netns exec "$netns" "$emulator" --queue "$i" --control "$socket" --queue-maxlen "$queue_maxlen" "${realtime[@]}" \
    ${links[$i]:+--set "${links[$i]}"} 2>"$rundir/link$i.log" &
  pids+=($!)
  for _ in $(seq 100); do
    "$emulator" ctl "$socket" get >/dev/null 2>&1 && break
    if ! kill -0 "${pids[-1]}" 2>/dev/null; then
      cat "$rundir/link$i.log" >&2
      grep -q -e nfq_open -e "binding to queue" "$rundir/link$i.log" && skip "nfnetlink_queue is not usable here"
      exit 1
    fi
    sleep 0.05
  done
  "$emulator" ctl "$socket" get >/dev/null || { echo "emulated_link: link $i did not start" >&2; exit 1; }
  export "LINK_CONTROL_$i=$socket"
done
export LINK_CONTROL="$rundir/link0.sock" LINK_EMULATOR="$emulator" LINK_NETNS="$netns"

set +e
in_ns "$@"
status=$?
set -e
exit "$status"
