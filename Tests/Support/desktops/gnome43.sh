#!/usr/bin/env bash
# GNOME 43 as Debian 12 has it, for one test run (README.md has the interface):
#   gnome43.sh start DIR | stop DIR
# gnome-shell nested in a private Xvfb (`--nested --wayland`), so key presses come from a real X server's
# keyboard, with the XWayland mutter starts; xdg-desktop-portal with GNOME's back ends only
# (xdg-desktop-portal-gnome and -gtk, gnome-shell's own), on a sealed session bus with an unlocked
# gnome-keyring; gsd-media-keys runs Settings' custom shortcuts (DIR/gsettings writes them). gnome-shell needs a system bus to start: a private dbus-daemon serves (it warns of the
# system services it lacks and runs).
set -euo pipefail
cmd=${1:?start, stop or session}
dir=${2:?state folder}
here=$(cd "$(dirname "$0")" && pwd)
support=$(dirname "$here")
name=gnome43
nested=yes

# shellcheck source=../rig-session.sh
. "$support/rig-session.sh"
# shellcheck source=common.sh
. "$here/common.sh"

# XWayland's display and cookie: the X server mutter started with a cookie in this session's runtime folder.
find_xwayland() {
  local pid args
  for pid in $(pgrep -x Xwayland); do
    args=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || continue
    if [[ $args == *"-auth $runtime/.mutter-Xwaylandauth."* ]]; then
      local words
      read -ra words <<<"$args"
      local i
      for ((i = 0; i < ${#words[@]}; i++)); do
        [[ ${words[i]} == -auth ]] && printf '%s\n%s\n' "${words[1]}" "${words[i + 1]}" && return 0
      done
    fi
  done
  return 1
}

overview_closed() {
  dbus-send --session --print-reply --dest=org.gnome.Shell /org/gnome/Shell org.freedesktop.DBus.Properties.Set \
    string:org.gnome.Shell string:OverviewActive variant:boolean:false >/dev/null &&
    dbus-send --session --print-reply --dest=org.gnome.Shell /org/gnome/Shell org.freedesktop.DBus.Properties.Get \
      string:org.gnome.Shell string:OverviewActive | grep -q "boolean false"
}

session() {
  local outer
  outer=$(cat "$dir/outer/display")
  start_bus org.freedesktop.impl.portal.desktop.gtk ca.desrt.dconf
  export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland XDG_SESSION_DESKTOP=gnome

  start_private_bus system-bus system
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$runtime/system-bus

  # Nested in an X server, mutter runs its X11 back end, whose locate-pointer key (Left Ctrl, as GNOME sets it)
  # runs a shortcut pressed with it and hands the key on to the window in front as well: Settings' custom
  # Ctrl+Space typed a NUL into a terminal beside starting the dictation. A session on its own screen (the native
  # back end) keeps that key; here the locate-pointer key is one no test presses, so that a shortcut of Left
  # Ctrl's keeps its key as there.
  mkdir "$runtime/schemas"
  cp /usr/share/glib-2.0/schemas/*.xml /usr/share/glib-2.0/schemas/*.override "$runtime/schemas/" 2>/dev/null || true
  printf "[org.gnome.mutter]\nlocate-pointer-key='Hyper_R'\n" >"$runtime/schemas/99_quillet-rig.gschema.override"
  glib-compile-schemas "$runtime/schemas" || fail "the nested shell's settings schemas did not compile"
  # The nested window's size (mutter's own is 800x600).
  GSETTINGS_SCHEMA_DIR=$runtime/schemas DISPLAY=$outer MUTTER_DEBUG_DUMMY_MODE_SPECS=1280x800 gnome-shell --nested --wayland --wayland-display=wayland-quillet >"$logs/gnome-shell.log" 2>&1 &
  local shell=$!
  await $shell test -S "$runtime/wayland-quillet" || fail "gnome-shell did not start: $(tail -n 20 "$logs/gnome-shell.log")"
  await $shell has_owner org.gnome.Shell || fail "gnome-shell is not on the bus: $(tail -n 20 "$logs/gnome-shell.log")"
  await $shell find_xwayland || fail "mutter's XWayland did not start: $(tail -n 20 "$logs/gnome-shell.log")"
  local x xauthority
  x=$(find_xwayland | sed -n 1p)
  xauthority=$(find_xwayland | sed -n 2p)
  await $shell env DISPLAY="$x" XAUTHORITY="$xauthority" xhost +si:localuser:root ||
    fail "XWayland did not admit root"
  await $shell env -u XAUTHORITY DISPLAY="$x" xhost || fail "XWayland did not admit root"
  export WAYLAND_DISPLAY=$runtime/wayland-quillet DISPLAY=$x XAUTHORITY=$xauthority
  # GNOME opens on the overview, whose search would take the keys meant for the windows; a login's first
  # Escape closes it, as this does.
  await $shell overview_closed || fail "gnome-shell's overview does not close"

  /usr/libexec/xdg-desktop-portal-gnome >"$logs/portal-gnome.log" 2>&1 &
  await $! has_owner org.freedesktop.impl.portal.desktop.gnome ||
    fail "xdg-desktop-portal-gnome did not start: $(tail -n 20 "$logs/portal-gnome.log")"
  # Settings' custom shortcuts: gsd-media-keys asks the shell for their keys and runs their commands (on the
  # press only) in the session, reading them from dconf, where DIR/gsettings writes them.
  GSETTINGS_BACKEND=dconf /usr/libexec/gsd-media-keys >"$logs/gsd-media-keys.log" 2>&1 &
  await $! has_owner org.gnome.SettingsDaemon.MediaKeys ||
    fail "gsd-media-keys did not start: $(tail -n 20 "$logs/gsd-media-keys.log")"
  cat >"$dir/gsettings" <<SETTINGS
#!/bin/sh
# gsettings on the desktop's own settings (dconf), as GNOME's Settings writes them.
exec env HOME="$HOME" XDG_CONFIG_HOME="$XDG_CONFIG_HOME" XDG_RUNTIME_DIR="$runtime" GSETTINGS_BACKEND=dconf \
  DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" gsettings "\$@"
SETTINGS
  chmod 755 "$dir/gsettings"
  unset DISPLAY XAUTHORITY
  start_portal org.freedesktop.portal.RemoteDesktop gnome.portal gtk.portal gnome-shell.portal

  write_x_keys "$outer"
  write_x_screenshot "$outer"
  write_env "$WAYLAND_DISPLAY" "$x" GNOME "$outer"
  wait $shell
}

stop() { stop_desktop; }

desktop_main
