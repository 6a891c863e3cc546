#!/usr/bin/env bash
# Starts or stops the local Azurite blob services the Azure store tests run against.
#   azurite.sh start STATE_DIR   two services on free loopback ports, data in a temp dir:
#                                plain HTTP (SharedKey) and HTTPS with a self-signed
#                                certificate and bearer tokens checked (--oauth basic);
#                                writes STATE_DIR/azurite.env for the tests.
#   azurite.sh stop STATE_DIR    stops them by PID and removes their data.
# With TARNWICK_SKIP_PEERS=1, start does nothing and the tests skip.
# Azurite comes from tools/azurite (npm ci --prefix tools/azurite).
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$here/tools/azurite/node_modules/.bin/azurite-blob"
cmd="${1:-}"
state="${2:-}"
[ -n "$cmd" ] && [ -n "$state" ] || { echo "usage: $0 start|stop STATE_DIR" >&2; exit 2; }
env_file="$state/azurite.env"

stop() {
  [ -f "$env_file" ] || return 0
  # shellcheck disable=SC1090
  . "$env_file"
  for pid in ${AZURITE_PIDS:-}; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in ${AZURITE_PIDS:-}; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  [ -n "${AZURITE_DATA:-}" ] && rm -rf "$AZURITE_DATA"
  rm -f "$env_file"
}

# Waits for "successfully listens on URL" in a log and prints the port.
wait_port() {
  local log="$1" pid="$2"
  for _ in $(seq 300); do
    if grep -q "successfully listens on" "$log" 2>/dev/null; then
      grep -o "listens on [a-z]*://127.0.0.1:[0-9]*" "$log" | head -1 | sed 's/.*://'
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "azurite did not start; its output:" >&2
  cat "$log" >&2
  return 1
}

case "$cmd" in
  start)
    if [ "${TARNWICK_SKIP_PEERS:-}" = "1" ]; then
      echo "TARNWICK_SKIP_PEERS=1: not starting Azurite"
      exit 0
    fi
    if [ ! -x "$bin" ]; then
      echo "Azurite is not installed: run 'npm ci --prefix tools/azurite' (or set TARNWICK_SKIP_PEERS=1)" >&2
      exit 1
    fi
    command -v node >/dev/null || { echo "node is not installed" >&2; exit 1; }
    stop
    mkdir -p "$state"
    data="$(mktemp -d /tmp/tarnwick-azurite.XXXXXX)"
    mkdir -p "$data/http" "$data/https"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$data/key.pem" -out "$data/cert.pem" \
      -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1
    common=(--disableTelemetry --silent --blobHost 127.0.0.1 --blobPort 0)
    setsid "$bin" "${common[@]}" --location "$data/http" \
      </dev/null >"$data/http.log" 2>&1 &
    pid_http=$!
    setsid "$bin" "${common[@]}" --location "$data/https" --cert "$data/cert.pem" \
      --key "$data/key.pem" --oauth basic </dev/null >"$data/https.log" 2>&1 &
    pid_https=$!
    cat >"$env_file" <<EOT
AZURITE_PIDS="$pid_http $pid_https"
AZURITE_DATA="$data"
EOT
    port_http="$(wait_port "$data/http.log" "$pid_http")" || { stop; exit 1; }
    port_https="$(wait_port "$data/https.log" "$pid_https")" || { stop; exit 1; }
    cat >>"$env_file" <<EOT
AZURITE_HTTP_URL="http://127.0.0.1:$port_http/devstoreaccount1"
AZURITE_HTTPS_URL="https://127.0.0.1:$port_https/devstoreaccount1"
AZURITE_CA="$data/cert.pem"
EOT
    echo "azurite: http on $port_http, https on $port_https"
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: $0 start|stop STATE_DIR" >&2
    exit 2
    ;;
esac
