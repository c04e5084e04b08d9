#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, run, test and benchmark.
# Idempotent: does nothing when everything is already there. Uses sudo only when not root.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git clang-format
  # runtime libraries
  qt6-base-dev libgl-dev nlohmann-json3-dev libyaml-cpp-dev libutf8proc-dev libvips-dev libheif1
  libavahi-client-dev avahi-daemon dbus libdbus-1-dev libssl-dev openssl zsh zlib1g-dev
  libmosquitto-dev
  # ON AIR: the microphone streams through PipeWire
  libpipewire-0.3-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-14 libclang-rt-14-dev
  mosquitto mosquitto-clients
  avahi-utils nginx wrk hyperfine imagemagick libvips-tools nodejs curl python3
  xvfb xauth trayer xdotool x11-utils
  # the desktop notifications watch: a program that notifies, for its tests
  libnotify-bin
  faketime libfaketime
  # now playing and ON AIR with real parts: a player with MPRIS, PipeWire and WirePlumber
  mpv mpv-mpris pipewire wireplumber pipewire-bin
  # the tray under Wayland: a headless compositor, a StatusNotifier host, screenshots, keys
  sway waybar grim wtype qt6-wayland dbus-daemon
  at-spi2-core python3-pyatspi
  # package checks (scripts/test-package.sh)
  lintian desktop-file-utils appstream
  # installing the packages on a pristine Debian 12 (scripts/test-pristine-install.sh)
  debootstrap
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi

echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
# Services from these packages must not start on their own during installation:
# tests start their own, confined to the loopback interface.
policy_created=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
  $sudo chmod +x /usr/sbin/policy-rc.d
  policy_created=1
fi
trap '[ -n "$policy_created" ] && $sudo rm -f /usr/sbin/policy-rc.d' EXIT
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
