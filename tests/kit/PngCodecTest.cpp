#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "tests/kit/PngChunks.h"
#include "tests/support/LibpngReference.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace testsupport;
using namespace pngchunks;


bool IsCorruptSample(const fs::path& p) { return p.filename().string()[0] == 'x'; }


std::vector<uint8_t> PngWithHeader(uint32_t w, uint32_t h, uint8_t depth, uint8_t colorType) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> ihdr;
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(uint8_t(v >> s));
  ihdr.insert(ihdr.end(), {depth, colorType, 0, 0, 0});
  PutChunk(out, "IHDR", ihdr);
  // A little image data; far too little for the size the header claims.
  PutIdat(out, std::vector<uint8_t>(64, 0));
  PutChunk(out, "IEND", {});
  return out;
}

// Every pixel of our decode against libpng's own expansion, alpha included; then what we
// encode from that decode must show the same pixels to libpng again.
TEST(PngCodec, PngSuiteDecodesLikeLibpngAndRoundTrips) {
  REQUIRE_TESTDATA(dir, "pngsuite/png");
  int checked = 0;
  for (const fs::path& path : FilesWithExtensions(dir, {"png"})) {
    if (IsCorruptSample(path)) continue;
    SCOPED_TRACE(path.filename().string());
    const auto data = ReadFileBytes(path);
    const auto ref = LibpngRgba(data);
    ASSERT_TRUE(ref.has_value());
    CKitImage img;
    ASSERT_TRUE(img.Decode(data, kTypePng)) << img.GetLastError();
    EXPECT_EQ(img.GetType(), kTypePng);
    EXPECT_EQ(MaxDifference(ToRgba(img), *ref), 0);

    std::vector<uint8_t> encoded;
    ASSERT_TRUE(img.Encode(encoded, kTypePng)) << img.GetLastError();
    const auto again = LibpngRgba(encoded);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(MaxDifference(*again, *ref), 0);
    ++checked;
  }
  EXPECT_GE(checked, 150);
}

TEST(PngCodec, CorruptPngSuiteFilesAreRefused) {
  REQUIRE_TESTDATA(dir, "pngsuite/png");
  int refused = 0;
  for (const fs::path& path : FilesWithExtensions(dir, {"png"})) {
    if (!IsCorruptSample(path)) continue;
    SCOPED_TRACE(path.filename().string());
    for (int type : {kTypePng, kTypeNone}) {
      CKitImage img;
      EXPECT_FALSE(img.Load(path.string(), type));
      EXPECT_FALSE(img.IsValid());
      EXPECT_FALSE(img.GetLastError().empty());
    }
    ++refused;
  }
  EXPECT_GE(refused, 14);
}

// What each kind of file becomes: palettes stay palettes, grey becomes a grey ramp,
// transparency becomes an index, a colour or an alpha plane.
TEST(PngCodec, LayoutOfEachColourTypeAndTransparency) {
  REQUIRE_TESTDATA(dir, "pngsuite/png");
  struct Case {
    const char* file;
    uint32_t bpp;
    uint32_t colors;  // palette entries (0 for 24 bits)
    bool grey;
    int transIndex;
    bool transColor;
    bool alpha;
  } cases[] = {
      {"basn0g01.png", 1, 2, true, -1, false, false},
      {"basn0g02.png", 4, 4, true, -1, false, false},
      {"basn0g04.png", 4, 16, true, -1, false, false},
      {"basn0g08.png", 8, 256, true, -1, false, false},
      {"basn0g16.png", 8, 256, true, -1, false, false},
      {"basn3p01.png", 1, 2, false, -1, false, false},
      {"basn3p02.png", 4, 4, false, -1, false, false},
      {"basn3p04.png", 4, 15, false, -1, false, false},
      {"basn3p08.png", 8, 256, false, -1, false, false},
      {"basi3p08.png", 8, 256, false, -1, false, false},
      {"basn2c16.png", 24, 0, false, -1, false, false},
      {"basn4a08.png", 8, 256, true, -1, false, true},
      {"basn4a16.png", 8, 256, true, -1, false, true},
      {"basn6a08.png", 24, 0, false, -1, false, true},
      {"tbbn0g04.png", 4, 16, true, 15, false, false},
      {"tbwn0g16.png", 8, 256, true, 255, false, false},
      {"tbrn2c08.png", 24, 0, false, -1, true, false},
      {"tbbn2c16.png", 24, 0, false, -1, true, false},
      {"tp1n3p08.png", 8, 245, false, 0, false, false},  // one transparent entry
      {"tm3n3p02.png", 24, 0, false, -1, false, true},   // entries of alpha 0, 85 and 170
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    CKitImage img;
    ASSERT_TRUE(img.Load((dir / c.file).string(), kTypePng)) << img.GetLastError();
    EXPECT_EQ(img.GetBpp(), c.bpp);
    EXPECT_EQ(img.GetNumColors(), c.colors);
    if (c.bpp <= 8) {
      EXPECT_EQ(img.IsGrayScale(), c.grey);
    }
    EXPECT_EQ(img.GetTransIndex(), c.transIndex);
    EXPECT_EQ(img.HasTransColor(), c.transColor);
    EXPECT_EQ(img.AlphaIsValid(), c.alpha);
    EXPECT_EQ(img.GetNumFrames(), 0);

    kit::ImageInfo probe;
    ASSERT_TRUE(kit::Probe(*kit::CodecForType(kTypePng), ReadFileBytes(dir / c.file), probe).ok());
    EXPECT_EQ(probe.bpp, c.bpp);
    EXPECT_EQ(probe.width, img.GetWidth());
  }
}

// Each layout the encoder knows, checked by an outside decoder and by our own.
TEST(PngCodec, EncodedLayoutsOpenElsewhereAndComeBackTheSame) {
  auto fill = [](CKitImage& img) {
    for (uint32_t y = 0; y < img.GetHeight(); ++y)
      for (uint32_t x = 0; x < img.GetWidth(); ++x) {
        if (img.GetBpp() == 24)
          img.SetPixelColor(long(x), long(y), MakeRGB(uint8_t(x * 20), uint8_t(y * 30), uint8_t(x * y)));
        else
          img.SetPixelIndex(long(x), long(y), uint8_t((x + y) % (1u << img.GetBpp())));
      }
  };
  struct Case {
    const char* name;
    uint32_t bpp;
    int palette;  // 0 grey ramp as Create makes it, 1 colours, 2 a 4-entry grey ramp
    int transIndex;
    bool transColor;
    bool alpha;
  } cases[] = {
      {"1-bit grey", 1, 0, -1, false, false},       {"4-bit grey ramp of 4", 4, 2, 1, false, false},
      {"8-bit grey", 8, 0, 7, false, false},        {"1-bit colours", 1, 1, 1, false, false},
      {"4-bit colours", 4, 1, 3, false, false},     {"8-bit colours", 8, 1, -1, false, false},
      {"8-bit grey + alpha", 8, 0, -1, false, true}, {"4-bit colours + alpha", 4, 1, -1, false, true},
      {"24-bit", 24, 0, -1, false, false},          {"24-bit + key", 24, 0, -1, true, false},
      {"24-bit + alpha", 24, 0, -1, false, true},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKitImage img;
    ASSERT_TRUE(img.Create(13, 7, c.bpp));
    if (c.palette == 1) {
      std::vector<RGBQuad> pal;
      for (uint32_t i = 0; i < (1u << c.bpp); ++i) pal.push_back(MakeRGB(uint8_t(i * 37), uint8_t(255 - i), uint8_t(i * 11)));
      img.SetPalette(pal);
    } else if (c.palette == 2) {
      img.SetPalette({MakeRGB(0, 0, 0), MakeRGB(85, 85, 85), MakeRGB(170, 170, 170), MakeRGB(255, 255, 255)});
    }
    fill(img);
    if (c.palette == 2)
      for (uint32_t x = 0; x < 13; ++x) img.SetPixelIndex(long(x), 0, uint8_t(x % 4));
    img.SetTransIndex(c.transIndex);
    if (c.transColor) img.SetTransColor(img.GetPixelColor(2, 3, false));
    if (c.alpha) {
      ASSERT_TRUE(img.AlphaCreate());
      for (uint32_t x = 0; x < 13; ++x) img.AlphaSet(long(x), 2, uint8_t(x * 19));
    }
    const Rgba want = ToRgba(img);

    const std::string file = tmp.file("out.png");
    ASSERT_TRUE(img.Save(file, kTypePng)) << img.GetLastError();
    const auto ref = LibpngRgba(ReadFileBytes(file));
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(MaxDifference(*ref, want), 0);

    if (HaveProgram("pngtopnm")) {
      std::vector<uint8_t> pnm;
      ASSERT_TRUE(RunCapture("pngtopnm '" + file + "' 2>/dev/null", pnm));
      const auto rgb = ReadPnm(pnm);
      ASSERT_TRUE(rgb.has_value());
      EXPECT_EQ(MaxDifference(*rgb, want, false), 0);
    }

    CKitImage back;
    ASSERT_TRUE(back.Load(file, kTypeNone)) << back.GetLastError();
    EXPECT_EQ(back.GetType(), kTypePng);
    EXPECT_EQ(MaxDifference(ToRgba(back), want), 0);
    EXPECT_EQ(back.AlphaIsValid(), c.alpha);
    EXPECT_EQ(back.GetTransIndex(), c.alpha ? -1 : c.transIndex);
    if (!c.alpha) {
      EXPECT_EQ(back.GetBpp(), c.bpp);
    }
  }
}

// A 16-bit key names one exact sample value; pixels that only round to the same 8-bit
// colour must stay opaque, so such a file keeps its transparency in an alpha plane.
TEST(PngCodec, SixteenBitKeyThatCollidesAfterRoundingBecomesAlpha) {
  std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  PutChunk(file, "IHDR", {0, 0, 0, 2, 0, 0, 0, 1, 16, 0, 0, 0, 0});  // 2x1 grey, 16 bits
  PutChunk(file, "tRNS", {0x12, 0x34});
  PutIdat(file, {0, 0x12, 0x34, 0x12, 0x35});
  PutChunk(file, "IEND", {});

  CKitImage img;
  ASSERT_TRUE(img.Decode(file, kTypePng)) << img.GetLastError();
  ASSERT_TRUE(img.AlphaIsValid());
  EXPECT_EQ(img.AlphaGet(0, 0), 0);
  EXPECT_EQ(img.AlphaGet(1, 0), 255);
  EXPECT_EQ(img.GetTransIndex(), -1);
  EXPECT_EQ(MaxDifference(ToRgba(img), *LibpngRgba(file)), 0);
}

TEST(PngCodec, OversizedAndTruncatedFilesAreRefusedCleanly) {
  {
    CKitImage img;
    EXPECT_FALSE(img.Decode(PngWithHeader(200000, 200000, 8, 2), kTypePng));
    EXPECT_NE(img.GetLastError().find("over the memory limit of"), std::string::npos) << img.GetLastError();
  }
  {
    // Within the dimension caps, above the caller's pixel limit.
    CKitImage img;
    img.SetMaxPixelBytes(1 << 20);
    EXPECT_FALSE(img.Decode(PngWithHeader(1000, 1000, 16, 6), kTypePng));
    EXPECT_FALSE(img.GetLastError().empty());
  }
  {
    // Valid header, far too little image data.
    CKitImage img;
    EXPECT_FALSE(img.Decode(PngWithHeader(300, 300, 8, 2), kTypePng));
    EXPECT_FALSE(img.IsValid());
  }
  REQUIRE_TESTDATA(dir, "pngsuite/png");
  const auto whole = ReadFileBytes(dir / "basn2c08.png");
  for (size_t keep : {size_t(0), size_t(7), size_t(8), size_t(40), whole.size() / 2, whole.size() - 13}) {
    CKitImage img;
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + long(keep));
    EXPECT_FALSE(img.Decode(cut, kTypePng)) << keep;
    EXPECT_FALSE(img.GetLastError().empty());
  }
}

// An ancillary chunk with a wrong checksum is skipped: the picture comes with a warning.
TEST(PngCodec, BadAncillaryChecksumDecodesWithAWarning) {
  CKitImage src;
  ASSERT_TRUE(src.Create(9, 5, 24));
  for (uint32_t y = 0; y < 5; ++y)
    for (uint32_t x = 0; x < 9; ++x) src.SetPixelColor(long(x), long(y), MakeRGB(uint8_t(x * 28), uint8_t(y * 60), 7));
  std::vector<uint8_t> clean;
  ASSERT_TRUE(src.Encode(clean, kTypePng));
  CKitImage img;
  ASSERT_TRUE(img.Decode(clean, kTypePng));
  EXPECT_EQ(img.GetWarning(), "");

  for (const char* type : {"tEXt", "gAMA", "prVt"}) {
    SCOPED_TRACE(type);
    std::vector<uint8_t> chunk;
    PutChunk(chunk, type, {'k', 0, 0, 1});
    chunk.back() ^= 0x5A;
    std::vector<uint8_t> damaged = clean;
    damaged.insert(damaged.begin() + 33, chunk.begin(), chunk.end());  // right after IHDR
    ASSERT_TRUE(img.Decode(damaged, kTypePng)) << img.GetLastError();
    EXPECT_EQ(img.GetWarning(), "PNG data is damaged");
    EXPECT_EQ(MaxDifference(ToRgba(img), ToRgba(src)), 0);
  }
  // A bad checksum on the image data itself is still refused.
  std::vector<uint8_t> badIdat = clean;
  badIdat[badIdat.size() - 13] ^= 0x5A;  // the last byte of the IDAT checksum
  EXPECT_FALSE(img.Decode(badIdat, kTypePng));
}

// Every PNG of the shared corpus either decodes to a sound image or is refused with a
// reason; run under the sanitizers this is the decoder's robustness check.
TEST(PngCodec, EveryCorpusPngDecodesOrIsRefused) {
  auto root = TestDataRoot();
  if (!root) GTEST_SKIP() << "shared test data absent";
  int decoded = 0;
  for (const fs::path& path : FilesWithExtensions(*root, {"png"})) {
    SCOPED_TRACE(path.string());
    CKitImage img;
    img.SetMaxPixelBytes(uint64_t(256) << 20);
    if (img.Load(path.string(), kTypePng)) {
      ++decoded;
      EXPECT_GT(img.GetWidth(), 0u);
      if (const auto ref = LibpngRgba(ReadFileBytes(path))) {
        EXPECT_EQ(MaxDifference(ToRgba(img), *ref), 0);
      }
    } else {
      EXPECT_FALSE(img.GetLastError().empty());
    }
  }
  EXPECT_GT(decoded, 300);
}

}  // namespace
