// Feeds arbitrary bytes to the PNG codec: probe, decode under a small pixel limit,
// detection through the kit, and encoding back what was decoded; the same decoded deep,
// which must come back sample for sample.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/DeepRoundTrip.h"
#include "fuzz/FuzzCheck.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  const kit::Bytes data(d, n);
  constexpr uint64_t kLimit = uint64_t(64) << 20;
  kit::ImageInfo probe;
  TrapOnInternal(kit::Probe(*kit::CodecForType(kTypePng), data, probe));

  CKitImage img;
  img.SetMaxPixelBytes(kLimit);
  if (TrapOnInternal(img.Decode(data, kTypePng), img) && uint64_t(img.GetWidth()) * img.GetHeight() <= 256 * 256) {
    std::vector<uint8_t> out;
    TrapOnInternal(img.Encode(out, kTypePng), img);
  }
  CKitImage frame1;
  frame1.SetMaxPixelBytes(kLimit);
  frame1.SetFrame(1);
  TrapOnInternal(frame1.Decode(data, kTypePng), frame1);

  CKitImage any;
  any.SetMaxPixelBytes(kLimit);
  TrapOnInternal(any.Decode(data, kTypeNone), any);

  FuzzDeepRoundTrip(*kit::CodecForType(kTypePng), d, n);
  return 0;
}
