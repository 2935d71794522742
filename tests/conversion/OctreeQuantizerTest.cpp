/*
 * Checks the palette an octree quantizer builds from a picture: which colours get an entry, how
 * leaves are averaged and in what order entries come out. A test inserts a picture as a bitmap, as
 * packed bytes or as the image object, then has WritePalette fill a table. Small pictures are
 * compared with values worked out by hand, larger random ones with a simple reference tree that
 * must merge by the same rule and see the pixels in the same order. The random generators have
 * fixed seeds, so a failure repeats.
 */
#include "conversion/OctreeQuantizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>

namespace {

// The table has at least 256 entries even for a smaller palette and starts zeroed, so tests can
// compare the tail behind the leaves with RGBQuad{}.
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
      // Red runs from 100 to 138 and blue from 10 to 28, both even, so the one bit that depth 7
      // ignores is 0 throughout. With 200 leaves under the limit of 256 nothing merges, and each
      // average is exact.
      const RGBQuad c = MakeRGB(uint8_t(x * 2 + 100), uint8_t(50), uint8_t(y * 2 + 10));
      img.SetPixelColor(x, y, c);
      wanted.insert({c.r, c.g, c.b});
    }
  const std::vector<RGBQuad> pal = Quantize(img);
  // Compared as sets because entries come in tree order, not in pixel order.
  std::set<std::tuple<int, int, int>> got;
  for (size_t i = 0; i < 200; ++i) got.insert({pal[i].r, pal[i].g, pal[i].b});
  EXPECT_EQ(got, wanted);
  for (size_t i = 200; i < 256; ++i) EXPECT_EQ(pal[i], RGBQuad{}) << i;
}

TEST(OctreeQuantizer, ColoursDifferingInTheLowestBitShareALeafAndAverage) {
  CKitImage img = Image24(2, 2);
  // Each pair of values differs only in bit 0 (10 is 1010, 11 is 1011 in binary), which a tree of
  // depth 7 does not look at.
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
  for (uint32_t y = 0; y < 512; ++y)
    for (uint32_t x = 0; x < 512; ++x)
      img.SetPixelColor(x, y, MakeRGB(uint8_t(x), uint8_t(y), uint8_t((x ^ y) + (x >> 8) * 37)));
  COctreeQuantizer q(256, 7);
  ASSERT_TRUE(q.InsertImage(img.MakeBitmap()));
  EXPECT_LE(q.GetLeafCount(), 256u);
  // Merging one node removes at most 8 leaves and adds 1, so a tree that passes the limit at 257
  // falls no lower than 250. A much smaller count would mean that too much was merged.
  EXPECT_GT(q.GetLeafCount(), 200u);
}

// The plain tree, walked from the root for every pixel: the same rule of merging (the
// newest node of the deepest level with one), leaves in child order.
class PlainOctree {
 public:
  PlainOctree(unsigned size, unsigned depth) : limit_(size < 16 ? 16 : size), depth_(depth) {}
  // Walks down to the pixel's leaf, creating missing nodes, adds the colour there, and only then
  // merges until the limit holds again. Nodes are addressed by index because push_back may move
  // the vector's storage.
  void Insert(uint8_t r, uint8_t g, uint8_t b) {
    int node = 0;
    for (unsigned level = 0; !nodes_[size_t(node)].leaf; ++level) {
      const unsigned bit = 0x80u >> level;
      // One bit of each channel picks the child. For (200, 0, 100) the top bits 1, 0, 0 give child
      // 4, and the next bits 1, 0, 1 give child 5.
      const int i = ((r & bit) ? 4 : 0) + ((g & bit) ? 2 : 0) + ((b & bit) ? 1 : 0);
      if (nodes_[size_t(node)].child[i] < 0) {
        nodes_.push_back(Node{});
        nodes_.back().leaf = level + 1 == depth_;
        nodes_.back().level = level + 1;
        leaves_ += nodes_.back().leaf;
        // Only inner nodes are candidates for merging. Appending keeps each level's list in order
        // of creation, so back() is the newest.
        if (!nodes_.back().leaf) newest_[level + 1].push_back(int(nodes_.size() - 1));
        nodes_[size_t(node)].child[i] = int(nodes_.size() - 1);
      }
      node = nodes_[size_t(node)].child[i];
    }
    Node& leaf = nodes_[size_t(node)];
    leaf.n += 1, leaf.r += r, leaf.g += g, leaf.b += b;
    // A loop, because merging a node with a single child takes one leaf away and adds one, which
    // leaves the count unchanged.
    while (leaves_ > limit_) {
      int level = int(depth_) - 1;
      while (level > 0 && newest_[size_t(level)].empty()) --level;
      if (newest_[size_t(level)].empty()) break;
      Node& m = nodes_[size_t(newest_[size_t(level)].back())];
      newest_[size_t(level)].pop_back();
      // The children are leaves here: an inner child would be listed one level deeper, and that
      // level would have been chosen first. Their sums can therefore simply be added up.
      for (int& c : m.child) {
        if (c < 0) continue;
        const Node& k = nodes_[size_t(c)];
        m.n += k.n, m.r += k.r, m.g += k.g, m.b += k.b;
        c = -1;
        --leaves_;
      }
      // Later pixels on this path now stop here and add to the merged sums, which is why the order
      // of insertion affects the palette.
      m.leaf = true;
      ++leaves_;
    }
  }
  std::vector<RGBQuad> Palette() const {
    std::vector<RGBQuad> out;
    Walk(0, out);
    out.resize(256);
    return out;
  }

 private:
  struct Node {
    bool leaf = false;
    unsigned level = 0;
    uint64_t n = 0, r = 0, g = 0, b = 0;
    int child[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  };
  // Depth first, children 0 to 7, so the palette order follows the interleaved red, green and blue
  // bits.
  void Walk(int i, std::vector<RGBQuad>& out) const {
    const Node& node = nodes_[size_t(i)];
    if (node.leaf) {
      if (node.n) out.push_back(MakeRGB(uint8_t(node.r / node.n), uint8_t(node.g / node.n), uint8_t(node.b / node.n)));
      return;
    }
    for (const int c : node.child)
      if (c >= 0) Walk(c, out);
  }
  // The root is index 0 from the start and is no node's child.
  std::vector<Node> nodes_ = std::vector<Node>(1);
  // One list per level; level 0 begins with the root, so it too can be merged in the end.
  std::vector<int> newest_[9] = {{0}};
  unsigned leaves_ = 0, limit_, depth_;
};

// Photo-like drifts with jumps across the cube, so merges reach the upper levels while
// the walk's shortcuts are in use: the palette is the plain tree's, entry for entry.
TEST(OctreeQuantizer, PaletteIsThePlainTreesWalkedFromTheRoot) {
  for (const auto& [size, depth] : {std::pair{256u, 7u}, std::pair{256u, 4u}, std::pair{64u, 8u}, std::pair{16u, 6u}}) {
    std::mt19937 rng(size + depth);
    CKitImage img = Image24(400, 300);
    int r = 128, g = 128, b = 128;
    for (uint32_t y = 0; y < 300; ++y)
      for (uint32_t x = 0; x < 400; ++x) {
        // Moves a channel by -3 to +3 and keeps it within 0 to 255.
        auto step = [&](int& v) { v = std::clamp(v + int(rng() % 7) - 3, 0, 255); };
        step(r), step(g), step(b);
        if (rng() % 200 == 0) r = int(rng() % 256), g = int(rng() % 256), b = int(rng() % 256);
        img.SetPixelColor(x, y, MakeRGB(uint8_t(r), uint8_t(g), uint8_t(b)));
      }
    PlainOctree plain(size, depth);
    for (uint32_t y = 300; y-- > 0;)  // bitmap order: the bottom row first
      for (uint32_t x = 0; x < 400; ++x) {
        const RGBQuad c = img.GetPixelColor(x, y);
        plain.Insert(c.r, c.g, c.b);
      }
    const std::vector<RGBQuad> expected = plain.Palette();
    COctreeQuantizer q(size, depth);
    ASSERT_TRUE(q.InsertImage(img));
    std::vector<RGBQuad> table(256);
    q.WritePalette(table.data());
    // Only the entries asked for are compared; the table itself is always 256 long.
    for (size_t i = 0; i < size; ++i)
      ASSERT_EQ(table[i], expected[i]) << "size " << size << " depth " << depth << " entry " << i;
  }
}

TEST(OctreeQuantizer, EveryInputFormAgreesAndRowOrderMatters) {
  std::mt19937 rng(7);
  CKitImage img = Image24(40, 2);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 40; ++x) img.SetPixelColor(x, y, MakeRGB(uint8_t(rng()), uint8_t(rng()), uint8_t(rng())));
  CKitImage flipped = Image24(40, 2);
  for (uint32_t x = 0; x < 40; ++x) {
    flipped.SetPixelColor(x, 0, img.GetPixelColor(x, 1));
    flipped.SetPixelColor(x, 1, img.GetPixelColor(x, 0));
  }
  // 80 random colours against a limit of 16 force merges, so a form that read the pixels in
  // another order would show up.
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
  // Nine 4-bit pixels end in the middle of a byte, so the row's last index shares its byte with
  // padding.
  ASSERT_TRUE(img.Create(9, 3, 4));
  img.SetPalette({MakeRGB(200, 0, 0), MakeRGB(0, 0, 200), MakeRGB(0, 200, 0)});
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
  // The true sum is 5,100,000,000. Kept in 32 bits it would wrap to 805,032,704 and average to 40.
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
  ASSERT_TRUE(q.InsertImage(img.MakeBitmap()));
  // Exactly two entries, so WritePalette may write no more than the palette size it was built
  // with.
  RGBQuad table[2] = {};
  q.WritePalette(table);
  EXPECT_EQ(table[0], MakeRGB(0, 0, 50));
  EXPECT_EQ(table[1], MakeRGB(200, 0, 50));
}

TEST(OctreeQuantizer, RejectsMalformedBitmaps) {
  COctreeQuantizer q(256, 7);
  // Half of the 40 bytes of a BITMAPINFOHEADER.
  std::vector<uint8_t> shortHeader(20, 0);
  EXPECT_FALSE(q.InsertImage(shortHeader));
  CKitImage img = Image24(8, 8);
  std::vector<uint8_t> packed = img.MakeBitmap().Packed();
  packed.resize(packed.size() - 1);  // last row cut short
  EXPECT_FALSE(q.InsertImage(packed));
  packed = img.MakeBitmap().Packed();
  // Byte 14 is the low byte of the header's bit count; the packed form starts with that header,
  // without a file header before it.
  packed[14] = 32;  // 32 bits per pixel
  EXPECT_FALSE(q.InsertImage(packed));
}

}  // namespace
