#!/usr/bin/env bash
# A Debian 13 (trixie) root with its GNOME 48 and KDE Plasma 6.3 desktops, for gnome48.sh and plasma6.sh:
# `debootstrap --variant=minbase trixie`, then apt in the root for the desktops' packages.
#   trixie-root.sh ROOT   builds ROOT unless it is already complete; prints how long each step took
# A complete root holds ROOT/.quillet-root, written last, with the list of packages it was built with; a root
# without it (a run cut short, a failed step) is built again: from debootstrap on unless ROOT/.quillet-base,
# written once debootstrap has finished, says the base is whole, in which case only apt runs again. A root
# whose list differs gets the new packages by apt. Runs of this script on one ROOT take turns (a lock beside it).
# Nothing is ever mounted in ROOT from outside: apt runs in a mount namespace of its own, so the mounts it
# needs end with it and removing a cut root can never reach through a mount into the machine's files.
# The mirror is the one this machine's apt uses (QUILLET_DEBIAN_MIRROR overrides it).
set -euo pipefail
root=${1:?root folder}
root=$(realpath -m "$root")

# The desktops and what they need to run headless: gnome-shell (its shortcuts and screenshots; mutter comes
# with it) and GNOME's portal back end; KWin with its in-process shortcut service and its plugins (screencast,
# which KDE's remote-desktop back end needs) and KDE's portal back end, with plasma-workspace, as every Plasma
# desktop has it: its menu lists the applications KWin trusts with its restricted protocols, and its dialogs
# are the ones KDE's portal shows (Remote control requested);
# XWayland for X clients; xdg-desktop-portal itself; fonts for the portals' dialogs; Qt's Wayland platform for
# KDE's portal; Konsole, the terminal of Plasma's users, which the tests type into.
packages=(
  gnome-shell mutter xdg-desktop-portal-gnome gsettings-desktop-schemas gnome-control-center gnome-settings-daemon
  kwin-wayland kwin-common xdg-desktop-portal-kde qt6-wayland plasma-workspace konsole
  xdg-desktop-portal xwayland fonts-dejavu-core
)
list=$(printf '%s\n' "${packages[@]}" | sort)

fail() {
  echo "trixie-root: $*" >&2
  exit 1
}

mirror() {
  if [[ -n ${QUILLET_DEBIAN_MIRROR:-} ]]; then
    echo "$QUILLET_DEBIAN_MIRROR"
    return
  fi
  local uri
  # The first archive (not security) URI of the machine's own apt sources, deb822 or one-line form.
  uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '/^URIs:/ {for (i = 2; i <= NF; i++) print $i}' |
    grep -v -- '-security' | grep '/debian/\?$' | head -n1 || true)
  if [[ -z $uri ]]; then
    uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk '$1 == "deb" {for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) {print $i; break}}' |
      grep -v -- '-security' | grep '/debian/\?$' | head -n1 || true)
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}

# Removes ROOT, refusing while anything is mounted below it.
wipe() {
  if findmnt -rn -o TARGET | grep -q "^$root/"; then
    fail "something is mounted below $root; not removing it"
  fi
  rm -rf --one-file-system "$root"
}

# Runs a command in the root with /proc and /dev, in a mount namespace of its own.
in_root() {
  unshare --mount --propagation private -- /bin/sh -c '
    root=$1; shift
    mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" &&
      exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
        LANG=C.UTF-8 "$@"' sh "$root" "$@"
}

apt_step() {
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # Packages install here; no service of theirs starts.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  in_root dpkg --configure -a
  in_root apt-get update -q
  in_root apt-get install -y -q --no-install-recommends "${packages[@]}"
  in_root apt-get clean
  # The packaged kwin_wayland carries a file capability, which a container may refuse to run ("Operation not
  # permitted"); a plain copy runs. Renamed into place: a desktop may be running the one there.
  cp "$root/usr/bin/kwin_wayland" "$root/usr/local/bin/kwin_wayland.new"
  mv "$root/usr/local/bin/kwin_wayland.new" "$root/usr/local/bin/kwin_wayland"
}

mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9
if [[ -f $root/.quillet-root && $(cat "$root/.quillet-root") == "$list" ]]; then
  exit 0
fi

start=$SECONDS
if [[ ! -f $root/.quillet-base ]]; then
  wipe
  command -v debootstrap >/dev/null || fail "debootstrap is not installed (scripts/setup.sh installs it)"
  echo "trixie-root: debootstrap from $(mirror) into $root"
  debootstrap --variant=minbase trixie "$root" "$(mirror)" >"$root.debootstrap.log" 2>&1 ||
    fail "debootstrap failed: $(tail -n 20 "$root.debootstrap.log")"
  touch "$root/.quillet-base"
  echo "trixie-root: debootstrap took $((SECONDS - start)) s"
fi
rm -f "$root/.quillet-root"
step=$SECONDS
apt_step >"$root.apt.log" 2>&1 || fail "apt in the root failed: $(tail -n 20 "$root.apt.log")"
echo "trixie-root: apt in the root took $((SECONDS - step)) s; $(du -sh --one-file-system "$root" | cut -f1)"
printf '%s\n' "$list" >"$root/.quillet-root.tmp"
mv "$root/.quillet-root.tmp" "$root/.quillet-root"
