#!/usr/bin/env bash
# KDE Plasma 5.27 as Debian 12 has it, for one test run (README.md has the interface):
#   kde5.sh start DIR | stop DIR
# KWin (kwin_wayland) nested in a private Xvfb, so key presses come from a real X server's keyboard, with
# XWayland; KWin's in-process global-shortcut service (org.kde.kglobalaccel); xdg-desktop-portal with KDE's
# back end only (xdg-desktop-portal-kde), on a sealed session bus with an unlocked gnome-keyring.
# The packaged kwin_wayland carries a file capability a container may refuse to run ("Operation not
# permitted"): a copy of the binary, without it, is run instead.
set -euo pipefail
cmd=${1:?start, stop or session}
dir=${2:?state folder}
here=$(cd "$(dirname "$0")" && pwd)
support=$(dirname "$here")
name=kde5
nested=yes

# shellcheck source=../rig-session.sh
. "$support/rig-session.sh"
# shellcheck source=common.sh
. "$here/common.sh"

session() {
  local outer
  outer=$(cat "$dir/outer/display")
  start_bus
  export XDG_CURRENT_DESKTOP=KDE XDG_SESSION_TYPE=wayland KDE_FULL_SESSION=true KDE_SESSION_VERSION=5

  cp /usr/bin/kwin_wayland "$runtime/kwin_wayland"
  # KWin starts this in the session once XWayland runs: it hands the display over and lets root's X clients in.
  cat >"$runtime/ready.sh" <<READY
#!/bin/sh
xhost +si:localuser:root >"$logs/xhost.log" 2>&1 &&
  { echo "\$DISPLAY"; echo "\${XAUTHORITY:-}"; } >"$runtime/x.tmp" && mv "$runtime/x.tmp" "$runtime/x"
READY
  chmod 755 "$runtime/ready.sh"
  DISPLAY=$outer "$runtime/kwin_wayland" --x11-display "$outer" --width 1280 --height 800 --xwayland \
    --socket wayland-quillet "$runtime/ready.sh" >"$logs/kwin.log" 2>&1 &
  local kwin=$!
  await $kwin test -S "$runtime/wayland-quillet" || fail "kwin_wayland did not start: $(tail -n 20 "$logs/kwin.log")"
  await $kwin test -s "$runtime/x" || fail "XWayland did not admit root: $(tail -n 20 "$logs/kwin.log")"
  local x xauthority
  x=$(sed -n 1p "$runtime/x")
  xauthority=$(sed -n 2p "$runtime/x")
  await $kwin env DISPLAY="$x" XAUTHORITY="$xauthority" xhost || fail "XWayland does not answer"
  await $kwin has_owner org.kde.kglobalaccel || fail "KWin's global-shortcut service is not on the bus"
  export WAYLAND_DISPLAY=$runtime/wayland-quillet

  QT_QPA_PLATFORM=wayland /usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde >"$logs/portal-kde.log" 2>&1 &
  await $! has_owner org.freedesktop.impl.portal.desktop.kde ||
    fail "xdg-desktop-portal-kde did not start: $(tail -n 20 "$logs/portal-kde.log")"
  start_portal org.freedesktop.portal.GlobalShortcuts kde.portal

  write_x_keys "$outer"
  write_x_screenshot "$outer"
  write_env "$WAYLAND_DISPLAY" "$x" KDE "$outer"
  wait $kwin
}

stop() { stop_desktop; }

desktop_main
