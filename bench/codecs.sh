#!/usr/bin/env bash
# Encoding and decoding WebP, AVIF, HEIC and JPEG XL: tarnwell-cli against libvips with the
# same library settings, on the same generated photos, with one and with two jobs.
#
#   bench/codecs.sh [RUNS] [FORMATS]     (default 3 runs; formats "webp avif heic jxl")
#
# Corpus: 8 photo-like JPEG files of 1280 x 960 from tarnwell-make-photos, made once.
# Encoding converts the JPEG files into the format; decoding converts the files libvips
# wrote (the same input for both tools) into PPM, which both write without compression.
# tarnwell-cli runs with --jobs N; libvips runs one `vips copy` per file through
# `xargs -P N`, each with one thread (VIPS_CONCURRENCY=1), so both use N cores and the
# codec libraries run single-threaded in both. Settings, the same on both sides:
#   WebP    quality 80, method 4 (libvips' effort 4)
#   AVIF    aom, speed 6 (libvips' effort 3), 8 bits, 4:2:0, quality 50 (both map quality
#           onto AV1's quantizer alike: the files come out within 2 % of each other)
#   HEIC    x265, quality 50, 8 bits, 4:2:0
#   JPEG XL effort 7, distance 1.9 (our quality 80; libvips given the distance itself)
#   lossless WebP and JPEG XL where tarnwell-cli has --lossless
# Reported per row: wall seconds and user+system CPU seconds (median of RUNS, with the
# spread min..max) and the total size written. Needs a built tree (scripts/build) and the
# packages of scripts/install-deps.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/corpus.sh
RUNS=${1:-3}
FORMATS=${2:-webp avif heic jxl}
WORK=${BENCH_DIR:-/tmp/tarnwell-bench}/codecs
CORPUS="$WORK/corpus"
if [[ ! -f "$CORPUS/.done" ]]; then
  rm -rf "$CORPUS" && mkdir -p "$CORPUS"
  "$MAKE_PHOTOS" "$CORPUS" 8 1280 960 31 >/dev/null
  touch "$CORPUS/.done"
fi
FILES=("$CORPUS"/*.jpg)
OUT="$WORK/out"
export VIPS_CONCURRENCY=1

# Quality on our side; libvips' options below.
declare -A OURS_Q=([webp]=80 [avif]=50 [heic]=50 [jxl]=80)
declare -A VIPS_OPTS=(
  [webp]="Q=80,effort=4"
  [avif]="compression=av1,Q=50,effort=3,bitdepth=8,subsample-mode=on"
  [heic]="compression=hevc,Q=50,bitdepth=8,subsample-mode=on"
  [jxl]="distance=1.9,effort=7"
  [webp-lossless]="lossless=true,Q=80,effort=4"
  [jxl-lossless]="lossless=true,effort=7"
)
LOSSLESS=0
if "$CLI" convert --help 2>&1 | grep -- --lossless >/dev/null; then LOSSLESS=1; fi

# measure NAME COMMAND: runs it RUNS times into a fresh $OUT; prints one table row.
measure() {
  local name=$1 cmd=$2 walls=() cpus=() r
  for ((r = 0; r < RUNS; r++)); do
    rm -rf "$OUT" && mkdir -p "$OUT"
    /usr/bin/time -f "%e %U %S" -o "$WORK/time.txt" bash -c "$cmd" >/dev/null 2>"$WORK/err.txt" ||
      { echo "| $name | failed: $(tail -1 "$WORK/err.txt") |"; return; }
    read -r wall user sys <"$WORK/time.txt"
    walls+=("$wall")
    cpus+=("$(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.2f", u + s}')")
  done
  local size
  size=$(find "$OUT" -type f -printf '%s\n' | awk '{s += $1} END {printf "%.2f", s / 1048576}')
  stats() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {printf "%.2f (%.2f..%.2f)", a[int((NR + 1) / 2)], a[1], a[NR]}'; }
  echo "| $name | $(stats "${walls[@]}") | $(stats "${cpus[@]}") | $size |"
}

vips_one() {  # vips_one EXT OPTIONS FILE
  local name
  name=$(basename "$3")
  name=${name%.*}
  if [[ -n $2 ]]; then vips copy "$3" "$OUT/$name.$1[$2]"; else vips copy "$3" "$OUT/$name.$1"; fi
}
vips_each() {  # vips_each JOBS EXT OPTIONS INPUT...: one vips copy per input file
  local jobs=$1 ext=$2 opts=$3
  shift 3
  printf '%s\n' "$@" | xargs -P "$jobs" -I{} bash -c 'vips_one "$@"' _ "$ext" "$opts" {}
}
export -f vips_one vips_each
export OUT

echo "| job | wall s, median (min..max) | user+sys s, median (min..max) | output MiB |"
echo "|---|---|---|---|"
for f in $FORMATS; do
  modes=("$f")
  if ((LOSSLESS)) && [[ $f == webp || $f == jxl ]]; then modes+=("$f-lossless"); fi
  for mode in "${modes[@]}"; do
    ext=${f/heic/heic}
    ours="--quality ${OURS_Q[$f]}"
    # Lossless WebP spends more effort at a higher quality: the same quality on both sides.
    [[ $mode == *-lossless ]] && ours="--lossless --quality ${OURS_Q[$f]}"
    for jobs in 1 2; do
      measure "$mode encode, tarnwell-cli -j$jobs" "$CLI convert --quiet --jobs $jobs -f $ext $ours -o $OUT ${FILES[*]}"
      measure "$mode encode, libvips x$jobs" "vips_each $jobs $ext '${VIPS_OPTS[$mode]}' ${FILES[*]}"
    done
    # The files libvips wrote, decoded by both.
    rm -rf "$WORK/in-$mode" && mkdir -p "$WORK/in-$mode"
    OUT="$WORK/in-$mode" vips_each 2 "$ext" "${VIPS_OPTS[$mode]}" "${FILES[@]}"
    DEC=("$WORK/in-$mode"/*."$ext")
    for jobs in 1 2; do
      measure "$mode decode, tarnwell-cli -j$jobs" "$CLI convert --quiet --jobs $jobs -f pnm -o $OUT ${DEC[*]}"
      measure "$mode decode, libvips x$jobs" "vips_each $jobs ppm '' ${DEC[*]}"
    done
  done
done
