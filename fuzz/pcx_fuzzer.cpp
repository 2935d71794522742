// Fuzz target for the PCX decoder: the codec directly, then the kit's load path with a
// small pixel limit; whatever decodes is encoded again and must decode.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kit/KitImage.h"
#include "kit/codecs/Codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  const std::span<const uint8_t> data(d, n);
  const auto head = data.first(n < kit::kSniffBytes ? n : kit::kSniffBytes);
  kit::kPcxCodec.sniff(head);
  kit::ImageProbe info;
  kit::kPcxCodec.probe(data, info);

  kit::DecodeRequest request;
  request.maxPixelBytes = uint64_t(64) << 20;
  CKitImage direct;
  if (kit::kPcxCodec.decode(data, request, direct).ok()) {
    // What we write from a decoded image must decode again.
    std::vector<uint8_t> out;
    if (kit::kPcxCodec.encode(direct, out).ok()) {
      CKitImage again;
      if (!kit::kPcxCodec.decode(out, request, again).ok()) __builtin_trap();
    }
  }

  CKitImage img;
  img.SetMaxPixelBytes(uint64_t(64) << 20);
  img.Decode(data, 8);
  return 0;
}
