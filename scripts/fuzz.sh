#!/usr/bin/env bash
# Builds the fuzz targets with clang++, AddressSanitizer, UndefinedBehaviorSanitizer and
# the debug-build result checks, then runs each for SECONDS (default 30): the recording
# readers seeded with the recording fixtures and fuzz/summary/seeds, the decoders of
# outside JSON (local API bodies, platform and cloud answers) with fuzz/outside/seeds, each
# also with the saved regression inputs of its folder's regressions/. Fails on the
# first target that crashes, leaks, hangs or allocates too much; the input that did it is
# left in $build/fuzz-findings/ (copy it into the regressions folder once fixed).
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
seconds=${1:-30}
cd "$(dirname "$0")/.."
root=$PWD
build=${TARNWICK_FUZZ_BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-O1 -fsanitize=fuzzer-no-link" -DTARNWICK_SANITIZE=ON \
  -DTARNWICK_BUILD_FUZZ=ON -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF >/dev/null
nice -n 10 cmake --build "$build" --target fuzz -j "${TARNWICK_JOBS:-1}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
findings="$build/fuzz-findings"
mkdir -p "$findings"
status=0
# Each target with its folder under fuzz/ and its seed folders.
run_target() {
  local target=$1 group=$2
  shift 2
  local corpus seeds=("$@")
  corpus=$(mktemp -d)
  [ -d "$root/fuzz/$group/regressions" ] && seeds+=("$root/fuzz/$group/regressions")
  echo "== $target for ${seconds}s"
  if ! "$build/fuzz/$group/$target" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -malloc_limit_mb=256 -print_final_stats=1 \
      -artifact_prefix="$findings/$target-" "$corpus" "${seeds[@]}" 2>"$findings/$target.log"; then
    tail -40 "$findings/$target.log"
    status=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$findings/$target.log" || true
  fi
  rm -rf "$corpus"
}
for target in fuzz_mcap_reader fuzz_bag_reader fuzz_summarize; do
  run_target "$target" summary "$root"/tests/summary/fixtures "$root"/fuzz/summary/seeds
done
for target in fuzz_api_request fuzz_platform_answers fuzz_cloud_answers; do
  run_target "$target" outside "$root"/fuzz/outside/seeds
done
exit $status
