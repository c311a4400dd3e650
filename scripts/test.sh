#!/usr/bin/env bash
# Installs everything (Debian 12 packages), then builds and runs the whole
# test suite three times: a release build, under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer; then runs each
# fuzz target for a minute ("fuzz"); then cross-builds the Windows program
# and runs its tests under Wine, and checks its installer there ("windows");
# then installs, starts and removes the Debian package ("package").
# Usage: scripts/test.sh [preset ...]   (default: release asan tsan fuzz windows package)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh

presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(release asan tsan fuzz windows package)

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

status=0
for p in "${presets[@]}"; do
  echo "=== $p ==="
  if [ "$p" = windows ]; then
    bash scripts/test-windows.sh || status=1
    bash scripts/test-windows-installer.sh || status=1
    continue
  fi
  if [ "$p" = package ]; then
    bash scripts/test-debian-package.sh || status=1
    continue
  fi
  if [ "$p" = fuzz ]; then
    bash scripts/fuzz.sh || status=1
    continue
  fi
  cmake --preset "$p" >/dev/null
  cmake --build "build/$p"
  (cd "build/$p" && ctest -j2 --output-on-failure --timeout 300) || status=1
done
exit $status
