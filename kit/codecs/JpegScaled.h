// Reduced-size JPEG decoding for thumbnails.
#pragma once

#include <cstdint>

#include "kit/codecs/Codec.h"

class CKitImage;

namespace kit {

// Decodes a JPEG at the smallest size libjpeg can produce directly (1/8, 1/4, 1/2 or full
// scale) that is still at least maxW wide and maxH tall; an image smaller than that in
// either direction is decoded at full size. The result is what the JPEG codec's decode
// gives (8-bit grey palette or 24 bits) at that size. out's maxPixelBytes bounds the
// full-size picture, as for a full decode: reduced decoding still reads every block.
// On failure out is empty, its last error is set and the status says why.
Status DecodeJpegScaled(Bytes data, uint32_t maxW, uint32_t maxH, CKitImage& out);

}  // namespace kit
