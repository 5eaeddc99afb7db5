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
exec "$program" "$@"
