#!/usr/bin/env bash
# Builds the Debian package of the release build (CPack's DEB generator,
# dependencies from dpkg-shlibdeps, the version from CMakeLists.txt) and
# checks it with lintian; fails on any lintian error or warning. Prints the
# package's path last.
# Usage: scripts/package-debian.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh >/dev/null
source scripts/packages.sh
need_packages dpkg-dev lintian

cmake --preset release >/dev/null
cmake --build build/release --target pc_client package_files >/dev/null
version=$(build/release/pc_client --version | cut -d' ' -f2)
(cd build/release && cpack -G DEB >/dev/null)
deb=$PWD/build/release/pc-client_${version}_amd64.deb
lintian --fail-on error,warning "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error,warning "$deb" >/dev/null 2>&1
echo "$deb"
