// Decodes arbitrary bytes as BMP through the codec and through the kit's detection.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  const kit::Bytes data(d, n);
  const kit::Codec* codec = kit::CodecForType(1);
  if (!codec) return 0;
  kit::ImageProbe info;
  codec->probe(data, info);
  codec->sniff(data.first(n < kit::kSniffBytes ? n : kit::kSniffBytes));

  kit::DecodeRequest request;
  request.maxPixelBytes = uint64_t(64) << 20;
  CKitImage direct;
  if (codec->decode(data, request, direct).ok() && direct.IsValid()) {
    std::vector<uint8_t> out;
    direct.Encode(out, 1);
  }

  CKitImage img;
  img.SetMaxPixelBytes(uint64_t(64) << 20);
  img.Decode(data, 1);
  return 0;
}
