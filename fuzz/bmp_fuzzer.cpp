// Decodes arbitrary bytes as BMP through the codec and through the kit's detection.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"

// Probes and sniffs the input, then decodes it twice: by DecodeFrame with the pixel limit in the
// request, and by CKitImage::Decode with the limit set on the image. Both limits are 64 << 20
// bytes, 64 MiB. Only the direct result is encoded, and that output isn't decoded again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  const kit::Bytes data(d, n);
  const kit::Codec* codec = kit::CodecForType(kTypeBmp);
  if (!codec) return 0;
  kit::ImageInfo info;
  TrapOnInternal(kit::Probe(*codec, data, info));
  codec->sniff(data.first(n < kit::kSniffBytes ? n : kit::kSniffBytes));

  kit::ReadRequest request;
  request.maxPixelBytes = uint64_t(64) << 20;
  CKitImage direct;
  if (TrapOnInternal(kit::DecodeFrame(*codec, data, request, direct)).ok() && direct.IsValid()) {
    std::vector<uint8_t> out;
    TrapOnInternal(direct.Encode(out, kTypeBmp), direct);
  }

  CKitImage img;
  img.SetMaxPixelBytes(uint64_t(64) << 20);
  TrapOnInternal(img.Decode(data, kTypeBmp), img);
  return 0;
}
