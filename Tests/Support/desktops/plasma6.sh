#!/usr/bin/env bash
# Debian 13's KDE Plasma 6.3 for one test run, as a CTest fixture (README.md): KWin 6.3 (its in-process global-
# shortcut service, XWayland for X clients) nested in a private Xvfb, so that real key presses reach it through
# the X server, with KDE's portal back end and xdg-desktop-portal 1.20, run in the Debian 13 root
# (trixie-root.sh, trixie-desktop.sh) and serving programs on this machine.
#   plasma6.sh start DIR   starts it; DIR/env is written once it accepts clients, XWayland admits root and its
#                          portals answer (GlobalShortcuts, RemoteDesktop)
#   plasma6.sh stop DIR    ends everything it started and removes DIR
# Keys (DIR/keys) are XTEST key presses in the Xvfb (QUILLET_DESKTOP_KEYS_X); the screenshot (DIR/screenshot)
# is that server's screen.
set -euo pipefail

desktop() {
  # The outer X server, on a number beyond those KWin looks through for its XWayland (../xvfb-start.sh).
  # It repeats no key, as a real keyboard's repeats never reach the compositor (common.sh, the outer X server).
  start_xvfb "$logs/xvfb.log" "$runtime/outer-number" Xvfb -screen 0 1280x800x24 -nolisten tcp -noreset -r 2>"$logs/xvfb-start.log" ||
    fail "$(cat "$logs/xvfb-start.log")"
  local outer=$xvfb_display

  # KDE_FULL_SESSION and KDE_SESSION_VERSION, as Plasma's session sets them, make this KWin crash at its start.
  desktop_env+=(XDG_CURRENT_DESKTOP=KDE)
  # KWin offers its restricted protocols (zkde_screencast, which KDE's remote-desktop portal needs, among them)
  # only to a program whose desktop entry asks for them, and finds the entry in KDE's application database,
  # which lists the applications of the desktop's menu: Plasma's (plasma-workspace's), named as Plasma's
  # session names it. Without it the database lists no application, the portal is refused the screencast, and
  # its RemoteDesktop's CreateSession answers 2.
  desktop_env+=(XDG_MENU_PREFIX=plasma-)
  # KWin locks the screen after five idle minutes, and with no logind here its lock screen cannot be unlocked:
  # the screen locking a user turns off in System Settings is off.
  printf '[Daemon]\nAutolock=false\nLockOnResume=false\n' >"$runtime/config/kscreenlockerrc"
  # The plain copy of kwin_wayland (trixie-root.sh): the packaged one carries a file capability.
  in_root /usr/local/bin/kwin_wayland --x11-display "$outer" --width 1280 --height 800 --xwayland \
    --socket wayland-kde >"$logs/kwin.log" 2>&1 &
  local kwin=$!
  await $kwin test -S "$runtime/wayland-kde" || fail "KWin did not start: $(tail -n 30 "$logs/kwin.log")"
  await $kwin has_owner org.kde.KWin || fail "KWin is not on the session bus: $(tail -n 30 "$logs/kwin.log")"
  await $kwin has_owner org.kde.kglobalaccel || fail "KWin's shortcut service is not on the session bus"
  # KWin's XWayland admits every local client (no cookie); KWin starts it when the first one connects.
  local x
  await $kwin find_xwayland_display "$runtime/x" ||
    fail "KWin holds no X display for XWayland: $(tail -n 30 "$logs/kwin.log")"
  x=$(cat "$runtime/x")
  await $kwin env -u XAUTHORITY DISPLAY="$x" xdpyinfo || fail "XWayland on $x does not admit clients: $(tail -n 30 "$logs/kwin.log")"
  desktop_env+=(WAYLAND_DISPLAY=wayland-kde DISPLAY="$x")

  start_portals kde QT_QPA_PLATFORM=wayland /usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde
  await_portal $portal GlobalShortcuts 1
  await_portal $portal RemoteDesktop 1

  write_x_keys "$outer"
  printf '#!/bin/sh\n# Writes what the desktop shows now to $1 (a PNG): the X server KWin is nested in.\nexec env -u XAUTHORITY DISPLAY=%q /usr/bin/python3 %q x11 "$1"\n' \
    "$outer" "$here/screenshot.py" >"$dir/screenshot"
  chmod 755 "$dir/screenshot"

  export_var WAYLAND_DISPLAY "$runtime/wayland-kde"
  export_var DISPLAY "$x"
  export_var XAUTHORITY ""
  export_var DBUS_SYSTEM_BUS_ADDRESS ""
  export_var XDG_CURRENT_DESKTOP KDE
  export_var QUILLET_DESKTOP_KEYS_X "$outer"
  echo "$x" >"$dir/display"
}

# shellcheck source=trixie-desktop.sh
. "$(dirname "$0")/trixie-desktop.sh" "$@"
