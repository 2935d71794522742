// Floating-point TIFF pages: 0..1 onto 0..255, or onto 0..65535 in the deep layouts when
// depth is kept, rounded, clamped, NaN as 0, for every layout of grey and RGB samples the
// reader takes.
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "tests/kit/TiffPageLayouts.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::TempDir;

// Writes small floating-point TIFFs with libtiff, decodes them through the kit at 8 and at 16 bits
// a sample, and compares each pixel with a level worked out here. Value and AlphaValue supply the
// samples, FloatPage writes them and returns the numbers as stored, and Level turns such a number
// into the expected result. Expectations start from the stored numbers, so the precision lost in a
// 32-bit float is already in them. A second test decodes ready-made files, whose levels follow a
// formula or must agree between byte orders.
constexpr uint32_t kW = 10, kH = 6;

// Row 0 holds the edges of the mapping; the rows below a ramp from below 0 to above 1.
double Value(uint32_t x, uint32_t y, uint32_t c) {
  // Ten entries for ten columns, so each channel meets every edge once in the row. 0.5 / 255 lies
  // half way between levels 0 and 1, and 0.5 half way between 127 and 128, which brings out the
  // rounding.
  static const double kEdges[] = {NAN, -0.25, 0.0, 0.5 / 255, 0.5, 1.0, 1.5, INFINITY, -INFINITY, 127.5 / 255};
  // Channels are three entries apart: at x = 0 red is NaN, green 0.5 / 255 and blue 1.5. Swapped
  // channels, or a NaN spilling into its neighbours, would show.
  if (y == 0) return kEdges[(x + 3 * c) % 10];
  // From 30 / 160 - 0.05 = 0.1375 at the start of row 1 to 179 / 160 - 0.05 = 1.06875 in the last
  // pixel's blue.
  return ((y * kW + x) * 3 + c) / 160.0 - 0.05;
}
// Cycles through 0, 0.25, 0.5, 0.75 and 1, so fully transparent pixels occur too.
double AlphaValue(uint32_t x, uint32_t y) { return ((x + y) % 5) / 4.0; }

// NaN is sorted out first, since clamp would pass it on and lround has no defined answer for it.
// The infinities clamp to 0 and max. Halves round up: 0.5 gives 128 of 255 and 32768 of 65535.
uint32_t Level(double v, uint32_t max = 255) {
  return std::isnan(v) ? 0 : uint32_t(std::lround(std::clamp(v, 0.0, 1.0) * max));
}

using Layout = tifftest::PageLayout;

// One page of the layout, as `type` (float or double) samples; `stored` gets each sample
// as the file holds it.
template <class T>
std::vector<uint8_t> FloatPage(const TempDir& dir, const Layout& l, uint16_t planar, const char* mode, bool lzw,
                               std::vector<double>& stored) {
  const std::string path = dir.file("float.tif");
  TIFF* tif = TIFFOpen(path.c_str(), mode);
  EXPECT_NE(tif, nullptr);
  if (!tif) return {};
  const uint16_t spp = uint16_t(l.colours + (l.extra ? 1 : 0));
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kW);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kH);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8 * sizeof(T)));
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_IEEEFP));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, planar);
  // Six rows in strips of four leave a last strip of only two rows.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4u);
  // The compression is set first because the predictor tag belongs to the LZW codec and is unknown
  // to libtiff until that is chosen.
  if (lzw) {
    TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_LZW));
    TIFFSetField(tif, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_FLOATINGPOINT));
  }
  if (l.extra) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &l.extra);
  // Samples are kept pixel by pixel here whatever the planar setting, so the test can index both
  // kinds of file alike.
  stored.assign(size_t(kW) * kH * spp, 0);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x)
      for (uint32_t c = 0; c < spp; ++c) {
        const bool alpha = c == l.colours;
        double v = alpha ? AlphaValue(x, y) : Value(x, y, c);
        // Associated alpha means the colours are stored already multiplied by it. At x = 5, y = 0
        // green is minus infinity times 0, which is NaN.
        if (!alpha && l.extra == EXTRASAMPLE_ASSOCALPHA) v *= AlphaValue(x, y);
        // The trip through T rounds the number just as the file does.
        stored[(size_t(y) * kW + x) * spp + c] = double(T(v));
      }
  std::vector<T> row(size_t(kW) * spp);
  // Separate planes are written one after another, all rows of the first sample before the next.
  // Interleaved data needs a single pass, with whole pixels in the row.
  for (uint16_t plane = 0; plane < (planar == PLANARCONFIG_SEPARATE ? spp : 1); ++plane)
    for (uint32_t y = 0; y < kH; ++y) {
      for (uint32_t x = 0; x < kW; ++x)
        for (uint32_t c = 0; c < spp; ++c) {
          const T v = T(stored[(size_t(y) * kW + x) * spp + c]);
          if (planar == PLANARCONFIG_SEPARATE && c == plane)
            row[x] = v;
          else if (planar == PLANARCONFIG_CONTIG)
            row[size_t(x) * spp + c] = v;
        }
      EXPECT_GE(TIFFWriteScanline(tif, row.data(), y, plane), 0);
    }
  // Closing writes out the directory, so the file is complete only after this.
  TIFFClose(tif);
  return ReadFileBytes(path);
}

TEST(TiffFloat, EveryLayoutMapsItsSamples) {
  // These handlers are global to libtiff and stay off for the tests that run afterwards.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  int variant = 0;
  for (int bits : {32, 64})
    for (const Layout& l : tifftest::kGreyAndRgbLayouts)
      for (uint16_t planar : {PLANARCONFIG_CONTIG, PLANARCONFIG_SEPARATE}) {
        // Byte orders and the floating-point predictor in turn across the cases. The
        // predictor only on little-endian files: libtiff 4.5 does not read back the
        // big-endian ones it writes on a little-endian machine.
        const char* mode = variant / 2 % 2 ? "wb" : "wl";
        // Of the 24 cases, numbered from 0, this picks 0, 9, 12 and 21: for both sample sizes,
        // interleaved grey and planar RGB with associated alpha. The count moves on here, after
        // mode has used it.
        const bool lzw = variant++ % 3 == 0 && mode[1] == 'l';
        SCOPED_TRACE(std::string(l.what) + ", " + std::to_string(bits) + " bits" +
                     (planar == PLANARCONFIG_SEPARATE ? ", planar" : "") + ", " + mode + (lzw ? ", LZW" : ""));
        TempDir dir;
        std::vector<double> s;
        const std::vector<uint8_t> file = bits == 32 ? FloatPage<float>(dir, l, planar, mode, lzw, s)
                                                     : FloatPage<double>(dir, l, planar, mode, lzw, s);
        CKitImage img;
        ASSERT_TRUE(img.Decode(file, kTypeTiff)) << img.GetLastError();
        CKitImage deep;
        kit::ReadRequest request;
        request.keepDepth = true;
        ASSERT_TRUE(kit::DecodeFrame(*kit::CodecForType(kTypeTiff), file, request, deep).ok()) << deep.GetLastError();
        // With alpha, grey is widened to four channels of 16 bits like RGB; without it, grey stays
        // at one channel and RGB at three.
        ASSERT_EQ(deep.GetBpp(), l.extra ? 64u : l.colours == 1 ? 16u : 48u);
        EXPECT_EQ(deep.GetSignificantBits(), 16u);
        const uint32_t n = kit::DeepChannels(deep.GetBpp());
        kit::ImageInfo info;
        ASSERT_TRUE(kit::Probe(*kit::CodecForType(kTypeTiff), file, info).ok());
        // Probe reports the depth of the samples in the file, not the 16 bits they decode to.
        EXPECT_EQ(info.sampleBits, uint32_t(bits));
        ASSERT_EQ(img.GetWidth(), kW);
        ASSERT_EQ(img.GetHeight(), kH);
        // At 8 bits, alpha lives in a plane of its own, so grey with alpha becomes 24 bits of
        // colour and that plane.
        EXPECT_EQ(img.GetBpp(), l.colours == 1 && !l.extra ? 8u : 24u);
        ASSERT_EQ(img.AlphaIsValid(), l.extra != 0);
        const uint32_t spp = l.colours + (l.extra ? 1 : 0);
        for (uint32_t y = 0; y < kH; ++y)
          for (uint32_t x = 0; x < kW; ++x) {
            const double* p = &s[(size_t(y) * kW + x) * spp];
            double c[3];
            for (uint32_t k = 0; k < 3; ++k) c[k] = p[l.colours == 1 ? 0 : k];
            // Inverted before clamping: a stored -0.25 becomes 1.25 and so 255. NaN stays NaN and
            // is still expected as 0, not as white.
            if (l.photometric == PHOTOMETRIC_MINISWHITE) c[0] = c[1] = c[2] = 1 - p[0];
            // Undoes the multiplication. Where alpha is 0 the colour cannot be recovered, and 0 is
            // expected instead of a division by zero.
            if (l.extra == EXTRASAMPLE_ASSOCALPHA)
              for (double& v : c) v = p[l.colours] > 0 ? v / p[l.colours] : 0;
            const RGBQuad got = img.GetPixelColor(x, y, false);
            EXPECT_EQ(got.r, Level(c[0])) << x << "," << y;
            EXPECT_EQ(got.g, Level(c[1])) << x << "," << y;
            EXPECT_EQ(got.b, Level(c[2])) << x << "," << y;
            if (l.extra) {
              EXPECT_EQ(img.AlphaRow(y)[x], Level(p[l.colours])) << x << "," << y;
            }
            const uint16_t* d = deep.DeepRow(y) + size_t(x) * n;
            // Grey has just one channel to compare; a fourth channel is alpha and is checked on
            // its own below.
            for (uint32_t k = 0; k < std::min(n, 3u); ++k) EXPECT_EQ(d[k], Level(c[k], 65535)) << x << "," << y;
            if (n == 4) {
              EXPECT_EQ(d[3], Level(p[l.colours], 65535)) << x << "," << y;
            }
          }
      }
}

TEST(TiffFloat, SuiteFilesDecodeToTheirLevels) {
  // Grey v = (16y + x) / 255 in 32 and 64 bits, plain and with the floating-point
  // predictor; and one 64-bit picture in both byte orders, which must decode alike.
  REQUIRE_TESTDATA(seq, "image-tiff/images/seq");
  int read = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seq)) {
    const std::string name = entry.path().filename().string();
    // rfind from position 0 finds the text only at the start, so this keeps names with either
    // prefix.
    if (name.rfind("seq-1c-32f", 0) != 0 && name.rfind("seq-1c-64f", 0) != 0) continue;
    SCOPED_TRACE(name);
    CKitImage img;
    ASSERT_TRUE(img.Decode(ReadFileBytes(entry.path()), kTypeTiff)) << img.GetLastError();
    for (uint32_t y = 0; y < img.GetHeight(); ++y)
      for (uint32_t x = 0; x < img.GetWidth(); ++x) ASSERT_EQ(img.GetPixelColor(x, y, false).r, 16 * y + x) << x << "," << y;
    ++read;
  }
  // Two depths, each plain and with the predictor. Without the count, a folder lacking these files
  // would pass unchecked.
  EXPECT_EQ(read, 4);
  // Three steps up from image-tiff/images/seq lead to the folder that holds image-tiff. The pair
  // is looked for beside it, and the test ends quietly if it is absent.
  const std::filesystem::path pair = seq.parent_path().parent_path().parent_path() / "libtiff-test-images";
  if (!std::filesystem::exists(pair)) return;
  CKitImage le, be;
  ASSERT_TRUE(le.Decode(ReadFileBytes(pair / "test_float64_predictor2_le_lzw.tif"), kTypeTiff)) << le.GetLastError();
  ASSERT_TRUE(be.Decode(ReadFileBytes(pair / "test_float64_predictor2_be_lzw.tif"), kTypeTiff)) << be.GetLastError();
  EXPECT_EQ(testsupport::MaxDifference(testsupport::ToRgba(le), testsupport::ToRgba(be)), 0);
}

}  // namespace
