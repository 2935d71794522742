# The generated corpora of the benchmarks, shared by the scripts in bench/ (sourced, not run).
# Sets the build's paths every script uses: BUILD (BUILD_DIR, default build), CLI and
# MAKE_PHOTOS; run from the project's root.
BUILD=${BUILD_DIR:-build}
CLI="$PWD/$BUILD/cli/tarnwell-cli"
MAKE_PHOTOS="$PWD/$BUILD/tools/tarnwell-make-photos"

# make_batch_corpus DIR [SEED SMALL_SEED [LARGE SMALL]]: the corpus of bench/batch.sh, 6
# (LARGE) photo-like JPEG files of 3000 x 2000 and 24 (SMALL) of 1032 x 774 (small_*.jpg),
# made once; the same files every time for the same seeds (default 11 and 12).
make_batch_corpus() {
  local dir=$1 seed=${2:-11} smallSeed=${3:-12}
  [[ -f "$dir/.done" ]] && return
  rm -rf "$dir" && mkdir -p "$dir/small"
  "$MAKE_PHOTOS" "$dir" "${4:-6}" 3000 2000 "$seed" >/dev/null
  "$MAKE_PHOTOS" "$dir/small" "${5:-24}" 1032 774 "$smallSeed" >/dev/null
  for f in "$dir"/small/*.jpg; do mv "$f" "$dir/small_$(basename "$f")"; done
  rmdir "$dir/small"
  touch "$dir/.done"
}

# make_photo_folder DIR COUNT: COUNT photo-like JPEG files of 3000 x 2000, made once, on
# every core (one generator per core, each with its own seed and its own part of the
# names).
make_photo_folder() {
  local dir=$1 count=$2 cores
  [[ -f "$dir/.done" ]] && return
  cores=$(nproc)
  rm -rf "$dir" && mkdir -p "$dir"
  local per=$(((count + cores - 1) / cores)) c n
  for ((c = 0; c < cores; c++)); do
    n=$((c == cores - 1 ? count - per * (cores - 1) : per))
    (
      mkdir -p "$dir/part$c"
      "$MAKE_PHOTOS" "$dir/part$c" "$n" 3000 2000 $((21 + c)) >/dev/null
      for f in "$dir/part$c"/*.jpg; do mv "$f" "$dir/p${c}_$(basename "$f")"; done
      rmdir "$dir/part$c"
    ) &
  done
  wait
  touch "$dir/.done"
}
