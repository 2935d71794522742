/*
 * Feeds small generated images to COctreeQuantizer and checks the palette that comes out. Most
 * tests go through one helper that enters an image as a bitmap and returns the palette table; the
 * others drive the quantizer directly to reach its leaf count, its other input forms or its
 * rejections. An image has to be inserted before the palette is written, because the entries are
 * averages of the colours gathered in the leaves. Expected colours are exact, so rounding and leaf
 * order both matter.
 */
#include "conversion/OctreeQuantizer.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <tuple>

namespace {

// The table never has fewer than 256 entries and starts zeroed, so a caller can compare entries
// past the used ones with RGBQuad{} even for a palette of 16.
std::vector<RGBQuad> Quantize(const CKitImage& img, unsigned paletteSize = 256, unsigned depth = 7) {
  COctreeQuantizer q(paletteSize, depth);
  EXPECT_TRUE(q.InsertImage(img.MakeBitmap()));
  std::vector<RGBQuad> table(paletteSize < 256 ? 256 : paletteSize);
  q.WritePalette(table.data());
  return table;
}

CKitImage Image24(uint32_t w, uint32_t h) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, 24));
  return img;
}

TEST(OctreeQuantizer, DistinctColoursEachGetAnEntryAndTheRestStaysBlack) {
  // 200 colours that differ in their top 7 bits (steps of 2 in blue and red).
  CKitImage img = Image24(20, 10);
  std::set<std::tuple<int, int, int>> wanted;
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 20; ++x) {
      // Red runs from 100 to 138 and blue from 10 to 28, so no cast wraps and the 20 x 10 pixels
      // give 200 different colours.
      const RGBQuad c = MakeRGB(uint8_t(x * 2 + 100), uint8_t(50), uint8_t(y * 2 + 10));
      img.SetPixelColor(x, y, c);
      wanted.insert({c.r, c.g, c.b});
    }
  const std::vector<RGBQuad> pal = Quantize(img);
  std::set<std::tuple<int, int, int>> got;
  for (size_t i = 0; i < 200; ++i) got.insert({pal[i].r, pal[i].g, pal[i].b});
  // Sets are compared because the order of the entries follows the tree, not the pixels.
  EXPECT_EQ(got, wanted);
  for (size_t i = 200; i < 256; ++i) EXPECT_EQ(pal[i], RGBQuad{}) << i;
}

TEST(OctreeQuantizer, ColoursDifferingInTheLowestBitShareALeafAndAverage) {
  CKitImage img = Image24(2, 2);
  img.SetPixelColor(0, 0, MakeRGB(10, 20, 30));
  img.SetPixelColor(1, 0, MakeRGB(11, 21, 31));
  img.SetPixelColor(0, 1, MakeRGB(11, 21, 31));
  img.SetPixelColor(1, 1, MakeRGB(11, 21, 31));
  const std::vector<RGBQuad> pal = Quantize(img);
  EXPECT_EQ(pal[0], MakeRGB(10, 20, 30));  // (10 + 3 * 11) / 4 = 10 by integer division
  EXPECT_EQ(pal[1], RGBQuad{});
}

TEST(OctreeQuantizer, ManyColoursYieldAtMost256Leaves) {
  CKitImage img = Image24(512, 512);
  // Red and green repeat every 256 pixels, but the right half adds 37 to blue, so the picture
  // holds 131072 different colours, far more than the palette can take.
  for (uint32_t y = 0; y < 512; ++y)
    for (uint32_t x = 0; x < 512; ++x)
      img.SetPixelColor(x, y, MakeRGB(uint8_t(x), uint8_t(y), uint8_t((x ^ y) + (x >> 8) * 37)));
  COctreeQuantizer q(256, 7);
  ASSERT_TRUE(q.InsertImage(img.MakeBitmap()));
  EXPECT_LE(q.GetLeafCount(), 256u);
  // The lower bound catches a reduction that merges far more leaves than it has to.
  EXPECT_GT(q.GetLeafCount(), 200u);
}

TEST(OctreeQuantizer, EveryInputFormAgreesAndRowOrderMatters) {
  // The fixed seed repeats the same numbers on each run. Every image compared below is derived
  // from this one picture.
  std::mt19937 rng(7);
  CKitImage img = Image24(40, 2);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 40; ++x) img.SetPixelColor(x, y, MakeRGB(uint8_t(rng()), uint8_t(rng()), uint8_t(rng())));
  CKitImage flipped = Image24(40, 2);
  // Swapping the two rows keeps the same set of pixels, so a different palette can come only from
  // the order of entry.
  for (uint32_t x = 0; x < 40; ++x) {
    flipped.SetPixelColor(x, 0, img.GetPixelColor(x, 1));
    flipped.SetPixelColor(x, 1, img.GetPixelColor(x, 0));
  }
  const std::vector<RGBQuad> a = Quantize(img, 16);
  COctreeQuantizer packed(16, 7);
  ASSERT_TRUE(packed.InsertImage(img.MakeBitmap().Packed()));
  std::vector<RGBQuad> b(256);
  packed.WritePalette(b.data());
  EXPECT_EQ(a, b);
  COctreeQuantizer direct(16, 7);
  ASSERT_TRUE(direct.InsertImage(img));
  std::vector<RGBQuad> c(256);
  direct.WritePalette(c.data());
  EXPECT_EQ(a, c);
  // The same colours entered in the other row order merge other nodes.
  EXPECT_NE(a, Quantize(flipped, 16));
}

TEST(OctreeQuantizer, PaletteImagesEnterTheirPaletteColours) {
  CKitImage img;
  ASSERT_TRUE(img.Create(9, 3, 4));
  img.SetPalette({MakeRGB(200, 0, 0), MakeRGB(0, 0, 200), MakeRGB(0, 200, 0)});
  // The index (x + y) % 3 uses the three set entries and no other of the sixteen that 4 bits
  // allow.
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 9; ++x) img.SetPixelIndex(x, y, uint8_t((x + y) % 3));
  const std::vector<RGBQuad> pal = Quantize(img);
  std::set<std::tuple<int, int, int>> got;
  for (size_t i = 0; i < 3; ++i) got.insert({pal[i].r, pal[i].g, pal[i].b});
  EXPECT_EQ(got, (std::set<std::tuple<int, int, int>>{{200, 0, 0}, {0, 0, 200}, {0, 200, 0}}));
}

TEST(OctreeQuantizer, LargeOneColourImageAveragesWithoutOverflow) {
  // 5000 x 4000 white pixels: 255 x 20 million exceeds 32-bit sums.
  CKitImage img = Image24(5000, 4000);
  for (uint32_t y = 0; y < img.GetHeight(); ++y) std::fill_n(img.GetRow(y), 5000 * 3, uint8_t(255));
  EXPECT_EQ(Quantize(img)[0], MakeRGB(255, 255, 255));
}

TEST(OctreeQuantizer, SmallPalettesAverageConsecutiveLeafRuns) {
  CKitImage img = Image24(4, 1);
  img.SetPixelColor(0, 0, MakeRGB(0, 0, 0));
  img.SetPixelColor(1, 0, MakeRGB(0, 0, 100));
  img.SetPixelColor(2, 0, MakeRGB(200, 0, 0));
  img.SetPixelColor(3, 0, MakeRGB(200, 0, 100));
  // Four leaves into two entries: runs {0, 1} and {2, 3} in tree order.
  COctreeQuantizer q(2, 7);
  // Red 200 has its top bit set and blue 100 has not, so red parts the leaves first: the two
  // without red average to blue 50, the two with red to (200, 0, 50).
  ASSERT_TRUE(q.InsertImage(img.MakeBitmap()));
  RGBQuad table[2] = {};
  q.WritePalette(table);
  EXPECT_EQ(table[0], MakeRGB(0, 0, 50));
  EXPECT_EQ(table[1], MakeRGB(200, 0, 50));
}

TEST(OctreeQuantizer, RejectsMalformedBitmaps) {
  COctreeQuantizer q(256, 7);
  std::vector<uint8_t> shortHeader(20, 0);
  // Twenty bytes are fewer than the 40 of a BITMAPINFOHEADER.
  EXPECT_FALSE(q.InsertImage(shortHeader));
  CKitImage img = Image24(8, 8);
  std::vector<uint8_t> packed = img.MakeBitmap().Packed();
  packed.resize(packed.size() - 1);  // last row cut short
  EXPECT_FALSE(q.InsertImage(packed));
  packed = img.MakeBitmap().Packed();
  // Offset 14 is the bit count, after three 4-byte fields and the 2-byte plane count. The bitmap
  // is packed afresh first, so the depth is the only thing wrong with it.
  packed[14] = 32;  // 32 bits per pixel
  EXPECT_FALSE(q.InsertImage(packed));
}

}  // namespace
