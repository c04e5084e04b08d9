#!/usr/bin/env bash
# Inside a Wayland session of scripts/wayland-session.sh (waybar's tray as the StatusNotifier
# host): runs the real companion, lets a display simulator ask to connect, and checks through the
# session bus that the companion's tray item asks for attention (Status "NeedsAttention", with
# NewStatus) while the device waits and is "Active" again once it is allowed, and in the bar
# (grim) that the item stays there, with the orange mark while the device waits.
#   scripts/wayland-tray-device.sh PATH/TO/velmora PATH/TO/velmora-device
set -euo pipefail
velmora="${1:?usage: wayland-tray-device.sh VELMORA VELMORA_DEVICE}"
device="${2:?usage: wayland-tray-device.sh VELMORA VELMORA_DEVICE}"
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-tray-device.XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {
  if [ "$1" = ok ]; then echo "ok   $2"; else echo "FAIL $2"; failures=$((failures + 1)); fi
}
# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tenths="$1"
  shift
  for _ in $(seq "$tenths"); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  "$@"
}

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export VELMORA_PEER_ADDRESS=127.0.0.1
VELMORA_PEER_PORT="$(free_port)"
VELMORA_MCP_PORT="$(free_port)"
export VELMORA_PEER_PORT VELMORA_MCP_PORT
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"

# The companion asks once at its start whether a tray is there: the bar's host first.
host_registered() {
  dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
    org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher \
    string:IsStatusNotifierHostRegistered 2>/dev/null | grep -q "boolean true"
}
wait_for 200 host_registered || { echo "FAIL no StatusNotifier host registered"; exit 1; }

"$velmora" --no-advertise >"$work/velmora.log" 2>&1 &
companion=$!
pids+=("$companion")

# The item the companion registered with the watcher: its bus name carries the process id.
service=""
find_item() {
  service="$(dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher \
    /StatusNotifierWatcher org.freedesktop.DBus.Properties.Get \
    string:org.kde.StatusNotifierWatcher string:RegisteredStatusNotifierItems 2>/dev/null |
    grep -o "org\.kde\.StatusNotifierItem-$companion-[0-9]*" | head -n 1)"
  [ -n "$service" ]
}
if ! wait_for 300 find_item; then
  echo "FAIL the companion's item did not register with the watcher; its log:"
  tail -n 20 "$work/velmora.log"
  exit 1
fi
check ok "the companion's item $service is registered"

item_status() {
  dbus-send --session --print-reply --dest="$service" /StatusNotifierItem \
    org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierItem string:Status \
    2>/dev/null | sed -n 's/.*variant *string "\(.*\)"/\1/p'
}
status_is() { [ "$(item_status)" = "$1" ]; }
# The NewStatus signals, as a host hears them.
dbus-monitor --session "type='signal',interface='org.kde.StatusNotifierItem',member='NewStatus'" \
  >"$work/signals.log" 2>&1 &
pids+=($!)
sleep 0.5

# The bar's right end, as the compositor shows it: how many of its pixels are the waiting mark's
# orange and how many the icon's grey.
bar_pixels() {
  grim -t ppm -g "1080,0 200x26" "$work/bar.ppm" 2>/dev/null || return 1
  /usr/bin/python3 - "$work/bar.ppm" "$1" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
fields, at = [], 0
while len(fields) < 4:
    while data[at:at + 1].isspace():
        at += 1
    if data[at:at + 1] == b"#":
        at = data.index(b"\n", at) + 1
        continue
    end = at
    while not data[end:end + 1].isspace():
        end += 1
    fields.append(data[at:end])
    at = end
width, height, top = int(fields[1]), int(fields[2]), int(fields[3])
pixels = data[at + 1:]
if top != 255:
    sys.exit("unexpected depth")
orange = grey = 0
for i in range(0, width * height * 3, 3):
    r, g, b = pixels[i], pixels[i + 1], pixels[i + 2]
    orange += abs(r - 255) < 40 and abs(g - 149) < 40 and b < 60
    grey += abs(r - 138) < 24 and abs(g - 138) < 24 and abs(b - 138) < 24
print(orange if sys.argv[2] == "orange" else grey)
EOF
}
orange_at_least() { [ "$(bar_pixels orange)" -ge "$1" ]; }
no_orange() { [ "$(bar_pixels orange)" -eq 0 ]; }
grey_at_least() { [ "$(bar_pixels grey)" -ge "$1" ]; }

wait_for 50 status_is Active && check ok "Status is Active with no device" ||
  check fail "Status is Active with no device: $(item_status)"
wait_for 50 grey_at_least 5 && check ok "the bar shows the item" ||
  check fail "the bar shows the item"

# A display asks to connect.
mkfifo "$work/device-input"
"$device" --host "127.0.0.1:$VELMORA_PEER_PORT" --id kitchen --name Kitchen \
  --identity "$work/device" <"$work/device-input" >"$work/device.log" 2>&1 &
pids+=($!)
exec 3>"$work/device-input"  # keeps the simulator's input open
wait_for 300 status_is NeedsAttention && check ok "Status is NeedsAttention while the device waits" ||
  check fail "Status is NeedsAttention while the device waits: $(item_status)"
wait_for 50 orange_at_least 5 && check ok "the bar shows the waiting mark" ||
  check fail "the bar shows the waiting mark"

# A request can be allowed once the display and the companion have made its code (the display's
# second invitation); the person allows it by the code the display shows.
has_code() { grep -q '"code":' "$work/device.log"; }
wait_for 300 has_code && check ok "the device shows its request's code" ||
  check fail "the device shows its request's code"
code="$(grep -o '"code":"[0-9 ]*"' "$work/device.log" | tail -n 1 | sed 's/.*:"\(.*\)"/\1/')"
"$velmora" allow "$code" >"$work/allow.log" 2>&1 || check fail "velmora allow $code: $(cat "$work/allow.log")"
wait_for 100 status_is Active && check ok "Status is Active again once the device is allowed" ||
  check fail "Status is Active again once the device is allowed: $(item_status)"
wait_for 50 no_orange && check ok "the waiting mark goes from the bar" ||
  check fail "the waiting mark goes from the bar"
wait_for 50 grey_at_least 5 && check ok "the bar still shows the item" ||
  check fail "the bar still shows the item"
sleep 0.5
signals="$(grep -o '"NeedsAttention"\|"Active"' "$work/signals.log" | tr -d '"' | paste -sd ' ')"
[ "$signals" = "NeedsAttention Active" ] && check ok "NewStatus said NeedsAttention, then Active" ||
  check fail "NewStatus said NeedsAttention, then Active: $signals"
exec 3>&-

if [ "$failures" -ne 0 ]; then
  echo "the companion's log:"
  tail -n 20 "$work/velmora.log"
  echo "the device's log:"
  tail -n 20 "$work/device.log"
fi
echo "$failures failure(s)"
[ "$failures" -eq 0 ]
