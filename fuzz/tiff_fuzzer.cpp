// Decodes TIFF input through the codec (page 0 and page 1, at 8 bits and keeping depth) and
// through the kit's detection with a small pixel limit, and re-encodes what decodes with the
// file's metadata. A deep page written back and read again keeps every sample.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/Probe.h"
#include "kit/codecs/Codec.h"

namespace {

// The deep picture written with the default (lossless) compression and read back keeping
// depth: anything but the same samples is a fault of the writer or the reader.
void CheckDeepRoundTrip(const kit::Codec& codec, CKitImage& img, uint64_t limit) {
  std::vector<uint8_t> file;
  if (!TrapOnInternal(img.Encode(file, kTypeTiff, kit::EncodeOptions{}), img)) return;
  CKitImage back;
  kit::ReadRequest request;
  request.maxPixelBytes = limit;
  request.keepDepth = true;
  if (!TrapOnInternal(kit::DecodeFrame(codec, file, request, back)).ok()) __builtin_trap();
  if (back.GetBpp() != img.GetBpp() || back.GetWidth() != img.GetWidth() || back.GetHeight() != img.GetHeight())
    __builtin_trap();
  const size_t rowBytes = size_t(img.GetWidth()) * img.GetBpp() / 8;
  for (uint32_t y = 0; y < img.GetHeight(); ++y)
    if (std::memcmp(img.GetRow(y), back.GetRow(y), rowBytes) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  const std::span<const uint8_t> data(d, n);
  constexpr uint64_t kLimit = uint64_t(64) << 20;
  const kit::Codec* codec = kit::CodecForType(kTypeTiff);
  if (!codec) return 0;
  kit::ImageInfo probe;
  TrapOnInternal(kit::Probe(*codec, data, probe));
  for (bool keepDepth : {false, true})
    for (int frame : {0, 1}) {
      CKitImage img;
      img.SetMaxPixelBytes(kLimit);
      kit::ReadRequest request;
      request.frame = frame;
      request.maxPixelBytes = kLimit;
      request.keepDepth = keepDepth;
      if (TrapOnInternal(kit::DecodeFrame(*codec, data, request, img)).ok() && img.IsValid() && frame == 0 &&
          uint64_t(img.GetWidth()) * img.GetHeight() <= (1u << 16)) {
        // Written again with the file's own metadata, EXIF directories among it.
        kit::ImageMetadata meta;
        kit::ReadMetadata(data, kTypeTiff, meta);
        kit::EncodeOptions options;
        options.metadata = &meta;
        std::vector<uint8_t> out;
        TrapOnInternal(img.Encode(out, kTypeTiff, options), img);
        if (img.IsDeep()) CheckDeepRoundTrip(*codec, img, kLimit);
      }
    }
  CKitImage detected;
  detected.SetMaxPixelBytes(kLimit);
  detected.SetFrame(1);
  TrapOnInternal(detected.Decode(data, kTypeNone), detected);
  return 0;
}
