// Plays arbitrary bytes as a WMF or EMF metafile through the codec and through the kit's
// detection, with a small pixel limit.
#include <cstddef>
#include <cstdint>

#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"

// Fontconfig keeps its parsed configuration and patterns for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  const kit::Bytes data(d, n);
  const kit::Codec* codec = kit::CodecForType(10);
  if (!codec) return 0;
  codec->sniff(data.first(n < kit::kSniffBytes ? n : kit::kSniffBytes));
  kit::ImageProbe info;
  codec->probe(data, info);

  kit::DecodeRequest request;
  request.maxPixelBytes = uint64_t(64) << 20;
  CKitImage direct;
  codec->decode(data, request, direct);

  CKitImage img;
  img.SetMaxPixelBytes(uint64_t(64) << 20);
  img.Decode(data, 10);
  return 0;
}
