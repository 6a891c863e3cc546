#!/usr/bin/env bash
# Memory the agent keeps after a burst of work: its private memory (USS: the private clean
# and dirty pages of /proc/PID/smaps_rollup) at rest before, right after and REST seconds
# (default 30; the least of three samples a second apart) after each burst, and its peak resident memory over the burst:
#  - registrations: N distinct small MCAPs (default 10,000) posted by C clients (default
#    "8 64"), each count on a fresh agent;
#  - watch: a directory of the same N files moved into a watch-mode agent's empty storage
#    root (the watch and the reconciliation every 5 s index them);
#  - import: one synthetic recording of SIZE_MIB MiB (default 256) imported into an inbox
#    (INBOXES, default "local s3": the local inbox, and an S3-compatible one on a radosgw
#    started for the run), by a self-managed agent at rest with the recording reported.
# The ratio after/before is printed for each (the goal: at most 1.5x). With BASE_AGENT set
# to another build's agent, each burst runs on it too, alternating, in the same run.
# Usage: bench/runtime/run_burst_memory.sh [N]   (TARNWICK_BENCH_BUILD_DIR, default
#   build-bench; TARNWICK_BENCH_NO_BUILD=1 uses the build as it is; CLIENTS, REST,
#   BURSTS (default "registrations watch import"), SIZE_MIB, INBOXES, BASE_AGENT)
# Pages of the binary and its libraries that no other process maps count as private, so
# other programs starting or ending during a run move both figures (by up to 2 MiB); the
# anonymous memory (heap and stacks, the Anonymous line of smaps_rollup) is printed too.
set -euo pipefail
cd "$(dirname "$0")/../.."
n=${1:-10000}
clients=${CLIENTS:-8 64}
rest=${REST:-30}
bursts=${BURSTS:-registrations watch import}
size_mib=${SIZE_MIB:-256}
inboxes=${INBOXES:-local s3}
build=${TARNWICK_BENCH_BUILD_DIR:-build-bench}
if [[ -z ${TARNWICK_BENCH_NO_BUILD:-} ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_TESTS=OFF \
    -DTARNWICK_BUILD_BENCH=ON >/dev/null
  nice -n 10 cmake --build "$build" -j "${TARNWICK_JOBS:-2}" --target tarnwick-agent \
    tarnwick-platform-simulator api_load make_synthetic_recording >/dev/null
fi
agents=("agent=${AGENT:-$build/src/runtime/tarnwick-agent}")
[[ -n ${BASE_AGENT:-} ]] && agents+=("base=$BASE_AGENT")
repo=$PWD

source scripts/background.sh
start_work tarnwick-burst-bench
source bench/transfer/inboxes.sh
trap 'stop_inbox; cleanup' EXIT

source bench/runtime/memory.sh

link_seed tests/summary/fixtures/zstd_chunks.mcap "$work/root/a" "$n"

start_simulator "$build"

agent=""
agent_bin=""
agent_env=()
mode_args=(--primary-site-mode hosted --recording-polling-interval 3600)
start_agent() {  # start_agent VARDIR [options]
  local var=$1
  shift
  api_port=$(free_port)
  mkdir -p "$var"
  env TARNWICK_DEVICE_TOKEN=t "${agent_env[@]}" "$agent_bin" \
    --tarnwick-api-url "http://127.0.0.1:$sim_port" --vardir "$var" \
    --storage-root "${root:-$work/root}" --port "$api_port" --disable-prometheus \
    "${mode_args[@]}" "$@" 2>>"$work/agent.log" &
  agent=$!
  pids+=($agent)
  for _ in $(seq 1 100); do
    curl -fsS "http://127.0.0.1:$api_port/v1/liveness" >/dev/null 2>&1 && break
    sleep 0.1
  done
}
stop_agent() { kill "$agent"; wait "$agent" 2>/dev/null || true; }
report() {  # report NAME BEFORE_KIB
  local name=$1 before=$2 right after anon
  right=$(uss "$agent")
  after=$(rested "$agent")
  anon=$(anonymous "$agent")
  echo "$label $name: USS before $(mib "$before") MiB, right after $(mib "$right") MiB," \
    "${rest} s after $(mib "$after") MiB ($(python3 -c "print(f'{$after / $before:.2f}')")x)," \
    "peak RSS $(mib "$(hwm "$agent")") MiB; anonymous before $(mib "$before_anon") MiB," \
    "after $(mib "$anon") MiB ($(python3 -c "print(f'{$anon / $before_anon:.2f}')")x)"
}

registrations() {
  for c in $clients; do
    start_agent "$work/var-$label-$c"
    sleep 5
    before=$(uss "$agent") before_anon=$(anonymous "$agent")
    "$build/bench/api/api_load" "$api_port" register "$n" "$c" a/ >"$work/load.out" 2>&1 || true
    report "registrations of $n files at $c clients ($(sed 's/,.*//' "$work/load.out"))" "$before"
    stop_agent
  done
}

# Watch: the agent at rest over an empty root, then the directory of files moved in (and
# back out for the next agent).
watch() {
  local root=$work/watch-root-$label got
  mkdir -p "$root"
  start_agent "$work/var-watch-$label" --watch-mode --watch-reconciliation-interval 5
  sleep 5
  before=$(uss "$agent") before_anon=$(anonymous "$agent")
  mv "$work/root/a" "$root/a"
  for _ in $(seq 1 600); do
    got=$(curl -fsS "http://127.0.0.1:$api_port/v1/recordings" | python3 -c \
      'import json,sys; print(len(json.load(sys.stdin)))')
    [[ $got -ge $n ]] && break
    sleep 0.5
  done
  report "watch: $n files moved in, $got indexed" "$before"
  stop_agent
  mv "$root/a" "$work/root/a"
}

# sim_status CONTENT_ID: the recording's status at the platform simulator.
sim_status() {
  curl -fsS "http://127.0.0.1:$sim_port/admin/state" | python3 -c '
import json, sys
for r in json.load(sys.stdin).get("recordings", []):
    if r.get("contentId") == sys.argv[1]: print(r.get("status", ""))' "$1"
}
await_status() {  # await_status CONTENT_ID STATUS
  for _ in $(seq 1 1200); do
    [[ $(sim_status "$1") == "$2" ]] && return 0
    sleep 0.25
  done
  echo "$label: $1 never reached $2" >&2
  return 1
}

# Import: a self-managed agent at rest with the recording registered and reported, then
# the platform asks for its import into the inbox.
import_burst() {  # import_burst INBOX
  local kind=$1 root=$work/import-root cid
  agent_env=() inbox_args=(--inbox-storage-provider local --inbox-bucket-name inbox)
  [[ $kind == s3 ]] && start_s3_inbox $(((4 * size_mib + 1024) << 20))
  rm -rf "$root/inbox"
  mode_args=(--primary-site-mode self-managed --recording-polling-interval 1
    --command-monitoring-interval 1 "${inbox_args[@]}")
  start_agent "$work/var-import-$kind-$label"
  # A name of its own: the simulator keeps the recordings of earlier agents.
  ln -f "$root/big.mcap" "$root/$kind-$label.mcap"
  curl -fsS -X POST -d "{\"path\":\"$kind-$label.mcap\"}" \
    "http://127.0.0.1:$api_port/v1/recordings" >/dev/null
  cid=$(curl -fsS "http://127.0.0.1:$api_port/v1/recordings" |
    python3 -c 'import json,sys; print([r["contentId"] for r in json.load(sys.stdin)
                                         if r["path"] == sys.argv[1]][0])' "$kind-$label.mcap")
  await_status "$cid" reported || exit 1
  sleep 5
  before=$(uss "$agent") before_anon=$(anonymous "$agent")
  curl -fsS -X POST -d "{\"contentId\":\"$cid\"}" \
    "http://127.0.0.1:$sim_port/admin/request-import" >/dev/null
  await_status "$cid" imported || exit 1
  report "import of $size_mib MiB into the $kind inbox" "$before"
  stop_agent
  stop_inbox
  mode_args=(--primary-site-mode hosted --recording-polling-interval 3600)
  agent_env=()
}

if [[ " $bursts " == *" import "* ]]; then
  mkdir -p "$work/import-root"
  "$build/bench/summary/make_synthetic_recording" mcap "$work/import-root/big.mcap" "$size_mib" \
    >/dev/null
fi
for burst in $bursts; do
  for entry in "${agents[@]}"; do
    label=${entry%%=*}
    agent_bin=${entry#*=}
    case $burst in
      registrations | watch) $burst ;;
      import) for kind in $inboxes; do import_burst "$kind"; done ;;
      *) echo "unknown burst: $burst" >&2 && exit 2 ;;
    esac
  done
done
