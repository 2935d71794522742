// Metadata blocks as files store them: EXIF, ICC and XMP found by walking a JPEG's markers
// or a PNG's chunks (never the pixel data), and the orientation read from an EXIF block.
// Everything is bounds-checked and bounded: damaged metadata yields less metadata, never a
// failure of the file.
#pragma once

#include "kit/codecs/Codec.h"

namespace kit {

// The orientation tag (1..8) of IFD0 of an EXIF block (TIFF structure); 1 when there is
// none or it is out of range.
int ExifOrientation(Bytes exif);

// JPEG: APP1 "Exif", APP1 XMP and the APP2 ICC_PROFILE chunks (joined in sequence order).
Status ReadJpegMetadata(Bytes data, ImageMetadata& out);
// PNG: eXIf, iCCP (inflated) and the iTXt chunk "XML:com.adobe.xmp".
Status ReadPngMetadata(Bytes data, ImageMetadata& out);

}  // namespace kit

namespace kit {

// The TIFF structure of an EXIF block as a container stores it: a leading "Exif\0\0" (some
// WebP writers add one) is dropped; an empty span when what is left is no TIFF header.
Bytes ExifTiffBlock(Bytes exif);
// HEIF and JPEG XL put a 4-byte big-endian offset to the TIFF header before the block;
// the TIFF structure after it, or an empty span when the offset leads nowhere.
Bytes ExifAfterOffset(Bytes payload);
// The payload HEIF and JPEG XL store for a TIFF-structured EXIF block: a zero offset, then
// the block.
std::vector<uint8_t> ExifWithOffset(Bytes tiff);

}  // namespace kit
