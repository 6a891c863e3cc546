#!/usr/bin/env bash
# Builds and runs the local disk store benchmark in an optimised build and prints its
# figures as ratios against the baselines measured in the same run (cp, cp + sync,
# cat > file, find | sort). Needs about 3 GiB free under /tmp (or $TARNWICK_BENCH_DIR).
# Usage: scripts/bench_storage.sh [extra benchmark arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARNWICK_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_BENCH=ON \
  -DTARNWICK_BUILD_TESTS=OFF >/dev/null
nice -n 10 ninja -C "$build" -j1 storage_bench >/dev/null
out=$(mktemp /tmp/storage-bench-XXXXXX.json)
trap 'rm -f "$out"' EXIT
"$build/bench/storage/storage_bench" --benchmark_out="$out" --benchmark_out_format=json "$@"
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def t(name): return runs[name]["real_time"]
def mem(name): return runs[name].get("peak_rss_MiB", float("nan")), runs[name].get("rss_growth_MiB", float("nan"))
print()
print("throughput ratio (baseline time / store time; >= 1 is faster than the baseline)")
for op in ("BM_PutFromStoreStream", "BM_PutFromPlainStream", "BM_GetToFile"):
    peak, growth = mem(op)
    print(f"  {op:24s} vs cp: {t('BM_Cp')/t(op):5.2f}x   vs cp+sync: {t('BM_CpThenSync')/t(op):5.2f}x"
          f"   vs cat>file: {t('BM_CatToFile')/t(op):5.2f}x"
          f"   peak RSS {peak:6.1f} MiB (grew {growth:5.1f} MiB)")
peak, growth = mem("BM_List")
print(f"  {'BM_List (100,000 objects)':24s} vs find|sort: {t('BM_FindSort')/t('BM_List'):5.2f}x"
      f"   vs find -printf %T@|sort: {t('BM_FindStatSort')/t('BM_List'):5.2f}x"
      f"   peak RSS {peak:6.1f} MiB (grew {growth:5.1f} MiB)")
PY
