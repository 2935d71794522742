// Helpers shared by the tests of the PNM, Sun raster, PGX and JPEG 2000 codecs.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/KitImage.h"
#include "tests/kit/CodecTestSupport.h"
#include "tests/support/LibpngReference.h"
#include "tests/support/TestSupport.h"

namespace greyrgbtest {

namespace fs = std::filesystem;
using testsupport::Rgba;

using codectest::ReadAll;
using testsupport::LibpngRgba;

inline std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Decodes a file as `type` (0: detection); nullopt and a test failure when it does not.
inline std::optional<Rgba> DecodeRgba(const fs::path& path, int type, CKitImage* keep = nullptr) {
  CKitImage img;
  if (!img.Decode(ReadAll(path), type)) {
    ADD_FAILURE() << path << ": " << img.GetLastError();
    return std::nullopt;
  }
  Rgba out = testsupport::ToRgba(img);
  if (keep) keep->Transfer(img);
  return out;
}

// The pixels an outside netpbm converter reads from a file, or nullopt when it fails.
inline std::optional<Rgba> NetpbmRgba(const std::string& command, const fs::path& path) {
  std::vector<uint8_t> out;
  if (!testsupport::RunCapture(command + " '" + path.string() + "' 2>/dev/null", out)) return std::nullopt;
  return testsupport::ReadPnm(out);
}

// Saving img as type is refused with exactly `text` and leaves no file behind.
inline void ExpectRefusal(CKitImage& img, int type, const std::string& text) {
  testsupport::TempDir dir;
  const std::string path = dir.file("out.img");
  EXPECT_FALSE(img.Save(path, type));
  EXPECT_EQ(img.GetLastError(), text);
  EXPECT_TRUE(fs::is_empty(dir.path())) << "a refused save left a file";
}

// A small image of the given depth with distinct pixels; palette images get `palette`.
inline CKitImage Pattern(uint32_t w, uint32_t h, uint32_t bpp, const std::vector<RGBQuad>& palette = {}) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, bpp));
  if (!palette.empty()) img.SetPalette(palette);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      if (bpp == 24)
        img.SetPixelColor(long(x), long(y), MakeRGB(uint8_t(x * 37 + y), uint8_t(y * 91 + 5), uint8_t((x ^ y) * 13)));
      else
        img.SetPixelIndex(long(x), long(y), uint8_t((x * 7 + y * 3) % (1u << bpp)));
    }
  return img;
}

}  // namespace greyrgbtest
