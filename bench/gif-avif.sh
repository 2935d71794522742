#!/usr/bin/env bash
# JPEG -> GIF against ImageMagick, and JPEG -> AVIF with two jobs against one, on two
# pinned cores. The corpus is that of bench/batch.sh scaled four times: 24 photo-like JPEG
# files of 3000 x 2000 and 96 of 1032 x 774, generated once.
#
#   bench/gif-avif.sh [RUNS]     (default 3; every run is printed, then the best)
#
# CORES (default 12,13) are the two cores everything runs on (taskset). tarnwell-cli runs
# `convert --jobs 2`; ImageMagick runs two `mogrify` processes of one thread each
# (MAGICK_THREAD_LIMIT=1), each over half the files. GIF: 256 colours, no dithering on
# both sides. AVIF: our defaults, --jobs 1 against --jobs 2 (the ratio is the gain).
# Set CLI to time another build's tarnwell-cli.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/corpus.sh
CLI=${CLI_OVERRIDE:-$CLI}
RUNS=${1:-3}
CORES=${CORES:-12,13}
WORK=${BENCH_DIR:-/tmp/tarnwell-gif-avif}
CORPUS="$WORK/corpus"
make_batch_corpus "$CORPUS" 11 12 24 96
FILES=("$CORPUS"/*.jpg)
HALF=$(((${#FILES[@]} + 1) / 2))
OUT="$WORK/out"

# timed COMMAND...: wall seconds of one run into a fresh $OUT.
timed() {
  rm -rf "$OUT" && mkdir -p "$OUT"
  /usr/bin/time -f "%e" -o "$WORK/time.txt" taskset -c "$CORES" "$@" >/dev/null 2>"$WORK/err.txt"
  cat "$WORK/time.txt"
}
best() { printf '%s\n' "$@" | sort -g | head -1; }

gif=() im=() avif1=() avif2=()
for ((r = 0; r < RUNS; r++)); do
  t_gif=$(timed "$CLI" convert --quiet --jobs 2 -f gif -o "$OUT" "${FILES[@]}")
  t_im=$(timed env MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 sh -c \
    "printf '%s\n' \"\$@\" | xargs -P 2 -n $HALF mogrify -path $OUT -format gif +dither -colors 256" sh "${FILES[@]}")
  t_a1=$(timed "$CLI" convert --quiet --jobs 1 -f avif -o "$OUT" "${FILES[@]}")
  t_a2=$(timed "$CLI" convert --quiet --jobs 2 -f avif -o "$OUT" "${FILES[@]}")
  gif+=("$t_gif") im+=("$t_im") avif1+=("$t_a1") avif2+=("$t_a2")
  echo "run $((r + 1)): gif ${t_gif} s, ImageMagick ${t_im} s ($(awk -v a="$t_im" -v b="$t_gif" 'BEGIN {printf "%.2f", a / b}')x);" \
    "avif -j1 ${t_a1} s, -j2 ${t_a2} s ($(awk -v a="$t_a1" -v b="$t_a2" 'BEGIN {printf "%.2f", a / b}'))"
done
echo "best: gif $(best "${gif[@]}") s, ImageMagick $(best "${im[@]}") s, avif -j1 $(best "${avif1[@]}") s, -j2 $(best "${avif2[@]}") s"
