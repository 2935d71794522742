// Helpers shared by the kit image's pixel code: packed index samples and the resampling
// kernel. Internal to the kit (and its tests).
#pragma once

#include <cstdint>

namespace kit {

// Index x of a packed 1-, 4- or 8-bit row (most significant bits first).
inline uint32_t ReadSample(const uint8_t* row, uint32_t bpp, uint32_t x) {
  switch (bpp) {
    case 8: return row[x];
    case 4: return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F;
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
  }
  return 0;
}

inline void WriteSample(uint8_t* row, uint32_t bpp, uint32_t x, uint8_t v) {
  switch (bpp) {
    case 8: row[x] = v; break;
    case 4: {
      const int shift = (x & 1) ? 0 : 4;
      row[x >> 1] = uint8_t((row[x >> 1] & ~(0x0F << shift)) | ((v & 0x0F) << shift));
      break;
    }
    case 1: {
      const int shift = 7 - int(x & 7);
      row[x >> 3] = uint8_t((row[x >> 3] & ~(1 << shift)) | ((v & 1) << shift));
      break;
    }
  }
}

// Cubic B-spline: (4 - 6t^2 + 3|t|^3) / 6 for |t| < 1, (2 - |t|)^3 / 6 for |t| < 2, else 0.
// Its samples at any four consecutive integer offsets sum to 1.
double CubicBSpline(double t);

// Filters of the resampler (Resample's public modes use the first three).
enum ResampleFilter : int {
  kFilterNearest = 0,
  kFilterBilinear = 1,
  kFilterBSpline = 2,
  kFilterAreaAverage = 3,
};

}  // namespace kit
