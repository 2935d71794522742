#!/usr/bin/env bash
# Frame extraction benchmark: every frame of an animated GIF of 30 and of 60 frames
# (400 x 300, made by tarnwell-make-animation) extracted to PNG with one job.
#
#   bench/extract.sh [RUNS] [CLI]      (default 5 runs, medians; CLI defaults to the build's)
#
# Prints seconds and peak memory per frame count, and the time per frame.
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-5}
BUILD=${BUILD_DIR:-build}
CLI=${2:-"$PWD/$BUILD/cli/tarnwell-cli"}
WORK=${BENCH_DIR:-/tmp/tarnwell-bench-extract}
mkdir -p "$WORK"

echo "| frames | seconds (median of $RUNS) | ms per frame | peak MiB |"
echo "|---|---|---|---|"
for n in 30 60; do
  gif="$WORK/anim$n.gif"
  [[ -f "$gif" ]] || "$BUILD/tools/tarnwell-make-animation" "$gif" "$n" 400 300
  times=() mems=()
  for ((r = 0; r < RUNS; r++)); do
    rm -rf "$WORK/out" && mkdir -p "$WORK/out"
    /usr/bin/time -f "%e %M" -o "$WORK/time.txt" "$CLI" extract --quiet --jobs 1 --frames all -f png \
      -o "$WORK/out" "$gif" >/dev/null
    read -r secs kb <"$WORK/time.txt"
    times+=("$secs")
    mems+=("$kb")
  done
  t=$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  m=$(printf '%s\n' "${mems[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  written=$(find "$WORK/out" -type f | wc -l)
  [[ "$written" == "$n" ]] || echo "warning: $written files written for $n frames" >&2
  echo "| $n | $t | $(awk -v t="$t" -v n="$n" 'BEGIN {printf "%.1f", 1000 * t / n}') | $((m / 1024)) |"
done
