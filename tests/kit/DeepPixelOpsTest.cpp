// The pixel operations on the deep layouts (grey 16, RGB 48, RGBA 64): each keeps the
// layout and gives what the 8-bit operation gives, in 16 bits.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/KitImage.h"

namespace {

// A deep picture of random samples. With eightBit every sample is an 8-bit value times 257,
// so that ReduceDepth gives exactly the 8-bit picture the operation is compared with.
CKitImage RandomDeep(uint32_t w, uint32_t h, uint32_t bpp, bool eightBit, uint32_t seed = 7) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, bpp));
  img.SetSignificantBits(12);
  img.SetJpegQuality(77);
  img.SetFrame(2);
  std::mt19937 rng(seed);
  const uint32_t n = kit::DeepChannels(bpp);
  for (uint32_t y = 0; y < h; ++y) {
    uint16_t* row = img.DeepRow(y);
    for (uint32_t i = 0; i < w * n; ++i) row[i] = eightBit ? uint16_t((rng() & 255) * 257) : uint16_t(rng());
  }
  return img;
}

CKitImage Reduced(const CKitImage& deep) {
  CKitImage img = deep;
  EXPECT_TRUE(img.ReduceDepth());
  return img;
}

// The samples of an 8-bit picture's pixel in the order of a deep layout of n channels.
std::vector<int> EightBitSamples(const CKitImage& img, long x, long y, uint32_t n) {
  const RGBQuad c = img.GetPixelColor(x, y, false);
  if (n == 1) return {c.r};
  std::vector<int> s = {c.r, c.g, c.b};
  if (n == 4) s.push_back(img.AlphaIsValid() ? img.AlphaGet(x, y) : 255);
  return s;
}

// Every sample of deep is the 8-bit picture's times 257, give or take tolerance.
void ExpectTimes257(const CKitImage& deep, const CKitImage& eight, int tolerance) {
  ASSERT_EQ(deep.GetWidth(), eight.GetWidth());
  ASSERT_EQ(deep.GetHeight(), eight.GetHeight());
  const uint32_t n = kit::DeepChannels(deep.GetBpp());
  int worst = 0;
  for (uint32_t y = 0; y < deep.GetHeight(); ++y)
    for (uint32_t x = 0; x < deep.GetWidth(); ++x) {
      const std::vector<int> e = EightBitSamples(eight, x, y, n);
      for (uint32_t k = 0; k < n; ++k) worst = std::max(worst, std::abs(int(deep.DeepRow(y)[x * n + k]) - 257 * e[k]));
    }
  EXPECT_LE(worst, tolerance);
}

struct DeepCase {
  std::string name;
  std::function<bool(CKitImage&)> op;
  int tolerance;  // 16-bit units: half an 8-bit step where the 8-bit result is rounded
};

const std::vector<DeepCase>& Operations() {
  static const std::vector<DeepCase> cases = {
      {"Resample nearest, enlarging", [](CKitImage& i) { return i.Resample(31, 23, 0); }, 0},
      {"Resample bilinear, shrinking", [](CKitImage& i) { return i.Resample(7, 5, 1); }, 130},
      {"Resample B-spline, enlarging", [](CKitImage& i) { return i.Resample(29, 40, 2); }, 130},
      {"Resample B-spline, strong reduction", [](CKitImage& i) { return i.Resample(3, 2, 2); }, 130},
      {"Expand on grey", [](CKitImage& i) { return i.Expand(20, 17, MakeRGB(90, 90, 90)); }, 0},
      {"Expand on a colour", [](CKitImage& i) { return i.Expand(20, 17, MakeRGB(10, 200, 30)); }, 0},
      {"Orient 2", [](CKitImage& i) { return i.Orient(2); }, 0},
      {"Orient 3", [](CKitImage& i) { return i.Orient(3); }, 0},
      {"Orient 4", [](CKitImage& i) { return i.Orient(4); }, 0},
      {"Orient 5", [](CKitImage& i) { return i.Orient(5); }, 0},
      {"Orient 6", [](CKitImage& i) { return i.Orient(6); }, 0},
      {"Orient 7", [](CKitImage& i) { return i.Orient(7); }, 0},
      {"Orient 8", [](CKitImage& i) { return i.Orient(8); }, 0},
      {"FlattenOnto", [](CKitImage& i) { return i.FlattenOnto(MakeRGB(250, 128, 3)); }, 130},
  };
  return cases;
}

// The deep layout the 8-bit result stands for.
uint32_t DeepBppOf(const CKitImage& eight) {
  if (eight.GetBpp() == 8) return 16;
  return eight.AlphaIsValid() ? 64 : 48;
}

TEST(DeepPixelOps, EveryOperationKeepsTheLayoutAndGivesTheEightBitResultTimes257) {
  for (uint32_t bpp : {16u, 48u, 64u}) {
    const CKitImage source = RandomDeep(13, 11, bpp, true);
    for (const DeepCase& c : Operations()) {
      SCOPED_TRACE(c.name + " on " + std::to_string(bpp) + " bits");
      CKitImage deep = source, eight = Reduced(source);
      ASSERT_TRUE(c.op(deep)) << deep.GetLastError();
      ASSERT_TRUE(c.op(eight)) << eight.GetLastError();
      ASSERT_TRUE(deep.IsDeep());
      EXPECT_FALSE(deep.AlphaIsValid());
      EXPECT_EQ(deep.GetBpp(), DeepBppOf(eight));
      EXPECT_EQ(deep.GetSignificantBits(), 12u);
      EXPECT_EQ(deep.GetJpegQuality(), 77);
      EXPECT_EQ(deep.GetFrame(), 2);
      ExpectTimes257(deep, eight, c.tolerance);
    }
  }
}

TEST(DeepPixelOps, ResampleClampsTheBSplineOvershootAndKeepsFullRangeSamples) {
  // Full-scale stripes one pixel wide: the B-spline of an enlargement stays within range,
  // and a constant 16-bit level (not a multiple of 257) comes through unrounded.
  CKitImage img;
  ASSERT_TRUE(img.Create(8, 4, 48));
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      uint16_t* p = img.DeepRow(y) + 3 * x;
      p[0] = x % 2 ? 65535 : 0;
      p[1] = 12345;
      p[2] = 1;
    }
  ASSERT_TRUE(img.Resample(37, 9, 2));
  for (uint32_t y = 0; y < 9; ++y)
    for (uint32_t x = 0; x < 37; ++x) {
      EXPECT_EQ(img.DeepRow(y)[3 * x + 1], 12345);
      EXPECT_EQ(img.DeepRow(y)[3 * x + 2], 1);
    }
}

TEST(DeepPixelOps, FlattenOntoBlendsRgba64BySixteenBitAlpha) {
  const CKitImage source = RandomDeep(9, 7, 64, false, 3);
  const RGBQuad bg = MakeRGB(200, 17, 99);
  CKitImage img = source;
  ASSERT_TRUE(img.FlattenOnto(bg));
  ASSERT_EQ(img.GetBpp(), 48u);
  EXPECT_EQ(img.GetSignificantBits(), 12u);
  const uint32_t back[3] = {200u * 257, 17u * 257, 99u * 257};
  for (uint32_t y = 0; y < 7; ++y)
    for (uint32_t x = 0; x < 9; ++x) {
      const uint16_t* s = source.DeepRow(y) + 4 * x;
      const uint64_t a = s[3];
      for (int k = 0; k < 3; ++k)
        ASSERT_EQ(img.DeepRow(y)[3 * x + k], (s[k] * a + back[k] * (65535 - a) + 32767) / 65535) << x << "," << y;
    }
  // Grey 16 and RGB 48 have nothing to flatten.
  for (uint32_t bpp : {16u, 48u}) {
    const CKitImage opaque = RandomDeep(5, 4, bpp, false);
    CKitImage same = opaque;
    ASSERT_TRUE(same.FlattenOnto(bg));
    EXPECT_EQ(same.GetBpp(), bpp);
    for (uint32_t y = 0; y < 4; ++y)
      EXPECT_EQ(std::memcmp(same.GetRow(y), opaque.GetRow(y), opaque.GetEffWidth()), 0);
  }
}

TEST(DeepPixelOps, OrientAndItsInverseGiveBackEverySample) {
  const int inverse[9] = {0, 1, 2, 3, 4, 5, 8, 7, 6};
  for (uint32_t bpp : {16u, 48u, 64u}) {
    // Wider than a tile of the transposing copy, and odd, so that padding matters.
    const CKitImage source = RandomDeep(67, 5, bpp, false, bpp);
    for (int o = 2; o <= 8; ++o) {
      SCOPED_TRACE(std::to_string(bpp) + " bits, orientation " + std::to_string(o));
      CKitImage img = source;
      ASSERT_TRUE(img.Orient(o));
      EXPECT_EQ(img.GetWidth(), o >= 5 ? 5u : 67u);
      ASSERT_TRUE(img.Orient(inverse[o]));
      ASSERT_EQ(img.GetBpp(), bpp);
      ASSERT_EQ(img.GetWidth(), 67u);
      for (uint32_t y = 0; y < 5; ++y)
        ASSERT_EQ(std::memcmp(img.GetRow(y), source.GetRow(y), source.GetEffWidth()), 0) << "row " << y;
    }
  }
}

TEST(DeepPixelOps, ExpandBordersAreTheCanvasInSixteenBitsAndRgba64sOpaque) {
  const CKitImage source = RandomDeep(3, 2, 64, false);
  CKitImage img = source;
  ASSERT_TRUE(img.Expand(6, 5, MakeRGB(1, 2, 255)));
  ASSERT_EQ(img.GetBpp(), 64u);
  const uint16_t* corner = img.DeepRow(4) + 4 * 5;
  EXPECT_EQ(std::vector<int>(corner, corner + 4), (std::vector<int>{257, 514, 65535, 65535}));
  // The picture sits at left 1, top 1, its samples as they were.
  for (uint32_t y = 0; y < 2; ++y) EXPECT_EQ(std::memcmp(img.DeepRow(1 + y) + 4, source.DeepRow(y), 3 * 8), 0);
}

TEST(DeepPixelOps, RaisedCancelFlagLeavesADeepImageAsItWas) {
  for (uint32_t bpp : {16u, 64u}) {
    const CKitImage source = RandomDeep(13, 11, bpp, false);
    for (const DeepCase& c : Operations()) {
      SCOPED_TRACE(c.name + " on " + std::to_string(bpp) + " bits");
      if (c.name == "FlattenOnto" && bpp != 64) continue;  // nothing to do there
      std::atomic<bool> raised{true};
      CKitImage img = source;
      img.SetCancelFlag(&raised);
      EXPECT_FALSE(c.op(img));
      EXPECT_EQ(img.GetLastStatus().code, kit::StatusCode::Cancelled);
      ASSERT_EQ(img.GetBpp(), bpp);
      ASSERT_EQ(img.GetWidth(), 13u);
      for (uint32_t y = 0; y < 11; ++y) ASSERT_EQ(std::memcmp(img.GetRow(y), source.GetRow(y), source.GetEffWidth()), 0);
    }
  }
}

TEST(DeepPixelOps, OperationsWithoutADeepFormRoundToEightBits) {
  const CKitImage source = RandomDeep(6, 6, 48, true);
  CKitImage thumb = source, raised = source;
  ASSERT_TRUE(thumb.Thumbnail(4, 4, MakeRGB(0, 0, 0)));
  EXPECT_EQ(thumb.GetBpp(), 24u);
  ASSERT_TRUE(raised.IncreaseBpp(24));
  EXPECT_EQ(raised.GetBpp(), 24u);
  ExpectTimes257(source, raised, 0);
}

}  // namespace
