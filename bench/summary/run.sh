#!/usr/bin/env bash
# Runs the summary benchmarks and, in the same run, the real writers' own readers on the
# same 1,000 small files, then the summarize tool's peak memory on the synthetic files.
# Prints bytes read per file size; for the 1,000 small files the reads and bytes per file,
# the time per file and the ratio to the pread baseline from paired rounds of the same run
# (median CPU time); and files per second of each reader. Needs node (npm ci in
# tools/mcap_fixtures) and Debian's python3-rosbag, unless TARNWICK_BENCH_OTHER_READERS=0
# leaves the other readers out. Big files are generated in $TARNWICK_BENCH_DIR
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
others=${TARNWICK_BENCH_OTHER_READERS:-1}
if [ "$others" = 1 ]; then
  [ -d tools/mcap_fixtures/node_modules ] || (cd tools/mcap_fixtures && npm ci --silent --no-audit --no-fund)
fi
out="$TARNWICK_BENCH_DIR/bench.json"
"$build/bench/summary/summary_bench" --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json >/dev/null
rm -f "$TARNWICK_BENCH_DIR/node.json" "$TARNWICK_BENCH_DIR/python.json"
if [ "$others" = 1 ]; then
  node tools/mcap_fixtures/time_indexed_reader.mjs "$TARNWICK_BENCH_DIR/small_mcap" > "$TARNWICK_BENCH_DIR/node.json"
  /usr/bin/python3 bench/summary/time_rosbag.py "$TARNWICK_BENCH_DIR/small_bag" > "$TARNWICK_BENCH_DIR/python.json"
fi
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
print("1,000 small files (paired rounds, median CPU time):")
others = {}
for fmt, name in (("mcap", "node.json"), ("bag", "python.json")):
    try:
        others[fmt] = json.load(open(f"{d}/{name}"))
    except FileNotFoundError:
        pass
for fmt in ("mcap", "bag"):
    paired, base = med[f"Paired1000/{fmt}/iterations:40"], med[f"Pread1000/{fmt}"]
    line = (f"  {fmt:4}: {paired['us_per_file']:6.2f} us/file, pread baseline "
            f"{paired['pread_us_per_file']:6.2f} us/file, ratio {paired['ratio']:.2f}x; "
            f"{base['reads_per_file']:.1f} reads, {base['bytes_per_file']:.0f} bytes per file")
    if fmt in others:
        line += f"; {others[fmt]['reader']}: {others[fmt]['files_per_second']:.0f} files/s"
    print(line)
print("peak RSS of tarnwick-summarize:")
for line in open(f"{d}/rss.jsonl"):
    r = json.loads(line)
    print(f"  {r['file']:28} {r['peak_rss_kib']} KiB")
PY
