#!/usr/bin/env bash
# Debian 13's GNOME 48 for one test run, as a CTest fixture: gnome-shell 48 headless (the native back end with
# one virtual monitor, XWayland for X clients) with GNOME's portal back end and xdg-desktop-portal 1.20, run in
# the Debian 13 root (trixie-root.sh, trixie-desktop.sh) and serving programs on this machine.
#   gnome48.sh start DIR   starts it; DIR/env holds the desktop's variables once it accepts clients and its
#                          portals answer (GlobalShortcuts, RemoteDesktop version 2, Clipboard)
#   gnome48.sh stop DIR    ends everything it started and removes DIR
# DIR/display holds XWayland's display (":N"). DIR/env sets:
#   XAUTHORITY                the cookie XWayland admits clients with
#   XDG_CURRENT_DESKTOP       GNOME
#   and what every desktop of trixie-desktop.sh sets.
set -euo pipefail
desktop() {
  desktop_env+=(XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_DESKTOP=gnome)
  in_root gnome-shell --headless --wayland --virtual-monitor 1280x800 --wayland-display=wayland-gnome \
    >"$runtime/gnome-shell.log" 2>&1 &
  local shell=$!
  await $shell test -S "$runtime/wayland-gnome" || fail "gnome-shell did not start: $(tail -n 30 "$runtime/gnome-shell.log")"
  await $shell has_owner org.gnome.Shell || fail "gnome-shell is not on the session bus: $(tail -n 30 "$runtime/gnome-shell.log")"
  await $shell sh -c "ls '$runtime'/.mutter-Xwaylandauth.*" || fail "XWayland did not start: $(tail -n 30 "$runtime/gnome-shell.log")"
  local cookie x
  cookie=$(ls "$runtime"/.mutter-Xwaylandauth.* | head -n1)
  await $shell xwayland_display || fail "gnome-shell holds no X display for XWayland"
  x=$(xwayland_display)
  await $shell env DISPLAY="$x" XAUTHORITY="$cookie" xdpyinfo || fail "XWayland on $x does not admit clients"
  desktop_env+=(WAYLAND_DISPLAY=wayland-gnome DISPLAY="$x" XAUTHORITY="$cookie")

  start_portals gnome GDK_BACKEND=wayland /usr/libexec/xdg-desktop-portal-gnome --replace
  await_portal $portal GlobalShortcuts 1
  await_portal $portal RemoteDesktop 2
  await_portal $portal Clipboard 1

  # GNOME opens in the overview, where no window has the keyboard; a user leaves it first, as here.
  await $shell gdbus call --address "$bus_address" --dest org.gnome.Shell --object-path /org/gnome/Shell \
    --method org.freedesktop.DBus.Properties.Set org.gnome.Shell OverviewActive '<false>' ||
    fail "gnome-shell's overview does not close"

  export_var WAYLAND_DISPLAY "$runtime/wayland-gnome"
  export_var DISPLAY "$x"
  export_var XAUTHORITY "$cookie"
  export_var QUILLET_WAYLAND_X "$x"
  export_var XDG_CURRENT_DESKTOP GNOME
  echo "$x" >"$dir/display"
}

# shellcheck source=trixie-desktop.sh
. "$(dirname "$0")/trixie-desktop.sh" "$@"
