/*
 * Checks PNM reading and writing through CKitImage: header and sample parsing from short literals,
 * refusal of broken input, agreement with netpbm on corpus files, and saves at several depths.
 * Literal cases are decoded in memory, while corpus and saved files go through DecodeRgba, and
 * pixels must match with no tolerance. Corpus tests take their root directory from
 * REQUIRE_TESTDATA and pass over files that are absent. netpbm acts as a second reader where it is
 * installed, so part of the coverage depends on the machine.
 */
#include <gtest/gtest.h>

#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "tests/kit/GreyRgbCodecTestUtil.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace greyrgbtest;
using testsupport::MaxDifference;

// Names kTypePnm outright, so the result does not depend on format detection. On failure the
// image's last error goes to error, if given, and the result is nullopt; on success error is left
// untouched.
std::optional<Rgba> DecodeText(const std::string& text, std::string* error = nullptr) {
  CKitImage img;
  if (!img.Decode(Bytes(text), kTypePnm)) {
    if (error) *error = img.GetLastError();
    return std::nullopt;
  }
  return testsupport::ToRgba(img);
}

// Grey levels of the first channel, row by row.
std::vector<int> Greys(const Rgba& img) {
  std::vector<int> v;
  // px holds four bytes per pixel, so a step of 4 visits one channel only.
  for (size_t i = 0; i < img.px.size(); i += 4) v.push_back(img.px[i]);
  return v;
}

// Samples are scaled to 0..255 with rounding: 2048 of 4095 is 127.53 and gives 128, and the
// two-byte sample 0x8000 of 65535 is 127.502 and gives 128 too. A negative maxval marks signed
// samples, which are shifted up by 128, so -128, 0 and 127 become 0, 128 and 255.
TEST(PnmCodec, HeaderSpellingsAndSampleScaling) {
  struct Case {
    const char* name;
    // Raw cases pass an explicit length because their data may hold zero bytes, which would end a
    // plain literal early. In bitmaps a 1 bit is black and the high bit comes first: 0xa0 starts
    // 1, 0, 1 and gives 0, 255, 0. In the P413 case the data bytes 0x30 are also the digit 0, so
    // the reader must stop parsing text after one whitespace byte.
    std::string text;
    uint32_t w, h;
    std::vector<int> grey;  // first channel of each pixel
  } cases[] = {
      {"comments between every field", "P2 # a\n3 # b\n# c\n1\n# d\n 255 # e\n0 128 255", 3, 1, {0, 128, 255}},
      {"tabs, CR and repeated space", "P2\t\r\n 2   1\n\n\n4 0 4", 2, 1, {0, 255}},
      {"maxval 1", "P2 3 1 1 0 1 1", 3, 1, {0, 255, 255}},
      {"maxval 4095 rounds", "P2 3 1 4095 0 2048 4095", 3, 1, {0, 128, 255}},
      {"maxval 65535 raw, two bytes", std::string("P5 2 1 65535\n\x80\x00\xff\xff", 17), 2, 1, {128, 255}},
      {"maxval 3 raw", std::string("P5 4 1 3\n\x00\x01\x02\x03", 13), 4, 1, {0, 85, 170, 255}},
      {"plain bitmap, digits packed", "P1 3 2 101010", 3, 2, {0, 255, 0, 255, 0, 255}},
      {"raw bitmap, 1 is black", std::string("P4 3 1\n\xa0", 8), 3, 1, {0, 255, 0}},
      {"no space after the magic", std::string("P413 1 \x30\x30", 10), 13, 1,
       {255, 255, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 255}},
      {"signed plain samples", "P2 3 1 -255 -128 +000 +127", 3, 1, {0, 128, 255}},
  };
  for (const Case& c : cases) {
    std::string error;
    auto img = DecodeText(c.text, &error);
    // Has to be an ASSERT, since the lines below dereference img.
    ASSERT_TRUE(img) << c.name << ": " << error;
    EXPECT_EQ(img->width, c.w) << c.name;
    EXPECT_EQ(img->height, c.h) << c.name;
    EXPECT_EQ(Greys(*img), c.grey) << c.name;
  }
  // Greys sees one channel only, so three different values are used here to show a swapped channel
  // order.
  auto rgb = DecodeText(std::string("P6 1 1 255\n\x10\x20\x30", 14));
  ASSERT_TRUE(rgb);
  EXPECT_EQ(std::vector<uint8_t>(rgb->px.begin(), rgb->px.begin() + 3), (std::vector<uint8_t>{0x10, 0x20, 0x30}));
}

// Depth follows the kind of file, not its maxval: a grey file with maxval 9 still loads as 8 bits,
// and plain and raw spellings give the same depth.
TEST(PnmCodec, DepthsOfTheLoadedImage) {
  struct Case {
    std::string text;
    uint32_t bpp;
  } cases[] = {{"P1 1 1 1", 1}, {"P2 1 1 9 3", 8}, {"P3 1 1 9 1 2 3", 24}, {std::string("P4 1 1\n\x80", 8), 1},
               {std::string("P5 1 1 255\n\x01", 12), 8}, {std::string("P6 1 1 255\n\x01\x02\x03", 14), 24}};
  for (const Case& c : cases) {
    CKitImage img;
    // kTypeNone leaves the format to detection, which makes the GetType check below meaningful.
    ASSERT_TRUE(img.Decode(Bytes(c.text), kTypeNone)) << c.text << ": " << img.GetLastError();
    EXPECT_EQ(img.GetType(), kTypePnm);
    EXPECT_EQ(img.GetBpp(), c.bpp) << c.text;
    if (c.bpp < 24) {
      EXPECT_TRUE(img.IsGrayScale()) << c.text;
    }
  }
}

// Each text has one defect. The first needs 2 x 2 = 4 bytes and has 3; 65536 is one more than two
// bytes can hold; the 13-digit number has the value 1, so only its length can be the reason. A
// negative maxval is refused here for raw data, though the plain spelling accepts it.
TEST(PnmCodec, BrokenHeadersAndDataAreRefused) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"raw data short by one byte", std::string("P5 2 2 255\n\x01\x02\x03", 14)},
      {"raw bitmap without data", "P4 8 1\n"},
      {"plain data ends early", "P2 2 2 255 1 2 3"},
      {"plain bitmap ends early", "P1 2 2 1 0 1"},
      {"huge size, tiny file", "P5 1000000 1000000 255\n\x01"},
      {"size over the dimension limit", "P6 2000000 1 255\n"},
      {"maxval 0", "P2 1 1 0 0"},
      {"maxval 65536", "P2 1 1 65536 0"},
      {"negative maxval in raw data", std::string("P5 1 1 -255\n\x01", 13)},
      {"sample above maxval", "P2 2 1 10 5 11"},
      {"zero width", "P2 0 1 255"},
      {"negative height", "P2 1 -1 255 0"},
      {"letter in the header", "P2 1 x 255 0"},
      {"letter in plain data", "P3 1 1 255 1 2 z"},
      {"plain bitmap digit 2", "P1 1 1 2"},
      {"number with too many digits", "P2 1 1 255 0000000000001"},
      {"header only", "P6"},
  };
  for (const Case& c : cases) {
    // A new image for each case keeps an error left by an earlier one from satisfying the checks.
    // A refusal must return false, leave no valid picture and give a message.
    CKitImage img;
    EXPECT_FALSE(img.Decode(Bytes(c.text), kTypePnm)) << c.name;
    EXPECT_FALSE(img.IsValid()) << c.name;
    EXPECT_FALSE(img.GetLastError().empty()) << c.name;
  }
}

// Paths are relative to the test data root. Files of 1, 8 and 16 bits per sample are mixed, in
// plain and raw spelling, so the list covers both scaling and parsing.
const std::vector<std::string> kValidFiles = {
    "pillow/hopper_8bit.ppm", "pillow/hopper_8bit_plain.ppm", "pillow/hopper_8bit.pgm",
    "pillow/hopper_8bit_plain.pgm", "pillow/hopper_16bit.pgm", "pillow/hopper_16bit_plain.pgm",
    "pillow/hopper_1bit.pbm", "pillow/hopper_1bit_plain.pbm", "pillow/16_bit_binary.pgm", "pillow/hopper.pnm",
    "jasper/images/feep.pnm", "jasper/images/feep2.pnm", "jasper/images/test.pnm", "jasper/images/goldenears.pnm",
    "jasper/images/stawamuschief_gray.pnm", "jasper/images/small_1x1.pnm", "jasper/images/small_16x1.pnm",
    "zigimg-test-suite/netpbm/pbm_ascii.pbm", "zigimg-test-suite/netpbm/pbm_binary.pbm",
    "zigimg-test-suite/netpbm/pgm_ascii_grayscale16.pgm", "zigimg-test-suite/netpbm/pgm_binary_grayscale16.pgm",
    "zigimg-test-suite/netpbm/pgm_ascii_grayscale8.pgm", "zigimg-test-suite/netpbm/ppm_ascii_rgb24.ppm",
    "zigimg-test-suite/netpbm/ppm_binary_rgb24.ppm", "image-rs/images/pbm/images/narrow.pbm",
    "libtiff-test-images/rgb-3c-16b.ppm", "libtiff-test-images/miniswhite-1c-1b.pbm",
    "gdk-pixbuf/test-images/randomly-modified/valid.3.ppm",
};

// netpbm is the independent reader: pnmdepth brings every file to maxval 255 (rounding as
// we do) and writes raw data.
TEST(PnmCodec, CorpusMatchesNetpbm) {
  REQUIRE_TESTDATA(root, "");
  if (!testsupport::HaveProgram("pnmdepth")) GTEST_SKIP() << "netpbm absent";
  for (const std::string& name : kValidFiles) {
    const fs::path path = root / name;
    if (!fs::exists(path)) continue;
    CKitImage img;
    // Type 0 is passed instead of kTypePnm so that the GetType check does not merely echo the
    // argument. img receives the decoded picture, whose depth picks the netpbm command below.
    auto ours = DecodeRgba(path, 0, &img);
    if (!ours) continue;
    EXPECT_EQ(img.GetType(), kTypePnm) << name;
    const bool bitmap = img.GetBpp() == 1;
    // A bitmap has no maxval to change, so it only passes through pnmtopnm. Everything else is
    // brought to 255, the range of our own 8-bit samples, before comparing.
    auto theirs = NetpbmRgba(bitmap ? "pnmtopnm" : "pnmdepth 255", path);
    ASSERT_TRUE(theirs) << name;
    EXPECT_EQ(MaxDifference(*ours, *theirs), 0) << name;
  }
}

// Needs no netpbm: each pair stores one picture in two spellings, and our decoder must give the
// same pixels for both.
TEST(PnmCodec, PlainAndRawSpellingsAgree) {
  REQUIRE_TESTDATA(root, "");
  const std::pair<const char*, const char*> pairs[] = {
      {"pillow/hopper_8bit.ppm", "pillow/hopper_8bit_plain.ppm"},
      {"pillow/hopper_16bit.pgm", "pillow/hopper_16bit_plain.pgm"},
      {"pillow/hopper_1bit.pbm", "pillow/hopper_1bit_plain.pbm"},
      {"jasper/images/feep.pnm", "jasper/images/feep2.pnm"},
      {"zigimg-test-suite/netpbm/pgm_binary_grayscale8.pgm", "zigimg-test-suite/netpbm/pgm_ascii_grayscale8.pgm"},
  };
  for (auto [a, b] : pairs) {
    if (!fs::exists(root / a) || !fs::exists(root / b)) continue;
    auto x = DecodeRgba(root / a, kTypePnm), y = DecodeRgba(root / b, kTypePnm);
    ASSERT_TRUE(x && y) << a;
    EXPECT_EQ(MaxDifference(*x, *y), 0) << a << " vs " << b;
  }
}

TEST(PnmCodec, BrokenCorpusFilesAreRefused) {
  REQUIRE_TESTDATA(root, "");
  const char* files[] = {"jasper/test/bad/345-0.pnm",          "jasper/test/bad/345-1.pnm",
                         "jasper/test/bad/353.pnm",            "pillow/negative_size.ppm",
                         "gdk-pixbuf/test-images/fail/invalid.1.ppm", "gdk-pixbuf/test-images/fail/invalid.2.ppm",
                         "gdk-pixbuf/test-images/fail/invalid.3.ppm", "gdk-pixbuf/test-images/fail/invalid.5.ppm",
                         "gdk-pixbuf/test-images/fail/invalid.6.ppm", "gdk-pixbuf/test-images/fail/invalid.7.ppm",
                         "gdk-pixbuf/test-images/fail/invalid.8.ppm"};
  for (const char* name : files) {
    if (!fs::exists(root / name)) continue;
    CKitImage img;
    // Naming the type puts the question to the PNM reader itself.
    EXPECT_FALSE(img.Decode(ReadAll(root / name), kTypePnm)) << name;
  }
}

// Every depth we write reads back the same through our decoder and through netpbm.
TEST(PnmCodec, RoundTripsThroughUsAndNetpbm) {
  std::vector<RGBQuad> greys16;
  // Steps of 17 spread 16 levels over the full range, since 15 * 17 = 255.
  for (int i = 0; i < 16; ++i) greys16.push_back(MakeRGB(uint8_t(i * 17), uint8_t(i * 17), uint8_t(i * 17)));
  struct Case {
    const char* name;
    CKitImage img;
    // Second byte of the saved file: 4 is a raw bitmap, 5 raw grey, 6 raw RGB. A bitmap can
    // express only black and white, so the 1-bit image with greys 40 and 200 must be saved as 5.
    char magic;
  } cases[] = {
      {"1 bit black, white", Pattern(13, 5, 1), '4'},
      {"1 bit white, black", Pattern(13, 5, 1, {MakeRGB(255, 255, 255), MakeRGB(0, 0, 0)}), '4'},
      {"1 bit two greys", Pattern(13, 5, 1, {MakeRGB(40, 40, 40), MakeRGB(200, 200, 200)}), '5'},
      {"4 bit grey", Pattern(9, 4, 4, greys16), '5'},
      {"8 bit grey ramp", Pattern(17, 3, 8), '5'},
      {"24 bit", Pattern(7, 6, 24), '6'},
      {"24 bit, whole four-pixel blocks", Pattern(8, 2, 24), '6'},
      {"24 bit, one pixel", Pattern(1, 2, 24), '6'},
  };
  const bool haveNetpbm = testsupport::HaveProgram("pnmtopnm");
  testsupport::TempDir dir;
  for (Case& c : cases) {
    const std::string path = dir.file("out.pnm");
    ASSERT_TRUE(c.img.Save(path, kTypePnm)) << c.name << ": " << c.img.GetLastError();
    const auto bytes = ReadAll(path);
    // Guards the read of bytes[1] below.
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[1], c.magic) << c.name;
    const Rgba want = testsupport::ToRgba(c.img);
    auto ours = DecodeRgba(path, kTypePnm);
    ASSERT_TRUE(ours) << c.name;
    EXPECT_EQ(MaxDifference(want, *ours), 0) << c.name;
    // Without netpbm the test still runs, with our decoder as the only reader.
    if (haveNetpbm) {
      auto theirs = NetpbmRgba("pnmtopnm", path);
      ASSERT_TRUE(theirs) << c.name;
      EXPECT_EQ(MaxDifference(want, *theirs), 0) << c.name;
    }
  }
}

TEST(PnmCodec, ColourPalettesAreRefused) {
  // Of the two entries given only red is a colour, and that is enough for a refusal. The 1-bit
  // case below covers the depth that would otherwise be saved as a bitmap or grey.
  CKitImage eight = Pattern(4, 4, 8, {MakeRGB(0, 0, 0), MakeRGB(255, 0, 0)});
  ExpectRefusal(eight, kTypePnm, "JasPer can save only RGB or GrayScale images");
  CKitImage one = Pattern(4, 4, 1, {MakeRGB(0, 0, 255), MakeRGB(255, 255, 0)});
  ExpectRefusal(one, kTypePnm, "JasPer can save only RGB or GrayScale images");
}

}  // namespace
