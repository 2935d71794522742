// One fuzz entry shared by the single-image codec targets: the header probe, then a decode
// through the kit (that codec first, then detection) with a small pixel limit, then an
// encode of what decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"

inline void FuzzSingleImageCodec(const kit::Codec& codec, const uint8_t* d, size_t n) {
  std::span<const uint8_t> data(d, n);
  kit::ImageInfo info;
  kit::Probe(codec, data, info);
  CKitImage img;
  img.SetMaxPixelBytes(uint64_t(64) << 20);
  if (!img.Decode(data, codec.type)) return;
  // Whatever decodes must encode again or be refused cleanly (small images only, to keep
  // each run quick).
  if (uint64_t(img.GetWidth()) * img.GetHeight() <= 256 * 256) {
    std::vector<uint8_t> out;
    img.Encode(out, img.GetType());
  }
}
