#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. CI calls this.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
build=${QUILLET_BUILD_DIR:-$top/build}
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600

# The tests that feed corrupt or hostile files to our readers, once more under AddressSanitizer and UBSan, in a
# build of their own that builds only their executables: the tests labelled "sanitize" (quillet_test's SANITIZE).
asan=${QUILLET_ASAN_BUILD_DIR:-$top/build-asan}
cmake -S "$top" -B "$asan" -G Ninja -DQUILLET_SANITIZE=ON -DQUILLET_BUILD_BENCH=OFF >/dev/null
cmake --build "$asan" --parallel "$(nproc)" --target sanitize-tests
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$asan" --output-on-failure --parallel "$(nproc)" --timeout 600 -L sanitize
