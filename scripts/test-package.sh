#!/usr/bin/env bash
# Checks the Debian package and the install rules without installing anything on the system.
# Builds the package with scripts/package.sh (reusing its Release tree, so a second run only
# rebuilds what changed), then:
#   - lintian finds no errors;
#   - desktop-file-validate accepts the desktop entry and the autostart entry;
#   - appstreamcli accepts the metainfo (no network) and names this version as its newest release;
#   - the package holds every file it should, and its library dependencies came from
#     dpkg-shlibdeps;
#   - velmora --version, velmora-device --help and velmora-display --help run from the package unpacked into a
#     temporary folder, and likewise from `cmake --install` into a temporary prefix.
#
#   scripts/test-package.sh [BUILD_DIR]      (default: build-package)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-package}"

deb="$("$root/scripts/package.sh" "$build" | tail -n 1)"
[ -f "$deb" ] || { echo "test-package: scripts/package.sh made no package" >&2; exit 1; }
version="$(dpkg-deb -f "$deb" Version)"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
status=0
fail() {
  echo "test-package: FAILED: $*" >&2
  status=1
}

# The files of an installed tree under $1 ($2: the folder of the documents' share/).
check_tree() {
  local tree="$1" what="$2"
  local files=(
    bin/velmora bin/velmora-device bin/velmora-display
    share/applications/velmora.desktop share/applications/velmora-display.desktop
    share/metainfo/app.velmora.Velmora.metainfo.xml
    share/icons/hicolor/scalable/apps/velmora.svg
    share/icons/hicolor/scalable/apps/velmora-display.svg
    share/icons/hicolor/scalable/status/velmora-idle-symbolic.svg
    share/icons/hicolor/scalable/status/velmora-connected-symbolic.svg
    share/icons/hicolor/scalable/status/velmora-request-symbolic.svg
    share/velmora/autostart/velmora.desktop
    lib/systemd/user/velmora.service lib/systemd/user/velmora-display.service
    share/man/man1/velmora.1.gz share/man/man1/velmora-device.1.gz share/man/man1/velmora-display.1.gz
    share/doc/velmora/copyright share/doc/velmora/changelog.gz
  )
  for f in "${files[@]}"; do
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

# The package: lintian, its control fields, its contents.
mkdir -p "$tmp/home"
HOME="$tmp/home" lintian --fail-on error --tag-display-limit 0 "$deb" 2> >(grep -v 'root privileges' >&2) ||
  fail "lintian found errors in $deb"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libqt6core6 libqt6network6 libc6; do
  [[ "$depends" == *"$lib "* ]] || fail "Depends lacks $lib: $depends"
done
dpkg-deb -x "$deb" "$tmp/deb"
check_tree "$tmp/deb/usr" "the package"

# The install rules of the same tree, into a temporary prefix.
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null || fail "cmake --install failed"
check_tree "$tmp/prefix" "cmake --install"

[ $status -eq 0 ] && echo "test-package: $deb passed"
exit $status
