#!/usr/bin/env bash
# Builds the agent with AddressSanitizer and UndefinedBehaviorSanitizer, warnings as
# errors, and runs every test; builds it again with ThreadSanitizer (clang++) and runs the
# unit and end-to-end tests there too, the end-to-end tests starting that tree's agent.
# Usage: scripts/test.sh [extra ctest arguments, given to both runs]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${TARNWICK_TEST_BUILD_DIR:-build-test}
tsan_build=${TARNWICK_TSAN_BUILD_DIR:-build-tsan}
# Builds and test runs use the machine's cores, up to six: a two-core machine builds with
# two jobs as before, a larger one finishes well inside CI's time (TARNWICK_JOBS overrides).
cores=$(nproc 2>/dev/null || echo 2)
jobs=${TARNWICK_JOBS:-$(( cores > 6 ? 6 : (cores < 2 ? 2 : cores) ))}
# The benchmarks are built here too, unrun, so that none falls behind the code it measures.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON \
  -DTARNWICK_WERROR=ON -DTARNWICK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs"

# The ThreadSanitizer tree: the tests and the programs they start, no benchmarks or fuzz
# targets; -O1 keeps the instrumented tests quick (TARNWICK_TSAN=0 skips this tree).
tsan=${TARNWICK_TSAN:-1}
if [ "$tsan" != 0 ]; then
  CC=clang CXX=clang++ cmake -S . -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS=-O1 -DTARNWICK_SANITIZE_THREAD=ON -DTARNWICK_WERROR=ON \
    -DTARNWICK_BUILD_BENCH=OFF -DTARNWICK_BUILD_FUZZ=OFF >/dev/null
  cmake --build "$tsan_build" -j "$jobs"
fi

# setup.sh installs the browser the status page's tests drive: here they fail, never skip,
# without it.
export TARNWICK_REQUIRE_BROWSER=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The recording readers face files written by anyone, the JSON decoders answers and bodies
# from anyone: each fuzz target runs for a while
# under the sanitizers (TARNWICK_FUZZ_SECONDS=0 skips this).
fuzz_seconds=${TARNWICK_FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" -gt 0 ]; then
  TARNWICK_JOBS=$jobs ./scripts/fuzz.sh "$fuzz_seconds"
fi

# The ThreadSanitizer run. Every process writes its reports to a file of its own, so a
# race in an agent that an end-to-end test started fails the run as well, not only one in
# a test program (those also exit with a failure status). The system libraries are built
# without ThreadSanitizer: what they do is invisible to it, except what they pass through
# the C library (memcmp, memcpy), which it would check without the order their own inline
# code establishes; ignore_noninstrumented_modules drops those checks and keeps their
# locks and threads. (cpp-httplib's function-local statics, set up by whichever worker
# comes first and read by the others after an uninstrumented guard check, are reported
# otherwise.) Suppression entries would not do: a race entry matches any frame, so one for
# the library would hide races in our request handlers, and called_from_lib loses the
# library's locks, which then reports every handler.
tsan_status=0
if [ "$tsan" != 0 ]; then
  reports="$root/$tsan_build/tsan-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  echo "== ThreadSanitizer tests ($tsan_build)"
  TSAN_OPTIONS="ignore_noninstrumented_modules=1 log_path=$reports/report second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    ctest --test-dir "$tsan_build" --output-on-failure -j "$jobs" "$@" || tsan_status=$?
  if [ -n "$(ls -A "$reports")" ]; then
    cat "$reports"/*
    echo "ThreadSanitizer reported in: $(ls "$reports" | tr '\n' ' ')"
    tsan_status=1
  fi
  echo "== ThreadSanitizer tests: $([ "$tsan_status" = 0 ] && echo passed || echo FAILED)"
fi

# The container image, built with podman and run against the simulator (about 2.5 minutes
# with its base and package stages cached under /var/cache, 3 when they are made;
# TARNWICK_CONTAINER=0 skips it).
container_status=0
if [ "${TARNWICK_CONTAINER:-1}" != 0 ]; then
  echo "== Container image"
  TARNWICK_JOBS=$jobs ./scripts/container_test.sh \
    "$build/tools/platform_simulator/tarnwick-platform-simulator" || container_status=$?
fi

# The main run comes last so that its summary closes the output.
echo "== AddressSanitizer and UndefinedBehaviorSanitizer tests ($build)"
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@" || status=$?
if [ "$tsan_status" != 0 ]; then
  echo "The ThreadSanitizer tests FAILED (see \"== ThreadSanitizer tests\" above)."
  [ "$status" != 0 ] || status=$tsan_status
fi
if [ "$container_status" != 0 ]; then
  echo "The container image test FAILED (see \"== Container image\" above)."
  [ "$status" != 0 ] || status=$container_status
fi
exit "$status"
