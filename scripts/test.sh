#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. CI calls this.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
build=${QUILLET_BUILD_DIR:-$top/build}
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600

# The tests that feed corrupt or hostile files to our readers, once more under AddressSanitizer and UBSan,
# in a build of their own: each entry is a test target and the folder that registers its tests (other
# targets of that folder are not built there: their placeholders, the fixtures only they need, and the keyring
# suites, which run another target of the folder, are skipped).
asan=${QUILLET_ASAN_BUILD_DIR:-$top/build-asan}
asan_tests=(PlatformCoreMLTests:Tests/Platform/CoreML PlatformAudioFileTests:Tests/Platform/Audio
  TokenizerTests:Tests/PellarCore/Tokenizer PlatformCoreMLWhisperTests:Tests/Platform/CoreML/Whisper
  TarvikAudioTests:Tests/Tarvik/Core/Audio QuilletStoreTests:Tests/Quillet/Store HubClientTests:Tests/PellarCore/Hub
  TarvikCatalogueTests:Tests/Tarvik/Core TarvikUtilitiesTests:Tests/Tarvik/Utilities QuilletPrimitivesTests:Tests/Quillet/Primitives
  HubRowsTests:Tests/Quillet/Hub PlatformHttpTests:Tests/Platform/Http ToolingTests:Tests/Tools/Tooling
  PlatformLanguageModelTests:Tests/Platform/LanguageModel QuilletAPITests:Tests/Quillet/API)
cmake -S "$top" -B "$asan" -G Ninja -DQUILLET_SANITIZE=ON -DQUILLET_BUILD_BENCH=OFF >/dev/null
cmake --build "$asan" --parallel "$(nproc)" --target "${asan_tests[@]%%:*}"
folders=("${asan_tests[@]#*:}")
for folder in $(printf '%s\n' "${folders[@]}" | sort -u); do
  # A folder's run takes in its subfolders' tests: a listed subfolder of a listed folder runs once, there.
  for other in "${folders[@]}"; do [[ $folder == "$other"/* ]] && continue 2; done
  # Tests added by hand (not discovered) whose program this build left out, such as the processor-cap runs
  # of an unlisted target, are skipped by name.
  unbuilt=$(ctest --test-dir "$asan/$folder" --show-only=json-v1 | python3 -c '
import json, os, re, sys
tests = json.load(sys.stdin)["tests"]
print("|".join("^" + re.escape(t["name"]) + "$" for t in tests
               if not t.get("command") or not os.path.exists(t["command"][0])))')
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$asan/$folder" --output-on-failure --parallel "$(nproc)" --timeout 600 \
      -E "_NOT_BUILT\$|[.](start|stop)\$${unbuilt:+|$unbuilt}" -LE keyring
done
