#!/usr/bin/env bash
# Starts a local Redis and two push servers sharing it, for trying a client's failover between
# two servers of the same rooms. Redis listens on 127.0.0.1:${REDIS_PORT:-6390} with its data
# (an append-only file written before every answer) in build/redis_data; the servers listen on
# 127.0.0.1:${PUSH_PORT:-8787} and 127.0.0.1:${PUSH_PORT_B:-8788}. The room is the one
# scripts/run.sh uses (build/push_room, made up when missing; its token is never printed).
# Stops everything on Ctrl-C; kill one server's process to watch the client go on with the other.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
[ -x "$root/build/bin/push_server" ] || BUILD_TARGET=push_server "$root/scripts/build.sh" build Release -DRECEIVER_BUILD_TESTS=OFF

redis_port=${REDIS_PORT:-6390}
port_a=${PUSH_PORT:-8787}
port_b=${PUSH_PORT_B:-8788}
room_file="$root/build/push_room"
if [ ! -s "$room_file" ]; then
  (umask 077
   printf 'room-%s %s\n' "$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')" \
     "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" >"$room_file")
fi
chmod 600 "$room_file"
read -r topic token <"$room_file"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT INT TERM

mkdir -p "$root/build/redis_data"
redis-server --bind 127.0.0.1 --port "$redis_port" --dir "$root/build/redis_data" --appendonly yes \
  --appendfsync always --save "" --daemonize no >"$root/build/redis.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break; sleep 0.1; done
redis-cli -p "$redis_port" ping >/dev/null 2>&1 || { echo "push_nodes: redis did not start:"; cat "$root/build/redis.log"; exit 1; }

store="redis://127.0.0.1:$redis_port/0"
for port in "$port_a" "$port_b"; do
  log="$root/build/push_server_$port.log"
  PUSH_SERVER_ROOMS="$topic:$token" "$root/build/bin/push_server" --listen "127.0.0.1:$port" --store "$store" >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 50); do grep -q "listening on" "$log" 2>/dev/null && break; sleep 0.1; done
  grep -q "listening on" "$log" || { echo "push_nodes: push server on port $port did not start:"; cat "$log"; exit 1; }
  echo "push_nodes: push server on http://127.0.0.1:$port (process ${pids[-1]}, log: build/push_server_$port.log)"
done
echo "push_nodes: both on $store, room $topic (token in $room_file)"
echo "push_nodes: point a client at both: in config.json, \"cloud\": {\"server\": \"http://127.0.0.1:$port_a\", \"alt_server\": \"http://127.0.0.1:$port_b\", ...}"
echo "push_nodes: Ctrl-C stops Redis and both servers"
wait
