#!/usr/bin/env bash
# Upload benchmark over every way a recording leaves the agent, each against the plain
# tool moving the same bytes to the same place in the same run:
#   (a) hosted import through the signed link to the platform simulator's sink vs curl -T
#   (b) S3 Put to a radosgw started for the run vs curl -T to a presigned PUT
#   (c) Azure Put to an Azurite started for the run vs curl -T with a SharedKey signature
#   (d) local inbox Put vs cp + sync
# Prints each throughput ratio (tool time / agent time: 1.00 is as fast as the tool) and
# the agent side's peak resident memory. Builds the bench programs in an optimised build.
# Usage: bench/transfer/run_upload_bench.sh [BUILD_DIR]   (default build-bench)
#   SIZE_MIB=N   object size in MiB (default 1024)
#   ONLY="a b c d"  the cases to run (default all four)
# Needs about 3 x SIZE_MIB of free memory (radosgw keeps objects in memory) and of /tmp.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$repo/build-bench}")
size_mib=${SIZE_MIB:-1024}
only=${ONLY:-a b c d}
bytes=$((size_mib * 1024 * 1024))
export TARNWICK_BENCH_SIZE_MIB=$size_mib

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_BENCH=ON \
  -DTARNWICK_BUILD_TESTS=OFF >/dev/null
nice -n 10 ninja -C "$build" -j2 storage_bench s3_bench azure_put_bench platform_upload_bench \
  tarnwick-platform-simulator >/dev/null

work=$(mktemp -d /tmp/tw-transfer-bench.XXXXXX)
rgw="" azurite=""
cleanup() {
  [[ -n "$rgw" ]] && "$repo/tests/peers/radosgw.sh" stop "$rgw" || true
  [[ -n "$azurite" ]] && "$repo/tests/peers/azurite.sh" stop "$azurite" || true
  rm -rf "$work"
}
trap cleanup EXIT

# summarize JSON NAME AGENT_BENCH TOOL_BENCH: one line from a benchmark's JSON output.
summarize() {
  python3 - "$@" "$size_mib" <<'PY'
import json, sys
path, label, agent, tool, size = sys.argv[1:6]
runs = [b for b in json.load(open(path))["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
def pick(prefix):
    return [b for b in runs if b["name"].split("/")[0] == prefix and "error_occurred" not in b]
a, t = pick(agent), pick(tool)
if not a or not t:
    print(f"{label}: no result (see the output above)")
    sys.exit(0)
ta = sorted(b["real_time"] for b in a)[len(a) // 2]
tt = sorted(b["real_time"] for b in t)[len(t) // 2]
mib = float(size)
rss = max(b.get("peak_rss_MiB", 0) for b in a)
print(f"{label}: agent {mib / (ta / 1000):7.1f} MiB/s, tool {mib / (tt / 1000):7.1f} MiB/s,"
      f" ratio {tt / ta:4.2f}x, agent peak RSS {rss:6.1f} MiB")
PY
}

results=()
if [[ " $only " == *" a "* ]]; then
  echo "== (a) hosted signed link to the platform simulator's sink vs curl -T"
  SIZE_MIB=$size_mib "$repo/bench/platform/run_upload_bench.sh" "$build" | tee "$work/a.txt"
  ratio=$(sed -n 's/^ratio agent\/curl: //p' "$work/a.txt")
  rss=$(sed -n 's/^agent-side peak RSS: //p' "$work/a.txt")
  results+=("(a) hosted import vs curl -T: ratio ${ratio}x, agent peak RSS $rss")
fi

if [[ " $only " == *" b "* ]]; then
  echo "== (b) S3 Put to radosgw vs curl -T to a presigned PUT"
  rgw="$work/rgw"
  TARNWICK_RADOSGW_MEMSTORE_BYTES=$((3 * bytes + 1073741824)) \
    "$repo/tests/peers/radosgw.sh" start "$rgw"
  TARNWICK_RADOSGW_ENV="$rgw/env" TARNWICK_BENCH_DIR="$work" "$build/bench/storage/s3_bench" \
    --benchmark_filter="^(BM_CurlPut|BM_StorePut/$bytes/)" \
    --benchmark_out="$work/b.json" --benchmark_out_format=json
  results+=("$(summarize "$work/b.json" "(b) S3 Put vs curl -T" BM_StorePut BM_CurlPut)")
  "$repo/tests/peers/radosgw.sh" stop "$rgw" || true
  rgw=""
fi

if [[ " $only " == *" c "* ]]; then
  echo "== (c) Azure Put to Azurite vs curl -T"
  azurite="$work/azurite"
  mkdir -p "$azurite"
  "$repo/tests/peers/azurite.sh" start "$azurite"
  TARNWICK_PEERS_DIR="$azurite" "$build/bench/storage/azure_put_bench" \
    --benchmark_out="$work/c.json" --benchmark_out_format=json
  results+=("$(summarize "$work/c.json" "(c) Azure Put vs curl -T" BM_AzurePut BM_CurlUpload)")
  "$repo/tests/peers/azurite.sh" stop "$azurite" || true
  azurite=""
fi

if [[ " $only " == *" d "* ]]; then
  echo "== (d) local inbox Put vs cp + sync"
  TARNWICK_BENCH_DIR="$work" "$build/bench/storage/storage_bench" \
    --benchmark_filter='^(BM_CpThenSync|BM_PutFromStoreStream|BM_PutFromPlainStream)' \
    --benchmark_out="$work/d.json" --benchmark_out_format=json
  results+=("$(summarize "$work/d.json" "(d) local Put (file stream) vs cp+sync" BM_PutFromStoreStream BM_CpThenSync)")
  results+=("$(summarize "$work/d.json" "(d) local Put (plain stream) vs cp+sync" BM_PutFromPlainStream BM_CpThenSync)")
fi

echo
echo "upload of $size_mib MiB, agent against the plain tool in the same run:"
printf '  %s\n' "${results[@]}"
