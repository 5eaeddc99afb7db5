#!/bin/sh
# Runs a command on a private session bus (sealed: see sealed-bus.sh) with a private gnome-keyring, unlocked
# for the run:
#   Tests/Support/with-keyring.sh <program> [arguments...]
# The keyring files, the bus and the daemon live only as long as the command. No display is passed on,
# so nothing can prompt.
# With QUILLET_TEST_DESKTOP naming a running desktop fixture (desktop.sh), the command runs on that
# desktop's session bus instead, whose keyring is unlocked already.
set -eu

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillet-keyring.XXXXXX")
# Where the desktop's document portal is installed, the bus starts it for a program that asks for the portal,
# and it mounts its FUSE folder in the runtime folder: that comes off before the folder goes.
cleanup() {
  if mountpoint -q "$scratch/runtime/doc" 2>/dev/null; then
    fusermount3 -uz "$scratch/runtime/doc" 2>/dev/null || umount -l "$scratch/runtime/doc" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT INT TERM
mkdir -m 700 "$scratch/home" "$scratch/runtime"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS QUILLET_HOME || true

if [ -n "${QUILLET_TEST_DESKTOP:-}" ]; then
  if [ ! -f "$QUILLET_TEST_DESKTOP/env" ]; then
    echo "with-keyring: the desktop fixture is not running ($QUILLET_TEST_DESKTOP/env is missing)" >&2
    exit 1
  fi
  DBUS_SESSION_BUS_ADDRESS=$(sed -n 's/^DBUS_SESSION_BUS_ADDRESS=//p' "$QUILLET_TEST_DESKTOP/env")
  export DBUS_SESSION_BUS_ADDRESS
  status=0
  "$@" || status=$?
  exit $status
fi

# Sealed, as desktop.sh's: of the machine's services only the accessibility bus can be started on it.
"$(dirname "$0")/sealed-bus.sh" "$scratch/bus" org.a11y.Bus
dbus-run-session --config-file="$scratch/bus/bus.conf" -- sh -c '
  printf %s quillet-test-password |
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>"$HOME/keyring.log" &
  keyring=$!
  # Wait until the daemon owns the Secret Service name (asking for it would start a second daemon).
  owned=no
  # A busy machine takes seconds; only a hang a minute.
  end=$(($(date +%s) + 60))
  while [ "$(date +%s)" -lt "$end" ]; do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
      owned=yes; break
    fi
    sleep 0.05
  done
  if [ "$owned" != yes ]; then
    echo "with-keyring: gnome-keyring-daemon did not start" >&2
    cat "$HOME/keyring.log" >&2
    kill "$keyring" 2>/dev/null
    exit 1
  fi
  status=0
  "$@" || status=$?
  kill "$keyring" 2>/dev/null || true
  wait "$keyring" 2>/dev/null || true
  exit $status
' with-keyring "$@"
