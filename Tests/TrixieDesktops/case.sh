# What the tests of the Debian 13 desktops' scripts share, sourced by them: `rig` (their first argument, the
# desktop's script), a folder `work` and the processes in `pids`, both gone when the test ends, and waits.
set -euo pipefail
rig=${1:?the script of a Debian 13 desktop}
work=$(mktemp -d)
pids=()
trap 'kill -9 "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT

# Waits until the command succeeds; fails the test, naming it, after 30 s.
wait_for() {
  local end=$((SECONDS + 30))
  until "$@"; do
    ((SECONDS < end)) || { echo "never: $*" >&2; exit 1; }
    sleep 0.05
  done
}
in_namespace_of() { [[ $(readlink "/proc/$1/ns/mnt") != "$(readlink /proc/self/ns/mnt)" ]]; }
