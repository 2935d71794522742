// The deep half of the fuzz targets of codecs with 16-bit layouts: the input decoded with
// keepDepth under a small pixel limit; a deep picture is encoded by the same codec and must
// decode again to the very same samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "kit/ByteSink.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"

inline void FuzzDeepRoundTrip(const kit::Codec& codec, const uint8_t* d, size_t n) {
  kit::ReadRequest request;
  request.maxPixelBytes = uint64_t(64) << 20;
  request.keepDepth = true;
  CKitImage img;
  if (!TrapOnInternal(img.Decode(kit::Bytes(d, n), codec.type, request), img)) return;
  // Small images only, to keep each run quick.
  if (!img.IsDeep() || img.GetType() != codec.type || uint64_t(img.GetWidth()) * img.GetHeight() > 256 * 256) return;
  std::vector<uint8_t> out;
  kit::MemorySink sink(out);
  if (!TrapOnInternal(codec.encode(img, img.DefaultEncodeOptions(), sink)).ok()) __builtin_trap();
  CKitImage again;
  if (!TrapOnInternal(kit::DecodeFrame(codec, out, request, again)).ok()) __builtin_trap();
  if (again.GetBpp() != img.GetBpp() || again.GetWidth() != img.GetWidth() || again.GetHeight() != img.GetHeight())
    __builtin_trap();
  const size_t rowBytes = size_t(img.GetWidth()) * img.GetBpp() / 8;
  for (uint32_t y = 0; y < img.GetHeight(); ++y)
    if (std::memcmp(img.GetRow(y), again.GetRow(y), rowBytes) != 0) __builtin_trap();
}
