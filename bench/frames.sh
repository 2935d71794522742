#!/usr/bin/env bash
# Many-frame files: an animated WebP of 200,000 frames of 1 x 1 pixels on a 4096 x 4096
# canvas, each cleared after it (made by tarnwell-make-bombs --frames), converted to PNG at
# chosen frames with one job. Reaching frame K costs composing frames 0..K; frames past the
# kit's cap (kit::kMaxFrames) are refused at once.
#
#   bench/frames.sh [CLI] [FRAMES...]     (CLI defaults to the build's; frames count from 0)
#
# Prints seconds and peak memory per frame, and what the program said.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
CLI=${1:-"$PWD/$BUILD/cli/tarnwell-cli"}
shift || true
FRAMES=("$@")
[[ ${#FRAMES[@]} -gt 0 ]] || FRAMES=(0 4000 9999 10000 199999)
WORK=${BENCH_DIR:-/tmp/tarnwell-bench-frames}
mkdir -p "$WORK/config"
export XDG_CONFIG_HOME="$WORK/config"
webp="$WORK/many.webp"
[[ -f "$webp" ]] || "$BUILD/tools/tarnwell-make-bombs" --frames "$webp" 200000 4096

echo "| frame | seconds | peak MiB | result |"
echo "|---|---|---|---|"
for k in "${FRAMES[@]}"; do
  rm -rf "$WORK/out" && mkdir -p "$WORK/out"
  said=$(/usr/bin/time -f "%e %M" -o "$WORK/time.txt" "$CLI" convert --quiet --jobs 1 --frame "$k" -f png \
    -o "$WORK/out" "$webp" 2>&1 >/dev/null | tail -1 || true)
  read -r secs kb < <(tail -1 "$WORK/time.txt")
  [[ -n "$said" ]] || said="written"
  echo "| $k | $secs | $((kb / 1024)) | ${said#*: } |"
done
