#!/usr/bin/env bash
# Idle cost of the companion: CPU time and resident memory of `velmora --headless` over a
# period (60 s unless given), in a private home with no devices.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
binary="${VELMORA_BINARY:-$root/build-bench/app/velmora}"
home="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
mkdir -p "$home/run"
HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run" \
  VELMORA_PEER_ADDRESS=127.0.0.1 VELMORA_PEER_PORT=17979 VELMORA_MCP_PORT=17978 \
  "$binary" --headless 2>/dev/null &
pid=$!
sleep 2
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
start=$(ticks)
sleep "$seconds"
end=$(ticks)
hz=$(getconf CLK_TCK)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
echo "idle ${seconds}s: cpu $(awk -v t=$((end - start)) -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}') s, rss ${rss} kB"
