/*
 * Checks the PCX codec in both directions, reading and writing. Reading is compared with corpus
 * images that have a known twin, with the output of Netpbm's pcxtoppm, and with small files built
 * byte by byte so that exact indices, colours and status codes can be asserted. Writing saves
 * generated images, inspects the header bytes and reads the result back. Some tests call the codec
 * directly through Decode, others go through the CKitImage methods, which add type detection and
 * warnings. Tests that need sample files name their corpus first.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "kit/Bytes.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codecs.h"
#include "tests/kit/HandCodecTestUtil.h"
#include "tests/support/TestSupport.h"

namespace {

using codectest::MakeTestImage;
using codectest::ReadAll;
using testsupport::MaxDifference;
using testsupport::TempDir;
using testsupport::ToRgba;
namespace fs = std::filesystem;

kit::Status Decode(const std::vector<uint8_t>& data, CKitImage& img) {
  return codectest::DecodeWith(kit::kPcxCodec, data, img);
}

TEST(PcxCodec, EveryPlaneLayoutOfOneGlyphDecodesAlike) {
  REQUIRE_CORPUS(root, "commons-imaging");
  const fs::path dir = root / "commons-imaging/data/images/pcx/1";
  CKitImage reference;
  ASSERT_TRUE(Decode(ReadAll(dir / "3plane8bppUncompressed.pcx"), reference).ok());
  struct Case {
    const char* file;
    // Depth expected after decoding, not the file's own: 2 bits in one plane, or 2 to 4 planes of
    // 1 bit, all come out as 4-bit images, while three 8-bit planes become 24.
    uint32_t bpp;
  } cases[] = {
      {"1plane1bppCompressed.pcx", 1}, {"1plane1bppUncompressed.pcx", 1}, {"1plane2bppCompressed.pcx", 4},
      {"1plane4bppCompressed.pcx", 4}, {"1plane8bppCompressed.pcx", 8},   {"1plane8bppUncompressed.pcx", 8},
      {"2plane1bppCompressed.pcx", 4}, {"3plane1bppCompressed.pcx", 4},   {"4plane1bppCompressed.pcx", 4},
      {"3plane8bppCompressed.pcx", 24},
  };
  for (const Case& c : cases) {
    CKitImage img;
    const auto data = ReadAll(dir / c.file);
    kit::Status st = Decode(data, img);
    ASSERT_TRUE(st.ok()) << c.file << ": " << st.message;
    EXPECT_EQ(img.GetBpp(), c.bpp) << c.file;
    // Probing has to agree with the full decode, since a caller may rely on the probe without
    // decoding.
    codectest::ExpectProbeMatches(kit::kPcxCodec, data, img);
    EXPECT_EQ(MaxDifference(ToRgba(img), ToRgba(reference)), 0) << c.file;
  }
  // A 24-bit single plane is not a PCX layout.
  CKitImage img;
  EXPECT_EQ(Decode(ReadAll(dir / "1plane24bppCompressed.pcx"), img).code, kit::StatusCode::Unsupported);
}

TEST(PcxCodec, CorpusFilesMatchNetpbmAndReferences) {
  REQUIRE_CORPUS(root, "zigimg-test-suite");
  const fs::path oregon = root / "commons-imaging/data/images/pcx/1/Oregon Scientific DS6639 - DSC_0307 - small.pcx";
  // This comparison uses a stored PPM and no external program, so it comes before the skip below
  // and still runs where pcxtoppm is absent.
  auto ppm = testsupport::ReadPnm(
      ReadAll(root / "commons-imaging/data/images/pbm/1/Oregon Scientific DS6639 - DSC_0307 - small.ppm"));
  ASSERT_TRUE(ppm);
  CKitImage img;
  ASSERT_TRUE(Decode(ReadAll(oregon), img).ok());
  EXPECT_EQ(MaxDifference(ToRgba(img), *ppm), 0);

  // GTEST_SKIP returns from the test, so nothing after this line runs without the tool, including
  // the index check at the end.
  if (!testsupport::HaveProgram("pcxtoppm")) GTEST_SKIP() << "pcxtoppm not installed";
  std::vector<fs::path> files = testsupport::FilesWithExtensions(root / "zigimg-test-suite/pcx", {"pcx"});
  for (const char* f : {"pil184.pcx", "odd_stride.pcx", "p_4_planes.pcx"}) files.push_back(root / "pillow" / f);
  for (const fs::path& f : files) {
    auto ref = codectest::DecodeWithTool("pcxtoppm", f);
    ASSERT_TRUE(ref) << f;
    kit::Status st = Decode(ReadAll(f), img);
    ASSERT_TRUE(st.ok()) << f << ": " << st.message;
    EXPECT_EQ(MaxDifference(ToRgba(img), *ref), 0) << f;
  }
  ASSERT_TRUE(Decode(ReadAll(root / "pillow/p_4_planes.pcx"), img).ok());
  // The comparisons above see colours, which can match even when the index differs; this pins the
  // index assembled from the planes.
  EXPECT_EQ(img.GetPixelIndex(0, 0), 3);
}

TEST(PcxCodec, BrokenFilesAreRefused) {
  REQUIRE_CORPUS(root, "pillow");
  for (const char* f : {"pillow/01r_00.pcx", "pillow/ossfuzz-4836216264589312.pcx"}) {
    CKitImage img;
    kit::Status st = Decode(ReadAll(root / f), img);
    EXPECT_FALSE(st.ok()) << f;
    EXPECT_FALSE(st.message.empty()) << f;
  }
}

// A 128-byte header; the caller appends the data.
std::vector<uint8_t> Header(uint8_t version, uint8_t encoding, uint8_t bits, uint8_t planes, uint16_t w, uint16_t h,
                            uint16_t bpl) {
  std::vector<uint8_t> d;
  kit::ByteWriter wr(d);
  wr.U8(0x0A);
  wr.U8(version);
  wr.U8(encoding);
  wr.U8(bits);
  wr.U16LE(0);
  wr.U16LE(0);
  // PCX stores the last column and row, not the size: with the minimum at 0, a width of 4 is
  // written as 3. Pass at least 1, because 0 would wrap to 65535.
  wr.U16LE(uint16_t(w - 1));
  wr.U16LE(uint16_t(h - 1));
  wr.U16LE(72);
  wr.U16LE(72);
  // Sixteen RGB entries with values 0 to 235, recognisable when a decoder uses them: entry 5 would
  // be (75, 80, 85).
  for (int i = 0; i < 48; ++i) wr.U8(uint8_t(i * 5));
  wr.U8(0);
  wr.U8(planes);
  wr.U16LE(bpl);
  wr.U16LE(1);
  // The fields above take 70 bytes, so 58 zeros complete the header.
  wr.Fill(0, 128 - d.size());
  return d;
}

TEST(PcxCodec, HandBuiltLayouts) {
  CKitImage img;
  {
    // 4 x 2 at 8 bits: one run of 6 covers row 0 (4 bytes) and continues into row 1;
    // no palette at the end, so the grey ramp.
    auto d = Header(5, 1, 8, 1, 4, 2, 4);
    // 0xC6 repeats 0x11 six times. A byte with both top bits set is read as a count, so the pixel
    // 0xC5 needs its own run of one, 0xC1; 0x22 can stand alone. That makes 6 + 1 + 1 = 8 pixels.
    d.insert(d.end(), {0xC6, 0x11, 0xC1, 0xC5, 0x22});
    ASSERT_TRUE(Decode(d, img).ok());
    EXPECT_EQ(img.GetRow(0)[3], 0x11);
    EXPECT_EQ(img.GetRow(1)[1], 0x11);
    EXPECT_EQ(img.GetRow(1)[2], 0xC5);
    EXPECT_EQ(img.GetRow(1)[3], 0x22);
    EXPECT_EQ(img.GetPaletteColor(0x22), MakeRGB(0x22, 0x22, 0x22));
    // Without the last byte only 7 of the 8 pixels are there, which is an error, unlike the absent
    // palette.
    d.pop_back();
    EXPECT_EQ(Decode(d, img).code, kit::StatusCode::Truncated);
  }
  {
    // Version 3 stores no palette: 4-plane images take the default EGA colours.
    auto d = Header(3, 0, 1, 4, 8, 1, 2);
    // Planes 0 and 2 set for the first pixel (index 5), plane 3 for the last (index 8).
    d.insert(d.end(), {0x80, 0, 0, 0, 0x80, 0, 0x01, 0});
    ASSERT_TRUE(Decode(d, img).ok());
    EXPECT_EQ(img.GetPixelIndex(0, 0), 5);
    EXPECT_EQ(img.GetPixelIndex(7, 0), 8);
    // The header's own entry 5 is (75, 80, 85), so this colour shows that the header palette was
    // ignored.
    EXPECT_EQ(img.GetPixelColor(0, 0), MakeRGB(0xAA, 0x00, 0xAA));
    EXPECT_EQ(img.GetPixelColor(7, 0), MakeRGB(0x55, 0x55, 0x55));
  }
  {
    // Four planes of 8 bits: colour plus alpha.
    auto d = Header(5, 0, 8, 4, 2, 1, 2);
    // Each plane holds one byte per pixel: red 10 11, green 20 21, blue 30 31, alpha 0 255. The
    // second pixel is therefore (11, 21, 31) and opaque.
    d.insert(d.end(), {10, 11, 20, 21, 30, 31, 0, 255});
    ASSERT_TRUE(Decode(d, img).ok());
    EXPECT_EQ(img.GetBpp(), 24u);
    EXPECT_EQ(img.GetPixelColor(1, 0), MakeRGB(11, 21, 31, 255));
    EXPECT_EQ(img.AlphaGet(0, 0), 0);
  }
  // A file shorter than the header, bytes per line too small for the width, and a header
  // promising more than the file holds.
  auto cut = Header(5, 1, 8, 1, 4, 2, 4);
  cut.resize(116);
  EXPECT_EQ(Decode(cut, img).code, kit::StatusCode::Truncated);
  // Ten 8-bit pixels need 10 bytes per line and the header gives 8.
  EXPECT_EQ(Decode(Header(5, 1, 8, 1, 10, 1, 8), img).code, kit::StatusCode::BadHeader);
  auto big = Header(5, 1, 8, 3, 15000, 15000, 15000);
  // Two runs of 63 supply 126 bytes of the 675,000,000 that the header promises.
  big.insert(big.end(), {0xFF, 0, 0xFF, 0});
  EXPECT_EQ(Decode(big, img).code, kit::StatusCode::Truncated);
}

TEST(PcxCodec, SniffAcceptsValidPcxAndNothingElse) {
  REQUIRE_CORPUS(root, "commons-imaging");
  for (const fs::path& f : codectest::OtherFormatFiles(root)) {
    auto data = ReadAll(f);
    const bool pcx = codectest::Lower(f.extension().string()) == ".pcx";
    CKitImage img;
    const bool valid = pcx && Decode(data, img).ok();
    if (pcx && !valid) continue;  // broken or unsupported PCX: either answer is fine
    // The min is required: asking a span for more elements than it has is undefined, and a file
    // may be shorter than kSniffBytes.
    EXPECT_EQ(kit::kPcxCodec.sniff(std::span(data).first(std::min(data.size(), kit::kSniffBytes))), valid) << f;
  }
}

// --- writing ----------------------------------------------------------------------------

TEST(PcxCodec, WrittenFilesReadBackIdenticallyHereAndInNetpbm) {
  TempDir dir;
  struct Case {
    uint32_t bpp, w, h;
    // Layout expected in the file: 4-bit images are split into four 1-bit planes and 24-bit ones
    // into three 8-bit planes. The odd widths test padding, as 259 bytes must grow to 260.
    uint8_t bits, planes;
  } cases[] = {{1, 301, 5, 1, 1}, {1, 1, 1, 1, 1}, {4, 203, 4, 1, 4}, {8, 259, 3, 8, 1}, {24, 271, 4, 8, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bpp << " bits, " << c.w << " wide");
    CKitImage img = MakeTestImage(c.bpp, c.w, c.h);
    const std::string path = dir.file("out.pcx");
    ASSERT_TRUE(img.Save(path, kTypePcx)) << img.GetLastError();
    auto data = ReadAll(path);
    ASSERT_GE(data.size(), 128u);
    EXPECT_EQ(data[1], 5);
    EXPECT_EQ(data[2], 1);
    EXPECT_EQ(data[3], c.bits);
    EXPECT_EQ(data[65], c.planes);
    EXPECT_EQ((data[66] | data[67] << 8) % 2, 0);  // even bytes per line

    EXPECT_EQ(codectest::ExpectReadsBack(img, path, 8, "pcxtoppm").GetBpp(), c.bpp);
  }
}

TEST(PcxCodec, DetectionFindsPcxWithoutATypeHint) {
  CKitImage img = MakeTestImage(8, 20, 20);
  std::vector<uint8_t> out;
  ASSERT_TRUE(img.Encode(out, kTypePcx));
  CKitImage back;
  ASSERT_TRUE(back.Decode(out, kTypeNone)) << back.GetLastError();
  // Compared with the number itself, so changing the value of kTypePcx would fail here.
  EXPECT_EQ(back.GetType(), 8);
}

// An 8-bit file cut short loses the palette at its end: the pixels still decode (in grey
// levels), and the loss is reported rather than passed off as the file's colours.
TEST(PcxCodec, AMissingEndPaletteIsReported) {
  CKitImage img = MakeTestImage(8, 20, 20);
  std::vector<uint8_t> out;
  ASSERT_TRUE(img.Encode(out, kTypePcx));
  CKitImage back;
  ASSERT_TRUE(back.Decode(out, kTypePcx)) << back.GetLastError();
  EXPECT_EQ(back.GetWarning(), "");
  // The palette is the last thing in the file, so losing one byte leaves it incomplete while the
  // pixel data stays whole.
  out.pop_back();
  ASSERT_TRUE(back.Decode(out, kTypePcx)) << back.GetLastError();
  EXPECT_EQ(back.GetWarning(), "PCX palette missing");
}

}  // namespace
