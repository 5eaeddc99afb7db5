#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. CI calls this.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
build=${QUILLET_BUILD_DIR:-$top/build}
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600

# The engine's tests, and the private model's adapter and status, once more with the bfloat16 path's load
# forced: the path processors with AVX-512 BF16 or AMX take by default, so that one without them loads,
# prepares and maps models that way too (and skips the products it cannot run).
QUILLET_TEST_MATMUL_PATH=bfloat16 \
  ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600 -L engine
QUILLET_TEST_MATMUL_PATH=bfloat16 \
  ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600 \
  -R '^(LocalWhisper|WhisperStatus|Paths/WhisperStatusOnAPath)'

# The tests that feed corrupt or hostile files to our readers, once more under AddressSanitizer and UBSan, in a
# build of their own that builds only their executables: the tests labelled "sanitize" (quillet_test's SANITIZE).
asan=${QUILLET_ASAN_BUILD_DIR:-$top/build-asan}
cmake -S "$top" -B "$asan" -G Ninja -DQUILLET_SANITIZE=ON -DQUILLET_BUILD_BENCH=OFF >/dev/null
cmake --build "$asan" --parallel "$(nproc)" --target sanitize-tests
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$asan" --output-on-failure --parallel "$(nproc)" --timeout 600 -L sanitize
