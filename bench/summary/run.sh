#!/usr/bin/env bash
# Runs the summary benchmarks and, in the same run, the real writers' own readers on the
# same 1,000 small files, then the summarize tool's peak memory on the synthetic files.
# Prints bytes read per file size, the ratio to the pread baseline (median CPU and wall
# time) and files per second of each reader. Needs node (npm ci in tools/mcap_fixtures)
# and Debian's python3-rosbag. Big files are generated in $TARNWICK_BENCH_DIR
# (default /tmp/tarnwick-summary-bench), never in the source tree.
# Usage: bench/summary/run.sh [REPETITIONS]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
reps=${1:-10}
build=${TARNWICK_BENCH_BUILD_DIR:-build-rel}
export TARNWICK_BENCH_DIR=${TARNWICK_BENCH_DIR:-/tmp/tarnwick-summary-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_BENCH=ON \
  -DTARNWICK_BUILD_TESTS=OFF >/dev/null
nice -n 10 cmake --build "$build" --target summary_bench tarnwick-summarize -j "${TARNWICK_JOBS:-1}" >/dev/null
[ -d tools/mcap_fixtures/node_modules ] || (cd tools/mcap_fixtures && npm ci --silent --no-audit --no-fund)
out="$TARNWICK_BENCH_DIR/bench.json"
"$build/bench/summary/summary_bench" --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json >/dev/null
node tools/mcap_fixtures/time_indexed_reader.mjs "$TARNWICK_BENCH_DIR/small_mcap" > "$TARNWICK_BENCH_DIR/node.json"
/usr/bin/python3 bench/summary/time_rosbag.py "$TARNWICK_BENCH_DIR/small_bag" > "$TARNWICK_BENCH_DIR/python.json"
for f in "$TARNWICK_BENCH_DIR"/synthetic_*MiB.mcap "$TARNWICK_BENCH_DIR"/synthetic_*MiB.bag; do
  kb=$( { /usr/bin/time -f %M "$build/tools/summarize/tarnwick-summarize" "$f" >/dev/null; } 2>&1 | tail -1)
  echo "{\"file\": \"$(basename "$f")\", \"peak_rss_kib\": $kb}"
done > "$TARNWICK_BENCH_DIR/rss.jsonl"
/usr/bin/python3 - "$TARNWICK_BENCH_DIR" <<'PY'
import json, sys
d = sys.argv[1]
bench = json.load(open(f"{d}/bench.json"))["benchmarks"]
med = {b["run_name"]: b for b in bench if b.get("aggregate_name") == "median"}
print("bytes read per file (median run):")
for name, b in sorted(med.items()):
    if name.startswith("BytesRead"):
        print(f"  {name:34} file {b['file_bytes']/2**20:8.1f} MiB  read {b['bytes_read']:9.0f} B"
              f"  summary/index {b['summary_bytes']:9.0f} B  beyond it {b['read_beyond_summary']:6.0f} B")
print("1,000 small files:")
node = json.load(open(f"{d}/node.json"))
py = json.load(open(f"{d}/python.json"))
for fmt, other in (("mcap", node), ("bag", py)):
    ours, base = med[f"Summarize1000/{fmt}"], med[f"Pread1000/{fmt}"]
    print(f"  {fmt:4}: ours {ours['files_per_second']:8.0f} files/s, pread baseline "
          f"{base['files_per_second']:8.0f} files/s, ratio cpu {ours['cpu_time']/base['cpu_time']:.2f}x"
          f" wall {ours['real_time']/base['real_time']:.2f}x; {other['reader']}: "
          f"{other['files_per_second']:.0f} files/s")
print("peak RSS of tarnwick-summarize:")
for line in open(f"{d}/rss.jsonl"):
    r = json.loads(line)
    print(f"  {r['file']:28} {r['peak_rss_kib']} KiB")
PY
