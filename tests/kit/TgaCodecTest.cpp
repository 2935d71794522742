/*
 * Checks the TGA codec in four ways: against reference pictures, against netpbm, against files
 * built byte by byte, and by writing images and reading them back. The corpus tests decode through
 * the codec, turn the result into RGBA and compare it with the reference inside a tolerance worked
 * out from the file's own header. ReferencePairs supplies both the decoding test and the accepted
 * half of the sniffing test. The byte-level tests start from Header and append packets, so they
 * need no corpus. The writing tests go through CKitImage and also look at the header and footer
 * bytes of the output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "kit/Bytes.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codecs.h"
#include "tests/kit/HandCodecTestUtil.h"
#include "tests/support/TestSupport.h"

namespace {

using codectest::MakeTestImage;
using codectest::ReadAll;
using testsupport::LibpngRgba;
using testsupport::MaxDifference;
using testsupport::TempDir;
using testsupport::ToRgba;
namespace fs = std::filesystem;

// Largest difference allowed against an outside reference. Exact, except for 5-bit
// channels: widening them by bit replication (as we do) and by v * 255 / 31 differ by one,
// and the references use both.
int Tolerance(const fs::path& tga) {
  auto data = ReadAll(tga);
  // A file shorter than the 18-byte header has no type and depth bytes to look at, so it gets no
  // tolerance.
  if (data.size() < 18) return 0;
  // Byte 2 is the image type; masking with 7 drops the run-length flag, so types 2 and 10 both
  // count as true colour. Byte 16 is the pixel depth. Byte 1 announces a colour map and byte 7
  // gives the bits of its entries, so an 8-bit indexed picture with a 16-bit map is covered too.
  const bool fiveBit = ((data[2] & 7) == 2 && (data[16] == 15 || data[16] == 16)) ||
                       (data[1] == 1 && (data[7] == 15 || data[7] == 16));
  // Value 3 shows the step: replication gives 3 << 3 | 3 >> 2 = 24, while 3 * 255 / 31 = 24.7
  // rounds to 25.
  return fiveBit ? 1 : 0;
}

// Decodes a file through the TGA codec and compares it with a reference (RGBA).
void ExpectMatchesReference(const fs::path& tga, const testsupport::Rgba& ref, bool compareAlpha = true) {
  CKitImage img;
  kit::Status st = codectest::DecodeWith(kit::kTgaCodec, ReadAll(tga), img);
  // A fatal assertion leaves only this helper; the caller's loop goes on with the next file.
  ASSERT_TRUE(st.ok()) << tga << ": " << st.message;
  EXPECT_LE(MaxDifference(ToRgba(img), ref, compareAlpha), Tolerance(tga)) << tga;
  // A size mismatch comes back as a negative difference, which the upper bound above would let
  // through; this lower bound catches it.
  EXPECT_GE(MaxDifference(ToRgba(img), ref, compareAlpha), 0) << tga << ": size differs";
}

// Pairs of (file, reference PNG) from the suites that publish references.
std::vector<std::pair<fs::path, fs::path>> ReferencePairs(const fs::path& root) {
  // The paths are put together without checking that they exist, so callers have to skip the
  // missing ones themselves.
  std::vector<std::pair<fs::path, fs::path>> pairs;
  const fs::path conf = root / "libgd/tga/conformance";
  for (const fs::path& f : testsupport::FilesWithExtensions(conf, {"tga"}))
    pairs.emplace_back(f, fs::path(f).replace_extension(".png"));
  pairs.emplace_back(root / "libgd/tga/tga_read_rgb.tga", root / "libgd/tga/tga_read_rgb.png");
  // The run-length file shares the PNG of the raw one, because both have to decode to the same
  // picture.
  pairs.emplace_back(root / "libgd/tga/tga_read_rgb_rle.tga", root / "libgd/tga/tga_read_rgb.png");

  const fs::path gdk = root / "gdk-pixbuf/test-images/reftests/tga";
  std::ifstream tsv(gdk / "REFERENCES.tsv");
  std::string line;
  std::getline(tsv, line);  // column names
  while (std::getline(tsv, line)) {
    // Columns are split at white space: the first two are used, further ones are ignored, and a
    // line with fewer than two adds no pair. If the table can't be opened, the loop ends at once.
    std::istringstream cols(line);
    std::string file, ref;
    if (cols >> file >> ref) pairs.emplace_back(gdk / file, gdk / ref);
  }
  const fs::path gdkRef = root / "gdk-pixbuf/test-images/reftests";
  // These names end in .disabled, so a search by the extension tga would not find them.
  for (const char* f : {"colormap-too-small.tga", "rle-too-many-pixels.tga", "rle-too-many-pixels-2.tga"})
    pairs.emplace_back(gdkRef / (std::string(f) + ".disabled"), gdkRef / (std::string(f) + ".ref.png"));

  // pillow: <size>_<mode>_<origin>_<compression>.tga against <size>_<mode>.png.
  for (const fs::path& f : testsupport::FilesWithExtensions(root / "pillow/tga/common", {"tga"})) {
    // The last two parts are cut off from the right: 200x32_la_tl_rle becomes 200x32_la_tl and
    // then 200x32_la, which names the PNG.
    std::string stem = f.stem().string();
    stem = stem.substr(0, stem.rfind('_'));
    stem = stem.substr(0, stem.rfind('_'));
    pairs.emplace_back(f, f.parent_path() / (stem + ".png"));
  }
  pairs.emplace_back(root / "pillow/p_16.tga", root / "pillow/p_16.png");
  pairs.emplace_back(root / "pillow/cross_scan_line.tga", root / "pillow/cross_scan_line.png");
  return pairs;
}

TEST(TgaCodec, CorpusFilesDecodeToTheirReferences) {
  REQUIRE_CORPUS(root, "libgd");
  int checked = 0;
  for (const auto& [tga, png] : ReferencePairs(root)) {
    // An absent TGA is passed over, but one that is present without a readable reference fails
    // below.
    if (!fs::exists(tga)) continue;
    auto ref = LibpngRgba(png);
    ASSERT_TRUE(ref) << png;
    ExpectMatchesReference(tga, *ref);
    ++checked;
  }
  // Since absent files are skipped, this floor keeps the test from passing on a nearly empty
  // corpus.
  EXPECT_GE(checked, 90);
}

TEST(TgaCodec, CorpusFilesWithoutReferenceMatchNetpbm) {
  REQUIRE_CORPUS(root, "pillow");
  if (!testsupport::HaveProgram("tgatoppm")) GTEST_SKIP() << "tgatoppm not installed";
  const fs::path oregon = root / "commons-imaging/data/images/tga/1/Oregon Scientific DS6639 - DSC_0307 - small.tga";
  const std::vector<fs::path> files = {
      oregon,
      root / "zigimg-test-suite/tga/font.tga",
      root / "image-rs/images/tga/encoding/black_white.tga",
      root / "pillow/tga_id_field.tga",
      root / "pillow/rgb32rle.tga",
      root / "pillow/200x32_p_bl_raw_origin.tga",
      root / "pillow/rgba16.tga",
  };
  for (const fs::path& f : files) {
    if (!fs::exists(f)) continue;
    auto ref = codectest::DecodeWithTool("tgatoppm", f);
    ASSERT_TRUE(ref) << f;
    // Alpha is left out because a PPM has no room for it.
    ExpectMatchesReference(f, *ref, false);
  }
  // The Oregon photo is also published as a PPM of the same pixels.
  auto ppm = testsupport::ReadPnm(
      ReadAll(root / "commons-imaging/data/images/pbm/1/Oregon Scientific DS6639 - DSC_0307 - small.ppm"));
  ASSERT_TRUE(ppm);
  ExpectMatchesReference(oregon, *ppm, false);
}

TEST(TgaCodec, OriginBitsMirrorTheSameData) {
  // The three files hold the same pixel data and differ only in the origin bits, so their
  // pictures are mirror images. (netpbm ignores the right-to-left bit.)
  REQUIRE_CORPUS(root, "pillow");
  CKitImage base;
  ASSERT_TRUE(codectest::DecodeWith(kit::kTgaCodec, ReadAll(root / "pillow/rgb32rle.tga"), base).ok());
  // The flags say on which axes the file is mirrored relative to the base picture.
  struct Case {
    const char* file;
    bool flipX, flipY;
  } cases[] = {{"pillow/rgb32rle_top_right.tga", true, true}, {"pillow/rgb32rle_bottom_right.tga", true, false}};
  for (const Case& c : cases) {
    CKitImage img;
    ASSERT_TRUE(codectest::DecodeWith(kit::kTgaCodec, ReadAll(root / c.file), img).ok()) << c.file;
    ASSERT_EQ(img.GetWidth(), base.GetWidth());
    ASSERT_EQ(img.GetHeight(), base.GetHeight());
    const long w = long(base.GetWidth()), h = long(base.GetHeight());
    // Each base pixel is looked up at its mirrored place: in a picture 4 wide, x = 0 is found at 4
    // - 1 - 0 = 3. Mismatches are added up so that a wrong flip gives one message per file, not
    // one per pixel.
    int mismatches = 0;
    for (long y = 0; y < h; ++y)
      for (long x = 0; x < w; ++x)
        mismatches += img.GetPixelColor(c.flipX ? w - 1 - x : x, c.flipY ? h - 1 - y : y) != base.GetPixelColor(x, y);
    EXPECT_EQ(mismatches, 0) << c.file;
  }
}

TEST(TgaCodec, DecodedLayoutKeepsIndicesAndUsesAlphaOnlyWhenMeaningful) {
  REQUIRE_CORPUS(root, "libgd");
  // The expected depth shows whether indices are kept (8) or expanded (24). The alpha flag is true
  // only where the decoded image should keep an alpha plane, which can go with either depth.
  struct Case {
    const char* file;
    uint32_t bpp;
    bool alpha;
  } cases[] = {
      {"libgd/tga/conformance/ucm8.tga", 8, false},        // colour map of 16-bit entries, bit 15 clear
      {"libgd/tga/conformance/cmap_offset.tga", 8, false},  // map starting at entry 39
      {"libgd/tga/conformance/ubw8.tga", 8, false},
      {"libgd/tga/conformance/utc16.tga", 24, false},       // one attribute bit, all set
      {"libgd/tga/conformance/utc32.tga", 24, false},       // alpha all 255
      {"libgd/tga/conformance/b5-attrib.tga", 24, true},
      {"libgd/tga/conformance/b5-noattrib.tga", 24, false},
      {"libgd/tga/conformance/top_left.tga", 24, true},
      {"pillow/tga/common/200x32_la_tl_rle.tga", 8, true},
  };
  for (const Case& c : cases) {
    CKitImage img;
    const auto data = ReadAll(root / c.file);
    kit::Status st = codectest::DecodeWith(kit::kTgaCodec, data, img);
    ASSERT_TRUE(st.ok()) << c.file << ": " << st.message;
    EXPECT_EQ(img.GetBpp(), c.bpp) << c.file;
    codectest::ExpectProbeMatches(kit::kTgaCodec, data, img);
    EXPECT_EQ(img.AlphaIsValid(), c.alpha) << c.file;
  }
  CKitImage grey;
  ASSERT_TRUE(codectest::DecodeWith(kit::kTgaCodec, ReadAll(root / "libgd/tga/conformance/cbw8.tga"), grey).ok());
  // Greyscale files are expected to arrive with a palette in which index and grey level agree,
  // checked here at entry 200.
  EXPECT_TRUE(grey.IsGrayScale());
  EXPECT_EQ(grey.GetPaletteColor(200), MakeRGB(200, 200, 200));
}

TEST(TgaCodec, BrokenFilesAreRefused) {
  REQUIRE_CORPUS(root, "gdk-pixbuf");
  std::vector<fs::path> mustFail = testsupport::FilesWithExtensions(root / "gdk-pixbuf/test-images/fail", {"tga"});
  mustFail.push_back(root / "pillow/p_8.tga");
  mustFail.push_back(root / "pillow/cross_scan_line_truncated.tga");
  for (const char* f : {"bad-color-map", "flip-zero-height", "flip-zero-height2", "orientation-zero-width",
                        "overfull-image", "sixteen-bit-gray-colormap", "sixteen-bit-gray-colormap2",
                        "slice-copy-length"})
    mustFail.push_back(root / "image-rs/regression/tga" / (std::string(f) + ".tga"));
  for (const fs::path& f : mustFail) {
    CKitImage img;
    kit::Status st = codectest::DecodeWith(kit::kTgaCodec, ReadAll(f), img);
    EXPECT_FALSE(st.ok()) << f;
    // A refusal has to explain itself, so an error status without a message fails as well.
    EXPECT_FALSE(st.message.empty()) << f;
  }
  // Malformed files from bug reports and byte-flipped copies: any result but a crash.
  std::vector<fs::path> fuzzed = testsupport::FilesWithExtensions(root / "libgd/tga", {"tga"});
  for (const fs::path& f : testsupport::FilesWithExtensions(root / "gdk-pixbuf/test-images/randomly-modified", {"tga"}))
    fuzzed.push_back(f);
  for (const fs::path& f : fuzzed) {
    CKitImage img;
    img.Decode(ReadAll(f), kTypeTga);
  }
}

// A header of 18 bytes; the rest is appended by the caller.
std::vector<uint8_t> Header(uint8_t type, uint16_t w, uint16_t h, uint8_t bits, uint8_t descriptor,
                            uint8_t mapType = 0, uint16_t mapLength = 0, uint8_t mapBits = 0) {
  std::vector<uint8_t> d;
  kit::ByteWriter wr(d);
  // With no image ID, the caller's bytes begin right at offset 18: first the colour map, if there
  // is one, then the pixels.
  wr.U8(0);
  wr.U8(mapType);
  wr.U8(type);
  wr.U16LE(0);
  wr.U16LE(mapLength);
  wr.U8(mapBits);
  // X and Y origin are two 16-bit fields, written here as a single 32-bit zero.
  wr.U32LE(0);
  wr.U16LE(w);
  wr.U16LE(h);
  wr.U8(bits);
  wr.U8(descriptor);
  return d;
}

TEST(TgaCodec, RunLengthPacketsCrossRowsAndOverrunsAreCut) {
  // 3x2 grey, top-left origin: one repeat packet of 4 pixels runs from row 0 into row 1,
  // then a raw packet of 3 whose last pixel lies past the image.
  std::vector<uint8_t> d = Header(11, 3, 2, 8, 0x20);
  // The high bit of a packet byte marks a repeat and the low seven bits hold the count less one:
  // 0x83 repeats 10 four times, 0x02 announces three raw pixels. Six pixels fill the image, so 20
  // and 30 land in row 1 and 40 is dropped.
  d.insert(d.end(), {0x83, 10, 0x02, 20, 30, 40});
  CKitImage img;
  ASSERT_TRUE(codectest::DecodeWith(kit::kTgaCodec, d, img).ok());
  EXPECT_EQ(img.GetRow(0)[0], 10);
  EXPECT_EQ(img.GetRow(0)[2], 10);
  EXPECT_EQ(img.GetRow(1)[0], 10);
  EXPECT_EQ(img.GetRow(1)[1], 20);
  EXPECT_EQ(img.GetRow(1)[2], 30);
  // The same data cut inside the last packet is an error.
  d.resize(d.size() - 3);
  // Dropping three bytes leaves 0x83, 10, 0x02: four of six pixels are there and the raw packet
  // has no data. Surplus pixels are tolerated, missing ones are not.
  EXPECT_EQ(codectest::DecodeWith(kit::kTgaCodec, d, img).code, kit::StatusCode::Truncated);
}

TEST(TgaCodec, OversizedHeadersFailBeforeAllocating) {
  // 30000 x 30000 grey would be 900 MB; the file holds four bytes of data.
  std::vector<uint8_t> raw = Header(3, 30000, 30000, 8, 0);
  raw.insert(raw.end(), {1, 2, 3, 4});
  CKitImage img;
  EXPECT_EQ(codectest::DecodeWith(kit::kTgaCodec, raw, img).code, kit::StatusCode::Truncated);
  std::vector<uint8_t> rle = Header(11, 30000, 30000, 8, 0);
  // Each two-byte packet yields at most 128 pixels, so these four bytes give 256 of the 900
  // million needed. The shortage can be worked out from the data size before any pixel memory is
  // taken.
  rle.insert(rle.end(), {0xFF, 1, 0xFF, 2});
  EXPECT_EQ(codectest::DecodeWith(kit::kTgaCodec, rle, img).code, kit::StatusCode::Truncated);
  // 65535 x 65535 pixels of 4 bytes are about 17 GB, more than 32 bits can count. There is no
  // pixel data either, so the expected code also fixes the order of the checks: size limit first,
  // missing data second.
  EXPECT_EQ(codectest::DecodeWith(kit::kTgaCodec, Header(2, 65535, 65535, 32, 8), img).code,
            kit::StatusCode::TooLarge);
}

// --- sniffing ---------------------------------------------------------------------------

TEST(TgaCodec, SniffAcceptsValidTgasAndNothingElse) {
  REQUIRE_CORPUS(root, "libgd");
  for (const auto& [tga, png] : ReferencePairs(root)) {
    if (!fs::exists(tga)) continue;
    auto data = ReadAll(tga);
    // The sniffer sees at most kSniffBytes. The minimum is needed because taking more than a span
    // holds is undefined, and small files are shorter than that.
    EXPECT_TRUE(kit::kTgaCodec.sniff(std::span(data).first(std::min(data.size(), kit::kSniffBytes)))) << tga;
  }
  for (const fs::path& f : codectest::OtherFormatFiles(root)) {
    const std::string ext = codectest::Lower(f.extension().string());
    // The files of other formats may include TGAs, which would rightly be accepted.
    if (ext == ".tga") continue;
    auto data = ReadAll(f);
    EXPECT_FALSE(kit::kTgaCodec.sniff(std::span(data).first(std::min(data.size(), kit::kSniffBytes)))) << f;
  }
}

TEST(TgaCodec, DetectionFindsTgaWithoutATypeHint) {
  REQUIRE_CORPUS(root, "libgd");
  CKitImage img;
  ASSERT_TRUE(img.Decode(ReadAll(root / "libgd/tga/conformance/ctc24.tga"), kTypeNone)) << img.GetLastError();
  EXPECT_EQ(img.GetType(), 7);
}

// --- writing ----------------------------------------------------------------------------

struct WriteCase {
  // Printed with each failure through SCOPED_TRACE, as all cases run in one test.
  const char* name;
  CKitImage image;
  uint8_t imageType;  // expected in the written header
  // An 8-bit image with 32 here is expected to be written as true colour with alpha, not as
  // indices.
  uint8_t pixelBits;
};

std::vector<WriteCase> WriteCases() {
  // Types 9, 10 and 11 are the run-length forms of palette, true colour and grey. Widths 301, 257
  // and 133 exceed the 128 pixels a packet can hold, so a row can't fit into one packet.
  std::vector<WriteCase> cases;
  cases.push_back({"palette", MakeTestImage(8, 301, 7), 9, 8});
  CKitImage grey;
  grey.Create(133, 5, 8);  // identity grey ramp
  // Each row opens with a run of 60 equal pixels and goes on with changing ones, so both packet
  // kinds have work. The product wraps at 256: 132 * 4 = 528 is stored as 16.
  for (uint32_t y = 0; y < 5; ++y)
    for (uint32_t x = 0; x < 133; ++x) grey.SetPixelIndex(long(x), long(y), uint8_t(x < 60 ? 9 : x * y));
  cases.push_back({"grey", grey, 11, 8});
  CKitImage trans = MakeTestImage(8, 40, 3);
  // One transparent index doesn't call for 32-bit pixels: the file stays indexed, and the index
  // has to come back on reading.
  trans.SetTransIndex(5);
  cases.push_back({"palette with transparent index", trans, 9, 8});
  cases.push_back({"true colour", MakeTestImage(24, 257, 6), 10, 24});
  CKitImage alpha = MakeTestImage(24, 50, 4);
  alpha.AlphaCreate();
  // Row 1 gets a ramp from 0 to 49 * 5 = 245, so partial alpha is tested and not just on and off.
  for (uint32_t x = 0; x < 50; ++x) alpha.AlphaSet(long(x), 1, uint8_t(x * 5));
  cases.push_back({"true colour with alpha", alpha, 10, 32});
  CKitImage paletteAlpha = MakeTestImage(8, 9, 9);
  paletteAlpha.AlphaCreate();
  paletteAlpha.AlphaSet(4, 4, 0);
  paletteAlpha.AlphaSet(5, 4, 128);
  cases.push_back({"palette with alpha", paletteAlpha, 10, 32});
  CKitImage one(MakeTestImage(24, 1, 1));
  cases.push_back({"one pixel", one, 10, 24});
  return cases;
}

TEST(TgaCodec, WrittenFilesReadBackIdenticallyHereAndInNetpbm) {
  TempDir dir;
  for (WriteCase& c : WriteCases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("out.tga");
    ASSERT_TRUE(c.image.Save(path, kTypeTga)) << c.image.GetLastError();
    auto data = ReadAll(path);
    // 18 bytes of header and 26 of footer are the least a written file can have, and the byte
    // accesses below rely on that.
    ASSERT_GE(data.size(), 18u + 26u);
    EXPECT_EQ(data[2], c.imageType);
    EXPECT_EQ(data[16], c.pixelBits);
    // The footer ends with the 16-character signature, a full stop and a zero byte, hence the
    // range from 18 to 2 bytes before the end.
    EXPECT_EQ(std::string(data.end() - 18, data.end() - 2), "TRUEVISION-XFILE");

    CKitImage back = codectest::ExpectReadsBack(c.image, path, 7, "tgatoppm");
    // A palette image with an alpha plane was written as 32-bit colour and so returns at 24 bits;
    // the others keep their depth.
    EXPECT_EQ(back.GetBpp(), c.image.GetBpp() == 8 && c.pixelBits == 32 ? 24u : c.image.GetBpp());
    EXPECT_EQ(back.GetTransIndex(), c.image.GetTransIndex());
  }
}

TEST(TgaCodec, TransparentColourIsWrittenAsAlpha) {
  CKitImage img = MakeTestImage(24, 20, 2);
  img.SetPixelColor(3, 1, MakeRGB(1, 2, 3));
  img.SetTransColor(MakeRGB(1, 2, 3));
  std::vector<uint8_t> out;
  ASSERT_TRUE(img.Encode(out, kTypeTga));
  CKitImage back;
  ASSERT_TRUE(back.Decode(out, kTypeTga));
  ASSERT_TRUE(back.AlphaIsValid());
  // The pixel in the transparent colour gets alpha 0, while its neighbour in another colour stays
  // opaque.
  EXPECT_EQ(back.AlphaGet(3, 1), 0);
  EXPECT_EQ(back.AlphaGet(4, 1), 255);
}

TEST(TgaCodec, ImagesUnderEightBitsAreRefusedAndLeaveNoFile) {
  TempDir dir;
  for (uint32_t bpp : {1u, 4u}) {
    CKitImage img = MakeTestImage(bpp, 5, 5);
    const std::string path = dir.file("refused.tga");
    EXPECT_FALSE(img.Save(path, kTypeTga));
    EXPECT_EQ(img.GetLastError(), "Bit depth must be 8 or 24");
    EXPECT_FALSE(fs::exists(path));
  }
  // The check on the path would miss a temporary file under another name; an empty directory rules
  // that out too.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
