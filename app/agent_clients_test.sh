#!/usr/bin/env bash
# The agent clients as people have them (companion/agents/interop/package.json, installed by
# scripts/install-npm-deps.sh) with the real companion, in a private home whose login-shell
# profile puts them on PATH:
# - `velmora setup --yes CLIENT` registers a companion running on a port of its own (the setup
#   command is not told the port), and each client's own list command then shows velmora there,
#   connected where the client checks; `velmora setup --list` shows it, and shows an entry that
#   leads elsewhere or that the client reports failing or left out, with the client's words.
# - A spoken request (`velmora ask`) through each client, its model a fake one on 127.0.0.1
#   (fake_model.py): the model is offered only velmora's tools (and what the client cannot turn
#   off, listed below), never the person's own server's, and its call of list_tasks is served by
#   the companion.
#   agent_clients_test.sh VELMORA CLIENTS_BIN INTEROP_DIR
# Exits 77 (skipped) when the clients are not installed.
set -euo pipefail
velmora="$1" bin="$2" interop="$3"
clients=(claude codex gemini opencode copilot)
for c in "${clients[@]}"; do
  if [ ! -x "$bin/$c" ]; then
    echo "SKIPPED: $bin/$c is not installed (scripts/install-npm-deps.sh installs the clients)"
    exit 77
  fi
done

# Below the build tree rather than /tmp: Gemini CLI ignores a system settings file under a folder
# that others may write to, and Codex will not make its helpers for a home in the temporary folder.
base="$(mktemp -d "$PWD/agent-clients.XXXXXX")"
chmod 700 "$base"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$base"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
# expect WHAT TEXT NEEDLE: NEEDLE (a fixed string) is in TEXT.
expect() {
  if ! grep -qF -- "$3" <<<"$2"; then
    fail "$1: no \"$3\" in:"
    printf '%s\n' "$2" | sed 's/^/    /' >&2
  fi
}
# Waits for a file to exist, at most 60 s.
wait_for_file() {
  local deadline=$((SECONDS + 60))
  until [ -s "$1" ]; do
    [ $SECONDS -lt $deadline ] || { echo "FAILED: $1 did not appear" >&2; exit 1; }
    sleep 0.05
  done
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
plain() { sed 's/\x1b\[[0-9;?]*[A-Za-z]//g'; }

home="$base/home"
mkdir -p "$home" "$base/run" "$base/tmp" "$base/work"
chmod 700 "$base/run"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
export XDG_STATE_HOME="$home/.local/state" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$base/run"
export TMPDIR="$base/tmp" VELMORA_LOGIN_SHELL=/bin/bash
export VELMORA_PEER_ADDRESS=127.0.0.1 VELMORA_PEER_PORT="$(free_port)"
unset DISPLAY WAYLAND_DISPLAY VELMORA_MCP_PORT GEMINI_CLI_TRUST_WORKSPACE GEMINI_CLI_SYSTEM_SETTINGS_PATH
cd "$base/work"

# The person's own MCP server and the fake model.
python3 "$interop/own_mcp_server.py" "$base/own-port" 2>"$base/own.log" &
pids+=($!)
model_log="$base/model.log"
python3 "$interop/fake_model.py" "$base/model-port" "$model_log" list_tasks "Your list is read" \
  2>"$base/model.err" &
pids+=($!)
wait_for_file "$base/own-port"
wait_for_file "$base/model-port"
own="http://127.0.0.1:$(cat "$base/own-port")/mcp"
model="http://127.0.0.1:$(cat "$base/model-port")"

# What a terminal gives the person: the clients on PATH, each client's model (a path of its own
# on the fake server, so that its requests are told apart), and nothing sent anywhere else.
cat >"$home/.profile" <<EOF
export PATH="$bin:\$PATH"
export ANTHROPIC_BASE_URL="$model/claude" ANTHROPIC_API_KEY=sk-fake
export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1
export FAKE_MODEL_KEY=sk-fake
export GOOGLE_GEMINI_BASE_URL="$model/gemini" GEMINI_API_KEY=fake
export COPILOT_OFFLINE=true COPILOT_AUTO_UPDATE=false COPILOT_PROVIDER_BASE_URL="$model/copilot/v1"
export COPILOT_PROVIDER_API_KEY=sk-fake COPILOT_MODEL=fake-model
export OPENCODE_DISABLE_MODELS_FETCH=1 OPENCODE_DISABLE_AUTOUPDATE=1 OPENCODE_DISABLE_LSP_DOWNLOAD=1
# opencode installs its plugin package into its config folder from the npm registry on every run.
export npm_config_offline=true
EOF
export PATH="$bin:$PATH"
# Each client's settings as a person with their own server and model has them.
mkdir -p "$home/.codex" "$home/.gemini" "$XDG_CONFIG_HOME/opencode"
cat >"$home/.codex/config.toml" <<EOF
model = "fake-model"
model_provider = "fake"
check_for_update_on_startup = false

[analytics]
enabled = false

[model_providers.fake]
name = "fake"
base_url = "$model/codex/v1"
env_key = "FAKE_MODEL_KEY"
wire_api = "responses"

[mcp_servers.own]
url = "$own"
EOF
cat >"$home/.gemini/settings.json" <<EOF
{
  "security": {"auth": {"selectedType": "gemini-api-key"}},
  "privacy": {"usageStatisticsEnabled": false},
  "telemetry": {"enabled": false},
  "mcpServers": {"own": {"url": "$own", "type": "http"}}
}
EOF
cat >"$XDG_CONFIG_HOME/opencode/opencode.json" <<EOF
{
  "autoupdate": false,
  "model": "fake/fake-model",
  "provider": {
    "fake": {
      "npm": "@ai-sdk/openai-compatible",
      "name": "Fake",
      "options": {"baseURL": "$model/opencode/v1", "apiKey": "sk-fake"},
      "models": {"fake-model": {"name": "Fake"}}
    }
  },
  "mcp": {"own": {"type": "remote", "url": "$own", "enabled": true}}
}
EOF
. "$home/.profile"
# must WHAT COMMAND...: runs a step the rest depends on, and stops with its output if it fails.
must() {
  local what="$1" out
  shift
  out="$("$@" 2>&1)" || { echo "FAILED: $what: $out" >&2; exit 1; }
}
must "claude mcp add own" timeout 60 claude mcp add --scope user --transport http own "$own"
must "copilot mcp add own" timeout 60 copilot mcp add --transport http own "$own"

# The companion, on a port only it is told.
mcp_port="$(free_port)"
url="http://127.0.0.1:$mcp_port/mcp"
VELMORA_MCP_PORT="$mcp_port" "$velmora" --headless 2>"$base/velmora.log" &
pids+=($!)
deadline=$((SECONDS + 60))
until "$velmora" status 2>/dev/null | grep -q "MCP endpoint: Listening on 127.0.0.1:$mcp_port"; do
  if [ $SECONDS -ge $deadline ]; then
    echo "FAILED: velmora did not start listening:" >&2
    cat "$base/velmora.log" >&2
    exit 1
  fi
  sleep 0.1
done
# A task for the voice runs' list_tasks to find.
must "add_task" curl -sf -X POST -H 'Content-Type: application/json' \
  -H 'Accept: application/json, text/event-stream' \
  --data '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add_task","arguments":{"title":"Buy oat milk"}}}' \
  "$url"

# --- set-up ---------------------------------------------------------------------------------------
for c in "${clients[@]}"; do
  status=0
  out="$("$velmora" setup --yes "$c" 2>&1)" || status=$?
  [ $status -eq 0 ] || fail "velmora setup --yes $c exited $status"
  expect "setup $c" "$out" "The running Velmora's endpoint is $url."
  expect "setup $c" "$out" "added velmora at $url"
  expect "setup $c" "$out" "checked it with"
done

# Each client's own view of it.
out="$(timeout 120 claude mcp list 2>&1 | plain)" || true
expect "claude mcp list" "$out" "velmora: $url (HTTP) - ✔ Connected"
# Gemini CLI lists every server "Disabled" in a folder it does not trust; in a trusted one it
# checks them.
out="$(GEMINI_CLI_TRUST_WORKSPACE=true timeout 120 gemini mcp list 2>&1 | plain)" || true
expect "gemini mcp list" "$out" "velmora: $url (http) - Connected"
out="$(timeout 120 opencode mcp list 2>&1 | plain)" || true
expect "opencode mcp list" "$out" "velmora connected"
expect "opencode mcp list" "$out" "$url"
out="$(timeout 120 codex mcp list 2>&1 | plain)" || true
if ! grep -qE "^velmora +${url//./\\.} .* enabled" <<<"$out"; then
  fail "codex mcp list does not show velmora at $url, enabled:"
  printf '%s\n' "$out" >&2
fi
out="$(timeout 120 copilot mcp get velmora 2>&1 | plain)" || true
expect "copilot mcp get velmora" "$out" "URL: $url"
out="$(timeout 120 copilot mcp list 2>&1 | plain)" || true
expect "copilot mcp list" "$out" "velmora (http)"

out="$("$velmora" setup --list 2>&1)" || fail "velmora setup --list exited $?"
for line in "Claude Code (claude): velmora at $url" "Codex (codex): velmora at $url" \
  "Gemini CLI (gemini): velmora at $url" "GitHub Copilot CLI (copilot): velmora at $url" \
  "opencode (opencode): velmora at $url"; do
  if ! grep -qxF -- "$line" <<<"$out"; then
    fail "setup --list: no line \"$line\" alone in:"
    printf '%s\n' "$out" >&2
  fi
done

# --- voice runs -----------------------------------------------------------------------------------
# check_run CLIENT EXTRA...: the model's requests from CLIENT offered velmora's tools and EXTRA
# (what the client cannot turn off) and nothing else, its list_tasks call was made, and the
# companion's answer to it (the task added above) came back.
check_run() {
  python3 - "$model_log" "$@" <<'EOF'
import json, re, sys
log, client, extras = sys.argv[1], sys.argv[2], set(sys.argv[3:])
velmora = re.compile(r"^(mcp__velmora__|mcp__velmora/|mcp_velmora_|velmora_|velmora-)[a-z_]+$")
entries = [json.loads(line) for line in open(log, encoding="utf-8")]
turns = [e for e in entries if e.get("client") == client and e.get("tools")]
problems = []
if not turns:
    problems.append("no request offered any tool")
for e in turns:
    other = sorted(t for t in e["tools"] if not velmora.match(t) and t not in extras)
    if other:
        problems.append("offered %s besides velmora's tools" % other)
    if not any(t.endswith("list_tasks") for t in e["tools"]):
        problems.append("list_tasks was not offered")
    if any("own_secret" in t for t in e["tools"]):
        problems.append("the person's own server was offered")
if not any(e.get("call") for e in turns):
    problems.append("the model did not get to call list_tasks")
if not any("Buy oat milk" in r for e in turns for r in e.get("results", [])):
    problems.append("no tool result held the companion's task list")
for p in problems:
    print("%s: %s" % (client, p))
sys.exit(1 if problems else 0)
EOF
}

# ask CLIENT: chooses CLIENT and asks; the companion notices the choice a moment later, so the
# question is asked again (at most 60 s) until CLIENT is the one that answered.
ask() {
  local client="$1" deadline=$((SECONDS + 60)) out status
  "$velmora" agent "$client" >/dev/null
  while :; do
    : >"$model_log"
    status=0
    out="$("$velmora" ask "What is on my list?" 2>&1)" || status=$?
    if grep -q "\"client\": \"$client\"" "$model_log"; then break; fi
    if [ $SECONDS -ge $deadline ]; then
      fail "ask $client: $client was never run (last answer: $out)"
      return
    fi
  done
  [ $status -eq 0 ] || fail "velmora ask through $client exited $status: $out"
  expect "ask $client" "$out" "Your list is read"
  check_run "$@" || fail "the voice run through $client offered or served the wrong tools"
}

# Claude Code: its tool search placeholder stays. Codex: its MCP-resource tools and the question
# tool (usable only in its plan mode) stay. Gemini CLI, opencode, Copilot CLI: nothing else.
ask claude DeferredToolPlaceholder
ask codex list_mcp_resources list_mcp_resource_templates read_mcp_resource \
  message_user/request_user_input
# Gemini CLI ignores its system settings file below a folder others may write to; a build tree
# in such a place cannot show the limit, and says so.
gemini_extras=()
dir="$base"
while [ "$dir" != / ]; do
  dir="$(dirname "$dir")"
  if [ -n "$(find "$dir" -maxdepth 0 -perm /022)" ]; then
    echo "NOTE: $dir may be written by others, so Gemini CLI ignores Velmora's settings file here;" \
      "its own read-only tools are allowed in this run"
    gemini_extras=(update_topic list_directory read_file grep_search glob google_web_search
      enter_plan_mode invoke_agent)
    break
  fi
done
ask gemini "${gemini_extras[@]}"
ask opencode
ask copilot

# --- what --list says of entries that are not right -------------------------------------------------
dead="http://127.0.0.1:$(free_port)/mcp"
must "claude mcp remove velmora" timeout 60 claude mcp remove --scope user velmora
must "claude mcp add velmora elsewhere" timeout 60 claude mcp add --scope user --transport http \
  velmora "$dead"
python3 - "$home/.gemini/settings.json" <<'EOF'
import json, sys
settings = json.load(open(sys.argv[1]))
settings["mcp"] = {"excluded": ["velmora"]}
json.dump(settings, open(sys.argv[1], "w"), indent=2)
EOF
out="$("$velmora" setup --list 2>&1)" || fail "velmora setup --list exited $?"
expect "setup --list, claude elsewhere" "$out" \
  "Claude Code (claude): velmora at $dead - not this Velmora's endpoint; \`velmora setup claude\` points it to $url; it says \"✘ Failed to connect\""
expect "setup --list, gemini excluded" "$out" "Gemini CLI (gemini): velmora at $url; it says \"Blocked\""
status=0
out="$("$velmora" setup --yes gemini 2>&1)" || status=$?
[ $status -eq 1 ] || fail "velmora setup --yes gemini with velmora excluded exited $status"
expect "setup gemini excluded" "$out" "Remove velmora from mcp.excluded"
if grep -q "checked it" <<<"$out"; then fail "setup gemini excluded called it checked: $out"; fi
# Switched off the way Gemini CLI keeps it (its `/mcp disable`).
python3 - "$home/.gemini/settings.json" <<'EOF'
import json, sys
settings = json.load(open(sys.argv[1]))
del settings["mcp"]
json.dump(settings, open(sys.argv[1], "w"), indent=2)
EOF
echo '{"velmora": {"enabled": false}}' >"$home/.gemini/mcp-server-enablement.json"
out="$("$velmora" setup --list 2>&1)" || fail "velmora setup --list exited $?"
expect "setup --list, gemini switched off" "$out" \
  "Gemini CLI (gemini): velmora at $url; it says \"Disabled\": the entry is switched off."
status=0
out="$("$velmora" setup --yes claude 2>&1)" || status=$?
[ $status -eq 0 ] || fail "velmora setup --yes claude (pointing elsewhere) exited $status"
expect "setup claude again" "$out" "replaced velmora (it pointed to $dead) with $url"

if [ $failures -gt 0 ]; then
  echo "--- velmora.log" >&2
  tail -n 40 "$base/velmora.log" >&2
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "agent clients: set-up and voice runs checked for ${clients[*]}"
