// Pixels above 8 bits as libavif and libheif hand them out and take them in: rows of
// interleaved 16-bit samples in the machine's byte order, red first, each of a given number
// of significant bits (10 and 12 as HEVC and AV1 store them, 16 when the library scaled them
// to the full range). The kit keeps them as its deep layouts (kit::PixelLayout), every
// sample scaled to 0..65535, the source's bits as the image's significant bits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"

namespace kit {

struct Interleaved16 {
  const uint16_t* pixels = nullptr;
  size_t stride = 0;  // bytes from one row to the next
  uint32_t width = 0, height = 0;
  int channels = 0;   // 1 (grey), 2 (grey, alpha), 3 (colour), 4 (colour, alpha)
  // Colour rows whose three samples are equal (a grey picture converted to RGB): the
  // first is kept as grey.
  bool grey = false;
  uint32_t bits = 16;  // the largest sample is 2^bits - 1
};

// A sample of `bits` bits scaled to 16 and back, rounded to nearest (the one undoes the
// other exactly).
inline uint16_t ScaleTo16(uint32_t v, uint32_t bits) {
  const uint32_t top = (1u << bits) - 1;
  return bits >= 16 ? uint16_t(v) : uint16_t((std::min(v, top) * 65535u + top / 2) / top);
}
inline uint16_t ScaleFrom16(uint16_t v, uint32_t bits) {
  const uint32_t top = (1u << bits) - 1;
  return bits >= 16 ? v : uint16_t((uint32_t(v) * top + 32767u) / 65535u);
}

// The deep depth the rows become: grey without alpha Grey16 (16), colour without alpha
// Rgb48 (48), anything with alpha Rgba64 (64, grey widened to colour). keepAlpha false drops
// the alpha channel.
uint32_t DeepBppOf(int channels, bool grey, bool keepAlpha);

// Makes a deep image of DeepBppOf's depth from the rows, samples scaled to 16 bits and
// src.bits as its significant bits. Checks the size against the request's limit first and
// polls its cancel flag between bands of rows (a cancelled copy leaves the image empty).
Status StoreInterleaved16(const Interleaved16& src, bool keepAlpha, int type, const ReadRequest& request, CKitImage& image);

// Scales the samples of a deep image that a library filled with `bits`-bit samples to 16
// bits in place, bits becoming its significant bits.
void ScaleDeepRows(CKitImage& image, uint32_t bits);

}  // namespace kit
