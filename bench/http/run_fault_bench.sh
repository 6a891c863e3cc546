#!/usr/bin/env bash
# Uploads with failing requests against fault-free ones, in the same run: starts radosgw and
# Azurite (tests/peers/*.sh) in a temp dir, then for S3 and Azure uploads SIZE_MIB (1024
# unless set) through the fault-injecting relay with no faults and with FAULT_PERCENT (5
# unless set) of the repeatable requests failing, and a smaller upload for the memory
# comparison; prints each run's JSON line and the slowdown. Stops the peers on every way out.
# Usage: bench/http/run_fault_bench.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: run_fault_bench.sh BUILD_DIR}
size_mib=${SIZE_MIB:-1024}
percent=${FAULT_PERCENT:-5}
root=$(cd "$(dirname "$0")/../.." && pwd)
bench="$build/bench/http/fault_upload_bench"
work=$(mktemp -d /tmp/tw-fault-bench.XXXXXX)
cleanup() {
  "$root/tests/peers/radosgw.sh" stop "$work/radosgw" >/dev/null 2>&1 || true
  "$root/tests/peers/azurite.sh" stop "$work" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# radosgw frees a deleted object's data only when its garbage collector gets to it, hours
# later, so the in-memory OSD holds every upload of the run: twice SIZE_MIB and a quarter of
# it, with room for retried parts and the cluster's own objects.
export TARNWICK_RADOSGW_MEMSTORE_BYTES=${TARNWICK_RADOSGW_MEMSTORE_BYTES:-$(((size_mib * 9 / 4 + 1024) * 1024 * 1024))}
"$root/tests/peers/radosgw.sh" start "$work/radosgw" >/dev/null
"$root/tests/peers/azurite.sh" start "$work" >/dev/null
export TARNWICK_RADOSGW_ENV="$work/radosgw/env" TARNWICK_AZURITE_ENV="$work/azurite.env"

out="$work/results"
for store in s3 azure; do
  nice "$bench" "$store" "$size_mib" 0 | tee -a "$out"
  nice "$bench" "$store" "$size_mib" "$percent" | tee -a "$out"
  nice "$bench" "$store" $((size_mib / 4)) "$percent" | tee -a "$out"
done
python3 - "$out" "$size_mib" "$percent" <<'PY'
import json, sys
runs = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
size, pct = int(sys.argv[2]), int(sys.argv[3])
for store in ("s3", "azure"):
    base = next(r for r in runs if r["store"] == store and r["size_mib"] == size and r["fault_percent"] == 0)
    hurt = next(r for r in runs if r["store"] == store and r["size_mib"] == size and r["fault_percent"] == pct)
    small = next(r for r in runs if r["store"] == store and r["size_mib"] == size // 4)
    print(f"{store}: {pct}% failing requests take {hurt['seconds'] / base['seconds']:.2f}x the fault-free time "
          f"({hurt['seconds']:.1f} s vs {base['seconds']:.1f} s, {hurt['faults']} faults in {hurt['requests']} requests); "
          f"peak RSS {hurt['peak_rss_mib']} MiB at {size} MiB, {small['peak_rss_mib']} MiB at {size // 4} MiB")
PY
