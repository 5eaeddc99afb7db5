#!/usr/bin/env bash
# A private headless Wayland desktop for one test run, as a CTest fixture: sway (wlroots, headless, software
# rendering) with XWayland, run as an unprivileged user (sway refuses to run as root), in a runtime folder of
# its own made with mktemp, so parallel runs never share a socket.
#   wayland.sh start DIR   starts it; DIR/env holds the desktop's variables once it accepts clients
#   wayland.sh stop DIR    ends everything it started and removes DIR
# DIR/display holds XWayland's display (":N") as xvfb.sh's does, for the tests of X clients. DIR/env sets:
#   WAYLAND_DISPLAY         the compositor's socket, as an absolute path (root's clients connect to it)
#   QUILLET_WAYLAND_RUNTIME the compositor's XDG_RUNTIME_DIR (owned by the compositor's user, mode 0700)
#   SWAYSOCK                the compositor's command socket (swaymsg -s)
#   QUILLET_WAYLAND_X       XWayland's display (":N"), which admits root
#   QUILLET_WAYLAND_RELAY   the command a key binding runs to reach the test (see below)
#   QUILLET_WAYLAND_CLIENT_RUNTIME  an XDG_RUNTIME_DIR of root's own (mode 0700) for the tests' clients
# Key bindings run their commands as the compositor's user, which cannot reach a test's session bus. A
# binding's command given as `exec RELAY ARGS...` instead writes ARGS (shell-quoted, one line) to a FIFO
# the rig reads as root and appends to DIR/relayed; the test runs those lines in its own environment.
set -euo pipefail
cmd=${1:?start, stop or session}
dir=${2:?state folder}
here=$(cd "$(dirname "$0")" && pwd)
uid=65534
gid=65534

# shellcheck source=rig-session.sh
. "$here/rig-session.sh"

fail() {
  echo "wayland: $*" >&2
  exit 1
}

socket_of() {
  local s
  for s in "$1"/wayland-*; do
    [[ -S $s ]] && { echo "$s"; return 0; }
  done
  return 1
}

# sway's lines about XWayland (why it has none), after a newline; nothing if it wrote none.
xwayland_log() {
  grep -i -e xwayland -e 'display available' "$runtime/sway.log" 2>/dev/null | tail -n 8 | sed '1s/^/\n/' || true
}

# Runs in the background as the leader of its own session: sway and the relay are in its process group,
# so `stop` ends all of it at once.
session() {
  echo $$ >"$dir/session.pid"
  local runtime
  runtime=$(cat "$dir/runtime")

  # The relay: a FIFO only the compositor's user (and root) may write, held open here so that a writer never
  # waits for a reader.
  mkfifo -m 600 "$runtime/relay.fifo"
  chown "$uid:$gid" "$runtime/relay.fifo"
  exec 5<>"$runtime/relay.fifo"
  : >"$dir/relayed"
  (while IFS= read -r line <&5; do printf '%s\n' "$line" >>"$dir/relayed"; done) &
  cat >"$runtime/relay" <<RELAY
#!/bin/bash
# Hands a key binding's command to the test (see wayland.sh); one write of one line, so lines never mix.
line=\$(printf '%q ' "\$@")
printf '%s\n' "\${line% }" >"$runtime/relay.fifo"
RELAY
  chmod 755 "$runtime/relay"

  # Bindings are added by the tests through the command socket. XWayland starts on its first client; the
  # first command tells the rig its display and lets root's X clients in, or says it failed (x.failed): sway
  # gives its commands no DISPLAY when it found no display number for XWayland, and xhost's own errors.
  cat >"$runtime/sway.conf" <<CONF
output HEADLESS-1 resolution 1280x800
xwayland enable
focus_follows_mouse no
exec sh -c 'if xhost +si:localuser:root >"$runtime/xhost.log" 2>&1; then echo "\$DISPLAY" >"$runtime/x.tmp" && mv "$runtime/x.tmp" "$runtime/x"; else echo "DISPLAY=\$DISPLAY" >"$runtime/x.failed"; fi'
CONF
  chown -R "$uid:$gid" "$runtime/sway.conf" "$runtime/relay"

  env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$runtime/home" XDG_RUNTIME_DIR="$runtime" \
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    setpriv --reuid=$uid --regid=$gid --clear-groups sway -c "$runtime/sway.conf" >"$runtime/sway.log" 2>&1 &
  local sway=$!
  await $sway socket_of "$runtime" || fail "sway did not start: $(cat "$runtime/sway.log")"
  local socket
  socket=$(socket_of "$runtime")
  await $sway sh -c "ls '$runtime'/sway-ipc.*.sock" || fail "sway's command socket did not appear"
  local ipc
  ipc=$(ls "$runtime"/sway-ipc.*.sock | head -n1)
  await $sway swaymsg -s "$ipc" -t get_version || fail "sway does not answer"
  await $sway test -s "$runtime/x" -o -e "$runtime/x.failed" ||
    fail "XWayland did not admit root within a minute: $(cat "$runtime/xhost.log" 2>/dev/null)$(xwayland_log)"
  [[ -s "$runtime/x" ]] || fail "XWayland did not admit root ($(cat "$runtime/x.failed")): $(cat "$runtime/xhost.log")$(xwayland_log)"
  local x
  x=$(cat "$runtime/x")
  await $sway env DISPLAY="$x" xhost || fail "XWayland did not admit root"

  {
    echo "WAYLAND_DISPLAY=$socket"
    echo "QUILLET_WAYLAND_RUNTIME=$runtime"
    echo "SWAYSOCK=$ipc"
    echo "QUILLET_WAYLAND_X=$x"
    echo "QUILLET_WAYLAND_RELAY=$runtime/relay"
    echo "QUILLET_WAYLAND_CLIENT_RUNTIME=$(cat "$dir/client-runtime")"
  } >"$dir/env.tmp"
  echo "$x" >"$dir/display"
  mv "$dir/env.tmp" "$dir/env"
  wait $sway
}

stop() {
  stop_session_group
  remove_runtime_folders
  rm -rf "$dir"
}

case "$cmd" in
start)
  [[ -d "$dir" ]] && stop
  mkdir -p "$dir"
  runtime=$(mktemp -d "${TMPDIR:-/tmp}/quillet-wayland.XXXXXX")
  mkdir -m 700 "$runtime/home"
  chown -R "$uid:$gid" "$runtime"
  chmod 700 "$runtime"
  echo "$runtime" >"$dir/runtime"
  mktemp -d "${TMPDIR:-/tmp}/quillet-wlclient.XXXXXX" >"$dir/client-runtime"
  start_session "the Wayland desktop"
  ;;
session) session ;;
stop) stop ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
