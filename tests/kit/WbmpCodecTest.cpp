/*
 * Runs the WBMP codec against corpus files, hand-built byte arrays and images it has written
 * itself. Decode and Sniff call the codec directly on bytes, while the writing tests go through
 * CKitImage's Save and Encode and read the result back. MakeImage supplies the one-bit pattern for
 * those round trips. Where a reference picture or the Netpbm tool is at hand, decoded pixels must
 * equal it exactly, with a difference of 0.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codecs.h"
#include "tests/kit/HandCodecTestUtil.h"
#include "tests/support/TestSupport.h"

namespace {

using codectest::ReadAll;
using testsupport::MaxDifference;
using testsupport::TempDir;
using testsupport::ToRgba;
namespace fs = std::filesystem;

kit::Status Decode(const std::vector<uint8_t>& data, CKitImage& img) {
  return codectest::DecodeWith(kit::kWbmpCodec, data, img);
}

// Hands the sniffer only the leading bytes. The min is needed because span::first with a count
// beyond the size is undefined, and the arrays here can be a few bytes long or empty.
bool Sniff(const std::vector<uint8_t>& data) {
  return kit::kWbmpCodec.sniff(std::span(data).first(std::min(data.size(), kit::kSniffBytes)));
}

TEST(WbmpCodec, CorpusFilesMatchTheirReferences) {
  REQUIRE_CORPUS(root, "commons-imaging");
  const std::string oregon = "commons-imaging/data/images/wbmp/1/Oregon Scientific DS6639 - DSC_0307 - small.wbmp";
  auto pbm = testsupport::ReadPnm(
      ReadAll(root / "commons-imaging/data/images/pbm/1/Oregon Scientific DS6639 - DSC_0307 - small.pbm"));
  ASSERT_TRUE(pbm);
  CKitImage img;
  kit::Status st = Decode(ReadAll(root / oregon), img);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(img.GetBpp(), 1u);
  EXPECT_EQ(MaxDifference(ToRgba(img), *pbm), 0);

  const fs::path sample = root / "reshane-wbmp/images/sample_640x426.wbmp";
  // The second sample is optional: without it the test ends here as passed, with the first file
  // already checked.
  if (!fs::exists(sample)) return;
  const auto data = ReadAll(sample);
  ASSERT_TRUE(Decode(data, img).ok());
  codectest::ExpectProbeMatches(kit::kWbmpCodec, data, img);
  EXPECT_EQ(img.GetWidth(), 640u);
  EXPECT_EQ(img.GetHeight(), 426u);
  if (testsupport::HaveProgram("wbmptopbm")) {
    auto ref = codectest::DecodeWithTool("wbmptopbm", sample);
    ASSERT_TRUE(ref);
    EXPECT_EQ(MaxDifference(ToRgba(img), *ref), 0);
  }
}

TEST(WbmpCodec, MalformedFilesAreRefused) {
  // 9 x 2: rows of two bytes. Width 9, height 2 as single-byte integers.
  const std::vector<uint8_t> good = {0, 0, 9, 2, 0xFF, 0x80, 0x00, 0x00};
  // In row 0 pixel 8 is the top bit of the second byte, 0x80, so it is white. Row 1 is all zero
  // bits and therefore black.
  CKitImage img;
  ASSERT_TRUE(Decode(good, img).ok());
  EXPECT_EQ(img.GetPixelColor(8, 0), MakeRGB(255, 255, 255));
  EXPECT_EQ(img.GetPixelColor(0, 1), MakeRGB(0, 0, 0));

  // Each row breaks one thing in the good file. In "padded integer" the leading 0x80 adds only
  // zero bits, so it would still mean 9. "huge width" is 28 one bits, 268435455. The last row has
  // 7 pixel bytes where 4 are needed, 3 too many for a 2-byte row.
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
  } cases[] = {
      {"empty", {}},
      {"type 1", {1, 0, 9, 2, 0xFF, 0x80, 0, 0}},
      {"extension headers", {0, 0x80, 9, 2, 0xFF, 0x80, 0, 0}},
      {"zero width", {0, 0, 0, 2}},
      {"zero height", {0, 0, 9, 0}},
      {"padded integer", {0, 0, 0x80, 9, 2, 0xFF, 0x80, 0, 0}},
      {"endless integer", {0, 0, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 1}},
      {"huge width", {0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1}},
      {"one byte short", {0, 0, 9, 2, 0xFF, 0x80, 0}},
      {"a row and a byte too long", {0, 0, 9, 2, 0xFF, 0x80, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Decode(c.data, img).ok()) << c.what;
    EXPECT_FALSE(Sniff(c.data)) << c.what;
  }
  // A multi-byte width: 0x81 0x00 is 128.
  std::vector<uint8_t> wide = {0, 0, 0x81, 0x00, 1};
  // 128 pixels at one bit each take 16 bytes for the single row.
  wide.resize(wide.size() + 16, 0xAA);
  ASSERT_TRUE(Decode(wide, img).ok());
  EXPECT_EQ(img.GetWidth(), 128u);
  EXPECT_TRUE(Sniff(good));
  // Up to a row of trailing bytes is tolerated (writers that add a byte).
  std::vector<uint8_t> trailing = good;
  trailing.insert(trailing.end(), {7, 7});
  EXPECT_TRUE(Decode(trailing, img).ok());
  EXPECT_TRUE(Sniff(trailing));
  EXPECT_TRUE(Sniff(wide));
}

TEST(WbmpCodec, SniffClaimsNoOtherFormat) {
  REQUIRE_CORPUS(root, "commons-imaging");
  for (const fs::path& f : codectest::OtherFormatFiles(root)) {
    if (codectest::Lower(f.extension().string()) == ".wbmp") {
      EXPECT_TRUE(Sniff(ReadAll(f))) << f;
      continue;
    }
    EXPECT_FALSE(Sniff(ReadAll(f))) << f;
  }
}

// Without a palette the image keeps the one Create gave it.
CKitImage MakeImage(uint32_t w, uint32_t h, std::vector<RGBQuad> palette = {}) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, 1));
  if (!palette.empty()) img.SetPalette(palette);
  // The pattern changes within a byte and from row to row, so a swapped bit or row order shows up.
  // In row 0, x = 0 gives index 0, x = 1 to 4 give 1, and x = 5 gives 35 >> 2 = 8, so 0 again.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) img.SetPixelIndex(long(x), long(y), uint8_t(((x * 7 + y * 3) >> 2) & 1));
  return img;
}

TEST(WbmpCodec, WrittenFilesReadBackIdenticallyHereAndInNetpbm) {
  TempDir dir;
  // The sizes sit on the edges: 8 and 9 around a full byte, 127 and 128 where the header integer
  // grows to two bytes, and 255 as the largest side the writer takes.
  struct Case {
    uint32_t w, h;
  } cases[] = {{1, 1}, {8, 1}, {9, 3}, {127, 2}, {128, 130}, {255, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    CKitImage img = MakeImage(c.w, c.h);
    const std::string path = dir.file("out.wbmp");
    ASSERT_TRUE(img.Save(path, kTypeWbmp)) << img.GetLastError();
    codectest::ExpectReadsBack(img, path, 9, "wbmptopbm");
  }
}

TEST(WbmpCodec, TheBrighterPaletteColourIsWrittenAsWhite) {
  struct Case {
    const char* what;
    std::vector<RGBQuad> palette;
    bool index1IsWhite;
  } cases[] = {
      {"white, black", {MakeRGB(255, 255, 255), MakeRGB(0, 0, 0)}, false},
      {"dark blue, yellow", {MakeRGB(0, 0, 90), MakeRGB(250, 240, 0)}, true},
      {"red, navy", {MakeRGB(255, 0, 0), MakeRGB(0, 0, 128)}, false},
      {"equal", {MakeRGB(9, 9, 9), MakeRGB(9, 9, 9)}, true},
  };
  for (const Case& c : cases) {
    CKitImage img = MakeImage(10, 2, c.palette);
    std::vector<uint8_t> out;
    ASSERT_TRUE(img.Encode(out, kTypeWbmp)) << c.what;
    CKitImage back;
    ASSERT_TRUE(back.Decode(out, kTypeWbmp)) << c.what;
    EXPECT_EQ(back.GetType(), 9);
    for (long x = 0; x < 10; ++x) {
      const bool white = back.GetPixelColor(x, 1).r == 255;
      // Compares two truths: the pixel came back white exactly when its index is the one expected
      // to be white. Row 1 holds both indices, 0 for x = 0 to 3 and 1 for x = 4 to 7. With equal
      // colours index 1 becomes white.
      EXPECT_EQ(white, (img.GetPixelIndex(x, 1) == 1) == c.index1IsWhite) << c.what << " x=" << x;
    }
  }
}

TEST(WbmpCodec, OnlySmallOneBitImagesAreWritten) {
  TempDir dir;
  struct Case {
    uint32_t w, h, bpp;
  } cases[] = {{256, 1, 1}, {1, 256, 1}, {10, 10, 4}, {10, 10, 8}, {10, 10, 24}};
  for (const Case& c : cases) {
    CKitImage img;
    ASSERT_TRUE(img.Create(c.w, c.h, c.bpp));
    const std::string path = dir.file("refused.wbmp");
    EXPECT_FALSE(img.Save(path, kTypeWbmp)) << c.w << "x" << c.h << "x" << c.bpp;
    EXPECT_EQ(img.GetLastError(), "Can't save this image as WBMP");
    EXPECT_FALSE(fs::exists(path));
  }
  // Catches leftovers under other names too, such as a temporary file from a refused save.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WbmpCodec, DetectionFindsWbmpWithoutATypeHint) {
  CKitImage img = MakeImage(100, 60);
  std::vector<uint8_t> out;
  ASSERT_TRUE(img.Encode(out, kTypeWbmp));
  CKitImage back;
  ASSERT_TRUE(back.Decode(out, kTypeNone)) << back.GetLastError();
  EXPECT_EQ(back.GetType(), 9);
}

}  // namespace
