#!/usr/bin/env bash
# Builds the agent, starts the local platform simulator and the agent against it (device
# token, local storage root, watch mode off), registers a sample MCAP file and a sample bag
# over the local API and prints the listing. Everything runs on 127.0.0.1 and is cleaned
# up on exit. Usage: scripts/run-demo.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BUILD_TESTS=OFF \
  -DTARNWICK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${TARNWICK_JOBS:-2}" --target tarnwick-agent tarnwick-platform-simulator

source scripts/background.sh
start_work tarnwick-demo


token="demo-device-token"
mkfifo "$work/sim.port"
"$build/tools/platform_simulator/tarnwick-platform-simulator" --port 0 --device-token "$token" \
  --device-name demo-robot --device-id dev-1 >"$work/sim.port" 2>"$work/simulator.log" &
pids+=($!)
read -r sim_port <"$work/sim.port"
echo "platform simulator on 127.0.0.1:$sim_port"

mkdir -p "$work/var" "$work/recordings"
cp tests/summary/fixtures/zstd_chunks.mcap "$work/recordings/run.mcap"
cp tests/summary/fixtures/bz2_chunks.bag "$work/recordings/run.bag"

api_port=$(free_port)
metrics_port=$(free_port)
TARNWICK_DEVICE_TOKEN="$token" "$build/src/runtime/tarnwick-agent" \
  --tarnwick-api-url "http://127.0.0.1:$sim_port" --vardir "$work/var" \
  --storage-root "$work/recordings" --port "$api_port" --prometheus-port "$metrics_port" \
  --primary-site-mode hosted \
  2>"$work/agent.log" &
pids+=($!)

for _ in $(seq 1 100); do
  curl -fsS "http://127.0.0.1:$api_port/v1/liveness" >/dev/null 2>&1 && break
  kill -0 "${pids[1]}" 2>/dev/null || { echo "agent stopped:"; cat "$work/agent.log"; exit 1; }
  sleep 0.1
done
echo "agent serving on 127.0.0.1:$api_port (metrics on :$metrics_port)"

for f in run.mcap run.bag; do
  echo "register $f: $(curl -sS -X POST "http://127.0.0.1:$api_port/v1/recordings" \
    -d "{\"path\":\"$f\"}")"
done
echo "listing:"
curl -sS "http://127.0.0.1:$api_port/v1/recordings"
echo "agent log:"
cat "$work/agent.log"
