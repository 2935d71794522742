// Plays arbitrary bytes as a WMF or EMF metafile through the codec and through the kit's
// detection, with a small pixel limit.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzCheck.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  const kit::Bytes data(d, n);
  const kit::Codec* codec = kit::CodecForType(kTypeWmf);
  if (!codec) return 0;
  codec->sniff(data.first(n < kit::kSniffBytes ? n : kit::kSniffBytes));
  kit::ImageInfo info;
  TrapOnInternal(kit::Probe(*codec, data, info));

  kit::ReadRequest request;
  request.maxPixelBytes = uint64_t(64) << 20;
  CKitImage direct;
  TrapOnInternal(kit::DecodeFrame(*codec, data, request, direct));

  CKitImage img;
  img.SetMaxPixelBytes(uint64_t(64) << 20);
  TrapOnInternal(img.Decode(data, kTypeWmf), img);
  return 0;
}
