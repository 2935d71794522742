#!/usr/bin/env bash
# Writes seed inputs for the pixel-operation fuzz target into OUT: for each depth (1, 4,
# 8, 24 bits, grey 16, RGB 48, RGBA 64) a 5 x 4 picture of patterned samples, with a
# transparent index or colour and an alpha plane where the depth takes them, followed by
# two runs of operations that between them resample, expand, orient, flatten, make a
# thumbnail and reduce to a palette. The layout of the bytes is the fuzz target's.
set -euo pipefail
out=$1
mkdir -p "$out"

# bytes N SEED: N patterned bytes as printf escapes.
bytes() {
  local i s=""
  for ((i = 0; i < $1; ++i)); do s+=$(printf '\\x%02x' $(((i * 37 + $2 * 11 + 5) & 255))); done
  printf '%s' "$s"
}
esc() {
  local v s=""
  for v in "$@"; do s+=$(printf '\\x%02x' "$v"); done
  printf '%s' "$s"
}

w=5 h=4
names=(index1 index4 index8 bgr24 grey16 rgb48 rgba64)
channels=(0 0 0 0 1 3 4)
for d in 0 1 2 3 4 5 6; do
  head=$(esc "$d" $((w - 1)) $((h - 1)) 0x53)
  if ((d <= 2)); then
    entries=$((1 << (d == 0 ? 1 : d == 1 ? 4 : 8)))
    body=$(bytes $((entries * 3)) "$d")$(esc 255 1)$(bytes $((w * h * 2)) $((d + 1)))
  elif ((d == 3)); then
    body=$(esc 10 20 30)$(bytes $((w * h * 4)) "$d")
  else
    body=$(bytes $((w * h * ${channels[d]} * 2)) "$d")
  fi
  # Resample to 11 x 7 (B-spline), expand to 14 x 10, turn 90 degrees, flatten, resample
  # to 3 x 2 (nearest), transpose.
  ops1=$(esc 0 13 9 3  1 16 12 200 40 90  4 5  5 250 128 3  0 5 4 1  4 4)
  # Transverse, resample to 4 x 2 (bilinear), expand on grey, a 4 x 3 thumbnail, reduce
  # to a 4-bit palette of four colours, turn 180 degrees.
  ops2=$(esc 4 6  0 6 4 2  1 9 9 77 77 77  2 6 5 1 2 3  3 1 3 0 0 0 240 0 0 0 240 0 0 0 240  4 2)
  printf '%b' "$head$body$ops1" > "$out/${names[d]}-resample-expand-orient-flatten.bin"
  printf '%b' "$head$body$ops2" > "$out/${names[d]}-orient-resample-thumbnail-reduce.bin"
done
