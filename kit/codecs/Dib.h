// Device-independent bitmap reading, shared by the BMP and ICO codecs: the info header in
// all its sizes (OS/2 1.x core, OS/2 2.x, Windows v3 with or without bit-field masks, v4,
// v5), the palette, the pixel rows (uncompressed, bit fields, RLE4, RLE8, OS/2 RLE24) and
// the 1-bit AND mask of icons.
//
// Output follows the kit's layouts: 1, 4 and 8-bit data stay palette images (2-bit data is
// widened to 4 bits with the same index values), 16 and 32-bit data become 24-bit, and an
// alpha channel goes into the alpha plane only when the file really uses it.
//
// Every function bounds-checks its input, checks the image size against the limit before
// allocating, and refuses with a short fixed message. No state; safe on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "kit/Bytes.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"

namespace kit::dib {

enum class Compression { Rgb, Rle8, Rle4, BitFields, Jpeg, Png, Huffman1D, Rle24, Other };

struct InfoHeader {
  uint32_t size = 0;       // bytes of the header itself
  bool core = false;       // OS/2 1.x: 12-byte header, 3-byte palette entries
  int64_t width = 0;
  int64_t height = 0;      // rows, always positive
  bool topDown = false;    // negative height in the file
  uint16_t planes = 0;
  uint16_t bitCount = 0;
  Compression compression = Compression::Rgb;
  uint32_t rawCompression = 0;
  uint32_t sizeImage = 0;
  uint32_t clrUsed = 0;
  // Bit-field masks (red, green, blue, alpha) as the file gives them; all zero when absent.
  uint32_t masks[4] = {0, 0, 0, 0};
  // Bytes that follow the header proper and belong to it (masks of a v3 bit-field file).
  uint32_t extraBytes = 0;
};

// Reads the info header at the reader's position (and the masks that follow a 40-byte
// header with bit-field compression), leaving the reader just after them. Checks the
// fields that every use of the header relies on: sizes, planes, depth, and that the
// compression fits the depth.
Status ReadInfoHeader(ByteReader& r, InfoHeader& h);

// Palette entries the header declares for its depth (0 above 8 bits): biClrUsed capped at
// 2^bitCount, or 2^bitCount when biClrUsed is 0.
uint32_t DeclaredPaletteEntries(const InfoHeader& h);
inline uint32_t PaletteEntryBytes(const InfoHeader& h) { return h.core ? 3 : 4; }

// Reads count palette entries (3 or 4 bytes each); false when the data ends early.
bool ReadPalette(ByteReader& r, uint32_t count, uint32_t entryBytes, std::vector<RGBQuad>& palette);

// Depth of the kit image that DecodePixels makes for the header: 1, 4, 8 or 24.
uint32_t OutputBpp(const InfoHeader& h);

// Bytes of one stored row (padded to 4 bytes) and of the whole uncompressed raster.
uint64_t RowBytes(const InfoHeader& h);

struct PixelResult {
  bool alphaUsed = false;  // the file's alpha channel holds a non-zero value somewhere
};

// Decodes h.height rows of pixels from data (which starts at the first stored row) into a
// new image. Palette entries beyond the given palette read black. For RLE data, pixels the
// stream never writes are index 0. An alpha channel that is used and not entirely opaque
// becomes the alpha plane. Uncompressed data shorter than the raster is refused. A raised
// cancel flag stops the decode between bands of rows with StatusCode::Cancelled and an
// empty image.
Status DecodePixels(const InfoHeader& h, const std::vector<RGBQuad>& palette, Bytes data,
                    uint64_t maxPixelBytes, CKitImage& image, PixelResult* result = nullptr,
                    const std::atomic<bool>* cancel = nullptr);

// Bytes of an icon's AND mask for the image's size (1 bit per pixel, rows padded to 4).
uint64_t AndMaskBytes(uint32_t width, uint32_t height);

// Makes the pixels whose AND-mask bit is set transparent. mask holds AndMaskBytes rows,
// bottom row first unless topDown. 24-bit images get an alpha plane (0 or 255). Palette
// images get a transparent index: an entry no visible pixel uses (the depth is widened,
// 1 -> 4 -> 8 bits, when every entry is taken), given a colour no other entry has so that
// raising the depth later keeps exactly these pixels transparent; an 8-bit image that
// uses all 256 entries gets an alpha plane instead. A mask with no bit set changes nothing.
Status ApplyAndMask(CKitImage& image, Bytes mask, bool topDown);

}  // namespace kit::dib
