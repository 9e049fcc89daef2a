#!/usr/bin/env bash
# The order of the program's always-on-top windows on the X display in $DISPLAY: a remote
# viewer's consent question that is open when a full-screen alert and then a bubble alert come
# stays above both, and the bubble stays above the full-screen alert (X stacking order, as
# xwininfo lists it, top first).
set -euo pipefail
app_src=$1
[ -n "${DISPLAY:-}" ] || { echo "alert stacking e2e: DISPLAY is not set"; exit 1; }
for tool in xdotool xwininfo curl; do command -v $tool >/dev/null || { echo "alert stacking e2e: $tool missing"; exit 1; }; done

source "$(dirname "$0")/program_copy.sh"
[ -e "$work/app/remote_desktop.so" ] || { echo "alert stacking e2e: skipped, no remote assistance in this build"; exit 0; }
fail() { echo "alert stacking e2e: FAIL: $*"; echo "--- windows:"; xwininfo -root -children | grep -a '"' || true; exit 1; }

PUSH_SERVER_ROOMS=e2e-room:e2e-token "$work/app/push_server" --listen 127.0.0.1:0 >"$work/push.txt" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do grep -q "listening on" "$work/push.txt" && break; sleep 0.1; done
server=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/push.txt" | head -1)
[ -n "$server" ] || fail "push server did not start"
cat >"$work/app/config.json" <<JSON
{"remote_policy": "notice", "machine_name": "层叠测试机", "alert_type_settings": {"violation": {"display_mode": "fullscreen"}}}
JSON
"$work/app/main_shell" --main-shell-worker utils configure_room "$server" e2e-room e2e-token "$server" || fail "configure_room"
"$work/app/main_shell" 2>"$work/stderr.txt" &
pids+=($!)
for _ in $(seq 1 100); do xdotool search --onlyvisible --name '^直播接收端$' >/dev/null 2>&1 && break; sleep 0.1; done

# A viewer asks to see this computer: the question opens.
started=$(curl -s -X POST -H 'Content-Type: application/json' \
  -d '{"topic":"e2e-room","token":"e2e-token","machine":"层叠测试机","kind":"detector","requester":"运营电脑"}' "$server/rd/start")
sid=$(printf '%s' "$started" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("sid", ""))')
view=$(printf '%s' "$started" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("view_token", ""))')
[ -n "$sid" ] && [ -n "$view" ] || fail "no session: $started"
curl -s -X POST -H 'Content-Type: application/json' \
  -d "{\"sid\":\"$sid\",\"view\":\"$view\",\"sdp\":\"v=0\\r\\n\",\"device\":\"Chrome\"}" "$server/rd/offer" >/dev/null
for _ in $(seq 1 100); do xdotool search --onlyvisible --name '远程协助请求' >/dev/null 2>&1 && break; sleep 0.1; done
xdotool search --onlyvisible --name '远程协助请求' >/dev/null 2>&1 || fail "no consent question"

alert() { "$work/app/detector_sim" alert --server "$server" --topic e2e-room --token e2e-token --machine 直播机A "$@" >/dev/null; }
alert --type violation --message 直播间违规 --countdown 60
for _ in $(seq 1 50); do xdotool search --onlyvisible --name '^直播提醒' >/dev/null 2>&1 && break; sleep 0.1; done
alert --type face_verify --message 请完成人脸验证 --countdown 60
for _ in $(seq 1 50); do xdotool search --onlyvisible --name '^主播接收端报警' >/dev/null 2>&1 && break; sleep 0.1; done
sleep 1

# Top first: the question, the bubble, the full-screen alert.
order=$(xwininfo -root -children | grep -aoE '"(远程协助请求|主播接收端报警|直播提醒)[^"]*"' | sed 's/"\([^ "]*\).*/\1/' | tr '\n' ' ')
[ "$order" = "远程协助请求 主播接收端报警 直播提醒 " ] || fail "stacking order (top first): $order"
echo "alert stacking e2e: passed ($order)"
