#!/usr/bin/env bash
# The cost of an import against the plain tool moving the same bytes to the same place, with
# the real agent binary (release build) on every inbox path:
#   s3     S3-compatible inbox on radosgw    vs  curl -T to a presigned PUT (one PutObject)
#   azure  Azure inbox on Azurite            vs  curl -T with a SharedKey signature (one Put Blob)
#   local  local inbox                       vs  cp + sync
# Each path gets one agent (against the platform simulator) and one warm peer; a warm-up
# round of each side is dropped, then ROUNDS rounds alternate agent and tool. Per side it
# prints the median wall time, CPU seconds per GiB (user + system of the process) and the
# peak resident memory above the process's memory at rest (the agent's VmHWM, reset before
# each import, minus its VmRSS just before it; the tool's maximum RSS). The agent's wall
# time runs from its "Importing recording" log line to its "Imported recording" line (its
# own timestamps), so the command poll's interval is not counted. It ends with the cost of
# the checksums themselves (CRC32C, MD5, SHA-256) per GiB on one core of this CPU.
# Usage: bench/transfer/run_cost_bench.sh [BUILD_DIR]   (default build-bench)
#   SIZE_MIB=N  recording size (default 1024)   ROUNDS=N (default 3)   ONLY="s3 azure local"
# Needs about 3 x SIZE_MIB of free memory (radosgw keeps objects in memory) and of /tmp.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$repo/build-bench}")
size_mib=${SIZE_MIB:-1024}
rounds=${ROUNDS:-3}
only=${ONLY:-s3 azure local}

if [[ -z ${TARNWICK_BENCH_NO_BUILD:-} ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_BENCH=ON \
    -DTARNWICK_BUILD_TESTS=OFF >/dev/null
  nice -n 10 ninja -C "$build" -j2 tarnwick-agent tarnwick-platform-simulator \
    make_synthetic_recording checksum_bench >/dev/null
fi
agent_bin="$build/src/runtime/tarnwick-agent"

source "$repo/scripts/background.sh"
start_work tw-cost-bench
source "$repo/bench/transfer/inboxes.sh"
agent_pid=""
stop_all() {
  if [[ -n "$agent_pid" ]]; then kill "$agent_pid" 2>/dev/null || true; fi
  stop_inbox
  cleanup
}
trap stop_all EXIT

s3_curl() {  # s3_curl METHOD KEY [curl args...]
  local method=$1 key=$2
  shift 2
  curl -fsS -X "$method" "$(python3 "$work/sign.py" s3 "$method" "$RGW_ENDPOINT/inbox/$key" \
    "$RGW_ACCESS_KEY" "$RGW_SECRET_KEY")" "$@"
}

# The platform simulator, shared by every path.
"$build/tools/platform_simulator/tarnwick-platform-simulator" --port 0 --data-dir "$work/sim" \
  --site-token bench-site-token --device-token bench-device-token --device-name robot-1 \
  >"$work/sim.port" 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 1 100); do [[ -s "$work/sim.port" ]] && break; sleep 0.05; done
sim="http://127.0.0.1:$(head -1 "$work/sim.port")"
sim_status() {  # sim_status CONTENT_ID
  curl -s "$sim/admin/state" | python3 -c '
import json, sys
for r in json.load(sys.stdin).get("recordings", []):
    if r["contentId"] == sys.argv[1]: print(r["status"])' "$1"
}
wait_status() {  # wait_status CONTENT_ID STATUS SECONDS
  for ((i = 0; i < $3 * 20; i++)); do
    [[ "$(sim_status "$1")" == "$2" ]] && return 0
    sleep 0.05
  done
  echo "recording $1 did not reach $2 (agent log: $work/agent.err)" >&2
  tail -5 "$work/agent.err" >&2
  return 1
}

mkdir -p "$work/rec"
"$build/bench/summary/make_synthetic_recording" mcap "$work/rec/big.mcap" "$size_mib"
size=$(stat -c %s "$work/rec/big.mcap")
cat "$work/rec/big.mcap" >/dev/null  # in the page cache, as for the tool

start_agent() {  # start_agent INBOX_ARGS...
  mkdir -p "$work/var-$path_name"
  api_port=$(free_port)
  env -i PATH="$PATH" TARNWICK_SITE_TOKEN=bench-site-token "${agent_env[@]}" "$agent_bin" \
    --tarnwick-api-url "$sim" --vardir "$work/var-$path_name" --storage-root "$work/rec" \
    --port "$api_port" --prometheus-port "$(free_port)" --primary-site-mode self-managed \
    --recording-polling-interval 1 --command-monitoring-interval 1 "$@" \
    2>"$work/agent.err" &
  agent_pid=$!
  for _ in $(seq 1 200); do
    curl -sf "http://127.0.0.1:$api_port/v1/liveness" >/dev/null && return 0
    sleep 0.05
  done
  echo "the agent did not start" >&2
  tail -5 "$work/agent.err" >&2
  return 1
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }

# agent_round N: one import of a new name for the same bytes; appends "wall cpu rss_above" to
# $work/$path_name.agent.
agent_round() {
  local name="r$1.mcap"
  ln -f "$work/rec/big.mcap" "$work/rec/$name"
  curl -sf -X POST "http://127.0.0.1:$api_port/v1/recordings" -H 'Content-Type: application/json' \
    -d "{\"path\":\"$name\",\"deviceName\":\"robot-1\"}" >/dev/null
  local id
  id=$(curl -s "http://127.0.0.1:$api_port/v1/recordings" | python3 -c '
import json, sys
print(next(r["contentId"] for r in json.load(sys.stdin) if r["path"] == sys.argv[1]))' "$name")
  wait_status "$id" reported 60
  local rest ticks0
  echo 5 >"/proc/$agent_pid/clear_refs"  # VmHWM restarts from VmRSS
  rest=$(kib "$agent_pid" VmRSS)
  ticks0=$(cpu_ticks "$agent_pid")
  curl -sf -X POST "$sim/admin/request-import" -H 'Content-Type: application/json' \
    -d "{\"contentId\":\"$id\"}" >/dev/null
  wait_status "$id" imported 600
  local ticks1 peak
  ticks1=$(cpu_ticks "$agent_pid")
  peak=$(kib "$agent_pid" VmHWM)
  python3 - "$work/agent.err" "$id" "$ticks0" "$ticks1" "$(getconf CLK_TCK)" "$rest" "$peak" \
    >>"$work/$path_name.agent" <<'PY'
import datetime, json, sys
log, cid, t0, t1, hz, rest, peak = sys.argv[1:8]
def ts(prefix):
    for line in open(log):
        try: rec = json.loads(line)
        except ValueError: continue
        if rec.get("message", "").startswith(prefix + cid):
            t = rec["timestamp"].rstrip("Z")
            whole, _, frac = t.partition(".")
            return datetime.datetime.fromisoformat(whole).timestamp() + float("0." + (frac or "0"))
    raise SystemExit(f"no log line {prefix}{cid}")
wall = ts("Imported recording ") - ts("Importing recording ")
print(f"{wall:.3f} {(int(t1) - int(t0)) / int(hz):.2f} {(int(peak) - int(rest)) / 1024:.1f}")
PY
  remove_object "recordingId=$(curl -s "$sim/admin/state" | python3 -c '
import json, sys
print(next(r["recordingId"] for r in json.load(sys.stdin)["recordings"] if r["contentId"] == sys.argv[1]))' "$id")/$name"
  rm -f "$work/rec/$name"
}

# tool_round N: the plain tool on the same bytes; appends "wall cpu rss" to $work/$path_name.tool.
tool_round() {
  local key="tool/r$1.mcap"
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" bash -c "$(tool_command "$key")" >/dev/null
  awk '{printf "%.3f %.2f %.1f\n", $1, $2 + $3, $4 / 1024}' "$work/time" >>"$work/$path_name.tool"
  remove_object "$key"
}

# run_path NAME INBOX_ARGS...: the warm-up, then the alternating rounds.
run_path() {
  path_name=$1
  shift
  : >"$work/$path_name.agent"
  : >"$work/$path_name.tool"
  start_agent "$@"
  for ((r = 0; r <= rounds; r++)); do
    agent_round "$r"
    tool_round "$r"
  done
  kill "$agent_pid"
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=""
  python3 - "$path_name" "$size" "$work/$path_name.agent" "$work/$path_name.tool" "$tool_name" \
    <<'PY' | tee -a "$work/summary"
import statistics, sys
name, size, agent, tool, tool_name = sys.argv[1:6]
gib = int(size) / 2**30
def load(p):
    rows = [list(map(float, l.split())) for l in open(p) if l.strip()][1:]  # the warm-up dropped
    return [statistics.median(c) for c in zip(*rows)]
a, t = load(agent), load(tool)
print(f"{name:6} agent: wall {a[0]:6.2f} s, CPU {a[1] / gib:5.2f} s/GiB, peak RSS +{a[2]:6.1f} MiB above rest | "
      f"{tool_name}: wall {t[0]:6.2f} s, CPU {t[1] / gib:5.2f} s/GiB, max RSS {t[2]:5.1f} MiB | "
      f"wall {a[0] / t[0]:4.2f}x, CPU {a[1] / t[1] if t[1] else float('inf'):4.2f}x")
PY
}

for path in $only; do
  case "$path" in
    s3)
      start_s3_inbox $((3 * size + (1 << 30)))
      # A deleted object's data stays in the in-memory OSD until the gateway's garbage
      # collection, which is made to run at once: every round would fill it otherwise.
      remove_object() {
        s3_curl DELETE "$1" >/dev/null
        radosgw-admin -c "$rgw/ceph.conf" gc process --include-all >/dev/null 2>&1 || true
      }
      tool_command() { echo "curl -fsS -T '$work/rec/big.mcap' '$(python3 "$work/sign.py" s3 PUT "$RGW_ENDPOINT/inbox/$1" "$RGW_ACCESS_KEY" "$RGW_SECRET_KEY")'"; }
      tool_name="curl -T"
      run_path s3 "${inbox_args[@]}"
      stop_inbox
      ;;
    azure)
      start_azure_inbox
      remove_object() {
        local url
        url="$AZURITE_HTTP_URL/inbox/$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$1")"
        azure_headers DELETE "$url" 0 ""
        curl -fsS -X DELETE "${hdrs[@]}" "$url" >/dev/null
      }
      tool_command() {
        local url="$AZURITE_HTTP_URL/inbox/$1"
        azure_headers PUT "$url" "$size" BlockBlob
        local h="" x
        for x in "${hdrs[@]}"; do [[ "$x" == -H ]] || h+=" -H '$x'"; done
        echo "curl -fsS -T '$work/rec/big.mcap' $h '$url'"
      }
      tool_name="curl -T"
      run_path azure "${inbox_args[@]}"
      stop_inbox
      ;;
    local)
      mkdir -p "$work/rec/inbox/tool"
      remove_object() { rm -f "$work/rec/inbox/$1"; }
      tool_command() { echo "cp '$work/rec/big.mcap' '$work/rec/inbox/$1' && sync '$work/rec/inbox/$1'"; }
      tool_name="cp+sync"
      agent_env=()
      run_path local --inbox-storage-provider local --inbox-bucket-name inbox
      ;;
    *) echo "unknown path $path" >&2; exit 2 ;;
  esac
done

# The checksums' own cost on one core, as CPU seconds per GiB.
"$build/bench/checksum_bench" --benchmark_filter='^BM_(Crc32c|MD5|SHA256)$' \
  --benchmark_out="$work/checksum.json" --benchmark_out_format=json >/dev/null 2>&1
python3 - "$work/checksum.json" <<'PY' >>"$work/summary"
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    print(f"checksum {b['name'][3:]:7}: {2**30 / b['bytes_per_second']:5.2f} s/GiB on one core")
PY
echo
echo "import of $size_mib MiB, agent against the plain tool in the same run (medians of $rounds rounds):"
cat "$work/summary"
