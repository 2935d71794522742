#!/usr/bin/env bash
# Several presets in one run against one run per preset: time and peak memory.
#
#   [CORES=0] bench/presets.sh
#
# Corpus: the 6 photo-like JPEG files of 3000 x 2000 of bench/batch.sh. Presets, saved in a
# settings folder of the benchmark's own: web (JPEG, long edge 1600, quality 85), thumb
# (JPEG, long edge 256) and small (JPEG, long edge 600). Each row converts the six files with
# one job on one core (taskset -c CORES): the presets one run each (times added, the larger
# peak), then all in one run; and web and thumb decoded at full size (--full-decode) both
# ways. Reported: seconds (best of three) and peak resident memory.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/corpus.sh
CORES=${CORES:-0}
WORK=${BENCH_DIR:-/tmp/tarnwell-bench}/presets
make_batch_corpus "$WORK/corpus"
mkdir -p "$WORK/photos"
cp -n "$WORK"/corpus/photo*.jpg "$WORK/photos/" 2>/dev/null || true
export XDG_CONFIG_HOME="$WORK/config"
"$CLI" convert -q --save-preset web -f jpg --long-edge 1600 --quality 85 -o "$WORK/out/web"
"$CLI" convert -q --save-preset thumb -f jpg --long-edge 256 -o "$WORK/out/thumb"
"$CLI" convert -q --save-preset small -f jpg --long-edge 600 -o "$WORK/out/small"

# once ARGS...: "seconds KiB" of one run.
once() {
  rm -rf "$WORK/out"
  { /usr/bin/time -f "%e %M" taskset -c "$CORES" "$CLI" convert --quiet -j1 "$@" "$WORK/photos" >/dev/null; } 2>&1 | tail -1
}
# row NAME "ARGS" ["ARGS" ...]: each quoted argument list one run; times added, peaks the
# largest, best of three.
row() {
  local name=$1 best=999 peak=0
  shift
  for _ in 1 2 3; do
    local total=0 most=0 t m
    for args in "$@"; do
      # shellcheck disable=SC2086
      read -r t m < <(once $args)
      total=$(awk -v a="$total" -v b="$t" 'BEGIN { print a + b }')
      most=$((m > most ? m : most))
    done
    best=$(awk -v a="$best" -v b="$total" 'BEGIN { print (b < a ? b : a) }')
    peak=$most
  done
  printf "%-44s %6.2f s  %7d KiB\n" "$name" "$best" "$peak"
}
row "web, then thumb (two runs)" "--preset web" "--preset thumb"
row "web and thumb in one run" "--preset web --preset thumb"
row "small, then thumb (two runs)" "--preset small" "--preset thumb"
row "small and thumb in one run" "--preset small --preset thumb"
row "web, small, thumb (three runs)" "--preset web" "--preset small" "--preset thumb"
row "web, small and thumb in one run" "--preset web --preset small --preset thumb"
row "web, then thumb, --full-decode (two runs)" "--full-decode --preset web" "--full-decode --preset thumb"
row "web and thumb, --full-decode, one run" "--full-decode --preset web --preset thumb"
