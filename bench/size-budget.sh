#!/usr/bin/env bash
# --max-bytes against a fixed quality: time per file and how close each output comes to
# its budget.
#
#   [CORES=0] bench/size-budget.sh
#
# Corpus: the 6 photo-like JPEG files of 3000 x 2000 of bench/batch.sh. Each row converts
# them with one job on one core (taskset -c CORES): JPEG at its default quality, JPEG with
# --max-bytes 300K, WebP at its default, WebP with --max-bytes 150K. Reported: seconds
# (best of three), the smallest and largest output and their share of the budget.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/corpus.sh
CORES=${CORES:-0}
WORK=${BENCH_DIR:-/tmp/tarnwell-bench}/size-budget
make_batch_corpus "$WORK/corpus"
mkdir -p "$WORK/photos"
cp -n "$WORK"/corpus/photo*.jpg "$WORK/photos/" 2>/dev/null || true
row() {
  local name=$1 budget=$2
  shift 2
  local best=999 t
  for _ in 1 2 3; do
    rm -rf "$WORK/out"
    t=$( { /usr/bin/time -f "%e" taskset -c "$CORES" "$CLI" convert --quiet -j1 -o "$WORK/out" "$@" "$WORK/photos" >/dev/null; } 2>&1 | tail -1)
    best=$(awk -v a="$best" -v b="$t" 'BEGIN { print (b < a ? b : a) }')
  done
  local sizes min max
  sizes=$(stat -c %s "$WORK"/out/*)
  min=$(sort -n <<<"$sizes" | head -1)
  max=$(sort -n <<<"$sizes" | tail -1)
  if [[ $budget -gt 0 ]]; then
    printf "%-24s %6.2f s  %8d - %8d bytes  %3d%% - %3d%% of the budget\n" "$name" "$best" "$min" "$max" \
      $((min * 100 / budget)) $((max * 100 / budget))
  else
    printf "%-24s %6.2f s  %8d - %8d bytes\n" "$name" "$best" "$min" "$max"
  fi
}
row "JPEG default quality" 0 -f jpg
row "JPEG --max-bytes 300K" $((300 * 1024)) -f jpg --max-bytes 300K
row "WebP default quality" 0 -f webp
row "WebP --max-bytes 150K" $((150 * 1024)) -f webp --max-bytes 150K
