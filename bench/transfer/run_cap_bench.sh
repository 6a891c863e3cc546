#!/usr/bin/env bash
# The upload bound, end to end with the real binary: the agent (hosted mode, against the
# platform simulator whose sink discards the data) imports one large synthetic recording
# with --upload-max-bytes-per-second set to RATE_MIB MiB/s (default 20). The bytes sent are
# read from the agent's import_sent_bytes metric once a second; the rate over SECS seconds
# (default 60, after a few seconds of start) is printed against the bound, with the
# agent's peak resident memory. The same import then runs without a bound for the
# baseline of peak memory (and its own rate). INBOX=s3 sends the recording into a radosgw
# inbox instead (a multipart upload, several parts in flight), started for the run.
# Usage: bench/transfer/run_cap_bench.sh   (TARNWICK_BENCH_BUILD_DIR, default build-bench)
#   RATE_MIB=N  SECS=N   the bound and the window
# Needs (SECS + 15) x RATE_MIB MiB of /tmp for the recording (and twice that of memory for
# radosgw with INBOX=s3).
set -euo pipefail
cd "$(dirname "$0")/../.."
rate_mib=${RATE_MIB:-20}
secs=${SECS:-60}
build=${TARNWICK_BENCH_BUILD_DIR:-build-bench}
if [[ -z ${TARNWICK_BENCH_NO_BUILD:-} ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_TESTS=OFF \
    -DTARNWICK_BUILD_BENCH=ON >/dev/null
  nice -n 10 cmake --build "$build" -j "${TARNWICK_JOBS:-2}" --target tarnwick-agent \
    tarnwick-platform-simulator make_synthetic_recording >/dev/null
fi

source scripts/background.sh
start_work tarnwick-cap-bench

size_mib=$(((secs + 15) * rate_mib))
mkdir -p "$work/root"
"$build/bench/summary/make_synthetic_recording" mcap "$work/root/big.mcap" "$size_mib"
size_bytes=$(stat -c %s "$work/root/big.mcap")

mkfifo "$work/sim.port"
"$build/tools/platform_simulator/tarnwick-platform-simulator" --port 0 --device-token t \
  >"$work/sim.port" 2>/dev/null &
pids+=($!)
read -r sim_port <"$work/sim.port"
sim="http://127.0.0.1:$sim_port"

mode=(--primary-site-mode hosted)
if [[ ${INBOX:-} == s3 ]]; then
  rgw="$work/rgw"
  TARNWICK_RADOSGW_MEMSTORE_BYTES=$(((size_mib * 2 + 1024) << 20)) tests/peers/radosgw.sh start "$rgw"
  trap 'tests/peers/radosgw.sh stop "$rgw" || true; cleanup' EXIT
  source "$rgw/env"
  mode=(--primary-site-mode self-managed --inbox-storage-provider s3_compatible
    --inbox-bucket-name inbox --recording-storage-s3-compatible-service-url "$RGW_ENDPOINT"
    --recording-storage-s3-compatible-access-key-id "$RGW_ACCESS_KEY"
    --recording-storage-s3-compatible-service-region us-east-1)
  export RECORDING_STORAGE_S3_COMPATIBLE_SECRET_ACCESS_KEY=$RGW_SECRET_KEY
  # Each run stores the object again: the bucket is made once.
  curl -fsS --aws-sigv4 "aws:amz:us-east-1:s3" --user "$RGW_ACCESS_KEY:$RGW_SECRET_KEY" \
    -H "x-amz-content-sha256: $(printf "" | sha256sum | cut -d" " -f1)" \
    -X PUT "$RGW_ENDPOINT/inbox" >/dev/null
fi

# run LABEL BOUND: one import of the recording; prints "rate_mib_per_s peak_rss_kib".
run() {
  local label=$1 bound=$2 port mport agent var="$work/var-$1"
  port=$(free_port)
  mport=$(free_port)
  mkdir -p "$var"
  TARNWICK_DEVICE_TOKEN=t "$build/src/runtime/tarnwick-agent" --tarnwick-api-url "$sim" \
    --vardir "$var" --storage-root "$work/root" --port "$port" --prometheus-port "$mport" \
    "${mode[@]}" --upload-max-bytes-per-second "$bound" \
    --command-monitoring-interval 1 2>>"$work/agent-$label.log" &
  agent=$!
  pids+=($agent)
  for _ in $(seq 1 100); do
    curl -fsS "http://127.0.0.1:$port/v1/liveness" >/dev/null 2>&1 && break
    sleep 0.1
  done
  local cid
  curl -fsS -X POST -d '{"path":"big.mcap"}' "http://127.0.0.1:$port/v1/recordings" >/dev/null
  cid=$(curl -fsS "http://127.0.0.1:$port/v1/recordings" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["contentId"])')
  curl -fsS -X POST -d "{\"contentId\":\"$cid\"}" "$sim/admin/request-import" >/dev/null
  sent() {
    curl -fsS "http://127.0.0.1:$mport/metrics" |
      awk '/^[a-z_]*import_sent_bytes / {print $2}' | python3 -c 'import sys; print(int(float(sys.stdin.read() or 0)))'
  }
  # The window opens once the upload has run for a few seconds.
  local s0=0
  for _ in $(seq 1 600); do
    s0=$(sent)
    [[ $s0 -gt 0 ]] && break
    sleep 0.1
  done
  [[ $bound -gt 0 ]] && sleep 3
  local t0 t1 a b
  t0=$(date +%s.%N); a=$(sent)
  if [[ $bound -gt 0 ]]; then
    sleep "$secs"
  else
    # Unbounded: until the recording has gone.
    while [[ $(sent) -lt $size_bytes ]]; do sleep 0.2; done
  fi
  t1=$(date +%s.%N); b=$(sent)
  local hwm
  hwm=$(awk '/^VmHWM/ {print $2}' /proc/"$agent"/status)
  kill "$agent"
  wait "$agent" 2>/dev/null || true
  python3 -c "print(($b - $a) / ($t1 - $t0) / 1048576, $hwm)"
}

read -r capped capped_hwm <<<"$(run capped $((rate_mib * 1048576)))"
read -r free free_hwm <<<"$(run free 0)"
python3 - "$rate_mib" "$secs" "$capped" "$capped_hwm" "$free" "$free_hwm" <<'PY'
import sys
bound, secs, capped, chwm, free, fhwm = map(float, sys.argv[1:])
print(f"bound {bound:.0f} MiB/s: measured {capped:.2f} MiB/s over {secs:.0f} s "
      f"({(capped / bound - 1) * 100:+.1f}% of the bound), peak RSS {chwm / 1024:.1f} MiB")
print(f"no bound: {free:.1f} MiB/s, peak RSS {fhwm / 1024:.1f} MiB")
print(f"peak RSS bounded / unbounded: {chwm / fhwm:.2f}x")
PY
