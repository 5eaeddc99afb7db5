#!/usr/bin/env bash
# A whole private desktop for one test run, as a CTest fixture: Xvfb (xvfb.sh), the openbox window manager
# (it sets _NET_ACTIVE_WINDOW), a private session bus with an unlocked gnome-keyring and the accessibility
# bus (at-spi2-core's launcher, accessibility switched on as a desktop with a screen reader has it; nothing
# else of the machine's can be started on that bus, see sealed-bus.sh), and a
# GTK application open in the background (gtk-entry.py), which registers on the accessibility bus.
#   desktop.sh start DIR   starts it; DIR/display holds ":N", DIR/env the session's variables
#   desktop.sh stop DIR    ends everything it started and removes DIR
# DIR/env sets DBUS_SESSION_BUS_ADDRESS and QUILLET_DESKTOP_RUNTIME (the session's XDG_RUNTIME_DIR). The
# sockets live in a short mktemp folder: a socket path must stay under 108 bytes.
set -euo pipefail
cmd=${1:?start, stop or session}
dir=${2:?state folder}
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=rig-session.sh
. "$here/rig-session.sh"

has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q "boolean true"
}

fail() {
  echo "desktop: $*" >&2
  exit 1
}

# Runs in the background as the leader of its own session: everything it starts is in its process group,
# so `stop` ends all of it at once, the services the bus activated included.
session() {
  echo $$ >"$dir/session.pid"
  local runtime
  runtime=$(cat "$dir/runtime")
  export DISPLAY XDG_RUNTIME_DIR=$runtime HOME=$runtime/home GSETTINGS_BACKEND=memory
  DISPLAY=$(cat "$dir/display")
  export XDG_DATA_HOME=$HOME/.local/share XDG_CONFIG_HOME=$HOME/.config XDG_CACHE_HOME=$HOME/.cache
  unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY || true

  # Sealed: of the machine's services only the accessibility bus can be started on it.
  "$here/sealed-bus.sh" "$runtime/session-bus" org.a11y.Bus
  dbus-daemon --config-file="$runtime/session-bus/bus.conf" --nofork --nopidfile &
  local bus=$!
  await $bus test -S "$runtime/session-bus/bus" || fail "dbus-daemon did not start"
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/session-bus/bus

  printf %s quillet-test-password |
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>"$runtime/keyring.log" &
  await $! has_owner org.freedesktop.secrets || fail "gnome-keyring-daemon did not start"

  # Starts the accessibility bus, as a desktop does when assistive technology is on.
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
    string:org.a11y.Status string:IsEnabled variant:boolean:true >/dev/null
  await $bus dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress ||
    fail "the accessibility bus did not start"

  openbox --sm-disable >"$runtime/openbox.log" 2>&1 &
  await $! sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || fail "openbox did not start"

  # A fifo held open keeps the application's stdin from ending (it quits at end of input).
  mkfifo "$runtime/notes.in"
  exec 5<>"$runtime/notes.in"
  /usr/bin/python3 "$here/gtk-entry.py" --title "Notes" --text "shopping list" --background <&5 >"$runtime/notes.out" 2>&1 &
  await $! grep -q '^ready' "$runtime/notes.out" || fail "the GTK application did not start: $(cat "$runtime/notes.out")"

  {
    echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
    echo "QUILLET_DESKTOP_RUNTIME=$runtime"
  } >"$dir/env.tmp"
  mv "$dir/env.tmp" "$dir/env"
  wait $bus
}

stop() {
  stop_session_group
  if [[ -f "$dir/runtime" ]]; then rm -rf "$(cat "$dir/runtime")"; fi
  "$here/xvfb.sh" stop "$dir"
}

case "$cmd" in
start)
  [[ -d "$dir" ]] && stop
  "$here/xvfb.sh" start "$dir"
  runtime=$(mktemp -d "${TMPDIR:-/tmp}/quillet-desktop.XXXXXX")
  chmod 700 "$runtime"
  mkdir -m 700 "$runtime/home"
  echo "$runtime" >"$dir/runtime"
  start_session "the desktop"
  ;;
session) session ;;
stop) stop ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
