#!/usr/bin/env bash
# Renders the real panel in a few states (empty; tasks, devices and a request; a picture and a
# running timer), each in a light and a dark palette, to PNG files in OUTPUT_FOLDER. With Xvfb
# and trayer installed it also takes the whole screen with the panel open under its tray icon.
# With sway installed it renders them again under Wayland (OUTPUT_FOLDER/wayland, with the
# whole screen by grim) and on a screen of scale 2 (OUTPUT_FOLDER/wayland-scale2).
# Each panel is shot with the companion's MCP endpoint listening (on 7878 when it is free). The
# README's picture, docs/panel.png, is busy-light.png.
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

if command -v Xvfb >/dev/null && command -v trayer >/dev/null; then
  fifo="$(mktemp -u)"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
  xvfb_pid=$!
  trap 'kill $host_pid $xvfb_pid 2>/dev/null || true; wait 2>/dev/null || true' EXIT
  read -r -t 20 number <"$fifo"
  rm -f "$fifo"
  export DISPLAY=":$number"
  unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
  trayer --edge top --align right --widthtype request --height 24 --transparent false \
    >/dev/null 2>&1 &
  host_pid=$!
  QT_QPA_PLATFORM=xcb "$shots" "$out"
else
  QT_QPA_PLATFORM=offscreen "$shots" "$out"
fi
# Under Wayland (headless sway, waybar's tray), at scale 1 and on a HiDPI screen of scale 2.
if command -v sway >/dev/null; then
  "$root/scripts/wayland-session.sh" --out "$out/wayland" "$shots"
  "$root/scripts/wayland-session.sh" --scale 2 --out "$out/wayland-scale2" "$shots"
fi
