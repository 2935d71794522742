// Helpers for the tests of the hand-written codecs (TGA, PCX, WBMP): outside decoders from
// netpbm, decoding through one codec, test images, and the
// corpus files of other formats.
#pragma once

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "tests/kit/CodecTestSupport.h"
#include "tests/support/LibpngReference.h"
#include "tests/support/TestSupport.h"

// Skips the test when the given suite is absent; root is then the corpus root.
#define REQUIRE_CORPUS(root, suite)      \
  REQUIRE_TESTDATA(root##_suite, suite); \
  const std::filesystem::path root = *root##_suite_root

namespace codectest {

namespace fs = std::filesystem;
using testsupport::Rgba;

// The pixels an outside netpbm decoder reads from a file (RGB, alpha 255), or nullopt when
// the tool fails.
inline std::optional<Rgba> DecodeWithTool(const std::string& tool, const fs::path& path) {
  std::vector<uint8_t> out;
  if (!testsupport::RunCapture(tool + " " + testsupport::Quote(path.string()) + " 2>/dev/null", out)) return std::nullopt;
  return testsupport::ReadPnm(out);
}

// Decodes through one codec directly, as the registry would for that type.
inline kit::Status DecodeWith(const kit::Codec& codec, const std::vector<uint8_t>& data, CKitImage& img,
                              uint64_t maxPixelBytes = 0) {
  kit::ReadRequest request;
  request.maxPixelBytes = maxPixelBytes;
  img = CKitImage();
  return kit::DecodeFrame(codec, data, request, img);
}

// The header-only probe agrees with what decoding produced.
inline void ExpectProbeMatches(const kit::Codec& codec, const std::vector<uint8_t>& data, const CKitImage& img) {
  kit::ImageInfo info;
  ASSERT_TRUE(kit::Probe(codec, data, info).ok());
  EXPECT_EQ(info.width, img.GetWidth());
  EXPECT_EQ(info.height, img.GetHeight());
  EXPECT_EQ(info.bpp, img.GetBpp());
  EXPECT_EQ(info.frames, 0);
}

// Loads a file written from original back through our decoder (same pixels, alpha
// included) and through the netpbm tool when it is installed (same colours); returns what
// our decoder read.
inline CKitImage ExpectReadsBack(const CKitImage& original, const std::string& path, int type,
                                 const std::string& tool) {
  CKitImage back;
  EXPECT_TRUE(back.Load(path, type)) << back.GetLastError();
  EXPECT_EQ(testsupport::MaxDifference(testsupport::ToRgba(back), testsupport::ToRgba(original)), 0);
  if (testsupport::HaveProgram(tool)) {
    auto decoded = DecodeWithTool(tool, path);
    EXPECT_TRUE(decoded) << tool;
    if (decoded) {
      EXPECT_EQ(testsupport::MaxDifference(*decoded, testsupport::ToRgba(original), false), 0) << tool;
    }
  }
  return back;
}

// Every corpus file whose extension is one of exts.
inline std::vector<fs::path> CorpusFiles(const fs::path& root, const std::vector<std::string>& exts) {
  return testsupport::FilesWithExtensions(root, exts);
}

// Image files of the other formats in the corpus: what a content sniffer must not claim.
inline std::vector<fs::path> OtherFormatFiles(const fs::path& root) {
  return testsupport::FilesWithExtensions(
      root, {"bmp", "png", "gif", "jpg", "jpeg", "ico", "tif", "tiff", "jp2", "j2k", "jpc", "j2c", "pgx", "pnm",
             "pbm", "pgm", "ppm", "ras", "wmf", "emf", "tga", "pcx", "wbmp"});
}

// A test image of the given depth: a palette of distinct colours, a left half of long runs
// (one value per row, 0xC1 and up) and a right half of noise.
inline CKitImage MakeTestImage(uint32_t bpp, uint32_t w, uint32_t h) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, bpp));
  if (bpp <= 8) {
    std::vector<RGBQuad> pal;
    for (uint32_t i = 0; i < (1u << bpp); ++i) pal.push_back(MakeRGB(uint8_t(i * 37), uint8_t(255 - i), uint8_t(i * 11)));
    img.SetPalette(pal);
  }
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t v = x < w / 2 ? 0xC1 + y : (x * 7919 + y * 104729) >> 3;
      if (bpp <= 8)
        img.SetPixelIndex(long(x), long(y), uint8_t(v % (1u << bpp)));
      else
        img.SetPixelColor(long(x), long(y), MakeRGB(uint8_t(v), uint8_t(v >> 3), uint8_t(x + y)));
    }
  return img;
}

inline std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace codectest
