#!/usr/bin/env bash
# Makes a release, every file taking the version in CMakeLists.txt: the
# Debian package, the Windows installer and the portable Windows zip, copied
# into dist/.
# Usage: scripts/release.sh
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$(bash scripts/package-debian.sh | tail -n1)
bash scripts/package-windows.sh >/dev/null
rm -rf dist
mkdir -p dist
cp "$deb" build/windows/dist/* dist/
ls -l dist
