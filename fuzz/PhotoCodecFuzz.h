// The body shared by the fuzz targets of the photo formats (WebP, AVIF, HEIC, JPEG XL):
// sniff, the reader's header facts and metadata (and the orientation its EXIF gives), then
// frames 0..3 in order and frame 0 again (a multi-frame reader starts over), all under a
// small pixel limit. A decoded picture must have the size and depth the header facts gave.
// Tiny pictures are encoded again (the encoders are slow to start), which must decode. A
// file of more than 8 bits a sample is read a second time keeping its depth, and its tiny
// deep pictures written where the encoder takes them must come back deep.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "kit/codecs/Metadata.h"

// Whether the encoder writes the picture as it is, grey 16 widened to colour where only
// that is written (as a conversion does).
inline bool FitsEncoder(const kit::Codec& codec, CKitImage& img) {
  if (!img.IsDeep()) return img.GetBpp() == 24;
  const uint32_t layouts = codec.accepts.layouts;
  if (layouts & kit::DeepLayoutFlag(img.GetBpp())) return true;
  return img.GetBpp() == 16 && (layouts & kit::kLayoutRgb48) && img.WidenDeep(48);
}

inline void FuzzPhotoCodecRead(const kit::Codec& codec, kit::Bytes data, bool keepDepth) {
  kit::ReadRequest request;
  request.maxPixelBytes = uint64_t(64) << 20;
  request.keepDepth = keepDepth;
  std::unique_ptr<kit::ImageReader> reader;
  if (!TrapOnInternal(codec.open(data, request, reader)).ok()) return;
  const kit::ImageInfo info = reader->Info();
  kit::ImageMetadata meta;
  TrapOnInternal(reader->Metadata(meta));
  volatile int orientation = kit::ExifOrientation(meta.exif);
  (void)orientation;

  const int frames = std::max(1, std::min(info.frames, 4));
  for (int k : {0, 1, 2, 3, 0}) {
    if (k >= frames) continue;
    CKitImage img;
    if (!TrapOnInternal(reader->ReadFrame(k, img)).ok()) continue;
    if (img.GetWidth() != info.width || img.GetHeight() != info.height || img.GetBpp() != info.bpp) __builtin_trap();
    // Touch the last byte of every row so that a short buffer shows up under the sanitizers.
    volatile uint32_t sum = 0;
    for (uint32_t y = 0; y < img.GetHeight(); ++y) sum = sum + img.GetRow(y)[img.GetEffWidth() - 1];
    if (k != 0 || !codec.encode || uint64_t(img.GetWidth()) * img.GetHeight() > 1024 || !FitsEncoder(codec, img)) continue;
    std::vector<uint8_t> out;
    kit::MemorySink sink(out);
    if (!TrapOnInternal(codec.encode(img, kit::EncodeOptions{}, sink)).ok()) continue;
    CKitImage again;
    if (!TrapOnInternal(kit::DecodeFrame(codec, out, request, again)).ok()) __builtin_trap();
    // (An alpha channel that is all opaque may be left out.)
    if (img.IsDeep() && !again.IsDeep()) __builtin_trap();
  }
  if (!keepDepth && info.sampleBits > 8) FuzzPhotoCodecRead(codec, data, true);
}

inline void FuzzPhotoCodec(const kit::Codec& codec, const uint8_t* d, size_t n) {
  const kit::Bytes data(d, n);
  codec.sniff(data.first(std::min(n, kit::kSniffBytes)));
  FuzzPhotoCodecRead(codec, data, false);
}
