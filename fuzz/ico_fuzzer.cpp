// Decodes arbitrary bytes as ICO/CUR: the preferred entry, a later entry, and detection.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzCheck.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"

// Probes and sniffs the input, then decodes it into two separate images. The frame count of the
// first picks the second's frame: 3 frames ask for frame 2, the last, while 0 or 1 ask for frame
// 1, past those counted.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  const kit::Bytes data(d, n);
  const kit::Codec* codec = kit::CodecForType(kTypeIco);
  if (!codec) return 0;
  kit::ImageInfo info;
  TrapOnInternal(kit::Probe(*codec, data, info));
  codec->sniff(data.first(n < kit::kSniffBytes ? n : kit::kSniffBytes));

  CKitImage img;
  img.SetMaxPixelBytes(uint64_t(64) << 20);
  TrapOnInternal(img.Decode(data, kTypeIco), img);
  const int frames = img.GetNumFrames();

  CKitImage later;
  later.SetMaxPixelBytes(uint64_t(64) << 20);
  later.SetFrame(frames > 1 ? frames - 1 : 1);
  TrapOnInternal(later.Decode(data, kTypeIco), later);
  return 0;
}
