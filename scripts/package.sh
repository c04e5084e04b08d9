#!/usr/bin/env bash
# Builds the Debian packages of Velmora from a Release tree of velmora, velmora-device and
# velmora-display with Debian's hardening flags, stripped, each package's library dependencies
# computed by dpkg-shlibdeps from its own programs:
#   velmora          the companion (with velmora-device)
#   velmora-display  the display, without the companion's picture library
# Installs what is missing first. Prints the packages' paths, velmora's first.
#
#   scripts/package.sh [BUILD_DIR]      (default: build-package; reused by later runs)
#   VELMORA_BUILD_JOBS=N                compile at most N sources at once (default: every core)
#
# Then: sudo apt install ./build-package/velmora_*.deb (and/or velmora-display_*.deb)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${1:-$root/build-package}"

scripts/install-deps.sh >&2

# Hardening as Debian builds its packages (stack protector, fortify, relro, bind now). -g is
# left out: the package is stripped anyway, and it doubles the build time.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS | sed 's/\(^\| \)-g\( \|$\)/ /')"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF -DVELMORA_SANITIZE=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" >/dev/null
# Only what the package holds; tests and benchmarks are not built here. The build's output
# goes to standard error: standard output is the package's path alone.
cmake --build "$build" -j"${VELMORA_BUILD_JOBS:-$(nproc)}" --target velmora velmora-device velmora-display velmora_package_files >&2
rm -f "$build"/velmora_*.deb "$build"/velmora-display_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
ls "$build"/velmora_"$version"_*.deb
ls "$build"/velmora-display_"$version"_*.deb
