#!/usr/bin/env bash
# Installs the Node packages that the MCP interoperability tests and the endpoint benchmarks use
# (the official MCP TypeScript SDK 1.x, its 2.x client and the conformance runner) into
# build-npm/, which git ignores, and the agent clients the set-up and voice tests run (Claude
# Code, Codex, Gemini CLI, GitHub Copilot CLI, opencode) into build-npm/agents/. Does nothing
# when the pinned versions are already there, so the test command can call it every time.
# Usage: scripts/install-npm-deps.sh [folder]   (default: build-npm in the repository)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dest="${1:-$root/build-npm}"

if ! command -v npm >/dev/null 2>&1; then
  # Debian's nodejs comes without npm.
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get install -y --no-install-recommends npm >/dev/null ||
    { $sudo apt-get update >/dev/null && $sudo apt-get install -y --no-install-recommends npm >/dev/null; }
fi

# install MANIFEST FOLDER PACKAGE...: npm install of MANIFEST in FOLDER, unless the same manifest
# was installed there already with every PACKAGE present.
install() {
  local manifest="$1" folder="$2"
  shift 2
  mkdir -p "$folder"
  if cmp -s "$manifest" "$folder/package.json" && [ -f "$folder/.installed" ]; then
    local package missing=""
    for package in "$@"; do
      [ -f "$folder/node_modules/$package/package.json" ] || missing=1
    done
    [ -z "$missing" ] && return 0
  fi
  cp "$manifest" "$folder/package.json"
  rm -f "$folder/.installed"
  (cd "$folder" && npm install --no-audit --no-fund --loglevel=error >/dev/null)
  touch "$folder/.installed"
  echo "install-npm-deps: Node packages installed in $folder"
}

install "$root/companion/mcp/interop/package.json" "$dest" \
  @modelcontextprotocol/sdk @modelcontextprotocol/client @modelcontextprotocol/conformance
# The agent clients themselves (about 1.4 GB), for the tests that set them up and run them
# (app/agent_clients_test.sh); in a folder of their own so that neither install disturbs the other.
install "$root/companion/agents/interop/package.json" "$dest/agents" \
  @anthropic-ai/claude-code @openai/codex @google/gemini-cli @github/copilot opencode-ai
