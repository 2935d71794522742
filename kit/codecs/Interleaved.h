// Pixels as the photo codec libraries (WebP, AVIF, HEIF, JPEG XL) hand them out and take
// them in: rows of interleaved 8-bit samples, one (grey), two (grey, alpha), three (colour)
// or four (colour, alpha) per pixel, in red-green-blue or blue-green-red order. The kit
// keeps grey as an 8-bit grey-ramp palette image and colour as 24 bits, alpha in its own
// plane.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"

namespace kit {

struct Interleaved {
  const uint8_t* pixels = nullptr;
  size_t stride = 0;  // bytes from one row to the next
  uint32_t width = 0, height = 0;
  int channels = 0;   // 1..4
  bool bgr = false;   // colour samples in blue-green-red order
};

// Makes image from the rows: 8-bit grey for one or two channels, else 24 bits; the alpha
// channel becomes the alpha plane when keepAlpha is set, and is dropped otherwise. Checks
// the size against the request's limit first and polls its cancel flag between bands of
// rows (a cancelled copy leaves the image empty).
Status StoreInterleaved(const Interleaved& src, bool keepAlpha, int type, const ReadRequest& request, CKitImage& image);

// Swaps red and blue in place in the rows of a 24-bit image that a library filled in
// red-green-blue order.
void SwapRedBlueRows(CKitImage& image);

// Whether a 24-bit image is written with alpha: it has an alpha plane, or a transparent
// colour, which the photo formats store as alpha 0 (they have no colour key).
inline bool WritesAlpha(const CKitImage& image) { return image.AlphaIsValid() || image.HasTransColor(); }
// Row y of the alpha written for a 24-bit image (width bytes into dst): the alpha plane, or
// 0 where the pixel is the transparent colour and 255 elsewhere.
void AlphaRowInto(const CKitImage& image, uint32_t y, uint8_t* dst);

// A 24-bit image as rows of red-green-blue (three channels) or red-green-blue-alpha (four,
// when WritesAlpha) samples, tightly packed. Throws std::bad_alloc (the buffer is
// budgeted), so callers catch.
PixelBuffer InterleaveRgb(const CKitImage& image, int& channels);

}  // namespace kit
