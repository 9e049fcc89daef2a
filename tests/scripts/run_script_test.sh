#!/usr/bin/env bash
# scripts/run.sh around its push server, in a scratch copy of the repository layout whose set-up
# and build steps are stand-ins (the build "produces" the built programs of APP_DIR) and whose
# client ends at once:
#  1. the first run says that the build takes a while;
#  2. the client's end leaves the push server running and prints the command that stops it;
#  3. a second run reuses the running server instead of failing on its data folder;
#  4. the printed command stops the server;
#  5. a server of another room on the port is named as such.
#   run_script_test.sh REPO_ROOT APP_DIR
set -euo pipefail
repo=$1
app_src=$2
command -v curl >/dev/null || { echo "run script test: curl missing"; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "run script test: FAIL: $*"; echo "--- output:"; cat "$work/out.txt" 2>/dev/null || true; exit 1; }

mkdir -p "$work/root/scripts"
cp "$repo/scripts/run.sh" "$work/root/scripts/"
printf '#!/usr/bin/env bash\nexit 0\n' >"$work/root/scripts/setup.sh"
# The build: the programs appear in build/bin; the client is a stand-in that ends at once, the
# worker task (configure_room) is the real one.
cat >"$work/root/scripts/build.sh" <<SH
#!/usr/bin/env bash
set -e
mkdir -p "$work/root/build/bin"
[ -e "$work/root/build/bin/utils.so" ] && exit 0
cp -a "$app_src"/. "$work/root/build/bin/"
mv "$work/root/build/bin/main_shell" "$work/root/build/bin/main_shell.real"
cat >"$work/root/build/bin/main_shell" <<'CLIENT'
#!/usr/bin/env bash
if [ "\${1:-}" = "--main-shell-worker" ]; then exec "\$(dirname "\$0")/main_shell.real" "\$@"; fi
echo "client ran"
CLIENT
chmod +x "$work/root/build/bin/main_shell"
SH
chmod +x "$work/root/scripts/"*.sh

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export PUSH_PORT=$port DISPLAY=${DISPLAY:-:0}

# 1 and 2.
bash "$work/root/scripts/run.sh" >"$work/out.txt" 2>&1 || fail "the first run failed"
grep -q "takes a while" "$work/out.txt" || fail "the first run did not say that the build takes a while"
grep -q "client ran" "$work/out.txt" || fail "the client did not run"
server_pid=$(cat "$work/root/build/push_server.pid")
kill -0 "$server_pid" 2>/dev/null || fail "the push server ended with the client"
grep -q "push server keeps running" "$work/out.txt" || fail "the end did not say that the server keeps running"
grep -q "stop it with: kill $server_pid" "$work/out.txt" || fail "no stop command for process $server_pid"
echo "run script test: the first run said the build takes a while; the server outlived the client, with its stop command"

# 3.
bash "$work/root/scripts/run.sh" >"$work/out.txt" 2>&1 || fail "the second run failed"
grep -q "takes a while" "$work/out.txt" && fail "a later run repeats the first-run notice"
grep -q "already answers on http://127.0.0.1:$port" "$work/out.txt" || fail "the second run did not reuse the server"
grep -q "is in use" "$work/out.txt" && fail "the second run tried a second server on the data folder"
kill -0 "$server_pid" 2>/dev/null || fail "the reused server is gone"
echo "run script test: the second run reused the running server"

# 4.
stop=$(sed -n 's/.*stop it with: //p' "$work/out.txt" | tail -1)
bash -c "$stop" || fail "the stop command failed: $stop"
for _ in $(seq 1 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$server_pid" 2>/dev/null && fail "the printed command did not stop the server"
server_pid=
echo "run script test: the printed command stopped the server"

# 5. Another room's server on the port: said so, nothing started on the data folder.
PUSH_SERVER_ROOMS=other-room:other-token "$app_src/push_server" --listen "127.0.0.1:$port" --data "$work/other" \
  >"$work/other.txt" 2>&1 &
server_pid=$!
for _ in $(seq 1 50); do grep -qs "listening on" "$work/other.txt" && break; sleep 0.1; done
status=0
bash "$work/root/scripts/run.sh" >"$work/out.txt" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "a run next to another room's server went on"
grep -q "not this room's push server" "$work/out.txt" || fail "the run did not say the port is taken by another server"
grep -q "client ran" "$work/out.txt" && fail "the client ran without its server"
echo "run script test: another room's server on the port was named, not mistaken for ours"
echo "run script test: passed"
