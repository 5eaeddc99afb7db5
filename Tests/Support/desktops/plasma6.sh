#!/usr/bin/env bash
# Debian 13's KDE Plasma 6.3 for one test run, as a CTest fixture: KWin 6.3 (its in-process global-shortcut
# service, XWayland for X clients) nested in a private Xvfb, so that real key presses reach it through the X
# server (xdotool on DIR/outer-display types into the window KWin has active), with KDE's portal back end and
# xdg-desktop-portal 1.20, run in the Debian 13 root (trixie-root.sh, trixie-desktop.sh) and serving programs
# on this machine.
#   plasma6.sh start DIR   starts it; DIR/env holds the desktop's variables once it accepts clients and its
#                          portals answer (GlobalShortcuts, RemoteDesktop)
#   plasma6.sh stop DIR    ends everything it started and removes DIR
# DIR/display holds XWayland's display (":N"), DIR/outer-display the Xvfb KWin is nested in. DIR/env sets:
#   DISPLAY                   XWayland, which admits every local client (no XAUTHORITY)
#   QUILLET_DESKTOP_OUTER_X   the Xvfb KWin is nested in (its key presses are the desktop's keyboard)
#   XDG_CURRENT_DESKTOP       KDE
#   and what every desktop of trixie-desktop.sh sets.
set -euo pipefail
desktop() {
  # The outer X server writes its display number to fd 3 when it is ready.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$runtime/outer-number" >"$runtime/xvfb.log" 2>&1 &
  await $! test -s "$runtime/outer-number" || fail "Xvfb did not start: $(cat "$runtime/xvfb.log")"
  local outer
  outer=:$(tr -d '[:space:]' <"$runtime/outer-number")

  # KDE_FULL_SESSION and KDE_SESSION_VERSION, as Plasma's session sets them, make this KWin crash at its start.
  desktop_env+=(XDG_CURRENT_DESKTOP=KDE)
  # The plain copy of kwin_wayland (trixie-root.sh): the packaged one carries a file capability.
  in_root /usr/local/bin/kwin_wayland --x11-display "$outer" --width 1280 --height 800 --xwayland \
    --socket wayland-kde >"$runtime/kwin.log" 2>&1 &
  local kwin=$!
  await $kwin test -S "$runtime/wayland-kde" || fail "KWin did not start: $(tail -n 30 "$runtime/kwin.log")"
  await $kwin has_owner org.kde.KWin || fail "KWin is not on the session bus: $(tail -n 30 "$runtime/kwin.log")"
  await $kwin has_owner org.kde.kglobalaccel || fail "KWin's shortcut service is not on the session bus"
  # KWin's XWayland admits every local client (no cookie); KWin starts it when the first one connects.
  local x
  await $kwin xwayland_display || fail "KWin holds no X display for XWayland"
  x=$(xwayland_display)
  await $kwin env -u XAUTHORITY DISPLAY="$x" xdpyinfo || fail "XWayland on $x does not admit clients: $(tail -n 30 "$runtime/kwin.log")"
  desktop_env+=(WAYLAND_DISPLAY=wayland-kde DISPLAY="$x")

  start_portals kde QT_QPA_PLATFORM=wayland /usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde
  await_portal $portal GlobalShortcuts 1
  await_portal $portal RemoteDesktop 1

  export_var WAYLAND_DISPLAY "$runtime/wayland-kde"
  export_var DISPLAY "$x"
  export_var QUILLET_WAYLAND_X "$x"
  export_var QUILLET_DESKTOP_OUTER_X "$outer"
  export_var XDG_CURRENT_DESKTOP KDE
  echo "$x" >"$dir/display"
  echo "$outer" >"$dir/outer-display"
}

# shellcheck source=trixie-desktop.sh
. "$(dirname "$0")/trixie-desktop.sh" "$@"
