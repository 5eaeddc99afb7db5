#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. CI calls this.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
build=${QUILLET_BUILD_DIR:-$top/build}
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600
