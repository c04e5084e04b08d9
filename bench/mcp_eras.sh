#!/usr/bin/env bash
# The request rate of a tools/call in the 2026-07-28 form (version and capabilities in _meta,
# the MCP-Protocol-Version / Mcp-Method / Mcp-Name headers checked against the body, the result
# signed) against the same call in the handshake era's form, on the same endpoint, the same
# tool and the same way of connecting (one connection per request: the endpoint closes after
# every reply). The two forms alternate, three rounds each, so that a machine whose load drifts
# treats both alike; the figure is the ratio of the medians.
#
# bench/mcp_eras.sh [--seconds S] [--clients C]   (defaults: 3 s, 1 client; C may be "1 16")
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-mcp-bench"
seconds=3
clients="1"
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --clients) clients="$2"; shift 2 ;;
    *) echo "usage: bench/mcp_eras.sh [--seconds S] [--clients \"C ...\"]" >&2; exit 2 ;;
  esac
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF \
  >/dev/null
cmake --build "$build" -j4 --target mcp_load mcp_test_server >/dev/null

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

taskset -c 0 "$build/companion/mcp/mcp_test_server" --tasks 10 >"$work/server.out" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 200); do
  if port=$(grep -o 'Listening on 127\.0\.0\.1:[0-9]*' "$work/server.out" | grep -o '[0-9]*$'); then break; fi
  sleep 0.05
done
[ -n "$port" ] || { echo "mcp_eras.sh: the server did not start" >&2; exit 1; }

load() {  # era clients
  taskset -c 1 "$build/bench/mcp_load" --port "$port" --clients "$2" --seconds "$seconds" \
    --tool list_tasks --era "$1" --label "era $1"
}
rate() { awk '{for (i = 1; i < NF; i++) if ($(i + 1) == "req/s") print $i}'; }
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

for c in $clients; do
  : >"$work/2025"; : >"$work/2026"
  for _ in 1 2 3; do
    for era in 2025 2026; do
      line="$(load "$era" "$c")"
      echo "$line"
      echo "$line" | rate >>"$work/$era"
    done
  done
  legacy="$(median <"$work/2025")"
  modern="$(median <"$work/2026")"
  awk -v c="$c" -v l="$legacy" -v m="$modern" \
    'BEGIN {printf "clients %d: median 2025 %.0f req/s, 2026 %.0f req/s, ratio %.2f\n", c, l, m, m / l}'
done
