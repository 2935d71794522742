#include "kit/codecs/Codec.h"

#include "kit/KitImage.h"
#include "kit/codecs/Codecs.h"

#include <vector>

namespace kit {

std::span<const Codec* const> Codecs() {
  // Detection order: BMP, JPEG, ICO, GIF, PNG, TIFF, TGA, PCX, WBMP, WMF/EMF, JP2, JPC,
  // PGX, PNM, RAS. One row per codec, in this order.
  static const std::vector<const Codec*> table{
      &kBmpCodec,
      &kJpegCodec,
      &kIcoCodec,
      &kGifCodec,
      &kPngCodec,
      &kTiffCodec,
      &kTgaCodec,
      &kPcxCodec,
      &kWbmpCodec,
      &kMetafileCodec,
      &kJp2Codec,
      &kJpcCodec,
      &kPgxCodec,
      &kPnmCodec,
      &kRasCodec,
  };
  return table;
}

const Codec* CodecForType(int type) {
  for (const Codec* c : Codecs())
    if (c->type == type) return c;
  return nullptr;
}

Status CheckImageSize(uint64_t width, uint64_t height, uint32_t bpp, uint64_t maxPixelBytes) {
  if (width == 0 || height == 0) return Status::Fail(StatusCode::BadHeader, "Invalid image size");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24)
    return Status::Fail(StatusCode::Unsupported, "Unsupported bit depth");
  if (width > kMaxDimension || height > kMaxDimension)
    return Status::Fail(StatusCode::TooLarge, "Image dimensions too large");
  if (maxPixelBytes == 0) maxPixelBytes = kDefaultMaxPixelBytes;
  const uint64_t stride = CKitImage::StrideFor(width, bpp);
  // width and height are at most 2^20 each, so neither product overflows 64 bits.
  if (stride == 0 || stride * height > maxPixelBytes || width * height > maxPixelBytes)
    return Status::Fail(StatusCode::TooLarge, "Image exceeds the memory limit");
  return Status::Ok();
}

}  // namespace kit
