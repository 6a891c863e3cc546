#!/usr/bin/env bash
# The container image as an operator builds and runs it, with podman: the Dockerfile built
# on a Debian 12 base made with debootstrap and imported locally (no image registry is
# reached), then run against the platform simulator with its state and recordings on the
# host: liveness, a registration, /metrics with the project's version in build_info, the
# image's health check and version label, and the state surviving a restart of the
# container. Podman keeps its own storage (vfs driver, runc, cgroupfs, file events: what
# this kind of host allows) under the cache folder (/var/cache/tarnwick-container, or
# TARNWICK_CONTAINER_CACHE), so the base image and the two package stages are made once per
# content of the Dockerfile (its hash names them) and the compile runs each time; the
# image and the compile's layers are removed at the end. Prints how long each step took.
# Usage: scripts/container_test.sh SIMULATOR_BINARY
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
sim=$(realpath "$1")
for tool in podman runc debootstrap curl; do
  command -v "$tool" >/dev/null || { echo "container test: $tool is not installed"; exit 1; }
done
cache=${TARNWICK_CONTAINER_CACHE:-/var/cache/tarnwick-container}
mkdir -p "$cache"
work=$(mktemp -d)
name=tarnwick-ci-$$
pids=()
pod=(podman --root "$cache/storage" --runroot "$cache/run" --storage-driver vfs --runtime runc
  --cgroup-manager cgroupfs --events-backend file)
cleanup() {
  "${pod[@]}" rm -f -t 0 "$name" >/dev/null 2>&1 || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
began=$SECONDS
step() { echo "== container: $1 ($((SECONDS - began)) s so far)"; }
version=$(sed -n 's/^project(tarnwick_agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
# Podman's default limits of open files and processes ask for more than this host allows
# (raising a limit needs CAP_SYS_RESOURCE, which the sandbox withholds): the builds get the
# host's hard limit of open files, the containers that and the largest process limit the
# runtime can set, found below once the base image exists.
nofile=$(ulimit -Hn)
build_ulimits=(--ulimit "nofile=$nofile:$nofile")

# 1. The base image: Debian 12 (minbase) from the same mirror apt uses.
suite=bookworm
variant=minbase
key=$( (cat Dockerfile; echo "$suite $variant") | sha256sum | cut -c1-16)
base=localhost/tarnwick-debian-base:$key
if ! "${pod[@]}" image exists "$base"; then
  step "making the Debian base with debootstrap"
  mirror=$(sed -n 's/^URIs: *\([^ ]*debian\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null |
    head -1)
  debootstrap --variant="$variant" "$suite" "$work/rootfs" "${mirror:-http://deb.debian.org/debian}" \
    >"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log"; exit 1; }
  tar --numeric-owner -C "$work/rootfs" -c . | "${pod[@]}" import - "$base" >/dev/null
  rm -rf "$work/rootfs"
  # Earlier bases and package stages go with their layers.
  "${pod[@]}" images --format '{{.Repository}}:{{.Tag}}' |
    grep -E '^localhost/tarnwick-(debian-base|build-deps|runtime-deps):' | grep -v ":$key\$" |
    xargs -r "${pod[@]}" rmi -f >/dev/null 2>&1 || true
fi
"${pod[@]}" tag "$base" docker.io/library/debian:bookworm docker.io/library/debian:bookworm-slim
ulimits=()
for nproc in $(ulimit -Hu) 65536 32768 16384 8192 4096; do
  if "${pod[@]}" run --rm --network none "${build_ulimits[@]}" --ulimit "nproc=$nproc:$nproc" \
    "$base" true >/dev/null 2>&1; then
    ulimits=("${build_ulimits[@]}" --ulimit "nproc=$nproc:$nproc")
    break
  fi
done
[ ${#ulimits[@]} -gt 0 ] || { echo "container test: no process limit that runc can set"; exit 1; }
echo "container limits: nofile $nofile, nproc $nproc"

# 2. The image, from the Dockerfile as it stands. The two package stages are kept by name
# (and so survive the pruning at the end); the full build then finds them in the cache.
for stage in build-deps runtime-deps; do
  if ! "${pod[@]}" image exists "localhost/tarnwick-$stage:$key"; then
    step "building the $stage stage"
    "${pod[@]}" build --pull=never --network host --format docker "${build_ulimits[@]}" \
      --layers --target "$stage" -t "localhost/tarnwick-$stage:$key" . >"$work/$stage.log" 2>&1 || {
      tail -40 "$work/$stage.log"
      exit 1
    }
  fi
done
step "building the image"
"${pod[@]}" build --pull=never --network host --format docker "${build_ulimits[@]}" \
  --build-arg TARNWICK_VERSION="$version" --build-arg JOBS="${TARNWICK_JOBS:-2}" \
  --layers -t localhost/tarnwick-agent:ci . >"$work/build.log" 2>&1 || {
  tail -40 "$work/build.log"
  exit 1
}
fail=0
label=$("${pod[@]}" image inspect --format '{{index .Labels "org.opencontainers.image.version"}}' \
  localhost/tarnwick-agent:ci)
[ "$label" = "$version" ] || { echo "image version label '$label', not $version"; fail=1; }
health=$("${pod[@]}" image inspect --format '{{.HealthCheck}}' localhost/tarnwick-agent:ci)
[[ $health == *liveness* ]] || { echo "the image has no health check: $health"; fail=1; }
printed=$("${pod[@]}" run --rm --network host "${ulimits[@]}" localhost/tarnwick-agent:ci --version \
  2>>"$work/podman.log")
[ "$printed" = "$version" ] || { echo "the image's agent prints '$printed', not $version"; fail=1; }

# 3. The agent in the container against the simulator on the host.
step "running the image"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
"$sim" --port 0 --device-token dev-token --device-name robot-1 >"$work/sim.port" 2>"$work/sim.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/sim.port" ] && break; sleep 0.05; done
sim_port=$(head -1 "$work/sim.port")
port=$(free_port)
metrics_port=$(free_port)
mkdir -p "$work/state" "$work/recordings"
cp tests/summary/fixtures/zstd_chunks.mcap "$work/recordings/run.mcap"
chown -R 10001:10001 "$work/state" "$work/recordings"
run_agent() {
  # The health check runs when asked (below): its timer would need systemd.
  "${pod[@]}" run -d --name "$name" --network host "${ulimits[@]}" --health-interval disable \
    -e TARNWICK_DEVICE_TOKEN=dev-token -e TARNWICK_API_URL="http://127.0.0.1:$sim_port" \
    -e PRIMARY_SITE_MODE=hosted -e PORT="$port" -e PROMETHEUS_PORT="$metrics_port" \
    -e LISTEN_ADDRESS=127.0.0.1 -e PROMETHEUS_LISTEN_ADDRESS=127.0.0.1 \
    -v "$work/state:/var/lib/tarnwick-agent" -v "$work/recordings:/data/recordings" \
    localhost/tarnwick-agent:ci >/dev/null 2>>"$work/podman.log"
}
live() {
  for _ in $(seq 300); do
    curl -fsS -o /dev/null "http://127.0.0.1:$port/v1/liveness" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no liveness answer"
  "${pod[@]}" logs "$name" | tail -20
  return 1
}
run_agent
live
status=$(curl -s -o "$work/post.json" -w '%{http_code}' -H 'Content-Type: application/json' \
  -d '{"path":"run.mcap"}' "http://127.0.0.1:$port/v1/recordings")
[ "$status" = 200 ] || { echo "registration answered $status: $(cat "$work/post.json")"; fail=1; }
curl -fsS "http://127.0.0.1:$metrics_port/metrics" >"$work/metrics.txt"
grep -qx "build_info{version=\"$version\"} 1" "$work/metrics.txt" ||
  { echo "/metrics lacks build_info for $version"; fail=1; }
grep -q '^recordings_indexed 1$' "$work/metrics.txt" || { echo "/metrics: nothing indexed"; fail=1; }
"${pod[@]}" healthcheck run "$name" >/dev/null || { echo "the health check fails"; fail=1; }

# 4. The state survives a restart of the container.
step "restarting the container"
"${pod[@]}" restart -t 5 "$name" >/dev/null 2>>"$work/podman.log"
live
listing=$(curl -fsS "http://127.0.0.1:$port/v1/recordings")
[[ $listing == *'"path":"run.mcap"'* ]] || { echo "after the restart the index lists: $listing"; fail=1; }
"${pod[@]}" healthcheck run "$name" >/dev/null || { echo "the health check fails after the restart"; fail=1; }
"${pod[@]}" rm -f -t 5 "$name" >/dev/null 2>>"$work/podman.log"
# The image itself is made anew by the next run: it and the compile's layers go, the base
# and the package stages stay (a few hundred MB each with vfs).
"${pod[@]}" rmi localhost/tarnwick-agent:ci >/dev/null 2>&1 || true
"${pod[@]}" image prune -f >/dev/null 2>&1 || true
step "done"
echo "container test: $([ $fail = 0 ] && echo passed || echo FAILED) in $((SECONDS - began)) s"
exit $fail
