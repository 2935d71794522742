// Feeds arbitrary bytes to the JPEG codec: probe, full decode under a small pixel limit,
// reduced-size decode, detection through the kit, and encoding back what was decoded.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  const kit::Bytes data(d, n);
  constexpr uint64_t kLimit = uint64_t(64) << 20;
  kit::ImageInfo probe;
  TrapOnInternal(kit::Probe(*kit::CodecForType(kTypeJpeg), data, probe));

  CKitImage img;
  img.SetMaxPixelBytes(kLimit);
  if (TrapOnInternal(img.Decode(data, kTypeJpeg), img) && uint64_t(img.GetWidth()) * img.GetHeight() <= 256 * 256) {
    std::vector<uint8_t> out;
    TrapOnInternal(img.Encode(out, kTypeJpeg), img);
  }
  CKitImage frame1;
  frame1.SetMaxPixelBytes(kLimit);
  frame1.SetFrame(1);
  TrapOnInternal(frame1.Decode(data, kTypeJpeg), frame1);

  CKitImage thumb;
  thumb.SetMaxPixelBytes(kLimit);
  kit::ReadRequest hint;
  hint.minWidth = hint.minHeight = 64;
  TrapOnInternal(thumb.Decode(data, kTypeJpeg, hint), thumb);

  // Detection runs the JPEG decoder again; a smaller limit keeps slow inputs in time.
  CKitImage any;
  any.SetMaxPixelBytes(kLimit / 16);
  TrapOnInternal(any.Decode(data, kTypeNone), any);
  return 0;
}
