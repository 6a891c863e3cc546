#!/usr/bin/env bash
# The agent at rest: threads, resident memory, voluntary wake-ups per second (context
# switches of all its threads) and bytes written, over S seconds (default 60) after start-up
# has settled, with an empty index and with M recordings (default 100,000, filled by
# api_index_fill). When prometheus-node-exporter is installed it is measured the same way
# in the same run and the ratios are printed; otherwise that baseline is skipped.
# Extra agent options follow the two numbers, e.g. --garbage-collection-interval 3600.
# Needs the sqlite3 command-line shell (to mark the filled recordings reported).
# Usage: bench/runtime/run_idle.sh [S] [M] [agent options...]
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-60}
m=${2:-100000}
shift $(($# < 2 ? $# : 2))
build=${TARNWICK_BENCH_BUILD_DIR:-build-bench}
# TARNWICK_BENCH_NO_BUILD=1 uses the build directory as it is.
if [[ -z ${TARNWICK_BENCH_NO_BUILD:-} ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_TESTS=OFF \
    -DTARNWICK_BUILD_BENCH=ON >/dev/null
  nice -n 10 cmake --build "$build" -j "${TARNWICK_JOBS:-1}" --target tarnwick-agent \
    tarnwick-platform-simulator api_index_fill >/dev/null
fi

source scripts/background.sh
start_work tarnwick-idle-bench

# rest PID: "threads rss_kib wakeups_per_s written_bytes" over $secs seconds.
rest() {
  local pid=$1
  vcs() {
    local t=0 v
    for f in /proc/"$pid"/task/*/status; do
      v=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$f" 2>/dev/null || echo 0)
      t=$((t + ${v:-0}))
    done
    echo "$t"
  }
  wb() { awk '/^write_bytes/ {print $2}' /proc/"$pid"/io; }
  local w0 b0 w1 b1
  w0=$(vcs); b0=$(wb)
  sleep "$secs"
  w1=$(vcs); b1=$(wb)
  echo "$(ls /proc/"$pid"/task | wc -l) $(awk '/^VmRSS/ {print $2}' /proc/"$pid"/status)" \
    "$(python3 -c "print(round(($w1 - $w0) / $secs, 3))") $((b1 - b0))"
}

mkfifo "$work/sim.port"
"$build/tools/platform_simulator/tarnwick-platform-simulator" --port 0 --device-token t \
  >"$work/sim.port" 2>/dev/null &
pids+=($!)
read -r sim_port <"$work/sim.port"

agent_rest() {  # agent_rest VARDIR [options]: prints the agent's figures at rest
  local port agent var=$1
  shift
  port=$(free_port)
  mkdir -p "$var" "$work/root"
  TARNWICK_DEVICE_TOKEN=t "$build/src/runtime/tarnwick-agent" --tarnwick-api-url \
    "http://127.0.0.1:$sim_port" --vardir "$var" --storage-root "$work/root" --port "$port" \
    --prometheus-port "$(free_port)" --primary-site-mode hosted "$@" 2>>"$work/agent.log" &
  agent=$!
  pids+=($agent)
  for _ in $(seq 1 100); do
    curl -fsS "http://127.0.0.1:$port/v1/liveness" >/dev/null 2>&1 && break
    sleep 0.1
  done
  sleep 5  # start-up work (statistics, identity, first cycles) settles
  rest "$agent"
  kill "$agent"
  wait "$agent" 2>/dev/null || true
}

print() {  # print LABEL "threads rss wakeups written"
  read -r t r w b <<<"$2"
  printf '%-34s threads %3d  RSS %6.1f MiB  wake-ups/s %6.3f  bytes written %d\n' "$1" "$t" \
    "$(python3 -c "print($r / 1024)")" "$w" "$b"
}

empty=$(agent_rest "$work/var-empty" "$@")
print "agent, empty index" "$empty"
mkdir -p "$work/var-full"
"$build/bench/api/api_index_fill" "$work/var-full/controller.db" "$m" b/ >/dev/null
# Already reported, as on a robot that has been running: otherwise the submission loop
# spends the minute reporting them, which is work, not rest.
sqlite3 "$work/var-full/controller.db" "insert into recording_reports (time,
  last_reported_recording_id, submission_count) select strftime('%Y-%m-%dT%H:%M:%SZ'),
  max(id), count(*) from recordings"
full=$(agent_rest "$work/var-full" "$@")
print "agent, $m recordings" "$full"

exporter=$(command -v prometheus-node-exporter || true)
if [[ -z $exporter ]]; then
  echo "prometheus-node-exporter is not installed: no baseline in this run"
  exit 0
fi
"$exporter" --web.listen-address="127.0.0.1:$(free_port)" 2>/dev/null &
pids+=($!)
exp=$!
sleep 5
base=$(rest "$exp")
print "prometheus-node-exporter" "$base"
read -r _ re we _ <<<"$empty"
read -r _ rb wb _ <<<"$base"
python3 -c "print(f'ratios (agent/exporter): RSS {$re/$rb:.2f}x, wake-ups {$we/max($wb,0.001):.2f}x')"
