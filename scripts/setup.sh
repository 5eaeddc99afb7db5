#!/usr/bin/env bash
# Installs the Debian packages of the lists in scripts/packages/ that are named (`setup.sh build runtime`), or of
# every list: what the project builds, runs or tests with. Idempotent: installs only what is missing. Needs root
# or sudo.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

lists=()
if (($#)); then
  for list in "$@"; do lists+=("$here/packages/$list.txt"); done
else
  lists=("$here"/packages/*.txt)
fi
mapfile -t wanted < <(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
if ! "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
