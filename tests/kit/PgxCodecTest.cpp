/*
 * Checks PGX reading and writing through CKitImage. Decoding is tried on small files built in
 * memory, on corpus samples and on damaged input; whatever the stored depth, sign and byte order,
 * the result is expected as unsigned 8-bit grey. Saving is tested by reading the file back and
 * comparing pixels, and by expecting colour images to be refused. Each case decodes into a fresh
 * image, so nothing carries over from the one before.
 */
#include <gtest/gtest.h>

#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "tests/kit/GreyRgbCodecTestUtil.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace greyrgbtest;

// Collects pixels row by row from y = 0, the order of the samples in the file. Red alone is enough
// because the caller also checks that the image is grey.
std::vector<int> Levels(const CKitImage& img) {
  std::vector<int> v;
  for (uint32_t y = 0; y < img.GetHeight(); ++y)
    for (uint32_t x = 0; x < img.GetWidth(); ++x) v.push_back(img.GetPixelColor(long(x), long(y)).r);
  return v;
}

// Signed samples are shifted by half the range before scaling to 0..255: at 8 bits 0x80 is -128
// and gives 0, while 0x00 gives 128. At 4 bits 0x00 becomes 8 of 15, hence 136. The explicit
// string lengths matter, since a literal would otherwise end at its first zero byte.
TEST(PgxCodec, HeaderSpellingsDepthsAndByteOrders) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<int> levels;
  } cases[] = {
      {"unsigned 8, plus sign", std::string("PG ML +8 3 1\n\x00\x80\xff", 16), {0, 128, 255}},
      {"no sign", std::string("PG ML 8 2 1\n\x10\x20", 14), {16, 32}},
      {"signed 8", std::string("PG ML -8 3 1\n\x80\x00\x7f", 16), {0, 128, 255}},
      {"space between sign and depth", std::string("PG ML - 8 1 1\n\xff", 15), {127}},
      {"signed 4 in one byte", std::string("PG ML -4 3 1\n\xf8\x00\x07", 16), {0, 136, 255}},
      {"unsigned 1", std::string("PG ML +1 2 1\n\x00\x01", 15), {0, 255}},
      {"12 bit big endian", std::string("PG ML +12 2 1\n\x0f\xff\x08\x00", 18), {255, 128}},
      {"12 bit little endian", std::string("PG LM +12 2 1\n\xff\x0f\x00\x08", 18), {255, 128}},
      {"16 bit signed little endian", std::string("PG LM -16 2 1\n\x00\x80\xff\x7f", 18), {0, 255}},
      {"CR LF and extra blanks", std::string("PG  ML   +8  1  1 \r\n\x42", 21), {0x42}},
  };
  for (const Case& c : cases) {
    CKitImage img;
    // kTypeNone names no format, so the decoder has to recognise PGX from the content.
    ASSERT_TRUE(img.Decode(Bytes(c.file), kTypeNone)) << c.name << ": " << img.GetLastError();
    EXPECT_EQ(img.GetType(), kTypePgx) << c.name;
    EXPECT_EQ(img.GetBpp(), 8u);
    EXPECT_TRUE(img.IsGrayScale());
    EXPECT_EQ(Levels(img), c.levels) << c.name;
  }
}

TEST(PgxCodec, SignedCorpusFiles) {
  // After the sign shift: 0x30 + 128 = 176; 0x031 + 2048 = 2097 of 4095, about 131; 0x3031 + 32768
  // = 45105 of 65535, about 176.
  REQUIRE_TESTDATA(dir, "jasper/images");
  // Samples of the first pixel: 0x30 (8 bit), 0x3031 (12 bit: low 12 bits 0x031), 0x3031 (16).
  const std::pair<const char*, int> files[] = {{"signed_8.pgx", 176}, {"signed_12.pgx", 131}, {"signed_16.pgx", 176}};
  for (auto [name, first] : files) {
    CKitImage img;
    ASSERT_TRUE(img.Decode(ReadAll(dir / name), kTypePgx)) << name;
    EXPECT_EQ(img.GetWidth(), 8u);
    EXPECT_EQ(img.GetPixelColor(0, 0).r, first) << name;
  }
}

TEST(PgxCodec, ConformanceReferencesDecode) {
  REQUIRE_TESTDATA(dir, "openjpeg-conformance/reference");
  int count = 0;
  for (const auto& path : testsupport::FilesWithExtensions(dir, {"pgx"})) {
    CKitImage img;
    EXPECT_TRUE(img.Decode(ReadAll(path), kTypeNone)) << path << ": " << img.GetLastError();
    EXPECT_EQ(img.GetType(), kTypePgx) << path;
    ++count;
  }
  // Without this an empty folder would pass, the loop having checked nothing.
  EXPECT_GT(count, 0);
}

// Covers short data, bad header fields and sizes out of range. An eleven-digit width is refused
// for its length, although its value is only 1.
TEST(PgxCodec, BrokenFilesAreRefused) {
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"data one byte short", std::string("PG ML +8 2 2\n\x01\x02\x03", 16)},
      {"16 bit data short", std::string("PG ML +16 2 1\n\x01\x02\x03", 17)},
      {"depth 0", "PG ML +0 1 1\n\x01"},
      {"depth 17", "PG ML +17 1 1\n\x01\x02\x03\x04"},
      {"unknown byte order", "PG XY +8 1 1\n\x01"},
      {"no line break", "PG ML +8 1 1 \x01"},
      {"missing height", "PG ML +8 1\n\x01"},
      {"zero width", "PG ML +8 0 1\n"},
      {"huge size, tiny file", "PG ML +8 100000 100000\n\x01"},
      {"over the dimension limit", "PG ML +8 2000000 1\n"},
      {"number too long", "PG ML +8 00000000001 1\n\x01"},
  };
  for (const Case& c : cases) {
    CKitImage img;
    EXPECT_FALSE(img.Decode(Bytes(c.file), kTypePgx)) << c.name;
    EXPECT_FALSE(img.IsValid()) << c.name;
  }
  // Comes after the inline cases so that they run before the corpus is asked for.
  REQUIRE_TESTDATA(bad, "jasper/test/bad");
  for (const auto& path : testsupport::FilesWithExtensions(bad, {"pgx"})) {
    CKitImage img;
    EXPECT_FALSE(img.Decode(ReadAll(path), kTypePgx)) << path;
  }
}

TEST(PgxCodec, GreyImagesRoundTripAsUnsigned8Bit) {
  std::vector<RGBQuad> greys16;
  // The greys run 0, 16, ... 240, not up to 255, so writing palette indexes or stretched indexes
  // instead of the palette's colours would show up as a difference.
  for (int i = 0; i < 16; ++i) greys16.push_back(MakeRGB(uint8_t(i * 16), uint8_t(i * 16), uint8_t(i * 16)));
  struct Case {
    const char* name;
    CKitImage img;
  } cases[] = {
      {"1 bit", Pattern(11, 3, 1)},
      {"4 bit grey", Pattern(9, 4, 4, greys16)},
      {"8 bit grey", Pattern(17, 3, 8)},
  };
  testsupport::TempDir dir;
  for (Case& c : cases) {
    const std::string path = dir.file("out.pgx");
    ASSERT_TRUE(c.img.Save(path, kTypePgx)) << c.name << ": " << c.img.GetLastError();
    const auto bytes = ReadAll(path);
    const std::string header = "PG ML +8 " + std::to_string(c.img.GetWidth()) + " " + std::to_string(c.img.GetHeight()) + "\n";
    ASSERT_GE(bytes.size(), header.size());
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + ptrdiff_t(header.size())), header) << c.name;
    // One byte per pixel with no row padding, even from a 1-bit source: 11 x 3 gives 33 bytes
    // after the header.
    EXPECT_EQ(bytes.size(), header.size() + size_t(c.img.GetWidth()) * c.img.GetHeight()) << c.name;
    auto back = DecodeRgba(path, kTypePgx);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(testsupport::MaxDifference(testsupport::ToRgba(c.img), *back), 0) << c.name;
  }
}

TEST(PgxCodec, OnlyGreyImagesAreSaved) {
  CKitImage rgb = Pattern(4, 4, 24);
  ExpectRefusal(rgb, kTypePgx, "PGX can save only GrayScale images");
  // Has 8 bits per pixel like the grey case, but a red palette entry: depth alone does not make an
  // image grey.
  CKitImage colour = Pattern(4, 4, 8, {MakeRGB(0, 0, 0), MakeRGB(255, 0, 0)});
  ExpectRefusal(colour, kTypePgx, "PGX can save only GrayScale images");
}

}  // namespace
