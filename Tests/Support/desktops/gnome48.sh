#!/usr/bin/env bash
# Debian 13's GNOME 48 for one test run, as a CTest fixture (README.md): gnome-shell 48 headless (the native
# back end with one virtual monitor, XWayland for X clients) with GNOME's portal back end and
# xdg-desktop-portal 1.20, run in the Debian 13 root (trixie-root.sh, trixie-desktop.sh) and serving programs
# on this machine.
#   gnome48.sh start DIR   starts it; DIR/env is written once it accepts clients, XWayland admits root and its
#                          portals answer (GlobalShortcuts, RemoteDesktop version 2, Clipboard)
#   gnome48.sh stop DIR    ends everything it started and removes DIR
# Keys (DIR/keys) come through the virtual keyboard of a remote-desktop session of mutter's own, held open from
# the start (mutter-keys.py); the screenshot (DIR/screenshot) is gnome-shell's (screenshot.py).
set -euo pipefail

desktop() {
  desktop_env+=(XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_DESKTOP=gnome)
  in_root gnome-shell --headless --virtual-monitor 1280x800 --wayland --wayland-display=wayland-gnome \
    >"$logs/gnome-shell.log" 2>&1 &
  local shell=$!
  await $shell test -S "$runtime/wayland-gnome" || fail "gnome-shell did not start: $(tail -n 30 "$logs/gnome-shell.log")"
  await $shell has_owner org.gnome.Shell || fail "gnome-shell is not on the session bus: $(tail -n 30 "$logs/gnome-shell.log")"
  await $shell sh -c "ls '$runtime'/.mutter-Xwaylandauth.*" || fail "XWayland did not start: $(tail -n 30 "$logs/gnome-shell.log")"
  local cookie x
  cookie=$(ls "$runtime"/.mutter-Xwaylandauth.* | head -n1)
  await $shell find_xwayland_display "$runtime/x" ||
    fail "gnome-shell holds no X display for XWayland: $(tail -n 30 "$logs/gnome-shell.log")"
  x=$(cat "$runtime/x")
  # Root's X clients are let in without the cookie, as README.md has it.
  await $shell env DISPLAY="$x" XAUTHORITY="$cookie" xhost +si:localuser:root || fail "XWayland on $x does not admit clients"
  await $shell env -u XAUTHORITY DISPLAY="$x" xdpyinfo || fail "XWayland on $x does not admit root"
  desktop_env+=(WAYLAND_DISPLAY=wayland-gnome DISPLAY="$x" XAUTHORITY="$cookie")

  # The shortcuts dialog GNOME's portal back end asks for when an application binds shortcuts.
  activatable org.gnome.Settings.GlobalShortcutsProvider /usr/libexec/gnome-control-center-global-shortcuts-provider
  start_portals gnome GDK_BACKEND=wayland /usr/libexec/xdg-desktop-portal-gnome --replace
  await_portal $portal GlobalShortcuts 1
  await_portal $portal RemoteDesktop 2
  await_portal $portal Clipboard 1

  # GNOME opens in the overview, where no window has the keyboard; a user leaves it first, as here.
  await $shell gdbus call --address "$bus_address" --dest org.gnome.Shell --object-path /org/gnome/Shell \
    --method org.freedesktop.DBus.Properties.Set org.gnome.Shell OverviewActive '<false>' ||
    fail "gnome-shell's overview does not close"

  DBUS_SESSION_BUS_ADDRESS=$bus_address NO_AT_BRIDGE=1 /usr/bin/python3 "$here/mutter-keys.py" serve "$runtime/keys" \
    >"$logs/keys.log" 2>&1 &
  await $! grep -q '^ready' "$logs/keys.log" || fail "mutter's remote-desktop keyboard did not open: $(cat "$logs/keys.log")"
  printf '#!/bin/sh\n# Presses keys into the desktop (README.md, "Keys"): mutter-keys.py.\nexec /usr/bin/python3 %q %q "$@"\n' \
    "$here/mutter-keys.py" "$runtime/keys" >"$dir/keys"
  # gnome-shell writes the file itself, in the root, which shares /tmp.
  cat >"$dir/screenshot" <<SHOT
#!/bin/sh
# Writes what the desktop's screen shows now to \$1 (a PNG), through gnome-shell (screenshot.py).
set -e
shot=\$(mktemp /tmp/quillet-shot.XXXXXX.png)
trap 'rm -f "\$shot"' EXIT
DBUS_SESSION_BUS_ADDRESS=$bus_address /usr/bin/python3 $here/screenshot.py gnome "\$shot"
cp "\$shot" "\$1"
SHOT
  chmod 755 "$dir/keys" "$dir/screenshot"

  export_var WAYLAND_DISPLAY "$runtime/wayland-gnome"
  export_var DISPLAY "$x"
  export_var XAUTHORITY ""
  export_var DBUS_SYSTEM_BUS_ADDRESS "unix:path=$runtime/system-bus"
  export_var XDG_CURRENT_DESKTOP GNOME
  export_var QUILLET_DESKTOP_KEYS_X ""
  echo "$x" >"$dir/display"
}

# shellcheck source=trixie-desktop.sh
. "$(dirname "$0")/trixie-desktop.sh" "$@"
