#!/usr/bin/env bash
# Runs the panel on a real X server (Xvfb) with the desktop's accessibility bus (at-spi2) in a
# private D-Bus session, and drives it from another process through that bus as a screen reader
# would (companion/ui/testing/a11y_driver.py): once as a window, once as the popup the tray opens.
#   scripts/a11y-test.sh PATH/TO/ui_test
# Exits 77 (skipped) when Xvfb, D-Bus, at-spi2 or its Python bindings are missing, or when the
# bus does not start.
set -euo pipefail
ui_test="${1:?usage: a11y-test.sh PATH/TO/ui_test}"
root="$(cd "$(dirname "$0")/.." && pwd)"
launcher=/usr/libexec/at-spi-bus-launcher
skip() { echo "a11y-test: $1; skipped" >&2; exit 77; }
command -v Xvfb >/dev/null || skip "Xvfb is not installed (scripts/install-deps.sh)"
command -v dbus-run-session >/dev/null || skip "dbus-run-session is not installed"
[ -x "$launcher" ] || skip "at-spi2-core is not installed"
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || skip "python3-pyatspi is not installed"

if [ "${VELMORA_A11Y_INNER:-}" != 1 ]; then
  export VELMORA_A11Y_INNER=1
  exec dbus-run-session -- "$0" "$@"
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
read -r -t 20 number <"$work/display" || skip "Xvfb did not start"
export DISPLAY=":$number"
unset WAYLAND_DISPLAY
# The bus may start the accessibility bus itself (a GetAddress below can come first): its
# registry then needs the display too, or the keys it types go nowhere.
dbus-update-activation-environment DISPLAY >/dev/null 2>&1 ||
  skip "dbus-update-activation-environment is missing"

"$launcher" --launch-immediately >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  if dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
    >/dev/null 2>&1; then
    break
  fi
  sleep 0.2
done
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
  >/dev/null 2>&1 || skip "the accessibility bus did not start"

export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1
if [ -n "${ASAN_OPTIONS:-}" ]; then
  export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"
fi
# The panel as a window (no tray), then as the popup the tray opens; a driver for each.
status=0
for case in AScreenReaderDrivesThePanelWindow AScreenReaderDrivesThePanelFromTheTray; do
  echo "a11y-test: $case"
  export VELMORA_TEST_ATSPI="$work/$case.ready"
  "$ui_test" --gtest_filter="PanelOnAccessibilityBus.$case" &
  app=$!
  pids+=($app)
  for _ in $(seq 300); do
    [ -s "$VELMORA_TEST_ATSPI" ] && break
    kill -0 "$app" 2>/dev/null || break
    sleep 0.1
  done
  /usr/bin/python3 "$root/companion/ui/testing/a11y_driver.py" "$app" "$VELMORA_TEST_ATSPI" ||
    status=1
  wait "$app" || status=1
done
exit $status
