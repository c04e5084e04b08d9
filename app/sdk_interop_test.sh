#!/usr/bin/env bash
# The official MCP SDK client against the real companion: starts `velmora --headless` in a
# private home, waits until its endpoint listens, and runs the client against it.
#   sdk_interop_test.sh VELMORA NODE CLIENT_SCRIPT
set -euo pipefail
velmora="$1" node="$2" client="$3"
home="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
mkdir -p "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
export VELMORA_PEER_ADDRESS=127.0.0.1 VELMORA_PEER_PORT="$(free_port)" VELMORA_MCP_PORT="$(free_port)"
unset DISPLAY WAYLAND_DISPLAY
"$velmora" --headless 2>"$home/velmora.log" &
pid=$!
for _ in $(seq 1 100); do
  if "$velmora" status 2>/dev/null | grep -q "MCP endpoint: Listening on 127.0.0.1:$VELMORA_MCP_PORT"; then
    exec_status=0
    "$node" "$client" --url "http://127.0.0.1:$VELMORA_MCP_PORT/mcp" || exec_status=$?
    exit $exec_status
  fi
  sleep 0.2
done
echo "velmora did not start listening:" >&2
cat "$home/velmora.log" >&2
exit 1
