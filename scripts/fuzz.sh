#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ (MCP requests, peer frames, wire messages, invitation
# contexts, state.json, the picture record, devices.json, the board and its requests, a
# display's handling of messages, the agent clients' settings files) with clang-14 (fuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for a bounded time,
# as many at once as there are cores.
#   scripts/fuzz.sh --short   about 10 seconds per target (the test command runs this)
#   scripts/fuzz.sh N         N seconds per target
# Corpora grow in build-fuzz/corpus/<target>, seeded from fuzz/corpus/<target>; a crash leaves
# its input in build-fuzz/ and makes the script fail.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source_dir="${VELMORA_FUZZ_SOURCE_DIR:-$root}"
build="$root/build-fuzz"

seconds=60
case "${1:-}" in
  --short) seconds=10 ;;
  "") ;;
  *[!0-9]*) echo "usage: scripts/fuzz.sh [--short | SECONDS]" >&2; exit 2 ;;
  *) seconds="$1" ;;
esac

if ! command -v clang++-14 >/dev/null 2>&1; then
  echo "fuzz.sh: clang++-14 is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

targets=(http_request_fuzz mcp_message_fuzz frame_codec_fuzz wire_message_fuzz device_intro_fuzz
  deck_state_fuzz wallpaper_image_fuzz known_devices_fuzz display_model_fuzz settings_splice_fuzz
  board_fuzz)
cmake -S "$source_dir" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 \
  -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# One target: its whole time on one core. The targets run side by side, one per core, and each
# reports when it ends.
fuzz_one() {
  local target="$1" corpus="$build/corpus/$1" seed="${1%_fuzz}" log="$build/$1.log"
  mkdir -p "$corpus"
  # The display's model reads what the wire target reads.
  [ "$target" = display_model_fuzz ] && seed=wire_message
  cp -n "$source_dir/fuzz/corpus/$seed"/* "$corpus/" 2>/dev/null || true
  if (cd "$build" && "$build/fuzz/$target" -max_total_time="$seconds" -max_len=65536 \
        -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 "$corpus" >"$log" 2>&1); then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz: $target ran ${seconds}s, $runs inputs, no failure"
  else
    echo "fuzz: $target FAILED; see $log" >&2
    tail -40 "$log" >&2
    return 1
  fi
}

status=0
jobs_at_once="$(nproc)"
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs_at_once" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
