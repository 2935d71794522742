// Shared by the encoders of PNM, Sun raster, PGX and JPEG 2000, which store only grey
// levels, black-and-white or true colour: sorting a kit image into one of those and reading
// its rows as grey levels or as red-green-blue (also for TIFF).
#pragma once

#include <cstdint>
#include <vector>

#include "kit/Bytes.h"
#include "kit/KitImage.h"

namespace kit {

// Refusal texts of these encoders, used as they stand.
inline constexpr const char* kRgbOrGreyOnlyText = "JasPer can save only RGB or GrayScale images";
inline constexpr const char* kPgxGreyOnlyText = "PGX can save only GrayScale images";

enum class PixelKind {
  TrueColour,   // 24 bits
  BlackWhite,   // 1 bit whose two entries are pure black and pure white (either order)
  Grey,         // any other palette whose entries are all grey
  ColourPalette,
};

inline PixelKind ClassifyPixels(const CKitImage& img) {
  if (img.GetBpp() == 24) return PixelKind::TrueColour;
  if (!img.IsGrayScale()) return PixelKind::ColourPalette;
  if (img.GetBpp() == 1) {
    const uint8_t a = img.GetPaletteColor(0).r, b = img.GetPaletteColor(1).r;
    if ((a == 0 && b == 255) || (a == 255 && b == 0)) return PixelKind::BlackWhite;
  }
  return PixelKind::Grey;
}

// Row y of a grey palette image as one grey level per pixel (width bytes into dst).
inline void GreyRow(const CKitImage& img, uint32_t y, uint8_t* dst) {
  const uint32_t w = img.GetWidth();
  UnpackRow(img.GetRow(y), img.GetBpp(), w, dst);
  uint8_t levels[256];
  for (uint32_t i = 0; i < 256; ++i) levels[i] = img.GetPaletteColor(i).r;
  for (uint32_t x = 0; x < w; ++x) dst[x] = levels[dst[x]];
}

// Row y of a black-and-white image packed with 1 for black (the order of PBM and Sun
// raster), PackedRowBytes(width, 1) bytes into dst.
inline void InkRow(const CKitImage& img, uint32_t y, uint8_t* dst) {
  const size_t n = PackedRowBytes(img.GetWidth(), 1);
  const uint8_t* src = img.GetRow(y);
  const bool zeroIsBlack = img.GetPaletteColor(0).r == 0;
  for (size_t i = 0; i < n; ++i) dst[i] = zeroIsBlack ? uint8_t(~src[i]) : src[i];
  // Keep the bits past the last pixel clear.
  if (const uint32_t tail = img.GetWidth() % 8) dst[n - 1] &= uint8_t(0xFF00 >> tail);
}

// A row of width 3-byte pixels with the first and third bytes swapped, from src into dst
// (blue-green-red to red-green-blue or back; src and dst do not overlap). The plain byte
// loop runs at memory speed; a 32-bit word version measured half as fast.
inline void SwapRedBlueInto(const uint8_t* src, uint32_t width, uint8_t* dst) {
  for (uint32_t x = 0; x < width; ++x, src += 3, dst += 3) {
    const uint8_t b = src[0], g = src[1], r = src[2];
    dst[0] = r, dst[1] = g, dst[2] = b;
  }
}

// Stores a packed row with 1 for black into a 1-bit image row whose palette is the kit's
// [black, white] ramp.
inline void InkToIndex(const uint8_t* src, size_t n, uint8_t* dst) {
  for (size_t i = 0; i < n; ++i) dst[i] = uint8_t(~src[i]);
}

}  // namespace kit
