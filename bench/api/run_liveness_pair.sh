#!/usr/bin/env bash
# GET /v1/liveness under wrk (64 connections, DURATION seconds, default 10), the agent
# against nginx with one worker answering the same body with the same headers, in
# alternating rounds (ROUNDS, default 3) on loopback; prints each round, the medians and
# the ratio agent/nginx. Needs wrk and nginx (apt-get install wrk nginx-light).
# Usage: bench/api/run_liveness_pair.sh   (TARNWICK_BENCH_BUILD_DIR, default build-bench;
#   TARNWICK_BENCH_NO_BUILD=1 uses the build as it is)
set -euo pipefail
cd "$(dirname "$0")/../.."
duration=${DURATION:-10}
rounds=${ROUNDS:-3}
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
    tarnwick-platform-simulator >/dev/null
fi

source scripts/background.sh
start_work tarnwick-liveness-bench

mkfifo "$work/sim.port"
"$build/tools/platform_simulator/tarnwick-platform-simulator" --port 0 --device-token t \
  >"$work/sim.port" 2>/dev/null &
pids+=($!)
read -r sim_port <"$work/sim.port"

agent_port=$(free_port)
mkdir -p "$work/var" "$work/root"
TARNWICK_DEVICE_TOKEN=t "$build/src/runtime/tarnwick-agent" --tarnwick-api-url \
  "http://127.0.0.1:$sim_port" --vardir "$work/var" --storage-root "$work/root" \
  --port "$agent_port" --listen-address 127.0.0.1 --disable-prometheus \
  --primary-site-mode hosted 2>>"$work/agent.log" &
pids+=($!)

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /v1/liveness {
      default_type application/json;
      return 200 '{"status": "ok"}';
    }
  }
}
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)

for port in "$agent_port" "$nginx_port"; do
  for _ in $(seq 1 100); do
    curl -fsS "http://127.0.0.1:$port/v1/liveness" >/dev/null 2>&1 && break
    sleep 0.1
  done
done

rate() {  # rate PORT: requests per second over the run
  wrk -t1 -c64 -d"${duration}s" "http://127.0.0.1:$1/v1/liveness" |
    awk '/^Requests\/sec/ {print $2}'
}
agent=() nginx=()
for r in $(seq 1 "$rounds"); do
  a=$(rate "$agent_port")
  n=$(rate "$nginx_port")
  agent+=("$a")
  nginx+=("$n")
  echo "round $r: agent $a req/s, nginx $n req/s"
done
python3 - "${agent[*]}" "${nginx[*]}" <<'PY'
import statistics, sys
a = [float(x) for x in sys.argv[1].split()]
n = [float(x) for x in sys.argv[2].split()]
ma, mn = statistics.median(a), statistics.median(n)
print(f"median: agent {ma:.0f} req/s, nginx (one worker) {mn:.0f} req/s, ratio {ma / mn:.2f}x")
PY
