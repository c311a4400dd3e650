#!/usr/bin/env bash
# Installs everything (Debian 12 packages), builds the release and starts
# the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
cmake --preset release >/dev/null
cmake --build build/release --target pc_client
exec build/release/pc_client
