// Feeds arbitrary bytes to the PNG codec: probe, decode under a small pixel limit,
// detection through the kit, and encoding back what was decoded.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  const kit::Bytes data(d, n);
  constexpr uint64_t kLimit = uint64_t(64) << 20;
  kit::ImageInfo probe;
  kit::Probe(*kit::CodecForType(kTypePng), data, probe);

  CKitImage img;
  img.SetMaxPixelBytes(kLimit);
  if (img.Decode(data, kTypePng) && uint64_t(img.GetWidth()) * img.GetHeight() <= 256 * 256) {
    std::vector<uint8_t> out;
    img.Encode(out, kTypePng);
  }
  CKitImage frame1;
  frame1.SetMaxPixelBytes(kLimit);
  frame1.SetFrame(1);
  frame1.Decode(data, kTypePng);

  CKitImage any;
  any.SetMaxPixelBytes(kLimit);
  any.Decode(data, kTypeNone);
  return 0;
}
