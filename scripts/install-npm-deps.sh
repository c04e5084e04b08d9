#!/usr/bin/env bash
# Installs the Node packages that the MCP interoperability tests and the endpoint benchmarks use
# (the official MCP TypeScript SDK 1.x, its 2.x client and the conformance runner) into
# build-npm/, which git ignores. Does nothing when the pinned versions are already there, so the
# test command can call it every time.
# Usage: scripts/install-npm-deps.sh [folder]   (default: build-npm in the repository)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dest="${1:-$root/build-npm}"
manifest="$root/companion/mcp/interop/package.json"

if ! command -v npm >/dev/null 2>&1; then
  # Debian's nodejs comes without npm.
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get install -y --no-install-recommends npm >/dev/null ||
    { $sudo apt-get update >/dev/null && $sudo apt-get install -y --no-install-recommends npm >/dev/null; }
fi

mkdir -p "$dest"
if cmp -s "$manifest" "$dest/package.json" &&
   [ -f "$dest/node_modules/@modelcontextprotocol/sdk/package.json" ] &&
   [ -f "$dest/node_modules/@modelcontextprotocol/client/package.json" ] &&
   [ -f "$dest/node_modules/@modelcontextprotocol/conformance/package.json" ] &&
   [ -f "$dest/.installed" ]; then
  exit 0
fi

cp "$manifest" "$dest/package.json"
rm -f "$dest/.installed"
(cd "$dest" && npm install --no-audit --no-fund --loglevel=error >/dev/null)
touch "$dest/.installed"
echo "install-npm-deps: Node packages installed in $dest"
