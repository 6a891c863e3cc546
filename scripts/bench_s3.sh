#!/usr/bin/env bash
# Builds and runs the S3 store benchmark in an optimised build against a radosgw started
# for the run (tests/peers/radosgw.sh, in-memory OSD of 8 GiB), and prints the store's
# figures as ratios against curl measured in the same run, with peak memory. Needs about
# 5 GiB of free memory and 1 GiB under /tmp (or $TARNWICK_BENCH_DIR).
# Usage: scripts/bench_s3.sh [extra benchmark arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARNWICK_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_BENCH=ON \
  -DTARNWICK_BUILD_TESTS=OFF >/dev/null
nice -n 10 ninja -C "$build" -j1 s3_bench >/dev/null
peer=$(mktemp -d /tmp/s3-bench-rgw-XXXXXX)
out=$(mktemp /tmp/s3-bench-XXXXXX.json)
trap 'tests/peers/radosgw.sh stop "$peer"; rm -f "$out"' EXIT
TARNWICK_RADOSGW_MEMSTORE_BYTES=8589934592 tests/peers/radosgw.sh start "$peer"
TARNWICK_RADOSGW_ENV="$peer/env" "$build/bench/storage/s3_bench" \
  --benchmark_out="$out" --benchmark_out_format=json "$@"
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].replace("/iterations:1", "").replace("/real_time", ""): b
        for b in json.load(open(sys.argv[1]))["benchmarks"]}
def t(name): return runs[name]["real_time"]
def mib_s(name): return runs[name]["bytes_per_second"] / 2**20
gib, quarter = str(2**30), str(2**28)
print()
print("1 GiB object, store against curl in the same run (curl time / store time; goal >= 0.8)")
print(f"  Put (managed upload of a stream)  {t('BM_CurlPut')/t('BM_StorePut/'+gib):5.2f}x"
      f"   store {mib_s('BM_StorePut/'+gib):7.1f} MiB/s, curl -T {mib_s('BM_CurlPut'):7.1f} MiB/s")
print(f"  Get (ranged reader)               {t('BM_CurlGet')/t('BM_StoreGet/'+gib):5.2f}x"
      f"   store {mib_s('BM_StoreGet/'+gib):7.1f} MiB/s, curl -o {mib_s('BM_CurlGet'):7.1f} MiB/s")
print("peak resident memory growth of the store operation (flat in object size)")
for op in ("BM_StorePut", "BM_StoreGet"):
    print(f"  {op:12s} 256 MiB: {runs[op+'/'+quarter]['rss_growth_MiB']:6.1f} MiB"
          f"   1 GiB: {runs[op+'/'+gib]['rss_growth_MiB']:6.1f} MiB")
PY
