# The part gnome48.sh and plasma6.sh share, sourced by them: a desktop of Debian 13 run in the root that
# trixie-root.sh builds, serving programs outside the root, behind the interface of README.md (DIR/env,
# DIR/display, DIR/keys, DIR/screenshot). The root sees the machine's /proc, /sys, /dev and /tmp, bound in inside
# a mount namespace of the session's own (so the mounts end with the session and nothing is ever mounted in the
# root as the machine sees it); the runtime folder, and with it the Wayland socket, the buses and XWayland's
# cookie, is under the shared /tmp, one path inside and outside. The session bus (with an unlocked
# gnome-keyring) and the private system bus run outside the root. The session bus is sealed: only the
# accessibility bus and the services the desktop names (`activatable`) can be started there.
# `x-display DIR` prints the X display (":N") the running desktop's processes listen on.
# Besides README.md's variables, DIR/env sets QUILLET_DESKTOP_IN_ROOT: a command that runs its arguments in the
# root as the desktop's own processes run (gsettings of the desktop, a portal's helpers).
# The sourcing script defines `desktop` (which starts the compositor and the portals and writes what the tests
# need with `export_var`), then sources this with its arguments (start|stop DIR), last.
# QUILLET_TRIXIE_ROOT names the root (by default trixie-root in the build folder); `start` builds it if it is
# not whole.

cmd=${1:?start, stop or session}
dir=$(realpath -m "${2:?state folder}")
here=$(cd "$(dirname "$0")" && pwd)
name=$(basename "$0" .sh)

# shellcheck source=../rig-session.sh
. "$here/../rig-session.sh"
# shellcheck source=x-keys.sh
. "$here/x-keys.sh"
# shellcheck source=../xvfb-start.sh
. "$here/../xvfb-start.sh"

root=${QUILLET_TRIXIE_ROOT:-${QUILLET_BUILD_DIR:-$here/../../../build}/trixie-root}
root=$(realpath -m "$root")

fail() {
  echo "$name: $*" >&2
  exit 1
}

has_owner() {
  dbus-send --bus="$bus_address" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q "boolean true"
}

# The variables every process of the desktop sees, inside the root and out.
desktop_env=()

# Runs a command in the root, in the session's mount namespace, with the desktop's variables and those given
# before it (NAME=VALUE...).
in_root() {
  nsenter --target "$(cat "$runtime/namespace.pid")" --mount -- chroot "$root" \
    /usr/bin/env -i "${desktop_env[@]}" "$@"
}

# The version a portal interface on the session bus reports, or nothing.
portal_version() {
  gdbus call --address "$bus_address" --dest org.freedesktop.portal.Desktop \
    --object-path /org/freedesktop/portal/desktop --method org.freedesktop.DBus.Properties.Get \
    "org.freedesktop.portal.$1" version 2>/dev/null | sed -n 's/^(<uint32 \([0-9]*\)>,)$/\1/p'
}

portal_at_least() {
  local v
  v=$(portal_version "$1")
  [[ -n $v ]] && ((v >= $2))
}

# Waits until portal interface $2 answers with at least version $3; fails naming what it found.
await_portal() {
  await "$1" portal_at_least "$2" "$3" ||
    fail "the portal's $2 is not there in version $3 or later (found: '$(portal_version "$2")')"
}

# Writes to $1 the display (":N") the compositor holds for XWayland: the X socket in the shared /tmp one of the
# desktop's processes listens on (KWin starts XWayland only when the first X client connects). awk reads all of
# ss's lines: stopping at the match would end ss with SIGPIPE on a busy machine, whose listing is longer than a
# pipe holds, and the pipeline would fail (pipefail) though the display was found.
find_xwayland_display() {
  local members
  members=" $(namespace_members | tr '\n' ' ') "
  ss -xlpn 2>/dev/null | awk -v members="$members" '
    found == "" && match($0, /\/tmp\/\.X11-unix\/X[0-9]+ /) {
      socket = substr($0, RSTART, RLENGTH - 1)
      while (match($0, /pid=[0-9]+/)) {
        if (index(members, " " substr($0, RSTART + 4, RLENGTH - 4) " ")) { sub(/.*X/, ":", socket); found = socket; break }
        $0 = substr($0, RSTART + RLENGTH)
      }
    }
    END { if (found == "") exit 1; print found }' >"$1"
}

# Starts the permission store, the desktop's portal back end NAME (ARGS: variables, then its command) and
# xdg-desktop-portal with that back end only (it falls back to any installed back end otherwise); sets
# `portal` to xdg-desktop-portal's process once it is on the bus.
start_portals() {
  local backend=$1
  shift
  in_root /usr/libexec/xdg-permission-store --replace >"$logs/permission-store.log" 2>&1 &
  await $! has_owner org.freedesktop.impl.portal.PermissionStore || fail "xdg-permission-store did not start"
  in_root "$@" >"$logs/portal-$backend.log" 2>&1 &
  await $! has_owner "org.freedesktop.impl.portal.desktop.$backend" ||
    fail "xdg-desktop-portal-$backend did not start: $(tail -n 30 "$logs/portal-$backend.log")"
  mkdir "$runtime/portals"
  cp "$root/usr/share/xdg-desktop-portal/portals/$backend.portal" "$runtime/portals/"
  in_root XDG_DESKTOP_PORTAL_DIR="$runtime/portals" /usr/libexec/xdg-desktop-portal --replace --verbose \
    >"$logs/xdg-desktop-portal.log" 2>&1 &
  portal=$!
  await $portal has_owner org.freedesktop.portal.Desktop ||
    fail "xdg-desktop-portal did not start: $(tail -n 30 "$logs/xdg-desktop-portal.log")"
}

# $runtime/in-root: runs its arguments in the root as the desktop's own processes run, with the variables given
# them so far.
write_in_root() {
  {
    echo '#!/bin/sh'
    echo "# Runs a command in the desktop's root, as the desktop's own processes run ($name.sh)."
    printf 'exec nsenter --target %q --mount -- chroot %q /usr/bin/env -i' "$(cat "$runtime/namespace.pid")" "$root"
    printf ' %q' "${desktop_env[@]}"
    echo ' "$@"'
  } >"$runtime/in-root"
  chmod 755 "$runtime/in-root"
}

# Makes the service NAME activatable on the session bus, as the desktop's own service files make it: its
# command (the rest) runs in the root.
activatable() {
  local service=$1
  shift
  write_in_root
  printf '[D-BUS Service]\nName=%s\nExec=%s %s\n' "$service" "$runtime/in-root" "$*" >"$runtime/bus.services/$service.service"
  dbus-send --bus="$bus_address" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ReloadConfig >/dev/null
}

export_var() {
  echo "$1=$2" >>"$dir/env.tmp"
}

session() {
  echo $$ >"$dir/session.pid"
  set -E
  trap 'echo "$name: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
  runtime=$(cat "$dir/runtime")
  logs=$runtime/logs
  mkdir -m 700 "$logs" "$runtime/home" "$runtime/config" "$runtime/data" "$runtime/cache"
  # Where a test puts the desktop file of an application, so that the portals know it by its id.
  mkdir "$runtime/data/applications"
  # What the session's bus starts is the desktop's: the accessibility bus's launcher puts its socket in the
  # runtime folder, else in the machine's home, where another desktop's launcher removes it when it ends.
  export XDG_RUNTIME_DIR=$runtime
  start_private_bus bus session /usr/share/dbus-1/services/org.a11y.Bus.service
  start_private_bus system-bus system
  bus_address=unix:path=$runtime/bus
  desktop_env=(PATH=/usr/local/bin:/usr/bin:/bin HOME="$runtime/home" XDG_RUNTIME_DIR="$runtime"
    XDG_CONFIG_HOME="$runtime/config" XDG_DATA_HOME="$runtime/data" XDG_CACHE_HOME="$runtime/cache"
    DBUS_SESSION_BUS_ADDRESS="$bus_address" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$runtime/system-bus"
    XDG_SESSION_TYPE=wayland LANG=C.UTF-8 GSETTINGS_BACKEND=keyfile)

  printf %s quillet-test-password | DBUS_SESSION_BUS_ADDRESS=$bus_address HOME=$runtime/home \
    XDG_RUNTIME_DIR=$runtime gnome-keyring-daemon --foreground --unlock --components=secrets \
    >/dev/null 2>"$logs/keyring.log" &
  await $! has_owner org.freedesktop.secrets || fail "gnome-keyring-daemon did not start"

  # The namespace: one process holds it; everything in the root is started in it by in_root.
  unshare --mount --propagation private -- /bin/sh -c '
    root=$1 ready=$2
    for d in proc sys dev tmp; do mount --rbind "/$d" "$root/$d" || exit 1; done
    echo $$ >"$ready.tmp" && mv "$ready.tmp" "$ready" && exec sleep infinity' sh "$root" "$runtime/namespace.pid" &
  await $! test -s "$runtime/namespace.pid" || fail "the root's mount namespace could not be made"
  readlink "/proc/$(cat "$runtime/namespace.pid")/ns/mnt" >"$dir/namespace"

  : >"$dir/env.tmp"
  export_var QUILLET_DESKTOP "$name"
  export_var DBUS_SESSION_BUS_ADDRESS "$bus_address"
  export_var XDG_SESSION_TYPE wayland
  export_var XDG_RUNTIME_DIR "$(cat "$dir/client-runtime")"
  export_var QUILLET_DESKTOP_RUNTIME "$runtime"
  export_var QUILLET_DESKTOP_LOGS "$logs"
  export_var QUILLET_DESKTOP_KEYS "$dir/keys"
  export_var QUILLET_DESKTOP_PORTALS "$runtime/portals"

  # PipeWire, with its session manager, as every Debian 13 desktop session runs it: KWin offers its screencast
  # protocol, which KDE's remote-desktop back end needs, only with it.
  in_root pipewire >"$logs/pipewire.log" 2>&1 &
  await $! test -S "$runtime/pipewire-0" || fail "PipeWire did not start: $(tail -n 20 "$logs/pipewire.log")"
  in_root wireplumber >"$logs/wireplumber.log" 2>&1 &

  desktop

  write_in_root
  export_var QUILLET_DESKTOP_IN_ROOT "$runtime/in-root"
  mv "$dir/env.tmp" "$dir/env"
  wait
}

# Every process in the session's mount namespace, should one have left the session's process group. The
# namespace is known by its number, which the kernel hands to the next namespace made once the last process of
# this one ended (another desktop's, starting meanwhile): it is ours only while its holder, of our session, stands.
namespace_members() {
  [[ -s "$dir/namespace" && -s "$dir/runtime" && -s "$dir/session.pid" ]] || return 0
  local holder ns
  holder=$(cat "$(cat "$dir/runtime")/namespace.pid" 2>/dev/null) || return 0
  [[ $(readlink "/proc/$holder/ns/mnt" 2>/dev/null) == "$(cat "$dir/namespace")" ]] || return 0
  [[ $(ps -o sid= -p "$holder" 2>/dev/null | tr -d ' ') == "$(cat "$dir/session.pid")" ]] || return 0
  # The namespace's name ("mnt:[N]") as a pattern: its brackets taken literally.
  ns=$(sed 's/[][]/\\&/g' "$dir/namespace")
  find /proc -mindepth 3 -maxdepth 3 -path '/proc/[0-9]*/ns/mnt' -lname "$ns" 2>/dev/null | cut -d/ -f3
  return 0
}

stop() {
  local members lock pid
  members=" $(namespace_members | tr '\n' ' ') "
  # Those that left the session's group go first, while the holder keeps the namespace ours.
  for pid in $members; do
    [[ $(ps -o pgid= -p "$pid" 2>/dev/null | tr -d ' ') == "$(cat "$dir/session.pid")" ]] || kill -9 "$pid" 2>/dev/null || true
  done
  stop_session_group
  # A compositor ended before it could clean up leaves its X displays locked in the shared /tmp.
  for lock in /tmp/.X*-lock; do
    [[ -f $lock && $members == *" $(tr -dc '0-9' <"$lock") "* ]] || continue
    ps -o stat= -p "$(tr -dc '0-9' <"$lock")" 2>/dev/null | grep -qv '^Z' && continue
    local n=${lock#/tmp/.X}
    rm -f "$lock" "/tmp/.X11-unix/X${n%-lock}"
  done
  remove_runtime_folders
  rm -rf "$dir"
}

case "$cmd" in
start)
  [[ -d "$dir" ]] && stop
  "$here/trixie-root.sh" "$root" >&2
  mkdir -p "$dir"
  # Under /tmp, which the root shares; short, since a socket's path must stay under 108 bytes.
  runtime=$(mktemp -d "/tmp/quillet-$name.XXXXXX")
  chmod 700 "$runtime"
  echo "$runtime" >"$dir/runtime"
  client_runtime=$(mktemp -d /tmp/quillet-wlclient.XXXXXX)
  chmod 700 "$client_runtime"
  echo "$client_runtime" >"$dir/client-runtime"
  start_session "$name"
  ;;
session) session ;;
stop) stop ;;
# Prints the X display the desktop's processes listen on, as its start finds XWayland's.
x-display) find_xwayland_display /dev/stdout ;;
*)
  echo "usage: $0 start|stop|x-display DIR" >&2
  exit 2
  ;;
esac
