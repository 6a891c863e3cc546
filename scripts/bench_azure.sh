#!/usr/bin/env bash
# Put of a 1 GiB stream to Azurite through the Azure store against curl -T of the same
# bytes, in one run, in an optimised build; prints the throughput ratio and the store's
# peak memory. Starts and stops Azurite itself. Needs about 3 GiB free under /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TARNWICK_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_BENCH=ON \
  -DTARNWICK_BUILD_TESTS=OFF >/dev/null
nice -n 10 ninja -C "$build" -j1 azure_put_bench >/dev/null
peers=$(mktemp -d /tmp/azure-bench-peers.XXXXXX)
out=$(mktemp /tmp/azure-bench-XXXXXX.json)
trap 'tests/peers/azurite.sh stop "$peers"; rm -rf "$peers" "$out"' EXIT
tests/peers/azurite.sh start "$peers"
TARNWICK_PEERS_DIR="$peers" "$build/bench/storage/azure_put_bench" \
  --benchmark_out="$out" --benchmark_out_format=json "$@"
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
put, curl = runs["BM_AzurePut"], runs["BM_CurlUpload"]
print()
print(f"Put 1 GiB: {1024/ (put['real_time']/1000):.0f} MiB/s, curl -T: {1024/(curl['real_time']/1000):.0f} MiB/s,"
      f" ratio (curl time / Put time) {curl['real_time']/put['real_time']:.2f}x")
print(f"peak RSS of the Put process {put['peak_rss_MiB']:.1f} MiB (before {put['rss_before_MiB']:.1f} MiB)")
PY
