// Feeds arbitrary bytes to the JPEG codec: probe, full decode under a small pixel limit,
// reduced-size decode, detection through the kit, and encoding back what was decoded.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "kit/codecs/JpegScaled.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  const kit::Bytes data(d, n);
  constexpr uint64_t kLimit = uint64_t(64) << 20;
  kit::ImageProbe probe;
  kit::CodecForType(3)->probe(data, probe);

  CKitImage img;
  img.SetMaxPixelBytes(kLimit);
  if (img.Decode(data, 3) && uint64_t(img.GetWidth()) * img.GetHeight() <= 256 * 256) {
    std::vector<uint8_t> out;
    img.Encode(out, 3);
  }
  CKitImage frame1;
  frame1.SetMaxPixelBytes(kLimit);
  frame1.SetFrame(1);
  frame1.Decode(data, 3);

  CKitImage thumb;
  thumb.SetMaxPixelBytes(kLimit);
  kit::DecodeJpegScaled(data, 64, 64, thumb);

  // Detection runs the JPEG decoder again; a smaller limit keeps slow inputs in time.
  CKitImage any;
  any.SetMaxPixelBytes(kLimit / 16);
  any.Decode(data, 0);
  return 0;
}
