/*
 * Checks the TIFF codec against libtiff's own rendering, against reference pictures, and by
 * encoding made-up pictures and decoding them again. Comparisons run on RGBA pixels; since libtiff
 * hands out premultiplied colour, Premultiplied brings our side to the same form and
 * ClampedToAlpha limits libtiff's before the two meet. The codec option carries the compression
 * both ways: set before encoding it is a request, read after decoding it tells what the file used.
 * A page is likewise chosen on the image before decoding. Further tests cover malformed files,
 * threads, reading pages out of order, cancelling and the pixel limit.
 */
#include <tiffio.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "kit/FileIo.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "kit/codecs/Codecs.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::MaxDifference;
using testsupport::Rgba;
using testsupport::TempDir;
using testsupport::ToRgba;


using testsupport::ReadFileBytes;

bool DecodePage(const std::vector<uint8_t>& data, int page, CKitImage& img) {
  // The page, counted from 0, has to be set first, because Decode takes it from the image.
  img.SetFrame(page);
  return img.Decode(data, kTypeTiff);
}

// libtiff's own RGBA rendering of a page (premultiplied, as libtiff hands it out), or nullopt
// when libtiff refuses the page. Pages turned by a transposing orientation are skipped: the
// RGBA reader only flips.
std::optional<Rgba> LibtiffRgba(const fs::path& file, int page) {
  // Both handlers are global to libtiff; null silences its messages for the whole process, so
  // broken corpus files don't flood the output.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(file.c_str(), "r");
  if (!tif) return std::nullopt;
  std::optional<Rgba> result;
  uint32_t w = 0, h = 0;
  uint16_t orientation = 1;
  // Pages above 40 Mi pixels are left out, which keeps the raster at 160 MiB or less. The product
  // is taken in 64 bits because two 32-bit sides can overflow 32. Such a page looks like a refused
  // one to the caller.
  if (TIFFSetDirectory(tif, tdir_t(page)) && TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) &&
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) && uint64_t(w) * h <= (uint64_t(40) << 20)) {
    // The defaulted getter gives 1, top-left, when the file has no orientation tag.
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    std::vector<uint32_t> raster(size_t(w) * h);
    // Orientations 1 to 4 only flip, 5 to 8 also swap the axes. Asking for top-left puts the first
    // row at the top. The final 1 makes libtiff stop at the first error, so a half-read page never
    // serves as a reference.
    if (orientation <= 4 && TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 1)) {
      Rgba out;
      out.width = w;
      out.height = h;
      out.px.resize(raster.size() * 4);
      for (size_t i = 0; i < raster.size(); ++i) {
        // Each raster word packs four channels; libtiff's macros take them out by shifting, so the
        // result doesn't depend on the machine's byte order.
        out.px[4 * i] = uint8_t(TIFFGetR(raster[i]));
        out.px[4 * i + 1] = uint8_t(TIFFGetG(raster[i]));
        out.px[4 * i + 2] = uint8_t(TIFFGetB(raster[i]));
        out.px[4 * i + 3] = uint8_t(TIFFGetA(raster[i]));
      }
      result = std::move(out);
    }
  }
  // Past a successful open, all paths come through here, whether or not a result was made.
  TIFFClose(tif);
  return result;
}

// libtiff passes stored premultiplied colour on as it is, also where it exceeds its alpha;
// no colour can show more than its alpha once premultiplied.
Rgba ClampedToAlpha(Rgba ref) {
  // Colour 200 with alpha 100 becomes 100; colour at or below its alpha stays as it is.
  for (size_t i = 0; i < ref.px.size(); i += 4)
    for (int c = 0; c < 3; ++c) ref.px[i + c] = std::min(ref.px[i + c], ref.px[i + 3]);
  return ref;
}

// Our decode with colour premultiplied the way libtiff's RGBA reader does it.
Rgba Premultiplied(const CKitImage& img) {
  Rgba out = ToRgba(img);
  for (size_t i = 0; i < out.px.size(); i += 4) {
    // Adding 127 rounds to nearest: colour 200 at alpha 100 gives (20000 + 127) / 255 = 78. Alpha
    // 0 turns any colour black, so differences hidden under full transparency don't count.
    const uint32_t a = out.px[i + 3];
    for (int c = 0; c < 3; ++c) out.px[i + c] = uint8_t((out.px[i + c] * a + 127) / 255);
  }
  return out;
}

std::vector<fs::path> TiffFiles(const fs::path& dir) {
  return testsupport::FilesWithExtensions(dir, {"tif", "tiff"});
}

// Looks through the whole path handed in, directories included, and minds the case. Callers that
// mean only the file name have to pass just that.
bool NameHas(const fs::path& p, const char* part) { return p.string().find(part) != std::string::npos; }

// --- detection ---------------------------------------------------------------------

TEST(TiffCodec, SniffsBothByteOrdersAndBigTiff) {
  const kit::Codec* c = kit::CodecForType(kTypeTiff);
  ASSERT_NE(c, nullptr);
  // The number after the byte-order mark is stored in that order: 42 is 42, 0 after II and 0, 42
  // after MM. 43 marks BigTIFF. Swapped bytes, a head of three bytes and a foreign mark have to be
  // turned down.
  const std::vector<std::pair<std::vector<uint8_t>, bool>> cases = {
      {{'I', 'I', 42, 0}, true}, {{'M', 'M', 0, 42}, true}, {{'I', 'I', 43, 0}, true},
      {{'M', 'M', 0, 43}, true}, {{'I', 'I', 0, 42}, false}, {{'M', 'M', 42, 0}, false},
      {{'I', 'I', 42}, false},   {{'B', 'M', 42, 0}, false},
  };
  for (const auto& [head, want] : cases) EXPECT_EQ(c->sniff(head), want);
}

TEST(TiffCodec, RefusesGarbageAndTruncatedHeaders) {
  // In turn: no directory offset at all; an offset of 8, just where the data ends; an offset far
  // past the end; and a big-endian directory whose single entry gives a width of 0 and whose link
  // to the next directory is cut in half.
  const std::vector<std::vector<uint8_t>> inputs = {
      {'I', 'I', 42, 0},
      {'I', 'I', 42, 0, 8, 0, 0, 0},
      {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0},
      {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 1, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& data : inputs) {
    CKitImage img;
    EXPECT_FALSE(img.Decode(data, kTypeTiff));
    EXPECT_FALSE(img.GetLastError().empty());
  }
}

// --- round trips -------------------------------------------------------------------

// A test picture of each depth: palette images use a grey ramp or a colour palette.
CKitImage MakePicture(uint32_t bpp, bool colourPalette, bool alpha) {
  CKitImage img;
  // The odd width leaves rows below 8 bits with a partly used last byte: 37 one-bit pixels take 5
  // bytes and leave 3 bits over.
  const uint32_t w = 37, h = 21;
  EXPECT_TRUE(img.Create(w, h, bpp));
  if (bpp <= 8 && colourPalette) {
    std::vector<RGBQuad> pal;
    // Red wraps at 256, so entry 7 gets 259 - 256 = 3. The palette is therefore no ramp and can't
    // be mistaken for a grey one.
    for (uint32_t i = 0; i < (1u << bpp); ++i) pal.push_back(MakeRGB(uint8_t(i * 37), uint8_t(255 - i * 11), uint8_t(i * 5)));
    img.SetPalette(pal);
  }
  // The alpha plane has to exist before the loop below sets values in it.
  if (alpha) img.AlphaCreate();
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      if (bpp <= 8) {
        // The remainder keeps the index inside the palette. At one bit the pattern is a
        // checkerboard, since 7x + 3y is odd just when x + y is.
        img.SetPixelIndex(x, y, uint8_t((x * 7 + y * 3) % (1u << bpp)));
      } else {
        // Smooth, so that JPEG keeps it close.
        img.SetPixelColor(x, y, MakeRGB(uint8_t(x * 6), uint8_t(y * 11), uint8_t(128 + x - y)));
      }
      if (alpha) img.AlphaSet(x, y, uint8_t((x * 13 + y * 29) % 256));
    }
  return img;
}

uint16_t CompressionOf(const std::vector<uint8_t>& file) {
  CKitImage img;
  // 0 is no TIFF compression code, so a failed decode can't match an expected one.
  if (!img.Decode(file, kTypeTiff)) return 0;
  return uint16_t(img.GetCodecOption());
}

// Decodes a file we wrote with the outside tifftopnm; nullopt when the tool is missing.
std::optional<Rgba> ThroughTifftopnm(const std::vector<uint8_t>& file, const TempDir& dir, bool& ran) {
  // Both a missing tool and a failing one return nullopt; this flag tells them apart, so that only
  // the first is excused.
  ran = false;
  if (!testsupport::HaveProgram("tifftopnm")) return std::nullopt;
  ran = true;
  // The file stays in the directory after the call. The round-trip test opens it again under this
  // name for libtiff, so the two names have to agree.
  const std::string path = dir.file("x.tif");
  if (!kit::WriteFileAtomic(path, file).ok()) return std::nullopt;
  std::vector<uint8_t> pnm;
  if (!testsupport::RunCapture("tifftopnm -quiet '" + path + "' 2>/dev/null", pnm)) return std::nullopt;
  return testsupport::ReadPnm(pnm);
}

TEST(TiffCodec, EachDepthRoundTripsWithItsDefaultCompression) {
  struct Case {
    uint32_t bpp;
    bool colourPalette, alpha;
    // What the encoder is expected to choose when no codec option was set.
    uint16_t compression;
    // Largest channel difference allowed: 0 for the lossless compressions, 12 for JPEG, which
    // changes pixels.
    int tolerance;
  } cases[] = {
      {1, false, false, COMPRESSION_CCITTFAX4, 0}, {1, true, false, COMPRESSION_CCITTFAX4, 0},
      {4, false, false, COMPRESSION_NONE, 0},      {4, true, false, COMPRESSION_NONE, 0},
      {8, false, false, COMPRESSION_PACKBITS, 0},  {8, true, false, COMPRESSION_PACKBITS, 0},
      {24, false, false, COMPRESSION_JPEG, 12},    {24, false, true, COMPRESSION_LZW, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bpp << " bits, colour palette " << c.colourPalette << ", alpha " << c.alpha);
    CKitImage src = MakePicture(c.bpp, c.colourPalette, c.alpha);
    std::vector<uint8_t> file;
    ASSERT_TRUE(src.Encode(file, kTypeTiff)) << src.GetLastError();
    EXPECT_EQ(CompressionOf(file), c.compression);

    CKitImage back;
    ASSERT_TRUE(back.Decode(file, kTypeTiff)) << back.GetLastError();
    EXPECT_EQ(back.GetBpp(), c.bpp);
    EXPECT_EQ(back.GetNumFrames(), 1);
    EXPECT_EQ(back.AlphaIsValid(), c.alpha);
    EXPECT_LE(MaxDifference(ToRgba(src), ToRgba(back)), c.tolerance);

    // tifftopnm reads neither YCbCr (our JPEG pages) nor alpha; libtiff reads everything.
    bool ran = false;
    auto outside = ThroughTifftopnm(file, dir, ran);
    if (ran && !c.alpha && c.compression != COMPRESSION_JPEG) {
      ASSERT_TRUE(outside.has_value());
      EXPECT_LE(MaxDifference(ToRgba(src), *outside, false), c.tolerance);
    }
    auto viaLibtiff = LibtiffRgba(dir.file("x.tif"), 0);
    // x.tif is written only when tifftopnm was found, so without the tool there is nothing for
    // libtiff to open and its missing result is no failure.
    if (ran) {
      ASSERT_TRUE(viaLibtiff.has_value());
      // With alpha, the premultiplied colours have been rounded on the way, so one more step is
      // allowed.
      EXPECT_LE(MaxDifference(Premultiplied(src), *viaLibtiff), c.tolerance + (c.alpha ? 1 : 0));
    }
  }
}

TEST(TiffCodec, CodecOptionChoosesCompressionWhereItSuitsTheDepth) {
  struct Case {
    uint32_t bpp;
    bool colourPalette, alpha;
    // The compression asked for and the one the file should end up with. They differ where the
    // request doesn't suit the page: JPEG on one-bit pixels falls back to CCITT G4, and on a
    // colour palette to PackBits, the defaults of those depths.
    uint32_t option, expected;
  } cases[] = {
      {1, false, false, COMPRESSION_LZW, COMPRESSION_LZW},
      {1, false, false, COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX3},
      {1, false, false, COMPRESSION_JPEG, COMPRESSION_CCITTFAX4},
      {4, false, false, COMPRESSION_PACKBITS, COMPRESSION_PACKBITS},
      {4, false, false, COMPRESSION_CCITTFAX4, COMPRESSION_NONE},
      {8, false, false, COMPRESSION_JPEG, COMPRESSION_JPEG},
      {8, true, false, COMPRESSION_JPEG, COMPRESSION_PACKBITS},
      {8, false, false, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_ADOBE_DEFLATE},
      {24, false, false, COMPRESSION_NONE, COMPRESSION_NONE},
      // Uncompressed strips are written whole: packed rows, a last strip that is short.
      {1, false, false, COMPRESSION_NONE, COMPRESSION_NONE},
      {8, true, false, COMPRESSION_NONE, COMPRESSION_NONE},
      {24, false, true, COMPRESSION_NONE, COMPRESSION_NONE},
      {24, false, false, COMPRESSION_LZW, COMPRESSION_LZW},
      {24, false, false, COMPRESSION_CCITTFAX4, COMPRESSION_JPEG},
      {24, false, false, COMPRESSION_OJPEG, COMPRESSION_JPEG},
      {24, false, false, 32809 /* ThunderScan: read only */, COMPRESSION_JPEG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bpp << " bits, alpha " << c.alpha << ", option " << c.option);
    CKitImage src = MakePicture(c.bpp, c.colourPalette, c.alpha);
    // Has to come before Encode, which reads the option to pick the compression.
    src.SetCodecOption(c.option);
    std::vector<uint8_t> file;
    ASSERT_TRUE(src.Encode(file, kTypeTiff)) << src.GetLastError();
    CKitImage back;
    ASSERT_TRUE(back.Decode(file, kTypeTiff)) << back.GetLastError();
    EXPECT_EQ(back.GetCodecOption(), c.expected);
    // The tolerance follows the compression really used, since a refused request can still end in
    // JPEG.
    const int tolerance = c.expected == COMPRESSION_JPEG ? 12 : 0;
    EXPECT_LE(MaxDifference(ToRgba(src), ToRgba(back)), tolerance);
  }
}

TEST(TiffCodec, JpegPagesFollowTheImageQuality) {
  CKitImage src = MakePicture(24, false, false);
  std::vector<uint8_t> low, high;
  // Both files come from the same picture, so only the quality can account for the difference in
  // size.
  src.SetJpegQuality(10);
  ASSERT_TRUE(src.Encode(low, kTypeTiff));
  src.SetJpegQuality(98);
  ASSERT_TRUE(src.Encode(high, kTypeTiff));
  EXPECT_LT(low.size(), high.size());
}

TEST(TiffCodec, BilevelPalettesKeepTheirPhotometric) {
  // White-on-black and black-on-white both survive a round trip unchanged, index for index.
  for (bool whiteFirst : {false, true}) {
    CKitImage src = MakePicture(1, false, false);
    // Swapping the palette changes what the bits mean but not the bits, so a decoder that
    // normalised white-first pages by inverting them would fail both checks below.
    if (whiteFirst) src.SetPalette({MakeRGB(255, 255, 255), MakeRGB(0, 0, 0)});
    std::vector<uint8_t> file;
    ASSERT_TRUE(src.Encode(file, kTypeTiff));
    CKitImage back;
    ASSERT_TRUE(back.Decode(file, kTypeTiff));
    EXPECT_EQ(back.GetPalette(), src.GetPalette());
    // Rows are compared as packed bytes, (37 + 7) / 8 = 5 each, which includes the 3 unused bits
    // at the end.
    for (uint32_t y = 0; y < src.GetHeight(); ++y)
      ASSERT_EQ(std::memcmp(back.GetRow(y), src.GetRow(y), (src.GetWidth() + 7) / 8), 0) << y;
  }
}

TEST(TiffCodec, ReSaveKeepsTheLoadedCompression) {
  REQUIRE_TESTDATA(dir, "libtiff-pics");
  // LZW RGB, PackBits grey, Deflate 16-bit grey reduced to 8 bits, G3 fax.
  const std::pair<const char*, uint32_t> cases[] = {
      {"oxford.tif", COMPRESSION_LZW},
      {"cramps.tif", COMPRESSION_PACKBITS},
      {"ladoga.tif", COMPRESSION_ADOBE_DEFLATE},
      {"g3test.tif", COMPRESSION_CCITTFAX3},
  };
  for (const auto& [name, compression] : cases) {
    SCOPED_TRACE(name);
    CKitImage img;
    ASSERT_TRUE(img.Load((dir / name).string(), kTypeTiff)) << img.GetLastError();
    // Loading has set the option already, and the test leaves it alone; the encode below has to
    // pick it up from there.
    ASSERT_EQ(img.GetCodecOption(), compression);
    std::vector<uint8_t> file;
    ASSERT_TRUE(img.Encode(file, kTypeTiff)) << img.GetLastError();
    CKitImage back;
    ASSERT_TRUE(back.Decode(file, kTypeTiff));
    EXPECT_EQ(back.GetCodecOption(), compression);
    // All four compressions are lossless, so the second generation has to equal the first exactly.
    EXPECT_EQ(MaxDifference(ToRgba(img), ToRgba(back)), 0);
  }
}

// --- reading the shared corpus -----------------------------------------------------

// Files that are malformed on purpose; they must be refused or decoded without a crash.
bool KnownBroken(const fs::path& p) {
  // The patterns are matched against the whole path, so a directory name such as fuzz_images
  // covers all files below it.
  return NameHas(p, "fuzz_images") || NameHas(p, "/fail/") || NameHas(p, "crash-") || NameHas(p, "oom-") ||
         NameHas(p, "clusterfuzz") || NameHas(p, "libtiff_segfault") || NameHas(p, "_loop") ||
         NameHas(p, "randomly-modified") || NameHas(p, "bad-offsets") || NameHas(p, "/bad/") ||
         NameHas(p, "trunc") || NameHas(p, "wrong_bits_per_sample") || NameHas(p, "oss-fuzz");
}

TEST(TiffCodec, EveryReadablePageMatchesLibtiff) {
  auto root = testsupport::TestDataRoot();
  if (!root) GTEST_SKIP() << "shared test data absent";
  int compared = 0;
  for (const char* suite : {"libtiff-pics", "libtiff-test-images", "image-tiff", "pillow", "commons-imaging",
                            "zigimg-test-suite", "image-rs", "gdk-pixbuf", "openjpeg-conformance",
                            "dotnet-drawing-testdata"}) {
    if (!fs::exists(*root / suite)) continue;
    for (const fs::path& file : TiffFiles(*root / suite)) {
      SCOPED_TRACE(file.string());
      const auto data = ReadFileBytes(file);
      CKitImage first;
      const bool ok = DecodePage(data, 0, first);
      // If page 0 fails, the count is unknown. Going on with 1 still takes the file through the
      // loop, where the failure is reported if libtiff can read the page.
      const int pages = ok ? first.GetNumFrames() : 1;
      // At most three pages per file, which keeps the running time in bounds for long documents.
      for (int page = 0; page < std::min(pages, 3); ++page) {
        SCOPED_TRACE(page);
        CKitImage img;
        const bool decoded = DecodePage(data, page, img);
        // This comes after the decode on purpose: broken files are still run through the codec,
        // only their result is ignored.
        if (KnownBroken(file)) continue;  // no crash is all we ask
        auto ref = LibtiffRgba(file, page);
        // No reference means libtiff refused the page or the helper left it out for its size or
        // orientation; our own result is then not judged.
        if (!ref) continue;
        ASSERT_TRUE(decoded) << img.GetLastError();
        EXPECT_EQ(img.GetType(), kTypeTiff);
        // 16-bit and odd depths round where libtiff truncates; JPEG pages decode the same
        // through libtiff's own codec.
        EXPECT_LE(MaxDifference(Premultiplied(img), ClampedToAlpha(*ref)), 1);
        ++compared;
      }
    }
  }
  if (compared == 0) GTEST_SKIP() << "no TIFF files in the shared test data";
  // Having no files at all skips the test, but a corpus that yields only a few comparisons fails
  // it, as that points to missing data or pages that silently dropped out.
  EXPECT_GT(compared, 150);
}

TEST(TiffCodec, MalformedFilesAreRefused) {
  auto root = testsupport::TestDataRoot();
  if (!root || !fs::exists(*root / "image-tiff")) GTEST_SKIP() << "shared test data absent";
  std::vector<fs::path> files;
  // Overflowing counts and shifts, divisions by zero, huge allocations, a stuck LZW stream.
  for (const auto& e : fs::recursive_directory_iterator(*root / "image-tiff/fuzz_images"))
    if (e.is_regular_file()) files.push_back(e.path());
  // Single files from other suites are added only if present, while the directory above is
  // required.
  for (const char* name : {"gdk-pixbuf/test-images/fail/bug780269.tif",
                           "gdk-pixbuf/test-images/fail/bug784903-overflow-dimensions.tiff",
                           "pillow/crash-0c7e0e8e11ce787078f00b5b0ca409a167f070e0.tif",
                           "pillow/crash-1152ec2d1a1a71395b6f2ce6721c38924d025bf3.tif",
                           "pillow/oom-225817ca0f8c663be7ab4b9e717b02c661e66834.tif", "pillow/libtiff_segfault.tif",
                           "libtiff-test-images/testfax3_bug_513.tiff"})
    if (fs::exists(*root / name)) files.push_back(*root / name);
  // Guards against a loop that passes because the list is almost empty.
  ASSERT_GE(files.size(), 8u);
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    CKitImage img;
    EXPECT_FALSE(img.Decode(ReadFileBytes(file), kTypeTiff));
    EXPECT_FALSE(img.GetLastError().empty());
    // After a failure the image must not be left holding a half-decoded picture.
    EXPECT_FALSE(img.IsValid());
  }
}

TEST(TiffCodec, MatchesTheSuitesOwnReferences) {
  REQUIRE_TESTDATA(dir, "libtiff-test-images");
  for (const char* name : {"rgb-3c-8b", "minisblack-1c-8b", "miniswhite-1c-1b"}) {
    SCOPED_TRACE(name);
    CKitImage img;
    ASSERT_TRUE(img.Load((dir / (std::string(name) + ".tiff")).string(), 0)) << img.GetLastError();
    // The reference's extension follows the kind of picture: rgb starts with r and has a PPM; the
    // letter at index 5 tells minisWhite (one bit, PBM) from minisBlack (grey, PGM).
    fs::path ref = dir / (std::string(name) + (name[0] == 'r' ? ".ppm" : name[5] == 'w' ? ".pbm" : ".pgm"));
    auto pnm = testsupport::ReadPnm(ReadFileBytes(ref));
    ASSERT_TRUE(pnm.has_value());
    EXPECT_EQ(MaxDifference(ToRgba(img), *pnm), 0);
  }
  CKitImage bilevel;
  ASSERT_TRUE(bilevel.Load((dir / "miniswhite-1c-1b.tiff").string(), kTypeNone));
  // One-bit pages stay at one bit and are not widened to 8.
  EXPECT_EQ(bilevel.GetBpp(), 1u);
}

TEST(TiffCodec, DecodedDepthFollowsTheSamples) {
  REQUIRE_TESTDATA(dir, "libtiff-pics/depth");
  // Depths are rounded up to the next one the image can hold: 2 becomes 4 and 6 becomes 8, while
  // 16-bit grey is reduced to 8. A 16-bit palette has up to 65536 entries, too many for an 8-bit
  // image, so it is expanded to 24-bit colour.
  const std::pair<const char*, uint32_t> cases[] = {
      {"flower-minisblack-02.tif", 4}, {"flower-minisblack-04.tif", 4}, {"flower-minisblack-06.tif", 8},
      {"flower-minisblack-08.tif", 8}, {"flower-minisblack-16.tif", 8}, {"flower-palette-02.tif", 4},
      {"flower-palette-04.tif", 4},    {"flower-palette-08.tif", 8},    {"flower-palette-16.tif", 24},
      {"flower-rgb-contig-08.tif", 24}, {"flower-separated-planar-16.tif", 24},
  };
  for (const auto& [name, bpp] : cases) {
    SCOPED_TRACE(name);
    CKitImage img;
    ASSERT_TRUE(img.Load((dir / name).string(), kTypeTiff)) << img.GetLastError();
    EXPECT_EQ(img.GetBpp(), bpp);
    if (bpp < 24 && NameHas(name, "minisblack")) {
      EXPECT_TRUE(img.IsGrayScale());
    }
  }
}

TEST(TiffCodec, GeneratedGreyImagesHoldTheirFormula) {
  // grey v(x, y) = 16y + x, the same for every storage variant (MinIsWhite included).
  REQUIRE_TESTDATA(dir, "image-tiff/images/seq");
  int checked = 0;
  for (const fs::path& file : TiffFiles(dir)) {
    const std::string name = file.filename().string();
    if (!NameHas(name, "seq-1c-8b-")) continue;
    SCOPED_TRACE(name);
    CKitImage img;
    ASSERT_TRUE(img.Load(file.string(), kTypeTiff)) << img.GetLastError();
    ASSERT_EQ(img.GetBpp(), 8u);
    // Over 16 x 16 pixels the formula takes each value from 0 to 255 once, ending at 16 * 15 + 15
    // = 255, so a shifted row or a wrong byte shows at once.
    for (uint32_t y = 0; y < 16; ++y)
      for (uint32_t x = 0; x < 16; ++x) ASSERT_EQ(img.GetPixelColor(x, y).r, 16 * y + x) << x << "," << y;
    ++checked;
  }
  // Without this, a changed naming scheme would filter out all files and the test would still
  // pass.
  EXPECT_GE(checked, 10);
}

TEST(TiffCodec, StorageVariantsOfOnePictureDecodeAlike) {
  // Files of image-tiff's generated set that share the hash suffix hold the same pixels
  // (plain, big-endian, BigTIFF, every compression, strips, tiles, predictors, MinIsWhite).
  // The suffix is taken over the stored samples, so unassociated alpha shares it with
  // associated alpha while showing other colours; it stays out.
  REQUIRE_TESTDATA(dir, "image-tiff/images/seq");
  std::map<std::string, std::vector<fs::path>> groups;
  for (const fs::path& file : TiffFiles(dir)) {
    if (NameHas(file.filename(), "unassoc")) continue;
    const std::string stem = file.stem().string();
    // The key is what follows the last dash. Without a dash, rfind gives npos, and npos + 1 wraps
    // to 0, so the whole stem becomes the key.
    groups[stem.substr(stem.rfind('-') + 1)].push_back(file);
  }
  int compared = 0;
  for (const auto& [suffix, files] : groups) {
    // A lone file has nothing to be compared with.
    if (files.size() < 2) continue;
    SCOPED_TRACE(suffix);
    std::optional<Rgba> first;
    for (const fs::path& file : files) {
      SCOPED_TRACE(file.filename().string());
      CKitImage img;
      if (!img.Load(file.string(), kTypeTiff)) {
        // Floating-point samples are not read; nothing in their group is.
        EXPECT_FALSE(first.has_value()) << img.GetLastError();
        // A failed load is accepted only while no earlier file of the group has loaded.
        continue;
      }
      // The first file that loads becomes the yardstick for the rest of its group.
      if (!first) {
        first = ToRgba(img);
        continue;
      }
      EXPECT_EQ(MaxDifference(*first, ToRgba(img)), 0);
      ++compared;
    }
  }
  EXPECT_GE(compared, 20);

  // The flower at every depth from 8 to 32 bits reduces to the same 8-bit picture; contiguous
  // and planar storage agree exactly.
  REQUIRE_TESTDATA(depth, "libtiff-pics/depth");
  auto load = [&](const std::string& name) {
    CKitImage img;
    // Fatal assertions need a function returning void, so the lambda uses the non-fatal kind and
    // goes on to return what it has.
    EXPECT_TRUE(img.Load((depth / ("flower-" + name + ".tif")).string(), kTypeTiff)) << name << img.GetLastError();
    return ToRgba(img);
  };
  const Rgba grey8 = load("minisblack-08"), rgb8 = load("rgb-contig-08");
  for (const char* bits : {"10", "12", "14", "16", "24", "32"}) {
    SCOPED_TRACE(bits);
    // Reducing deeper samples to 8 bits may round differently from the stored 8-bit file, hence
    // the step of one.
    EXPECT_LE(MaxDifference(grey8, load(std::string("minisblack-") + bits)), 1);
    EXPECT_LE(MaxDifference(rgb8, load(std::string("rgb-contig-") + bits)), 1);
  }
  // Here both files have the same depth and go through the same reduction, so no rounding
  // difference is allowed.
  for (const char* bits : {"02", "04", "08", "10", "12", "14", "16", "24", "32"})
    EXPECT_EQ(MaxDifference(load(std::string("rgb-contig-") + bits), load(std::string("rgb-planar-") + bits)), 0) << bits;
  for (const char* bits : {"08", "16"})
    EXPECT_EQ(MaxDifference(load(std::string("separated-contig-") + bits), load(std::string("separated-planar-") + bits)),
              0)
        << bits;
}

TEST(TiffCodec, AlphaIsUnpremultiplied) {
  REQUIRE_TESTDATA(dir, "commons-imaging/data/images/tiff/12");
  // The same picture stored with associated and with unassociated alpha.
  CKitImage assoc, unassoc;
  ASSERT_TRUE(assoc.Load((dir / "TransparencyTestStripAssociated.tif").string(), kTypeTiff));
  ASSERT_TRUE(unassoc.Load((dir / "TransparencyTestStripUnassociated.tif").string(), kTypeTiff));
  ASSERT_TRUE(assoc.AlphaIsValid());
  ASSERT_TRUE(unassoc.AlphaIsValid());
  // Premultiplying loses precision at low alpha; compare where the alpha keeps it.
  Rgba a = ToRgba(assoc), u = ToRgba(unassoc);
  int worst = 0;
  for (size_t i = 0; i < a.px.size(); i += 4) {
    // The alpha itself is stored the same way in both files and has to agree exactly; only colour
    // gets a tolerance.
    ASSERT_EQ(a.px[i + 3], u.px[i + 3]);
    // A premultiplied step stands for 255 / alpha colour steps: about 25 at alpha 10, but just
    // under 2 at 128. From there on, the bound of 2 below covers one lost step.
    if (a.px[i + 3] < 128) continue;
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(a.px[i + c]) - int(u.px[i + c])));
  }
  EXPECT_LE(worst, 2);
}

TEST(TiffCodec, OrientationTurnsThePage) {
  // The same text stored mirrored and turned both ways; the files were made separately and
  // differ in a few edge pixels, while a wrong turn changes thousands.
  REQUIRE_TESTDATA(dir, "pillow");
  CKitImage upright;
  ASSERT_TRUE(upright.Load((dir / "g4_orientation_1.tif").string(), kTypeTiff));
  for (const char* name : {"g4_orientation_2.tif", "g4_orientation_6.tif", "g4_orientation_8.tif"}) {
    SCOPED_TRACE(name);
    CKitImage img;
    ASSERT_TRUE(img.Load((dir / name).string(), kTypeTiff)) << img.GetLastError();
    // On a page that isn't square, a missing quarter turn already shows in the size.
    ASSERT_EQ(img.GetWidth(), upright.GetWidth());
    ASSERT_EQ(img.GetHeight(), upright.GetHeight());
    int differing = 0;
    for (uint32_t y = 0; y < img.GetHeight(); ++y)
      for (uint32_t x = 0; x < img.GetWidth(); ++x) differing += img.GetPixelIndex(x, y) != upright.GetPixelIndex(x, y);
    // The limit is half a percent of the pixels.
    EXPECT_LT(differing, int(img.GetWidth() * img.GetHeight() / 200));
  }
}

TEST(TiffCodec, ConcurrentDecodesKeepTheirOwnResults) {
  // libtiff's messages are caught per call: a failing decode on one thread neither breaks
  // nor lends its message to a good decode on another.
  CKitImage src = MakePicture(8, true, false);
  std::vector<uint8_t> good;
  ASSERT_TRUE(src.Encode(good, kTypeTiff));
  // Cut from the good file, so the bad threads run through the same header and fail only later.
  std::vector<uint8_t> bad(good.begin(), good.begin() + 100);  // the directory is cut off
  {
    // Both outcomes are settled on one thread first, so a failure further down comes from running
    // in parallel. Using one image for both also shows that a failed decode doesn't spoil the
    // next.
    CKitImage probe;
    ASSERT_FALSE(probe.Decode(bad, kTypeTiff));
    ASSERT_TRUE(probe.Decode(good, kTypeTiff));
  }
  std::atomic<int> failures{0};
  // t is captured by value because the loop changes it while threads run; the rest is captured by
  // reference and outlives them thanks to the joins below.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        CKitImage img;
        const bool ok = img.Decode((t % 2) ? bad : good, kTypeTiff);
        // Even threads decode the good file, odd ones the bad. The second half asks that the
        // message be empty exactly when the decode worked, which catches a message that strayed
        // over from another thread.
        if (ok != (t % 2 == 0) || ok != img.GetLastError().empty()) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// An 8-bit palette page of 16 x 16 pixels, pixel i showing entry i, with the colour map
// given as 16-bit values.
std::vector<uint8_t> PalettePage(const TempDir& dir, const std::vector<uint16_t>& map) {
  const std::string path = dir.file("palette.tif");
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  // A function that returns a value can't use a fatal assertion, so the failure is recorded and an
  // empty file is returned.
  EXPECT_NE(tif, nullptr);
  if (!tif) return {};
  // TIFFSetField takes variable arguments and can't convert them, so each value is given in the
  // type its tag expects.
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 16u);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 16u);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // libtiff reads 256 values per channel at 8 bits, so the map must hold that many. Using it for
  // red, green and blue makes all entries grey.
  TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
  for (uint32_t y = 0; y < 16; ++y) {
    uint8_t row[16];
    for (uint32_t x = 0; x < 16; ++x) row[x] = uint8_t(y * 16 + x);
    EXPECT_GE(TIFFWriteScanline(tif, row, y, 0), 0);
  }
  // Closing writes the directory, so the file can be read back only after this.
  TIFFClose(tif);
  return ReadFileBytes(path);
}

TEST(TiffCodec, PaletteEntriesTakeTheHighByte) {
  // Writers scale 8-bit colours by 257 or by 256; both read back exactly, and values in
  // between take their high byte as libtiff does.
  TempDir dir;
  struct Case {
    const char* name;
    // Plain function pointers, which lambdas without captures convert to. Entry 200 as an example:
    // 200 * 257 = 51400, 200 * 256 = 51200 and 51200 + 255 = 51455 all have 200 as their high
    // byte. In the last case all values are below 256 and are taken as they are, since their high
    // byte would be 0.
    uint16_t (*entry)(int);
    uint8_t (*expected)(int);
  } cases[] = {
      {"scaled by 257", [](int i) { return uint16_t(i * 257); }, [](int i) { return uint8_t(i); }},
      {"scaled by 256", [](int i) { return uint16_t(i * 256); }, [](int i) { return uint8_t(i); }},
      {"low byte set", [](int i) { return uint16_t(i * 256 + 255); }, [](int i) { return uint8_t(i); }},
      {"8-bit values", [](int i) { return uint16_t(i); }, [](int i) { return uint8_t(i); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> map(256);
    for (int i = 0; i < 256; ++i) map[size_t(i)] = c.entry(i);
    CKitImage img;
    ASSERT_TRUE(img.Decode(PalettePage(dir, map), kTypeTiff)) << img.GetLastError();
    ASSERT_EQ(img.GetBpp(), 8u);
    for (int i = 0; i < 256; ++i) {
      // Pixel i sits at column i % 16 of row i / 16, as PalettePage laid it out. Red stands for
      // all three channels, which share one map.
      const RGBQuad q = img.GetPixelColor(i % 16, i / 16, false);
      ASSERT_EQ(int(q.r), int(c.expected(i))) << "entry " << i;
    }
  }
  // A file of the corpus whose map was scaled by 256 shows what libtiff shows, exactly.
  auto root = testsupport::TestDataRoot();
  // A plain return, because the cases above have already been checked and a skip would hide that.
  if (!root || !fs::exists(*root / "pillow" / "multipage-mmap.tiff")) return;
  const fs::path file = *root / "pillow" / "multipage-mmap.tiff";
  CKitImage img;
  ASSERT_TRUE(DecodePage(ReadFileBytes(file), 0, img)) << img.GetLastError();
  const auto ref = LibtiffRgba(file, 0);
  ASSERT_TRUE(ref);
  EXPECT_EQ(MaxDifference(ToRgba(img), *ref), 0);
}

TEST(TiffCodec, ReaderGoesThroughPagesInAnyOrder) {
  // Pages read through one reader, forwards, backwards and again, match pages decoded on
  // their own; a raised cancel flag stops a read and the next one works.
  REQUIRE_TESTDATA(dir, "pillow");
  const auto data = ReadFileBytes(dir / "multipage.tiff");
  std::atomic<bool> cancel{false};
  // The request holds only a pointer to the flag, which must therefore live as long as the reader.
  // Being declared last, the reader is destroyed before the flag and the data.
  kit::ReadRequest request;
  request.cancel = &cancel;
  std::unique_ptr<kit::ImageReader> reader;
  ASSERT_TRUE(kit::kTiffCodec.open(data, request, reader).ok());
  const int pages = reader->Info().frames;
  ASSERT_GE(pages, 3);
  // The order steps forwards, repeats page 2, walks back, and jumps from 0 to 2 and from 2 to 0,
  // so a reader that can only move ahead would fail.
  for (int k : {0, 1, 2, 2, 1, 0, 2, 0, 1}) {
    SCOPED_TRACE(k);
    CKitImage mine, alone;
    ASSERT_TRUE(reader->ReadFrame(k, mine).ok());
    ASSERT_TRUE(DecodePage(data, k, alone));
    EXPECT_EQ(mine.GetFrame(), k);
    EXPECT_EQ(mine.GetNumFrames(), pages);
    EXPECT_EQ(MaxDifference(ToRgba(mine), ToRgba(alone)), 0);
  }
  CKitImage img;
  // Frames run from 0 to pages - 1, so the count itself is the first bad number.
  EXPECT_EQ(reader->ReadFrame(pages, img).code, kit::StatusCode::BadFrame);
  cancel = true;
  EXPECT_EQ(reader->ReadFrame(1, img).code, kit::StatusCode::Cancelled);
  cancel = false;
  EXPECT_TRUE(reader->ReadFrame(2, img).ok());
}

// --- pages -------------------------------------------------------------------------

TEST(TiffCodec, PagesAreCountedAndSelected) {
  REQUIRE_TESTDATA(dir, "libtiff-pics");
  const fs::path file = dir / "dscf0013.tif";  // a photo and its thumbnail
  // One image per attempt, so that neither a selected page nor a failure carries over to the next.
  CKitImage first, second, beyond, negative;
  ASSERT_TRUE(first.Load(file.string(), kTypeTiff));
  EXPECT_EQ(first.GetNumFrames(), 2);
  second.SetFrame(1);
  ASSERT_TRUE(second.Load(file.string(), kTypeTiff)) << second.GetLastError();
  EXPECT_EQ(second.GetNumFrames(), 2);
  EXPECT_EQ(second.GetFrame(), 1);
  EXPECT_EQ(first.GetWidth(), 640u);
  EXPECT_EQ(second.GetWidth(), 160u);
  // With two pages, 0 and 1 are valid: 2 lies just past the end and -1 just before the start.
  beyond.SetFrame(2);
  EXPECT_FALSE(beyond.Load(file.string(), kTypeTiff));
  negative.SetFrame(-1);
  EXPECT_FALSE(negative.Load(file.string(), kTypeTiff));

  // Probing has to report the same count, size and depth that decoding page 0 gives.
  kit::ImageInfo probe;
  ASSERT_TRUE(kit::Probe(*kit::CodecForType(kTypeTiff), ReadFileBytes(file), probe).ok());
  EXPECT_EQ(probe.frames, 2);
  EXPECT_EQ(probe.width, first.GetWidth());
  EXPECT_EQ(probe.bpp, first.GetBpp());
}

TEST(TiffCodec, LoopingPageChainsEnd) {
  REQUIRE_TESTDATA(dir, "libtiff-test-images");
  for (const char* name : {"test_ifd_loop_to_self.tif", "test_ifd_loop_to_first.tif", "test_ifd_loop_subifd.tif"}) {
    SCOPED_TRACE(name);
    const auto data = ReadFileBytes(dir / name);
    CKitImage img;
    // Refusing such a file is fine too; only a file that decodes has to show a sensible count.
    if (DecodePage(data, 0, img)) {
      EXPECT_GE(img.GetNumFrames(), 1);
      // A bounded count shows that the walk along the chain stopped and didn't go round until some
      // large limit.
      EXPECT_LE(img.GetNumFrames(), 10);
      CKitImage past;
      EXPECT_FALSE(DecodePage(data, img.GetNumFrames(), past));
    }
  }
}

TEST(TiffCodec, HonoursThePixelLimit) {
  REQUIRE_TESTDATA(dir, "libtiff-test-images");
  // 7795 x 3122 one-bit page in one LZW strip.
  CKitImage img;
  // The page needs 975 bytes per row, 975 * 3122 = 3043950 in all, nearly three times this limit
  // of 1048576.
  img.SetMaxPixelBytes(1 << 20);
  EXPECT_FALSE(img.Load((dir / "lzw-single-strip.tiff").string(), kTypeTiff));
  // A fresh image without that limit loads the same file, so the refusal above was due to the
  // limit and not to the file.
  CKitImage full;
  ASSERT_TRUE(full.Load((dir / "lzw-single-strip.tiff").string(), kTypeTiff)) << full.GetLastError();
  EXPECT_EQ(full.GetBpp(), 1u);
}

}  // namespace
