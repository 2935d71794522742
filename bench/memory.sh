#!/usr/bin/env bash
# Memory-limit benchmark: large and hostile batches, each run with /usr/bin/time, giving
# what was written, seconds and peak resident memory (MiB) against the run's limit.
#
#   bench/memory.sh [CASE...]   (cases: encoded modern sparse contention; default all)
#
#   encoded     four 12000 x 12000 pictures (432 MB decoded each) at -j4 under 600M into the
#               raw and compressed targets; eight at -j8 under the default 1 GiB to JPEG, WebP
#   modern      six 3000 x 2000 photos to AVIF and HEIC at -j6 under 512M (and JPEG XL)
#   sparse      three 3 GiB files that are a small picture and a hole, at -j3; info and
#               thumbnail of one
#   contention  sixteen 2000 x 2000 AVIF and sixteen JPEG XL files at -j8 under 64M, five
#               runs: how many are written each time
# The pictures are made once under $BENCH_DIR (default /tmp/tarnwell-bench)/memory.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/corpus.sh
WORK=${BENCH_DIR:-/tmp/tarnwell-bench}/memory
mkdir -p "$WORK"
CASES=${*:-encoded modern sparse contention}

# run LABEL ARGS...: one tarnwell-cli run, as a table row "| LABEL | written | s | MiB |".
run() {
  local label=$1; shift
  local status=0
  /usr/bin/time -f "%e %M" -o "$WORK/time" "$CLI" "$@" >"$WORK/out.txt" 2>"$WORK/err.txt" || status=$?
  read -r secs kb < <(tail -n 1 "$WORK/time")
  local what
  what=$(grep -h '^[0-9]* written, ' "$WORK/out.txt" "$WORK/err.txt" | head -1 || true)
  [[ -z "$what" ]] && what="exit $status"
  echo "| $label | $what | $secs | $((kb / 1024)) |"
}

make_large() {  # four 12000 x 12000 PNGs (eight for the -j8 rows)
  local dir=$WORK/large
  [[ -f "$dir/.done" ]] && return
  rm -rf "$dir" && mkdir -p "$dir/jpg"
  "$MAKE_PHOTOS" "$dir/jpg" 8 12000 12000 31 >/dev/null
  "$CLI" convert -q -j2 -f png -o "$dir" "$dir"/jpg/*.jpg
  touch "$dir/.done"
}

echo "| case | result | s | MiB |"
echo "|---|---|---|---|"
for c in $CASES; do
  case $c in
    encoded)
      make_large
      four=("$WORK"/large/*.png); four=("${four[@]:0:4}")
      for f in bmp pnm ras pgx tga png tif jpg; do
        rm -rf "$WORK/o"
        run "4 x 12000^2 PNG -> $f, -j4, 600M" convert -j4 --memory-limit 600M -f "$f" -o "$WORK/o" "${four[@]}"
      done
      for f in jpg webp; do
        rm -rf "$WORK/o"
        run "8 x 12000^2 PNG -> $f, -j8, 1G" convert -j8 -f "$f" -o "$WORK/o" "$WORK"/large/*.png
      done ;;
    modern)
      make_batch_corpus "$WORK/photos"
      six=("$WORK"/photos/[!s]*.jpg)
      for f in avif heic jxl; do
        rm -rf "$WORK/o"
        run "6 x 6 MP JPEG -> $f, -j6, 512M" convert -j6 --memory-limit 512M -f "$f" -o "$WORK/o" "${six[@]}"
      done ;;
    sparse)
      make_batch_corpus "$WORK/photos"
      mkdir -p "$WORK/sparse"
      for f in jpg png bmp; do
        [[ -f "$WORK/sparse/hole-$f.$f" ]] && continue
        "$CLI" convert -q -f "$f" -o "$WORK/sparse" --resize 64x48 "$(ls "$WORK"/photos/small_*.jpg | head -1)"
        mv "$WORK/sparse"/small_*."$f" "$WORK/sparse/hole-$f.$f"
        truncate -s 3G "$WORK/sparse/hole-$f.$f"
      done
      # A BMP header that declares 16000 x 16000 (768 MB of rows), then nothing but a hole.
      for i in 1 2 3; do
        [[ -f "$WORK/sparse/declared-$i.bmp" ]] && continue
        printf '\x42\x4d\x36\xc0\xc6\x2d\0\0\0\0\x36\0\0\0\x28\0\0\0\x80\x3e\0\0\x80\x3e\0\0\x01\0\x18\0\0\0\0\0\0\xc0\xc6\x2d\x13\x0b\0\0\x13\x0b\0\0\0\0\0\0\0\0\0\0' \
          >"$WORK/sparse/declared-$i.bmp"
        truncate -s 3G "$WORK/sparse/declared-$i.bmp"
      done
      rm -rf "$WORK/o"
      run "3 sparse 3 GiB BMP headers of 16000^2 -> jpg, -j3" convert -j3 -f jpg -o "$WORK/o" "$WORK"/sparse/declared-*
      rm -rf "$WORK/o"
      run "3 sparse 3 GiB files -> png, -j3" convert -j3 -f png -o "$WORK/o" "$WORK"/sparse/hole-*
      run "info of one" info "$WORK/sparse/hole-jpg.jpg"
      rm -rf "$WORK/o"
      run "thumbnail of one" thumbnail -o "$WORK/o" "$WORK/sparse/hole-jpg.jpg" ;;
    contention)
      mkdir -p "$WORK/small16/jpg"
      if [[ ! -f "$WORK/small16/.done" ]]; then
        "$MAKE_PHOTOS" "$WORK/small16/jpg" 16 2000 2000 41 >/dev/null
        "$CLI" convert -q -j4 -f avif -o "$WORK/small16/avif" "$WORK"/small16/jpg/*.jpg
        "$CLI" convert -q -j4 -f jxl -o "$WORK/small16/jxl" "$WORK"/small16/jpg/*.jpg
        touch "$WORK/small16/.done"
      fi
      for f in avif jxl; do
        for i in 1 2 3 4 5; do
          rm -rf "$WORK/o"
          run "16 x 2000^2 $f -> png, -j8, 64M, run $i" convert -j8 --memory-limit 64M -f png -o "$WORK/o" \
            "$WORK"/small16/$f/*.$f
        done
      done ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
  esac
done
