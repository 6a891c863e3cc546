#!/usr/bin/env bash
# Builds the agent with AddressSanitizer and UndefinedBehaviorSanitizer, warnings as
# errors, and runs every test. Usage: scripts/test.sh [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARNWICK_TEST_BUILD_DIR:-build-test}
jobs=${TARNWICK_JOBS:-2}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON \
  -DTARNWICK_WERROR=ON -DTARNWICK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The recording readers face files written by anyone, the JSON decoders answers and bodies
# from anyone: each fuzz target runs for a while
# under the sanitizers (TARNWICK_FUZZ_SECONDS=0 skips this).
fuzz_seconds=${TARNWICK_FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" -gt 0 ]; then
  TARNWICK_JOBS=$jobs ./scripts/fuzz.sh "$fuzz_seconds"
fi

# The test run comes last so that its summary closes the output.
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
