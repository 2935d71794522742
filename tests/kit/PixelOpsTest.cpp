#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "kit/KitImage.h"
#include "kit/PixelOps.h"

namespace {

// A 24-bit image whose pixel (x, y) is f(x, y) as grey.
template <class F>
CKitImage GreyImage(uint32_t w, uint32_t h, F f) {
  CKitImage img;
  // The helpers that return an image use EXPECT, because gtest's ASSERT macros return without a
  // value and so compile only in void functions.
  EXPECT_TRUE(img.Create(w, h, 24));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t v = uint8_t(f(x, y));
      img.SetPixelColor(x, y, MakeRGB(v, v, v));
    }
  return img;
}

CKitImage Uniform(uint32_t w, uint32_t h, RGBQuad c) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, 24));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) img.SetPixelColor(x, y, c);
  return img;
}

// Reads red alone, which is enough for grey pictures because GreyImage puts the same value in all
// three channels.
std::vector<int> RowValues(const CKitImage& img, uint32_t y) {
  std::vector<int> v;
  for (uint32_t x = 0; x < img.GetWidth(); ++x) v.push_back(img.GetPixelColor(x, y).r);
  return v;
}

// Brute-force nearest entry: squared RGB distance, lowest index on ties.
uint8_t ReferenceNearest(const std::vector<RGBQuad>& pal, RGBQuad c) {
  uint32_t best = 0;
  // Larger than the greatest possible distance, 3 * 255 * 255 = 195075, so entry 0 is taken on the
  // first pass whatever its colour.
  int bestDist = 1 << 30;
  for (uint32_t i = 0; i < pal.size(); ++i) {
    const int dr = pal[i].r - c.r, dg = pal[i].g - c.g, db = pal[i].b - c.b;
    const int d = dr * dr + dg * dg + db * db;
    // The strict comparison keeps the earlier entry when distances are equal; with <= the last one
    // would win and the tie rule would be reversed.
    if (d < bestDist) {
      bestDist = d;
      best = i;
    }
  }
  return uint8_t(best);
}

TEST(PixelOps, BSplineWeightsSumToOne) {
  EXPECT_DOUBLE_EQ(kit::CubicBSpline(0), 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(kit::CubicBSpline(1), 1.0 / 6.0);
  EXPECT_DOUBLE_EQ(kit::CubicBSpline(-1), 1.0 / 6.0);
  EXPECT_DOUBLE_EQ(kit::CubicBSpline(2), 0.0);
  // 1/64 is exact in binary, so f gathers no rounding error and the loop makes 64 passes, ending
  // at 63/64.
  for (double f = 0; f < 1; f += 1.0 / 64) {
    double sum = 0;
    // These are the four taps around a sample lying f past pixel 0. If their weights did not add
    // up to 1, resampling would brighten or darken flat areas.
    for (int k = -1; k <= 2; ++k) sum += kit::CubicBSpline(k - f);
    EXPECT_NEAR(sum, 1.0, 1e-12) << f;
  }
}

// Weights that add up to 1 must give a flat picture back exactly, so even an error of one level
// fails here. The sizes cover enlarging, reducing, both directions in one call, a single source
// pixel, a single result row and an unchanged width.
TEST(PixelOps, ResampleKeepsAConstantImageConstant) {
  const RGBQuad c = MakeRGB(201, 17, 99);
  struct Case {
    uint32_t w, h, nw, nh;
  } cases[] = {{7, 5, 19, 13}, {40, 30, 31, 23}, {40, 30, 3, 2}, {1, 1, 5, 4}, {301, 7, 13, 1}, {5, 9, 5, 90}};
  for (int mode : {0, 1, 2})
    for (const Case& k : cases) {
      CKitImage img = Uniform(k.w, k.h, c);
      ASSERT_TRUE(img.AlphaCreate());
      // Alpha gets its own flat value, different from the three colours, so a mixed-up channel
      // would show.
      for (uint32_t y = 0; y < k.h; ++y)
        for (uint32_t x = 0; x < k.w; ++x) img.AlphaSet(x, y, 77);
      ASSERT_TRUE(img.Resample(k.nw, k.nh, mode)) << img.GetLastError();
      ASSERT_EQ(img.GetWidth(), k.nw);
      ASSERT_EQ(img.GetHeight(), k.nh);
      for (uint32_t y = 0; y < k.nh; ++y)
        for (uint32_t x = 0; x < k.nw; ++x) {
          // The fourth argument is the alpha value: GetPixelColor is expected to deliver the
          // resampled alpha plane together with the colour.
          ASSERT_EQ(img.GetPixelColor(x, y), MakeRGB(201, 17, 99, 77)) << mode << " " << k.nw << "x" << k.nh;
        }
    }
}

TEST(PixelOps, ResampleMatchesHandComputedBSplineValues) {
  // Halving [0 0 255 0]: centres at 0.5 and 2.5 take weights 1/48, 23/48, 23/48, 1/48.
  CKitImage a = GreyImage(4, 1, [](uint32_t x, uint32_t) { return x == 2 ? 255 : 0; });
  ASSERT_TRUE(a.Resample(2, 1));
  // Only pixel 2 is lit. It is the outermost tap of the first centre, 255 / 48 = 5.3, and an inner
  // tap of the second, 255 * 23/48 = 122.2.
  EXPECT_EQ(RowValues(a, 0), (std::vector<int>{5, 122}));

  // Doubling [0 255]: centres at -0.25, 0.25, 0.75, 1.25; the taps left of 0 and right of 1
  // repeat the edge pixels (255 * 9/128 = 17.9, 255 * 61/192 = 81.0).
  CKitImage b = GreyImage(2, 1, [](uint32_t x, uint32_t) { return x ? 255 : 0; });
  ASSERT_TRUE(b.Resample(4, 1));
  // The last two values mirror the first two, because the weights add up to 1: 255 - 81 = 174 and
  // 255 - 18 = 237.
  EXPECT_EQ(RowValues(b, 0), (std::vector<int>{18, 81, 174, 237}));

  // The same vertically.
  CKitImage c = GreyImage(1, 2, [](uint32_t, uint32_t y) { return y ? 255 : 0; });
  ASSERT_TRUE(c.Resample(1, 4));
  for (uint32_t y = 0; y < 4; ++y) EXPECT_EQ(c.GetPixelColor(0, y).r, (std::vector<int>{18, 81, 174, 237})[y]);
}

TEST(PixelOps, StrongReductionAveragesInsteadOfAliasing) {
  // Stripes 3 on, 7 off: a plain 4-tap kernel centred at 10i + 4.5 would see only the off
  // part and turn everything black; the stretched kernel stays near the mean (76.5).
  CKitImage img = GreyImage(400, 4, [](uint32_t x, uint32_t) { return x % 10 < 3 ? 255 : 0; });
  ASSERT_TRUE(img.Resample(40, 1));
  const std::vector<int> v = RowValues(img, 0);
  double sum = 0;
  for (int x : v) sum += x;
  EXPECT_NEAR(sum / v.size(), 76.5, 2);
  // The first and last results are left out because their kernels reach past the picture and
  // repeat an edge pixel: column 0 is on and column 399 is off, which pulls them away from the
  // mean.
  for (size_t i = 1; i + 1 < v.size(); ++i) EXPECT_NEAR(v[i], 76.5, 2) << i;
}

TEST(PixelOps, ResampleSameSizeIsANoOpAndBadRequestsFail) {
  CKitImage img;
  ASSERT_TRUE(img.Create(5, 3, 8));
  img.SetPixelIndex(4, 2, 200);
  // Asking for the present size succeeds without touching the pixels, so the picture keeps its 8
  // bits and its indices, whereas a real resample raises it to 24 bits.
  ASSERT_TRUE(img.Resample(5, 3));
  EXPECT_EQ(img.GetBpp(), 8u);
  EXPECT_EQ(img.GetPixelIndex(4, 2), 200);

  struct Bad {
    long w, h;
    int mode;
  } bad[] = {{0, 3, 2}, {5, 0, 2}, {-4, 3, 2}, {5, -1, 2}, {long(kMaxDimension) + 1, 3, 2}, {6, 3, 3}, {6, 3, -1}};
  // The cases with a bad mode ask for 6 x 3 rather than 5 x 3, so the shortcut for an unchanged
  // size cannot hide the mode check.
  for (const Bad& b : bad) {
    // Clearing the message makes the check below prove that this request set one, not an earlier
    // request in the loop.
    img.SetLastError("");
    EXPECT_FALSE(img.Resample(b.w, b.h, b.mode)) << b.w << "x" << b.h << " mode " << b.mode;
    EXPECT_FALSE(img.GetLastError().empty());
    EXPECT_EQ(img.GetWidth(), 5u);
    EXPECT_EQ(img.GetBpp(), 8u);
  }
  // 100 x 100 pixels need far more than 1000 bytes, so the request fails on the memory limit
  // although its dimensions are valid.
  img.SetMaxPixelBytes(1000);
  EXPECT_FALSE(img.Resample(100, 100));
  CKitImage empty;
  EXPECT_FALSE(empty.Resample(4, 4));
}

TEST(PixelOps, ResampleRaisesPaletteImagesAndResamplesAlpha) {
  for (uint32_t bpp : {1u, 4u, 8u}) {
    CKitImage img;
    ASSERT_TRUE(img.Create(6, 4, bpp));
    img.SetPaletteColor(1, MakeRGB(200, 40, 10));
    img.SetTransIndex(1);
    // The right half gets index 1 and stays opaque, while the left half keeps index 0 and gets
    // alpha 0 below. Colour and alpha therefore change at the same column.
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 3; x < 6; ++x) img.SetPixelIndex(x, y, 1);
    ASSERT_TRUE(img.AlphaCreate());
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 3; ++x) img.AlphaSet(x, y, 0);
    ASSERT_TRUE(img.Resample(12, 8)) << bpp;
    EXPECT_EQ(img.GetBpp(), 24u);
    EXPECT_EQ(img.GetNumColors(), 0u);
    EXPECT_EQ(img.GetTransIndex(), -1);
    // A transparent index means nothing without a palette, so the raised picture must carry the
    // colour of that entry instead.
    ASSERT_TRUE(img.HasTransColor());
    EXPECT_EQ(img.GetTransColor(), MakeRGB(200, 40, 10));
    // Far from the boundary the colours and alpha are the flat values.
    EXPECT_EQ(img.GetPixelColor(0, 0), MakeRGB(0, 0, 0, 0));
    EXPECT_EQ(img.GetPixelColor(11, 7), MakeRGB(200, 40, 10, 255));
  }
}

// Grey pictures stay grey: resampled as one plane into the identity grey ramp, with the
// same values the 24-bit path gives; a grey palette with a transparent index goes to 24 bits.
TEST(PixelOps, ResampleKeepsGreyPicturesGrey) {
  struct Case {
    const char* what;
    uint32_t bpp;
    std::vector<RGBQuad> palette;
  } cases[] = {
      {"8-bit ramp", 8, {}},
      {"black and white", 1, {MakeRGB(0, 0, 0), MakeRGB(255, 255, 255)}},
      {"4-bit greys out of order", 4, {MakeRGB(255, 255, 255), MakeRGB(0, 0, 0), MakeRGB(90, 90, 90)}},
  };
  for (const Case& c : cases) {
    CKitImage img;
    ASSERT_TRUE(img.Create(9, 7, c.bpp));
    if (c.palette.empty())
      for (uint32_t i = 0; i < 256; ++i) img.SetPaletteColor(i, MakeRGB(uint8_t(i), uint8_t(i), uint8_t(i)));
    for (uint32_t i = 0; i < c.palette.size(); ++i) img.SetPaletteColor(i, c.palette[i]);
    const uint32_t colours = c.palette.empty() ? 256 : uint32_t(c.palette.size());
    for (uint32_t y = 0; y < 7; ++y)
      for (uint32_t x = 0; x < 9; ++x) img.SetPixelIndex(x, y, uint8_t((x * 37 + y * 11) % colours));
    CKitImage rgb;
    ASSERT_TRUE(rgb.Copy(img) && rgb.IncreaseBpp(24));
    ASSERT_TRUE(img.Resample(5, 4)) << c.what;
    ASSERT_TRUE(rgb.Resample(5, 4));
    EXPECT_EQ(img.GetBpp(), 8u) << c.what;
    ASSERT_EQ(img.GetNumColors(), 256u) << c.what;
    for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(img.GetPaletteColor(i), MakeRGB(uint8_t(i), uint8_t(i), uint8_t(i)));
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 5; ++x) EXPECT_EQ(img.GetPixelColor(x, y), rgb.GetPixelColor(x, y)) << c.what;
  }
  CKitImage keyed;
  ASSERT_TRUE(keyed.Create(6, 4, 8));
  for (uint32_t i = 0; i < 256; ++i) keyed.SetPaletteColor(i, MakeRGB(uint8_t(i), uint8_t(i), uint8_t(i)));
  keyed.SetTransIndex(0);
  ASSERT_TRUE(keyed.Resample(3, 2));
  EXPECT_EQ(keyed.GetBpp(), 24u);
  EXPECT_TRUE(keyed.HasTransColor());
}

TEST(PixelOps, ExpandCentresWithTheOddPixelRightAndDown) {
  struct Case {
    uint32_t w, h;
    long nw, nh;
    // Where the source's top left pixel must land: half the added size, rounded down. Going from 3
    // to 4 columns gives left 0 and puts the extra column on the right; going from 3 to 5 rows
    // gives top 1.
    uint32_t left, top;
  } cases[] = {{3, 3, 6, 6, 1, 1}, {3, 3, 4, 5, 0, 1}, {2, 2, 5, 5, 1, 1}, {1, 1, 2, 2, 0, 0},
               {4, 2, 4, 3, 0, 0}, {4, 2, 7, 2, 1, 0}, {640, 480, 641, 600, 0, 60}};
  const RGBQuad canvas = MakeRGB(1, 2, 3);
  for (const Case& c : cases) {
    CKitImage img = Uniform(c.w, c.h, MakeRGB(250, 250, 250));
    // One marked corner shows that the picture was moved without being mirrored or turned, which a
    // uniform block could not reveal.
    img.SetPixelColor(0, 0, MakeRGB(9, 9, 9));
    ASSERT_TRUE(img.Expand(c.nw, c.nh, canvas));
    ASSERT_EQ(img.GetWidth(), uint32_t(c.nw));
    ASSERT_EQ(img.GetHeight(), uint32_t(c.nh));
    uint32_t inside = 0;
    for (uint32_t y = 0; y < c.nh; ++y)
      for (uint32_t x = 0; x < c.nw; ++x) {
        const bool in = x >= c.left && x < c.left + c.w && y >= c.top && y < c.top + c.h;
        const RGBQuad p = img.GetPixelColor(x, y);
        if (in) ++inside;
        // Checks both directions at once: outside the expected rectangle there is only canvas, and
        // inside it no canvas. This works because neither picture colour equals the canvas colour.
        ASSERT_EQ(p == canvas, !in) << c.nw << "x" << c.nh << " at " << x << "," << y;
      }
    EXPECT_EQ(inside, c.w * c.h);
    EXPECT_EQ(img.GetPixelColor(c.left, c.top), MakeRGB(9, 9, 9));
  }
}

TEST(PixelOps, ExpandRefusesASmallerCanvas) {
  CKitImage img = Uniform(4, 4, MakeRGB(1, 1, 1));
  // One side that is too small is enough for a refusal, even when the other side would grow.
  for (auto [w, h] : {std::pair<long, long>{3, 10}, {10, 3}, {0, 0}, {-5, 4}, {long(kMaxDimension) + 1, 4}}) {
    img.SetLastError("");
    EXPECT_FALSE(img.Expand(w, h, RGBQuad{})) << w << "x" << h;
    EXPECT_FALSE(img.GetLastError().empty());
    EXPECT_EQ(img.GetWidth(), 4u);
  }
  // An unchanged size is the smallest canvas accepted.
  EXPECT_TRUE(img.Expand(4, 4, RGBQuad{}));
}

TEST(PixelOps, ExpandOnPaletteImagesAndAlpha) {
  const RGBQuad grey = MakeRGB(200, 200, 200);
  // Colour present (the transparent entry with the same colour is passed over).
  CKitImage a;
  ASSERT_TRUE(a.Create(3, 3, 4));
  a.SetPaletteColor(2, grey);
  a.SetPaletteColor(7, grey);
  // Entries 2 and 7 share the canvas colour, but filling the border with entry 2 would make it
  // transparent, so 7 is expected below.
  a.SetTransIndex(2);
  a.SetPixelIndex(1, 1, 5);
  ASSERT_TRUE(a.AlphaCreate());
  a.AlphaSet(0, 0, 10);
  ASSERT_TRUE(a.Expand(6, 5, grey));
  EXPECT_EQ(a.GetBpp(), 4u);
  EXPECT_EQ(a.GetPixelIndex(0, 0), 7);
  EXPECT_EQ(a.GetPixelIndex(5, 4), 7);
  EXPECT_EQ(a.GetPixelIndex(2, 2), 5);  // source (1, 1) at left 1, top 1
  // The alpha plane shifts with the pixels, so source (0, 0) arrives at (1, 1), and the added
  // border is opaque.
  EXPECT_EQ(a.AlphaGet(1, 1), 10);
  EXPECT_EQ(a.AlphaGet(0, 0), 255);
  EXPECT_EQ(a.AlphaGet(5, 4), 255);

  // Room in the palette: the colour is appended.
  CKitImage b;
  ASSERT_TRUE(b.Create(3, 3, 8));
  // Two entries in an 8-bit picture leave slots free, so the canvas colour can become entry 2
  // without a change of depth.
  b.SetPalette({MakeRGB(0, 0, 0), MakeRGB(255, 255, 255)});
  b.SetPixelIndex(0, 0, 1);
  ASSERT_TRUE(b.Expand(5, 5, grey));
  EXPECT_EQ(b.GetBpp(), 8u);
  ASSERT_EQ(b.GetNumColors(), 3u);
  EXPECT_EQ(b.GetPaletteColor(2), grey);
  EXPECT_EQ(b.GetPixelIndex(0, 0), 2);
  EXPECT_EQ(b.GetPixelIndex(1, 1), 1);

  // Full palette without the colour: raised to 24 bits.
  CKitImage c;
  // One bit allows two entries and both are taken, so grey cannot be added. The 11 x 3 canvas puts
  // the picture at left 1, top 1, which moves the white pixel from (8, 0) to (9, 1).
  ASSERT_TRUE(c.Create(9, 1, 1));
  c.SetPixelIndex(8, 0, 1);
  ASSERT_TRUE(c.Expand(11, 3, grey));
  EXPECT_EQ(c.GetBpp(), 24u);
  EXPECT_EQ(c.GetPixelColor(0, 0), grey);
  EXPECT_EQ(c.GetPixelColor(9, 1), MakeRGB(255, 255, 255));
  EXPECT_EQ(c.GetPixelColor(8, 1), MakeRGB(0, 0, 0));
}

TEST(PixelOps, ThumbnailFitsKeepingAspectAndNeverEnlarges) {
  struct Case {
    uint32_t w, h, boxW, boxH, fitW, fitH;
    uint32_t fullW = 0, fullH = 0;  // the picture a reduced decode stands for
  } cases[] = {
      {640, 480, 100, 80, 100, 75},   // landscape
      {480, 640, 100, 80, 60, 80},    // portrait
      {300, 200, 100, 80, 100, 67},   // 66.7 rounds up
      {200, 160, 100, 80, 100, 80},   // exact aspect
      {60, 40, 100, 80, 60, 40},      // smaller than the box: only centred
      {100, 80, 100, 80, 100, 80},    // same size
      {1000, 1, 100, 80, 100, 1},     // height stays 1: bilinear along one side
      {1, 1000, 100, 80, 1, 80},      // width would round to 0
      {101, 80, 100, 80, 100, 79},
      // An eighth-scale decode of 1001 x 665 (66.4 high) is 126 x 84 (66.7 high): the
      // full picture's size decides.
      {126, 84, 100, 80, 100, 66, 1001, 665},
      {126, 84, 100, 80, 100, 67},
  };
  const RGBQuad red = MakeRGB(255, 0, 0), canvas = MakeRGB(200, 200, 200);
  for (const Case& c : cases) {
    CKitImage img = Uniform(c.w, c.h, red);
    ASSERT_TRUE(img.Thumbnail(c.boxW, c.boxH, canvas, c.fullW, c.fullH));
    ASSERT_EQ(img.GetWidth(), c.boxW);
    ASSERT_EQ(img.GetHeight(), c.boxH);
    // The minima start at the box size and the maxima at 0, so the first red pixel sets all four
    // and the scan ends with the bounding box of the fitted picture.
    uint32_t minX = c.boxW, maxX = 0, minY = c.boxH, maxY = 0, count = 0;
    for (uint32_t y = 0; y < c.boxH; ++y)
      for (uint32_t x = 0; x < c.boxW; ++x) {
        const RGBQuad p = img.GetPixelColor(x, y);
        if (p == canvas) continue;
        // Reducing a uniform picture must not blend in the canvas at its rim, so each pixel is
        // exactly red or exactly canvas.
        ASSERT_EQ(p, red);
        minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
        ++count;
      }
    EXPECT_EQ(maxX - minX + 1, c.fitW) << c.w << "x" << c.h;
    EXPECT_EQ(maxY - minY + 1, c.fitH) << c.w << "x" << c.h;
    // The bounding box alone would accept holes; a matching count shows that the rectangle is
    // filled.
    EXPECT_EQ(count, c.fitW * c.fitH);
    // Centring rounds down as in Expand: a height of 75 in a box of 80 starts at row 2 and leaves
    // three canvas rows below.
    EXPECT_EQ(minX, (c.boxW - c.fitW) / 2);
    EXPECT_EQ(minY, (c.boxH - c.fitH) / 2);
  }
}

TEST(PixelOps, ThumbnailAveragesAndRaisesPaletteImages) {
  // 2x2 blocks of 0 and 255 shrink by 2 to their exact means.
  CKitImage img = GreyImage(8, 4, [](uint32_t x, uint32_t y) { return (x + y) % 2 ? 255 : 0; });
  ASSERT_TRUE(img.Thumbnail(4, 2, RGBQuad{}));
  // Each block holds two pixels of 0 and two of 255; the mean of 127.5 rounds up to 128.
  for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(img.GetPixelColor(x, 1).g, 128);

  CKitImage pal;
  ASSERT_TRUE(pal.Create(10, 10, 8));
  // The picture is smaller than the box, so it is only centred, with its corner at (5, 5), yet it
  // is still raised to 24 bits.
  ASSERT_TRUE(pal.Thumbnail(20, 20, MakeRGB(1, 2, 3)));
  EXPECT_EQ(pal.GetBpp(), 24u);
  EXPECT_EQ(pal.GetPixelColor(0, 0), MakeRGB(1, 2, 3));
  EXPECT_EQ(pal.GetPixelColor(5, 5), MakeRGB(0, 0, 0));
  EXPECT_FALSE(pal.Thumbnail(0, 20, RGBQuad{}));
}

// Rows long enough for the resampler's eight-sample loops and their tails, and more taps
// than one pass of its vertical sums takes: shrinking 6 times by area average gives each
// 6 x 6 block's mean, from a 24-bit picture (rows summed four at a time) and from the same
// picture with a palette (rows converted, and summed, one at a time) alike.
TEST(PixelOps, AreaAverageOfWideRowsIsEachBlocksMean) {
  const uint32_t w = 174, h = 96, f = 6;  // 522 samples a row: 65 passes of 8 and 2 left
  std::mt19937 rng(7);
  CKitImage rgb, pal;
  ASSERT_TRUE(rgb.Create(w, h, 24));
  ASSERT_TRUE(pal.Create(w, h, 8));
  for (uint32_t i = 0; i < 256; ++i)
    pal.SetPaletteColor(i, MakeRGB(uint8_t(rng()), uint8_t(rng()), uint8_t(rng())));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t k = uint8_t(rng());
      pal.SetPixelIndex(x, y, k);
      rgb.SetPixelColor(x, y, pal.GetPaletteColor(k));
    }
  const CKitImage source = rgb;
  ASSERT_TRUE(rgb.Thumbnail(w / f, h / f, RGBQuad{}));
  ASSERT_TRUE(pal.Thumbnail(w / f, h / f, RGBQuad{}));
  ASSERT_EQ(rgb.GetWidth(), w / f);
  int worst = 0;
  for (uint32_t y = 0; y < h / f; ++y)
    for (uint32_t x = 0; x < w / f; ++x) {
      int sum[3] = {};
      for (uint32_t j = 0; j < f; ++j)
        for (uint32_t i = 0; i < f; ++i) {
          const RGBQuad c = source.GetPixelColor(x * f + i, y * f + j);
          sum[0] += c.r;
          sum[1] += c.g;
          sum[2] += c.b;
        }
      for (const CKitImage* out : {&rgb, &pal}) {
        const RGBQuad c = out->GetPixelColor(x, y);
        const int got[3] = {c.r, c.g, c.b};
        for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(got[k] * int(f * f) - sum[k]));
      }
    }
  // The mean rounded: at most half a level off, and a hair more where float sums meet .5.
  EXPECT_LE(worst, int(f * f) / 2 + 1);
}

TEST(PixelOps, DecreaseBppIsTheExactNearestWithLowestIndexOnTies) {
  // The fixed seed makes a failing round repeatable from run to run.
  std::mt19937 rng(12345);
  // Draws a multiple of step from 0 to 255, with the top one capped: step 32 gives 0, 32 ... 224,
  // and 256 becomes 255.
  auto byte = [&](int step) { return uint8_t(std::min(255, int(rng() % (256 / step + 1)) * step)); };
  for (int round = 0; round < 24; ++round) {
    const uint32_t bpp = round % 3 == 0 ? 1 : round % 3 == 1 ? 4 : 8;
    // Between one entry and a full palette, so the search is also tested with a single candidate
    // and with unused slots.
    const uint32_t colors = 1 + rng() % (1u << bpp);
    // Coarse palette values and repeated entries make ties common.
    const int palStep = round % 2 ? 32 : 1;
    std::vector<RGBQuad> pal(colors);
    for (RGBQuad& p : pal) p = MakeRGB(byte(palStep), byte(palStep), byte(palStep));
    // Repeats an earlier entry at the end of the palette. The copy must never be chosen, since the
    // lower index wins ties.
    if (colors > 2) pal[colors - 1] = pal[rng() % (colors - 1)];
    const uint32_t w = 67, h = 31;
    CKitImage img;
    ASSERT_TRUE(img.Create(w, h, 24));
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) img.SetPixelColor(x, y, MakeRGB(byte(16), byte(1), byte(16)));
    // The reference needs the true colours, which are lost once the picture holds indices.
    const CKitImage before = img;
    ASSERT_TRUE(img.DecreaseBpp(bpp, false, pal.data(), colors));
    ASSERT_EQ(img.GetBpp(), bpp);
    ASSERT_EQ(img.GetNumColors(), colors);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        ASSERT_EQ(img.GetPixelIndex(x, y), ReferenceNearest(pal, before.GetPixelColor(x, y)))
            << "round " << round << " at " << x << "," << y;
  }
}

// The octree palette of a photo: 256 entries crowded round a few colours, the unused tail
// left black. A picture of some 300,000 pixels drifting through those colours, many
// repeated (the remembered answers of earlier searches serve again, and slots are taken
// over by other colours), maps to the brute-force nearest entry at every pixel.
TEST(PixelOps, DecreaseBppToACrowdedPaletteIsTheExactNearest) {
  std::mt19937 rng(99);
  std::vector<RGBQuad> pal(256);
  const RGBQuad centres[] = {MakeRGB(200, 150, 120), MakeRGB(40, 60, 30), MakeRGB(90, 140, 220), MakeRGB(128, 128, 128)};
  for (size_t i = 0; i < 230; ++i) {
    const RGBQuad c = centres[i % 4];
    auto near = [&](uint8_t v) { return uint8_t(std::clamp(int(v) + int(rng() % 25) - 12, 0, 255)); };
    pal[i] = MakeRGB(near(c.r), near(c.g), near(c.b));
  }
  pal[230] = pal[17];  // a repeated entry: the lower index wins
  const uint32_t w = 640, h = 480;
  CKitImage img;
  ASSERT_TRUE(img.Create(w, h, 24));
  int r = 128, g = 128, b = 128;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      auto step = [&](int& v) { v = std::clamp(v + int(rng() % 9) - 4, 0, 255); };
      step(r), step(g), step(b);
      if (rng() % 50 == 0) r = int(rng() % 256), g = int(rng() % 256), b = int(rng() % 256);
      img.SetPixelColor(x, y, MakeRGB(uint8_t(r), uint8_t(g), uint8_t(b)));
    }
  const CKitImage before = img;
  ASSERT_TRUE(img.DecreaseBpp(8, false, pal.data(), 256));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      ASSERT_EQ(img.GetPixelIndex(x, y), ReferenceNearest(pal, before.GetPixelColor(x, y))) << x << "," << y;
}

// Floyd-Steinberg keeps a region's mean colour where the nearest colour alone bands it;
// colours the palette holds, and the transparent colour, map exactly.
TEST(PixelOps, DecreaseBppDithersWhenAsked) {
  const RGBQuad bw[] = {MakeRGB(0, 0, 0), MakeRGB(255, 255, 255)};
  for (const int level : {40, 100, 128, 200}) {
    CKitImage plain = Uniform(64, 64, MakeRGB(uint8_t(level), uint8_t(level), uint8_t(level)));
    CKitImage dithered = plain;
    ASSERT_TRUE(plain.DecreaseBpp(1, false, bw, 2));
    ASSERT_TRUE(dithered.DecreaseBpp(1, true, bw, 2));
    double plainSum = 0, ditherSum = 0;
    for (uint32_t y = 0; y < 64; ++y)
      for (uint32_t x = 0; x < 64; ++x) {
        plainSum += plain.GetPixelColor(x, y).r;
        ditherSum += dithered.GetPixelColor(x, y).r;
      }
    EXPECT_NEAR(ditherSum / 4096, level, 2.0) << level;
    EXPECT_NEAR(plainSum / 4096, level < 128 ? 0 : 255, 0.0) << level;
  }
  // A picture of the palette's own colours, with a transparent colour among them.
  const RGBQuad four[] = {MakeRGB(0, 0, 0), MakeRGB(255, 0, 0), MakeRGB(0, 0, 255), MakeRGB(250, 250, 250)};
  CKitImage exact;
  ASSERT_TRUE(exact.Create(20, 10, 24));
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 20; ++x) exact.SetPixelColor(x, y, four[(x * 3 + y) % 4]);
  exact.SetTransColor(four[3]);
  CKitImage reference = exact;
  ASSERT_TRUE(exact.DecreaseBpp(8, true, four, 4));
  ASSERT_TRUE(reference.DecreaseBpp(8, false, four, 4));
  EXPECT_EQ(exact.GetTransIndex(), 3);
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 20; ++x) ASSERT_EQ(exact.GetPixelIndex(x, y), reference.GetPixelIndex(x, y));
  // Next to the key, a colour between two entries still dithers, the key pixels stay keys.
  CKitImage keyed = Uniform(32, 8, MakeRGB(128, 0, 128));
  for (uint32_t y = 0; y < 8; ++y) keyed.SetPixelColor(0, y, four[3]);
  keyed.SetTransColor(four[3]);
  ASSERT_TRUE(keyed.DecreaseBpp(8, true, four, 4));
  std::set<int> used;
  for (uint32_t y = 0; y < 8; ++y) {
    EXPECT_EQ(keyed.GetPixelIndex(0, y), 3);
    for (uint32_t x = 1; x < 32; ++x) used.insert(keyed.GetPixelIndex(x, y));
  }
  EXPECT_TRUE(used.count(1) && used.count(2)) << "red and blue in turn";
  EXPECT_FALSE(used.count(3)) << "never the key";
}

TEST(PixelOps, DecreaseBppFromAPaletteImageAndTransparency) {
  std::mt19937 rng(7);
  CKitImage img;
  ASSERT_TRUE(img.Create(40, 3, 8));
  std::vector<RGBQuad> src(256);
  for (RGBQuad& p : src) p = MakeRGB(uint8_t(rng()), uint8_t(rng()), uint8_t(rng()));
  img.SetPalette(src);
  for (uint32_t x = 0; x < 40; ++x) img.SetPixelIndex(x, 1, uint8_t(rng()));
  // Uses the index of a pixel in the filled row, so the transparent entry is one that the picture
  // really shows.
  img.SetTransIndex(img.GetPixelIndex(5, 1));
  const CKitImage before = img;
  std::vector<RGBQuad> pal(16);
  for (RGBQuad& p : pal) p = MakeRGB(uint8_t(rng()), uint8_t(rng()), uint8_t(rng()));
  ASSERT_TRUE(img.DecreaseBpp(4, false, pal.data(), 16));
  for (uint32_t x = 0; x < 40; ++x) EXPECT_EQ(img.GetPixelIndex(x, 1), ReferenceNearest(pal, before.GetPixelColor(x, 1)));
  // The transparent index has to follow its colour: the old entry's colour is matched against the
  // new palette in the same way as a pixel.
  EXPECT_EQ(img.GetTransIndex(), ReferenceNearest(pal, src[before.GetTransIndex()]));

  CKitImage rgb = Uniform(2, 2, MakeRGB(10, 10, 10));
  rgb.SetTransColor(MakeRGB(250, 250, 250));
  const RGBQuad bw[] = {MakeRGB(0, 0, 0), MakeRGB(255, 255, 255)};
  ASSERT_TRUE(rgb.DecreaseBpp(1, false, bw, 2));
  // The key colour 250 is at squared distance 75 from white and 187500 from black, so it maps to
  // entry 1.
  EXPECT_EQ(rgb.GetTransIndex(), 1);

  // Bad requests leave the image as it was.
  CKitImage keep = Uniform(2, 2, MakeRGB(10, 10, 10));
  // A missing palette, a count of zero and a target of 24 bits are each refused.
  EXPECT_FALSE(keep.DecreaseBpp(8, false, nullptr, 256));
  EXPECT_FALSE(keep.DecreaseBpp(8, false, bw, 0));
  EXPECT_FALSE(keep.DecreaseBpp(24, false, bw, 2));
  EXPECT_EQ(keep.GetBpp(), 24u);
  EXPECT_EQ(keep.GetPixelColor(1, 1), MakeRGB(10, 10, 10));
}

}  // namespace

// --- orientation ------------------------------------------------------------------------

namespace {

// The picture as letters, one per pixel: palette images by index, 24-bit ones by red.
std::string OrientLetters(const CKitImage& img) {
  std::string s;
  for (uint32_t y = 0; y < img.GetHeight(); ++y) {
    if (y) s += '/';
    // Value 0 becomes 'a', so the result is readable for small values only; the callers use 3 x 2
    // pictures with values 0 to 5.
    for (uint32_t x = 0; x < img.GetWidth(); ++x)
      s += char('a' + (img.GetBpp() == 24 ? img.GetPixelColor(long(x), long(y)).r : img.GetPixelIndex(long(x), long(y))));
  }
  return s;
}

// A w x h picture whose pixel values run 0, 1, 2 ... along the rows (modulo the depth),
// or without any symmetry when scrambled, with an alpha plane holding the same values on
// 24-bit images.
CKitImage Numbered(uint32_t w, uint32_t h, uint32_t bpp, bool scrambled = false) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, bpp));
  const uint32_t mod = bpp == 24 ? 256 : 1u << bpp;
  if (bpp == 24) {
    EXPECT_TRUE(img.AlphaCreate());
  }
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t n = scrambled ? (x * 7 + y * 13 + x * y + x * x) >> 2 : y * w + x;
      const uint8_t v = uint8_t(n % mod);
      if (bpp == 24) {
        // The channels are derived differently from v, so swapped channels show up: v = 3 gives
        // red 3, green 86 and blue 252.
        img.SetPixelColor(long(x), long(y), MakeRGB(v, uint8_t(v ^ 0x55), uint8_t(255 - v)));
        img.AlphaSet(long(x), long(y), v);
      } else {
        img.SetPixelIndex(long(x), long(y), v);
      }
    }
  return img;
}

// Compares size, depth and the colours shown, not palette indices. Palette, type and transparent
// index are not covered, so tests that care about them check them separately.
bool SamePixels(const CKitImage& a, const CKitImage& b) {
  if (a.GetWidth() != b.GetWidth() || a.GetHeight() != b.GetHeight() || a.GetBpp() != b.GetBpp()) return false;
  for (uint32_t y = 0; y < a.GetHeight(); ++y)
    for (uint32_t x = 0; x < a.GetWidth(); ++x)
      if (a.GetPixelColor(long(x), long(y)) != b.GetPixelColor(long(x), long(y))) return false;
  return true;
}

}  // namespace

TEST(Orient, EveryOrientationOnEveryDepth) {
  // The stored picture "abc/def" (a is top left) and how each orientation shows it.
  const char* expected[9] = {nullptr,   "abc/def",    "cba/fed",    "fed/cba",   "def/abc",
                             "ad/be/cf", "da/eb/fc", "fc/eb/da", "cf/be/ad"};
  for (uint32_t bpp : {1u, 4u, 8u, 24u}) {
    // The table has an unused entry 0, so the orientation number serves directly as its index.
    for (int o = 1; o <= 8; ++o) {
      SCOPED_TRACE(testing::Message() << bpp << " bits, orientation " << o);
      CKitImage img = Numbered(3, 2, bpp);  // one bit holds two values: "aba/bab"
      const CKitImage before = img;
      img.SetTransIndex(bpp == 24 ? -1 : 1);
      img.SetType(7);
      ASSERT_TRUE(img.Orient(o));
      EXPECT_EQ(img.GetBpp(), bpp);
      EXPECT_EQ(img.GetType(), 7);
      EXPECT_EQ(img.GetPalette(), before.GetPalette());
      EXPECT_EQ(img.GetTransIndex(), bpp == 24 ? -1 : 1);
      if (bpp == 1) {
        const std::string want = expected[o];
        std::string mapped;
        // Folds the six letters onto the two values one bit can hold: for orientation 6's
        // neighbour 8, "cf/be/ad" becomes "ab/ba/ab".
        for (char c : want) mapped += c == '/' ? '/' : char('a' + (c - 'a') % 2);
        EXPECT_EQ(OrientLetters(img), mapped);
      } else {
        EXPECT_EQ(OrientLetters(img), expected[o]);
      }
      if (bpp == 24) {
        // The alpha plane turns with the colours.
        for (uint32_t y = 0; y < img.GetHeight(); ++y)
          for (uint32_t x = 0; x < img.GetWidth(); ++x)
            EXPECT_EQ(img.AlphaGet(long(x), long(y)), img.GetPixelColor(long(x), long(y), false).r);
      }
    }
  }
}

TEST(Orient, TurnsComposeOnLargePictures) {
  // Larger than the tiles the transposing turns work in, with odd sizes; every turn undone
  // by its inverse gives back the picture, and two quarter turns are a half turn.
  for (uint32_t bpp : {1u, 4u, 8u, 24u}) {
    SCOPED_TRACE(bpp);
    const CKitImage original = Numbered(131, 70, bpp, true);
    // The mirrorings, the half turn and both transpositions undo themselves; only the quarter
    // turns 6 and 8 need each other.
    const std::pair<int, int> inverse[] = {{2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 8}, {7, 7}, {8, 6}};
    for (auto [turn, back] : inverse) {
      CKitImage img = original;
      ASSERT_TRUE(img.Orient(turn));
      // Orientations 5 to 8 exchange width and height.
      EXPECT_EQ(img.GetWidth(), turn >= 5 ? 70u : 131u);
      // Without this check an Orient that did nothing would pass the round trip. It needs the
      // scrambled pattern, because a symmetric picture could look the same after a mirroring.
      EXPECT_FALSE(SamePixels(img, original)) << turn;
      ASSERT_TRUE(img.Orient(back));
      EXPECT_TRUE(SamePixels(img, original)) << turn << " then " << back;
      if (bpp == 24) {
        EXPECT_TRUE(img.AlphaIsValid());
      }
    }
    CKitImage twice = original, half = original;
    ASSERT_TRUE(twice.Orient(6));
    ASSERT_TRUE(twice.Orient(6));
    ASSERT_TRUE(half.Orient(3));
    EXPECT_TRUE(SamePixels(twice, half));
  }
}

TEST(Orient, RefusesWhatItCannotDo) {
  CKitImage img = Numbered(3, 2, 8);
  for (int bad : {0, 9, -1}) {
    EXPECT_FALSE(img.Orient(bad)) << bad;
    EXPECT_EQ(OrientLetters(img), "abc/def");
  }
  // A turned picture whose padded rows no longer fit the limit stays as it was.
  CKitImage wide;
  // 4000 pixels in one row take exactly 12000 bytes, the whole limit. Turned upright, each row
  // holds 3 bytes of colour, and padding them to 4 already takes 16000. The half turn keeps the
  // shape and therefore still fits.
  wide.SetMaxPixelBytes(3 * 4000);
  ASSERT_TRUE(wide.Create(4000, 1, 24));
  EXPECT_FALSE(wide.Orient(6));
  EXPECT_EQ(wide.GetWidth(), 4000u);
  EXPECT_TRUE(wide.Orient(3));
  CKitImage empty;
  EXPECT_FALSE(empty.Orient(6));
}

// --- cancellation -------------------------------------------------------------------------

// Every pixel operation that polls the cancel flag, on a palette and a true-colour picture.
const std::vector<std::pair<std::string, std::function<bool(CKitImage&)>>>& CancellableOps() {
  // Static, so the lambdas can use it without a capture and the pointer stays valid whenever they
  // are called.
  static const RGBQuad kFour[4] = {MakeRGB(0, 0, 0), MakeRGB(255, 0, 0), MakeRGB(0, 255, 0), MakeRGB(0, 0, 255)};
  static const std::vector<std::pair<std::string, std::function<bool(CKitImage&)>>> ops = {
      {"Resample", [](CKitImage& i) { return i.Resample(50, 70); }},
      {"Expand", [](CKitImage& i) { return i.Expand(90, 64, MakeRGB(1, 2, 3)); }},
      {"Thumbnail shrinking", [](CKitImage& i) { return i.Thumbnail(30, 30, MakeRGB(1, 2, 3)); }},
      {"Thumbnail on a canvas", [](CKitImage& i) { return i.Thumbnail(100, 100, MakeRGB(1, 2, 3)); }},
      {"IncreaseBpp", [](CKitImage& i) { return i.IncreaseBpp(24); }},
      {"DecreaseBpp", [](CKitImage& i) { return i.DecreaseBpp(4, false, kFour, 4); }},
      {"Orient 3", [](CKitImage& i) { return i.Orient(3); }},
      {"Orient 6", [](CKitImage& i) { return i.Orient(6); }},
      {"FlattenOnto", [](CKitImage& i) { return i.FlattenOnto(MakeRGB(9, 8, 7)); }},
  };
  return ops;
}

TEST(PixelOps, RaisedCancelFlagStopsEveryOperationAndLeavesTheImage) {
  for (uint32_t bpp : {8u, 24u}) {
    CKitImage source = Numbered(80, 60, bpp, true);
    if (bpp == 8) {
      // Gives FlattenOnto something to blend on the palette picture too; without transparency it
      // has no work that a raised flag could stop. The 24-bit picture already brings an alpha
      // plane from Numbered.
      ASSERT_TRUE(source.AlphaCreate());
      source.AlphaSet(3, 4, 100);
      source.SetTransIndex(5);
    }
    for (const auto& [name, op] : CancellableOps()) {
      if (name == "IncreaseBpp" && bpp == 24) continue;  // nothing to do there
      SCOPED_TRACE(name + " on " + std::to_string(bpp) + " bits");
      // Declared before the images because these are given the flags' addresses.
      std::atomic<bool> raised{true}, lowered{false};
      CKitImage img = source;
      img.SetCancelFlag(&raised);
      EXPECT_FALSE(op(img));
      // The status code tells a cancelled operation from one that failed for some other reason.
      EXPECT_EQ(img.GetLastStatus().code, kit::StatusCode::Cancelled);
      EXPECT_TRUE(SamePixels(img, source));
      EXPECT_EQ(img.GetPalette(), source.GetPalette());
      EXPECT_EQ(img.GetTransIndex(), source.GetTransIndex());

      // An unraised flag changes nothing: the result is the one without a flag.
      CKitImage flagged = source, plain = source;
      flagged.SetCancelFlag(&lowered);
      ASSERT_TRUE(op(flagged)) << flagged.GetLastError();
      ASSERT_TRUE(op(plain));
      EXPECT_TRUE(SamePixels(flagged, plain));
      // An operation that rebuilds the picture must keep the caller's flag, or later operations
      // could no longer be cancelled.
      EXPECT_EQ(flagged.GetCancelFlag(), &lowered);
    }
  }
}

// --- flattening ---------------------------------------------------------------------------

void SetAlpha(CKitImage& img, const std::vector<uint8_t>& alpha) {
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_TRUE(img.AlphaCreate());
  for (uint32_t i = 0; i < alpha.size(); ++i) img.AlphaSet(long(i % img.GetWidth()), long(i / img.GetWidth()), alpha[i]);
}

// A palette image of w x h with the given entries, indices (row-major), alpha plane (none
// when empty) and transparent index.
CKitImage PaletteOf(uint32_t bpp, const std::vector<RGBQuad>& pal, uint32_t w, const std::vector<uint8_t>& indices,
                    const std::vector<uint8_t>& alpha = {}, int trans = -1) {
  CKitImage img;
  // The number of indices must be a multiple of w, since a leftover would fall on a row below the
  // picture.
  const uint32_t h = uint32_t(indices.size()) / w;
  EXPECT_TRUE(img.Create(w, h, bpp));
  img.SetPalette(pal);
  for (uint32_t i = 0; i < indices.size(); ++i) img.SetPixelIndex(long(i % w), long(i / w), indices[i]);
  if (!alpha.empty()) SetAlpha(img, alpha);
  img.SetTransIndex(trans);
  return img;
}

TEST(PixelOps, FlattenOntoBlendsEveryKindOfTransparency) {
  const RGBQuad bg = MakeRGB(10, 200, 30, 77);  // the fourth byte is ignored
  const RGBQuad red = MakeRGB(255, 0, 0), blue = MakeRGB(0, 0, 255), grey = MakeRGB(100, 100, 100);
  struct Case {
    std::string name;
    CKitImage image;
    // The depth survives when the background can have a palette entry of its own; otherwise, or
    // when partial alpha creates mixed colours, the result has 24 bits.
    uint32_t bppAfter;
  };
  std::vector<Case> cases;
  {
    CKitImage img = Uniform(4, 1, grey);
    img.SetPixelColor(1, 0, red);
    SetAlpha(img, {0, 128, 255, 1});
    cases.push_back({"true colour, graded alpha", img, 24});
  }
  {
    CKitImage img = Uniform(3, 1, grey);
    img.SetPixelColor(0, 0, red);
    img.SetTransColor(red);
    cases.push_back({"true colour, transparent colour", img, 24});
  }
  cases.push_back({"palette, half-transparent alpha",  // the transparent index hides pixel 2 all the same
                   PaletteOf(8, {red, blue, grey}, 4, {0, 1, 2, 1}, {255, 127, 255, 0}, 2), 24});
  // Hidden pixels have a single index here, so no blended colours arise and the picture can stay
  // at 4 bits.
  cases.push_back({"palette, transparent index", PaletteOf(4, {red, blue, grey}, 4, {0, 1, 2, 1}, {}, 1), 4});
  cases.push_back({"palette, binary alpha, spare slot", PaletteOf(8, {red, blue}, 3, {0, 1, 0}, {0, 255, 255}), 8});
  cases.push_back(
      {"full palette holding the background", PaletteOf(1, {red, bg}, 3, {0, 1, 0}, {255, 255, 0}), 1});
  cases.push_back(
      {"full palette, an entry only hidden pixels use", PaletteOf(1, {red, blue}, 3, {0, 1, 1}, {255, 0, 0}), 1});
  // Red is hidden in one pixel and visible in another, so background, red and blue are all needed,
  // one more than two entries can hold.
  cases.push_back(
      {"full palette, every entry visible", PaletteOf(1, {red, blue}, 3, {0, 1, 0}, {0, 255, 255}), 24});

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CKitImage& src = c.image;
    CKitImage img = src;
    ASSERT_TRUE(img.FlattenOnto(bg)) << img.GetLastError();
    EXPECT_EQ(img.GetBpp(), c.bppAfter);
    EXPECT_FALSE(img.AlphaIsValid());
    EXPECT_EQ(img.GetTransIndex(), -1);
    EXPECT_FALSE(img.HasTransColor());
    for (uint32_t y = 0; y < src.GetHeight(); ++y)
      for (uint32_t x = 0; x < src.GetWidth(); ++x) {
        const RGBQuad s = src.GetPixelColor(long(x), long(y), false);
        int a = src.AlphaGet(long(x), long(y));
        // A transparent index or colour hides the pixel completely, whatever the alpha plane says.
        // Where there is no plane, the check relies on AlphaGet giving 255.
        if ((src.GetBpp() <= 8 && src.GetPixelIndex(long(x), long(y)) == src.GetTransIndex()) ||
            (src.HasTransColor() && s == src.GetTransColor()))
          a = 0;
        // Adding 127 rounds to the nearest level. Red 255 over 10 at alpha 128 gives (32640 + 1270
        // + 127) / 255 = 133, while alpha 0 and 255 return background and source exactly.
        auto blend = [&](int v, int b) { return (v * a + b * (255 - a) + 127) / 255; };
        const RGBQuad d = img.GetPixelColor(long(x), long(y), false);
        EXPECT_EQ(d.r, blend(s.r, bg.r)) << x;
        EXPECT_EQ(d.g, blend(s.g, bg.g)) << x;
        EXPECT_EQ(d.b, blend(s.b, bg.b)) << x;
      }
  }

  // Nothing transparent: untouched, whatever the depth.
  for (uint32_t bpp : {4u, 24u}) {
    // The true-colour case starts from 8 bits and is raised below, because Numbered would add an
    // alpha plane at 24 bits and the picture would no longer be free of transparency.
    CKitImage img = Numbered(5, 3, bpp == 24 ? 8 : bpp);
    if (bpp == 24) {
      ASSERT_TRUE(img.IncreaseBpp(24));
    }
    const CKitImage before = img;
    EXPECT_TRUE(img.FlattenOnto(bg));
    EXPECT_TRUE(SamePixels(img, before));
    EXPECT_EQ(img.GetPalette(), before.GetPalette());
  }
  CKitImage empty;
  EXPECT_FALSE(empty.FlattenOnto(bg));
}
