#!/usr/bin/env bash
# sway 1.7 as Debian 12 has it, for one test run (README.md has the interface):
#   sway.sh start DIR | stop DIR
# The headless sway of ../wayland.sh (in DIR/wayland: its relay of key bindings and its command socket as
# there), beside a sealed session bus with an unlocked gnome-keyring. sway has no portal back end: the desktop
# runs none (xdg-desktop-portal alone would answer with no back end). Keys go through the virtual keyboard
# (wtype), the only keyboard a headless sway has.
set -euo pipefail
cmd=${1:?start, stop or session}
dir=${2:?state folder}
here=$(cd "$(dirname "$0")" && pwd)
support=$(dirname "$here")
name=sway

# shellcheck source=../rig-session.sh
. "$support/rig-session.sh"
# shellcheck source=common.sh
. "$here/common.sh"

session() {
  "$support/wayland.sh" start "$dir/wayland"
  local var
  var() { sed -n "s/^$1=//p" "$dir/wayland/env"; }
  local socket x client
  socket=$(var WAYLAND_DISPLAY)
  x=$(var QUILLET_WAYLAND_X)
  client=$(var QUILLET_WAYLAND_CLIENT_RUNTIME)
  start_bus
  mkdir -p "$runtime/portals"

  cat >"$dir/keys" <<KEYS
#!/bin/bash
# Presses keys into the desktop through sway's virtual keyboard, in one wtype call (see README.md, "Keys").
# sway takes a virtual keyboard's modifiers only from what it says they are, never from its keys (wtype's keymap
# maps no modifier), so a held modifier key also holds its modifier: the key for the bindings that name it
# ("Control_R"), the modifier for the key presses that come while it is held. The modifier goes once no key of
# it is held (a key held twice counts twice).
set -euo pipefail
args=()
declare -A held=()
modifier() {
  case \$1 in
  Control_L | Control_R) echo ctrl ;;
  Shift_L | Shift_R) echo shift ;;
  Alt_L | Alt_R | Meta_L | Meta_R) echo alt ;;
  Super_L | Super_R) echo logo ;;
  esac
}
press() {
  local mod
  mod=\$(modifier "\$1")
  args+=(-P "\$1")
  if [[ -n \$mod ]]; then
    if ((\${held[\$mod]:-0} == 0)); then args+=(-M "\$mod"); fi
    held[\$mod]=\$((\${held[\$mod]:-0} + 1))
  fi
}
release() {
  local mod
  mod=\$(modifier "\$1")
  if [[ -n \$mod ]] && ((\${held[\$mod]:-0} > 0)); then
    held[\$mod]=\$((held[\$mod] - 1))
    if ((held[\$mod] == 0)); then args+=(-m "\$mod"); fi
  fi
  args+=(-p "\$1")
}
while ((\$#)); do
  case \$1 in
  down) press "\$2"; shift 2 ;;
  up) release "\$2"; shift 2 ;;
  key) shift; while ((\$#)) && [[ \$1 != down && \$1 != up && \$1 != type && \$1 != sleep && \$1 != key ]]; do
    if [[ -n \$(modifier "\$1") ]]; then press "\$1"; release "\$1"; else args+=(-k "\$1"); fi
    shift
  done ;;
  type) args+=("\$2"); shift 2 ;;
  sleep) args+=(-s "\$2"); shift 2 ;;
  *) echo "keys: unknown step \$1" >&2; exit 2 ;;
  esac
done
exec env WAYLAND_DISPLAY=$socket XDG_RUNTIME_DIR=$client wtype "\${args[@]}"
KEYS
  chmod 755 "$dir/keys"
  cat >"$dir/screenshot" <<SHOT
#!/bin/sh
# Writes what the desktop's screen shows now to \$1 (a PNG).
exec env WAYLAND_DISPLAY=$socket XDG_RUNTIME_DIR=$client grim "\$1"
SHOT
  chmod 755 "$dir/screenshot"
  write_env "$socket" "$x" sway "" "SWAYSOCK=$(var SWAYSOCK)" "QUILLET_WAYLAND_RELAY=$(var QUILLET_WAYLAND_RELAY)"
  wait $bus
}

stop() {
  if [[ -d "$dir/wayland" ]]; then "$support/wayland.sh" stop "$dir/wayland"; fi
  stop_desktop
}

desktop_main
