#!/usr/bin/env bash
# Builds the companion (release) and runs it. Arguments are passed on, e.g. --headless.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install-deps.sh

build="$root/build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF -DVELMORA_EXCLUDE= >/dev/null
cmake --build "$build" -j"$(nproc)"

if [ ! -x "$build/app/velmora" ]; then
  echo "The kit is built; the velmora companion itself is not there yet." >&2
  exit 0
fi
exec "$build/app/velmora" "$@"
