#!/usr/bin/env bash
# Runs the Wayland tray tests of ui_test (TrayOnWayland.*) in a headless sway with waybar's tray
# as the StatusNotifier host, on a private session bus (scripts/wayland-session.sh). The X11
# tests with an XEmbed tray are scripts/tray-test.sh.
#   scripts/wayland-tray-test.sh PATH/TO/ui_test
# Exits 77 (skipped) only when the compositor cannot start; the reason is in the output.
set -euo pipefail
ui_test="${1:?usage: wayland-tray-test.sh PATH/TO/ui_test}"
root="$(cd "$(dirname "$0")/.." && pwd)"
exec "$root/scripts/wayland-session.sh" "$ui_test" --gtest_filter='TrayOnWayland.*'
