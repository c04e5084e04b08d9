#!/usr/bin/env bash
# Runs the Wayland tray tests of ui_test (TrayOnWayland.*) in a headless sway with waybar's tray
# as the StatusNotifier host, on a private session bus (scripts/wayland-session.sh); the one of
# the panel's fit on a 1366 x 768 output of its own. Given the companion and the display
# simulator too, then the real companion in a session of its own with a device asking to
# connect (scripts/wayland-tray-device.sh). The X11 tests with an XEmbed
# tray are scripts/tray-test.sh.
#   scripts/wayland-tray-test.sh PATH/TO/ui_test [PATH/TO/velmora PATH/TO/velmora-device]
# Exits 77 (skipped) only when the compositor cannot start; the reason is in the output.
set -euo pipefail
ui_test="${1:?usage: wayland-tray-test.sh PATH/TO/ui_test [VELMORA VELMORA_DEVICE]}"
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/wayland-session.sh" "$ui_test" \
  --gtest_filter='TrayOnWayland.*:-TrayOnWayland.ThirtyTasksKeepThePanelWithinTheScreen'
# A small laptop screen: thirty tasks still keep the panel within it.
"$root/scripts/wayland-session.sh" --size 1366x768 "$ui_test" \
  --gtest_filter='TrayOnWayland.ThirtyTasksKeepThePanelWithinTheScreen'
if [ $# -ge 3 ]; then
  exec "$root/scripts/wayland-session.sh" "$root/scripts/wayland-tray-device.sh" "$2" "$3"
fi
