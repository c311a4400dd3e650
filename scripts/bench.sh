#!/usr/bin/env bash
# Builds the release and runs the benchmarks on a private Xvfb: the capture
# pipeline step by step (Google Benchmark), then whole streaming senders
# (CPU per frame, process plus X server) beside an ffmpeg pipeline doing the
# same job. ffmpeg is installed for the comparison if missing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
source scripts/packages.sh
need_packages ffmpeg
cmake --preset release >/dev/null
cmake --build build/release --target capture_bench stream_bench loopback_bench window_bench still_bench
b=build/release/bench

$b/capture_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

echo "--- streaming, one loopback receiver ---"
$b/stream_bench --width 800 --quality 70 --interval-ms 33 --seconds 10
$b/stream_bench --width 800 --quality 70 --interval-ms 33 --seconds 10 --ffmpeg
echo "--- 1280/85 every 16 ms, sender pinned to one core ---"
$b/stream_bench --width 1280 --quality 85 --interval-ms 16 --seconds 10 --pin-cpu 0

echo "--- loopback: latency, then fan-out ---"
$b/loopback_bench latency --seconds 10
for n in 50 200 1000 1300; do $b/loopback_bench fanout --clients $n --seconds 8; done

echo "--- a room: healthy receivers beside idle and slow connections ---"
for n in 50 200; do
  for k in 0 20 200; do
    for s in 0 3; do $b/loopback_bench room --clients $n --idle $k --slow $s --seconds 8; done
  done
done
echo "--- the sender's own CPU: 1 against 50 receivers in another process, then 200 idle connections ---"
for n in 1 50 1 50; do $b/loopback_bench room --clients $n --no-app --seconds 8; done
$b/loopback_bench room --clients 1 --idle 200 --no-app --seconds 8

echo "--- browsers watching: their frame rate and first picture, then what they cost the sender (phases alternating) ---"
$b/loopback_bench room --clients 1 --no-app --browsers 10 --scene full --seconds 8
$b/loopback_bench browsers --scene full --pairs 12 --seconds 5
$b/loopback_bench browsers --scene full --pairs 12 --seconds 5 --browsers-one-thread

echo "--- what sending costs as the screen changes: the program against ffmpeg, rounds alternating ---"
$b/still_bench --rounds 5 --top --classroom

echo "--- the window: start-up, idle, showing a stream ---"
$b/window_bench
