#!/bin/bash
# A Debian 13 desktop finds the X display its compositor listens on on a busy machine too, whose socket listing
# (ss) is longer than a pipe holds. Needs no root of Debian 13: the desktop's processes are stood in for by one
# listening in a mount namespace of the session's own, as the compositor's do.
# shellcheck source=case.sh
. "$(dirname "$0")/case.sh"

# Listens on the abstract sockets named $2, $3, ... (a number alone: that many of its own) and writes $1 once
# it does.
listen() {
  exec /usr/bin/python3 -c '
import os, socket, sys, time
names = sys.argv[2:]
if len(names) == 1 and names[0].isdigit():
    names = ["quillet-x-display-test-%d-%d" % (os.getpid(), i) for i in range(int(names[0]))]
held = []
for name in names:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind("\0" + name)
    s.listen(1)
    held.append(s)
open(sys.argv[1], "w").write("ready\n")
time.sleep(3600)' "$@"
}

# Sockets enough that ss lists far more than a pipe holds (64 KiB).
listen "$work/filler" 3000 &
pids+=("$!")
wait_for test -s "$work/filler"
((($(ss -xlpn 2>/dev/null | wc -c)) > 4 * 65536)) || { echo "ss's listing is shorter than the case needs" >&2; exit 1; }

# The session: the holder of its namespace, and a process of that namespace on an X display no server takes.
setsid bash -c 'unshare --mount sleep infinity & echo $! >"$1/holder"; wait' sh "$work" &
wait_for test -s "$work/holder"
holder=$(cat "$work/holder")
pids+=("$holder")
wait_for in_namespace_of "$holder"
display=$((60000 + RANDOM % 5000))
nsenter --target "$holder" --mount -- bash -c "$(declare -f listen); listen \"\$@\"" sh "$work/x" \
  "/tmp/.X11-unix/X$display" &
pids+=("$!")
wait_for test -s "$work/x"
mkdir -p "$work/state" "$work/runtime"
readlink "/proc/$holder/ns/mnt" >"$work/state/namespace"
echo "$work/runtime" >"$work/state/runtime"
ps -o sid= -p "$holder" | tr -d ' ' >"$work/state/session.pid"
echo "$holder" >"$work/runtime/namespace.pid"

found=$("$rig" x-display "$work/state") || { echo "no X display found (the desktop listens on :$display)" >&2; exit 1; }
[[ $found == ":$display" ]] || { echo "found $found, but the desktop listens on :$display" >&2; exit 1; }
