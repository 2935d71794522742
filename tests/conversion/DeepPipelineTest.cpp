// Sources of 16 bits per sample through a conversion: kept exactly where the target holds
// them, fitted to the target's deep layout (grey to colour, alpha flattened), rounded to 8
// bits where it holds only those, and kept deep through a resize and a stamp.
#include "conversion/Pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace conversion;
using testsupport::TempDir;

// A deep picture whose low bytes change from pixel to pixel, so that any cut to 8 bits shows.
CKitImage DeepPicture(uint32_t bpp, uint32_t w = 40, uint32_t h = 30) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, bpp));
  const uint32_t n = kit::DeepChannels(bpp);
  for (uint32_t y = 0; y < h; ++y) {
    uint16_t* p = img.DeepRow(y);
    for (uint32_t x = 0; x < w; ++x, p += n)
      for (uint32_t c = 0; c < n; ++c)
        p[c] = c == 3 ? uint16_t(65535 - x * 1000) : uint16_t((x * 1601 + y * 977 + c * 20011) & 0xFFFF);
  }
  return img;
}

std::string WriteSource(const TempDir& dir, const CKitImage& picture, ImageType type, const std::string& name) {
  CKitImage copy = picture;
  const std::string path = dir.file(name);
  EXPECT_TRUE(copy.Save(path, type)) << copy.GetLastError();
  return path;
}

CKitImage ReadBack(const ConvertedFile& made, ImageType type, bool keepDepth = true) {
  kit::ReadRequest request;
  request.keepDepth = keepDepth;
  CKitImage back;
  EXPECT_TRUE(back.Decode(made.bytes, type, request)) << back.GetLastError();
  return back;
}

// The largest difference between two deep pictures of one layout, sample by sample.
int DeepDistance(const CKitImage& a, const CKitImage& b) {
  EXPECT_EQ(a.GetBpp(), b.GetBpp());
  EXPECT_EQ(a.GetWidth(), b.GetWidth());
  EXPECT_EQ(a.GetHeight(), b.GetHeight());
  if (a.GetBpp() != b.GetBpp() || a.GetWidth() != b.GetWidth() || a.GetHeight() != b.GetHeight()) return 65535;
  int worst = 0;
  const uint32_t n = kit::DeepChannels(a.GetBpp());
  for (uint32_t y = 0; y < a.GetHeight(); ++y)
    for (uint32_t i = 0; i < a.GetWidth() * n; ++i)
      worst = std::max(worst, std::abs(int(a.DeepRow(y)[i]) - int(b.DeepRow(y)[i])));
  return worst;
}

RunSettings To(ImageType type) {
  RunSettings s;
  s.targetType = type;
  s.lossless = true;
  return s;
}

// Into every lossless target that writes the layout, every sample comes back as it was.
TEST(DeepPipeline, LosslessTargetsKeepEverySample) {
  TempDir dir;
  struct Case {
    uint32_t bpp;
    ImageType target;
  };
  for (const Case c : {Case{48, kTypePng}, Case{64, kTypePng}, Case{16, kTypePng}, Case{48, kTypeTiff},
                       Case{64, kTypeTiff}, Case{16, kTypeTiff}, Case{48, kTypePnm}, Case{16, kTypePnm},
                       Case{16, kTypePgx}, Case{48, kTypeJxl}, Case{64, kTypeJxl}, Case{16, kTypeJxl}}) {
    SCOPED_TRACE(std::to_string(c.bpp) + " bpp to " + kit::CodecForType(c.target)->name);
    const CKitImage picture = DeepPicture(c.bpp);
    const std::string src = WriteSource(dir, picture, kTypePng, "src.png");
    const ConvertedFile made = ConvertFile(To(c.target), src, 0, nullptr);
    ASSERT_TRUE(made.encoded) << made.status.message;
    EXPECT_EQ(DeepDistance(ReadBack(made, c.target), picture), 0);
  }
}

// A deep target without the source's layout gets the nearest one it has: RGBA 64 into PNM
// is flattened onto the background in 16 bits; grey into a colour-only target is widened.
TEST(DeepPipeline, DeepTargetsWithoutTheLayoutGetTheNearestDeepOne) {
  TempDir dir;
  const CKitImage rgba = DeepPicture(64, 8, 2);
  const std::string src = WriteSource(dir, rgba, kTypePng, "rgba.png");
  const ConvertedFile made = ConvertFile(To(kTypePnm), src, 0, nullptr);
  ASSERT_TRUE(made.encoded) << made.status.message;
  const CKitImage back = ReadBack(made, kTypePnm);
  ASSERT_EQ(back.GetBpp(), 48u);
  // Flattened onto white: c * a + 65535 * (1 - a), in 16 bits.
  for (uint32_t x = 0; x < 8; ++x) {
    const uint16_t* s = rgba.DeepRow(1) + 4 * x;
    for (int c = 0; c < 3; ++c) {
      const double want = (double(s[c]) * s[3] + 65535.0 * (65535 - s[3])) / 65535.0;
      EXPECT_NEAR(back.DeepRow(1)[3 * x + c], want, 1.0) << x << "," << c;
    }
  }
}

// Colour into a target of deep grey alone is its 16-bit luminance, not an 8-bit grey.
TEST(DeepPipeline, ColourIntoDeepGreyKeepsSixteenBits) {
  TempDir dir;
  const CKitImage rgb = DeepPicture(48, 9, 3);
  const std::string src = WriteSource(dir, rgb, kTypePng, "rgb.png");
  const ConvertedFile made = ConvertFile(To(kTypePgx), src, 0, nullptr);
  ASSERT_TRUE(made.encoded) << made.status.message;
  const CKitImage back = ReadBack(made, kTypePgx);
  ASSERT_EQ(back.GetBpp(), 16u);
  for (uint32_t x = 0; x < 9; ++x) {
    const uint16_t* p = rgb.DeepRow(2) + 3 * x;
    EXPECT_NEAR(back.DeepRow(2)[x], 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2], 1.0) << x;
  }
}

// An 8-bit target is given every sample rounded to nearest, alpha too.
TEST(DeepPipeline, EightBitTargetsGetTheRoundedPicture) {
  TempDir dir;
  for (const uint32_t bpp : {48u, 64u, 16u}) {
    SCOPED_TRACE(bpp);
    const CKitImage picture = DeepPicture(bpp);
    CKitImage rounded = picture;
    ASSERT_TRUE(rounded.ReduceDepth());
    const std::string src = WriteSource(dir, picture, kTypePng, "src.png");
    const ImageType target = bpp == 64 ? kTypeWebp : kTypeBmp;
    const ConvertedFile made = ConvertFile(To(target), src, 0, nullptr);
    ASSERT_TRUE(made.encoded) << made.status.message;
    const CKitImage back = ReadBack(made, target, false);
    int worst = 0;
    for (uint32_t y = 0; y < picture.GetHeight(); ++y)
      for (uint32_t x = 0; x < picture.GetWidth(); ++x) {
        const RGBQuad a = rounded.GetPixelColor(x, y), b = back.GetPixelColor(x, y);
        worst = std::max({worst, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
        if (bpp == 64) worst = std::max(worst, std::abs(int(rounded.AlphaGet(x, y)) - int(back.AlphaGet(x, y))));
      }
    EXPECT_EQ(worst, 0);
  }
}

// A resize and a stamp keep the picture deep: the resized samples are the 8-bit resize's
// within rounding, and pixels away from the stamp keep every bit.
TEST(DeepPipeline, ResizeAndStampKeepTheDepth) {
  TempDir dir;
  const CKitImage picture = DeepPicture(48, 64, 48);
  const std::string src = WriteSource(dir, picture, kTypePng, "src.png");

  RunSettings resize = To(kTypePng);
  resize.kind = RunKind::Resize;
  resize.resizeRule = ResizeRule::Percent;
  resize.percent = 50;
  const ConvertedFile smaller = ConvertFile(resize, src, 0, nullptr);
  ASSERT_TRUE(smaller.encoded) << smaller.status.message;
  const CKitImage back = ReadBack(smaller, kTypePng);
  ASSERT_EQ(back.GetBpp(), 48u);
  ASSERT_EQ(back.GetWidth(), 32u);
  CKitImage eight = picture;
  ASSERT_TRUE(eight.ReduceDepth());
  ASSERT_TRUE(eight.Resample(32, 24, 2));
  int worst = 0;
  bool fine = false;  // some sample that 8 bits cannot hold
  for (uint32_t y = 0; y < 24; ++y)
    for (uint32_t x = 0; x < 32; ++x) {
      const RGBQuad e = eight.GetPixelColor(x, y);
      const uint16_t* d = back.DeepRow(y) + 3 * x;
      worst = std::max({worst, std::abs(int(d[0]) - e.r * 257), std::abs(int(d[1]) - e.g * 257),
                        std::abs(int(d[2]) - e.b * 257)});
      fine = fine || d[0] % 257 != 0;
    }
  EXPECT_LE(worst, 2 * 257);
  EXPECT_TRUE(fine);

  RunSettings stamped = To(kTypePng);
  stamped.stamp = [](CKitImage& image, const StampContext&) { image.SetPixelColor(0, 0, MakeRGB(255, 0, 0)); };
  const ConvertedFile marked = ConvertFile(stamped, src, 0, nullptr);
  ASSERT_TRUE(marked.encoded) << marked.status.message;
  const CKitImage out = ReadBack(marked, kTypePng);
  ASSERT_EQ(out.GetBpp(), 48u);
  EXPECT_EQ(out.DeepRow(0)[0], 65535);
  EXPECT_EQ(std::equal(out.DeepRow(5), out.DeepRow(5) + 3 * 64, picture.DeepRow(5)), true);
}

}  // namespace
