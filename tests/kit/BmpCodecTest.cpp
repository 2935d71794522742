/*
 * Checks BMP decoding and encoding in two ways. Files of the bmpsuite set are loaded and compared
 * as RGBA with reference PNGs that netpbm decodes, so those tests are skipped without the test
 * data, and the reference comparison also without pngtopnm. Other cases are described in a
 * BmpSpec, which BuildBmp turns into bytes for CKitImage::Decode, so each can vary one header
 * field, mask or RLE code. The writing tests save generated pictures, read them back and, where
 * bmptopnm is installed, have it decode the same file.
 */
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "kit/Bytes.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "tests/kit/CodecTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using codectest::ReadAll;
using testsupport::HaveProgram;
using testsupport::MaxDifference;
using testsupport::Quote;
using testsupport::Rgba;
using testsupport::RunCapture;
using testsupport::TempDir;
using testsupport::ToRgba;


// The reference PNG as RGBA through netpbm: colours from pngtopnm, alpha from -alpha.
std::optional<Rgba> ReadReference(const fs::path& png) {
  std::vector<uint8_t> colour, alpha;
  // pamdepth brings 16-bit references down to the 8 bits ReadPnm takes.
  if (!RunCapture("pngtopnm " + Quote(png.string()) + " 2>/dev/null | pamdepth 255 2>/dev/null", colour)) return std::nullopt;
  if (!RunCapture("pngtopnm -alpha " + Quote(png.string()) + " 2>/dev/null | pamdepth 255 2>/dev/null", alpha)) return std::nullopt;
  auto c = testsupport::ReadPnm(colour);
  auto a = testsupport::ReadPnm(alpha);
  if (!c || !a || a->width != c->width || a->height != c->height) return std::nullopt;
  // The alpha map comes back as a picture of its own, so the first sample of each of its pixels
  // becomes the fourth sample of the colour picture. This relies on the size check above, as one
  // index walks both buffers.
  for (size_t i = 0; i < c->px.size(); i += 4) c->px[i + 3] = a->px[i];
  return c;
}

// --- a small BMP writer for fixtures the suite does not pin --------------------------

struct BmpSpec {
  // 12 selects the core layout with 16-bit sizes; for other values the 40-byte fields are written
  // and zeros fill up to this size.
  uint32_t headerSize = 40;
  // A negative height means rows stored top-down. It needs a header other than the core one, whose
  // height field is only 16 bits.
  int32_t width = 0, height = 0;
  uint16_t bitCount = 8;
  uint32_t compression = 0;
  std::vector<uint32_t> masks;        // written after a 40-byte header, inside larger ones
  std::vector<RGBQuad> palette;       // written with 4 bytes per entry (3 for core headers)
  std::vector<uint8_t> pixels;        // stored rows or RLE stream
};

// Header, masks and palette go into one buffer first, because its length gives the pixel offset:
// 14 + 40 = 54 for a plain 24-bit file. Nothing is padded or checked, so the caller supplies rows
// already filled up to 4 bytes and may describe broken files on purpose.
std::vector<uint8_t> BuildBmp(const BmpSpec& s) {
  std::vector<uint8_t> head;
  kit::ByteWriter w(head);
  w.U32LE(s.headerSize);
  if (s.headerSize == 12) {
    w.U16LE(uint16_t(s.width));
    w.U16LE(uint16_t(s.height));
    w.U16LE(1);
    w.U16LE(s.bitCount);
  } else {
    w.I32LE(s.width);
    w.I32LE(s.height);
    w.U16LE(1);
    w.U16LE(s.bitCount);
    w.U32LE(s.compression);
    w.U32LE(uint32_t(s.pixels.size()));
    w.U32LE(2835);
    w.U32LE(2835);
    w.U32LE(uint32_t(s.palette.size()));
    w.U32LE(0);
    // After 40 bytes of fields the masks land at header offset 40. That is just behind a 40-byte
    // header, and inside a 124-byte one, where the padding below then adds what is missing.
    for (uint32_t m : s.masks) w.U32LE(m);
    while (head.size() < s.headerSize) w.U8(0);
  }
  for (const RGBQuad& q : s.palette) {
    w.U8(q.b);
    w.U8(q.g);
    w.U8(q.r);
    // Core palettes hold three bytes per colour; the larger headers add a fourth, unused one.
    if (s.headerSize != 12) w.U8(0);
  }
  std::vector<uint8_t> out;
  kit::ByteWriter f(out);
  f.U8('B');
  f.U8('M');
  f.U32LE(uint32_t(14 + head.size() + s.pixels.size()));
  f.U32LE(0);
  f.U32LE(uint32_t(14 + head.size()));
  f.Bytes(head.data(), head.size());
  f.Bytes(s.pixels.data(), s.pixels.size());
  return out;
}

// Low byte first, as BMP stores its numbers.
void Put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// --- the suite -------------------------------------------------------------------------

struct SuiteRow {
  std::string file;
  // Paths relative to the suite's directory; a picture may have several acceptable renderings.
  std::vector<std::string> references;
};

// A missing table gives an empty list, not an error; the minimum count at the end of
// SuiteFilesMatchTheirReferences catches that.
std::vector<SuiteRow> ReadSuiteTable(const fs::path& dir) {
  std::vector<SuiteRow> rows;
  std::ifstream f(dir / "REFERENCES.tsv");
  std::string line;
  std::getline(f, line);  // column names
  while (std::getline(f, line)) {
    std::istringstream cols(line);
    std::string file, version, refs;
    std::getline(cols, file, '\t');
    // Read only to step over the second column, so that the rest of the line is the reference
    // list.
    std::getline(cols, version, '\t');
    std::getline(cols, refs);
    SuiteRow row{file, {}};
    std::istringstream words(refs);
    for (std::string w; words >> w;)
      if (w.starts_with("html/")) row.references.push_back(w);
    rows.push_back(row);
  }
  return rows;
}

// Questionable files where a reference is not an exact match for a sound reading.
enum class Compare { Exact, ColourOnly, WithinOne, Skip };
// Files not listed here must match a reference exactly.
const std::map<std::string, Compare> kQuestionable = {
    {"q/rgba16-5551.bmp", Compare::ColourOnly},  // the reference is composited on grey
    {"q/rgb32-111110.bmp", Compare::WithinOne},  // 10 and 11-bit channels: rounding
    {"q/rgb32-7187.bmp", Compare::WithinOne},    // 18-bit green: rounding
    {"q/rgb24prof2.bmp", Compare::Skip},         // needs its colour profile applied
    {"q/rgb24jpeg.bmp", Compare::Skip},          // the reference is a JPEG file
};

TEST(BmpCodec, SuiteFilesMatchTheirReferences) {
  REQUIRE_TESTDATA(dir, "bmpsuite");
  if (!HaveProgram("pngtopnm")) GTEST_SKIP() << "pngtopnm not installed";
  int compared = 0;
  for (const SuiteRow& row : ReadSuiteTable(dir)) {
    if (row.references.empty() || row.file.starts_with("b/")) continue;
    SCOPED_TRACE(row.file);
    const bool good = row.file.starts_with("g/");
    CKitImage img;
    const bool loaded = img.Load((dir / row.file).string(), kTypeBmp);
    if (!loaded) {
      // Only files under g/ have to load. Others may be refused, but with an error text.
      EXPECT_FALSE(good) << img.GetLastError();
      EXPECT_FALSE(img.GetLastError().empty());
      continue;
    }
    EXPECT_EQ(img.GetType(), kTypeBmp);
    EXPECT_EQ(img.GetNumFrames(), 0);
    const auto known = kQuestionable.find(row.file);
    const Compare how = known == kQuestionable.end() ? Compare::Exact : known->second;
    if (how == Compare::Skip) continue;
    const Rgba ours = ToRgba(img);
    // -1 means no reference of our size yet. Afterwards it holds the smallest difference found,
    // since matching one of the references is enough.
    int best = -1;
    for (const std::string& ref : row.references) {
      if (!ref.ends_with(".png")) continue;
      auto expected = ReadReference(dir / ref);
      ASSERT_TRUE(expected) << ref;
      // Our alpha replaces the reference's, so only colour can still differ. The loop is bounded
      // by both buffers because the sizes have not been compared yet.
      if (how == Compare::ColourOnly)  // compare the pixels we show opaque
        for (size_t i = 3; i < ours.px.size() && i < expected->px.size(); i += 4) expected->px[i] = ours.px[i];
      const int d = MaxDifference(ours, *expected);
      if (d >= 0 && (best < 0 || d < best)) best = d;
    }
    EXPECT_GE(best, 0) << "no reference of the same size";
    EXPECT_LE(best, how == Compare::WithinOne ? 1 : 0) << "differs from every reference";
    ++compared;
  }
  // Refused q/ files and rows without references are passed over silently, so this keeps the test
  // from succeeding with hardly anything compared.
  EXPECT_GE(compared, 40);
}

TEST(BmpCodec, SuitePaletteFilesStayPaletteImages) {
  REQUIRE_TESTDATA(dir, "bmpsuite");
  struct Case {
    const char* file;
    // Depth in memory, not in the file: 2-bit pictures become 4-bit, and 16 and 32-bit ones become
    // 24-bit.
    uint32_t bpp;
  } cases[] = {{"g/pal1.bmp", 1}, {"q/pal2.bmp", 4}, {"g/pal4rle.bmp", 4}, {"g/pal8os2.bmp", 8},
               {"g/rgb16-565.bmp", 24}, {"g/rgb32bf.bmp", 24}};
  for (const Case& c : cases) {
    CKitImage img;
    ASSERT_TRUE(img.Load((dir / c.file).string(), kTypeBmp)) << c.file;
    EXPECT_EQ(img.GetBpp(), c.bpp) << c.file;
    EXPECT_FALSE(img.AlphaIsValid()) << c.file;
    kit::ImageInfo info;
    const auto data = ReadAll(dir / c.file);
    // Probing must announce the same depth and size that decoding then delivers.
    ASSERT_TRUE(kit::Probe(*kit::CodecForType(kTypeBmp), data, info).ok());
    EXPECT_EQ(info.bpp, c.bpp) << c.file;
    EXPECT_EQ(info.width, img.GetWidth());
    EXPECT_EQ(info.height, img.GetHeight());
  }
}

TEST(BmpCodec, BadSuiteFilesFailCleanlyOrDecode) {
  REQUIRE_TESTDATA(dir, "bmpsuite");
  for (const fs::path& p : testsupport::FilesWithExtensions(dir / "b", {"bmp"})) {
    CKitImage img;
    // Caps the pixel memory at 256 MiB, so a damaged header cannot make the test allocate without
    // limit.
    img.SetMaxPixelBytes(uint64_t(256) << 20);
    if (!img.Load(p.string(), kTypeBmp)) {
      EXPECT_FALSE(img.GetLastError().empty()) << p;
      EXPECT_FALSE(img.IsValid()) << p;
    }
  }
  // Headers that claim gigabytes are refused before any allocation.
  for (const char* f : {"b/reallybig.bmp", "b/badbitssize.bmp"}) {
    CKitImage img;
    EXPECT_FALSE(img.Load((dir / f).string(), kTypeBmp) && img.GetWidth() > 10000) << f;
  }
}

// --- behaviours pinned with hand-made files --------------------------------------------

TEST(BmpCodec, AlphaChannelIsKeptOnlyWhenUsed) {
  // 2x1 32-bit BI_RGB: the fourth byte is alpha only when some pixel sets it.
  struct Case {
    uint8_t a0, a1;
    // No plane is expected when the fourth bytes are all 0 (unused) or all 255 (opaque
    // throughout). Any mixture, such as 0 and 128, has to be kept.
    bool expectPlane;
  } cases[] = {{0, 0, false}, {255, 255, false}, {0, 128, true}, {255, 0, true}};
  for (const Case& c : cases) {
    BmpSpec s;
    s.width = 2;
    s.height = 1;
    s.bitCount = 32;
    s.pixels = {10, 20, 30, c.a0, 40, 50, 60, c.a1};
    CKitImage img;
    ASSERT_TRUE(img.Decode(BuildBmp(s), kTypeBmp));
    EXPECT_EQ(img.GetBpp(), 24u);
    // The braces follow the stored order blue, green, red, whereas MakeRGB takes red first.
    EXPECT_EQ(img.GetPixelColor(1, 0, false), (RGBQuad{40, 50, 60, 0}));
    ASSERT_EQ(img.AlphaIsValid(), c.expectPlane) << int(c.a0) << "," << int(c.a1);
    if (c.expectPlane) {
      EXPECT_EQ(img.AlphaGet(0, 0), c.a0);
      EXPECT_EQ(img.AlphaGet(1, 0), c.a1);
    }
  }
}

TEST(BmpCodec, BitFieldMasksOfAnyWidth) {
  struct Case {
    uint16_t bits;
    std::vector<uint32_t> masks;  // r, g, b[, a]
    // Each field is scaled to 0..255 with rounding. In 5-6-5, 0x0400 has green 32 of 63, and 32 *
    // 255 / 63 = 129.5 gives 130. In 4-4-4-4, the alpha of 0x8F00 is 8 of 15, which gives 136.
    uint32_t value;
    RGBQuad expect;
    int alpha;  // -1: no plane
  } cases[] = {
      {16, {0xF800, 0x07E0, 0x001F}, 0xF81F, MakeRGB(255, 0, 255), -1},        // 5-6-5
      {16, {0xF800, 0x07E0, 0x001F}, 0x0400, MakeRGB(0, 130, 0), -1},          // mid green
      {16, {0x0F00, 0x00F0, 0x000F, 0xF000}, 0x8F00, MakeRGB(255, 0, 0), 136},  // 4-4-4-4
      {16, {0x0C00, 0x0380, 0x007F}, 0x0400, MakeRGB(85, 0, 0), -1},            // 2-3-7 odd sizes
      {32, {0x3FF00000, 0x000FFC00, 0x000003FF}, 0x3FF00000, MakeRGB(255, 0, 0), -1},  // 10-10-10
      {32, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, 0x80030201, MakeRGB(1, 2, 3), 128},
  };
  for (const Case& c : cases) {
    BmpSpec s;
    s.width = 1;
    s.height = 2;
    s.bitCount = c.bits;
    // Compression 3 announces three masks, 6 announces four with alpha last.
    s.compression = c.masks.size() == 4 ? 6 : 3;
    s.masks = c.masks;
    for (int row = 0; row < 2; ++row) {
      // Second pixel row is fully transparent so that a used alpha channel stays a plane.
      const uint32_t v = row == 0 ? c.value : c.value & ~(c.masks.size() == 4 ? c.masks[3] : 0);
      if (c.bits == 16) {
        Put16(s.pixels, v);
        // One 16-bit pixel takes two bytes, and rows are stored in multiples of four.
        Put16(s.pixels, 0);
      } else {
        Put32(s.pixels, v);
      }
    }
    CKitImage img;
    ASSERT_TRUE(img.Decode(BuildBmp(s), kTypeBmp)) << img.GetLastError();
    // Row 0 of the file is the bottom row.
    const RGBQuad got = img.GetPixelColor(0, 1, false);
    EXPECT_EQ(got, c.expect) << std::hex << c.value << " got " << int(got.r) << "," << int(got.g) << "," << int(got.b);
    EXPECT_EQ(img.AlphaIsValid(), c.alpha >= 0);
    if (c.alpha >= 0) {
      EXPECT_EQ(img.AlphaGet(0, 1), c.alpha);
    }
  }
  // A mask with a hole is refused, not guessed.
  BmpSpec s;
  s.width = 1;
  s.height = 1;
  s.bitCount = 16;
  s.compression = 3;
  // The red mask covers bits 0-3 and 12-15. The three masks do not overlap and together fill 16
  // bits, so the gap in red is the only reason to refuse.
  s.masks = {0xF00F, 0x00F0, 0x0F00};
  s.pixels = {0, 0, 0, 0};
  CKitImage img;
  EXPECT_FALSE(img.Decode(BuildBmp(s), kTypeBmp));
}

TEST(BmpCodec, TwoBitImagesWidenToFourBits) {
  BmpSpec s;
  s.width = 5;
  s.height = 1;
  s.bitCount = 2;
  s.palette = {MakeRGB(0, 0, 0), MakeRGB(255, 0, 0), MakeRGB(0, 255, 0), MakeRGB(0, 0, 255)};
  // The leftmost pixel sits in the highest two bits. Five pixels need 10 bits, so the second byte
  // holds just one and the rest is padding.
  s.pixels = {0b00011011, 0b01000000, 0, 0};  // 0 1 2 3 1
  CKitImage img;
  ASSERT_TRUE(img.Decode(BuildBmp(s), kTypeBmp));
  EXPECT_EQ(img.GetBpp(), 4u);
  const uint8_t want[] = {0, 1, 2, 3, 1};
  for (int x = 0; x < 5; ++x) EXPECT_EQ(img.GetPixelIndex(x, 0), want[x]) << x;
  EXPECT_EQ(img.GetPaletteColor(3), MakeRGB(0, 0, 255));
}

TEST(BmpCodec, RleEscapesAndSkippedPixels) {
  // 6x3 RLE8, bottom-up: row 0 "run of 3 x 7, absolute 5 6 7", then a delta that skips
  // to x=4 of row 2, one pixel 9, end of bitmap. Everything skipped stays index 0.
  BmpSpec s;
  s.width = 6;
  s.height = 3;
  s.bitCount = 8;
  s.compression = 1;
  for (int i = 0; i < 10; ++i) s.palette.push_back(MakeRGB(uint8_t(i * 20), 0, 0));
  // The zero after 5 6 7 pads the absolute run to an even length. The end of line moves to x=0 of
  // file row 1, and the delta adds 4 and 1, which gives x=4 of file row 2. Rows are stored
  // bottom-up, so that is the top row in the table below.
  s.pixels = {3, 7, 0, 3, 5, 6, 7, 0, /*eol*/ 0, 0, /*delta*/ 0, 2, 4, 1, 1, 9, 0, 1};
  CKitImage img;
  ASSERT_TRUE(img.Decode(BuildBmp(s), kTypeBmp)) << img.GetLastError();
  const uint8_t want[3][6] = {{0, 0, 0, 0, 9, 0}, {0, 0, 0, 0, 0, 0}, {7, 7, 7, 5, 6, 7}};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(img.GetPixelIndex(x, y), want[y][x]) << x << "," << y;
  EXPECT_EQ(img.GetWarning(), "");

  // The same stream cut short (inside a run, before a delta's bytes, before the last row)
  // decodes as far as it goes and says so.
  const std::vector<uint8_t> whole = s.pixels;
  for (size_t keep : {size_t(5), size_t(11), size_t(9)}) {
    // BuildBmp derives the size fields from the shortened stream, so the header agrees with it and
    // the decoder has to notice the end in the codes themselves. Five bytes stop within the
    // absolute run, 11 after the first byte of the delta, 9 halfway through the end of line.
    s.pixels.assign(whole.begin(), whole.begin() + std::ptrdiff_t(keep));
    // Unlike cut uncompressed rows, which BrokenFilesAreRefused expects to fail, a short RLE
    // stream still gives a picture, with a warning.
    ASSERT_TRUE(img.Decode(BuildBmp(s), kTypeBmp)) << keep << ": " << img.GetLastError();
    EXPECT_EQ(img.GetWarning(), "BMP data ends early") << keep;
  }
  s.pixels = whole;

  // RLE4 runs alternate the two nibbles; a run past the row end is clipped.
  s.bitCount = 4;
  s.compression = 2;
  s.height = 1;
  s.palette.resize(16);
  // A run of nine pixels alternating 1 and 2 in a row of six: the last three are dropped.
  s.pixels = {9, 0x12, 0, 1};
  ASSERT_TRUE(img.Decode(BuildBmp(s), kTypeBmp)) << img.GetLastError();
  for (int x = 0; x < 6; ++x) EXPECT_EQ(img.GetPixelIndex(x, 0), x % 2 ? 2 : 1) << x;
}

TEST(BmpCodec, HeaderVariantsReadTheSamePixels) {
  // One 3x2 8-bit picture stored with a core header, top-down, and a v5 header.
  const std::vector<RGBQuad> pal = {MakeRGB(0, 0, 0), MakeRGB(200, 10, 10), MakeRGB(10, 200, 10)};
  // Each row is three indices and a padding byte. The bottom row 2 2 2 comes first here and last
  // in topDown.
  const std::vector<uint8_t> bottomUp = {2, 2, 2, 0, 1, 0, 1, 0};
  const std::vector<uint8_t> topDown = {1, 0, 1, 0, 2, 2, 2, 0};
  // A core header has no colour count, so the three entries show only in the pixel offset: 14 + 12
  // + 3 * 3 = 35.
  BmpSpec core{12, 3, 2, 8, 0, {}, pal, bottomUp};
  BmpSpec down{40, 3, -2, 8, 0, {}, pal, topDown};
  BmpSpec v5{124, 3, 2, 8, 0, {}, pal, bottomUp};
  for (const BmpSpec* s : {&core, &down, &v5}) {
    CKitImage img;
    ASSERT_TRUE(img.Decode(BuildBmp(*s), kTypeBmp)) << s->headerSize << " " << img.GetLastError();
    EXPECT_EQ(img.GetBpp(), 8u);
    EXPECT_EQ(img.GetPixelColor(0, 0, false), MakeRGB(200, 10, 10)) << s->headerSize;
    EXPECT_EQ(img.GetPixelColor(1, 0, false), MakeRGB(0, 0, 0));
    EXPECT_EQ(img.GetPixelColor(2, 1, false), MakeRGB(10, 200, 10));
    // The short palette is padded with black; indices past it read black.
    EXPECT_EQ(img.GetNumColors(), 256u);
  }
}

TEST(BmpCodec, BrokenFilesAreRefused) {
  // Four pixels of three bytes make rows of 12 bytes, which need no padding; four rows make 48.
  BmpSpec ok{40, 4, 4, 24, 0, {}, {}, std::vector<uint8_t>(48, 0x55)};
  auto file = BuildBmp(ok);
  CKitImage img;
  // The undamaged file must decode, or the refusals below would prove nothing about the damage.
  ASSERT_TRUE(img.Decode(file, kTypeBmp));

  // The damage goes to fixed file offsets: 14 header size, 18 width, 22 height, 26 planes, 28
  // depth, 30 compression. All are little-endian, so setting byte 21 to 0x7F makes the width
  // 0x7F000004, and 0x20, 0x4E is 20 000.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"pixel data cut short", [](auto& f) { f.resize(f.size() - 5); }},
      {"header cut short", [](auto& f) { f.resize(30); }},
      {"zero width", [](auto& f) { f[18] = f[19] = f[20] = f[21] = 0; }},
      {"planes 2", [](auto& f) { f[26] = 2; }},
      {"depth 7", [](auto& f) { f[28] = 7; }},
      {"RLE8 on 24 bits", [](auto& f) { f[30] = 1; }},
      {"unknown compression", [](auto& f) { f[30] = 9; }},
      {"header size 20 000", [](auto& f) { f[14] = 0x20; f[15] = 0x4E; }},
      {"huge dimensions", [](auto& f) { f[21] = 0x7F; f[25] = 0x7F; }},
  };
  for (const Case& c : cases) {
    auto bad = file;
    c.damage(bad);
    CKitImage b;
    EXPECT_FALSE(b.Decode(bad, kTypeBmp)) << c.what;
    EXPECT_FALSE(b.GetLastError().empty()) << c.what;
  }
  // A frame other than 0 does not exist in a BMP.
  CKitImage f;
  // The frame is chosen before decoding, as Decode is what has to reject it.
  f.SetFrame(1);
  EXPECT_FALSE(f.Decode(file, kTypeBmp));
}

TEST(BmpCodec, SniffAcceptsBmpOnly) {
  const kit::Codec* bmp = kit::CodecForType(kTypeBmp);
  ASSERT_NE(bmp, nullptr);
  BmpSpec s{40, 1, 1, 24, 0, {}, {}, {1, 2, 3, 0}};
  EXPECT_TRUE(bmp->sniff(BuildBmp(s)));
  std::vector<uint8_t> notBmp = BuildBmp(s);
  notBmp[14] = 100;  // no such header size
  EXPECT_FALSE(bmp->sniff(notBmp));
  // The two signature letters alone do not suffice, as the header size behind them is needed too.
  EXPECT_FALSE(bmp->sniff(std::vector<uint8_t>{'B', 'M'}));

  int checked = 0;
  for (const auto& [path, head] : codectest::OtherFormatHeads({"bmp"})) {
    EXPECT_FALSE(bmp->sniff(head)) << path;
    ++checked;
  }
  // Without the test data there may be few or no heads to check, so the count matters only when
  // the data is there.
  if (!testsupport::TestDataRoot()) return;
  EXPECT_GT(checked, 100);
}

// --- writing -------------------------------------------------------------------------

// Palette images get a palette of distinct colours, not the grey ramp.
CKitImage ColourPalettePattern(uint32_t w, uint32_t h, uint32_t bpp) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, bpp));
  if (bpp <= 8) {
    std::vector<RGBQuad> pal(size_t(1) << bpp);
    // 37 is odd, so i * 37 modulo 256 never repeats within 256 entries, and a mixed-up index
    // always shows as another colour.
    for (size_t i = 0; i < pal.size(); ++i) pal[i] = MakeRGB(uint8_t(i * 37), uint8_t(255 - i * 11), uint8_t(i * 5));
    img.SetPalette(pal);
  }
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // The remainder keeps indices inside the palette: below 2, 16 or 256.
      if (bpp <= 8)
        img.SetPixelIndex(x, y, uint8_t((x * 7 + y * 3) % (1u << bpp)));
      else
        img.SetPixelColor(x, y, MakeRGB(uint8_t(x * 19), uint8_t(y * 23), uint8_t(x * y)));
    }
  return img;
}

TEST(BmpCodec, WrittenFilesReadBackIdentically) {
  const bool haveNetpbm = HaveProgram("bmptopnm");
  TempDir tmp;
  for (uint32_t bpp : {1u, 4u, 8u, 24u}) {
    // The widths exercise row padding: 13 pixels of 24 bits are 39 bytes, stored as 40, while 32
    // pixels of 1 bit fill exactly four.
    for (uint32_t w : {1u, 13u, 32u}) {
      SCOPED_TRACE(std::to_string(bpp) + " bits, width " + std::to_string(w));
      CKitImage img = ColourPalettePattern(w, 5, bpp);
      const std::string path = tmp.file("rt.bmp");
      ASSERT_TRUE(img.Save(path, kTypeBmp)) << img.GetLastError();
      const auto bytes = ReadAll(path);
      // 14 + 40 bytes of headers; the fixed offsets read below rely on it.
      ASSERT_GE(bytes.size(), 54u);
      EXPECT_EQ(bytes[14], 40);  // info header size
      // A top-down file would store -5, whose low 16 bits read 65531.
      EXPECT_EQ(bytes[22] | bytes[23] << 8, 5);  // positive height: bottom-up

      CKitImage back;
      // No type is given, so the written file also has to be recognised as a BMP.
      ASSERT_TRUE(back.Load(path, kTypeNone)) << back.GetLastError();
      EXPECT_EQ(back.GetType(), kTypeBmp);
      EXPECT_EQ(back.GetBpp(), bpp);
      EXPECT_EQ(back.GetPalette(), img.GetPalette());
      for (uint32_t y = 0; y < 5; ++y)
        EXPECT_EQ(0, std::memcmp(back.GetRow(y), img.GetRow(y), kit::PackedRowBytes(w, bpp))) << "row " << y;

      // A second decoder catches mistakes that our writer and reader share, which the round trip
      // above would hide.
      if (haveNetpbm) {
        std::vector<uint8_t> pnm;
        ASSERT_TRUE(RunCapture("bmptopnm " + path + " 2>/dev/null", pnm));
        auto theirs = testsupport::ReadPnm(pnm);
        ASSERT_TRUE(theirs);
        EXPECT_EQ(MaxDifference(ToRgba(img), *theirs, false), 0);
      }
    }
  }
}

TEST(BmpCodec, EncodeRefusesEmptyImages) {
  // Never created or loaded, so it has no pixels to write.
  CKitImage empty;
  std::vector<uint8_t> out;
  EXPECT_FALSE(empty.Encode(out, kTypeBmp));
}

}  // namespace
