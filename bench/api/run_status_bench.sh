#!/usr/bin/env bash
# The cost of GET /v1/status against an index of M recordings (default 100,000, filled
# straight into the database by api_index_fill), in two states: every recording reported
# (the usual one), and none reported (the worst: the unreported count covers the whole
# index). The baseline is GET /v1/liveness of the same agent in the same run, which answers
# without any work: the difference of the medians is what the status answer costs. Each
# figure is the median (and p99) of COUNT requests (default 2000) made one after the other on
# one kept connection, in alternating rounds (ROUNDS, default 3); the agent's loops are held
# still (long intervals) so that the index does not change under the measurement.
# Usage: bench/api/run_status_bench.sh [M]   (TARNWICK_BENCH_BUILD_DIR, default build-bench;
#   TARNWICK_BENCH_NO_BUILD=1 uses the build as it is)
set -euo pipefail
cd "$(dirname "$0")/../.."
m=${1:-100000}
count=${COUNT:-2000}
rounds=${ROUNDS:-3}
build=${TARNWICK_BENCH_BUILD_DIR:-build-bench}
if [[ -z ${TARNWICK_BENCH_NO_BUILD:-} ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_TESTS=OFF \
    -DTARNWICK_BUILD_BENCH=ON >/dev/null
  nice -n 10 cmake --build "$build" -j "${TARNWICK_JOBS:-2}" --target tarnwick-agent \
    tarnwick-platform-simulator api_load api_index_fill >/dev/null
fi

source scripts/background.sh
start_work tarnwick-status-bench

start_simulator "$build"

mkdir -p "$work/var" "$work/root"
"$build/bench/api/api_index_fill" "$work/var/controller.db" "$m" b/ >/dev/null

agent=""
start_agent() {
  api_port=$(free_port)
  TARNWICK_DEVICE_TOKEN=t "$build/src/runtime/tarnwick-agent" --tarnwick-api-url \
    "http://127.0.0.1:$sim_port" --vardir "$work/var" --storage-root "$work/root" \
    --port "$api_port" --listen-address 127.0.0.1 --disable-prometheus \
    --primary-site-mode hosted --recording-polling-interval 3600 \
    --command-monitoring-interval 3600 --garbage-collection-interval 3600 \
    --disable-database-statistics-reporting 2>>"$work/agent.log" &
  agent=$!
  pids+=($agent)
  for _ in $(seq 1 100); do
    curl -fsS "http://127.0.0.1:$api_port/v1/liveness" >/dev/null 2>&1 && break
    sleep 0.1
  done
  sleep 1
}
stop_agent() { kill "$agent"; wait "$agent" 2>/dev/null || true; }

measure() {  # measure LABEL: alternating rounds of liveness and status
  local live=() stat=() line
  for r in $(seq 1 "$rounds"); do
    line=$("$build/bench/api/api_load" "$api_port" time /v1/liveness "$count")
    live+=("$line")
    line=$("$build/bench/api/api_load" "$api_port" time /v1/status "$count")
    stat+=("$line")
    echo "$1 round $r: liveness ${live[-1]% *} / status ${stat[-1]% *} (median p99 us)"
  done
  python3 - "$1" "$(printf '%s;' "${live[@]}")" "$(printf '%s;' "${stat[@]}")" <<'PY'
import statistics, sys
label = sys.argv[1]
live = [list(map(float, x.split())) for x in sys.argv[2].split(";") if x]
stat = [list(map(float, x.split())) for x in sys.argv[3].split(";") if x]
lm = statistics.median(x[0] for x in live)
sm = statistics.median(x[0] for x in stat)
sp = statistics.median(x[1] for x in stat)
print(f"{label}: liveness median {lm:.0f} us, status median {sm:.0f} us (p99 {sp:.0f} us), "
      f"{int(stat[0][2])} bytes; status costs {sm - lm:.0f} us beyond liveness, "
      f"ratio status/liveness {sm / lm:.2f}x")
PY
}

# None reported: the unreported count covers all M rows.
start_agent
measure "$m recordings, none reported"
stop_agent

# All reported: a report row moves the mark past the last recording.
python3 - "$work/var/controller.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
top = db.execute("select max(id) from recordings").fetchone()[0]
db.execute("insert into recording_reports (time, last_reported_recording_id, submission_count) "
           "values ('2027-01-01T00:00:00Z', ?, ?)", (top, top))
db.commit()
PY
start_agent
measure "$m recordings, all reported"
stop_agent
