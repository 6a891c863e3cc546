#!/usr/bin/env bash
# The local API's front under load, the agent against nginx (one worker, the same 16-byte
# body) in the same run:
# 1. CPU per liveness request: wrk -t2 -c64 for DURATION seconds (default 10) in
#    alternating rounds (ROUNDS, default 3); the CPU is the server process's user and
#    system time (all its threads) over the round, divided by the requests wrk counted.
#    nginx runs without and with its access log (the agent logs every request).
# 2. Held connections: held_clients with HELD connections (default "300 1000"; half idle,
#    half trickling a header a second) while a probe on a new connection every 10 ms times
#    liveness: p50, p99, worst, failures and 503 refusals.
# 3. Threads and resident memory: the agent's at rest, under the held connections, and its
#    threads 10 s after.
# BASE_AGENT=path/to/tarnwick-agent runs the same figures for a second agent binary (an
# earlier build) beside this one.
# Needs wrk and nginx (apt-get install wrk nginx-light).
# Usage: bench/api/run_front_bench.sh   (TARNWICK_BENCH_BUILD_DIR, default build-bench;
#   TARNWICK_BENCH_NO_BUILD=1 uses the build as it is)
set -euo pipefail
cd "$(dirname "$0")/../.."
duration=${DURATION:-10}
rounds=${ROUNDS:-3}
held_counts=${HELD:-300 1000}
build=${TARNWICK_BENCH_BUILD_DIR:-build-bench}
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] ||
    { echo "$tool is not installed (apt-get install wrk nginx-light)"; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
if [[ -z ${TARNWICK_BENCH_NO_BUILD:-} ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_TESTS=OFF \
    -DTARNWICK_BUILD_BENCH=ON >/dev/null
  nice -n 10 cmake --build "$build" -j "${TARNWICK_JOBS:-2}" --target tarnwick-agent \
    tarnwick-platform-simulator held_clients >/dev/null
fi
held_tool="$build/bench/api/held_clients"

source scripts/background.sh
start_work tarnwick-front-bench
ulimit -n "$(ulimit -Hn)"

start_simulator "$build"

declare -A port pid
start_agent() {  # start_agent NAME BINARY
  local name=$1 bin=$2
  port[$name]=$(free_port)
  mkdir -p "$work/$name/var" "$work/$name/root"
  TARNWICK_DEVICE_TOKEN=t "$bin" --tarnwick-api-url "http://127.0.0.1:$sim_port" \
    --vardir "$work/$name/var" --storage-root "$work/$name/root" --port "${port[$name]}" \
    --listen-address 127.0.0.1 --disable-prometheus --primary-site-mode hosted \
    2>/dev/null &
  pid[$name]=$!
  pids+=($!)
}
servers=(agent)
start_agent agent "$build/src/runtime/tarnwick-agent"
if [[ -n ${BASE_AGENT:-} ]]; then
  servers+=(base)
  start_agent base "$BASE_AGENT"
fi

# nginx twice: without an access log, and with the access log of its default configuration
# (one line per request to a file, as the agent writes one "new request" line per request).
start_nginx() {  # start_nginx NAME ACCESS_LOG_DIRECTIVE
  local name=$1
  port[$name]=$(free_port)
  mkdir -p "$work/$name"
  cat >"$work/$name/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/$name/nginx.pid;
error_log $work/$name/error.log;
events { worker_connections 4096; }
http {
  $2
  client_body_temp_path $work/$name;
  proxy_temp_path $work/$name;
  fastcgi_temp_path $work/$name;
  uwsgi_temp_path $work/$name;
  scgi_temp_path $work/$name;
  server {
    listen 127.0.0.1:${port[$name]};
    location = /v1/liveness {
      default_type application/json;
      return 200 '{"status": "ok"}';
    }
  }
}
CONF
  "$nginx_bin" -c "$work/$name/nginx.conf" -p "$work/$name" &
  pid[$name]=$!
  pids+=($!)
  servers+=("$name")
}
start_nginx nginx "access_log off;"
start_nginx nginx-logged "access_log $work/nginx-logged/access.log;"

for s in "${servers[@]}"; do
  for _ in $(seq 1 100); do
    curl -fsS "http://127.0.0.1:${port[$s]}/v1/liveness" >/dev/null 2>&1 && break
    sleep 0.1
  done
done

# CPU ticks of a process and its children (nginx's worker is the master's child).
ticks() {
  local total=0 p
  for p in $1 $(pgrep -P "$1" || true); do
    read -r -a f <"/proc/$p/stat"
    total=$((total + f[13] + f[14]))
  done
  echo "$total"
}
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
resident() { awk '/^VmRSS:/ {printf "%.1f MiB", $2 / 1024}' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)

declare -A us
for s in "${servers[@]}"; do us[$s]=""; done
for r in $(seq 1 "$rounds"); do
  line="round $r:"
  for s in "${servers[@]}"; do
    t0=$(ticks "${pid[$s]}")
    n=$(wrk -t2 -c64 -d"${duration}s" "http://127.0.0.1:${port[$s]}/v1/liveness" |
      awk '/requests in/ {print $1}')
    t1=$(ticks "${pid[$s]}")
    per=$(python3 -c "print(f'{($t1 - $t0) / $hz / $n * 1e6:.1f}')")
    us[$s]+="$per "
    line+=" $s $per us/request ($n requests)"
  done
  echo "$line"
done
args=()
for s in "${servers[@]}"; do args+=("$s=${us[$s]}"); done
python3 - "${args[@]}" <<'PY'
import statistics, sys
med = {}
for a in sys.argv[1:]:
    name, vals = a.split("=")
    med[name] = statistics.median(float(x) for x in vals.split())
line = "median CPU per liveness request: " + ", ".join(f"{k} {v:.1f} us" for k, v in med.items())
rounds = {}
for a in sys.argv[1:]:
    name, vals = a.split("=")
    rounds[name] = [float(x) for x in vals.split()]
for k in med:
    if not k.startswith("nginx"):
        line += f"; {k}/nginx {med[k] / med['nginx']:.2f}x"
        line += f", {k}/nginx-logged {med[k] / med['nginx-logged']:.2f}x"
print(line)
# Each round's servers ran one after the other: the ratio within a round, round by round.
for k in med:
    if not k.startswith("nginx"):
        for base in ("nginx", "nginx-logged"):
            per = [a / b for a, b in zip(rounds[k], rounds[base])]
            print(f"{k}/{base} by round: " + " ".join(f"{r:.2f}x" for r in per))
PY

for s in "${servers[@]}"; do
  [[ $s == nginx* ]] && continue
  sleep 6  # the wrk workers' idle time passes
  echo "$s threads at rest: $(threads "${pid[$s]}"), $(resident "${pid[$s]}") resident"
  for held in $held_counts; do
    half=$((held / 2))
    "$held_tool" "${port[$s]}" "$half" "$((held - half))" 20 >"$work/held.out" &
    hp=$!
    sleep 10
    during="$(threads "${pid[$s]}") threads, $(resident "${pid[$s]}") resident"
    wait "$hp"
    echo "$s: $(cat "$work/held.out"); $during while held"
  done
  sleep 10
  echo "$s threads 10 s after: $(threads "${pid[$s]}")"
done
