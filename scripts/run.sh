#!/usr/bin/env bash
# Installs what is needed, builds, and starts the application. The tests' rigs (test-rigs.txt: the desktops,
# their portals, the sound server) are not installed: ./scripts/test.sh installs them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" build runtime tools
"$top/scripts/build.sh"
build=${QUILLET_BUILD_DIR:-$top/build}
program="$build/Sources/Quillet/main/quillet"
if [[ ! -x "$program" ]]; then
  echo "run.sh: the build finished without the program ($program)." >&2
  exit 1
fi
# The desktop's portals give a program an application id, which its shortcuts dialog and its settings need, only
# when a desktop entry of that id is installed: this one, started from this build.
entries=${XDG_DATA_HOME:-$HOME/.local/share}/applications
entry="$entries/org.quillet.Quillet.desktop"
# Exec's program as one quoted argument: ", `, $ and \ escaped inside it, then every \ doubled as the file's
# strings read them, and % as %%.
quoted=""
for ((i = 0; i < ${#program}; i++)); do
  c=${program:i:1}
  case "$c" in
  '"' | '`' | '$') quoted+="\\\\$c" ;;
  '\') quoted+='\\\\' ;;
  %) quoted+=%% ;;
  *) quoted+=$c ;;
  esac
done
wanted=$(sed "/^Exec=/d" "$top/share/applications/org.quillet.Quillet.desktop"; echo "Exec=\"$quoted\"")
if [[ ! -f "$entry" || "$(cat "$entry")" != "$wanted" ]]; then
  mkdir -p "$entries"
  printf '%s\n' "$wanted" >"$entry.tmp" && mv "$entry.tmp" "$entry"
fi
exec "$program" "$@"
