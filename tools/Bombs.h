// Crafted files that claim far more memory than their size: small pictures with vast
// declared sizes, run-length and zip bombs, interlaced and progressive layouts, many
// frames. The memory-budget tests and the bomb benchmark (bench/bombs.sh) use them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bombs {

struct Bomb {
  std::string name;           // file name with its extension
  std::vector<uint8_t> bytes;
  uint64_t claimedBytes = 0;  // the decoded picture its header declares, roughly
};

// The whole corpus. scale divides every declared size, so tests can run the same shapes
// against a small limit (scale 16 gives pictures 1/256 of the benchmark's area).
std::vector<Bomb> Corpus(uint32_t scale = 1);

// Single builders, for tests that need one shape at a chosen size.
std::vector<uint8_t> RleBmp(uint32_t width, uint32_t height);             // RLE8, one end-of-bitmap code
std::vector<uint8_t> ScreenGif(uint32_t width, uint32_t height);          // a 1 x 1 frame on a vast screen
std::vector<uint8_t> ManyFrameGif(uint32_t width, uint32_t height, uint32_t frames);
// An animation of 1 x 1 frames stepping over the canvas, each cleared after it (dispose) or kept.
std::vector<uint8_t> ManyFrameWebp(uint32_t width, uint32_t height, uint32_t frames, bool dispose);
std::vector<uint8_t> SizJ2k(uint32_t width, uint32_t height, uint32_t components);  // header only
std::vector<uint8_t> InterlacedPng16(uint32_t width, uint32_t height);   // RGBA 16-bit, cut short
std::vector<uint8_t> ZipBombPng(uint32_t width, uint32_t height);        // valid, all zero
std::vector<uint8_t> ShortProgressiveJpeg(uint32_t width, uint32_t height);  // a tiny file's header patched
std::vector<uint8_t> ProgressiveJpeg(uint32_t width, uint32_t height);   // a real one

}  // namespace bombs
