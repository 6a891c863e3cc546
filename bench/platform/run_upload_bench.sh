#!/usr/bin/env bash
# Hosted upload benchmark: generates a file (2 GiB unless SIZE_MIB says otherwise) in /tmp,
# starts the platform simulator on a free loopback port with its upload sink discarding the
# data, runs platform_upload_bench (the client's Import against `curl -T` of the same file
# to the same sink), prints the throughput ratio and the agent side's peak RSS, and removes
# the file and stops the simulator on every way out.
# Usage: bench/platform/run_upload_bench.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: run_upload_bench.sh BUILD_DIR}
size_mib=${SIZE_MIB:-2048}
sim="$build/tools/platform_simulator/tarnwick-platform-simulator"
bench="$build/bench/platform/platform_upload_bench"
work=$(mktemp -d /tmp/tw-upload-bench.XXXXXX)
sim_pid=""
cleanup() {
  if [[ -n "$sim_pid" ]]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/recording.bin"
token="bench-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')"
"$sim" --port 0 --device-token "$token" > "$work/port" &
sim_pid=$!
for _ in $(seq 1 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
port=$(head -1 "$work/port")

TARNWICK_BENCH_FILE="$work/recording.bin" TARNWICK_BENCH_URL="http://127.0.0.1:$port" \
TARNWICK_BENCH_DEVICE_TOKEN="$token" \
  "$bench" --benchmark_format=json --benchmark_out="$work/out.json" --benchmark_out_format=json \
  --benchmark_format=console

python3 - "$work/out.json" "$size_mib" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def rates(name):
    return [r["bytes_per_second"] for r in runs if r["run_name"].startswith(name) and r.get("run_type") == "iteration"]
agent, curl = rates("BM_HostedImport"), rates("BM_CurlUploadBaseline")
rss = max(r.get("peak_rss_mib", 0) for r in runs)
med = lambda xs: sorted(xs)[len(xs) // 2]
print(f"file: {sys.argv[2]} MiB")
print(f"agent Import: median {med(agent)/2**20:.0f} MiB/s over {len(agent)} runs")
print(f"curl -T:      median {med(curl)/2**20:.0f} MiB/s over {len(curl)} runs")
print(f"ratio agent/curl: {med(agent)/med(curl):.2f}")
print(f"agent-side peak RSS: {rss:.1f} MiB")
PY
