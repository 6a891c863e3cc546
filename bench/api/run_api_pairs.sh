#!/usr/bin/env bash
# Registrations and the listing, this build against another build of the agent
# (BASELINE_AGENT, e.g. one built from main), in alternating rounds on the same inputs:
#  - POST /v1/recordings of N distinct small real MCAP files (default 5,000) from 8 clients:
#    registrations per second;
#  - GET /v1/recordings with M recordings indexed (default 100,000, filled by
#    api_index_fill): time and the agent's peak resident memory over its idle figure,
#    against `sqlite3 -json` of the same rows (the bare query and JSON text) timed alike.
# Prints the medians and the ratios. Without BASELINE_AGENT only this build is measured.
# Usage: [BASELINE_AGENT=path] bench/api/run_api_pairs.sh [N] [M] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
n=${1:-5000}
m=${2:-100000}
rounds=${3:-3}
build=${TARNWICK_BENCH_BUILD_DIR:-build-bench}
# TARNWICK_BENCH_NO_BUILD=1 uses the build directory as it is.
if [[ -z ${TARNWICK_BENCH_NO_BUILD:-} ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_TESTS=OFF \
    -DTARNWICK_BUILD_BENCH=ON >/dev/null
  nice -n 10 cmake --build "$build" -j "${TARNWICK_JOBS:-1}" --target tarnwick-agent \
    tarnwick-platform-simulator api_load api_index_fill >/dev/null
fi
source scripts/background.sh
start_work tarnwick-api-pairs
rss() { awk -v k="$2" '$1==k":" {print $2}' "/proc/$1/status"; }

mkdir -p "$work/root/a"
link_seed tests/summary/fixtures/zstd_chunks.mcap "$work/root/a" "$n"
mkdir -p "$work/filled"
"$build/bench/api/api_index_fill" "$work/filled/controller.db" "$m" b/ >/dev/null

start_simulator "$build"

agent=""
api_port=""
start_agent() {  # start_agent BINARY VARDIR
  api_port=$(free_port)
  TARNWICK_DEVICE_TOKEN=t "$1" --tarnwick-api-url "http://127.0.0.1:$sim_port" --vardir "$2" \
    --storage-root "$work/root" --port "$api_port" --disable-prometheus \
    --primary-site-mode hosted --recording-polling-interval 3600 2>>"$work/agent.log" &
  agent=$!
  pids+=($agent)
  for _ in $(seq 1 100); do
    curl -fsS "http://127.0.0.1:$api_port/v1/liveness" >/dev/null 2>&1 && break
    sleep 0.1
  done
  sleep 1
}
stop_agent() { kill "$agent"; wait "$agent" 2>/dev/null || true; }

# round BINARY: "registrations/s listing_s listing_peak_over_idle_kib"
round() {
  rm -rf "$work/var" "$work/var2"
  mkdir -p "$work/var"
  start_agent "$1" "$work/var"
  local out per
  out=$("$build/bench/api/api_load" "$api_port" register "$n" 8 a/ 2>&1 || true)
  per=$(echo "$out" | sed -nE 's/.* ([0-9.]+) ms each.*/\1/p')
  local rows
  rows=$(sqlite3 "$work/var/controller.db" "select count(*) from recordings")
  [[ $rows == "$n" ]] || echo "indexed $rows of $n" >&2
  stop_agent
  cp -r "$work/filled" "$work/var2"
  start_agent "$1" "$work/var2"
  local idle list peak
  idle=$(rss "$agent" VmRSS)
  list=$("$build/bench/api/api_load" "$api_port" list | sed -nE 's/list: ([0-9.]+) s.*/\1/p')
  peak=$(rss "$agent" VmHWM)
  stop_agent
  echo "$(python3 -c "print(round(1000/$per))") $list $((peak - idle))"
}

sqlite_json() {  # the same rows as JSON by the sqlite3 shell: seconds
  python3 - "$work/filled/controller.db" <<'PY'
import subprocess, sys, time
t0 = time.monotonic()
subprocess.run(["sqlite3", "-json", sys.argv[1],
                "select content_id, bucket, path, filesize, ctime, data_start, data_end, "
                "device_name from recordings where deleted_at is null order by id"],
               check=True, stdout=subprocess.DEVNULL)
print(f"{time.monotonic() - t0:.3f}")
PY
}

declare -a ours base sq
for i in $(seq 1 "$rounds"); do
  if [[ -n ${BASELINE_AGENT:-} ]]; then
    base+=("$(round "$BASELINE_AGENT")")
    echo "round $i baseline:   ${base[-1]}  (registrations/s, listing s, listing peak over idle KiB)"
  fi
  ours+=("$(round "$build/src/runtime/tarnwick-agent")")
  echo "round $i this build: ${ours[-1]}"
  sq+=("$(sqlite_json)")
  echo "round $i sqlite3 -json: ${sq[-1]} s"
done
python3 - "${#ours[@]}" "${ours[@]}" "${base[@]:-}" -- "${sq[@]}" <<'PY'
import statistics, sys
k = int(sys.argv[1]); args = sys.argv[2:]
sep = args.index("--")
ours = [list(map(float, a.split())) for a in args[:k]]
base = [list(map(float, a.split())) for a in args[k:sep] if a.strip()]
sq = statistics.median(map(float, args[sep + 1:]))
med = lambda rows, j: statistics.median(r[j] for r in rows)
print(f"registrations: {med(ours,0):.0f}/s", end="")
print(f" vs baseline {med(base,0):.0f}/s: {med(ours,0)/med(base,0):.2f}x" if base else "")
print(f"listing: {med(ours,1):.3f} s = {med(ours,1)/sq:.2f}x sqlite3 -json ({sq:.3f} s); "
      f"peak {med(ours,2)/1024:.1f} MiB over idle", end="")
print(f"; baseline {med(base,1):.3f} s = {med(base,1)/sq:.2f}x, peak {med(base,2)/1024:.1f} MiB over idle" if base else "")
PY
