#!/usr/bin/env bash
# Runs the whole ctest tree of a built sanitizer tree several times, to find the tests that
# fail only sometimes. Each round's failures are printed; the exit status is 1 if any round
# failed.
#   scripts/test-rounds.sh [--rounds N] [--two-loaded-cores] [BUILD]
# --two-loaded-cores confines the tests to two cores (taskset) with a busy loop on each of them
# beside the tests; otherwise the tests run at -j$(nproc) on every core.
# BUILD defaults to build-asan; the environment is the test command's (scripts/test.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds=5
loaded=0
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --two-loaded-cores) loaded=1; shift ;;
    *) break ;;
  esac
done
build="${1:-$root/build-asan}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export QT_QPA_PLATFORM=offscreen
eval "$("$root/scripts/test-services.sh" start)"
hogs=()
cleanup() {
  for p in "${hogs[@]}"; do kill "$p" 2>/dev/null || true; done
  "$root/scripts/test-services.sh" stop
}
trap cleanup EXIT

run=(ctest --test-dir "$build" -j"$(nproc)" --timeout 300 --output-on-failure)
if [ "$loaded" -eq 1 ]; then
  # The first two cores this script may run on.
  cores="$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')"
  for core in ${cores//,/ }; do
    taskset -c "$core" sh -c 'while :; do :; done' &
    hogs+=("$!")
  done
  run=(taskset -c "$cores" ctest --test-dir "$build" -j2 --timeout 300 --output-on-failure)
fi

failed=0
log="$(mktemp)"
for round in $(seq "$rounds"); do
  start=$SECONDS
  if "${run[@]}" >"$log" 2>&1; then
    echo "round $round: $(grep -E '^[0-9]+% tests passed' "$log") in $((SECONDS - start)) s"
  else
    failed=1
    echo "round $round: $(grep -E '^[0-9]+% tests passed' "$log" || echo 'ctest failed') in $((SECONDS - start)) s"
    sed -n '/The following tests FAILED/,$p' "$log"
    cp "$log" "${TMPDIR:-/tmp}/test-round-$round.log"
    echo "  (the round's output: ${TMPDIR:-/tmp}/test-round-$round.log)"
  fi
done
rm -f "$log"
exit "$failed"
