// One fuzz entry shared by the single-image codec targets: decode through the codec with a
// small pixel limit, then through the kit's detection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"

inline void FuzzSingleImageCodec(const kit::Codec& codec, const uint8_t* d, size_t n) {
  constexpr uint64_t kLimit = uint64_t(64) << 20;
  std::span<const uint8_t> data(d, n);
  kit::ImageProbe info;
  codec.probe(data, info);
  kit::DecodeRequest request;
  request.maxPixelBytes = kLimit;
  CKitImage direct;
  if (codec.decode(data, request, direct).ok() && direct.IsValid() && codec.encode &&
      uint64_t(direct.GetWidth()) * direct.GetHeight() <= 256 * 256) {
    // Whatever decodes must encode again or be refused cleanly (small images only, to keep
    // each run quick).
    std::vector<uint8_t> out;
    codec.encode(direct, out);
  }
  CKitImage img;
  img.SetMaxPixelBytes(kLimit);
  img.Decode(data, codec.type);
}
