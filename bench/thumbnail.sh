#!/usr/bin/env bash
# Thumbnail benchmark: `tarnwell-cli thumbnail --jobs 2` against libvips' vipsthumbnail,
# both on every core, over two generated corpora:
#   - the corpus of bench/batch.sh (6 photos of 3000 x 2000 and 24 of 1032 x 774);
#   - a folder of 1,000 photos of 3000 x 2000 (6 megapixels, about 1.2 GB).
#
#   bench/thumbnail.sh [RUNS]       (default 3 runs; medians are reported)
#
# Each job writes 100 x 80 PNG thumbnails of the whole corpus into an empty folder.
# vipsthumbnail runs two ways, and the faster one is the one to beat:
#   - "xargs": the list split in two halves, one vipsthumbnail process per half at once
#     (xargs -P 2), each with VIPS_CONCURRENCY=1, so each core makes whole thumbnails as
#     tarnwell-cli's two jobs do, and start-up is paid twice, not per file;
#   - "threads": one vipsthumbnail process over the whole list with libvips' own threads
#     (VIPS_CONCURRENCY = the core count).
# vipsthumbnail fits the picture in the box (--size 100x80) and writes it without a
# canvas; tarnwell-cli fits it the same way and centres it on the grey canvas.
# Reported per corpus and tool: seconds (median), images per second, CPU seconds (user +
# system) and images per CPU second, and peak memory of the largest process, with the load
# average at the start and the end. On a shared machine the wall times follow the others'
# load; the tools run in turn within each round, and CPU seconds are given beside.
# The generated corpora stay in $BENCH_DIR for later runs; CLEAN=1 removes them at the end.
# Needs a built tree (scripts/build: tarnwell-cli, tarnwell-make-photos) and libvips-tools.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/corpus.sh
RUNS=${1:-3}
CORES=$(nproc)
WORK=${BENCH_DIR:-/tmp/tarnwell-bench-thumb}
OUT="$WORK/out"
mkdir -p "$WORK"

command -v vipsthumbnail >/dev/null || { echo "vipsthumbnail is missing (scripts/install-deps)" >&2; exit 1; }

BATCH="$WORK/batch"
make_batch_corpus "$BATCH"
THOUSAND="$WORK/thousand"
make_photo_folder "$THOUSAND" 1000

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# run_tools COUNT: runs every tool of NAMES/CMDS once per round, RUNS rounds, the tools
# taken in turn within each round so that a change of load falls on all of them; each
# command writes into $OUT. Prints one table row per tool.
run_tools() {
  local count=$1 r i
  declare -A times=() cpus=() mems=() failed=()
  for ((r = 0; r < RUNS; r++)); do
    for i in "${!NAMES[@]}"; do
      rm -rf "$OUT" && mkdir -p "$OUT"
      # Every input is read before each run, so that every tool starts from the page cache.
      cat "${FILES[@]}" >/dev/null
      if ! /usr/bin/time -f "%e %U %S %M" -o "$WORK/time.txt" bash -c "${CMDS[$i]}" >/dev/null 2>"$WORK/err.txt"; then
        failed[$i]=$(head -c 200 "$WORK/err.txt")
        continue
      fi
      local written
      written=$(find "$OUT" -name '*.png' | wc -l)
      ((written == count)) || failed[$i]="$written of $count written"
      read -r secs user sys kb <"$WORK/time.txt"
      times[$i]+="$secs "
      cpus[$i]+="$(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}') "
      mems[$i]+="$kb "
    done
  done
  for i in "${!NAMES[@]}"; do
    if [[ -n "${failed[$i]:-}" ]]; then
      echo "| ${NAMES[$i]} | failed: ${failed[$i]} |||||"
      continue
    fi
    local t c m
    t=$(printf '%s\n' ${times[$i]} | median)
    c=$(printf '%s\n' ${cpus[$i]} | median)
    m=$(printf '%s\n' ${mems[$i]} | median)
    printf '| %s | %s | %.1f | %s | %.1f | %d |\n' "${NAMES[$i]}" "$t" "$(awk -v n="$count" -v t="$t" 'BEGIN {print n / t}')" \
      "$c" "$(awk -v n="$count" -v c="$c" 'BEGIN {print n / c}')" $((m / 1024))
  done
}

for corpus in "$BATCH" "$THOUSAND"; do
  FILES=("$corpus"/*.jpg)
  COUNT=${#FILES[@]}
  LIST="$WORK/list.txt"
  printf '%s\n' "${FILES[@]}" >"$LIST"
  half=$(((COUNT + CORES - 1) / CORES))
  NAMES=("tarnwell-cli thumbnail --jobs $CORES" "vipsthumbnail, $CORES processes (xargs)"
         "vipsthumbnail, 1 process, $CORES threads")
  CMDS=("xargs -a $LIST $CLI thumbnail --quiet --jobs $CORES -o $OUT"
        "VIPS_CONCURRENCY=1 xargs -a $LIST -P $CORES -n $half vipsthumbnail --size 100x80 -o $OUT/%s.png"
        "VIPS_CONCURRENCY=$CORES xargs -a $LIST vipsthumbnail --size 100x80 -o $OUT/%s.png")
  echo
  echo "$(basename "$corpus"): $COUNT files, $CORES cores, median of $RUNS runs; load average at start:$(uptime | sed 's/.*load average://')"
  echo
  echo "| tool | seconds | images/s | CPU s | images per CPU s | peak MiB |"
  echo "|---|---|---|---|---|---|"
  run_tools "$COUNT"
  echo "load average at the end:$(uptime | sed 's/.*load average://')"
done

rm -rf "$OUT"
if [[ "${CLEAN:-0}" == 1 ]]; then rm -rf "$WORK"; fi
