#!/usr/bin/env bash
# cpack -G DEB builds the package; its contents list the executables, the unit, the
# sysusers.d entry, the example environment file and the docs; the dependencies come from
# the linked shared libraries; the unit starts /usr/bin/tarnwick-agent; the maintainer
# scripts never enable or start the service.
# Usage: deb_test.sh BUILD_DIR
set -euo pipefail
build=$1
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
  ./usr/share/doc/tarnwick-agent/agent.env.example \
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

depends=$(dpkg-deb --field "$deb" Depends)
for lib in libsqlite3-0 libcurl4 libssl3 libzstd1 liblz4-1; do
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
if grep -Eq 'systemctl +(enable|start|restart)' "$out/control/postinst"; then
  echo "postinst must not enable or start the service"
  fail=1
fi
exit $fail
