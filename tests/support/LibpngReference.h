// PNG decoding straight through libpng, as an outside reference for the codec tests:
// every file expanded to 8-bit RGBA (palette looked up, tRNS turned into alpha, 16-bit
// samples rounded to 8 bits, no gamma correction); or to 16-bit RGBA, every sample as the
// file stores it (8-bit and smaller ones widened by bit replication).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "tests/support/TestSupport.h"

namespace testsupport {

// nullopt when libpng refuses the data.
std::optional<Rgba> LibpngRgba(const std::vector<uint8_t>& data);
// The same for a file; nullopt also when it cannot be read.
std::optional<Rgba> LibpngRgba(const std::filesystem::path& path);

struct Rgba16 {
  uint32_t width = 0, height = 0;
  std::vector<uint16_t> px;  // red, green, blue, alpha per pixel
};
std::optional<Rgba16> LibpngRgba16(const std::vector<uint8_t>& data);

}  // namespace testsupport
