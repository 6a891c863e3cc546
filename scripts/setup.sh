#!/usr/bin/env bash
# Installs everything the build, the tests and the tools need on Debian 12.
# Idempotent: packages already present are not reinstalled, and the package lists are
# only refreshed when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config g++ clang clang-format libclang-rt-14-dev
  # libraries
  libsqlite3-dev libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libre2-dev
  libssl-dev libzstd-dev liblz4-dev libsystemd-dev libisal-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev prometheus curl python3
  # recording fixtures (regeneration) and fuzz seeds
  zstd lz4 python3-rosbag python3-std-msgs python3-rosgraph-msgs
  # S3 stores: XML answers, and the local S3 gateway the store tests run against
  libexpat1-dev uuid-runtime radosgw ceph-mon ceph-osd ceph-common openssl util-linux
  # packaging: package dependencies (dpkg-shlibdeps), the service unit check, the package
  # check, the maintainer scripts' helpers, and the journal the journal test starts
  dpkg-dev systemd lintian init-system-helpers groff-base
  # the container image test: podman with runc, and debootstrap for its Debian base
  podman runc conmon debootstrap
  # full disks and wrong clocks: small ext4 file systems (mkfs, debugfs) and a shifted clock
  e2fsprogs mount faketime libfaketime
  # the status page's tests: headless Chromium and its WebDriver
  chromium chromium-driver
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# Node.js runs the local Azure Blob server the Azure store tests use (the machine image may
# bring its own Node.js; Debian's is used otherwise).
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
cd "$(dirname "$0")/.."
if [ ! -x tools/azurite/node_modules/.bin/azurite-blob ]; then
  npm ci --prefix tools/azurite --no-audit --no-fund --loglevel=error
fi
echo "setup: all packages present"
