#!/usr/bin/env bash
# Figures of the local recordings API, all in one run on loopback:
#  - GET /v1/liveness with wrk, 64 connections: requests per second and p99 latency;
#  - POST /v1/recordings of N distinct small real MCAP files (default 10,000): registrations
#    per second, against the bare IndexRecording rate plus the per-file summary time of the
#    database and summary benchmarks run just before;
#  - GET /v1/recordings with M recordings indexed (default 100,000, filled straight into the
#    database by api_index_fill, then a fresh agent started on it): time, and the agent's
#    resident memory idle with an empty index, idle with M recordings, after the listing,
#    and its peak.
# bench/api/run_api_pairs.sh runs registrations and the listing against a baseline build in
# alternating rounds; bench/runtime/run_idle.sh measures the agent at rest.
# Usage: bench/api/run_api_bench.sh [N] [M]
set -euo pipefail
cd "$(dirname "$0")/../.."
n=${1:-10000}
m=${2:-100000}
build=${TARNWICK_BENCH_BUILD_DIR:-build-bench}
have_wrk=1
command -v wrk >/dev/null || { have_wrk=0; echo "wrk is not installed (apt-get install wrk): no liveness figures"; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_TESTS=OFF \
  -DTARNWICK_BUILD_BENCH=ON >/dev/null
nice -n 10 cmake --build "$build" -j "${TARNWICK_JOBS:-1}" --target tarnwick-agent \
  tarnwick-platform-simulator api_load api_index_fill database_bench summary_bench

source scripts/background.sh
start_work tarnwick-api-bench
rss() { awk -v k="$2" '$1==k":" {print $2}' "/proc/$1/status"; }
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system clock ticks

echo "== baselines"
index_us=$("$build/bench/database/database_bench" --benchmark_filter='^BM_IndexRecording/0/' \
  --benchmark_format=json 2>/dev/null | python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["real_time"]*{"ns":1e-3,"us":1,"ms":1e3}[b["time_unit"]])')
summary_us=$("$build/bench/summary/summary_bench" --benchmark_filter='^Summarize1000/mcap$' \
  --benchmark_format=json 2>/dev/null | python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["real_time"]*{"ns":1e-3,"us":1,"ms":1e3}[b["time_unit"]]/1000)')
echo "IndexRecording: $index_us us; summary per file: $summary_us us"

mkdir -p "$work/var" "$work/var2" "$work/root/a"
link_seed tests/summary/fixtures/zstd_chunks.mcap "$work/root/a" "$n"

start_simulator "$build"

agent=""
start_agent() {  # start_agent VARDIR: starts the agent and waits until it answers
  api_port=$(free_port)
  TARNWICK_DEVICE_TOKEN=t "$build/src/runtime/tarnwick-agent" --tarnwick-api-url \
    "http://127.0.0.1:$sim_port" --vardir "$1" --storage-root "$work/root" \
    --port "$api_port" --disable-prometheus --primary-site-mode hosted \
    --recording-polling-interval 3600 2>>"$work/agent.log" &
  agent=$!
  pids+=($agent)
  for _ in $(seq 1 100); do
    curl -fsS "http://127.0.0.1:$api_port/v1/liveness" >/dev/null 2>&1 && break
    sleep 0.1
  done
  sleep 1  # let the start-up work (statistics, first timers) settle
}
stop_agent() { kill "$agent"; wait "$agent" 2>/dev/null || true; }

start_agent "$work/var"
echo "== idle, empty index: VmRSS $(rss $agent VmRSS) kB"

if [[ $have_wrk == 1 ]]; then
  echo "== liveness"
  cpu0=$(cpu $agent)
  wrk -t1 -c64 -d10s --latency "http://127.0.0.1:$api_port/v1/liveness" |
    grep -E 'Requests/sec|99%|Socket errors|Non-2xx'
  echo "agent CPU during the 10 s: $(python3 -c "print(($(cpu $agent)-$cpu0)/$(getconf CLK_TCK))") s"
fi

echo "== registrations of $n files"
out=$("$build/bench/api/api_load" "$api_port" register "$n" 8 a/ 2>&1 || true)
echo "$out"
per=$(echo "$out" | sed -nE 's/.* ([0-9.]+) ms each/\1/p')
python3 -c "p=$per*1000; base=$index_us+$summary_us; print(f'per registration {p:.0f} us vs baseline {base:.0f} us: ratio {p/base:.2f}x')"
echo "after registrations: VmRSS $(rss $agent VmRSS) kB, peak VmHWM $(rss $agent VmHWM) kB"
stop_agent

echo "== listing with $m recordings indexed (a fresh agent on a filled index)"
"$build/bench/api/api_index_fill" "$work/var2/controller.db" "$m" b/
start_agent "$work/var2"
echo "idle with $m recordings: VmRSS $(rss $agent VmRSS) kB, peak VmHWM $(rss $agent VmHWM) kB"
for i in 1 2 3; do
  "$build/bench/api/api_load" "$api_port" list
  echo "after listing $i: VmRSS $(rss $agent VmRSS) kB, peak VmHWM $(rss $agent VmHWM) kB"
done
stop_agent
