#!/usr/bin/env bash
# Memory of the agent's two passes over the whole index, at each size N (default
# "10000 100000", so that a bound that grows with the rows shows):
#  - collection: an index of N expired recordings (filled by api_index_fill, their files
#    hard links to one 4096-byte file in the storage root) and a batch size of N, so that
#    one collection pass reports, marks and deletes all N once the platform's retention
#    period is set to a second;
#  - reconciliation: a watch-mode agent whose index holds the N files of its tree; the
#    start-up pass, then a periodic pass every 40 s, each comparing the N files with the N
#    recordings (nothing to change).
# For each: private memory (USS: Private_Clean + Private_Dirty of /proc/PID/smaps_rollup) at
# rest before the pass (for reconciliation, at rest after the start-up pass), the peak
# resident memory over the pass (VmHWM, reset with clear_refs just before), and USS REST
# seconds (default 30; the least of three samples a second apart) after it ended.
# BASE_AGENT=path runs the same on that agent too, alternating with this tree's agent, and
# prints the ratios.
# Usage: bench/runtime/run_pass_memory.sh [SIZES]   (TARNWICK_BENCH_BUILD_DIR, default
#   build-bench; TARNWICK_BENCH_NO_BUILD=1 uses the build as it is; BASE_AGENT; REST;
#   PASSES="collection reconciliation")
set -euo pipefail
cd "$(dirname "$0")/../.."
sizes=${1:-10000 100000}
rest=${REST:-30}
passes=${PASSES:-collection reconciliation}
build=${TARNWICK_BENCH_BUILD_DIR:-build-bench}
if [[ -z ${TARNWICK_BENCH_NO_BUILD:-} ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_TESTS=OFF \
    -DTARNWICK_BUILD_BENCH=ON >/dev/null
  nice -n 10 cmake --build "$build" -j "${TARNWICK_JOBS:-2}" --target tarnwick-agent \
    tarnwick-platform-simulator api_index_fill >/dev/null
fi
agents=("agent=${AGENT:-$build/src/runtime/tarnwick-agent}")
[[ -n ${BASE_AGENT:-} ]] && agents+=("base=$BASE_AGENT")

source scripts/background.sh
start_work tarnwick-pass-bench
start_simulator "$build"
sim=http://127.0.0.1:$sim_port

source bench/runtime/memory.sh

# The tree of N files: hard links to 4096-byte files dated 2000, older than the creation
# times api_index_fill gives its rows, so that each is the file its row indexed.
make_tree() {  # make_tree DIR N
  python3 - "$1" "$2" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
os.makedirs(os.path.join(d, "b"), exist_ok=True)
for i in range(n):
    if i % 50000 == 0:  # a file takes at most 65,000 links
        src = os.path.join(d, f".seed{i}")
        with open(src, "wb") as f:
            f.write(b"\0" * 4096)
        os.utime(src, (946684800, 946684800))
    os.link(src, os.path.join(d, "b", f"{i}.mcap"))
for name in os.listdir(d):
    if name.startswith(".seed"):
        os.unlink(os.path.join(d, name))
PY
}
# An index of the N recordings b/<i>.mcap, all reported to the platform already (the
# submission loop stays idle). Filled once per size and copied for each run.
make_index() {  # make_index FILE N
  "$build/bench/api/api_index_fill" "$1" "$2" b/ >/dev/null 2>&1
  python3 - "$1" "$2" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("insert into recording_reports (time, last_reported_recording_id, submission_count) "
           "values ('2024-01-01T00:00:00Z', (select max(id) from recordings), ?)", (int(sys.argv[2]),))
db.commit()
db.close()
PY
}

agent=""
start_agent() {  # start_agent BINARY VARDIR ROOT [options]
  local bin=$1 var=$2 root=$3
  shift 3
  api_port=$(free_port)
  TARNWICK_DEVICE_TOKEN=t "$bin" --tarnwick-api-url "$sim" --vardir "$var" \
    --storage-root "$root" --port "$api_port" --disable-prometheus --primary-site-mode hosted \
    --recording-polling-interval 3600 "$@" 2>>"$work/agent.log" &
  agent=$!
  pids+=($agent)
  for _ in $(seq 1 300); do
    curl -fsS "http://127.0.0.1:$api_port/v1/liveness" >/dev/null 2>&1 && break
    sleep 0.1
  done
}
stop_agent() {
  kill "$agent"
  wait "$agent" 2>/dev/null || true
}
files_left() { find "$1/b" -type f | wc -l; }
declare -A result

collection() {  # collection NAME BINARY N
  local name=$1 bin=$2 n=$3 var=$work/var-c root=$work/root-c
  rm -rf "$var" "$root"
  mkdir -p "$var"
  cp "$work/index-$n.db" "$var/controller.db"
  make_tree "$root" "$n"
  curl -fsS -d '{"device":null}' "$sim/admin/retention" >/dev/null
  start_agent "$bin" "$var" "$root" --garbage-collection-interval 2 \
    --garbage-collection-batch-size "$n"
  sleep 5
  local before after start=$SECONDS
  before=$(uss "$agent")
  echo 5 >"/proc/$agent/clear_refs"
  curl -fsS -d '{"device":1}' "$sim/admin/retention" >/dev/null
  while [[ $(files_left "$root") -gt 0 ]] && ((SECONDS - start < 600)); do sleep 0.5; done
  # The rows go with the files; the pass ends with its log line.
  for _ in $(seq 1 100); do
    grep -q "\"Deleted $n recordings in" "$work/agent.log" && break
    sleep 0.2
  done
  local took=$((SECONDS - start)) peak
  peak=$(hwm "$agent")
  after=$(rested "$agent")
  stop_agent
  : >"$work/agent.log"
  result[$name-collection-$n]="$before $peak $after"
  echo "collection of $n ($name): USS before $(mib "$before") MiB, peak RSS $(mib "$peak") MiB," \
    "USS ${rest} s after $(mib "$after") MiB ($(python3 -c "print(f'{$after / $before:.2f}')")x)," \
    "files left $(files_left "$root"), ~${took} s"
}

reconciliation() {  # reconciliation NAME BINARY N
  local name=$1 bin=$2 n=$3 var=$work/var-r root=$work/root-r interval=40
  rm -rf "$var" "$root"
  mkdir -p "$var"
  cp "$work/index-$n.db" "$var/controller.db"
  make_tree "$root" "$n"
  curl -fsS -d '{"device":null}' "$sim/admin/retention" >/dev/null
  local t0=$SECONDS
  start_agent "$bin" "$var" "$root" --watch-mode --watch-reconciliation-interval "$interval"
  local before after peak
  before=$(rested "$agent")  # after the start-up pass
  # The next pass starts $interval s after the first one; the peak is taken over it.
  local wait=$((interval - (SECONDS - t0) - 2))
  ((wait > 0)) && sleep "$wait"
  echo 5 >"/proc/$agent/clear_refs"
  sleep 12
  peak=$(hwm "$agent")
  after=$(rested "$agent")
  stop_agent
  result[$name-reconciliation-$n]="$before $peak $after"
  echo "reconciliation over $n files ($name): USS at rest after the start-up pass" \
    "$(mib "$before") MiB, peak RSS over the next pass $(mib "$peak") MiB, USS ${rest} s" \
    "after it $(mib "$after") MiB ($(python3 -c "print(f'{$after / $before:.2f}')")x)," \
    "live recordings $(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('select count(*) from recordings where deleted_at is null').fetchone()[0])" "$var/controller.db")"
  : >"$work/agent.log"
}

for n in $sizes; do
  make_index "$work/index-$n.db" "$n"
  for pass in $passes; do
    for a in "${agents[@]}"; do
      $pass "${a%%=*}" "${a#*=}" "$n"
    done
  done
done

if [[ -n ${BASE_AGENT:-} ]]; then
  echo "ratios, agent / base (peak RSS; USS after):"
  for pass in $passes; do
    for n in $sizes; do
      read -r _ ap aa <<<"${result[agent-$pass-$n]}"
      read -r _ bp ba <<<"${result[base-$pass-$n]}"
      echo "  $pass $n: peak $(python3 -c "print(f'{$ap / $bp:.2f}')")x," \
        "USS after $(python3 -c "print(f'{$aa / $ba:.2f}')")x"
    done
  done
fi
