#!/usr/bin/env bash
# Writes small seed files for the photo-format fuzz targets into OUT/{webp,avif,heic,jxl}
# with the formats' own tools (test packages, see scripts/install-deps): still pictures,
# alpha, other depths and grey, animations and sequences, rotation and mirror properties,
# and EXIF, ICC and XMP metadata.
set -euo pipefail
out=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"/{webp,avif,heic,jxl}
cd "$tmp"

convert -size 48x32 gradient:red-blue -noise 3 rgb.png
convert -size 48x32 gradient:white-green -alpha set -channel A -fx 'i/w' +channel rgba.png
convert -size 40x24 gradient:black-white -depth 16 grey16.png
convert -size 48x32 gradient:yellow-purple -depth 16 rgb16.png
convert rgba.png -depth 16 rgba16.png
for k in 0 1 2; do convert -size 32x24 "xc:rgb($((k * 100)),80,200)" -fill white -draw "rectangle $((k * 8)),4 $((k * 8 + 6)),12" "f$k.png"; done
convert -delay 10 f0.png f1.png f2.png anim.gif
# EXIF (TIFF structure, orientation 6), a JPEG carrying it, and XMP.
printf 'II*\0\010\0\0\0\001\0\022\001\003\0\001\0\0\0\006\0\0\0\0\0\0\0' > exif.bin
convert rgb.png rgb.jpg
{ printf '\377\330\377\341\0\042Exif\0\0'; cat exif.bin; tail -c +3 rgb.jpg; } > exif.jpg
printf '<x:xmpmeta xmlns:x="adobe:ns:meta/"/>' > meta.xmp

cwebp -quiet -q 60 rgb.png -o "$out/webp/lossy.webp"
cwebp -quiet -lossless rgba.png -o "$out/webp/lossless-alpha.webp"
cwebp -quiet -q 50 -alpha_q 50 rgba.png -o "$out/webp/lossy-alpha.webp"
cwebp -quiet -metadata all exif.jpg -o "$out/webp/exif.webp"
webpmux -set xmp meta.xmp "$out/webp/exif.webp" -o "$out/webp/exif-xmp.webp" >/dev/null 2>&1
img2webp -loop 0 -lossless f0.png -lossy f1.png -d 50 f2.png -o "$out/webp/animated.webp" >/dev/null 2>&1
gif2webp -quiet anim.gif -o "$out/webp/from-gif.webp"

avifenc -s 10 rgb.png "$out/avif/still.avif" >/dev/null
avifenc -s 10 rgba.png "$out/avif/alpha.avif" >/dev/null
avifenc -s 10 -d 10 rgb16.png "$out/avif/depth10.avif" >/dev/null
avifenc -s 10 --yuv 400 grey16.png "$out/avif/grey.avif" >/dev/null
avifenc -s 10 --irot 1 --imir 0 --exif exif.bin --xmp meta.xmp rgb.png "$out/avif/rotated-meta.avif" >/dev/null
avifenc -s 10 f0.png f1.png f2.png "$out/avif/sequence.avif" >/dev/null
avifenc -s 10 -d 12 rgba16.png "$out/avif/depth12-alpha.avif" >/dev/null
avifenc -s 10 -d 10 --yuv 400 grey16.png "$out/avif/grey10.avif" >/dev/null
avifenc -s 10 -d 10 f0.png f1.png f2.png "$out/avif/sequence10.avif" >/dev/null

heif-enc -q 40 rgb.png -o "$out/heic/still.heic" >/dev/null
heif-enc -q 40 rgba.png -o "$out/heic/alpha.heic" >/dev/null
heif-enc -q 40 exif.jpg -o "$out/heic/exif.heic" >/dev/null
heif-enc -q 40 rgb16.png -o "$out/heic/depth10.heic" >/dev/null
heif-enc -q 40 -b 12 rgba16.png -o "$out/heic/depth12-alpha.heic" >/dev/null

cjxl rgb.png "$out/jxl/lossy.jxl" -d 2 >/dev/null 2>&1
cjxl rgba.png "$out/jxl/lossless-alpha.jxl" -d 0 >/dev/null 2>&1
cjxl grey16.png "$out/jxl/grey16.jxl" -d 0 >/dev/null 2>&1
cjxl rgb16.png "$out/jxl/rgb16-lossy.jxl" -d 1 >/dev/null 2>&1
convert grey16.png -alpha set -channel A -fx 'j/h' +channel -depth 16 grey16-alpha.png
cjxl grey16-alpha.png "$out/jxl/grey16-alpha.jxl" -d 0 >/dev/null 2>&1
cjxl exif.jpg "$out/jxl/from-jpeg.jxl" >/dev/null 2>&1
cjxl anim.gif "$out/jxl/animated.jxl" >/dev/null 2>&1
