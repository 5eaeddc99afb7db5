# The part the real desktops' scripts share (see README.md), sourced by them after ../rig-session.sh. A script
# sets `name`, defines `session` (which calls start_bus, its compositor, its portals, then write_env) and
# `stop` (which calls stop_desktop), and ends with `desktop_main "$@"`.

fail() {
  echo "$name: $*" >&2
  exit 1
}

has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q "boolean true"
}

# Whether the portal answers for `interface` (its version property).
portal_answers() {
  dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
    org.freedesktop.DBus.Properties.Get "string:$1" string:version 2>/dev/null | grep -q uint32
}

# The session bus of the desktop, sealed to the services named (and the accessibility bus and the portal's
# permission store, which every desktop has), with gnome-keyring unlocked on it as a login unlocks it.
# Exports DBUS_SESSION_BUS_ADDRESS; `bus` holds the daemon's pid.
start_bus() {
  "$support/sealed-bus.sh" "$runtime/session-bus" org.a11y.Bus org.freedesktop.impl.portal.PermissionStore "$@"
  dbus-daemon --config-file="$runtime/session-bus/bus.conf" --nofork --nopidfile &
  bus=$!
  await $bus test -S "$runtime/session-bus/bus" || fail "dbus-daemon did not start"
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/session-bus/bus
  printf %s quillet-test-password |
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>"$logs/keyring.log" &
  await $! has_owner org.freedesktop.secrets || fail "gnome-keyring-daemon did not start"
}

# `xdg-desktop-portal` with only the desktop's own back ends (the .portal files named, from
# /usr/share/xdg-desktop-portal/portals): 1.16 falls back to any installed back end for an interface the
# desktop's lacks, which a user of that desktop alone does not have. Waits until `interface` answers.
start_portal() {
  local interface=$1
  shift
  mkdir -p "$runtime/portals"
  local file
  for file in "$@"; do cp "/usr/share/xdg-desktop-portal/portals/$file" "$runtime/portals/"; done
  XDG_DESKTOP_PORTAL_DIR=$runtime/portals /usr/libexec/xdg-desktop-portal -v >"$logs/xdg-desktop-portal.log" 2>&1 &
  await $! portal_answers "$interface" || fail "xdg-desktop-portal does not answer: $(tail -n 20 "$logs/xdg-desktop-portal.log")"
}

# shellcheck source=x-keys.sh
. "$here/x-keys.sh"

# DIR/screenshot for a desktop nested in the X server `outer`: that server's screen, as a PNG.
write_x_screenshot() {
  local outer=$1
  cat >"$dir/screenshot" <<SHOT
#!/bin/sh
# Writes what the desktop's screen shows now to \$1 (a PNG): the X server it is nested in.
exec env -u XAUTHORITY DISPLAY=$outer GDK_BACKEND=x11 NO_AT_BRIDGE=1 /usr/bin/python3 -c '
import sys, gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
root = Gdk.get_default_root_window()
Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(sys.argv[1], "png", [], [])
' "\$1"
SHOT
  chmod 755 "$dir/screenshot"
}

# DIR/env and DIR/display, once everything answers: the variables README.md lists, and `extra` lines.
write_env() {
  local wayland=$1 x=$2 desktop=$3 keys_x=$4
  shift 4
  {
    echo "QUILLET_DESKTOP=$name"
    echo "WAYLAND_DISPLAY=$wayland"
    echo "DISPLAY=$x"
    echo "XAUTHORITY="
    echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
    echo "DBUS_SYSTEM_BUS_ADDRESS=${DBUS_SYSTEM_BUS_ADDRESS:-}"
    echo "XDG_CURRENT_DESKTOP=$desktop"
    echo "XDG_SESSION_TYPE=wayland"
    echo "XDG_RUNTIME_DIR=$(cat "$dir/client-runtime")"
    echo "QUILLET_DESKTOP_RUNTIME=$runtime"
    echo "QUILLET_DESKTOP_KEYS=$dir/keys"
    echo "QUILLET_DESKTOP_KEYS_X=$keys_x"
    echo "QUILLET_DESKTOP_PORTALS=$runtime/portals"
    echo "QUILLET_DESKTOP_LOGS=$logs"
    local line
    for line in "$@"; do echo "$line"; done
  } >"$dir/env.tmp"
  echo "$x" >"$dir/display"
  mv "$dir/env.tmp" "$dir/env"
}

# Ends the session's processes, then the folders and the outer X server.
stop_desktop() {
  stop_session_group
  remove_runtime_folders
  if [[ -d "$dir/outer" ]]; then "$support/xvfb.sh" stop "$dir/outer"; fi
  rm -rf "$dir"
}

# start: a fresh DIR, the compositor's runtime folder (short: socket paths stay under 108 bytes), the clients'
# runtime folder and the logs, then `session` detached; `nested` (set by the script) starts the outer X server.
desktop_main() {
  case "$cmd" in
  start)
    [[ -d "$dir" ]] && stop
    mkdir -p "$dir"
    # The outer X server repeats no key: a keyboard held there is a keyboard held at the desktop's own input,
    # where the kernel's repeats never reach the compositor (it repeats keys for its clients itself). Else a
    # nested KWin passes the X server's repeats on as releases and presses.
    if [[ ${nested:-no} == yes ]]; then "$support/xvfb.sh" start "$dir/outer" -r; fi
    runtime=$(mktemp -d "${TMPDIR:-/tmp}/quillet-$name.XXXXXX")
    chmod 700 "$runtime"
    mkdir -m 700 "$runtime/home" "$runtime/logs"
    echo "$runtime" >"$dir/runtime"
    mktemp -d "${TMPDIR:-/tmp}/quillet-client.XXXXXX" >"$dir/client-runtime"
    start_session "the $name desktop"
    ;;
  session)
    runtime=$(cat "$dir/runtime")
    logs=$runtime/logs
    export HOME=$runtime/home XDG_RUNTIME_DIR=$runtime GSETTINGS_BACKEND=memory
    export XDG_DATA_HOME=$HOME/.local/share XDG_CONFIG_HOME=$HOME/.config XDG_CACHE_HOME=$HOME/.cache
    unset DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS WAYLAND_DISPLAY DISPLAY XAUTHORITY || true
    echo $$ >"$dir/session.pid"
    session
    ;;
  stop) stop ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
  esac
}
