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
set -euo pipefail
args=()
while ((\$#)); do
  case \$1 in
  down) args+=(-P "\$2"); shift 2 ;;
  up) args+=(-p "\$2"); shift 2 ;;
  key) shift; while ((\$#)) && [[ \$1 != down && \$1 != up && \$1 != type && \$1 != sleep && \$1 != key ]]; do args+=(-k "\$1"); shift; done ;;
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
