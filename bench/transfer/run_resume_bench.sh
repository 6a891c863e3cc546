#!/usr/bin/env bash
# Resumed uploads after a kill: the release agent imports a SIZE_MIB (default 1024) MiB
# recording into a cloud inbox (radosgw, then Azurite, each started for the run), is killed
# with SIGKILL once about half of it has been sent, and is started again. Prints per inbox:
#   - bytes sent in all (import_sent_bytes of both runs: what the agent read to send,
#     parts lost in flight at the kill included) against the object's size; goal <= 1.1x
#   - the time from the restart to the reported import, against a fresh import (same
#     agent, same inbox) of a recording the size of what was still missing at the kill.
# Usage: bench/transfer/run_resume_bench.sh [BUILD_DIR]   (default build-bench)
#   SIZE_MIB=N          recording size in MiB (default 1024)
#   ONLY="s3 azure"     the inboxes to run (default both)
#   RATE=BYTES          --upload-max-bytes-per-second for every run (default 0: no bound)
# Needs about 3 x SIZE_MIB of free memory (radosgw keeps objects in memory) and of /tmp.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$repo/build-bench}")
size_mib=${SIZE_MIB:-1024}
only=${ONLY:-s3 azure}
rate=${RATE:-0}
size=$((size_mib * 1024 * 1024))

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_BENCH=ON \
  -DTARNWICK_BUILD_TESTS=OFF >/dev/null
nice -n 10 ninja -C "$build" -j2 tarnwick-agent tarnwick-platform-simulator make_synthetic_recording >/dev/null
agent_bin="$build/src/runtime/tarnwick-agent"

source "$repo/scripts/background.sh"
start_work tw-resume-bench
source "$repo/bench/transfer/inboxes.sh"
sim_pid="" agent_pid=""
stop_pid() {
  if [[ -n "$1" ]]; then
    kill -9 "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
stop_all() {
  stop_pid "$agent_pid"
  stop_pid "$sim_pid"
  stop_inbox
  cleanup
}
trap stop_all EXIT
now() { date +%s.%N; }

# The platform simulator, shared by every run.
sim_port_file="$work/sim.port"
"$build/tools/platform_simulator/tarnwick-platform-simulator" --port 0 --data-dir "$work/sim" \
  --site-token bench-site-token --device-token bench-device-token --device-name robot-1 \
  >"$sim_port_file" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 1 100); do [[ -s "$sim_port_file" ]] && break; sleep 0.05; done
sim="http://127.0.0.1:$(head -1 "$sim_port_file")"

sim_status() {  # sim_status CONTENT_ID
  curl -s "$sim/admin/state" | python3 -c '
import json, sys
for r in json.load(sys.stdin).get("recordings", []):
    if r["contentId"] == sys.argv[1]: print(r["status"])' "$1"
}
wait_status() {  # wait_status CONTENT_ID STATUS SECONDS
  local limit=$(($3 * 10))
  for ((i = 0; i < limit; i++)); do
    [[ "$(sim_status "$1")" == "$2" ]] && return 0
    sleep 0.1
  done
  echo "recording $1 did not reach $2 (agent log: $work/agent.err)" >&2
  tail -5 "$work/agent.err" >&2
  return 1
}
sent_bytes() {  # import_sent_bytes of the running agent, in whole bytes
  curl -s "http://127.0.0.1:$metrics_port/metrics" |
    awk '$1 ~ /import_sent_bytes$/ {printf "%.0f\n", $2; found=1} END {if (!found) print 0}'
}

# start_agent VARDIR INBOX_ARGS...: the agent against the simulator, every loop each second.
start_agent() {
  local vardir=$1
  shift
  api_port=$(free_port)
  metrics_port=$(free_port)
  env TARNWICK_SITE_TOKEN=bench-site-token "${agent_env[@]}" "$agent_bin" \
    --tarnwick-api-url "$sim" --vardir "$vardir" --storage-root "$work/rec" \
    --port "$api_port" --prometheus-port "$metrics_port" --primary-site-mode self-managed \
    --garbage-collection-interval 1 --recording-polling-interval 1 \
    --command-monitoring-interval 1 --upload-max-bytes-per-second "$rate" "$@" \
    2>>"$work/agent.err" &
  agent_pid=$!
  for _ in $(seq 1 200); do
    curl -sf "http://127.0.0.1:$api_port/v1/liveness" >/dev/null && return 0
    sleep 0.05
  done
  echo "the agent did not start" >&2
  tail -5 "$work/agent.err" >&2
  return 1
}
register() {  # register PATH: the content ID of the recording at $work/rec/PATH
  curl -sf -X POST "http://127.0.0.1:$api_port/v1/recordings" -H 'Content-Type: application/json' \
    -d "{\"path\":\"$1\",\"deviceName\":\"robot-1\"}" >/dev/null
  curl -s "http://127.0.0.1:$api_port/v1/recordings" | python3 -c '
import json, sys
print(next(r["contentId"] for r in json.load(sys.stdin) if r["path"] == sys.argv[1]))' "$1"
}
request_import() {  # request_import CONTENT_ID
  wait_status "$1" reported 60
  curl -sf -X POST "$sim/admin/request-import" -H 'Content-Type: application/json' \
    -d "{\"contentId\":\"$1\"}" >/dev/null
}

mkdir -p "$work/rec"
"$build/bench/summary/make_synthetic_recording" mcap "$work/rec/full.mcap" "$size_mib"
size=$(stat -c %s "$work/rec/full.mcap")

# run_case NAME INBOX_ARGS...: one kill-and-resume import, then the fresh import.
run_case() {
  local name=$1
  shift
  ln "$work/rec/full.mcap" "$work/rec/$name-full.mcap"
  local vardir="$work/var-$name"
  mkdir -p "$vardir"
  start_agent "$vardir" "$@"
  local id
  id=$(register "$name-full.mcap")
  request_import "$id"
  local sent1=0
  while ((sent1 < size / 2)); do
    sleep 0.05
    sent1=$(sent_bytes)
  done
  kill -9 "$agent_pid"
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=""
  local restarted done_at sent2
  restarted=$(now)
  start_agent "$vardir" "$@"
  wait_status "$id" imported 600
  done_at=$(now)
  sent2=$(sent_bytes)

  # A fresh import of what was missing at the kill, on the same agent and inbox.
  local missing_mib=$(((size - sent1) / 1024 / 1024))
  "$build/bench/summary/make_synthetic_recording" mcap "$work/rec/$name-half.mcap" "$missing_mib"
  local half_id half_start half_done
  half_id=$(register "$name-half.mcap")
  wait_status "$half_id" reported 60
  half_start=$(now)
  request_import "$half_id"
  wait_status "$half_id" imported 600
  half_done=$(now)
  stop_pid "$agent_pid"
  agent_pid=""
  python3 - "$name" "$size" "$sent1" "$sent2" "$restarted" "$done_at" "$half_start" "$half_done" \
    "$(stat -c %s "$work/rec/$name-half.mcap")" <<'PY'
import sys
name, size, s1, s2, t0, t1, h0, h1, half = sys.argv[1:10]
size, s1, s2, half = int(size), int(s1), int(s2), int(half)
resume, fresh = float(t1) - float(t0), float(h1) - float(h0)
print(f"{name}: object {size / 2**20:.0f} MiB; sent before the kill {s1 / 2**20:.0f} MiB, "
      f"after the restart {s2 / 2**20:.0f} MiB; in all {(s1 + s2) / size:.3f}x the object (goal <= 1.1x)")
print(f"{name}: restart to imported {resume:.2f} s; fresh import of {half / 2**20:.0f} MiB "
      f"(what was missing) {fresh:.2f} s; ratio {resume / fresh:.2f}")
PY
}

for case in $only; do
  case "$case" in
    s3)
      start_s3_inbox $((4 * size + (1 << 30)))
      run_case s3 "${inbox_args[@]}"
      stop_inbox
      ;;
    azure)
      start_azure_inbox
      run_case azure "${inbox_args[@]}"
      stop_inbox
      ;;
    *) echo "unknown case $case" >&2; exit 2 ;;
  esac
done
