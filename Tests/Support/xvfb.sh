#!/usr/bin/env bash
# A private Xvfb for one test run, as a CTest fixture.
#   xvfb.sh start DIR [OPTION...]
#                       starts it on a free display number, with Xvfb's OPTIONs besides; DIR/display holds
#                       ":N" once it accepts clients
#   xvfb.sh stop DIR    kills it and removes DIR
# Tests read DIR/display. The number is one from :100 up that no other server holds (xvfb-start.sh).
# Key repeat starts after 150 ms, every 30 ms, so tests of held keys stay short.
set -euo pipefail
cmd=${1:?start or stop}
dir=${2:?state folder}
shift 2
# shellcheck source=xvfb-start.sh
. "$(dirname "$0")/xvfb-start.sh"

case "$cmd" in
start)
  if [[ -f "$dir/pid" ]] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then kill "$(cat "$dir/pid")" || true; fi
  rm -rf "$dir"
  mkdir -p "$dir"
  if start_xvfb "$dir/log" "$dir/number" setsid Xvfb -screen 0 1280x800x24 -nolisten tcp -noreset \
    -ardelay 150 -arinterval 30 "$@" 2>"$dir/why"; then
    echo "$xvfb_pid" >"$dir/pid"
    echo "$xvfb_display" >"$dir/display"
    exit 0
  fi
  echo "Xvfb did not start:" >&2
  cat "$dir/why" >&2 || true
  exit 1
  ;;
stop)
  if [[ -f "$dir/pid" ]]; then
    pid=$(cat "$dir/pid")
    kill "$pid" 2>/dev/null || true
    # A zombie has let go of its display: whoever adopted it reaps it in its own time.
    for _ in $(seq 40); do ps -o stat= -p "$pid" 2>/dev/null | grep -qv '^Z' || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
