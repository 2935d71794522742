// Decodes arbitrary bytes as GIF: the header probe, then frame 0 and frame 3 (which
// composites three earlier frames with their disposals) through the kit, and encodes
// frame 0 again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "kit/codecs/Codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kit::Bytes bytes(data, size);
  kit::ImageInfo probe;
  TrapOnInternal(kit::Probe(kit::kGifCodec, bytes, probe));
  for (int frame : {0, 3}) {
    CKitImage image;
    image.SetMaxPixelBytes(uint64_t(64) << 20);
    image.SetFrame(frame);
    if (!TrapOnInternal(image.Decode(bytes, kTypeGif), image)) continue;
    // Touch the last byte of every row so that a short buffer shows up under the sanitizers.
    volatile uint32_t sum = 0;
    for (uint32_t y = 0; y < image.GetHeight(); ++y) sum = sum + image.GetRow(y)[image.GetEffWidth() - 1];
    std::vector<uint8_t> out;
    if (frame == 0 && uint64_t(image.GetWidth()) * image.GetHeight() <= (1u << 20)) TrapOnInternal(image.Encode(out, kTypeGif), image);
  }
  return 0;
}
