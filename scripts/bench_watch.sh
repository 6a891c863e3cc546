#!/usr/bin/env bash
# Builds and runs the watch-mode benchmark in an optimised build and prints its figures as
# ratios against the baselines measured in the same run: the time from the last of 10,000
# files moved in until all are indexed against 10,000 times the per-file ingestion time,
# and one reconciliation of 100,000 files against `find -type f | sort` of the same tree,
# with the peak memory. Needs about 1 GiB free under /tmp.
# Usage: scripts/bench_watch.sh [extra benchmark arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARNWICK_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_BENCH=ON \
  -DTARNWICK_BUILD_TESTS=OFF >/dev/null
nice -n 10 ninja -C "$build" -j1 watch_bench >/dev/null
out=$(mktemp /tmp/watch-bench-XXXXXX.json)
trap 'rm -f "$out"' EXIT
"$build/bench/controller/watch_bench" --benchmark_out="$out" --benchmark_out_format=json "$@"
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
def secs(name): return runs[name]["real_time"] * unit[runs[name]["time_unit"]]
per_file = secs("BM_IngestFromPath")
drop = secs("BM_WatchDrop10000")
print()
print(f"10,000 files moved in at once: {drop:.2f} s until all indexed; "
      f"{drop / (10000 * per_file):.2f}x the time of 10,000 sequential ingestions "
      f"({per_file * 1e6:.0f} us each)")
rec, find = secs("BM_Reconcile100k"), secs("BM_FindSort")
r = runs["BM_Reconcile100k"]
print(f"reconciliation of 100,000 files, 100 differences: {rec * 1e3:.0f} ms, "
      f"{rec / find:.2f}x the time of find -type f | sort ({find * 1e3:.0f} ms); "
      f"peak RSS {r['peak_rss_MiB']:.1f} MiB (before the passes {r['rss_before_MiB']:.1f} MiB)")
PY
