#!/usr/bin/env bash
# Installs what is needed, builds, and starts the application.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
build=${QUILLET_BUILD_DIR:-$top/build}
if [[ -x "$build/Sources/Quillet/main/quillet" ]]; then
  exec "$build/Sources/Quillet/main/quillet" "$@"
fi
echo "The application is not built yet: this checkout has its core libraries and their tests only."
