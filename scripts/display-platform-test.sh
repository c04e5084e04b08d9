#!/usr/bin/env bash
# Starts velmora-display on a real platform and checks that the name given on its command line
# is the one the companion lists (HeadlessDisplayTest.ItsNameReachesTheCompanionOnARealPlatform
# of display_app_test): under its own Xvfb with Qt's xcb platform, or in a headless Wayland
# compositor (scripts/wayland-session.sh).
#   scripts/display-platform-test.sh xcb|wayland PATH/TO/display_app_test
# Exits 77 (skipped) when Xvfb, or the Wayland compositor, is missing or cannot start.
set -euo pipefail
platform="${1:?usage: display-platform-test.sh xcb|wayland PATH/TO/display_app_test}"
tests="${2:?usage: display-platform-test.sh xcb|wayland PATH/TO/display_app_test}"
filter='--gtest_filter=HeadlessDisplayTest.ItsNameReachesTheCompanionOnARealPlatform'
root="$(cd "$(dirname "$0")/.." && pwd)"

case "$platform" in
  wayland)
    exec "$root/scripts/wayland-session.sh" env VELMORA_TEST_DISPLAY_PLATFORM=wayland \
      "$tests" "$filter"
    ;;
  xcb) ;;
  *)
    echo "display-platform-test: unknown platform $platform" >&2
    exit 2
    ;;
esac

if ! command -v Xvfb >/dev/null; then
  echo "display-platform-test: Xvfb is not installed (scripts/install-deps.sh); skipped" >&2
  exit 77
fi
xvfb_pid=""
work="$(mktemp -d)"
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkfifo "$work/display"
# -displayfd picks a free display number and reports it once the server is ready.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
if ! read -r -t 20 number <"$work/display"; then
  echo "display-platform-test: Xvfb did not start; skipped" >&2
  exit 77
fi
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export DISPLAY=":$number" QT_QPA_PLATFORM=xcb VELMORA_TEST_DISPLAY_PLATFORM=xcb
# libxkbcommon-x11 calls strndup on atom names that are not NUL-terminated, which is valid but
# what ASan's strict_string_checks reports (as in scripts/tray-test.sh).
if [ -n "${ASAN_OPTIONS:-}" ]; then
  export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"
fi
"$tests" "$filter"
