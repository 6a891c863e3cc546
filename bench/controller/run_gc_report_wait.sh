#!/usr/bin/env bash
# How long registrations wait while a garbage-collection pass reports deletions to a slow
# platform: the platform simulator delays every deletion report by 10 s, the retention
# period is one second, and a registration (POST /v1/recordings of a small real file) is
# sent every 100 ms for 15 s. Prints the longest registration time and the count of
# answers other than 200.
# Usage: bench/controller/run_gc_report_wait.sh [AGENT_BINARY]
# (default: the release build in build-bench; pass an older build to compare).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${TARNWICK_BENCH_BUILD_DIR:-build-bench}
if [ $# -ge 1 ]; then
  agent_bin=$1
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_TESTS=OFF \
    -DTARNWICK_BUILD_BENCH=ON >/dev/null
  nice -n 10 cmake --build "$build" -j "${TARNWICK_JOBS:-1}" --target tarnwick-agent \
    tarnwick-platform-simulator
  agent_bin=$build/src/runtime/tarnwick-agent
fi
sim_bin=${TARNWICK_SIMULATOR:-$build/tools/platform_simulator/tarnwick-platform-simulator}

source scripts/background.sh
start_work tarnwick-gc-wait
mkdir -p "$work/var" "$work/root"

mkfifo "$work/sim.port"
"$sim_bin" --port 0 --device-token t >"$work/sim.port" 2>/dev/null &
pids+=($!)
read -r sim_port <"$work/sim.port"
sim=http://127.0.0.1:$sim_port

api_port=$(free_port)
TARNWICK_DEVICE_TOKEN=t "$agent_bin" --tarnwick-api-url "$sim" --vardir "$work/var" \
  --storage-root "$work/root" --port "$api_port" --disable-prometheus \
  --primary-site-mode hosted --garbage-collection-interval 1 --recording-polling-interval 1 \
  2>>"$work/agent.log" &
pids+=($!)
api=http://127.0.0.1:$api_port
for _ in $(seq 100); do curl -sf "$api/v1/liveness" >/dev/null && break; sleep 0.1; done

register() {  # register NAME: prints "status seconds"
  cp tests/summary/fixtures/zstd_chunks.mcap "$work/root/$1"
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -H 'Content-Type: application/json' \
    -d "{\"path\":\"$1\"}" "$api/v1/recordings"
}
for i in $(seq 20); do register "old$i.mcap" >/dev/null; done
sleep 2  # reported by the submission loop

curl -sf -d '{"action":"delay","delayMs":10000,"count":0,"method":"PATCH"}' "$sim/admin/faults" >/dev/null
curl -sf -d '{"device":1}' "$sim/admin/retention" >/dev/null
: >"$work/times"
end=$((SECONDS + 15))
i=0
while [ $SECONDS -lt $end ]; do
  register "new$i.mcap" >>"$work/times"
  i=$((i + 1))
  sleep 0.1
done
awk '{ if ($2 > max) max = $2; if ($1 != 200) bad++ } END {
  printf "registrations: %d, longest: %.3f s, answers other than 200: %d\n", NR, max, bad }' \
  "$work/times"
