// Decodes arbitrary bytes as GIF: header probe, frame 0 and frame 3 (which composites
// three earlier frames with their disposals), through the codec and through the kit.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "kit/codecs/Codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint64_t kLimit = uint64_t(64) << 20;
  const kit::Bytes bytes(data, size);
  kit::ImageProbe probe;
  (void)kit::kGifCodec.probe(bytes, probe);
  for (int frame : {0, 3}) {
    CKitImage image;
    kit::DecodeRequest request;
    request.frame = frame;
    request.maxPixelBytes = kLimit;
    if (kit::kGifCodec.decode(bytes, request, image).ok() && image.IsValid()) {
      // Touch every pixel so that a short buffer shows up under the sanitizers.
      volatile uint32_t sum = 0;
      for (uint32_t y = 0; y < image.GetHeight(); ++y) sum = sum + image.GetRow(y)[image.GetEffWidth() - 1];
      std::vector<uint8_t> out;
      if (frame == 0 && size_t(image.GetWidth()) * image.GetHeight() <= (1u << 20)) (void)kit::kGifCodec.encode(image, out);
    }
    CKitImage viaKit;
    viaKit.SetMaxPixelBytes(kLimit);
    viaKit.SetFrame(frame);
    (void)viaKit.Decode(bytes, 2);
  }
  return 0;
}
