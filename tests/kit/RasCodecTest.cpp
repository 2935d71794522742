/*
 * Checks Sun raster reading and writing through CKitImage. MakeRas builds small files in memory,
 * sound or deliberately broken, which are decoded directly and, where possible, also handed to
 * rasttopnm for comparison. Corpus files are compared with rasttopnm and with the same pictures in
 * other formats, and generated images are saved and read back. The comparisons with rasttopnm are
 * left out when the program is absent, but the checks on our own decoder still run.
 */
#include <gtest/gtest.h>

#include "kit/Bytes.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "tests/kit/GreyRgbCodecTestUtil.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace greyrgbtest;
using testsupport::MaxDifference;

// Lays out a 32-byte header of eight big-endian words, then the map, then the body. Nothing is
// validated, which lets callers build bad files. The body must already contain the row padding,
// and both length words are taken from the vectors, so a false length has to be patched in
// afterwards.
std::vector<uint8_t> MakeRas(uint32_t w, uint32_t h, uint32_t depth, uint32_t type, uint32_t mapType,
                             const std::vector<uint8_t>& map, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  kit::ByteWriter wr(out);
  for (uint32_t v : {0x59a66a95u, w, h, depth, uint32_t(body.size()), type, mapType, uint32_t(map.size())}) wr.U32BE(v);
  wr.Bytes(map.data(), map.size());
  wr.Bytes(body.data(), body.size());
  return out;
}

std::optional<Rgba> RasttopnmOf(const std::vector<uint8_t>& file) {
  testsupport::TempDir dir;
  const std::string path = dir.file("in.ras");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // rasttopnm opens the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  return NetpbmRgba("rasttopnm", path);
}

struct Variant {
  const char* name;
  std::vector<uint8_t> file;
  // A fixed expectation that holds even where rasttopnm is missing or cannot read the variant.
  std::vector<uint8_t> firstPixel;  // r, g, b of pixel (0, 0)
  bool netpbmReads = true;          // rasttopnm refuses the old type
};

std::vector<Variant> Variants() {
  // The map is stored by planes, so entry 1 is made of bytes 1, 5 and 9: 20, 60, 100.
  const std::vector<uint8_t> map4 = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};  // r r r r, g g g g, b b b b
  // Rows are padded to an even byte count: three 24-bit pixels take 9 bytes plus 1. Type 1 stores
  // blue first, so 1, 2, 3 reads as 3, 2, 1, while type 3 stores red first. The encoded 8-bit body
  // unpacks to 1 + 5 + 1 + 5 = 12 bytes, exactly 4 x 3. In the encoded 24-bit body the first run
  // already fills all 12 bytes, and what follows it must not cause a refusal.
  return {
      {"24 bit standard, odd width padded to 16 bits",
       MakeRas(3, 2, 24, 1, 0, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0}), {3, 2, 1}},
      {"24 bit RGB type", MakeRas(2, 1, 24, 3, 0, {}, {1, 2, 3, 4, 5, 6}), {1, 2, 3}},
      {"32 bit standard, pad byte first", MakeRas(2, 1, 32, 1, 0, {}, {0, 1, 2, 3, 0, 4, 5, 6}), {3, 2, 1}},
      {"32 bit RGB type", MakeRas(2, 1, 32, 3, 0, {}, {0, 1, 2, 3, 0, 4, 5, 6}), {1, 2, 3}},
      {"8 bit without map is grey", MakeRas(3, 2, 8, 1, 0, {}, {0, 100, 255, 0, 7, 8, 9, 0}), {0, 0, 0}},
      {"8 bit with a short map", MakeRas(3, 1, 8, 1, 1, map4, {1, 3, 0, 0}), {20, 60, 100}},
      {"1 bit without map, 1 is black", MakeRas(17, 2, 1, 1, 0, {}, {0x80, 0xff, 0x80, 0, 0x55, 0x55, 0x80, 0}), {0, 0, 0}},
      {"old type", MakeRas(2, 1, 8, 0, 0, {}, {50, 60}), {50, 50, 50}, false},
      // 0x80 0 is a literal 0x80; 0x80 n v repeats v n + 1 times, across row ends.
      {"byte-encoded 8 bit", MakeRas(4, 3, 8, 2, 0, {}, {0x80, 0, 0x80, 4, 7, 0x11, 0x80, 4, 0x22}), {0x80, 0x80, 0x80}},
      {"byte-encoded 24 bit", MakeRas(2, 2, 24, 2, 0, {}, {0x80, 11, 0x40, 0x80, 0, 1, 2}), {0x40, 0x40, 0x40}},
  };
}

TEST(RasCodec, VariantsMatchRasttopnm) {
  const bool haveNetpbm = testsupport::HaveProgram("rasttopnm");
  for (const Variant& v : Variants()) {
    CKitImage img;
    // No type is given, so every variant must also be recognised by detection.
    ASSERT_TRUE(img.Decode(v.file, kTypeNone)) << v.name << ": " << img.GetLastError();
    EXPECT_EQ(img.GetType(), kTypeRas) << v.name;
    const RGBQuad c = img.GetPixelColor(0, 0);
    EXPECT_EQ((std::vector<uint8_t>{c.r, c.g, c.b}), v.firstPixel) << v.name;
    if (!haveNetpbm || !v.netpbmReads) continue;
    auto theirs = RasttopnmOf(v.file);
    ASSERT_TRUE(theirs) << v.name;
    EXPECT_EQ(MaxDifference(testsupport::ToRgba(img), *theirs), 0) << v.name;
  }
}

TEST(RasCodec, CorpusMatchesRasttopnmAndSiblingFiles) {
  REQUIRE_TESTDATA(root, "");
  const char* files[] = {"jasper/images/goldenears.ras", "jasper/images/goldenears_gray.ras", "pillow/hopper.ras",
                         "zigimg-test-suite/ras/sample-24bit-bgr-rle.ras",
                         "zigimg-test-suite/ras/sample-8bit.ras", "zigimg-test-suite/ras/sample-blackwhite.ras",
                         "zigimg-test-suite/ras/sample-rgb24.ras"};
  const bool haveNetpbm = testsupport::HaveProgram("rasttopnm");
  for (const char* name : files) {
    if (!fs::exists(root / name)) continue;
    CKitImage img;
    auto ours = DecodeRgba(root / name, 0, &img);
    if (!ours) continue;
    EXPECT_EQ(img.GetType(), kTypeRas) << name;
    if (!haveNetpbm) continue;
    auto theirs = NetpbmRgba("rasttopnm", root / name);
    ASSERT_TRUE(theirs) << name;
    EXPECT_EQ(MaxDifference(*ours, *theirs), 0) << name;
  }
  // The same pictures stored as PNM, which gives a reference that does not need rasttopnm.
  const std::pair<const char*, const char*> same[] = {
      {"jasper/images/goldenears.ras", "jasper/images/goldenears.pnm"},
      {"jasper/images/goldenears_gray.ras", "jasper/images/goldenears_gray.pnm"},
      {"pillow/hopper.ras", "pillow/hopper_8bit.ppm"},
  };
  for (auto [a, b] : same) {
    if (!fs::exists(root / a) || !fs::exists(root / b)) continue;
    auto x = DecodeRgba(root / a, kTypeRas), y = DecodeRgba(root / b, 0);
    ASSERT_TRUE(x && y) << a;
    EXPECT_EQ(MaxDifference(*x, *y), 0) << a << " vs " << b;
  }
  // Run-length 1-bit file whose length field gives the unpacked size (rasttopnm refuses it).
  if (fs::exists(root / "pillow/sunraster.im1.png")) {
    auto x = DecodeRgba(root / "pillow/sunraster.im1", 0);
    // With rasttopnm out of the question, the PNG of the same picture, read by libpng, is the
    // reference.
    auto y = LibpngRgba(root / "pillow/sunraster.im1.png");
    ASSERT_TRUE(x && y);
    EXPECT_EQ(MaxDifference(*x, *y), 0);
  }
}

// Apart from the first, cut inside its header, the cases come from MakeRas with one thing wrong.
// The oversized map has 3 * 257 bytes, a proper multiple of 3, so only its entry count is at
// fault. In the last case the run gives 6 of 16 bytes, then an escape byte stands without its
// count.
TEST(RasCodec, BrokenFilesAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  } cases[] = {
      {"header cut short", std::vector<uint8_t>{0x59, 0xa6, 0x6a, 0x95, 0, 0, 0, 1}},
      {"data one byte short", MakeRas(2, 2, 8, 1, 0, {}, {1, 2, 3})},
      {"depth 16", MakeRas(1, 1, 16, 1, 0, {}, {1, 2})},
      {"type 5", MakeRas(1, 1, 8, 5, 0, {}, {1, 2})},
      {"map type 3", MakeRas(1, 1, 8, 1, 3, {}, {1, 2})},
      {"map longer than the file", [] {
         auto f = MakeRas(1, 1, 8, 1, 1, {1, 2, 3}, {1, 2});
         // Byte 31 is the low byte of the map length, the last header word. It changes 3 into 200
         // in a file of 32 + 3 + 2 = 37 bytes.
         f[31] = 200;
         return f;
       }()},
      {"map of more than 256 entries", MakeRas(1, 1, 8, 1, 1, std::vector<uint8_t>(3 * 257), {1, 2})},
      {"map length not a multiple of 3", MakeRas(1, 1, 8, 1, 1, {1, 2, 3, 4}, {1, 2})},
      {"zero width", MakeRas(0, 1, 8, 1, 0, {}, {1, 2})},
      {"huge size, tiny file", MakeRas(100000, 100000, 24, 1, 0, {}, {1, 2})},
      {"huge size, run-length", MakeRas(60000, 60000, 8, 2, 0, {}, {0x80, 255, 1})},
      {"runs end early", MakeRas(4, 4, 8, 2, 0, {}, {0x80, 5, 1, 0x80})},
  };
  for (const Case& c : cases) {
    CKitImage img;
    EXPECT_FALSE(img.Decode(c.file, kTypeRas)) << c.name;
    EXPECT_FALSE(img.IsValid()) << c.name;
    EXPECT_FALSE(img.GetLastError().empty()) << c.name;
  }
  // Stands after the loop so that the cases built in memory run before the test data is asked for.
  REQUIRE_TESTDATA(root, "jasper/test/bad");
  CKitImage img;
  EXPECT_FALSE(img.Decode(ReadAll(root / "00005-jasper-assert-ras_getcmap.ras"), kTypeRas));
}

TEST(RasCodec, RoundTripsThroughUsAndRasttopnm) {
  std::vector<RGBQuad> greys16;
  // The ramp runs from 255 down to 0, so index and grey level go in opposite directions. A writer
  // that stored indices in place of grey values would fail the comparison.
  for (int i = 0; i < 16; ++i) greys16.push_back(MakeRGB(uint8_t(255 - i * 17), uint8_t(255 - i * 17), uint8_t(255 - i * 17)));
  struct Case {
    const char* name;
    CKitImage img;
    // Depth expected in the saved header. It can differ from the image's own: a 4-bit grey picture
    // is written with 8 bits.
    uint32_t depth;
  } cases[] = {
      {"1 bit black, white", Pattern(19, 5, 1), 1},
      {"1 bit white, black", Pattern(19, 5, 1, {MakeRGB(255, 255, 255), MakeRGB(0, 0, 0)}), 1},
      {"4 bit grey", Pattern(9, 4, 4, greys16), 8},
      {"8 bit grey, odd width", Pattern(17, 3, 8), 8},
      {"24 bit, odd width", Pattern(7, 6, 24), 24},
  };
  const bool haveNetpbm = testsupport::HaveProgram("rasttopnm");
  testsupport::TempDir dir;
  for (Case& c : cases) {
    const std::string path = dir.file("out.ras");
    ASSERT_TRUE(c.img.Save(path, kTypeRas)) << c.name << ": " << c.img.GetLastError();
    const auto bytes = ReadAll(path);
    ASSERT_GE(bytes.size(), 32u);
    // The depth word takes bytes 12 to 15, high byte first, so byte 15 holds the whole value for
    // depths this small. The size check above covers the full header.
    EXPECT_EQ(bytes[15], c.depth) << c.name;
    // Taken from the source image, so both readers are measured against what was saved and not
    // against each other.
    const Rgba want = testsupport::ToRgba(c.img);
    auto ours = DecodeRgba(path, kTypeRas);
    ASSERT_TRUE(ours) << c.name;
    EXPECT_EQ(MaxDifference(want, *ours), 0) << c.name;
    if (haveNetpbm) {
      auto theirs = NetpbmRgba("rasttopnm", path);
      ASSERT_TRUE(theirs) << c.name;
      EXPECT_EQ(MaxDifference(want, *theirs), 0) << c.name;
    }
  }
}

TEST(RasCodec, ColourPalettesAreRefused) {
  // Black alone would pass as grey; the green entry is what makes this palette a colour one.
  CKitImage img = Pattern(4, 4, 4, {MakeRGB(0, 0, 0), MakeRGB(0, 255, 0)});
  ExpectRefusal(img, kTypeRas, "JasPer can save only RGB or GrayScale images");
}

}  // namespace
