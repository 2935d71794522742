# Shared set-up of the benchmark scripts (sourced): the build, the command-line program,
# the work folder, and the generated batch corpus of photo-like JPEG files (6 of about
# 6 megapixels, 24 of about 0.8), made once in $CORPUS.
cd "$(dirname "${BASH_SOURCE[0]}")/.."
BUILD=${BUILD_DIR:-build}
CLI="$PWD/$BUILD/cli/tarnwell-cli"
WORK=${BENCH_DIR:-/tmp/tarnwell-bench}
CORPUS="$WORK/corpus"

make_batch_corpus() {
  [[ -d "$CORPUS" ]] && return
  mkdir -p "$CORPUS"
  "$BUILD/tools/tarnwell-make-photos" "$CORPUS" 6 3000 2000 11 >/dev/null
  mkdir -p "$CORPUS/small"
  "$BUILD/tools/tarnwell-make-photos" "$CORPUS/small" 24 1032 774 12 >/dev/null
  for f in "$CORPUS"/small/*.jpg; do mv "$f" "$CORPUS/small_$(basename "$f")"; done
  rmdir "$CORPUS/small"
}
