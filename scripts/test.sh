#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole
# test suite. Installs what is missing first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# Where the time goes: each phase's wall-clock seconds, printed at the end.
phases=()
phase_start=$SECONDS
phase_done() {
  phases+=("$1 $((SECONDS - phase_start)) s")
  phase_start=$SECONDS
}

scripts/install-deps.sh
# Node packages that interoperability tests and benchmarks use (kept out of the repository).
if [ -x "$root/scripts/install-npm-deps.sh" ]; then
  "$root/scripts/install-npm-deps.sh"
fi

# The sanitizer tree is built with clang, which compiles it in about half the time GCC takes, and
# as a unity build (up to 16 sources of a target in one translation unit), which parses the
# headers each source shares once instead of 16 times. The package check below builds the
# programs with GCC one source at a time, so both compilers see the code and every source must
# compile on its own. A tree configured with another compiler is started afresh.
build="$root/build-asan"
compiler=clang++-14
if [ -f "$build/CMakeCache.txt" ] &&
  ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*/$compiler$" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON \
  -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 >/dev/null
phase_done "install"
cmake --build "$build" -j"$(nproc)"
phase_done "build"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
if [ -f "$root/scripts/lsan.supp" ]; then
  export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
fi
export QT_QPA_PLATFORM=offscreen

# Services some tests need (an mDNS daemon confined to the loopback interface). They are
# stopped again however the tests end.
if [ -x "$root/scripts/test-services.sh" ]; then
  eval "$("$root/scripts/test-services.sh" start)"
  trap '"$root/scripts/test-services.sh" stop' EXIT
fi

status=0
(cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 300) || status=$?
phase_done "tests"

# A short run of each fuzz target (longer runs: scripts/fuzz.sh with a time in seconds).
if [ -x "$root/scripts/fuzz.sh" ]; then
  "$root/scripts/fuzz.sh" --short || status=$?
  phase_done "fuzz"
fi
# The Debian package and the install rules: a Release tree of the two programs of its own
# (build-package, reused between runs), checked with lintian and run from a temporary folder.
if [ -x "$root/scripts/test-package.sh" ]; then
  "$root/scripts/test-package.sh" || status=$?
  phase_done "package"
fi
echo "test.sh: $(IFS=,; echo "${phases[*]}" | sed 's/,/, /g'); $SECONDS s in all"
exit $status
