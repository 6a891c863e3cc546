#!/usr/bin/env bash
# Watch mode end to end: 10,000 small recordings (default) moved at once into the watched
# storage root of a running agent, timed from the start of the move until every one is in
# the index (read with sqlite3 every 50 ms). With BASELINE_AGENT set to another build of the
# agent (main, say), both run in alternating rounds on the same files and the ratio of the
# medians is printed. Each round checks that every file was indexed exactly once.
# Usage: [BASELINE_AGENT=path] bench/controller/run_watch_drop.sh [N] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
n=${1:-10000}
rounds=${2:-3}
build=${TARNWICK_BENCH_BUILD_DIR:-build-bench}
command -v sqlite3 >/dev/null || { echo "sqlite3 is not installed"; exit 1; }
# TARNWICK_BENCH_NO_BUILD=1 uses the build directory as it is.
if [[ -z ${TARNWICK_BENCH_NO_BUILD:-} ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_TESTS=OFF \
    -DTARNWICK_BUILD_BENCH=ON >/dev/null
  nice -n 10 cmake --build "$build" -j "${TARNWICK_JOBS:-1}" --target tarnwick-agent \
    tarnwick-platform-simulator >/dev/null
fi
source scripts/background.sh
start_work tarnwick-watch-drop

mkfifo "$work/sim.port"
"$build/tools/platform_simulator/tarnwick-platform-simulator" --port 0 --device-token t \
  >"$work/sim.port" 2>/dev/null &
pids+=($!)
read -r sim_port <"$work/sim.port"

# one_round AGENT: prints the seconds from the start of the move until all are indexed.
one_round() {
  local agent_bin=$1 r=$work/round agent port
  rm -rf "$r"
  mkdir -p "$r/var" "$r/root" "$r/staging"
  python3 - tests/summary/fixtures/no_messages.mcap "$r/staging" "$n" <<'PY'
import os, shutil, sys
seed, staging, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(n):
    if i % 50000 == 0:
        src = os.path.join(staging, f".seed{i}")
        shutil.copyfile(seed, src)
    os.link(src, os.path.join(staging, f"r{i}.mcap"))
PY
  port=$(free_port)
  TARNWICK_DEVICE_TOKEN=t "$agent_bin" --tarnwick-api-url "http://127.0.0.1:$sim_port" \
    --vardir "$r/var" --storage-root "$r/root" --port "$port" --disable-prometheus \
    --primary-site-mode hosted --watch-mode --watch-reconciliation-interval 1 \
    --recording-polling-interval 3600 2>>"$work/agent.log" &
  agent=$!
  pids+=($agent)
  for _ in $(seq 1 100); do
    curl -fsS "http://127.0.0.1:$port/v1/liveness" >/dev/null 2>&1 && break
    sleep 0.1
  done
  sleep 2
  python3 - "$r/staging" "$r/root" "$r/var/controller.db" "$n" <<'PY'
import os, sqlite3, sys, time
staging, root, db, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
names = [f"r{i}.mcap" for i in range(n)]
t0 = time.monotonic()
for name in names:
    os.rename(os.path.join(staging, name), os.path.join(root, name))
con = sqlite3.connect(db, timeout=10)
while True:
    try:
        (count,) = con.execute("select count(*) from recordings").fetchone()
    except sqlite3.OperationalError:
        count = -1
    if count >= n:
        break
    time.sleep(0.05)
elapsed = time.monotonic() - t0
(distinct,) = con.execute("select count(distinct path) from recordings").fetchone()
if count != n or distinct != n:
    print(f"indexed {count} rows for {distinct} paths, want {n}", file=sys.stderr)
    sys.exit(1)
print(f"{elapsed:.3f}")
PY
  kill "$agent"
  wait "$agent" 2>/dev/null || true
}

declare -a ours base
for i in $(seq 1 "$rounds"); do
  if [[ -n ${BASELINE_AGENT:-} ]]; then
    base+=("$(one_round "$BASELINE_AGENT")")
    echo "round $i baseline: ${base[-1]} s"
  fi
  ours+=("$(one_round "$build/src/runtime/tarnwick-agent")")
  echo "round $i this build: ${ours[-1]} s"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
m=$(median "${ours[@]}")
echo "$n files moved into the watched root: median $m s until all indexed ($(python3 -c "print(round($n/$m))") files/s)"
if [[ -n ${BASELINE_AGENT:-} ]]; then
  b=$(median "${base[@]}")
  echo "baseline median $b s: this build is $(python3 -c "print(f'{$b/$m:.2f}')")x as fast"
fi
