/*
 * Copies pixels between the photo libraries' interleaved rows and the kit's images, whose 24-bit
 * rows are blue-green-red with alpha in a separate plane. On reading, StoreInterleaved creates the
 * image and fills it row by row, splitting alpha off. On writing, InterleaveRgb goes the other
 * way, taking each row's alpha from AlphaRowInto when the image needs a fourth channel.
 */
#include "kit/codecs/Interleaved.h"

#include <cstring>
#include <vector>

#include "kit/codecs/GreyOrRgb.h"

namespace kit {

Status StoreInterleaved(const Interleaved& src, bool keepAlpha, int type, const ReadRequest& request, CKitImage& image) {
  if (src.channels < 1 || src.channels > 4 || !src.pixels) return Status::Fail(StatusCode::Internal, "Bad pixel rows");
  const bool colour = src.channels >= 3;
  const bool alpha = keepAlpha && (src.channels == 2 || src.channels == 4);
  const uint32_t w = src.width, h = src.height;
  Status st = CheckImageSize(w, h, colour ? 24 : 8, request.maxPixelBytes);
  if (!st.ok()) return st;
  if (!image.Create(w, h, colour ? 24 : 8, type, false) || (alpha && !image.AlphaCreate())) {
    // The status is taken before Destroy so that the caller gets the reason Create or AlphaCreate
    // failed.
    Status failed = image.GetLastStatus();
    image.Destroy();
    return failed;
  }
  const int n = src.channels;
  for (uint32_t y = 0; y < h; ++y) {
    if (CancelledAtRow(request, y)) {
      image.Destroy();
      return CancelledStatus();
    }
    const uint8_t* s = src.pixels + size_t(y) * src.stride;
    uint8_t* d = image.GetRow(y);
    uint8_t* a = image.AlphaRow(y);
    if (n == 1) {
      // Only the w sample bytes are copied, so padding counted in the source stride stays behind.
      std::memcpy(d, s, w);
    } else if (n == 3 && src.bgr) {
      std::memcpy(d, s, size_t(w) * 3);
    } else if (n == 3) {
      SwapRedBlueInto(s, w, d);
    } else if (n == 2) {
      for (uint32_t x = 0; x < w; ++x) d[x] = s[2 * x];
      if (a)
        for (uint32_t x = 0; x < w; ++x) a[x] = s[2 * x + 1];
    } else {
      // Offsets of red and blue within a source pixel. With bgr unset, the bytes 10, 20, 30, 40
      // are stored as 30, 20, 10, with 40 going to the alpha plane.
      const int r = src.bgr ? 2 : 0, b = src.bgr ? 0 : 2;
      for (uint32_t x = 0; x < w; ++x, s += 4, d += 3) {
        d[0] = s[b], d[1] = s[1], d[2] = s[r];
        if (a) a[x] = s[3];
      }
    }
  }
  return Status::Ok();
}

void SwapRedBlueRows(CKitImage& image) {
  for (uint32_t y = 0; y < image.GetHeight(); ++y) {
    uint8_t* p = image.GetRow(y);
    for (uint32_t x = 0; x < image.GetWidth(); ++x, p += 3) std::swap(p[0], p[2]);
  }
}

void AlphaRowInto(const CKitImage& image, uint32_t y, uint8_t* dst) {
  const uint32_t w = image.GetWidth();
  if (const uint8_t* a = image.AlphaRow(y)) {
    std::memcpy(dst, a, w);
    return;
  }
  const RGBQuad key = image.GetTransColor();
  const uint8_t* s = image.GetRow(y);
  // Steps three bytes per pixel, so the image must be 24-bit here.
  for (uint32_t x = 0; x < w; ++x, s += 3)
    dst[x] = image.HasTransColor() && s[0] == key.b && s[1] == key.g && s[2] == key.r ? 0 : 255;
}

PixelBuffer InterleaveRgb(const CKitImage& image, int& channels) {
  const uint32_t w = image.GetWidth(), h = image.GetHeight();
  channels = WritesAlpha(image) ? 4 : 3;
  // Widening w first keeps the product out of 32-bit arithmetic: 40000 x 30000 x 4 is 4.8 billion
  // bytes.
  PixelBuffer out(size_t(w) * h * size_t(channels));
  std::vector<uint8_t> alpha(channels == 4 ? w : 0);
  uint8_t* d = out.data();
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* s = image.GetRow(y);
    if (channels == 3) {
      SwapRedBlueInto(s, w, d);
      d += size_t(w) * 3;
      continue;
    }
    AlphaRowInto(image, y, alpha.data());
    for (uint32_t x = 0; x < w; ++x, s += 3, d += 4) d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = alpha[x];
  }
  return out;
}

}  // namespace kit
