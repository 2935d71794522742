/*
 * Converts single pixel rows between packed or 16/32-bit layouts and whole bytes per sample.
 * Callers supply and size every buffer, as nothing here checks lengths.
 */
#include "kit/Bytes.h"

namespace kit {

void UnpackRow(const uint8_t* src, uint32_t bits, uint32_t width, uint8_t* dst) {
  if (bits == 8) {
    std::memcpy(dst, src, width);
    return;
  }
  const uint32_t perByte = 8 / bits;
  const uint8_t mask = uint8_t((1u << bits) - 1);
  for (uint32_t x = 0; x < width; ++x) {
    // The leftmost pixel sits in the top bits: with 4 bits, x 0 shifts by 4 and x 1 by 0.
    const uint32_t shift = 8 - bits * (x % perByte + 1);
    dst[x] = uint8_t((src[x / perByte] >> shift) & mask);
  }
}

void PackRow(const uint8_t* src, uint32_t bits, uint32_t width, uint8_t* dst) {
  if (bits == 8) {
    std::memcpy(dst, src, width);
    return;
  }
  const uint32_t perByte = 8 / bits;
  const uint8_t mask = uint8_t((1u << bits) - 1);
  // The loop only ORs bits in, so stale bytes would show through; this also zeroes the padding
  // bits.
  std::memset(dst, 0, PackedRowBytes(width, bits));
  for (uint32_t x = 0; x < width; ++x) {
    const uint32_t shift = 8 - bits * (x % perByte + 1);
    dst[x / perByte] |= uint8_t((src[x] & mask) << shift);
  }
}

void Row555ToBGR(const uint8_t* src, uint32_t width, uint8_t* dst) {
  for (uint32_t x = 0; x < width; ++x) {
    // 0x7C00 gives blue 0, green 0 and red 31, which expands to 255; bit 15 is ignored.
    const uint32_t v = uint32_t(src[2 * x]) | uint32_t(src[2 * x + 1]) << 8;
    dst[3 * x + 0] = Expand5(v & 31);
    dst[3 * x + 1] = Expand5((v >> 5) & 31);
    dst[3 * x + 2] = Expand5((v >> 10) & 31);
  }
}

void RowBGRAToBGR(const uint8_t* src, uint32_t width, uint8_t* dst, uint8_t* alpha) {
  for (uint32_t x = 0; x < width; ++x) {
    dst[3 * x + 0] = src[4 * x + 0];
    dst[3 * x + 1] = src[4 * x + 1];
    dst[3 * x + 2] = src[4 * x + 2];
    if (alpha) alpha[x] = src[4 * x + 3];
  }
}

void SwapRedBlue(uint8_t* row, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    uint8_t t = row[3 * x];
    row[3 * x] = row[3 * x + 2];
    row[3 * x + 2] = t;
  }
}

}  // namespace kit
