#!/usr/bin/env bash
# Writes the fuzzers' seed corpus into fuzz/corpus/ with libjpeg-turbo's own
# tools: JPEGs the decoder must take (baseline colour and grey, restart
# markers) and JPEGs it must refuse (progressive, arithmetic, 12-bit,
# declared far beyond its data), and frame streams for the frame reader
# (the first byte of each chooses the read size). Run again after changing
# what the seeds should hold; the result is committed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
need_packages libjpeg-turbo-progs

out=fuzz/corpus
rm -rf "$out"
mkdir -p "$out/decode" "$out/read_frame"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A 64x48 picture with gradients and a few sharp edges.
{
  printf 'P6\n64 48\n255\n'
  for ((y = 0; y < 48; y++)); do
    for ((x = 0; x < 64; x++)); do
      printf "\\x$(printf %02x $((x * 4)))\\x$(printf %02x $((y * 5)))\\x$(printf %02x $(((x / 8 + y / 8) % 2 * 200)))"
    done
  done
} >"$tmp/pic.ppm"

d="$out/decode"
cjpeg -quality 70 -sample 2x2 "$tmp/pic.ppm" >"$d/baseline_420.jpg"
cjpeg -quality 85 -sample 1x1 "$tmp/pic.ppm" >"$d/baseline_444.jpg"
cjpeg -quality 70 -grayscale "$tmp/pic.ppm" >"$d/grey.jpg"
cjpeg -quality 70 -restart 1B "$tmp/pic.ppm" >"$d/restart_markers.jpg"
cjpeg -quality 70 -progressive "$tmp/pic.ppm" >"$d/refused_progressive.jpg"
cjpeg -quality 70 -arithmetic "$tmp/pic.ppm" >"$d/refused_arithmetic.jpg"

# Patches the frame header (SOF0) of $1 into $2: precision $3, height $4, width $5.
patch_sof() {
  local at
  at=$(LC_ALL=C grep -obUaP '\xff\xc0' "$1" | head -1 | cut -d: -f1)
  cp "$1" "$2"
  printf "\\x$(printf %02x "$3")\\x$(printf %02x $(($4 >> 8)))\\x$(printf %02x $(($4 & 255)))\\x$(printf %02x $(($5 >> 8)))\\x$(printf %02x $(($5 & 255)))" |
    dd of="$2" bs=1 seek=$((at + 4)) conv=notrunc status=none
}
patch_sof "$d/baseline_420.jpg" "$d/refused_12bit.jpg" 12 48 64
patch_sof "$d/baseline_420.jpg" "$d/refused_declared_8192x8192.jpg" 8 8192 8192

# Frame streams: a chunking byte, then 4-byte big-endian lengths and payloads.
frame() { # frame FILE: one frame holding FILE
  local n
  n=$(stat -c %s "$1")
  printf "\\x$(printf %02x $((n >> 24 & 255)))\\x$(printf %02x $((n >> 16 & 255)))\\x$(printf %02x $((n >> 8 & 255)))\\x$(printf %02x $((n & 255)))"
  cat "$1"
}
f="$out/read_frame"
{ printf '\x00'; frame "$d/baseline_420.jpg"; } >"$f/one_frame_whole_reads"
{ printf '\x07'; frame "$d/baseline_420.jpg"; frame "$d/grey.jpg"; } >"$f/two_frames_7_byte_reads"
{ printf '\x01'; frame "$d/grey.jpg"; printf '\x00\x00'; } >"$f/frame_then_cut_header"
{ printf '\x03\x00\x00\x00\x00'; } >"$f/length_zero"
{ printf '\x40\x01\x00\x00\x01'; } >"$f/length_over_16mib"
{ printf '\x40\x01\x00\x00\x00abc'; } >"$f/length_16mib_then_cut"
echo "seeds written to $out"
