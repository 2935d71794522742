// The body shared by the fuzz targets of the single-image codecs: sniff and probe, decode
// through the codec with a small pixel limit, encode what decoded (which must decode
// again), then the kit's load path with that type first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"

inline void FuzzSingleImageCodec(const kit::Codec& codec, const uint8_t* d, size_t n) {
  const std::span<const uint8_t> data(d, n);
  codec.sniff(data.first(n < kit::kSniffBytes ? n : kit::kSniffBytes));
  kit::ImageInfo info;
  kit::Probe(codec, data, info);

  kit::ReadRequest request;
  request.maxPixelBytes = uint64_t(64) << 20;
  CKitImage direct;
  if (kit::DecodeFrame(codec, data, request, direct).ok() && codec.encode) {
    std::vector<uint8_t> out;
    if (codec.encode(direct, direct.DefaultEncodeOptions(), out).ok()) {
      CKitImage again;
      if (!kit::DecodeFrame(codec, out, request, again).ok()) __builtin_trap();
    }
  }

  CKitImage img;
  img.SetMaxPixelBytes(request.maxPixelBytes);
  img.Decode(data, codec.type);
}
