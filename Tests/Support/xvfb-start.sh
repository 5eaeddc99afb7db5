# Starts an Xvfb for a rig, sourced by xvfb.sh and the desktops that nest in one (plasma6.sh).
#
# The compositors' XWayland takes the first free display number from :0 up, and gives up early: sway 1.7's
# wlroots looks no further than :32, mutter gives up after 50 numbers it could lock but not bind, and KWin
# stops at :99. Xvfb's own search (-displayfd alone) starts at :0 too, and writes no lock file, so a machine
# running many Xvfbs at once left sway no number at all ("No display available in the first 33"), and cost
# mutter a try for each. The rigs' Xvfbs therefore take their numbers from :100 up, beyond all of those.
# The server itself settles who has a number: it binds the display's abstract socket, which only one server
# can hold, and exits ("server already running") when another got there first; the next number is tried then.

# start_xvfb LOG NUMBER COMMAND...: runs COMMAND (a prefix such as `setsid`, then `Xvfb` and its options) with
# a display number and `-displayfd 3` added, its output in LOG, and waits until it accepts clients: NUMBER then
# holds the display's number, `xvfb_pid` the server and `xvfb_display` ":N". Prints why and returns 1 if no
# server started.
start_xvfb() {
  local log=$1 number=$2
  shift 2
  local first=$((RANDOM % 900)) tries n end
  for ((tries = 0; tries < 50; tries++)); do
    n=$((100 + (first + tries) % 900))
    rm -f "$number"
    "$@" ":$n" -displayfd 3 3>"$number" </dev/null >"$log" 2>&1 &
    xvfb_pid=$!
    # A busy machine takes seconds; only a hang a minute.
    end=$((SECONDS + 60))
    while ((SECONDS < end)); do
      if [[ -s $number ]]; then
        xvfb_display=":$(tr -d '[:space:]' <"$number")"
        return 0
      fi
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.05
    done
    if kill -0 "$xvfb_pid" 2>/dev/null; then
      kill -9 "$xvfb_pid" 2>/dev/null || true
      echo "Xvfb on :$n did not get ready within a minute:" >&2
      cat "$log" >&2
      return 1
    fi
    wait "$xvfb_pid" 2>/dev/null || true
    # Another server has the number: the next one.
    grep -q "server already running" "$log" && continue
    echo "Xvfb on :$n did not start:" >&2
    cat "$log" >&2
    return 1
  done
  echo "Xvfb found no free display number in 50 tries from :$((100 + first)); the last one said:" >&2
  cat "$log" >&2
  return 1
}
