#!/usr/bin/env bash
# cmake --install into a staging folder yields the executables, the unit (naming the
# installed binary), the sysusers.d entry, the example environment file and the docs; the
# installed programs print the project's version.
# Usage: install_test.sh BUILD_DIR AGENT_BINARY VERSION
set -euo pipefail
build=$1
want_version=$3
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

cmake --install "$build" --prefix "$stage" >/dev/null

fail=0
expect() {
  if [ ! -e "$stage/$1" ]; then
    echo "missing: $1"
    fail=1
  fi
}
expect bin/tarnwick-agent
expect bin/tarnwick-summarize
expect lib/systemd/system/tarnwick-agent.service
expect lib/sysusers.d/tarnwick-agent.conf
expect share/tarnwick-agent/agent.env.example
for f in operator-guide.md options.md logging.md metrics.md \
  grafana-dashboard.json storage-providers.md watch-mode.md; do
  expect "share/doc/tarnwick-agent/$f"
done
if [ -e "$stage/bin/tarnwick-platform-simulator" ]; then
  echo "the platform simulator must not be installed"
  fail=1
fi
[ -x "$stage/bin/tarnwick-agent" ] || { echo "tarnwick-agent is not executable"; fail=1; }

unit=$stage/lib/systemd/system/tarnwick-agent.service
if ! grep -qx "ExecStart=$stage/bin/tarnwick-agent --vardir=%S/tarnwick-agent" "$unit"; then
  echo "the unit does not start the installed binary:"
  grep '^ExecStart=' "$unit" || true
  fail=1
fi
if grep -q '@TARNWICK_[A-Z]*@' "$unit"; then
  echo "unreplaced placeholder in the unit:"
  grep '@TARNWICK_[A-Z]*@' "$unit"
  fail=1
fi
for program in tarnwick-agent tarnwick-summarize; do
  version=$("$stage/bin/$program" --version)
  if [ "$version" != "$want_version" ]; then
    echo "installed $program --version printed '$version', not $want_version"
    fail=1
  fi
done
exit $fail
