#!/usr/bin/env bash
# Cross-builds the Windows program and its tests, then runs them under Wine
# on a private Xvfb: the test programs through CTest, and the program itself
# driven from Linux (window, a click on 开始发送, frames on 127.0.0.1:5001,
# close). The Wine prefix lives in build/windows/wineprefix; only the X
# server and the Wine server started here are stopped at the end.
# Usage: scripts/test-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

source scripts/packages.sh
source scripts/script-helpers.sh
need_packages wine wine64 xvfb xauth fonts-noto-cjk

# The native client that checks the Windows program from outside.
cmake --preset release >/dev/null
cmake --build build/release --target windows_exe_tests
bash scripts/build-windows.sh --tests -DPC_WINE_SMOKE_TEST="$root/build/release/tests/windows_exe_tests"

# The screen the capture tests expect is 1920x1080, as start_wine's is.
start_wine "$root/build/windows/wineprefix"
# Wine lists the machine's own fonts (fonts-noto-cjk) in the system's font
# table, where the program finds its CJK font when none of the usual Windows
# ones is in the font folder.

cd build/windows/app
ctest -j2 --output-on-failure --timeout 300
