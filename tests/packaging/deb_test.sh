#!/usr/bin/env bash
# cpack -G DEB builds the package; its contents list the executables, the unit, the
# sysusers.d entry, the example environment file and the docs; the dependencies come from
# the linked shared libraries; the unit starts /usr/bin/tarnwick-agent; the maintainer
# scripts never enable or start the service, reach systemd only the way debhelper's do, and
# restart a running agent on an upgrade; purge deletes the configuration and state and
# never a recording, remove keeps everything.
# The package's version is the project's.
# Usage: deb_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
want_version=$2
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "$tool not available"; exit 77; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# zstd is much quicker than the default on the large test build; only the listing matters.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" \
  -D CPACK_DEBIAN_COMPRESSION_TYPE=zstd >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log"
  exit 1
}
debs=("$out"/tarnwick-agent_*.deb)
[ -f "${debs[0]}" ] || { echo "no package written"; cat "$out/cpack.log"; exit 1; }
deb=${debs[0]}

fail=0
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for f in ./usr/bin/tarnwick-agent ./usr/bin/tarnwick-summarize \
  ./usr/lib/systemd/system/tarnwick-agent.service ./usr/lib/sysusers.d/tarnwick-agent.conf \
  ./usr/share/tarnwick-agent/agent.env.example ./usr/share/man/man1/tarnwick-agent.1.gz \
  ./usr/share/man/man1/tarnwick-summarize.1.gz ./usr/share/doc/tarnwick-agent/copyright \
  ./usr/share/doc/tarnwick-agent/changelog.gz \
  ./usr/share/doc/tarnwick-agent/operator-guide.md ./usr/share/doc/tarnwick-agent/options.md \
  ./usr/share/doc/tarnwick-agent/grafana-dashboard.json; do
  if ! grep -qx -- "$f" <<<"$contents"; then
    echo "not in the package: $f"
    fail=1
  fi
done
if grep -q 'simulator' <<<"$contents"; then
  echo "the platform simulator must not be packaged"
  fail=1
fi

version=$(dpkg-deb --field "$deb" Version)
if [ "$version" != "$want_version" ]; then
  echo "package version $version, not the project's $want_version"
  fail=1
fi
if [ "$deb" != "$out/tarnwick-agent_${want_version}_$(dpkg --print-architecture).deb" ]; then
  echo "package file named $(basename "$deb")"
  fail=1
fi
depends=$(dpkg-deb --field "$deb" Depends)
for lib in libsqlite3-0 libcurl4 libssl3 libzstd1 liblz4-1 libsystemd0 libisal2 init-system-helpers; do
  if ! grep -q "$lib" <<<"$depends"; then
    echo "Depends lacks $lib: $depends"
    fail=1
  fi
done

dpkg-deb -x "$deb" "$out/root"
if ! grep -qx 'ExecStart=/usr/bin/tarnwick-agent --vardir=%S/tarnwick-agent' \
  "$out/root/usr/lib/systemd/system/tarnwick-agent.service"; then
  echo "the packaged unit does not start /usr/bin/tarnwick-agent"
  fail=1
fi
dpkg-deb -e "$deb" "$out/control"
for script in postinst prerm postrm; do
  [ -x "$out/control/$script" ] || { echo "missing maintainer script $script"; fail=1; }
done
if grep -Eq '(systemctl|deb-systemd-invoke) +(enable|start|restart)' "$out/control/postinst"; then
  echo "postinst must not enable or start the service"
  fail=1
fi
# systemctl only for daemon-reload; everything else through deb-systemd-helper/-invoke.
if grep -h 'systemctl' "$out/control/postinst" "$out/control/prerm" "$out/control/postrm" |
  grep -v '^ *#' | grep -v 'systemctl --system daemon-reload' | grep -q .; then
  echo "a maintainer script calls systemctl directly"
  fail=1
fi

# The scripts' service calls, run against stubs in a mount namespace of their own where
# /run/systemd/system exists (as on a booted system): try-restart on an upgrade only.
if command -v unshare >/dev/null && unshare --mount true 2>/dev/null; then
  mkdir -p "$out/stubs"
  for tool in systemctl deb-systemd-invoke deb-systemd-helper systemd-sysusers; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$out" >"$out/stubs/$tool"
    chmod +x "$out/stubs/$tool"
  done
  run_script() {
    : >"$out/calls"
    unshare --mount sh -c 'mount -t tmpfs none /run && mkdir -p /run/systemd/system &&
      PATH="$0:$PATH" exec sh "$@"' "$out/stubs" "$out/control/$1" "${@:2}"
  }
  run_script postinst configure ""
  if grep -q 'deb-systemd-invoke' "$out/calls"; then
    echo "a first install touched the service: $(cat "$out/calls")"
    fail=1
  fi
  run_script postinst configure 1.1.0
  if ! grep -qx 'deb-systemd-invoke try-restart tarnwick-agent.service' "$out/calls"; then
    echo "an upgrade does not try-restart the agent: $(cat "$out/calls")"
    fail=1
  fi
  run_script prerm upgrade 1.3.0
  if grep -q 'stop' "$out/calls"; then
    echo "prerm stops the agent on an upgrade: $(cat "$out/calls")"
    fail=1
  fi
  run_script prerm remove
  if ! grep -qx 'deb-systemd-invoke stop tarnwick-agent.service' "$out/calls"; then
    echo "prerm remove does not stop the agent: $(cat "$out/calls")"
    fail=1
  fi
else
  echo "no mount namespace here: the service calls of the scripts are not run"
fi

# remove and purge, in a root of their own (DPKG_ROOT, as dpkg gives it).
root=$out/target
mkdir -p "$root/etc/tarnwick" "$root/var/lib/tarnwick-agent/uploads" \
  "$root/var/lib/tarnwick-agent/recordings" "$root/srv/tarnwick/recordings"
for f in etc/tarnwick/agent.env etc/tarnwick/device-token var/lib/tarnwick-agent/controller.db \
  var/lib/tarnwick-agent/controller.db-wal var/lib/tarnwick-agent/controller.db-shm \
  var/lib/tarnwick-agent/controller.db-reserve \
  var/lib/tarnwick-agent/uploads/u1.json var/lib/tarnwick-agent/recordings/kept.mcap \
  srv/tarnwick/recordings/run.mcap; do
  echo x >"$root/$f"
done
DPKG_ROOT=$root PATH="$out/stubs:$PATH" sh "$out/control/postrm" remove
for f in etc/tarnwick/agent.env var/lib/tarnwick-agent/controller.db-wal \
  var/lib/tarnwick-agent/uploads/u1.json srv/tarnwick/recordings/run.mcap; do
  [ -e "$root/$f" ] || { echo "remove deleted $f"; fail=1; }
done
DPKG_ROOT=$root PATH="$out/stubs:$PATH" sh "$out/control/postrm" purge
for f in etc/tarnwick/agent.env etc/tarnwick/device-token etc/tarnwick \
  var/lib/tarnwick-agent/controller.db var/lib/tarnwick-agent/controller.db-wal \
  var/lib/tarnwick-agent/controller.db-shm var/lib/tarnwick-agent/controller.db-reserve \
  var/lib/tarnwick-agent/uploads; do
  [ ! -e "$root/$f" ] || { echo "purge left $f"; fail=1; }
done
for f in var/lib/tarnwick-agent/recordings/kept.mcap srv/tarnwick/recordings/run.mcap; do
  [ -e "$root/$f" ] || { echo "purge deleted the recording $f"; fail=1; }
done
exit $fail
