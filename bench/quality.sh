#!/usr/bin/env bash
# Size and PSNR of WebP, AVIF, HEIC and JPEG XL against JPEG, to choose each format's
# default quality.
#
#   [SEED=41] [PHOTOS=DIR] bench/quality.sh [FORMATS] [QUALITIES]
#       FORMATS    default "webp avif heic jxl"
#       QUALITIES  default "default": the qualities tarnwell-cli uses without --quality;
#                  otherwise a list such as "40 50 60 70 80 90", each given as --quality
#
# Corpus: 8 photo-like JPEG files of 3000 x 2000 from tarnwell-make-photos (seed SEED),
# resampled by tarnwell-cli to a long edge of 1500 and written as PNG: the references,
# with the generator's JPEG artefacts averaged away. PHOTOS=DIR takes the pictures of DIR
# instead (first frame, at their size; the camera photos of the test-image corpus, for a
# check on real pictures). Each reference is converted with
# tarnwell-cli into JPEG at its default quality and into every format; every output is
# decoded by an independent decoder (ImageMagick for JPEG, dwebp, avifdec, heif-convert,
# djxl) and compared with its reference by ImageMagick's `compare -metric PSNR` (RGB).
# Reported per row: format, quality, total bytes of the 8 files, their ratio to the JPEG
# total, and the mean PSNR in dB with its difference to the JPEG's.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/corpus.sh
FORMATS=${1:-webp avif heic jxl}
QUALITIES=${2:-default}
SEED=${SEED:-41}
WORK=${BENCH_DIR:-/tmp/tarnwell-bench}/quality-${PHOTOS:+photos-}$SEED
REF="$WORK/ref"
if [[ -n ${PHOTOS:-} && ! -f "$REF/.done" ]]; then
  rm -rf "$REF" && mkdir -p "$REF"
  "$CLI" convert --quiet -f png --first-frame -o "$REF" "$PHOTOS"
  touch "$REF/.done"
elif [[ ! -f "$REF/.done" ]]; then
  rm -rf "$WORK/photos" "$REF" && mkdir -p "$WORK/photos" "$REF"
  "$MAKE_PHOTOS" "$WORK/photos" 8 3000 2000 "$SEED" >/dev/null
  "$CLI" convert --quiet -f png --long-edge 1500 -o "$REF" "$WORK/photos"
  touch "$REF/.done"
fi
REFS=("$REF"/*.png)

# decode FORMAT FILE OUT.png: the independent decoder of the format.
decode() {
  case $1 in
    jpg) convert-im6.q16 "$2" "$3" ;;
    webp) dwebp -quiet "$2" -o "$3" ;;
    avif) avifdec "$2" "$3" >/dev/null ;;
    heic) heif-convert "$2" "$3" >/dev/null ;;
    jxl) djxl "$2" "$3" --quiet >/dev/null 2>&1 ;;
  esac
}
export -f decode

# run FORMAT QUALITY ("default": no --quality): prints "bytes psnr" (PSNR the mean of the files').
run() {
  local fmt=$1 q=$2 out="$WORK/out-$1-$2"
  rm -rf "$out" && mkdir -p "$out"
  local qopt=()
  [[ $q != default ]] && qopt=(--quality "$q")
  "$CLI" convert --quiet -f "$fmt" "${qopt[@]}" -o "$out" "${REFS[@]}"
  local bytes
  bytes=$(cat "$out"/*."$fmt" | wc -c)
  local psnr
  psnr=$(for r in "${REFS[@]}"; do
    local b
    b=$(basename "$r" .png)
    decode "$fmt" "$out/$b.$fmt" "$out/$b.dec.png"
    compare -metric PSNR "$r" "$out/$b.dec.png" null: 2>&1 || true
    echo
  done | awk 'NF {s += $1; n++} END {printf "%.2f", s / n}')
  echo "$bytes $psnr"
}

read -r jbytes jpsnr < <(run jpg default)
echo "| format | quality | bytes | size / JPEG | PSNR dB | PSNR - JPEG |"
echo "|---|---|---|---|---|---|"
echo "| JPEG | default | $jbytes | 1.00 | $jpsnr | 0.00 |"
for fmt in $FORMATS; do
  for q in $QUALITIES; do
    read -r bytes psnr < <(run "$fmt" "$q")
    awk -v f="$fmt" -v q="$q" -v b="$bytes" -v p="$psnr" -v jb="$jbytes" -v jp="$jpsnr" \
      'BEGIN {printf "| %s | %s | %d | %.2f | %.2f | %+.2f |\n", f, q, b, b / jb, p, p - jp}'
  done
done
