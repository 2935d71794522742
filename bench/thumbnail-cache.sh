#!/usr/bin/env bash
# The shared thumbnail cache in the window: how soon the first screen of a large folder
# is made on a first visit (nothing cached: every item decoded, and its picture stored)
# and on a second one (every item read from the cache), against the view with no cache
# it can use (its folder is a file: nothing is read or written).
#
#   bench/thumbnail-cache.sh [COUNTS...]     (default: 1000 10000)
#
# SIZE=WIDTHxHEIGHT runs the window at that size (default: its own, which shows 12
# items; 1280x900 shows about 60).
# Each folder holds COUNT photo-like JPEG files of 1024 x 768 (about 165 KB), hard links
# to a base set of 200 made by tarnwell-make-photos, so every item is its own path (its
# own cache entry) and the corpus stays small on disk. Each row runs the real window
# (bench/ThumbnailViewBench.cpp, offscreen, two loader workers, no scroll steps) once,
# with XDG_CACHE_HOME in $BENCH_DIR; the folder's files are in the page cache in every
# row (just made or just read), so the rows differ by decoding and the cache alone.
# Reported: the first screen's items and time after the folder is chosen, the window made
# after jumping to the end and back, the entries in the cache afterwards, and peak
# memory. Run on cores 2-14 (taskset); set CORES to change that.
set -euo pipefail
cd "$(dirname "$0")/.."
COUNTS=("$@")
[[ ${#COUNTS[@]} -gt 0 ]] || COUNTS=(1000 10000)
WORK=${BENCH_DIR:-/tmp/tarnwell-bench-thumbcache}
CORES=${CORES:-2-14}
BENCH=${BUILD_DIR:-build}/bench/tarnwell_bench_thumbnail_view
PHOTOS=${BUILD_DIR:-build}/tools/tarnwell-make-photos
[[ -x "$BENCH" && -x "$PHOTOS" ]] || { echo "build first (scripts/build -DTARNWELL_BUILD_BENCH=ON)" >&2; exit 1; }
mkdir -p "$WORK"

BASE="$WORK/base"
if [[ ! -f "$BASE/.done" ]]; then
  rm -rf "$BASE" && mkdir -p "$BASE"
  for part in 0 1 2 3; do
    mkdir -p "$BASE/$part"
    taskset -c "$CORES" "$PHOTOS" "$BASE/$part" 50 1024 768 $((31 + part)) >/dev/null &
  done
  wait
  touch "$BASE/.done"
fi
mapfile -t BASE_FILES < <(find "$BASE" -name '*.jpg' | sort)

make_folder() {
  local dir=$1 count=$2 i
  [[ -f "$dir/.done" ]] && return
  rm -rf "$dir" && mkdir -p "$dir"
  for ((i = 0; i < count; i++)); do
    ln "${BASE_FILES[i % ${#BASE_FILES[@]}]}" "$(printf '%s/photo%05d.jpg' "$dir" "$i")"
  done
  touch "$dir/.done"
}

# run LABEL FOLDER CACHE_HOME: one visit; prints a table row.
run() {
  local label=$1 folder=$2 home=$3 out first range window peak entries
  out=$(XDG_CACHE_HOME="$home" XDG_CONFIG_HOME="$WORK/config" taskset -c "$CORES" "$BENCH" "$folder" 0 ${SIZE:-})
  first=$(sed -n 's/^first screen (items \([0-9.]*\)) made: \([0-9.]*\) ms.*/\2/p' <<<"$out")
  range=$(sed -n 's/^first screen (items \([0-9.]*\)) made:.*/\1/p' <<<"$out")
  window=$(sed -n 's/^jump to the end: window made in \([0-9.]*\) ms; back to the top: \([0-9.]*\) ms/\1 \/ \2/p' <<<"$out")
  peak=$(sed -n 's/^peak resident memory: \([0-9.]*\) MiB/\1/p' <<<"$out")
  entries=$( (find "$home/thumbnails/normal" -name '*.png' 2>/dev/null || true) | wc -l)
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$(basename "$folder")" "$label" "$range" "$first" "$window" \
    "$entries" "$peak"
}

echo "| folder | visit | first screen items | first screen made (ms) | end / top made (ms) | cache entries after | peak RSS (MiB) |"
echo "|---|---|---|---|---|---|---|"
for count in "${COUNTS[@]}"; do
  folder="$WORK/photos-$count"
  make_folder "$folder" "$count"
  home="$WORK/home-$count"
  # No cache: its folder is a file.
  rm -rf "$home" && mkdir -p "$home" && touch "$home/thumbnails"
  run "no cache" "$folder" "$home"
  rm -rf "$home" && mkdir -p "$home"
  run "first (cold cache)" "$folder" "$home"
  run "second (warm cache)" "$folder" "$home"
done
