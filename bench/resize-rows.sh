#!/usr/bin/env bash
# The two jobs people run most, each against libvips' vipsthumbnail on the same two cores:
#   - resize800: JPEG -> JPEG 800 wide (tarnwell-cli convert -f jpg --resize 800x800
#     --keep-by width, vipsthumbnail --size 800x100000);
#   - thumb400: 400 x 300 PNG thumbnails (tarnwell-cli thumbnail --size 400x300,
#     vipsthumbnail --size 400x300), and thumb100 the same at 100 x 80.
#
#   bench/resize-rows.sh [RUNS]     (default 3 rounds; each round is reported)
#
# The corpus is that of bench/batch.sh four times over (its seeds, then three more pairs):
# 24 photos of 3000 x 2000 and 96 of 1032 x 774. Both tools are pinned to the cores of
# CORES (default 10,11) with taskset and run one thread per worker: tarnwell-cli with
# --jobs 2, vipsthumbnail as two processes of one thread each (VIPS_CONCURRENCY=1) two
# ways: xargs -P 2 over the list cut in two halves (start-up paid twice) and one process a
# file (as bench/batch.sh runs it); and, for comparison, one process with two libvips
# threads. The tools run in turn within each
# round, every input read first so each starts from the page cache. Ratios:
# vipsthumbnail's seconds over ours, per round.
# QUALITY=1 also measures the resize row's luma PSNR, ours and vipsthumbnail's, against a
# Lanczos (ImageMagick -filter Lanczos) resize of the full decode, over the 6 MP photos
# and the 0.8 MP ones, as written (JPEG) and lossless (PNG from both tools).
# TARNWELL_CLI=PATH measures another build's tarnwell-cli on the same corpus.
# Needs a built tree (scripts/build), libvips-tools and ImageMagick.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/corpus.sh
CLI=${TARNWELL_CLI:-$CLI}  # another build's tarnwell-cli, to compare with
RUNS=${1:-3}
CORES=${CORES:-10,11}
JOBS=$(($(tr ',' '\n' <<<"$CORES" | wc -l)))
WORK=${BENCH_DIR:-/tmp/tarnwell-bench-rows}
OUT="$WORK/out"
CORPUS="$WORK/corpus"
mkdir -p "$WORK"
if [[ ! -f "$CORPUS/.done" ]]; then
  rm -rf "$CORPUS" && mkdir -p "$CORPUS"
  for k in 1 2 3 4; do
    make_batch_corpus "$WORK/part$k" "$((10 * k + 1))" "$((10 * k + 2))"
    for f in "$WORK/part$k"/*.jpg; do mv "$f" "$CORPUS/r${k}_$(basename "$f")"; done
    rm -rf "$WORK/part$k"
  done
  touch "$CORPUS/.done"
fi
FILES=("$CORPUS"/*.jpg)
COUNT=${#FILES[@]}
LIST="$WORK/list.txt"
printf '%s\n' "${FILES[@]}" >"$LIST"
half=$(((COUNT + JOBS - 1) / JOBS))
PIN="taskset -c $CORES"

# timed COMMAND: seconds of one run into $OUT, or "failed".
timed() {
  rm -rf "$OUT" && mkdir -p "$OUT"
  cat "${FILES[@]}" >/dev/null
  if ! /usr/bin/time -f "%e" -o "$WORK/time.txt" bash -c "$1" >/dev/null 2>"$WORK/err.txt"; then
    echo failed
    return
  fi
  local written
  written=$(find "$OUT" -type f | wc -l)
  ((written == COUNT)) || { echo "failed ($written of $COUNT)"; return; }
  cat "$WORK/time.txt"
}

# row NAME OURS HALVES PERFILE THREADS: RUNS rounds of our command and vipsthumbnail's
# three ways, in turn; seconds and vipsthumbnail's seconds over ours.
row() {
  local name=$1 r
  shift
  echo
  echo "$name: $COUNT files, cores $CORES, load average at start:$(uptime | sed 's/.*load average://')"
  echo "| run | tarnwell-cli s | vipsthumbnail, $JOBS processes (halves) | one process a file | 1 process, $JOBS threads |"
  echo "|---|---|---|---|---|"
  for ((r = 1; r <= RUNS; r++)); do
    local ours t line
    ours=$(timed "$1")
    line="| $r | $ours |"
    for cmd in "$2" "$3" "$4"; do
      t=$(timed "$cmd")
      line+=" $t ($(awk -v a="$ours" -v b="$t" 'BEGIN {if (a > 0 && b > 0) printf "%.2fx", b / a; else print "n/a"}')) |"
    done
    echo "$line"
  done
}

# vips NAME SIZE EXT: vipsthumbnail's three ways over the list: the list cut in halves,
# one process a half at once; one process a file (as bench/batch.sh runs it); one process
# with libvips' own threads.
vips() {
  local size=$1 ext=$2
  echo "VIPS_CONCURRENCY=1 $PIN xargs -a $LIST -P $JOBS -n $half vipsthumbnail --size $size -o $OUT/%s.$ext"
  echo "VIPS_CONCURRENCY=1 $PIN xargs -a $LIST -P $JOBS -I{} vipsthumbnail {} --size $size -o $OUT/%s.$ext"
  echo "VIPS_CONCURRENCY=$JOBS $PIN xargs -a $LIST vipsthumbnail --size $size -o $OUT/%s.$ext"
}

mapfile -t V < <(vips 800x100000 jpg)
row resize800 "$PIN xargs -a $LIST $CLI convert --quiet --jobs $JOBS -f jpg --resize 800x800 --keep-by width -o $OUT" \
  "${V[@]}"
mapfile -t V < <(vips 400x300 png)
row thumb400 "$PIN xargs -a $LIST $CLI thumbnail --quiet --jobs $JOBS --size 400x300 -o $OUT" "${V[@]}"
mapfile -t V < <(vips 100x80 png)
row thumb100 "$PIN xargs -a $LIST $CLI thumbnail --quiet --jobs $JOBS --size 100x80 -o $OUT" "${V[@]}"

if [[ "${QUALITY:-0}" == 1 ]]; then
  Q="$WORK/quality"
  rm -rf "$Q" && mkdir -p "$Q/ours-jpg" "$Q/vips-jpg" "$Q/ours-png" "$Q/vips-png" "$Q/ref"
  "$CLI" convert --quiet -f jpg --resize 800x800 --keep-by width -o "$Q/ours-jpg" "${FILES[@]}"
  "$CLI" convert --quiet -f png --resize 800x800 --keep-by width -o "$Q/ours-png" "${FILES[@]}"
  vipsthumbnail --size 800x100000 -o "$Q/vips-jpg/%s.jpg" "${FILES[@]}"
  vipsthumbnail --size 800x100000 -o "$Q/vips-png/%s.png" "${FILES[@]}"
  # luma PSNR of A against B (Rec. 601 luma of both, as 8-bit grey).
  psnr() {
    convert "$1" -colorspace Rec601Luma "$Q/a.pgm" && convert "$2" -colorspace Rec601Luma "$Q/b.pgm"
    compare -metric PSNR "$Q/a.pgm" "$Q/b.pgm" null: 2>&1 || true
  }
  echo
  echo "Luma PSNR (dB) against ImageMagick's Lanczos resize of the full decode, mean per group:"
  echo "| photos | ours, JPEG | vipsthumbnail, JPEG | ours, PNG | vipsthumbnail, PNG |"
  echo "|---|---|---|---|---|"
  for group in large small; do
    declare -A sum=()
    n=0
    for f in "${FILES[@]}"; do
      b=$(basename "$f" .jpg)
      [[ $group == small ]] && [[ $b != *small_* ]] && continue
      [[ $group == large ]] && [[ $b == *small_* ]] && continue
      convert "$f" -filter Lanczos -resize 800x "$Q/ref/$b.png"
      for k in ours-jpg vips-jpg ours-png vips-png; do
        ext=${k#*-}
        sum[$k]=$(awk -v s="${sum[$k]:-0}" -v p="$(psnr "$Q/$k/$b.$ext" "$Q/ref/$b.png")" 'BEGIN {print s + p}')
      done
      n=$((n + 1))
    done
    printf '| %s (%d) |' "$group" "$n"
    for k in ours-jpg vips-jpg ours-png vips-png; do printf ' %.2f |' "$(awk -v s="${sum[$k]}" -v n="$n" 'BEGIN {print s / n}')"; done
    echo
    unset sum
  done
fi
rm -rf "$OUT"
