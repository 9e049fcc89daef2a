# Sourced by the program's end-to-end scripts (with $app_src, the built application folder): a
# copy of it in a fresh $work, without configuration, logs or alert history, with the anchor
# features switched on. The processes in `pids` are ended and $work is removed at exit.
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/app"
cp -a "$app_src"/. "$work/app/"
rm -rf "$work/app/config.json" "$work/app/logs" "$work/app/alert_history.json"
touch "$work/anchor_receiver.marker"
