#!/usr/bin/env bash
# Platform sync benchmarks: starts the platform simulator on a free loopback port, then runs
# controller_sync_bench in three separate processes (so that each peak RSS is its own):
# submission of RECORDINGS (default 100000) recordings of 10 topics; a self-managed import
# of a SIZE_MIB (default 2048) file into a local inbox against `cp` of the same file (also
# followed by `sync` of the copy, as the import syncs its file), and the
# same import of a 256 MiB file to show whether memory grows with the file; a garbage
# collection pass of 10,000 recordings with 1 and 4 workers. Prints the figures as ratios.
# The agent's log lines are discarded. Removes its files and stops the simulator on every way out.
# Usage: bench/controller/run_sync_bench.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: run_sync_bench.sh BUILD_DIR}
size_mib=${SIZE_MIB:-2048}
recordings=${RECORDINGS:-100000}
sim="$build/tools/platform_simulator/tarnwick-platform-simulator"
bench="$build/bench/controller/controller_sync_bench"
work=$(mktemp -d /tmp/tw-sync-bench.XXXXXX)
sim_pid=""
cleanup() {
  if [[ -n "$sim_pid" ]]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

token="bench-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')"
"$sim" --port 0 --device-token "$token" > "$work/port" &
sim_pid=$!
for _ in $(seq 1 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
export TARNWICK_BENCH_URL="http://127.0.0.1:$(head -1 "$work/port")"
export TARNWICK_BENCH_DEVICE_TOKEN="$token"

run() {  # run OUT FILTER [env...]
  local out=$1 filter=$2
  shift 2
  env "$@" "$bench" --benchmark_filter="$filter" --benchmark_out="$work/$out.json" \
    --benchmark_out_format=json --benchmark_format=console 2>>"$work/agent-log.txt"
}

run submit 'BM_SubmitRecordings' TARNWICK_BENCH_RECORDINGS="$recordings"
mkdir -p "$work/big" "$work/small"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/big/recording.mcap"
# Written back before timing starts: otherwise the first runs (the import's) share the disk
# with the write-back of the file they read, and cp + sync, measured later, does not.
sync "$work/big/recording.mcap"
run import_big 'BM_SelfManagedImport|BM_CpBaseline|BM_CpSyncBaseline' TARNWICK_BENCH_FILE="$work/big/recording.mcap"
rm -f "$work/big/recording.mcap"
head -c "$((256 * 1024 * 1024))" /dev/urandom > "$work/small/recording.mcap"
sync "$work/small/recording.mcap"
run import_small 'BM_SelfManagedImport' TARNWICK_BENCH_FILE="$work/small/recording.mcap"
rm -f "$work/small/recording.mcap"
run gc 'BM_GarbageCollection'

python3 - "$work" "$size_mib" "$recordings" <<'PY'
import json, sys
work = sys.argv[1]
def runs(name):
    return [r for r in json.load(open(f"{work}/{name}.json"))["benchmarks"] if r.get("run_type") == "iteration"]
def one(name, prefix):
    return next(r for r in runs(name) if r["run_name"].startswith(prefix))
s = one("submit", "BM_SubmitRecordings")
print(f"submission of {sys.argv[3]} recordings x 10 topics: {s['items_per_second']:.0f} recordings/s, "
      f"peak RSS {s['peak_rss_mib']:.1f} MiB")
imp, cp = one("import_big", "BM_SelfManagedImport"), one("import_big", "BM_CpBaseline/")
cps = one("import_big", "BM_CpSyncBaseline")
small = one("import_small", "BM_SelfManagedImport")
print(f"self-managed import of {sys.argv[2]} MiB: {imp['bytes_per_second']/2**20:.0f} MiB/s, "
      f"cp {cp['bytes_per_second']/2**20:.0f} MiB/s, ratio import/cp {imp['bytes_per_second']/cp['bytes_per_second']:.2f}; "
      f"cp+sync {cps['bytes_per_second']/2**20:.0f} MiB/s, ratio import/(cp+sync) {imp['bytes_per_second']/cps['bytes_per_second']:.2f}")
print(f"peak RSS: {imp['peak_rss_mib']:.1f} MiB at {sys.argv[2]} MiB vs {small['peak_rss_mib']:.1f} MiB at 256 MiB "
      f"(ratio {imp['peak_rss_mib']/small['peak_rss_mib']:.2f})")
g1, g4 = one("gc", "BM_GarbageCollection/1"), one("gc", "BM_GarbageCollection/4")
print(f"garbage collection of 10000 recordings: 4 workers {g4['real_time']:.0f} ms, 1 worker {g1['real_time']:.0f} ms "
      f"(ratio 4/1 {g4['real_time']/g1['real_time']:.2f})")
PY
