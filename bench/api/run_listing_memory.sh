#!/usr/bin/env bash
# The agent's resident memory over repeated listings of M recordings (default 100,000):
# each listing may be served by another worker thread, with its own malloc arena. Runs the
# agent once with the default arenas and once with MALLOC_ARENA_MAX=1.
# Usage: bench/api/run_listing_memory.sh [M] [LISTINGS]   (after run_api_bench.sh built it)
set -euo pipefail
cd "$(dirname "$0")/../.."
m=${1:-100000}
listings=${2:-6}
build=${TARNWICK_BENCH_BUILD_DIR:-build-bench}
source scripts/background.sh
start_work tw-listing-memory
mkdir -p "$work/var" "$work/root"
"$build/bench/api/api_index_fill" "$work/var/controller.db" "$m" b/ 2>/dev/null
"$build/tools/platform_simulator/tarnwick-platform-simulator" --port 0 --device-token t \
  >"$work/sim.port" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 100); do [[ -s "$work/sim.port" ]] && break; sleep 0.05; done
sim_port=$(head -1 "$work/sim.port")
for arena in default 1; do
  envs=()
  [[ $arena != default ]] && envs=(MALLOC_ARENA_MAX="$arena")
  port=$(free_port)
  env "${envs[@]}" TARNWICK_DEVICE_TOKEN=t "$build/src/runtime/tarnwick-agent" \
    --tarnwick-api-url "http://127.0.0.1:$sim_port" --vardir "$work/var" \
    --storage-root "$work/root" --port "$port" --disable-prometheus \
    --primary-site-mode hosted --recording-polling-interval 3600 2>>"$work/agent.log" &
  agent=$!
  pids+=($agent)
  for _ in $(seq 1 100); do
    curl -fsS "http://127.0.0.1:$port/v1/liveness" >/dev/null 2>&1 && break
    sleep 0.1
  done
  for i in $(seq 1 "$listings"); do
    "$build/bench/api/api_load" "$port" list >/dev/null
    echo "arenas=$arena listing $i: $(grep -E 'VmRSS|VmHWM' "/proc/$agent/status" | tr -s ' \t\n' ' ')"
  done
  kill "$agent"
  wait "$agent" 2>/dev/null || true
done
