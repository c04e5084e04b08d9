#!/usr/bin/env bash
# Checks the Debian packages and the install rules without installing anything on the system.
# Builds the packages with scripts/package.sh (reusing its Release tree, so a second run only
# rebuilds what changed), then:
#   - lintian finds no errors in either;
#   - desktop-file-validate accepts the desktop entries and the autostart entry;
#   - appstreamcli accepts the metainfo (no network) and names this version as its newest release;
#   - each package holds every file it should and nothing of the other's, and its library
#     dependencies came from dpkg-shlibdeps: velmora-display's name neither libvips nor the
#     companion's other libraries, and its program needs no libvips;
#   - velmora --version, velmora-device --help and velmora-display --help run from the packages
#     unpacked into a temporary folder, and likewise from `cmake --install` into a temporary prefix;
#   - a second companion from the package, started while one runs, exits with the status that
#     velmora.service does not restart on.
# Installing them on a pristine Debian 12: scripts/test-pristine-install.sh (not run here).
#
#   scripts/test-package.sh [BUILD_DIR]      (default: build-package)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-package}"

debs="$("$root/scripts/package.sh" "$build" | tail -n 2)"
deb="$(sed -n 1p <<<"$debs")"
display_deb="$(sed -n 2p <<<"$debs")"
for d in "$deb" "$display_deb"; do
  [ -f "$d" ] || { echo "test-package: scripts/package.sh made no package ($d)" >&2; exit 1; }
done
version="$(dpkg-deb -f "$deb" Version)"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
status=0
fail() {
  echo "test-package: FAILED: $*" >&2
  status=1
}

# What each package holds, under its prefix.
companion_files=(
  bin/velmora bin/velmora-device
  share/applications/velmora.desktop
  share/metainfo/app.velmora.Velmora.metainfo.xml
  share/icons/hicolor/scalable/apps/velmora.svg
  share/icons/hicolor/scalable/status/velmora-idle-symbolic.svg
  share/icons/hicolor/scalable/status/velmora-connected-symbolic.svg
  share/icons/hicolor/scalable/status/velmora-request-symbolic.svg
  share/velmora/autostart/velmora.desktop
  lib/systemd/user/velmora.service
  share/man/man1/velmora.1.gz share/man/man1/velmora-device.1.gz
  share/doc/velmora/copyright share/doc/velmora/changelog.gz share/doc/velmora/README.md
)
display_files=(
  bin/velmora-display
  share/applications/velmora-display.desktop
  share/icons/hicolor/scalable/apps/velmora-display.svg
  lib/systemd/user/velmora-display.service
  share/man/man1/velmora-display.1.gz
  share/doc/velmora-display/copyright share/doc/velmora-display/changelog.gz
  share/doc/velmora-display/README.md
)

# The files of an installed tree under $1 ($2: what it is called in messages).
check_tree() {
  local tree="$1" what="$2"
  for f in "${companion_files[@]}" "${display_files[@]}"; do
    [ -e "$tree/$f" ] || fail "$what lacks $f"
  done
  desktop-file-validate "$tree/share/applications/velmora.desktop" \
    "$tree/share/applications/velmora-display.desktop" \
    "$tree/share/velmora/autostart/velmora.desktop" || fail "$what: desktop entries"
  appstreamcli validate --no-net "$tree/share/metainfo/app.velmora.Velmora.metainfo.xml" \
    >"$tmp/appstream.log" 2>&1 || { cat "$tmp/appstream.log" >&2; fail "$what: metainfo"; }
  grep -q "<release version=\"$version\"" "$tree/share/metainfo/app.velmora.Velmora.metainfo.xml" ||
    fail "$what: the metainfo's releases do not name $version"
  grep -q "^ExecStart=/.*/velmora --headless$" "$tree/lib/systemd/user/velmora.service" ||
    fail "$what: the user unit does not start velmora --headless by its full path"
  grep -q "^ExecStart=/.*/velmora-display --fullscreen$" "$tree/lib/systemd/user/velmora-display.service" ||
    fail "$what: the display's user unit does not start velmora-display by its full path"
  # The programs run in a private home so that nothing touches the user's files.
  local out
  out="$(HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/config" XDG_DATA_HOME="$tmp/home/data" \
    "$tree/bin/velmora" --version)" || fail "$what: velmora --version failed"
  [ "$out" = "velmora $version" ] || fail "$what: velmora --version said \"$out\""
  HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/config" "$tree/bin/velmora-device" --help \
    >/dev/null || fail "$what: velmora-device --help failed"
  HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/config" QT_QPA_PLATFORM=offscreen \
    "$tree/bin/velmora-display" --help >/dev/null || fail "$what: velmora-display --help failed"
}

# The packages: lintian, their control fields, their contents.
mkdir -p "$tmp/home"
for d in "$deb" "$display_deb"; do
  HOME="$tmp/home" lintian --fail-on error --tag-display-limit 0 "$d" 2> >(grep -v 'root privileges' >&2) ||
    fail "lintian found errors in $d"
done
[ "$(dpkg-deb -f "$deb" Package)" = velmora ] || fail "$deb is not the package velmora"
[ "$(dpkg-deb -f "$display_deb" Package)" = velmora-display ] ||
  fail "$display_deb is not the package velmora-display"
[ "$(dpkg-deb -f "$display_deb" Version)" = "$version" ] || fail "the packages' versions differ"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libqt6core6 libqt6network6 libc6 libvips42; do
  [[ "$depends" == *"$lib "* ]] || fail "velmora's Depends lacks $lib: $depends"
done
display_depends="$(dpkg-deb -f "$display_deb" Depends)"
for lib in libqt6core6 libqt6gui6 libqt6network6 libc6; do
  [[ "$display_depends" == *"$lib "* ]] || fail "velmora-display's Depends lacks $lib: $display_depends"
done
for lib in libvips42 libyaml-cpp0.7 libglib2.0-0; do
  [[ "$display_depends" != *"$lib "* ]] || fail "velmora-display depends on $lib: $display_depends"
done
# Each package holds its own files and none of the other's (both install side by side).
for pair in "$deb:companion" "$display_deb:display"; do
  d="${pair%%:*}" part="${pair##*:}"
  dpkg-deb -x "$d" "$tmp/$part"
  dpkg-deb -x "$d" "$tmp/deb"
  if [ "$part" = companion ]; then own=("${companion_files[@]}") other=("${display_files[@]}")
  else own=("${display_files[@]}") other=("${companion_files[@]}"); fi
  for f in "${own[@]}"; do [ -e "$tmp/$part/usr/$f" ] || fail "$d lacks $f"; done
  for f in "${other[@]}"; do [ ! -e "$tmp/$part/usr/$f" ] || fail "$d holds $f"; done
done
if objdump -p "$tmp/display/usr/bin/velmora-display" | grep -q 'NEEDED.*libvips'; then
  fail "velmora-display needs libvips"
fi
check_tree "$tmp/deb/usr" "the packages"

# velmora.service does not restart a companion that stopped because another one runs (the one
# "Start at login" started, say): the status it exits with then is the one the unit names.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
prevented="$(sed -n 's/^RestartPreventExitStatus=//p' "$tmp/deb/usr/lib/systemd/user/velmora.service")"
[ -n "$prevented" ] || fail "velmora.service restarts a companion that finds another one running"
companion_env=(env HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/config" XDG_DATA_HOME="$tmp/home/data"
  XDG_RUNTIME_DIR="$tmp/run" VELMORA_PEER_ADDRESS=127.0.0.1
  VELMORA_PEER_PORT="$(free_port)" VELMORA_MCP_PORT="$(free_port)")
mkdir -p -m 0700 "$tmp/run"
"${companion_env[@]}" "$tmp/deb/usr/bin/velmora" --headless --no-advertise >"$tmp/first.log" 2>&1 &
first=$!
for _ in $(seq 300); do
  "${companion_env[@]}" "$tmp/deb/usr/bin/velmora" status >/dev/null 2>&1 && break
  kill -0 "$first" 2>/dev/null || break
  sleep 0.1
done
second=0
"${companion_env[@]}" "$tmp/deb/usr/bin/velmora" --headless --no-advertise >"$tmp/second.log" 2>&1 ||
  second=$?
kill "$first" 2>/dev/null || true
wait "$first" 2>/dev/null || true
grep -q "already running" "$tmp/second.log" ||
  fail "a second companion did not say that one runs: $(cat "$tmp/first.log" "$tmp/second.log")"
[ "$second" = "$prevented" ] ||
  fail "a second companion exits with $second, velmora.service prevents restarts on $prevented"

# The install rules of the same tree, into a temporary prefix.
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null || fail "cmake --install failed"
check_tree "$tmp/prefix" "cmake --install"

[ $status -eq 0 ] && echo "test-package: $deb and $display_deb passed"
exit $status
