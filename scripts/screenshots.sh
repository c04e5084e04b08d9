#!/usr/bin/env bash
# Renders the real panel in a few states (empty; tasks, devices and a request; two notices and two
# cards; a picture and a running timer), each in a light and a dark palette, to PNG files in
# OUTPUT_FOLDER. With Xvfb and trayer installed it also takes the whole screen with the panel open
# under its tray icon, on the usual 1280 x 800 screen and on a 1366 x 768 and a 1920 x 1080 one
# with 0, 5 and 30 tasks (tray-x11-1366x768-30-tasks.png, …). With sway installed it renders them
# again under Wayland (OUTPUT_FOLDER/wayland, with the whole screen by grim, and the same two
# screens), and on a screen of scale 2 (OUTPUT_FOLDER/wayland-scale2).
# Each panel is shot with the companion's MCP endpoint listening (on 7878 when it is free). The
# README's picture, docs/panel.png, is busy-light.png; docs/ui.md shows the tray-x11 ones.
#   scripts/screenshots.sh OUTPUT_FOLDER [BUILD_FOLDER]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(mkdir -p "${1:?usage: screenshots.sh OUTPUT_FOLDER [BUILD_FOLDER]}" && cd "$1" && pwd)"
build="${2:-$root/build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build "$build" --target velmora_panel_shots >/dev/null
shots="$build/companion/ui/velmora_panel_shots"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"

xvfb_pid=""
host_pid=""
stop_x() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  host_pid=""
  xvfb_pid=""
}
trap stop_x EXIT

# Runs the shots program on an X server of SIZE with a tray at the top right.
shoot_x11() {
  local size="$1"
  shift
  local fifo number
  fifo="$(mktemp -u)"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$fifo" 2>/dev/null &
  xvfb_pid=$!
  read -r -t 20 number <"$fifo"
  rm -f "$fifo"
  DISPLAY=":$number" trayer --edge top --align right --widthtype request --height 24 \
    --transparent false >/dev/null 2>&1 &
  host_pid=$!
  DISPLAY=":$number" QT_QPA_PLATFORM=xcb "$shots" "$out" "$@"
  stop_x
}

if command -v Xvfb >/dev/null && command -v trayer >/dev/null; then
  unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
  shoot_x11 1280x800
  shoot_x11 1366x768 --tray-only
  shoot_x11 1920x1080 --tray-only
else
  QT_QPA_PLATFORM=offscreen "$shots" "$out"
fi
# Under Wayland (headless sway, waybar's tray), at scale 1 and on a HiDPI screen of scale 2.
if command -v sway >/dev/null; then
  "$root/scripts/wayland-session.sh" --out "$out/wayland" "$shots"
  for size in 1366x768 1920x1080; do
    "$root/scripts/wayland-session.sh" --size "$size" --out "$out/wayland" "$shots" --tray-only
  done
  "$root/scripts/wayland-session.sh" --scale 2 --out "$out/wayland-scale2" "$shots"
fi
