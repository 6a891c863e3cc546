#!/usr/bin/env bash
# systemd-analyze verify accepts the unit as the install step writes it. Skipped (77) when
# systemd-analyze is missing or cannot run in this environment.
# Usage: unit_verify_test.sh BUILD_DIR AGENT_BINARY
set -euo pipefail
build=$1
agent=$(realpath "$2")
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not available"; exit 77; }
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

# Only the unit writer runs; the unit's ExecStart then points at the built agent.
cmake -DCMAKE_INSTALL_PREFIX="$prefix" -P "$build/InstallUnit.cmake" >/dev/null
mkdir -p "$prefix/bin"
ln -s "$agent" "$prefix/bin/tarnwick-agent"
unit=$prefix/lib/systemd/system/tarnwick-agent.service

if ! systemd-analyze --version >/dev/null 2>&1; then
  echo "systemd-analyze cannot run here"
  exit 77
fi
# Without a running systemd, verify cannot resolve the dependencies on other units; those
# messages are not about this unit.
log=$prefix/verify.log
status=0
SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$unit" >"$log" 2>&1 || status=$?
problems=$(grep -v -e 'network-online.target' -e 'multi-user.target' \
  -e 'Failed to connect to' -e 'System has not been booted with systemd' "$log" || true)
if [ -n "$problems" ]; then
  cat "$log"
  exit 1
fi
if [ $status -ne 0 ] && [ -z "$problems" ]; then
  echo "verify failed only on units outside this package:"
  cat "$log"
fi
exit 0
