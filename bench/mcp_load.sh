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
# Options: --seconds S per measurement (default 5), --rounds N of every line, taken in turns
# (default 3; the figures are the medians). Tasks: 10 and 1,000 (added by add_task), each in a
# companion of its own.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source_dir="${VELMORA_BENCH_SOURCE_DIR:-$root}"
build="$root/build-mcp-bench"
seconds=5
rounds=3
velmora=""
before=""
abuse=0
tree=""
jobs=4
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --velmora) velmora="$(realpath "$2")"; shift 2 ;;
    --before) before="$(realpath "$2")"; shift 2 ;;
    --abuse) abuse=1; shift ;;
    --tree) tree="$(realpath "$2")"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    *) echo "usage: bench/mcp_load.sh [--seconds S] [--rounds N] [--velmora PATH [--before PATH]] [--abuse] [--tree DIR] [--jobs N]" >&2; exit 2 ;;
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
  rm -rf "$work/home"; mkdir -p "$work/home/run"; chmod 700 "$work/home/run"
  # A home, a runtime folder and ports of its own, advertised nowhere: companions run side by
  # side.
  HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" \
    XDG_RUNTIME_DIR="$work/home/run" VELMORA_MCP_PORT="$p" VELMORA_PEER_PORT="$(free_port)" \
    VELMORA_PEER_ADDRESS=127.0.0.1 taskset -c 0 "$velmora" --headless --no-advertise \
    >"$work/server.out" 2>&1 &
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

# Every server of the comparison runs at once (idle but for the one under load), and the lines
# go round in turns, so that a machine whose load drifts treats them all alike; each line's
# figure is the median of its rounds, and the ratios are taken from the medians.
pids=()
ports=()
labels=()
cleanup_all() {
  if [ -n "$server_pid" ]; then pids+=("$server_pid"); fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup_all EXIT
keep() {  # LABEL: the server just started (server_pid, port) joins the comparison
  pids+=("$server_pid"); ports+=("$port"); labels+=("$1"); server_pid=""
}
seed() {  # N: adds N tasks to the server on $port (once: each mcp_load with --seed adds its own)
  taskset -c 1 "$build/bench/mcp_load" --port "$port" --clients 1 --seconds 0.01 --seed "$1" >/dev/null
}
companion() {  # LABEL PATH TASKS
  mkdir -p "$work/homes"
  work="$work/homes/$(echo "$1" | tr -c 'a-z0-9' _)" start_endpoint "$2"
  seed "$3"
  keep "$1"
}

echo "tools/call list_tasks, one connection per request, ${seconds}s per line, $rounds rounds"
start "$build/bench/mcp_static_responder" --port 0
keep "static responder"
if [ -n "$before" ]; then
  companion "before, 10 tasks" "$before" 10
  companion "before, 1000 tasks" "$before" 1000
fi
companion "velmora, 10 tasks" "$velmora" 10
companion "velmora, 1000 tasks" "$velmora" 1000
# The size of the 1,000-task answer, for the static responder that sends as much.
list_bytes=$(python3 - "$port" <<'PY'
import http.client, json, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
c.request("POST", "/mcp", json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
          "params": {"name": "list_tasks", "arguments": {}}}),
          {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"})
print(len(c.getresponse().read()))
PY
)
# What sending an answer of that size costs by itself: the limit for the 1,000-task lines.
start "$build/bench/mcp_static_responder" --port 0 --reply-bytes "$list_bytes"
keep "static, ${list_bytes} B reply"

rate() { awk '{for (i = 1; i < NF; i++) if ($(i + 1) == "req/s") print $i}'; }
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
# The CPU time a server has used, in nanoseconds, all its threads (the kernel's work for its
# sockets included): the cost of a request whatever share of the core the server got.
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{t += $1} END {printf "%.0f", t}'; }
mkdir -p "$work/rates"
for round in $(seq "$rounds"); do
  for i in "${!labels[@]}"; do
    for clients in 1 16; do
      before_ns=$(cpu_ns "${pids[$i]}")
      line=$(taskset -c 1 "$build/bench/mcp_load" --port "${ports[$i]}" --clients "$clients" \
        --seconds "$seconds" --label "${labels[$i]}")
      after_ns=$(cpu_ns "${pids[$i]}")
      r=$(echo "$line" | rate)
      cpu=$(awk -v d=$((after_ns - before_ns)) -v r="$r" -v s="$seconds" 'BEGIN {printf "%.1f", d / 1000 / (r * s)}')
      echo "$line  cpu ${cpu} us/req"
      echo "$r" >>"$work/rates/$i.$clients"
      echo "$cpu" >>"$work/rates/$i.$clients.cpu"
    done
  done
done
echo "medians of $rounds rounds: requests per second, server CPU time per request"
declare -A med cpu
for i in "${!labels[@]}"; do
  for clients in 1 16; do
    med[$i.$clients]=$(median <"$work/rates/$i.$clients")
    cpu[$i.$clients]=$(median <"$work/rates/$i.$clients.cpu")
    printf '%-26s clients %2d  %6d req/s  %6s us/req\n' "${labels[$i]}" "$clients" \
      "${med[$i.$clients]}" "${cpu[$i.$clients]}"
  done
done
last=$((${#labels[@]} - 1))
ratios() {  # LABEL INDEX_OF_10_TASKS INDEX_OF_1000_TASKS
  awk -v l="$1" -v a1="${med[$2.1]}" -v b1="${med[$3.1]}" -v b16="${med[$3.16]}" \
    -v s16="${med[$last.16]}" -v ca1="${cpu[$2.1]}" -v cb1="${cpu[$3.1]}" \
    -v cb16="${cpu[$3.16]}" -v cs16="${cpu[$last.16]}" 'BEGIN {
      printf "%s, 1,000 tasks: at 1 client %.2f of the 10-task rate (by CPU per request %.2f); ", l, b1 / a1, ca1 / cb1
      printf "at 16 clients %.2f of the same-size static responder (by CPU per request %.2f)\n", b16 / s16, cs16 / cb16 }'
}
if [ -n "$before" ]; then
  ratios before 1 2
  ratios velmora 3 4
else
  ratios velmora 1 2
fi
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
pids=()

start node "$root/bench/mcp_sdk_server.cjs" --port 0 --tasks 10
load "SDK server, 10 tasks"
stop
