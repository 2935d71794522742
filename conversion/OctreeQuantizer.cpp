/*
 * Reduces an image's colours to a palette by collecting pixels in an octree. Each InsertImage
 * overload brings its source down to InsertRows, which passes every pixel to InsertColor and then
 * calls MergeDeepestNode while there are more leaves than leafLimit. WritePalette reads the
 * finished tree, so it comes after the inserts; several images may be inserted first and then
 * share one palette. The tree, the per-level lists of splittable nodes, the leaf count and the
 * jump table describe the same state and must be changed together.
 */
#include "conversion/OctreeQuantizer.h"

#include <vector>

#include "kit/Bytes.h"

// A node is either a leaf, which holds pixel sums, or an inner node, whose count and sums stay 0
// until a merge turns it into a leaf.
struct COctreeQuantizer::Node {
  int leaf = 0;
  // 64-bit sums: a leaf of a large one-colour image collects more than 2^32 / 255 pixels.
  uint64_t count = 0;
  uint64_t sumRed = 0, sumGreen = 0, sumBlue = 0, sumAlpha = 0;
  std::array<std::unique_ptr<Node>, 8> children;
  // Non-owning link in the list of inner nodes of one level; ownership runs through `children`
  // alone.
  Node* nextSplittable = nullptr;
};

// Fewer than 16 leaves are never asked of the tree: a palette of 2 still collects up to 16, which
// WritePalette then averages down. Depth stops at 8 because a channel has 8 bits, one used per
// level.
COctreeQuantizer::COctreeQuantizer(unsigned paletteSize_, unsigned depth_)
    : leafLimit(paletteSize_ < 16 ? 16 : paletteSize_),
      paletteSize(paletteSize_),
      depth(depth_ >= 8 ? 8 : depth_) {}

// Children are released depth first by their owners; the tree is at most nine levels
// deep, so the recursion stays shallow.
COctreeQuantizer::~COctreeQuantizer() = default;

void COctreeQuantizer::InsertColor(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::unique_ptr<Node>* slot = &root;
  unsigned level = 0;
  // The walk starts where it ended or passed level kJumpLevel before for the same top bits,
  // unless a merge above that level has reshaped the tree since.
  Jump* record = nullptr;
  if (depth >= kJumpLevel) {
    constexpr unsigned drop = 8 - kJumpLevel;
    // The index packs the top kJumpLevel bits of red, green and blue, exactly the bits that choose
    // the path down to that level.
    Jump& jump = jumps_[uint32_t(r >> drop) << (2 * kJumpLevel) | uint32_t(g >> drop) << kJumpLevel | uint32_t(b >> drop)];
    if (jump.slot && jump.merges == shallowMerges_) {
      slot = jump.slot;
      level = jump.level;
    } else {
      record = &jump;
    }
  }
  for (;; ++level) {
    // Recorded before the slot is filled: the slot's address is what later walks need, and it
    // stays the same once the node is made.
    if (record && level == kJumpLevel) {
      *record = Jump{slot, level, shallowMerges_};
      record = nullptr;
    }
    if (!*slot) {
      *slot = std::make_unique<Node>();
      Node* n = slot->get();
      if (level == depth) {
        n->leaf = 1;
        ++leaves;
      } else {
        n->nextSplittable = splittable[level];
        splittable[level] = n;
      }
    }
    Node* n = slot->get();
    if (n->leaf) {
      // A merged leaf above kJumpLevel ends the walk early; colours with the same top bits reach
      // this same leaf, so it can be recorded as well.
      if (record) *record = Jump{slot, level, shallowMerges_};
      ++n->count;
      n->sumRed += r;
      n->sumGreen += g;
      n->sumBlue += b;
      n->sumAlpha += a;
      return;
    }
    // One bit of each channel picks the child. For (200, 100, 50), level 0 gives 4 (only red has
    // 0x80) and level 1 gives 6 (red and green have 0x40).
    const unsigned bit = 0x80u >> level;
    const unsigned index = ((r & bit) ? 4u : 0u) + ((g & bit) ? 2u : 0u) + ((b & bit) ? 1u : 0u);
    slot = &n->children[index];
  }
}

bool COctreeQuantizer::MergeDeepestNode() {
  // Nodes at `depth` are leaves from the start, so the deepest one that can be merged sits a level
  // above.
  int level = depth == 0 ? 0 : int(depth) - 1;
  while (level > 0 && !splittable[size_t(level)]) --level;
  Node* n = splittable[size_t(level)];
  if (!n) return false;  // nothing left to merge: the root is already a leaf
  splittable[size_t(level)] = n->nextSplittable;
  n->nextSplittable = nullptr;
  // Such a merge can free the node holding a recorded slot, or make it a leaf with nothing below,
  // so every jump record is made stale. A merge at kJumpLevel or deeper leaves the recorded slots
  // in place.
  if (unsigned(level) < kJumpLevel) ++shallowMerges_;

  uint64_t r = 0, g = 0, b = 0, a = 0;
  unsigned merged = 0;
  for (auto& child : n->children) {
    if (!child) continue;
    // Every deeper level has no splittable node left, so each child is a leaf.
    r += child->sumRed;
    g += child->sumGreen;
    b += child->sumBlue;
    a += child->sumAlpha;
    n->count += child->count;
    child.reset();
    ++merged;
  }
  n->leaf = 1;
  n->sumRed = r;
  n->sumGreen = g;
  n->sumBlue = b;
  n->sumAlpha = a;
  // The children go and their parent becomes one leaf: 17 leaves with 3 merged leave 15. A lone
  // child leaves the count unchanged, which is why the caller loops.
  leaves = leaves + 1 - merged;
  return true;
}

template <class RowAt>
bool COctreeQuantizer::InsertRows(uint32_t width, uint32_t height, uint32_t bpp,
                                  std::span<const RGBQuad> palette, RowAt rowAt) {
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) return false;
  auto enter = [&](uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    InsertColor(r, g, b, a);
    // Merging after each pixel bounds the tree's size whatever the image's, but it makes the
    // result depend on pixel order.
    while (leaves > leafLimit && MergeDeepestNode()) {
    }
  };
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = rowAt(y);
    for (uint32_t x = 0; x < width; ++x) {
      if (bpp == 24) {
        const uint8_t* p = row + size_t(x) * 3;
        // 24-bit pixels are stored blue, green, red; they carry no alpha, so 0 is summed.
        enter(p[2], p[1], p[0], 0);
        continue;
      }
      unsigned index;
      // Packed pixels run from the high bits down: at x = 0 a 4-bit row shifts by 4 and a 1-bit
      // row by 7.
      if (bpp == 8) index = row[x];
      else if (bpp == 4) index = (row[x / 2] >> ((x & 1) ? 0 : 4)) & 0x0F;
      else index = (row[x / 8] >> (7 - (x & 7))) & 1;
      // An index past the palette takes a value-initialised colour instead of reading beyond the
      // table.
      const RGBQuad c = index < palette.size() ? palette[index] : RGBQuad{};
      enter(c.r, c.g, c.b, c.a);
    }
  }
  return true;
}

bool COctreeQuantizer::InsertBits(uint32_t width, uint32_t height, uint32_t bpp, uint64_t stride,
                                  std::span<const RGBQuad> palette, std::span<const uint8_t> bits) {
  // Zero is ruled out before the division, and dividing the size avoids the overflow that stride *
  // height could have. The last row must be present at its full stride too.
  if (stride == 0 || stride < (uint64_t(width) * bpp + 7) / 8 || bits.size() / stride < height) return false;
  return InsertRows(width, height, bpp, palette,
                    [&](uint32_t y) { return bits.data() + size_t(y) * size_t(stride); });
}

bool COctreeQuantizer::InsertImage(const CKitImage& image) {
  if (!image.IsValid()) return false;
  const uint32_t h = image.GetHeight();
  // Bitmap order: the bottom row is stored first.
  return InsertRows(image.GetWidth(), h, image.GetBpp(), image.GetPalette(),
                    [&](uint32_t y) { return image.GetRow(h - 1 - y); });
}

bool COctreeQuantizer::InsertImage(const DibBitmap& dib) {
  if (dib.width <= 0 || dib.height == 0) return false;
  // Negated in 64 bits, because INT32_MIN has no positive counterpart in 32.
  const uint32_t height = uint32_t(dib.height < 0 ? -int64_t(dib.height) : dib.height);
  // Rows are walked in storage order whichever way the bitmap faces.
  return InsertBits(uint32_t(dib.width), height, dib.bitCount, dib.stride, dib.palette, dib.bits);
}

// Reads a header, colour table and pixel rows laid out back to back. The table starts at
// headerSize, so headers longer than 40 bytes are stepped over.
bool COctreeQuantizer::InsertImage(std::span<const uint8_t> packed) {
  kit::ByteReader in(packed);
  const uint32_t headerSize = in.U32LE();
  const int32_t width = int32_t(in.U32LE());
  const int32_t height = int32_t(in.U32LE());
  in.U16LE();  // planes
  const uint32_t bpp = in.U16LE();
  in.Skip(16);  // compression, image size, resolution
  uint32_t clrUsed = in.U32LE();
  if (!in.ok() || headerSize < 40 || width <= 0 || height == 0 || height == INT32_MIN) return false;
  // Depths such as 16 pass here and are refused by InsertRows.
  if (bpp == 0 || bpp > 24) return false;
  // A count of 0 means a full table for the depth, 256 entries at 8 bits.
  if (clrUsed == 0 && bpp <= 8) clrUsed = 1u << bpp;
  if (clrUsed > 256) return false;
  const uint64_t paletteStart = headerSize;
  const uint64_t bitsStart = paletteStart + uint64_t(clrUsed) * 4;
  // Must precede the palette loop, which reads the table without further checks.
  if (bitsStart > packed.size()) return false;
  std::vector<RGBQuad> palette(clrUsed);
  for (uint32_t i = 0; i < clrUsed; ++i) {
    const uint8_t* p = packed.data() + paletteStart + size_t(i) * 4;
    palette[i] = RGBQuad{p[0], p[1], p[2], p[3]};
  }
  // Rows are padded to 4 bytes: 5 pixels of 24 bits take 15 bytes and get a stride of 16.
  const uint64_t stride = ((uint64_t(uint32_t(width)) * bpp + 31) / 32) * 4;
  const uint32_t rows = uint32_t(height < 0 ? -int64_t(height) : height);
  return InsertBits(uint32_t(width), rows, bpp, stride, palette, packed.subspan(size_t(bitsStart)));
}

namespace {

struct LeafColor {
  uint64_t count, r, g, b, a;
};

// Leaves come in child index order, so ones that follow each other tend to be close in colour;
// WritePalette's runs rely on this.
template <class F>
void WalkLeaves(const auto* node, F&& f) {
  if (!node) return;
  if (node->leaf) {
    f(*node);
    return;
  }
  for (const auto& child : node->children) WalkLeaves(child.get(), f);
}

}  // namespace

// The table needs room for paletteSize entries; those without a colour are left untouched. From 16
// entries up, leafLimit equals paletteSize and each leaf can have its own entry.
void COctreeQuantizer::WritePalette(RGBQuad* table) const {
  if (paletteSize > 15) {
    unsigned i = 0;
    WalkLeaves(root.get(), [&](const Node& n) {
      if (i >= paletteSize || n.count == 0) return;
      table[i++] = RGBQuad{uint8_t(n.sumBlue / n.count), uint8_t(n.sumGreen / n.count),
                           uint8_t(n.sumRed / n.count), uint8_t(n.sumAlpha / n.count)};
    });
    return;
  }
  // Small palettes: consecutive runs of leaves, each averaged by pixel count.
  std::vector<LeafColor> leafColors;
  WalkLeaves(root.get(), [&](const Node& n) {
    if (n.count) leafColors.push_back({n.count, n.sumRed, n.sumGreen, n.sumBlue, n.sumAlpha});
  });
  const size_t count = leafColors.size();
  if (count <= paletteSize) {
    for (size_t i = 0; i < count; ++i) {
      const LeafColor& c = leafColors[i];
      table[i] = RGBQuad{uint8_t(c.b / c.count), uint8_t(c.g / c.count), uint8_t(c.r / c.count),
                         uint8_t(c.a / c.count)};
    }
    return;
  }
  for (size_t k = 0; k < paletteSize; ++k) {
    // Integer bounds share the leaves out evenly without gaps: 10 leaves for 4 entries split at 0,
    // 2, 5, 7, 10. With more leaves than entries, no run is empty.
    const size_t from = k * count / paletteSize, to = (k + 1) * count / paletteSize;
    uint64_t n = 0, r = 0, g = 0, b = 0, a = 0;
    for (size_t i = from; i < to; ++i) {
      n += leafColors[i].count;
      r += leafColors[i].r;
      g += leafColors[i].g;
      b += leafColors[i].b;
      a += leafColors[i].a;
    }
    if (n) table[k] = RGBQuad{uint8_t(b / n), uint8_t(g / n), uint8_t(r / n), uint8_t(a / n)};
  }
}
