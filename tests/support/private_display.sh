# Sourced by end-to-end scripts that run on an X display of their own.
# start_private_display WHO SIZE: starts Xvfb on $DISPLAY (SIZE as WxHxD) and sets xvfb_pid;
# refuses a display another live server holds, clears what a killed run left behind. No reset
# when a probe client leaves (a client connecting during a reset would be refused).
start_private_display() {
  local who=$1 size=$2
  local display_no=${DISPLAY#:}
  local lock="/tmp/.X${display_no}-lock"
  if [ -e "$lock" ]; then
    local old
    old=$(tr -dc 0-9 <"$lock")
    if [ -n "$old" ] && kill -0 "$old" 2>/dev/null; then
      echo "$who: display $DISPLAY is taken by process $old"
      exit 1
    fi
    rm -f "$lock" "/tmp/.X11-unix/X${display_no}"
  fi
  Xvfb "$DISPLAY" -screen 0 "$size" -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X${display_no}" ] && break; sleep 0.1; done
  [ -e "/tmp/.X11-unix/X${display_no}" ] || { echo "$who: Xvfb did not start on $DISPLAY"; exit 1; }
}
