#!/usr/bin/env bash
# Output fingerprints: converts a small generated corpus into every target under a matrix of
# options and prints one line per written file, "JOB/NAME SHA256", sorted. Refactoring that
# must not change what the program writes is checked by comparing the lists made before and
# after:
#
#   bench/golden.sh > before.txt ... (change) ... bench/golden.sh > after.txt
#   diff before.txt after.txt
#
# The corpus is made by the project's own tools (8-bit photos, a picture with alpha, a
# palette GIF, and the photos in the modern formats written by tarnwell-cli itself), so the
# list depends only on the tree being built. Needs a built tree (scripts/build).
set -euo pipefail
cd "$(dirname "$0")/.."
CLI=${TARNWELL_CLI:-build/cli/tarnwell-cli}
WORK=${GOLDEN_DIR:-/tmp/tarnwell-golden}
rm -rf "$WORK"
mkdir -p "$WORK/in" "$WORK/out" "$WORK/config"
export XDG_CONFIG_HOME="$WORK/config"

build/tools/tarnwell-make-photos "$WORK/in" 3 640 480 7 >/dev/null
mkdir -p "$WORK/samples"
build/tools/tarnwell-make-samples "$WORK/samples" >/dev/null
cp "$WORK"/samples/* "$WORK/in/"
for f in webp avif heic jxl; do
  "$CLI" convert -q -f "$f" -o "$WORK/modern" "$WORK"/in/*.jpg >/dev/null
done
cp "$WORK"/modern/* "$WORK/in/"

TARGETS=(bmp jpg gif png tif tga pcx wbmp ras pnm pgx webp avif heic jxl)
declare -A JOBS=(
  [plain]=""
  [resize]="--resize 200x150"
  [fit-pad]="--fit 160x160 --pad #336699"
  [long-edge]="--long-edge 300"
  [text]="--watermark --watermark-text Golden"
  [quality]="--quality 70"
  [jobs3]="-j3 --resize 320x240"
  [strip]="--metadata strip --naming name"
)
for job in "${!JOBS[@]}"; do
  for t in "${TARGETS[@]}"; do
    # shellcheck disable=SC2086
    "$CLI" convert -q -j1 -f "$t" -o "$WORK/out/$job/$t" ${JOBS[$job]} "$WORK"/in/* >/dev/null 2>&1 || true
  done
done
(cd "$WORK/out" && find . -type f -print0 | sort -z | xargs -0 sha256sum | awk '{print substr($2, 3) " " $1}')
