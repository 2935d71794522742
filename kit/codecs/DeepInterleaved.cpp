/*
 * Turns interleaved samples of 9 to 16 bits into the kit's deep images, either by copying rows
 * from a library's buffer or by rescaling rows already in the image. The copy takes its depth from
 * DeepBppOf, checks the size before it allocates, and destroys the image when creation fails or
 * the read is cancelled.
 */
#include "kit/codecs/DeepInterleaved.h"

#include <cstring>

namespace kit {

uint32_t DeepBppOf(int channels, bool grey, bool keepAlpha) {
  const bool alpha = keepAlpha && (channels == 2 || channels == 4);
  if (alpha) return 64;
  return grey || channels < 3 ? 16 : 48;
}

Status StoreInterleaved16(const Interleaved16& src, bool keepAlpha, int type, const ReadRequest& request, CKitImage& image) {
  if (src.channels < 1 || src.channels > 4 || !src.pixels || src.bits < 9 || src.bits > 16)
    return Status::Fail(StatusCode::Internal, "Bad pixel rows");
  const uint32_t bpp = DeepBppOf(src.channels, src.grey, keepAlpha);
  const uint32_t w = src.width, h = src.height;
  Status st = CheckImageSize(w, h, bpp, request.maxPixelBytes);
  if (!st.ok()) return st;
  if (!image.Create(w, h, bpp, type, false)) {
    Status failed = image.GetLastStatus();
    image.Destroy();
    return failed;
  }
  image.SetSignificantBits(src.bits);
  const int n = src.channels;
  const bool colour = n >= 3 && !src.grey;
  // Where the grey (or red) and the alpha sample of a pixel are.
  const int alphaAt = n == 2 ? 1 : 3;
  const uint32_t out = DeepChannels(bpp), b = src.bits;
  for (uint32_t y = 0; y < h; ++y) {
    if (CancelledAtRow(request, y)) {
      image.Destroy();
      return CancelledStatus();
    }
    const uint16_t* s = reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(src.pixels) + size_t(y) * src.stride);
    uint16_t* d = image.DeepRow(y);
    // A plain copy needs full-range samples and the same channel count on both sides. Four
    // channels with alpha dropped have n 4 but out 3, so they go through the loop.
    if (b == 16 && colour && uint32_t(n) == out) {
      std::memcpy(d, s, size_t(w) * out * 2);
      continue;
    }
    for (uint32_t x = 0; x < w; ++x, s += n, d += out) {
      for (uint32_t c = 0; c < 3 && c < out; ++c) d[c] = ScaleTo16(s[colour ? c : 0], b);
      if (out == 4) d[3] = ScaleTo16(s[alphaAt], b);
    }
  }
  return Status::Ok();
}

void ScaleDeepRows(CKitImage& image, uint32_t bits) {
  image.SetSignificantBits(bits);
  // Samples of 16 bits already fill the range. For fewer bits call this once per image: a second
  // pass would clamp the widened samples to the small maximum.
  if (bits >= 16) return;
  const uint32_t n = image.GetWidth() * DeepChannels(image.GetBpp());
  for (uint32_t y = 0; y < image.GetHeight(); ++y) {
    uint16_t* row = image.DeepRow(y);
    for (uint32_t i = 0; i < n; ++i) row[i] = ScaleTo16(row[i], bits);
  }
}

}  // namespace kit
