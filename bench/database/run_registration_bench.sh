#!/usr/bin/env bash
# Registration against the durable-write limit, in one run on loopback:
#  - POST /v1/recordings of N distinct small real MCAP files (default 10,000) from 1, 8, 32
#    and 64 clients to a fresh agent: registrations per second and the agent's CPU (user +
#    system) per registration; beside it durable_limit, built here, which stores the same
#    rows with the agent's schema, connection settings and statements, each prepared once,
#    in groups as large as the clients in flight (one synced commit each): the ratio.
#  - watch mode's first pass over W files already in the storage root (default 20,000):
#    time until all are indexed, against tarnwick-summarize over the same files.
# Agent, baseline agent (BASELINE_AGENT, e.g. a build of main) and the limit take turns in
# every round; the medians of ROUNDS rounds are printed.
# TARNWICK_BENCH_PROFILE, when set, is a command run beside each round of this tree's agent
# with %p replaced by the agent's PID and %c by the clients (e.g. "perf record -g -o
# /tmp/reg.%c.data -p %p" or "strace -c -f -o /tmp/reg.%c.strace -p %p"); it is stopped with
# SIGINT when the round's registrations are done.
# Usage: [BASELINE_AGENT=path] bench/database/run_registration_bench.sh [N] [ROUNDS] [W]
set -euo pipefail
cd "$(dirname "$0")/../.."
n=${1:-10000}
rounds=${2:-3}
w=${3:-20000}
clients=${TARNWICK_BENCH_CLIENTS:-"1 8 32 64"}
build=${TARNWICK_BENCH_BUILD_DIR:-build-bench}
if [[ -z ${TARNWICK_BENCH_NO_BUILD:-} ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_TESTS=OFF \
    -DTARNWICK_BUILD_BENCH=ON >/dev/null
  nice -n 10 cmake --build "$build" -j "${TARNWICK_JOBS:-1}" --target tarnwick-agent \
    tarnwick-platform-simulator tarnwick-summarize api_load durable_limit >/dev/null
fi
source scripts/background.sh
start_work tarnwick-registration-bench
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system clock ticks

seed=tests/summary/fixtures/zstd_chunks.mcap
link_seed "$seed" "$work/root/a" "$n"

start_simulator "$build"

agent=""
api_port=""
start_agent() {  # start_agent BINARY VARDIR ROOT [OPTIONS...]
  local bin=$1 var=$2 root=$3
  shift 3
  api_port=$(free_port)
  TARNWICK_DEVICE_TOKEN=t "$bin" --tarnwick-api-url "http://127.0.0.1:$sim_port" --vardir "$var" \
    --storage-root "$root" --port "$api_port" --disable-prometheus \
    --primary-site-mode hosted --recording-polling-interval 3600 "$@" 2>>"$work/agent.log" &
  agent=$!
  pids+=($agent)
}
await_live() {
  for _ in $(seq 1 200); do
    curl -fsS "http://127.0.0.1:$api_port/v1/liveness" >/dev/null 2>&1 && return
    sleep 0.05
  done
  echo "the agent did not start" >&2
  exit 1
}
stop_agent() { kill "$agent"; wait "$agent" 2>/dev/null || true; }

# agent_round BINARY CLIENTS: "registrations/s cpu_ms_per_registration"
agent_round() {
  rm -rf "$work/var"
  mkdir -p "$work/var"
  start_agent "$1" "$work/var" "$work/root"
  await_live
  local before out per after profiler=""
  if [[ -n ${TARNWICK_BENCH_PROFILE:-} && $1 == "$build/src/runtime/tarnwick-agent" ]]; then
    local cmd=${TARNWICK_BENCH_PROFILE//%p/$agent}
    ${cmd//%c/$2} >/dev/null 2>&1 &
    profiler=$!
    sleep 1  # attached before the first registration
  fi
  before=$(cpu "$agent")
  out=$("$build/bench/api/api_load" "$api_port" register "$n" "$2" a/ 2>&1 || true)
  after=$(cpu "$agent")
  if [[ -n $profiler ]]; then
    kill -INT "$profiler"
    wait "$profiler" 2>/dev/null || true
  fi
  per=$(echo "$out" | sed -nE 's/.* ([0-9.]+) ms each.*/\1/p')
  [[ -n $per ]] || { echo "registration failed: $out" >&2; exit 1; }
  local rows
  rows=$(sqlite3 "$work/var/controller.db" "select count(*) from recordings")
  [[ $rows == "$n" ]] || echo "indexed $rows of $n" >&2
  stop_agent
  python3 -c "print(f'{1000/$per:.0f} {($after-$before)*1000/$ticks/$n:.3f}')"
}

# limit_round CLIENTS: registrations/s of the durable-write limit
limit_round() {
  rm -rf "$work/limit"
  mkdir -p "$work/limit"
  "$build/bench/database/durable_limit" "$work/limit/controller.db" "$seed" "$n" "$1" a/ 2>/dev/null |
    sed -nE 's/.* ([0-9.]+) per second/\1/p'
}

# watch_round BINARY: seconds from start until the W files are indexed
watch_round() {
  rm -rf "$work/wvar"
  mkdir -p "$work/wvar"
  local t0 rows=0
  t0=$(date +%s.%N)
  start_agent "$1" "$work/wvar" "$work/wroot" --watch-mode --disable-server
  while ((rows < w)); do
    sleep 0.1
    rows=$(sqlite3 "$work/wvar/controller.db" "select count(*) from recordings" 2>/dev/null ||
      echo 0)
  done
  local t1
  t1=$(date +%s.%N)
  stop_agent
  python3 -c "print(f'{$t1-$t0:.3f}')"
}

summarize_round() {  # seconds to summarize the W files in one process
  local t0 t1
  t0=$(date +%s.%N)
  find "$work/wroot" -type f -print0 | xargs -0 "$build/tools/summarize/tarnwick-summarize" \
    >/dev/null
  t1=$(date +%s.%N)
  python3 -c "print(f'{$t1-$t0:.3f}')"
}

results=$work/results
: >"$results"
for r in $(seq 1 "$rounds"); do
  for c in $clients; do
    if [[ -n ${BASELINE_AGENT:-} ]]; then
      echo "base $c $(agent_round "$BASELINE_AGENT" "$c")" | tee -a "$results"
    fi
    echo "agent $c $(agent_round "$build/src/runtime/tarnwick-agent" "$c")" | tee -a "$results"
    echo "limit $c $(limit_round "$c")" | tee -a "$results"
  done
done
if ((w > 0)); then
  link_seed "$seed" "$work/wroot/d" "$w"
  for r in $(seq 1 "$rounds"); do
    if [[ -n ${BASELINE_AGENT:-} ]]; then
      echo "wbase 0 $(watch_round "$BASELINE_AGENT")" | tee -a "$results"
    fi
    echo "watch 0 $(watch_round "$build/src/runtime/tarnwick-agent")" | tee -a "$results"
    echo "summarize 0 $(summarize_round)" | tee -a "$results"
  done
fi
python3 - "$results" "$n" "$w" <<'PY'
import collections, statistics, sys
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    kind, c, *vals = line.split()
    rows[(kind, int(c))].append(list(map(float, vals)))
med = lambda k, j=0: statistics.median(v[j] for v in rows[k])
print(f"\n{sys.argv[2]} registrations; medians")
print("| Clients | Agent /s | Limit /s | Ratio | Agent CPU ms/reg | Baseline /s | Baseline ratio | Baseline CPU ms/reg |")
print("|---|---|---|---|---|---|---|---|")
for c in sorted({c for (k, c) in rows if k == "agent"}):
    a, l = med(("agent", c)), med(("limit", c))
    line = f"| {c} | {a:.0f} | {l:.0f} | {a/l:.2f} | {med(('agent', c), 1):.3f} |"
    if rows[("base", c)]:
        b = med(("base", c))
        line += f" {b:.0f} | {b/l:.2f} | {med(('base', c), 1):.3f} |"
    else:
        line += " | | |"
    print(line)
if rows[("watch", 0)]:
    s = med(("summarize", 0))
    print(f"\nfirst watch pass over {sys.argv[3]} files: {med(('watch', 0)):.2f} s = "
          f"{med(('watch', 0))/s:.1f}x summarizing them ({s:.2f} s)", end="")
    if rows[("wbase", 0)]:
        print(f"; baseline {med(('wbase', 0)):.2f} s = {med(('wbase', 0))/s:.1f}x", end="")
    print()
PY
