#!/usr/bin/env bash
# An animated GIF of 500 frames of 1000 x 1000 pixels (made by tarnwell-make-animation: every
# frame a whole new picture of 256 colours, 410 MB) converted to an animated WebP, lossy at
# quality 90 and lossless, by tarnwell-cli (one job, the default memory limit of 1 GiB), by
# gif2webp and by ImageMagick, each pinned to two cores.
#
#   bench/animation.sh [CLI]      (CLI defaults to the build's)
#
# Prints seconds, peak resident memory and the output's size for each.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
CLI=${1:-"$PWD/$BUILD/cli/tarnwell-cli"}
WORK=${BENCH_DIR:-/tmp/tarnwell-bench-animation}
CORES=${CORES:-0,1}
mkdir -p "$WORK/config"
export XDG_CONFIG_HOME="$WORK/config"
gif="$WORK/anim500.gif"
[[ -f "$gif" ]] || "$BUILD/tools/tarnwell-make-animation" "$gif" 500 1000 1000

run() {
  local name=$1
  shift
  rm -rf "$WORK/out" && mkdir -p "$WORK/out"
  local said
  said=$(/usr/bin/time -f "%e %M" -o "$WORK/time.txt" taskset -c "$CORES" "$@" 2>&1 >/dev/null | tail -1 || true)
  read -r secs kb < <(tail -1 "$WORK/time.txt")
  local bytes
  bytes=$(find "$WORK/out" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  echo "| $name | $secs | $((kb / 1024)) | $((bytes / 1000000)) | ${said:0:60} |"
}

echo "| job | seconds | peak MiB | output MB | said |"
echo "|---|---|---|---|---|"
run "tarnwell-cli, lossy q90" "$CLI" convert --quiet --jobs 1 -f webp -o "$WORK/out" "$gif"
run "gif2webp -lossy -q 90" gif2webp -quiet -lossy -q 90 "$gif" -o "$WORK/out/a.webp"
run "ImageMagick, lossy q90" convert-im6.q16 "$gif" -quality 90 "$WORK/out/a.webp"
run "tarnwell-cli, lossless" "$CLI" convert --quiet --jobs 1 --lossless -f webp -o "$WORK/out" "$gif"
run "gif2webp (lossless)" gif2webp -quiet "$gif" -o "$WORK/out/a.webp"
