# The part the whole-desktop rigs (desktop.sh, wayland.sh) share, sourced by them. A rig defines `session`
# (run detached as the leader of its own session; it writes "$dir/session.pid" first and "$dir/env" once
# ready) and `stop`, and calls start_session and stop_session_group.

# Waits for a command to succeed, up to a minute (a busy machine takes seconds, only a hang a minute);
# false if it never does or `pid` dies meanwhile.
await() {
  local pid=$1; shift
  local end=$((SECONDS + 60))
  until "$@" >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || return 1
    ((SECONDS < end)) || return 1
    sleep 0.05
  done
}

# Starts "$0 session $dir" detached, with no inherited output (CTest waits for every holder of the test's
# output to close), and exits 0 once "$dir/env" exists; on failure prints the session's log, stops and exits 1.
start_session() {
  local what=$1
  setsid "$0" session "$dir" </dev/null >"$dir/session.log" 2>&1 &
  local leader=$!
  # Each step of the session has a bound of its own; this one only catches a session that hangs between them.
  local end=$((SECONDS + 150))
  while ((SECONDS < end)); do
    [[ -f "$dir/env" ]] && exit 0
    kill -0 "$leader" 2>/dev/null || break
    sleep 0.05
  done
  echo "$what did not start:" >&2
  cat "$dir/session.log" >&2 || true
  stop
  exit 1
}

# Ends everything the session started: all of it is in the session leader's process group.
stop_session_group() {
  [[ -f "$dir/session.pid" ]] || return 0
  local pid
  pid=$(cat "$dir/session.pid")
  kill -- -"$pid" 2>/dev/null || true
  # Zombies do not count: whoever adopted the session reaps them in its own time.
  for _ in $(seq 40); do ps -o stat= -g "$pid" 2>/dev/null | grep -qv '^Z' || break; sleep 0.05; done
  kill -9 -- -"$pid" 2>/dev/null || true
}

# Removes the session's runtime folders (named in "$dir/runtime" and "$dir/client-runtime", where there are
# such files).
remove_runtime_folders() {
  local f
  for f in runtime client-runtime; do
    if [[ -f "$dir/$f" ]]; then rm -rf "$(cat "$dir/$f")"; fi
  done
}

# A private bus of the given type at $runtime/NAME whose only activatable services are those of the service
# files given; its log in $logs. Calls the rig's `fail` when it does not start.
start_private_bus() {
  local bus=$1 type=$2
  shift 2
  mkdir -p "$runtime/$bus.services"
  local file
  for file in "$@"; do [[ -f $file ]] && cp "$file" "$runtime/$bus.services/"; done
  cat >"$runtime/$bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>$type</type>
  <listen>unix:path=$runtime/$bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$runtime/$bus.services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$runtime/$bus.conf" --nofork --nopidfile >"$logs/$bus.log" 2>&1 &
  await $! test -S "$runtime/$bus" || fail "the $type bus did not start: $(cat "$logs/$bus.log")"
}
