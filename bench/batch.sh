#!/usr/bin/env bash
# Whole-batch benchmark: the same conversion jobs with tarnwell-cli and with the common
# command-line converters from Debian (ImageMagick, GraphicsMagick, libvips), side by side.
#
#   bench/batch.sh [RUNS]        (default 3 runs; medians are reported)
#
# PIN_CORES=10,11 runs every tool pinned to those cores (taskset), as many jobs and
# processes as cores; ROWS="resize800 png" runs only those jobs.
#
# The corpus is generated (no downloads): photo-like JPEG files of about 6 and about 0.8
# megapixels. Each job converts the whole corpus into a fresh folder. Reported per tool and
# job: images per second (median), peak memory of the largest process (median) and the
# total size of what it wrote. Tools run on every core: tarnwell-cli with --jobs, the
# others as they parallelise by themselves, libvips' per-file commands through xargs -P.
# Needs a built tree (scripts/build) and the packages of scripts/install-deps.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/corpus.sh
RUNS=${1:-3}
CORES=$(nproc)
PIN=""
if [[ -n "${PIN_CORES:-}" ]]; then
  PIN="taskset -c $PIN_CORES"
  CORES=$(tr ',' '\n' <<<"$PIN_CORES" | wc -l)
fi
WORK=${BENCH_DIR:-/tmp/tarnwell-bench}
CORPUS="$WORK/corpus"
make_batch_corpus "$CORPUS"
FILES=("$CORPUS"/*.jpg)
COUNT=${#FILES[@]}

have() { command -v "$1" >/dev/null 2>&1; }

# run_job TOOL JOB COMMAND... ; the command writes into $OUT.
declare -A RESULT
run_job() {
  local tool=$1 job=$2
  shift 2
  [[ " ${JOBS[*]} " == *" $job "* ]] || return 0
  local times=() mems=() size=0 ok=1
  for ((r = 0; r < RUNS; r++)); do
    rm -rf "$OUT" && mkdir -p "$OUT"
    if ! /usr/bin/time -f "%e %M" -o "$WORK/time.txt" $PIN bash -c "$*" >/dev/null 2>"$WORK/err.txt"; then
      ok=0
      break
    fi
    read -r secs kb <"$WORK/time.txt"
    times+=("$secs")
    mems+=("$kb")
    size=$(du -sb "$OUT" | cut -f1)
  done
  local written
  written=$(find "$OUT" -type f | wc -l)
  if ((ok == 0)) || ((written < COUNT)); then
    RESULT["$tool|$job"]="n/a|n/a|n/a"
    return
  fi
  local t m
  t=$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  m=$(printf '%s\n' "${mems[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  RESULT["$tool|$job"]="$(awk -v n="$COUNT" -v t="$t" 'BEGIN {printf "%.2f", n / t}')|$((m / 1024))|$((size / 1048576))"
}

OUT="$WORK/out"
JOBS=(png gif bmp pnm tif tif-none tif-jpeg resize800)
if [[ -n "${ROWS:-}" ]]; then read -ra JOBS <<<"$ROWS"; fi
TOOLS=("tarnwell-cli -j$CORES" "tarnwell-cli -j1")

for job in "${JOBS[@]}"; do
  case $job in
    png | gif | bmp | pnm | tif) args="-f $job" ;;
    tif-none) args="-f tif --compression none" ;;
    tif-jpeg) args="-f tif" ;;
    resize800) args="-f jpg --resize 800x800 --keep-by width" ;;
  esac
  run_job "tarnwell-cli -j$CORES" "$job" "$CLI convert --quiet --jobs $CORES $args -o $OUT ${FILES[*]}"
  run_job "tarnwell-cli -j1" "$job" "$CLI convert --quiet --jobs 1 $args -o $OUT ${FILES[*]}"
done

if have mogrify; then
  TOOLS+=("ImageMagick")
  run_job ImageMagick png "mogrify -path $OUT -format png ${FILES[*]}"
  run_job ImageMagick gif "mogrify -path $OUT -format gif +dither -colors 256 ${FILES[*]}"
  run_job ImageMagick bmp "mogrify -path $OUT -format bmp ${FILES[*]}"
  run_job ImageMagick pnm "mogrify -path $OUT -format ppm ${FILES[*]}"
  run_job ImageMagick tif-none "mogrify -path $OUT -format tif -compress None ${FILES[*]}"
  run_job ImageMagick tif "mogrify -path $OUT -format tif ${FILES[*]}"
  run_job ImageMagick tif-jpeg "mogrify -path $OUT -format tif -compress JPEG -quality 90 ${FILES[*]}"
  run_job ImageMagick resize800 "mogrify -path $OUT -resize 800x ${FILES[*]}"
fi
if have gm; then
  TOOLS+=("GraphicsMagick")
  # gm puts the whole input path under -output-directory: give it bare names.
  NAMES=$(cd "$CORPUS" && echo *.jpg)
  run_job GraphicsMagick png "cd $CORPUS && gm mogrify -output-directory $OUT -format png $NAMES"
  run_job GraphicsMagick gif "cd $CORPUS && gm mogrify -output-directory $OUT -format gif +dither -colors 256 $NAMES"
  run_job GraphicsMagick bmp "cd $CORPUS && gm mogrify -output-directory $OUT -format bmp $NAMES"
  run_job GraphicsMagick pnm "cd $CORPUS && gm mogrify -output-directory $OUT -format ppm $NAMES"
  run_job GraphicsMagick tif-none "cd $CORPUS && gm mogrify -output-directory $OUT -format tif -compress None $NAMES"
  run_job GraphicsMagick tif "cd $CORPUS && gm mogrify -output-directory $OUT -format tif $NAMES"
  run_job GraphicsMagick tif-jpeg "cd $CORPUS && gm mogrify -output-directory $OUT -format tif -compress JPEG -quality 90 $NAMES"
  run_job GraphicsMagick resize800 "cd $CORPUS && gm mogrify -output-directory $OUT -resize 800x $NAMES"
fi
if have vips; then
  TOOLS+=("libvips")
  vipsjob() { echo "printf '%s\n' ${FILES[*]} | xargs -P $CORES -I{} sh -c '$1'"; }
  run_job libvips png "$(vipsjob "vips copy {} $OUT/\$(basename {} .jpg).png")"
  run_job libvips gif "$(vipsjob "vips copy {} $OUT/\$(basename {} .jpg).gif[dither=0]")"
  run_job libvips bmp "$(vipsjob "vips copy {} $OUT/\$(basename {} .jpg).bmp")"
  run_job libvips pnm "$(vipsjob "vips copy {} $OUT/\$(basename {} .jpg).ppm")"
  run_job libvips tif-none "$(vipsjob "vips copy {} $OUT/\$(basename {} .jpg).tif[compression=none]")"
  run_job libvips tif "$(vipsjob "vips copy {} $OUT/\$(basename {} .jpg).tif")"
  run_job libvips tif-jpeg "$(vipsjob "vips copy {} $OUT/\$(basename {} .jpg).tif[compression=jpeg,Q=90]")"
  run_job libvips resize800 "$(vipsjob "vipsthumbnail {} --size 800x100000 -o $OUT/%s.jpg")"
fi

echo "Corpus: $COUNT photo-like JPEG files (6 of 3000x2000, 24 of 1032x774), $CORES cores, median of $RUNS runs."
echo "Cells: images per second / peak memory MiB / output MiB; n/a: the tool cannot do the job."
echo
printf '| job |'
for t in "${TOOLS[@]}"; do printf ' %s |' "$t"; done
echo
printf '|---|'
for _ in "${TOOLS[@]}"; do printf -- '---|'; done
echo
for job in "${JOBS[@]}"; do
  printf '| %s |' "$job"
  for t in "${TOOLS[@]}"; do
    IFS='|' read -r ips mem size <<<"${RESULT["$t|$job"]:-n/a|n/a|n/a}"
    printf ' %s / %s / %s |' "$ips" "$mem" "$size"
  done
  echo
done
