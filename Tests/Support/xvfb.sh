#!/usr/bin/env bash
# A private Xvfb for one test run, as a CTest fixture.
#   xvfb.sh start DIR   starts it on a free display number; DIR/display holds ":N" once it accepts clients
#   xvfb.sh stop DIR    kills it and removes DIR
# Tests read DIR/display (the display number is chosen by the server, so parallel runs never collide).
# Key repeat starts after 150 ms, every 30 ms, so tests of held keys stay short.
set -euo pipefail
cmd=${1:?start or stop}
dir=${2:?state folder}

case "$cmd" in
start)
  if [[ -f "$dir/pid" ]] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then kill "$(cat "$dir/pid")" || true; fi
  rm -rf "$dir"
  mkdir -p "$dir"
  # The server writes its display number to fd 3 when it is ready.
  setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset -ardelay 150 -arinterval 30 \
    3>"$dir/number" </dev/null >"$dir/log" 2>&1 &
  echo $! >"$dir/pid"
  # A busy machine takes seconds; only a hang a minute.
  end=$((SECONDS + 60))
  while ((SECONDS < end)); do
    if [[ -s "$dir/number" ]]; then
      echo ":$(tr -d '[:space:]' <"$dir/number")" >"$dir/display"
      exit 0
    fi
    kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
    sleep 0.05
  done
  echo "Xvfb did not start:" >&2
  cat "$dir/log" >&2 || true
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
