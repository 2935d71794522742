/*
 * Converts a kit image to a 32-bit QImage row by row, reading 24-bit pixels directly and smaller
 * ones through a colour table built beforehand.
 */
#include "controls/KitQImage.h"

#include "kit/KitImage.h"

QImage ToQImage(const CKitImage& image) {
  if (!image.IsValid()) return {};
  const int w = int(image.GetWidth()), h = int(image.GetHeight());
  const bool alpha = image.AlphaIsValid();
  QImage out(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  if (out.isNull()) return {};
  const uint32_t bpp = image.GetBpp();
  // Palette images look their entries up once, not per pixel.
  QRgb lut[256] = {};
  if (bpp <= 8)
    for (uint32_t i = 0; i < (1u << bpp); ++i) {
      const RGBQuad c = image.GetPaletteColor(i);
      lut[i] = qRgb(c.r, c.g, c.b);
    }
  for (int y = 0; y < h; ++y) {
    const uint8_t* src = image.GetRow(uint32_t(y));
    const uint8_t* a = image.AlphaRow(uint32_t(y));
    auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < w; ++x) {
      QRgb c;
      switch (bpp) {
        case 24: c = qRgb(src[3 * x + 2], src[3 * x + 1], src[3 * x]); break;
        case 8: c = lut[src[x]]; break;
        // The high nibble is the left pixel: x = 0 shifts byte 0 down by 4, x = 1 takes its low
        // nibble.
        case 4: c = lut[(src[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F]; break;
        // The top bit is the leftmost pixel: x = 10 reads byte 1 shifted down by 5.
        default: c = lut[(src[x >> 3] >> (7 - (x & 7))) & 1]; break;
      }
      dst[x] = alpha ? (c & 0x00FFFFFFu) | (QRgb(a[x]) << 24) : c;
    }
  }
  return out;
}
