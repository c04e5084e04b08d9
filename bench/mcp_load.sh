#!/usr/bin/env bash
# Load benchmark of the MCP endpoint: tools/call list_tasks, one connection per request, at 1
# and 16 concurrent clients, beside two references measured in the same run: a static epoll
# responder (the loopback limit of connect-request-response-close) and a stateless server made
# with the official TypeScript SDK; and the static responder once more with a reply as long as
# the 1,000-task answer (the cost of sending that much). Each server is pinned to CPU 0 and the
# load generator to CPU 1, so the servers are compared on equal terms. Figures: bench/README.md.
#
#   bench/mcp_load.sh                 the endpoint with fake tools (mcp_test_server)
#   bench/mcp_load.sh --velmora PATH  the real companion: PATH --headless, with its own HOME and
#                                     XDG folders and VELMORA_MCP_PORT
#   --before PATH                     with --velmora: another companion (an earlier build) measured
#                                     the same way in the same run, its lines marked "before"
# Options: --seconds S per measurement (default 5). Tasks: 10, then 1,000 (added by add_task).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source_dir="${VELMORA_BENCH_SOURCE_DIR:-$root}"
build="$root/build-mcp-bench"
seconds=5
velmora=""
before=""
abuse=0
tree=""
jobs=4
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --velmora) velmora="$(realpath "$2")"; shift 2 ;;
    --before) before="$(realpath "$2")"; shift 2 ;;
    --abuse) abuse=1; shift ;;
    --tree) tree="$(realpath "$2")"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    *) echo "usage: bench/mcp_load.sh [--seconds S] [--velmora PATH [--before PATH]] [--abuse] [--tree DIR] [--jobs N]" >&2; exit 2 ;;
  esac
done

if [ -n "$tree" ]; then
  build="$tree"
else
  cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELMORA_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$jobs" --target mcp_load mcp_abuse mcp_static_responder mcp_test_server >/dev/null
if [ "$abuse" = 0 ]; then
  "$root/scripts/install-npm-deps.sh" >/dev/null
fi
export VELMORA_NPM_DIR="$root/build-npm"

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start LABEL COMMAND...: runs the server on CPU 0 and waits for its "Listening on" line (or,
# for the companion, for the port to answer).
start() {
  local out="$work/server.out"
  : >"$out"
  taskset -c 0 "$@" >"$out" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 200); do
    if port=$(grep -o 'Listening on 127\.0\.0\.1:[0-9]*' "$out" | grep -o '[0-9]*$'); then return; fi
    sleep 0.05
  done
  echo "mcp_load.sh: the server did not start: $*" >&2
  cat "$work/server.err" >&2
  exit 1
}
stop() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
load() {  # LABEL [mcp_load options...]
  local label="$1"; shift
  for clients in 1 16; do
    taskset -c 1 "$build/bench/mcp_load" --port "$port" --clients "$clients" --seconds "$seconds" \
      --label "$label" "$@"
  done
}

start_endpoint() {  # [companion]
  local velmora="${1:-$velmora}"
  if [ -z "$velmora" ]; then
    start "$build/companion/mcp/mcp_test_server" --port 0 --idle-timeout-ms 10000
    return
  fi
  local p
  p=$(free_port)
  rm -rf "$work/home"; mkdir -p "$work/home"
  HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" \
    VELMORA_MCP_PORT="$p" taskset -c 0 "$velmora" --headless >"$work/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$p),0.2)" 2>/dev/null; then
      port="$p"
      return
    fi
    sleep 0.05
  done
  echo "mcp_load.sh: the companion did not open port $p" >&2
  exit 1
}

if [ "$abuse" = 1 ]; then
  # Each probe on a fresh server, so that one probe's leftovers are not the next one's start.
  # The server is not pinned: its two threads share the machine as on a desktop.
  abuse_probe() {
    if [ -z "$velmora" ]; then
      "$build/companion/mcp/mcp_test_server" --port 0 --idle-timeout-ms 10000 >"$work/server.out" 2>"$work/server.err" &
      server_pid=$!
      for _ in $(seq 200); do
        if port=$(grep -o 'Listening on 127\.0\.0\.1:[0-9]*' "$work/server.out" | grep -o '[0-9]*$'); then break; fi
        sleep 0.05
      done
    else
      local p
      p=$(free_port)
      rm -rf "$work/home"; mkdir -p "$work/home"
      HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" \
        VELMORA_MCP_PORT="$p" "$velmora" --headless --no-advertise >"$work/server.out" 2>&1 &
      server_pid=$!
      for _ in $(seq 200); do
        if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$p),0.2)" 2>/dev/null; then
          port="$p"; break
        fi
        sleep 0.05
      done
    fi
    # Ten tasks, then a second for the companion to settle at rest.
    taskset -c 1 "$build/bench/mcp_load" --port "$port" --clients 1 --seconds 0.2 --seed 10 >/dev/null
    sleep 1
    "$build/bench/mcp_abuse" --port "$port" --pid "$server_pid" "$@"
    stop
  }
  echo "memory probes, resident memory of the server and list_tasks meanwhile"
  abuse_probe values 1 23.99
  abuse_probe values 4 23.99
  abuse_probe heads 1 22.5
  # The largest body the bound lets through, of the costliest small values, from 4 senders.
  abuse_probe members 4 8183
  abuse_probe heads 6 22.5 --trickle 5
  # A thousand connections, each holding the largest head allowed and waiting for its body.
  abuse_probe fullheads 1000
  exit 0
fi

echo "tools/call list_tasks, one connection per request, ${seconds}s per line"
start "$build/bench/mcp_static_responder" --port 0
load "static responder"
stop

# seed N: adds N tasks (once: each mcp_load with --seed adds its own).
seed() {
  taskset -c 1 "$build/bench/mcp_load" --port "$port" --clients 1 --seconds 0.01 --seed "$1" >/dev/null
}

if [ -n "$before" ]; then
  start_endpoint "$before"
  seed 10
  load "before, 10 tasks"
  seed 990
  load "before, 1000 tasks"
  stop
fi

start_endpoint
seed 10
load "velmora, 10 tasks"
seed 990
load "velmora, 1000 tasks"
# The size of the 1,000-task answer, for the static responder's line below.
list_bytes=$(python3 - "$port" <<'PY'
import http.client, json, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
c.request("POST", "/mcp", json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
          "params": {"name": "list_tasks", "arguments": {}}}),
          {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"})
print(len(c.getresponse().read()))
PY
)
stop

# What sending an answer of that size costs by itself: the limit for the 1,000-task lines.
start "$build/bench/mcp_static_responder" --port 0 --reply-bytes "$list_bytes"
load "static, ${list_bytes} B reply"
stop

start node "$root/bench/mcp_sdk_server.cjs" --port 0 --tasks 10
load "SDK server, 10 tasks"
stop
