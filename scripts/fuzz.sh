#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each on a copy of its seed corpus
# (fuzz/corpus/) for FUZZ_SECONDS (default 60). A crash, a leak, an input
# that needs more than 1 GiB or takes more than 10 s is a finding: the run
# fails and libFuzzer leaves the input in build/fuzz/ (crash-*, oom-*,
# timeout-*, in build/fuzz/fuzz/), to be made a regression test.
# Usage: scripts/fuzz.sh [target ...]   (default: fuzz_read_frame fuzz_decode fuzz_http_request)
set -euo pipefail
cd "$(dirname "$0")/.."
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(fuzz_read_frame fuzz_decode fuzz_http_request)
seconds="${FUZZ_SECONDS:-60}"

cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target "${targets[@]}"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for t in "${targets[@]}"; do
  seeds="$PWD/fuzz/corpus/${t#fuzz_}"
  work="$PWD/build/fuzz/corpus-${t#fuzz_}"
  mkdir -p "$work"
  echo "=== $t: ${seconds} s ==="
  status=0
  (cd build/fuzz/fuzz && "./$t" -max_total_time="$seconds" -rss_limit_mb=1024 -timeout=10 -max_len=65536 \
    -print_final_stats=1 "$work" "$seeds" >"../$t.log" 2>&1) || status=$?
  grep -E "^(Done|stat::|==[0-9]+==|SUMMARY|artifact_prefix)" "build/fuzz/$t.log" | grep -v "^stat::\(number_of_executed\|new_units\)_x" || true
  if [ "$status" -ne 0 ] || ls build/fuzz/fuzz/crash-* build/fuzz/fuzz/oom-* build/fuzz/fuzz/timeout-* \
    build/fuzz/fuzz/leak-* >/dev/null 2>&1; then
    echo "$t: a finding (exit $status); see build/fuzz/$t.log and build/fuzz/fuzz/" >&2
    tail -40 "build/fuzz/$t.log" >&2
    exit 1
  fi
done
