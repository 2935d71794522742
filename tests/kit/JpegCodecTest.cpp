/*
 * Checks the kit's JPEG decoding and encoding through CKitImage against other evidence: reference
 * PNG and PPM pictures, the jpegtopnm program, and bytes read straight from the encoded stream.
 * Small helpers build pictures and streams, some damaged on purpose, and the tests feed them to
 * Load, Decode, Save or Encode, then compare pixels, sizes, warnings and error texts. Exact
 * equality is asked where both sides decode the same data with the same library, and a tolerance
 * where coding loss or another decoder comes between. The tests share no state. The stdio header
 * must precede jpeglib.h, which uses FILE and size_t without declaring them.
 */
#include <cstdio>

#include <jpeglib.h>

#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "tests/support/LibpngReference.h"
#include "tests/support/TestSupport.h"

namespace {

// Decodes with the reader's "at least W x H" hint (a zero side asks for the smallest scale).
kit::Status DecodeAtLeast(const std::vector<uint8_t>& data, uint32_t w, uint32_t h, CKitImage& img) {
  kit::ReadRequest request;
  // A minimum of 1 is met at the strongest reduction, so a 200 x 120 picture asked for with 0 x 0
  // comes back as 25 x 15.
  request.minWidth = w ? w : 1;
  request.minHeight = h ? h : 1;
  img.Decode(data, kTypeJpeg, request);
  // The status is read back from the image, so callers can check both the returned status and the
  // image's own error text.
  return img.GetLastStatus();
}


using namespace testsupport;


// Averages the absolute difference over the colour samples alone: every fourth byte is alpha and
// is skipped. Two pixels are 8 bytes, so the sum is divided by 6. Both pictures must have the same
// size and at least one pixel, as the loop and the divisor rely on the first one's length.
double MeanDifference(const Rgba& a, const Rgba& b) {
  double sum = 0;
  for (size_t i = 0; i < a.px.size(); ++i)
    if (i % 4 != 3) sum += std::abs(int(a.px[i]) - int(b.px[i]));
  return sum / double(a.px.size() / 4 * 3);
}

// Smooth colour gradients with a few soft waves, like a small photo.
CKitImage TestPicture(uint32_t w, uint32_t h) {
  CKitImage img;
  img.Create(w, h, 24);
  // The casts never wrap: at width 160 the last column gives 159 * 255 / 160 = 253, and the wave
  // keeps blue between 28 and 228.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      img.SetPixelColor(long(x), long(y),
                        MakeRGB(uint8_t(x * 255 / w), uint8_t(y * 255 / h),
                                uint8_t(128 + 100 * std::sin(double(x) / 9) * std::cos(double(y) / 7))));
  return img;
}

// Colour components in the frame header.
int Components(const std::vector<uint8_t>& jpg) {
  // C4 and C8 lie in the range but are not frame headers. From the FF byte come marker (2 bytes),
  // length (2), precision (1), height (2) and width (2), so the component count is at offset 9,
  // and the loop bound keeps that read inside the data.
  for (size_t i = 0; i + 9 < jpg.size(); ++i)
    if (jpg[i] == 0xFF && jpg[i + 1] >= 0xC0 && jpg[i + 1] <= 0xCA && jpg[i + 1] != 0xC4 && jpg[i + 1] != 0xC8)
      return jpg[i + 9];
  // Zero means no frame header was found, which differs from both grey (1) and colour (3).
  return 0;
}

std::vector<uint8_t> Encoded(CKitImage& img) {
  std::vector<uint8_t> out;
  // A fatal ASSERT needs a void function, so a failed encode is recorded here and the caller goes
  // on with whatever is in the buffer.
  EXPECT_TRUE(img.Encode(out, kTypeJpeg)) << img.GetLastError();
  return out;
}

std::optional<Rgba> Jpegtopnm(const fs::path& file) {
  std::vector<uint8_t> pnm;
  // A failed run gives an empty optional. The reference suite then skips the comparison, while the
  // round-trip test treats it as a failure.
  if (!RunCapture("jpegtopnm '" + file.string() + "' 2>/dev/null", pnm)) return std::nullopt;
  return ReadPnm(pnm);
}

// A small progressive JPEG written by libjpeg itself.
std::vector<uint8_t> ProgressiveJpeg() {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  // The error manager has to be in place before the create call, which already reports its own
  // failures through it.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  // Starting from null and zero makes libjpeg allocate the output buffer itself and grow it as
  // needed; the caller then owns it.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = 32;
  cinfo.image_height = 16;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults are derived from the input colour space, so that is set first. The progression
  // script depends on the components chosen here, so it comes after, and both must precede the
  // start of compression.
  jpeg_set_defaults(&cinfo);
  jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(32 * 3);
  for (int y = 0; y < 16; ++y) {
    // Values may wrap, since 95 * 2 + 15 * 7 = 295 is stored as 39; the content only has to give
    // the scans something to code.
    for (int i = 0; i < 96; ++i) row[i] = uint8_t(i * 2 + y * 7);
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  // Finishing flushes the last bytes and sets the final buffer address and size, so neither may be
  // used before this call.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Destroying the compressor does not release the memory destination's buffer, so it is copied
  // first and then freed by hand.
  std::vector<uint8_t> out(buf, buf + size);
  free(buf);
  return out;
}

// The same file with its last scan repeated: libjpeg warns about the bogus progression
// and goes on, so only a scan limit stops such a file.
std::vector<uint8_t> WithRepeatedLastScan(const std::vector<uint8_t>& jpg, int copies) {
  // Inside coded data an FF byte is followed by a stuffed zero or a restart marker, so FF DA there
  // cannot be mistaken for a scan start. The last match is the final scan's header.
  size_t lastSos = 0;
  for (size_t i = 0; i + 1 < jpg.size(); ++i)
    if (jpg[i] == 0xFF && jpg[i + 1] == 0xDA) lastSos = i;
  // Assumes the input ends exactly with its two-byte end marker. Each copy runs from the last
  // scan's header up to that marker, which is put back once at the end.
  const size_t eoi = jpg.size() - 2;
  std::vector<uint8_t> out(jpg.begin(), jpg.begin() + long(eoi));
  for (int k = 0; k < copies; ++k) out.insert(out.end(), jpg.begin() + long(lastSos), jpg.begin() + long(eoi));
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// Reference decodes of the jpeg-decoder suite, within its own tolerance of 3; the same
// library behind jpegtopnm must give the very same pixels.
TEST(JpegCodec, ReferenceSuiteMatchesItsPngsAndJpegtopnm) {
  REQUIRE_TESTDATA(dir, "jpeg-decoder/reftest/images");
  const bool haveTool = HaveProgram("jpegtopnm");
  int checked = 0;
  for (const fs::path& path : FilesWithExtensions(dir, {"jpg"})) {
    SCOPED_TRACE(path.filename().string());
    const std::string name = path.stem().string();
    CKitImage img;
    ASSERT_TRUE(img.Load(path.string(), kTypeJpeg)) << img.GetLastError();
    EXPECT_EQ(img.GetType(), kTypeJpeg);
    // The expected depth comes from the file's own header, not from the decoder under test.
    const bool grey = Components(ReadFileBytes(path)) == 1;
    EXPECT_EQ(img.GetBpp(), grey ? 8u : 24u);
    if (grey) {
      EXPECT_TRUE(img.IsGrayScale());
    }
    const Rgba ours = ToRgba(img);

    fs::path refPath = path;
    refPath.replace_extension(".png");
    const auto ref = LibpngRgba(ReadFileBytes(refPath));
    ASSERT_TRUE(ref.has_value());
    EXPECT_LE(MaxDifference(ours, *ref, false), 3);

    // jpegtopnm gives up on a few damaged files that we still show.
    const auto tool = haveTool && name.find("cmyk") == std::string::npos ? Jpegtopnm(path) : std::nullopt;
    // There is no tool picture if the program is absent, it fails, or the name contains "cmyk";
    // the PNG comparison above has still been made.
    if (tool) {
      EXPECT_EQ(MaxDifference(ours, *tool, false), 0);
    }
    ++checked;
  }
  // Without a minimum count, an empty image directory would let the test pass having compared
  // nothing.
  EXPECT_GE(checked, 30);
}

TEST(JpegCodec, ArithmeticCodingTwelveBitAndTheSourcePicture) {
  REQUIRE_TESTDATA(dir, "libjpeg-turbo-testimages");
  CKitImage ari, huff, orig;
  ASSERT_TRUE(ari.Load((dir / "testimgari.jpg").string(), kTypeJpeg)) << ari.GetLastError();
  ASSERT_TRUE(huff.Load((dir / "testimgint.jpg").string(), kTypeJpeg)) << huff.GetLastError();
  // Arithmetic and Huffman coding are both lossless ways to store the same coefficients, so not
  // even a difference of 1 is allowed.
  EXPECT_EQ(MaxDifference(ToRgba(ari), ToRgba(huff)), 0);

  // With kTypeNone the format has to be found from the file, which the next check confirms.
  ASSERT_TRUE(orig.Load((dir / "testorig.jpg").string(), kTypeNone));
  EXPECT_EQ(orig.GetType(), kTypeJpeg);
  const auto ppm = ReadPnm(ReadFileBytes(dir / "testorig.ppm"));
  ASSERT_TRUE(ppm.has_value());
  EXPECT_LE(MaxDifference(ToRgba(orig), *ppm, false), 3);

  CKitImage twelve;
  EXPECT_FALSE(twelve.Load((dir / "monkey12.jpg").string(), kTypeJpeg));
  EXPECT_EQ(twelve.GetLastError(), "Unsupported JPEG sample precision");
}

// Adobe CMYK files store inverted ink; read as RGB they must look like their RGB twin.
TEST(JpegCodec, CmykFilesReadAsRgb) {
  REQUIRE_TESTDATA(dir, "pillow");
  CKitImage cmyk, rgb;
  ASSERT_TRUE(cmyk.Load((dir / "pil_sample_cmyk.jpg").string(), kTypeJpeg)) << cmyk.GetLastError();
  ASSERT_TRUE(rgb.Load((dir / "pil_sample_rgb.jpg").string(), kTypeJpeg));
  EXPECT_EQ(cmyk.GetBpp(), 24u);
  // A mean is used because converting inks to RGB shifts single pixels, while ink read the wrong
  // way round would move the whole picture far beyond 6.
  EXPECT_LT(MeanDifference(ToRgba(cmyk), ToRgba(rgb)), 6.0);
}

TEST(JpegCodec, MalformedFilesFailOrDecodeWithoutHarm) {
  REQUIRE_TESTDATA(dir, "jpeg-decoder/crashtest/images");
  for (const fs::path& path : FilesWithExtensions(dir, {"jpg"})) {
    SCOPED_TRACE(path.filename().string());
    CKitImage img;
    // Either outcome is accepted for these files, but a refusal must give a reason. A new image
    // for each file keeps an earlier error from satisfying that check.
    if (!img.Load(path.string(), kTypeJpeg)) {
      EXPECT_FALSE(img.GetLastError().empty());
    }
  }
  CKitImage img;
  // These three have to be refused; decoding them to some picture would not do.
  EXPECT_FALSE(img.Load((dir / "empty.jpg").string(), kTypeJpeg));
  EXPECT_FALSE(img.Load((dir / "missing-sof.jpg").string(), kTypeJpeg));
  EXPECT_FALSE(img.Load((dir / "null_height.jpg").string(), kTypeJpeg));
}

// Damage libjpeg gets past gives the picture with a warning that says which kind.
TEST(JpegCodec, DamagedScansDecodeWithAWarning) {
  CKitImage src = TestPicture(160, 120);
  const std::vector<uint8_t> clean = Encoded(src);
  size_t sos = 0;
  // Zero can serve as "not found yet" because a JPEG starts with FF D8, so no scan header can be
  // at offset 0.
  for (size_t i = 0; i + 1 < clean.size() && !sos; ++i)
    if (clean[i] == 0xFF && clean[i + 1] == 0xDA) sos = i;
  ASSERT_GT(sos, 0u);
  // Halfway through the scan data: with the header at 600 and 5000 bytes in all, the damage falls
  // at 2800, well after the first row's blocks.
  const size_t middle = sos + (clean.size() - sos) / 2;
  const std::vector<uint8_t> cut(clean.begin(), clean.begin() + long(middle));
  std::vector<uint8_t> marked = clean;  // a stray end marker inside the scan
  marked[middle] = 0xFF;
  marked[middle + 1] = 0xD9;

  const std::pair<const std::vector<uint8_t>*, std::string> cases[] = {
      {&clean, ""}, {&cut, "JPEG data ends early"}, {&marked, "JPEG data is damaged"}};
  for (const auto& [data, warning] : cases) {
    SCOPED_TRACE(warning);
    CKitImage img;
    // A warning planted beforehand shows that Decode clears the old one; the clean case expects an
    // empty text.
    img.SetWarning("left over");
    ASSERT_TRUE(img.Decode(*data, kTypeJpeg)) << img.GetLastError();
    EXPECT_EQ(img.GetWarning(), warning);
    EXPECT_EQ(img.GetWidth(), 160u);
    // The rows before the damage are the clean decode's.
    CKitImage whole;
    ASSERT_TRUE(whole.Decode(clean, kTypeJpeg));
    EXPECT_EQ(std::memcmp(img.GetRow(0), whole.GetRow(0), 160 * 3), 0);
  }
}

TEST(JpegCodec, ScanFloodAndHugeHeadersAreRefused) {
  const auto prog = ProgressiveJpeg();
  {
    CKitImage img;
    // Together with the 1200 copies below, this pins the scan limit from both sides: moderate
    // repetition still decodes, a flood does not.
    EXPECT_TRUE(img.Decode(WithRepeatedLastScan(prog, 50), kTypeJpeg)) << img.GetLastError();
  }
  {
    CKitImage img;
    EXPECT_FALSE(img.Decode(WithRepeatedLastScan(prog, 1200), kTypeJpeg));
    EXPECT_EQ(img.GetLastError(), "Too many scans in JPEG data");
  }
  // The frame header claims 60000 x 60000; the limit refuses it before any buffer.
  std::vector<uint8_t> huge = prog;
  for (size_t i = 0; i + 8 < huge.size(); ++i)
    if (huge[i] == 0xFF && (huge[i + 1] == 0xC0 || huge[i + 1] == 0xC2)) {
      // Offsets 5 and 6 hold the height and 7 and 8 the width, high byte first: 0xEA60 is 60000.
      huge[i + 5] = huge[i + 7] = 0xEA;
      huge[i + 6] = huge[i + 8] = 0x60;
      break;
    }
  // Zero leaves the image's default limit in force, and the other pass sets 64 MiB. At 3 bytes a
  // pixel the claimed picture needs 10.8 billion bytes.
  for (uint64_t limit : {uint64_t(0), uint64_t(64) << 20}) {
    CKitImage img;
    if (limit) img.SetMaxPixelBytes(limit);
    EXPECT_FALSE(img.Decode(huge, kTypeJpeg));
    EXPECT_NE(img.GetLastError().find("over the memory limit of"), std::string::npos) << img.GetLastError();
  }
  // Reduced 8 times the picture would pass the pixel limit, but reduced decoding still
  // works through every block of the full size, so that is bounded too.
  CKitImage small;
  EXPECT_FALSE(DecodeAtLeast(huge, 100, 100, small).ok());
  EXPECT_NE(small.GetLastError().find("over the memory limit of"), std::string::npos);

  kit::ImageInfo probe;
  // Probing the same bytes succeeds and reports the claimed size, so a caller can learn the
  // dimensions of a picture that decoding refuses.
  ASSERT_TRUE(kit::Probe(*kit::CodecForType(kTypeJpeg), huge, probe).ok());
  EXPECT_EQ(probe.width, 60000u);
  EXPECT_EQ(probe.bpp, 24u);
}

TEST(JpegCodec, ColourAndGreyRoundTripsOpenElsewhere) {
  TempDir tmp;
  CKitImage colour = TestPicture(96, 64);
  CKitImage grey;
  ASSERT_TRUE(grey.Create(50, 30, 8));
  // The ramp passes 255 near the right edge (49 * 5 + 11 = 256 becomes 0), so the grey picture
  // also has a few hard steps.
  for (uint32_t y = 0; y < 30; ++y)
    for (uint32_t x = 0; x < 50; ++x) grey.SetPixelIndex(long(x), long(y), uint8_t(x * 5 + y));
  // A 4-bit grey palette in no particular order still saves as grey.
  CKitImage grey4;
  ASSERT_TRUE(grey4.Create(20, 10, 4));
  std::vector<RGBQuad> pal;
  // The palette runs from white down to black, so index 2 is grey 13 * 17 = 221 and index 13 is
  // 34. Writing indices as if they were grey levels would fail the comparison below.
  for (int i = 15; i >= 0; --i) pal.push_back(MakeRGB(uint8_t(i * 17), uint8_t(i * 17), uint8_t(i * 17)));
  grey4.SetPalette(pal);
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 20; ++x) grey4.SetPixelIndex(long(x), long(y), uint8_t(x < 10 ? 2 : 13));

  for (CKitImage* img : {&colour, &grey, &grey4}) {
    SCOPED_TRACE(img->GetBpp());
    const std::string file = tmp.file("out.jpg");
    ASSERT_TRUE(img->Save(file, kTypeJpeg)) << img->GetLastError();
    const Rgba want = ToRgba(*img);
    CKitImage back;
    ASSERT_TRUE(back.Load(file, kTypeNone));
    EXPECT_EQ(back.GetType(), kTypeJpeg);
    // JPEG has no 4-bit form, so both grey sources come back at 8 bits.
    EXPECT_EQ(back.GetBpp(), img->GetBpp() == 24 ? 24u : 8u);
    EXPECT_LT(MeanDifference(ToRgba(back), want), 2.0);
    if (HaveProgram("jpegtopnm")) {
      const auto tool = Jpegtopnm(file);
      ASSERT_TRUE(tool.has_value());
      // The tool is compared with our decode of the saved file, not with the source, so coding
      // loss plays no part and the match must be exact.
      EXPECT_EQ(MaxDifference(*tool, ToRgba(back), false), 0);
    }
  }
}

TEST(JpegCodec, QualitySetsTheTradeOff) {
  CKitImage img = TestPicture(128, 128);
  img.SetJpegQuality(20);
  const auto low = Encoded(img);
  img.SetJpegQuality(95);
  const auto high = Encoded(img);
  EXPECT_LT(low.size(), high.size());
  CKitImage a, b;
  ASSERT_TRUE(a.Decode(low, kTypeJpeg));
  ASSERT_TRUE(b.Decode(high, kTypeJpeg));
  // Size alone would not show that quality works; the smaller file must also be further from the
  // source.
  EXPECT_GT(MeanDifference(ToRgba(a), ToRgba(img)), MeanDifference(ToRgba(b), ToRgba(img)));
}

// The luma's sampling factors in the frame header give the chroma subsampling; grey has
// one component at 1 x 1 whatever is asked.
TEST(JpegCodec, ChromaSubsamplingAsAsked) {
  CKitImage img = TestPicture(96, 64);
  struct Case {
    // 0 leaves the choice to the encoder and 411 is not one it offers; both end up as 4:2:0.
    int subsampling;
    uint8_t lumaFactors;  // horizontal << 4 | vertical
  } cases[] = {{0, 0x22}, {420, 0x22}, {422, 0x21}, {444, 0x11}, {411, 0x22}};
  std::vector<size_t> sizes;
  for (const Case& c : cases) {
    kit::EncodeOptions options = img.DefaultEncodeOptions();
    options.subsampling = c.subsampling;
    std::vector<uint8_t> jpg;
    ASSERT_TRUE(img.Encode(jpg, kTypeJpeg, options));
    size_t sof = 0;
    for (size_t i = 0; i + 11 < jpg.size() && !sof; ++i)
      if (jpg[i] == 0xFF && jpg[i + 1] == 0xC0) sof = i;
    ASSERT_NE(sof, 0u);
    // After the count at offset 9, each component takes three bytes: id, factors, table. The luma
    // factors are thus at 11 and the first chroma's at 14.
    EXPECT_EQ(jpg[sof + 11], c.lumaFactors) << c.subsampling;
    EXPECT_EQ(jpg[sof + 14], 0x11) << "chroma at 1 x 1";
    CKitImage back;
    ASSERT_TRUE(back.Decode(jpg, kTypeJpeg));
    EXPECT_LT(MeanDifference(ToRgba(back), ToRgba(img)), 4.0) << c.subsampling;
    sizes.push_back(jpg.size());
  }
  // The indices follow the case table: 3 is 444, 2 is 422 and 1 is 420. For four pixels they keep
  // 8, 4 and 2 chroma samples, so the files must shrink in that order.
  EXPECT_GT(sizes[3], sizes[2]);
  EXPECT_GT(sizes[2], sizes[1]);
  CKitImage grey;
  ASSERT_TRUE(grey.Create(16, 16, 8));
  kit::EncodeOptions options = grey.DefaultEncodeOptions();
  options.subsampling = 420;
  std::vector<uint8_t> jpg;
  ASSERT_TRUE(grey.Encode(jpg, kTypeJpeg, options));
  EXPECT_EQ(Components(jpg), 1);
}

TEST(JpegCodec, PaletteColourImagesAreRefusedAndLeaveNoFile) {
  TempDir tmp;
  for (uint32_t bpp : {1u, 4u, 8u}) {
    CKitImage img;
    ASSERT_TRUE(img.Create(8, 8, bpp));
    // One red palette entry is enough to make the image count as colour, even though no pixel is
    // set to it here.
    img.SetPaletteColor(1, MakeRGB(255, 0, 0));
    const std::string file = tmp.file("refused.jpg");
    EXPECT_FALSE(img.Save(file, kTypeJpeg));
    EXPECT_EQ(img.GetLastError(), "JPEG can save only RGB or GreyScale images");
    // The directory must be wholly empty, so a leftover temporary file under another name would
    // fail as well.
    EXPECT_TRUE(fs::is_empty(tmp.path())) << bpp;
  }
}

TEST(JpegCodec, ScaledDecodePicksTheSmallestCoveringScale) {
  CKitImage src = TestPicture(200, 120);
  const auto jpg = Encoded(src);
  struct Case {
    uint32_t boxW, boxH, w, h;
  } cases[] = {
      {0, 0, 25, 15},     {25, 15, 25, 15},    {26, 15, 50, 30},   {25, 16, 50, 30},
      {100, 60, 100, 60}, {101, 10, 200, 120}, {400, 400, 200, 120},
  };
  // The sizes on offer are 25 x 15, 50 x 30, 100 x 60 and 200 x 120, and both sides must cover the
  // box. A width of 26 rules out 25, a width of 101 forces full size though a height of 10 would
  // not, and 400 x 400 is never met by enlarging.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.boxW) + "x" + std::to_string(c.boxH));
    CKitImage img;
    ASSERT_TRUE(DecodeAtLeast(jpg, c.boxW, c.boxH, img).ok());
    EXPECT_EQ(img.GetWidth(), c.w);
    EXPECT_EQ(img.GetHeight(), c.h);
    EXPECT_EQ(img.GetType(), kTypeJpeg);
  }
  // Reduced pixels are averages of the full picture, not a different image.
  CKitImage half;
  ASSERT_TRUE(DecodeAtLeast(jpg, 100, 60, half).ok());
  CKitImage full;
  ASSERT_TRUE(full.Decode(jpg, kTypeJpeg));
  // Pixel (50, 30) at half size covers the area around (100, 60) at full size, where the gradient
  // is smooth enough for the reds to nearly agree.
  EXPECT_LT(std::abs(int(half.GetPixelColor(50, 30).r) - int(full.GetPixelColor(100, 60).r)), 8);

  CKitImage bad;
  const std::vector<uint8_t> garbage(100, 0x42);
  EXPECT_FALSE(DecodeAtLeast(garbage, 10, 10, bad).ok());
  EXPECT_FALSE(bad.IsValid());
  EXPECT_FALSE(bad.GetLastError().empty());
}

// Every JPEG of the shared corpus either decodes to a sound image or is refused with a
// reason; run under the sanitizers this is the decoder's robustness check.
TEST(JpegCodec, EveryCorpusJpegDecodesOrIsRefused) {
  auto root = TestDataRoot();
  if (!root) GTEST_SKIP() << "shared test data absent";
  int decoded = 0;
  for (const fs::path& path : FilesWithExtensions(*root, {"jpg", "jpeg", "jfif"})) {
    SCOPED_TRACE(path.string());
    for (int type : {kTypeJpeg, kTypeNone}) {
      CKitImage img;
      // Caps each decode at 256 MiB, so a corpus file with a huge claimed size is refused instead
      // of exhausting memory.
      img.SetMaxPixelBytes(uint64_t(256) << 20);
      if (img.Load(path.string(), type)) {
        // Adds 1 only on the pass with the explicit type, so a file that also decodes by detection
        // is not counted twice.
        decoded += type == kTypeJpeg;
        EXPECT_GT(img.GetWidth(), 0u);
      } else {
        EXPECT_FALSE(img.GetLastError().empty());
      }
    }
  }
  EXPECT_GT(decoded, 70);
}

}  // namespace
