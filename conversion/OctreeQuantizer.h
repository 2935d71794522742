// COctreeQuantizer: builds a palette for one image by octree colour quantization.
//
// Every pixel colour enters a tree whose levels split on successive bits of red, green
// and blue (most significant first). Whenever the tree holds more leaves than allowed,
// the most recently created node of the deepest level that still has splittable nodes is
// merged into one leaf. Each remaining leaf becomes one palette entry, the average of the
// colours it collected.
//
// Call order: construct (paletteSize, depth); InsertImage once (or several times) with a
// bitmap; WritePalette into a zeroed table of paletteSize entries (256 for the converter);
// hand that table to CKitImage::DecreaseBpp. The quantizer owns its nodes; they are freed
// when it is destroyed. One quantizer is used by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kit/KitImage.h"

class COctreeQuantizer {
 public:
  // depth values of 8 and above become 8; leafLimit is paletteSize but at least 16.
  COctreeQuantizer(unsigned paletteSize, unsigned depth);
  ~COctreeQuantizer();
  COctreeQuantizer(const COctreeQuantizer&) = delete;
  COctreeQuantizer& operator=(const COctreeQuantizer&) = delete;

  // Enters every pixel of a device-independent bitmap, rows in storage order (for a
  // bottom-up bitmap the bottom row first), each from left to right. 24-bit pixels enter
  // with alpha 0; 1, 4 and 8-bit pixels enter their palette entry. False for any other
  // depth or a bitmap whose rows or palette are shorter than its header says.
  bool InsertImage(const DibBitmap& dib);
  // The same over a packed bitmap: 40-byte info header, biClrUsed palette entries, rows.
  bool InsertImage(std::span<const uint8_t> packedDib);
  // The same over a kit image, in the order of its bitmap (bottom row first), without
  // making the bitmap copy.
  bool InsertImage(const CKitImage& image);

  // Writes the palette into table (blue, green, red, reserved per entry); entries after
  // the last leaf are left as the caller set them. table must hold paletteSize entries.
  void WritePalette(RGBQuad* table) const;

  unsigned GetLeafCount() const { return leaves; }

 private:
  struct Node;

  template <class RowAt>
  bool InsertRows(uint32_t width, uint32_t height, uint32_t bpp, std::span<const RGBQuad> palette,
                  RowAt rowAt);
  bool InsertBits(uint32_t width, uint32_t height, uint32_t bpp, uint64_t stride,
                  std::span<const RGBQuad> palette, std::span<const uint8_t> bits);
  void InsertColor(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
  bool MergeDeepestNode();  // false when nothing is left to merge

  // Where the walk of colours sharing their top kJumpLevel bits (of each channel) reaches
  // that level, or the shallower leaf it ends in: the slot holding the node, in its parent.
  // Valid while no node above that level has been merged (merges counts those merges).
  static constexpr unsigned kJumpLevel = 4;
  struct Jump {
    std::unique_ptr<Node>* slot = nullptr;
    unsigned level = 0;
    uint64_t merges = 0;
  };

  std::unique_ptr<Node> root;
  std::vector<Jump> jumps_ = std::vector<Jump>(size_t(1) << (3 * kJumpLevel));
  uint64_t shallowMerges_ = 0;
  unsigned leaves = 0;
  std::array<Node*, 9> splittable{};
  unsigned leafLimit;
  unsigned paletteSize;
  unsigned depth;
};
