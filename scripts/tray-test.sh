#!/usr/bin/env bash
# Runs the tray tests of ui_test on a real X server: first with no tray host (the panel must
# open as an ordinary window), then with an XEmbed tray host (trayer) whose icon is clicked with
# xdotool, and again on a 1366 x 768 screen with thirty tasks; and the board's rows and keys on
# the first of those servers. Each run gets its own Xvfb display, stopped again however the run ends.
#   scripts/tray-test.sh PATH/TO/ui_test
# Exits 77 (skipped) when Xvfb, trayer or xdotool is missing.
set -euo pipefail
ui_test="${1:?usage: tray-test.sh PATH/TO/ui_test}"
for tool in Xvfb trayer xdotool; do
  if ! command -v "$tool" >/dev/null; then
    echo "tray-test: $tool is not installed (scripts/install-deps.sh); skipped" >&2
    exit 77
  fi
done

xvfb_pid=""
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

start_x() {
  # -displayfd picks a free display number and reports it once the server is ready.
  local fifo
  fifo="$(mktemp -u)"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 "${1:-1280x800}x24" -nolisten tcp 3>"$fifo" 2>/dev/null &
  xvfb_pid=$!
  local number
  read -r -t 20 number <"$fifo" || { echo "tray-test: Xvfb did not start" >&2; exit 1; }
  rm -f "$fifo"
  export DISPLAY=":$number"
}

stop_x() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  host_pid=""
  xvfb_pid=""
}

# The XEmbed tray only: no session bus, so Qt does not look for a StatusNotifier host.
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb
# libxkbcommon-x11 calls strndup on atom names that are not NUL-terminated, which is valid (the
# length bounds the copy) but what ASan's strict_string_checks reports; the X11 runs go without
# that one check.
if [ -n "${ASAN_OPTIONS:-}" ]; then
  export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"
fi

status=0
start_x
"$ui_test" --gtest_filter='TrayOnX11.WithoutATrayHostThePanelOpensAsAWindow' || status=1
# The board's rows, their keys and where the focus goes as rows go, in a real X window.
"$ui_test" --gtest_filter='BoardSection.*:BoardKeyboard.*' || status=1
stop_x

start_x
trayer --edge top --align right --widthtype request --height 24 --transparent false \
  >/dev/null 2>&1 &
host_pid=$!
VELMORA_TEST_TRAY_HOST=trayer "$ui_test" --gtest_filter='TrayOnX11.ClickingTheIconOpensThePanelAtTheIcon' || status=1
stop_x

# A small laptop screen: thirty tasks still fit beside the icon.
start_x 1366x768
trayer --edge top --align right --widthtype request --height 24 --transparent false \
  >/dev/null 2>&1 &
host_pid=$!
VELMORA_TEST_TRAY_HOST=trayer VELMORA_TEST_SMALL_SCREEN=1 \
  "$ui_test" --gtest_filter='TrayOnX11.ThirtyTasksFitASmallScreenBesideTheIcon' || status=1
stop_x
exit $status
