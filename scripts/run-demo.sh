#!/usr/bin/env bash
# Shows what the agent is for, in about a minute: it builds the agent and the platform
# simulator and runs both on 127.0.0.1; the agent watches a folder where a sample recorder
# drops recordings, reports them to the platform, uploads the one a user asks for (through
# the platform's signed link, with its progress), deletes what is past the retention period
# the platform then sets, and answers `tarnwick-agent status` at the end. The agent's JSON
# log is kept in a file the demo names; everything else is cleaned up on exit.
# Usage: scripts/run-demo.sh [build-dir]
#   TARNWICK_DEMO_LOG=FILE  where the agent's log goes (default: BUILD-DIR/demo-agent.log)
#   TARNWICK_DEMO_HOLD=1    keep the agent running at the end (its status page stays up)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BUILD_TESTS=OFF \
  -DTARNWICK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${TARNWICK_JOBS:-2}" --target tarnwick-agent tarnwick-platform-simulator
agent_bin="$build/src/runtime/tarnwick-agent"
log=$(realpath -m "${TARNWICK_DEMO_LOG:-$build/demo-agent.log}")

source scripts/background.sh
start_work tarnwick-demo

say() { printf '\n== %s\n' "$*"; }
# A JSON answer of the simulator's admin API or the agent's API, or "" when there is none.
get() { curl -fsS "$1" 2>/dev/null || true; }
admin() { curl -fsS -X POST "http://127.0.0.1:$sim_port$1" -d "$2" >/dev/null; }
# Runs a small Python program over d, the JSON document on standard input (None when there
# is none), with arguments; quiet when the document lacks what it looks for.
jsonpy() {
  python3 -c "import json, sys
t = sys.stdin.read()
d = json.loads(t) if t.strip() else None
$1" "${@:2}" 2>/dev/null
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$(($1 * 10))
  shift
  for _ in $(seq 1 "$limit"); do
    "$@" && return 0
    kill -0 "$agent_pid" 2>/dev/null || { echo "the agent stopped; its log: $log"; exit 1; }
    sleep 0.1
  done
  echo "gave up waiting for: $*"
  exit 1
}

token="demo-device-token"
say "The platform (simulator) and the agent"
mkfifo "$work/sim.port"
"$build/tools/platform_simulator/tarnwick-platform-simulator" --port 0 --device-token "$token" \
  --device-name demo-robot --device-id dev-1 --data-dir "$work/platform" \
  >"$work/sim.port" 2>"$work/simulator.log" &
pids+=($!)
read -r sim_port <"$work/sim.port"
echo "platform simulator on 127.0.0.1:$sim_port"

mkdir -p "$work/var" "$work/recordings"
api_port=$(free_port)
metrics_port=$(free_port)
# Watch mode on the recorder's folder; every loop runs each second so that the demo is
# quick, and uploads are held to 6 KiB/s so that a small sample recording takes a few
# seconds to send and its progress can be seen.
TARNWICK_DEVICE_TOKEN="$token" "$agent_bin" \
  --tarnwick-api-url "http://127.0.0.1:$sim_port" --vardir "$work/var" \
  --storage-root "$work/recordings" --watch-mode \
  --listen-address 127.0.0.1 --port "$api_port" \
  --prometheus-listen-address 127.0.0.1 --prometheus-port "$metrics_port" \
  --primary-site-mode hosted --recording-polling-interval 1 --command-monitoring-interval 1 \
  --garbage-collection-interval 1 --upload-max-bytes-per-second 6144 \
  2>"$log" &
agent_pid=$!
pids+=("$agent_pid")
api="http://127.0.0.1:$api_port"
live() { curl -fs "$api/v1/liveness" -o /dev/null; }
wait_for 30 live
echo "agent watching $work/recordings"
echo "  local API and status page: $api/   metrics: http://127.0.0.1:$metrics_port/metrics"
echo "  its JSON log: $log"

say "A recorder drops three recordings into the folder, a few seconds apart"
# As recorders should (docs/watch-mode.md): write under a name ending in .active, then
# rename it; the rename is the moment the agent indexes the complete file.
drop() {
  mkdir -p "$(dirname "$work/recordings/$2")"
  cp "tests/summary/fixtures/$1" "$work/recordings/$2.active"
  mv "$work/recordings/$2.active" "$work/recordings/$2"
  echo "recorder: wrote $2 ($(stat -c %s "$work/recordings/$2") bytes)"
}
drop zstd_chunks.mcap 2027-01-02/run-1.mcap
sleep 2
drop lz4_chunks.mcap 2027-01-02/run-2.mcap
sleep 2
drop uncompressed.bag 2027-01-02/run-3.bag

# The content ID of a listed path.
content_id() {
  get "$api/v1/recordings" | jsonpy 'print(next((r["contentId"] for r in d if r["path"] == sys.argv[1]), ""))' "$1"
}
reported() {
  local id
  id=$(content_id "$1")
  [ -n "$id" ] && get "http://127.0.0.1:$sim_port/admin/state" |
    jsonpy 'sys.exit(0 if any(r["contentId"] == sys.argv[1] and r["reported"] for r in d["recordings"]) else 1)' "$id"
}
for p in 2027-01-02/run-1.mcap 2027-01-02/run-2.mcap 2027-01-02/run-3.bag; do
  wait_for 30 reported "$p"
  get "http://127.0.0.1:$sim_port/admin/state" | jsonpy '
r = next(r for r in d["recordings"] if r["contentId"] == sys.argv[2])
print("platform: received the report of %s as recording %s" % (sys.argv[1], r["recordingId"]))' \
    "$p" "$(content_id "$p")"
done
echo "agent: indexed (newest first):"
get "$api/v1/recordings?latest=10" | jsonpy '
for r in d: print("  %-24s %7d bytes  %s" % (r["path"], r["fileSize"], r["deviceName"]))'

say "A user asks the platform for run-3.bag; the agent uploads it through a signed link"
bag_id=$(content_id 2027-01-02/run-3.bag)
admin /admin/request-import "{\"contentId\":\"$bag_id\"}"
echo "platform: import of 2027-01-02/run-3.bag requested"
sim_status() {
  get "http://127.0.0.1:$sim_port/admin/state" |
    jsonpy 'print(next((r["status"] for r in d["recordings"] if r["contentId"] == sys.argv[1]), ""))' "$1"
}
# The upload's progress as the agent's status answer gives it, a line per change.
last=""
for _ in $(seq 1 600); do
  [ "$(sim_status "$bag_id")" = imported ] && break
  line=$(get "$api/v1/status" | jsonpy '
ups = (d or {}).get("backlog", {}).get("uploads", []) if isinstance(d, dict) else []
for u in ups:
    total = max(1, u.get("bytesTotal") or 0); sent = u.get("bytesSent") or 0
    bar = "#" * int(30 * sent / total)
    print("agent: uploading %s [%-30s] %3d%% %d of %d bytes" % (u["path"], bar, 100 * sent // total, sent, total))
' 2>/dev/null || true)
  if [ -n "$line" ] && [ "$line" != "$last" ]; then
    echo "$line"
    last=$line
  fi
  kill -0 "$agent_pid" 2>/dev/null || { echo "the agent stopped; its log: $log"; exit 1; }
  sleep 0.2
done
[ "$(sim_status "$bag_id")" = imported ] || { echo "the import did not finish"; exit 1; }
stored=$(get "http://127.0.0.1:$sim_port/admin/state" |
  jsonpy 'print(next(u["file"] for u in d["uploads"] if u["contentId"] == sys.argv[1] and u["received"]))' "$bag_id")
if cmp -s "$stored" "$work/recordings/2027-01-02/run-3.bag"; then
  echo "platform: received run-3.bag ($(stat -c %s "$stored") bytes, identical to the recording): imported"
else
  echo "platform: the received upload differs from the recording!"
  exit 1
fi

say "The platform sets a retention period of 20 seconds for this device"
admin /admin/retention '{"device":20}'
echo "platform: recordings older than 20 s are to be deleted"
deleted() {
  [ ! -e "$work/recordings/$1" ] && get "http://127.0.0.1:$sim_port/admin/state" |
    jsonpy 'sys.exit(0 if any(r["contentId"] == sys.argv[1] and r["edgeDeletedAt"] for r in d["recordings"]) else 1)' "$2"
}
run1_id=$(content_id 2027-01-02/run-1.mcap)
wait_for 60 deleted 2027-01-02/run-1.mcap "$run1_id"
echo "agent: deleted the expired 2027-01-02/run-1.mcap, and the platform was told"
echo "recordings still in the folder:"
(cd "$work/recordings" && find . -type f -printf '  %P\n' | sort)

say "tarnwick-agent status"
# The agent's own summary, asked at the address and port of the agent's options.
code=0
"$agent_bin" status --listen-address 127.0.0.1 --port "$api_port" || code=$?
echo "(exit status $code: 0 in contact with the platform, 3 not running, 4 cut off)"

echo
echo "The agent's JSON log (one line per event): $log"
if [ "${TARNWICK_DEMO_HOLD:-0}" = 1 ]; then
  echo "The agent keeps running: status page at $api/ (Ctrl-C ends the demo)"
  wait "$agent_pid" || true
fi
