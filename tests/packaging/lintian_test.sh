#!/usr/bin/env bash
# lintian finds no error and no warning in the Debian package of this build tree. The
# package is built stripped and gzip-compressed, as a release package is (the test tree is
# a debug build); the FORTIFY check, which needs an optimised build, reports at the info
# level only. Skipped (77) without cpack or lintian.
# Usage: lintian_test.sh BUILD_DIR
set -euo pipefail
build=$1
for tool in cpack lintian; do
  command -v "$tool" >/dev/null || { echo "$tool not available"; exit 77; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" -D CPACK_STRIP_FILES=ON \
  -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log"
  exit 1
}
debs=("$out"/tarnwick-agent_*.deb)
[ -f "${debs[0]}" ] || { echo "no package written"; cat "$out/cpack.log"; exit 1; }
lintian --no-tag-display-limit "${debs[0]}" >"$out/lintian.txt" 2>&1 || true
if grep -E '^(E|W): ' "$out/lintian.txt"; then
  exit 1
fi
echo "lintian: no errors or warnings"
