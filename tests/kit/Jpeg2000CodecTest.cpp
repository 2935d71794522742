/*
 * Checks the JPEG 2000 codec through CKitImage, mainly against pictures of known content. One test
 * compares decoded streams with their references component by component, using the offsets and
 * steps that ReadGeometry takes from the stream header; another compares whole RGBA pictures, with
 * libtiff and libpng reading the TIFF and PNG references. Further tests cover alpha, broken and
 * truncated files, header values that must be refused, and saving followed by reading back.
 * Several loops pass over sample files that are missing, so a run with a partial corpus can
 * succeed while checking less.
 */
#include <cmath>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "kit/Bytes.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "tests/kit/GreyRgbCodecTestUtil.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace greyrgbtest;
using testsupport::MaxDifference;
// Type numbers handed to Decode, Save and Encode and expected back from GetType: the first for the
// boxed file, the second for the bare code stream.
constexpr int kJp2 = 11, kJpc = 12;

// The geometry of a code stream's SIZ segment that the comparisons need.
struct Geometry {
  uint32_t x0 = 0, y0 = 0;
  std::vector<std::pair<uint32_t, uint32_t>> steps;  // dx, dy per component
};

// Works with fixed offsets from the first byte, so it needs a bare code stream whose SIZ segment
// follows the start marker directly; a JP2 file has boxes in front and would give nonsense. The
// r.ok() in the loop ends it early when a component count promises more bytes than the data holds.
Geometry ReadGeometry(const std::vector<uint8_t>& cs) {
  kit::ByteReader r(cs);
  Geometry g;
  r.Seek(16);
  g.x0 = r.U32BE();
  g.y0 = r.U32BE();
  r.Seek(40);
  const uint32_t n = r.U16BE();
  for (uint32_t c = 0; c < n && r.ok(); ++c) {
    // The byte before the two steps holds the component's depth and sign; it has to be consumed to
    // reach them.
    r.U8();
    const uint32_t dx = r.U8(), dy = r.U8();
    g.steps.emplace_back(dx, dy);
  }
  return g;
}

// Depth of a PGX reference from its header ("PG ML [+|-]depth w h").
uint32_t PgxDepth(const std::vector<uint8_t>& pgx) {
  // Forty bytes are enough for the header line and keep pixel data out of the search. Starting at
  // index 5 skips "PG ML", and the loop then steps over sign and blanks: in "PG ML + 8 128 128" it
  // passes "+ " and atoi reads 8, stopping at the next blank.
  const std::string head(pgx.begin(), pgx.begin() + ptrdiff_t(std::min<size_t>(pgx.size(), 40)));
  size_t p = head.find_first_of("+-0123456789", 5);
  while (p < head.size() && (head[p] == '+' || head[p] == '-' || head[p] == ' ')) ++p;
  return uint32_t(std::atoi(head.c_str() + p));
}

// Maps a picture column or row to the sample of a sub-sampled component that covers it. Component
// samples sit at multiples of step on the reference grid, so the first one inside the picture is
// origin / step rounded up. With origin 1 and step 2, first is 1: position 0 falls before it and
// gives 0, position 3 gives (1 + 3) / 2 - 1 = 1. The upper clamp holds the last position inside
// the reference; step and size must not be zero.
uint32_t CompIndex(uint32_t pos, uint32_t origin, uint32_t step, uint32_t size) {
  const uint32_t first = (origin + step - 1) / step;
  const uint32_t i = (origin + pos) / step;
  return i < first ? 0 : std::min(i - first, size - 1);
}

// Each code stream component against its reference, both brought to 8 bits; the allowed
// peak error per component is the conformance limit at the reference's depth.
TEST(Jpeg2000Codec, ConformanceStreamsMatchReferenceComponents) {
  REQUIRE_TESTDATA(dir, "openjpeg-conformance");
  struct Case {
    const char* name;
    std::vector<double> peak;  // per component, at the stream's precision
  } cases[] = {
      {"p0_01", {0}}, {"p0_02", {0}}, {"p0_03", {0}}, {"p0_04", {5, 4, 6}}, {"p0_06", {635, 403, 378, 0}},
      {"p0_09", {0}}, {"p0_10", {0, 0, 0}}, {"p0_11", {0}}, {"p0_12", {0}}, {"p0_13", {0, 0, 0}},
      {"p0_14", {0, 0, 0}}, {"p0_15", {0}}, {"p0_16", {0}}, {"p1_01", {0}}, {"p1_06", {2, 2, 2}}, {"p1_07", {0, 0}},
  };
  for (const Case& c : cases) {
    const fs::path input = dir / "input" / (std::string(c.name) + ".j2k");
    if (!fs::exists(input)) continue;
    SCOPED_TRACE(c.name);
    const auto stream = ReadAll(input);
    CKitImage img;
    ASSERT_TRUE(img.Decode(stream, kTypeNone)) << img.GetLastError();
    EXPECT_EQ(img.GetType(), kJpc);
    const Geometry g = ReadGeometry(stream);
    const size_t n = g.steps.size();
    // The length of peak decides how many components are compared. It must not exceed the stream's
    // component count, because g.steps is indexed without a check.
    for (size_t comp = 0; comp < c.peak.size(); ++comp) {
      const fs::path refPath = dir / "reference" / ("c1" + std::string(c.name) + "_" + std::to_string(comp) + ".pgx");
      const auto refBytes = ReadAll(refPath);
      CKitImage ref;
      ASSERT_TRUE(ref.Decode(refBytes, kTypePgx)) << refPath;
      const double max = std::ldexp(1.0, int(PgxDepth(refBytes))) - 1;
      // Scales the limit from the reference's depth to 8 bits, with one level added for rounding.
      // At 12 bits a peak of 635 becomes 635 * 255 / 4095 = 39.5, rounded up to 40, so 41 is
      // allowed. A peak of 0 gets no such allowance and demands equal pixels.
      const int tolerance = c.peak[comp] == 0 ? 0 : int(std::ceil(c.peak[comp] * 255 / max)) + 1;
      const auto [dx, dy] = g.steps[comp];
      int worst = 0;
      for (uint32_t y = 0; y < img.GetHeight(); ++y)
        for (uint32_t x = 0; x < img.GetWidth(); ++x) {
          const RGBQuad px = img.GetPixelColor(long(x), long(y));
          int ours;
          // One or two components make a grey picture, where the second is found in the alpha
          // plane; with more, the first three are colour and the fourth is alpha.
          if (n <= 2) ours = comp == 0 ? px.r : img.AlphaGet(long(x), long(y));
          else ours = comp == 0 ? px.r : comp == 1 ? px.g : comp == 2 ? px.b : img.AlphaGet(long(x), long(y));
          // The reference keeps its own, possibly smaller, size, so the picture position is
          // converted before the lookup. It is grey, hence one channel is enough.
          const int want = ref.GetPixelColor(long(CompIndex(x, g.x0, dx, ref.GetWidth())),
                                             long(CompIndex(y, g.y0, dy, ref.GetHeight())))
                               .r;
          worst = std::max(worst, std::abs(ours - want));
        }
      EXPECT_LE(worst, tolerance) << "component " << comp;
    }
  }
}

std::optional<Rgba> TiffRgba(const fs::path& path) {
  // This setting applies to the whole process, so libtiff warnings stay off for tests that run
  // later too.
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.string().c_str(), "r");
  if (!tif) return std::nullopt;
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  std::vector<uint32_t> raster(size_t(w) * h);
  // libtiff's plain RGBA call puts the bottom row first; asking for top left gives the row order
  // the comparison expects. The final 0 lets it carry on after a read error.
  const bool ok = TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(tif);
  if (!ok) return std::nullopt;
  Rgba out;
  out.width = w;
  out.height = h;
  out.px.reserve(raster.size() * 4);
  // libtiff packs red into the lowest byte, so rising shifts give R, G, B, A order. Alpha is
  // forced to 255, which makes the reference opaque whatever the file says.
  for (uint32_t v : raster)
    for (int s : {0, 8, 16, 24}) out.px.push_back(s == 24 ? 255 : uint8_t(v >> s));
  return out;
}

// Whole decoded pictures against reference pictures: JP2 colour spaces (sRGB, sYCC with
// sub-sampled chroma, grey, palette), code streams, lossless files against their siblings.
TEST(Jpeg2000Codec, FilesMatchReferencePictures) {
  REQUIRE_TESTDATA(root, "");
  struct Case {
    const char* file;
    const char* reference;
    int type;
    // Greatest channel difference accepted; 0 asks for identical pixels.
    int peak;
  } cases[] = {
      {"openjpeg-conformance/input/file1.jp2", "openjpeg-conformance/reference/jp2_1.tif", kJp2, 4},
      {"openjpeg-conformance/input/file3.jp2", "openjpeg-conformance/reference/jp2_3.tif", kJp2, 4},
      {"openjpeg-conformance/input/file4.jp2", "openjpeg-conformance/reference/jp2_4.tif", kJp2, 4},
      {"openjpeg-conformance/input/file9.jp2", "openjpeg-conformance/reference/jp2_9.tif", kJp2, 4},
      {"openjpeg-conformance/input/a1_mono.j2c", "openjpeg-conformance/reference/a1_mono.ppm", kJpc, 4},
      {"openjpeg-conformance/input/a2_colr.j2c", "openjpeg-conformance/reference/a2_colr.ppm", kJpc, 4},
      {"jasper/images/goldenears.jp2", "jasper/images/goldenears.pnm", kJp2, 0},
      {"jasper/images/goldenears_gray.jp2", "jasper/images/goldenears_gray.pnm", kJp2, 0},
      {"pillow/test-card-lossless.jp2", "pillow/test-card.png", kJp2, 1},
      {"pillow/16bit.cropped.j2k", "pillow/16bit.cropped.jp2", kJpc, 0},
  };
  for (const Case& c : cases) {
    if (!fs::exists(root / c.file) || !fs::exists(root / c.reference)) continue;
    SCOPED_TRACE(c.file);
    CKitImage img;
    auto ours = DecodeRgba(root / c.file, 0, &img);
    ASSERT_TRUE(ours);
    EXPECT_EQ(img.GetType(), c.type);
    const std::string ext = fs::path(c.reference).extension().string();
    // The extension picks the reader. PNM and JP2 references go through the kit's own decoder, so
    // the last pair checks that the bare stream and the JP2 file agree rather than comparing with
    // another library.
    std::optional<Rgba> want = ext == ".tif" ? TiffRgba(root / c.reference)
                               : ext == ".png" ? LibpngRgba(root / c.reference)
                                               : DecodeRgba(root / c.reference, 0);
    ASSERT_TRUE(want) << c.reference;
    const int diff = MaxDifference(*ours, *want);
    // A negative result stands for pictures of different size. Without this check it would slip
    // through the upper bound below.
    EXPECT_GE(diff, 0) << "size differs";
    EXPECT_LE(diff, c.peak);
  }
}

TEST(Jpeg2000Codec, AlphaComponentsFillTheAlphaPlane) {
  REQUIRE_TESTDATA(root, "");
  struct Case {
    const char* file;
    // Depth without the alpha plane: grey with alpha stays at 8 and RGBA at 24.
    uint32_t bpp;
  } cases[] = {{"pillow/00r1_graya_la.jp2", 8}, {"jasper/test/good/392-rgba.jp2", 24},
               {"pillow/rgb_trns_ycbc.jp2", 24}, {"pillow/rgb_trns_ycbc.j2k", 24}};
  for (const Case& c : cases) {
    if (!fs::exists(root / c.file)) continue;
    CKitImage img;
    ASSERT_TRUE(DecodeRgba(root / c.file, 0, &img)) << c.file;
    EXPECT_EQ(img.GetBpp(), c.bpp) << c.file;
    EXPECT_TRUE(img.AlphaIsValid()) << c.file;
    if (c.bpp == 8) {
      EXPECT_TRUE(img.IsGrayScale()) << c.file;
    }
  }
  // The transparent picture in both containers and as PNG.
  if (fs::exists(root / "pillow/rgb_trns.png")) {
    auto png = LibpngRgba(root / "pillow/rgb_trns.png");
    for (const char* f : {"pillow/rgb_trns_ycbc.jp2", "pillow/rgb_trns_ycbc.j2k"}) {
      auto ours = DecodeRgba(root / f, 0);
      ASSERT_TRUE(png && ours);
      EXPECT_LE(MaxDifference(*ours, *png), 2) << f;
    }
  }
}

TEST(Jpeg2000Codec, BrokenFilesFailCleanly) {
  REQUIRE_TESTDATA(root, "");
  std::vector<fs::path> files = testsupport::FilesWithExtensions(root / "jasper/test", {"jp2", "jpc"});
  for (const char* f : {"pillow/crash-4fb027452e6988530aa5dabee76eecacb3b79f8a.j2k",
                        "pillow/crash-d2c93af851d3ab9a19e34503626368b2ecde9c03.j2k", "pillow/zero_height.j2k",
                        "pillow/unbound_variable.jp2", "pillow/unknown_mode.j2k"})
    files.push_back(root / f);
  for (const fs::path& path : files) {
    if (!fs::exists(path)) continue;
    CKitImage img;
    img.SetMaxPixelBytes(64 << 20);
    const bool ok = img.Decode(ReadAll(path), kTypeNone);
    // Files in this list may decode or fail; what matters is that the return value agrees with the
    // image's state and that a failure leaves a message.
    EXPECT_EQ(ok, img.IsValid()) << path;
    if (!ok) {
      EXPECT_FALSE(img.GetLastError().empty()) << path;
    }
  }
  // Unlike the list above, these have to be refused.
  for (const char* f : {"pillow/zero_height.j2k", "jasper/test/bad/sigsegv.jp2",
                        "jasper/test/bad/00003-jasper-assert-jas_matrix_t.jp2"}) {
    if (!fs::exists(root / f)) continue;
    CKitImage img;
    EXPECT_FALSE(img.Decode(ReadAll(root / f), kTypeNone)) << f;
  }
  // A stream cut anywhere never crashes.
  const auto whole = ReadAll(root / "openjpeg-conformance/input/p0_01.j2k");
  // The last cut removes just the two-byte end marker. For an empty file size() - 2 wraps to a
  // huge number, which the check below skips along with the other cuts.
  for (size_t cut : {size_t(10), size_t(60), whole.size() / 3, whole.size() - 2}) {
    if (cut >= whole.size()) continue;
    CKitImage img;
    img.Decode(std::span(whole).first(cut), kJpc);
  }
}

// Sizes, tile grids and component memory are bounded before the library allocates.
TEST(Jpeg2000Codec, HeaderLimitsAreCheckedFirst) {
  REQUIRE_TESTDATA(dir, "openjpeg-conformance/input");
  const auto original = ReadAll(dir / "p0_01.j2k");  // 128 x 128, one tile
  // Returns a copy with new picture and tile sizes in the SIZ segment, leaving the coded data as
  // it was. Values are written big-endian: 60000 is 0xEA60 and becomes 00 00 EA 60.
  auto patch = [&](uint32_t width, uint32_t height, uint32_t tile) {
    auto s = original;
    auto put = [&](size_t pos, uint32_t v) {
      for (int i = 0; i < 4; ++i) s[pos + size_t(i)] = uint8_t(v >> (24 - 8 * i));
    };
    put(8, width);
    put(12, height);
    put(24, tile);
    put(28, tile);
    return s;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    // Zero keeps the image's default limit.
    uint64_t limit;
  } cases[] = {
      {"beyond the dimension limit", patch(2000000, 16, 2000000), 0},
      {"beyond the pixel limit", patch(60000, 60000, 60000), 0},
      {"a million tiles", patch(1000, 1000, 1), 0},
      {"above a small caller limit", original, 1000},
  };
  for (const Case& c : cases) {
    CKitImage img;
    if (c.limit) img.SetMaxPixelBytes(c.limit);
    EXPECT_FALSE(img.Decode(c.data, kJpc)) << c.name;
    EXPECT_FALSE(img.GetLastError().empty()) << c.name;
  }
  CKitImage img;
  // Four tiles are declared here although the data was coded as one. Its success shows that
  // patching alone does not spoil the header, so the refusals above come from the values.
  EXPECT_TRUE(img.Decode(patch(128, 128, 64), kJpc)) << "a valid re-tiling of the header";
}

// Saving: quality 100 is lossless, lower qualities bound the size; alpha travels along.
TEST(Jpeg2000Codec, SavedFilesReadBack) {
  std::vector<RGBQuad> greys16;
  for (int i = 0; i < 16; ++i) greys16.push_back(MakeRGB(uint8_t(i * 17), uint8_t(i * 17), uint8_t(i * 17)));
  CKitImage withAlpha = Pattern(40, 30, 24);
  ASSERT_TRUE(withAlpha.AlphaCreate());
  // The largest value is 39 * 6 = 234, so the ramp does not wrap.
  for (uint32_t y = 0; y < 30; ++y)
    for (uint32_t x = 0; x < 40; ++x) withAlpha.AlphaSet(long(x), long(y), uint8_t(x * 6));
  struct Case {
    const char* name;
    CKitImage img;
  } cases[] = {
      {"24 bit", Pattern(50, 37, 24)}, {"24 bit with alpha", withAlpha}, {"8 bit grey", Pattern(33, 20, 8)},
      {"4 bit grey", Pattern(9, 4, 4, greys16)}, {"1 bit", Pattern(3, 2, 1)}, {"1 x 1", Pattern(1, 1, 24)},
  };
  testsupport::TempDir dir;
  for (Case& c : cases) {
    for (int type : {kJp2, kJpc}) {
      SCOPED_TRACE(std::string(c.name) + (type == kJp2 ? " as JP2" : " as JPC"));
      // The extension names no format: saving has to follow the type argument, and reading with
      // kTypeNone has to recognise the contents.
      const std::string path = dir.file("out.j2");
      c.img.SetJpegQuality(100);
      ASSERT_TRUE(c.img.Save(path, type)) << c.img.GetLastError();
      CKitImage back;
      ASSERT_TRUE(back.Decode(ReadAll(path), kTypeNone)) << back.GetLastError();
      EXPECT_EQ(back.GetType(), type);
      // Grey pictures of 1 or 4 bits come back widened to 8, which is why pixels are compared as
      // RGBA and not as indexes.
      EXPECT_EQ(back.GetBpp(), c.img.GetBpp() == 24 ? 24u : 8u);
      EXPECT_EQ(back.AlphaIsValid(), c.img.AlphaIsValid());
      EXPECT_EQ(MaxDifference(testsupport::ToRgba(c.img), testsupport::ToRgba(back)), 0);
    }
  }
  // A lossy save keeps to its rate and stays close to the picture.
  REQUIRE_TESTDATA(images, "jasper/images");
  CKitImage photo;
  ASSERT_TRUE(photo.Decode(ReadAll(images / "goldenears.pnm"), kTypeNone));
  photo.SetJpegQuality(10);
  std::vector<uint8_t> out;
  ASSERT_TRUE(photo.Encode(out, kJp2)) << photo.GetLastError();
  // Quality 10 is held to a tenth of the raw 24-bit size plus 512 bytes; 100 x 100 pixels could
  // take 3000 + 512.
  EXPECT_LE(out.size(), size_t(photo.GetWidth()) * photo.GetHeight() * 3 / 10 + 512);
  CKitImage back;
  ASSERT_TRUE(back.Decode(out, kJp2));
  EXPECT_EQ(back.GetWidth(), photo.GetWidth());
}

TEST(Jpeg2000Codec, ColourPalettesAreRefused) {
  for (int type : {kJp2, kJpc}) {
    // Blue is the entry that makes this palette unsuitable, since its channels differ.
    CKitImage img = Pattern(4, 4, 8, {MakeRGB(0, 0, 0), MakeRGB(0, 0, 255)});
    ExpectRefusal(img, type, "JasPer can save only RGB or GrayScale images");
  }
}

}  // namespace
