#!/usr/bin/env bash
# Installs each Debian package of Velmora with apt on a pristine Debian 12 (a minimal debootstrap
# system, made once and reused) and checks that apt brings everything the programs need: each
# runs from its package (velmora --version, velmora-device --help, velmora-display --help, ldd
# finds every library), and velmora-display brings no libvips. Reports, for each package with and
# without recommended packages, how many packages apt installed and how much space they take.
#
# Not part of scripts/test.sh: it downloads about 150 MB of packages from the Debian mirror of
# apt's sources. Needs root (chroot, mounts) and debootstrap; exits 77 with the reason when it
# cannot run here.
#
#   scripts/test-pristine-install.sh [BUILD_DIR]      (default: build-package)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-package}"
skip() {
  echo "test-pristine-install: skipped: $*" >&2
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root for chroot and its mounts"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/install-deps.sh)"

# The mirror apt uses here, or Debian's.
mirror="$(sed -n 's/^URIs: *\(http[^ ]*\/debian\)$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)"
[ -n "$mirror" ] || mirror="$(awk '$1 == "deb" && $2 ~ /\/debian\/?$/ { print $2; exit }' /etc/apt/sources.list 2>/dev/null)"
[ -n "$mirror" ] || mirror="http://deb.debian.org/debian"

debs="$("$root/scripts/package.sh" "$build" | tail -n 2)"
deb="$(sed -n 1p <<<"$debs")"
display_deb="$(sed -n 2p <<<"$debs")"

work="$build/pristine"
base="$work/base"
cache="$work/archives"
mkdir -p "$work" "$cache/partial"
if [ ! -x "$base/usr/bin/apt-get" ]; then
  rm -rf "$base"
  debootstrap --variant=minbase bookworm "$base" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    skip "debootstrap from $mirror failed (see $work/debootstrap.log)"
  cat >"$base/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb ${mirror%/debian}/debian-security bookworm-security main
EOF
  # Services installed in the chroot never start.
  printf '#!/bin/sh\nexit 101\n' >"$base/usr/sbin/policy-rc.d"
  chmod +x "$base/usr/sbin/policy-rc.d"
  chroot "$base" apt-get update -q >"$work/update.log" 2>&1 ||
    skip "apt-get update in the chroot failed (see $work/update.log)"
fi

status=0
fail() {
  echo "test-pristine-install: FAILED: $*" >&2
  status=1
}

system=""
cleanup() {
  if [ -n "$system" ]; then
    for m in var/cache/apt/archives dev proc; do
      mountpoint -q "$system/$m" && umount -l "$system/$m"
    done
    rm -rf "$system"
  fi
}
trap cleanup EXIT

# install NAME DEB [APT OPTIONS...]: a fresh copy of the base system, the package installed in it.
install_in_copy() {
  local name="$1" package="$2"
  shift 2
  cleanup
  system="$work/$name"
  rm -rf "$system"
  cp -a "$base" "$system"
  mount -t proc proc "$system/proc"
  mount --bind /dev "$system/dev"
  mount --bind "$cache" "$system/var/cache/apt/archives"
  cp "$package" "$system/tmp/"
  local before
  before="$(chroot "$system" dpkg-query -W -f='${Installed-Size}\n' | awk '{ s += $1 } END { print s }')"
  if ! DEBIAN_FRONTEND=noninteractive chroot "$system" apt-get install -y -q "$@" \
    "/tmp/$(basename "$package")" >"$work/$name.log" 2>&1; then
    fail "$name: apt could not install $(basename "$package") (see $work/$name.log)"
    return 1
  fi
  local count after
  count="$(sed -n 's/^\([0-9]*\) upgraded, \([0-9]*\) newly installed.*/\2/p' "$work/$name.log")"
  after="$(chroot "$system" dpkg-query -W -f='${Installed-Size}\n' | awk '{ s += $1 } END { print s }')"
  printf 'test-pristine-install: %-36s %4s packages, %5d MB installed\n' "$name:" "$count" \
    $(((after - before) / 1024))
}

# run_checks NAME: what every tree must pass after its package went in.
no_library_missing() {
  local name="$1" program="$2"
  if chroot "$system" ldd "$program" | grep -q 'not found'; then
    fail "$name: $program lacks libraries: $(chroot "$system" ldd "$program" | grep 'not found' | tr '\n' ' ')"
  fi
}

for recommends in with without; do
  options=()
  [ "$recommends" = without ] && options=(--no-install-recommends)

  if install_in_copy "velmora-$recommends-recommends" "$deb" "${options[@]}"; then
    no_library_missing velmora /usr/bin/velmora
    no_library_missing velmora /usr/bin/velmora-device
    out="$(chroot "$system" env HOME=/tmp velmora --version 2>&1)" || fail "velmora --version: $out"
    chroot "$system" env HOME=/tmp velmora-device --help >/dev/null 2>&1 ||
      fail "velmora-device --help failed"
    [ -f "$system/usr/share/doc/velmora/README.md" ] || fail "velmora has no README.md"
  fi

  if install_in_copy "velmora-display-$recommends-recommends" "$display_deb" "${options[@]}"; then
    no_library_missing velmora-display /usr/bin/velmora-display
    chroot "$system" env HOME=/tmp QT_QPA_PLATFORM=offscreen velmora-display --help >/dev/null 2>&1 ||
      fail "velmora-display --help failed"
    if chroot "$system" dpkg-query -W -f='${Status}\n' libvips42 2>/dev/null | grep -q installed; then
      fail "installing velmora-display brought libvips42"
    fi
    [ -f "$system/usr/share/doc/velmora-display/README.md" ] || fail "velmora-display has no README.md"
  fi
done

[ $status -eq 0 ] && echo "test-pristine-install: both packages install and run on a pristine Debian 12"
exit $status
