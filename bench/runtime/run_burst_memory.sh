#!/usr/bin/env bash
# Memory the agent keeps after a burst of work: its private memory (USS: the private clean
# and dirty pages of /proc/PID/smaps_rollup) at rest before, right after and REST seconds
# (default 30; the least of three samples a second apart) after each burst, and its peak resident memory over the burst:
#  - registrations: N distinct small MCAPs (default 10,000) posted by C clients (default
#    "8 64"), each count on a fresh agent;
#  - watch: a directory of the same N files moved into a watch-mode agent's empty storage
#    root (the watch and the reconciliation every 5 s index them).
# The ratio after/before is printed for each (the goal: at most 1.5x).
# Usage: bench/runtime/run_burst_memory.sh [N]   (TARNWICK_BENCH_BUILD_DIR, default
#   build-bench; TARNWICK_BENCH_NO_BUILD=1 uses the build as it is; CLIENTS, REST)
set -euo pipefail
cd "$(dirname "$0")/../.."
n=${1:-10000}
clients=${CLIENTS:-8 64}
rest=${REST:-30}
build=${TARNWICK_BENCH_BUILD_DIR:-build-bench}
if [[ -z ${TARNWICK_BENCH_NO_BUILD:-} ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_TESTS=OFF \
    -DTARNWICK_BUILD_BENCH=ON >/dev/null
  nice -n 10 cmake --build "$build" -j "${TARNWICK_JOBS:-2}" --target tarnwick-agent \
    tarnwick-platform-simulator api_load >/dev/null
fi
agent_bin=${AGENT:-$build/src/runtime/tarnwick-agent}

source scripts/background.sh
start_work tarnwick-burst-bench

uss() {  # uss PID: private memory in KiB
  awk '/^Private_(Clean|Dirty):/ {t += $2} END {print t}' "/proc/$1/smaps_rollup"
}
hwm() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
mib() { python3 -c "print(f'{$1 / 1024:.1f}')"; }

mkdir -p "$work/root/a"
cp tests/summary/fixtures/zstd_chunks.mcap "$work/seed.mcap"
python3 - "$work/seed.mcap" "$work/root/a" "$n" <<'PY'
import os, shutil, sys
seed, a, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(n):
    if i % 50000 == 0:  # a file takes at most 65,000 links
        src = f"{seed}.{i}"
        shutil.copyfile(seed, src)
    os.link(src, os.path.join(a, f"{i}.mcap"))
PY

mkfifo "$work/sim.port"
"$build/tools/platform_simulator/tarnwick-platform-simulator" --port 0 --device-token t \
  >"$work/sim.port" 2>/dev/null &
pids+=($!)
read -r sim_port <"$work/sim.port"

agent=""
start_agent() {  # start_agent VARDIR [options]
  local var=$1
  shift
  api_port=$(free_port)
  mkdir -p "$var"
  TARNWICK_DEVICE_TOKEN=t "$agent_bin" --tarnwick-api-url "http://127.0.0.1:$sim_port" \
    --vardir "$var" --storage-root "${root:-$work/root}" --port "$api_port" --disable-prometheus \
    --primary-site-mode hosted --recording-polling-interval 3600 "$@" 2>>"$work/agent.log" &
  agent=$!
  pids+=($agent)
  for _ in $(seq 1 100); do
    curl -fsS "http://127.0.0.1:$api_port/v1/liveness" >/dev/null 2>&1 && break
    sleep 0.1
  done
}
stop_agent() { kill "$agent"; wait "$agent" 2>/dev/null || true; }
report() {  # report NAME BEFORE_KIB
  local name=$1 before=$2 right after
  right=$(uss "$agent")
  sleep "$rest"
  # The least of three samples a second apart: a periodic pass (the watch's reconciliation
  # every 5 s) that happens to run at the mark is work, not what the agent keeps.
  after=$(uss "$agent")
  for _ in 1 2; do
    sleep 1
    local u
    u=$(uss "$agent")
    ((u < after)) && after=$u
  done
  echo "$name: USS before $(mib "$before") MiB, right after $(mib "$right") MiB," \
    "${rest} s after $(mib "$after") MiB ($(python3 -c "print(f'{$after / $before:.2f}')")x)," \
    "peak RSS $(mib "$(hwm "$agent")") MiB"
}

for c in $clients; do
  start_agent "$work/var-$c"
  sleep 5
  before=$(uss "$agent")
  "$build/bench/api/api_load" "$api_port" register "$n" "$c" a/ >"$work/load.out" 2>&1 || true
  report "registrations of $n files at $c clients ($(sed 's/,.*//' "$work/load.out"))" "$before"
  stop_agent
done

# Watch: the agent at rest over an empty root, then the directory of files moved in.
root=$work/watch-root
mkdir -p "$root"
start_agent "$work/var-watch" --watch-mode --watch-reconciliation-interval 5
sleep 5
before=$(uss "$agent")
mv "$work/root/a" "$root/a"
for _ in $(seq 1 600); do
  got=$(curl -fsS "http://127.0.0.1:$api_port/v1/recordings" | python3 -c \
    'import json,sys; print(len(json.load(sys.stdin)))')
  [[ $got -ge $n ]] && break
  sleep 0.5
done
report "watch: $n files moved in, $got indexed" "$before"
stop_agent
