#!/bin/bash
# A Debian 13 desktop's stop ends what stands in its own mount namespace, and nothing of a namespace that only
# has the same number: the kernel hands a freed namespace's number to the next one made, another desktop's.
# Needs no root: stop never enters it.
# shellcheck source=case.sh
. "$(dirname "$0")/case.sh"
alive() { ps -o stat= -p "$1" 2>/dev/null | grep -qv '^Z'; }
gone() { ! alive "$1"; }
dead_pid() {
  true &
  local pid=$!
  wait "$pid"
  echo "$pid"
}

# A state folder as the desktop's start leaves it: the namespace's name, its holder, the session's leader.
state() {
  local case=$1 namespace_of=$2 holder=$3 leader=$4
  mkdir -p "$work/$case/state" "$work/$case/runtime"
  readlink "/proc/$namespace_of/ns/mnt" >"$work/$case/state/namespace"
  echo "$work/$case/runtime" >"$work/$case/state/runtime"
  echo "$leader" >"$work/$case/state/session.pid"
  echo "$holder" >"$work/$case/runtime/namespace.pid"
}

# Another desktop's namespace, which got the number ours had.
unshare --mount sleep infinity &
other=$!
pids+=("$other")
wait_for in_namespace_of "$other"

failed=0
# case                    holder the state names
for row in "holder-gone $(dead_pid)" "holder-pid-reused $other"; do
  read -r case holder <<<"$row"
  state "$case" "$other" "$holder" "$(dead_pid)"
  "$rig" stop "$work/$case/state"
  if ! alive "$other"; then
    echo "$case: the stop killed another namespace's process" >&2
    failed=1
    unshare --mount sleep infinity &
    other=$!
    pids+=("$other")
    wait_for in_namespace_of "$other"
  fi
done

# Our own session: its holder stands, and one of its processes left the session's group.
setsid bash -c 'unshare --mount sleep infinity & echo $! >"$1/holder"; wait' sh "$work" &
wait_for test -s "$work/holder"
holder=$(cat "$work/holder")
leader=$(ps -o sid= -p "$holder" | tr -d ' ')
pids+=("$holder")
wait_for in_namespace_of "$holder"
# setsid runs in place (a background job of a script leads no group), so $! is the sleep.
nsenter --target "$holder" --mount -- setsid sleep infinity &
strayed=$!
pids+=("$strayed")
wait_for in_namespace_of "$strayed"
state own "$holder" "$holder" "$leader"
"$rig" stop "$work/own/state"
wait_for gone "$strayed"
exit $failed
