// The body shared by the fuzz targets of the single-image codecs: sniff and probe, decode
// through the kit with that codec first and a small pixel limit, then encode what this
// codec decoded, which must decode again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"

inline void FuzzSingleImageCodec(const kit::Codec& codec, const uint8_t* d, size_t n) {
  const kit::Bytes data(d, n);
  codec.sniff(data.first(n < kit::kSniffBytes ? n : kit::kSniffBytes));
  kit::ImageInfo info;
  TrapOnInternal(kit::Probe(codec, data, info));

  kit::ReadRequest request;
  request.maxPixelBytes = uint64_t(64) << 20;
  CKitImage img;
  if (!TrapOnInternal(img.Decode(data, codec.type, request), img)) return;
  // Small images only, to keep each run quick.
  if (img.GetType() != codec.type || !codec.encode || uint64_t(img.GetWidth()) * img.GetHeight() > 256 * 256)
    return;
  std::vector<uint8_t> out;
  kit::MemorySink sink(out);
  if (!TrapOnInternal(codec.encode(img, img.DefaultEncodeOptions(), sink)).ok()) return;
  CKitImage again;
  if (!TrapOnInternal(kit::DecodeFrame(codec, out, request, again)).ok()) __builtin_trap();
}
