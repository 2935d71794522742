// Decodes TIFF input through the codec (page 0 and page 1) and through the kit's detection
// with a small pixel limit, and re-encodes what decodes with the file's metadata.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/Probe.h"
#include "kit/codecs/Codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  const std::span<const uint8_t> data(d, n);
  constexpr uint64_t kLimit = uint64_t(64) << 20;
  const kit::Codec* codec = kit::CodecForType(kTypeTiff);
  if (!codec) return 0;
  kit::ImageInfo probe;
  TrapOnInternal(kit::Probe(*codec, data, probe));
  for (int frame : {0, 1}) {
    CKitImage img;
    img.SetMaxPixelBytes(kLimit);
    kit::ReadRequest request;
    request.frame = frame;
    request.maxPixelBytes = kLimit;
    if (TrapOnInternal(kit::DecodeFrame(*codec, data, request, img)).ok() && img.IsValid() && frame == 0 &&
        uint64_t(img.GetWidth()) * img.GetHeight() <= (1u << 16)) {
      // Written again with the file's own metadata, EXIF directories among it.
      kit::ImageMetadata meta;
      kit::ReadMetadata(data, kTypeTiff, meta);
      kit::EncodeOptions options;
      options.metadata = &meta;
      std::vector<uint8_t> out;
      TrapOnInternal(img.Encode(out, kTypeTiff, options), img);
    }
  }
  CKitImage detected;
  detected.SetMaxPixelBytes(kLimit);
  detected.SetFrame(1);
  TrapOnInternal(detected.Decode(data, kTypeNone), detected);
  return 0;
}
