// PNG decoding straight through libpng, as an outside reference for the codec tests:
// every file expanded to 8-bit RGBA (palette looked up, tRNS turned into alpha, 16-bit
// samples rounded to 8 bits, no gamma correction).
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

}  // namespace testsupport
