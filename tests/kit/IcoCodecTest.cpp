/*
 * Checks the kit's ICO and cursor decoding, first on icons built byte by byte in memory, then on
 * corpus files compared with netpbm's reader. DibEntry or the PNG encoder makes the data of one
 * picture, BuildIcon puts such pieces behind a directory, and DecodeFrame decodes one frame of the
 * result. Frame numbers follow the decoder's ranking of the entries it can read, not the directory
 * order. The damage tests overwrite fixed byte offsets, so a change to the layout the builders
 * write, or to the size of the sample entries, moves what those offsets hit.
 */
#include <algorithm>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "kit/Bytes.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "tests/kit/CodecTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::MaxDifference;
using testsupport::Rgba;
using testsupport::ToRgba;


// --- building icons --------------------------------------------------------------------

using PixelFn = std::function<uint32_t(uint32_t x, uint32_t y)>;  // index, or 0xAARRGGBB
using MaskFn = std::function<bool(uint32_t x, uint32_t y)>;

// A BMP-encoded icon entry: 40-byte header with the doubled height, palette, colour rows
// and AND-mask rows, both bottom-up.
std::vector<uint8_t> DibEntry(uint32_t w, uint32_t h, uint16_t bits, const std::vector<RGBQuad>& pal,
                              const PixelFn& pixel, const MaskFn& masked) {
  std::vector<uint8_t> out;
  kit::ByteWriter wr(out);
  // The compression field is the first zero written after the bit count and lies at byte 16 of the
  // entry. The damage tests set that byte to 1 to make an entry undecodable.
  wr.U32LE(40);
  wr.I32LE(int32_t(w));
  // The height covers the colour rows and the mask rows together, so a 16-row picture is written
  // as 32.
  wr.I32LE(int32_t(2 * h));
  wr.U16LE(1);
  wr.U16LE(bits);
  wr.U32LE(0);
  wr.U32LE(0);
  wr.U32LE(0);
  wr.U32LE(0);
  wr.U32LE(uint32_t(pal.size()));
  wr.U32LE(0);
  for (const RGBQuad& q : pal) {
    wr.U8(q.b);
    wr.U8(q.g);
    wr.U8(q.r);
    wr.U8(0);
  }
  // Rows are padded to whole 32-bit words: 17 pixels at 8 bits are 136 bits, and (136 + 31) / 32 *
  // 4 gives 20 bytes.
  const size_t stride = (size_t(w) * bits + 31) / 32 * 4;
  for (uint32_t row = 0; row < h; ++row) {
    // The first row stored is the bottom one, while the callbacks get y counted from the top.
    const uint32_t y = h - 1 - row;
    std::vector<uint8_t> line(stride, 0);
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t v = pixel(x, y);
      if (bits <= 8) {
        // The leftmost pixel takes the highest bits: at 4 bits, x = 0 shifts by 4 and x = 1 by 0,
        // both in byte 0. The index must fit in the depth, or its upper bits spill into the pixel
        // before it.
        line[x * bits / 8] |= uint8_t(v << (8 - bits - (x * bits) % 8));
      } else {
        uint8_t* p = line.data() + size_t(x) * (bits / 8);
        // The 0xAARRGGBB value goes out low byte first, which gives the blue, green, red order of
        // a bitmap. The top byte is stored only at 32 bits, so a 24-bit callback can leave it
        // zero.
        p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16);
        if (bits == 32) p[3] = uint8_t(v >> 24);
      }
    }
    wr.Bytes(line.data(), line.size());
  }
  // The mask has one bit per pixel at any colour depth, with its own padding to 32 bits: 16 and 32
  // pixels both take 4 bytes a row. A set bit hides the pixel.
  const size_t maskStride = (size_t(w) + 31) / 32 * 4;
  for (uint32_t row = 0; row < h; ++row) {
    const uint32_t y = h - 1 - row;
    std::vector<uint8_t> line(maskStride, 0);
    for (uint32_t x = 0; x < w; ++x)
      if (masked(x, y)) line[x / 8] |= uint8_t(0x80 >> (x % 8));
    wr.Bytes(line.data(), line.size());
  }
  return out;
}

// One picture for BuildIcon. The width, height and depth are only what the directory will claim;
// nothing checks them against data, which lets a test pair them with PNG bytes or damaged ones.
struct IconEntry {
  uint32_t w, h;
  uint16_t bits;
  std::vector<uint8_t> data;
};

// Writes the 6-byte header, one 16-byte directory entry per picture, then the picture data in the
// same order without gaps. Type 1 is an icon and 2 a cursor.
std::vector<uint8_t> BuildIcon(const std::vector<IconEntry>& entries, uint16_t type = 1) {
  std::vector<uint8_t> out;
  kit::ByteWriter wr(out);
  wr.U16LE(0);
  wr.U16LE(type);
  wr.U16LE(uint16_t(entries.size()));
  // The data starts right after the directory. For the usual pair of sample entries that is 6 + 32
  // = 38, and the small one takes 40 + 16 + 256 + 64 = 376 bytes, so the large one starts at 414.
  uint32_t offset = uint32_t(6 + 16 * entries.size());
  for (const IconEntry& e : entries) {
    wr.U8(uint8_t(e.w));
    wr.U8(uint8_t(e.h));
    // At 8 bits the count of 256 does not fit in the byte and becomes 0, the same value as for
    // true colour.
    wr.U8(e.bits <= 8 ? uint8_t(1u << e.bits) : 0);
    wr.U8(0);
    // In a cursor these two fields hold the hotspot instead of planes and depth, so they are left
    // at zero.
    wr.U16LE(type == 1 ? 1 : 0);
    wr.U16LE(type == 1 ? e.bits : 0);
    wr.U32LE(uint32_t(e.data.size()));
    wr.U32LE(offset);
    offset += uint32_t(e.data.size());
  }
  for (const IconEntry& e : entries) wr.Bytes(e.data.data(), e.data.size());
  return out;
}

// All four differ, so a wrong index shows up as a wrong colour. Entries using this palette leave
// the indices from 4 up free.
const std::vector<RGBQuad> kFourColours = {MakeRGB(0, 0, 0), MakeRGB(250, 0, 0), MakeRGB(0, 250, 0),
                                           MakeRGB(0, 0, 250)};

// 16x16 8-bit entry using indices 0..3, top-left 4x4 block masked out.
IconEntry SmallPaletteEntry() {
  return {16, 16, 8,
          DibEntry(16, 16, 8, kFourColours, [](uint32_t x, uint32_t y) { return (x + y) % 4; },
                   [](uint32_t x, uint32_t y) { return x < 4 && y < 4; })};
}
// 32x32 24-bit entry, right half masked out.
IconEntry LargeTrueColourEntry() {
  return {32, 32, 24,
          DibEntry(32, 32, 24, {}, [](uint32_t x, uint32_t y) { return (x * 8) << 16 | (y * 8) << 8 | 0x40; },
                   [](uint32_t x, uint32_t) { return x >= 16; })};
}

// The frame has to be chosen before Decode, which reads it from the image. With expectOk false the
// decode must fail, so a call whose result is dropped is still a check.
CKitImage DecodeFrame(const std::vector<uint8_t>& file, int frame, bool expectOk = true) {
  CKitImage img;
  img.SetFrame(frame);
  const bool ok = img.Decode(file, kTypeIco);
  EXPECT_EQ(ok, expectOk) << "frame " << frame << ": " << img.GetLastError();
  return img;
}

// --- entry choice, frames and the mask -----------------------------------------------

TEST(IcoCodec, LargestEntryComesFirstAndFramesCountEntries) {
  // The small entry is put first in the directory, so getting the large one as frame 0 shows that
  // size decides.
  const auto file = BuildIcon({SmallPaletteEntry(), LargeTrueColourEntry()});

  CKitImage big = DecodeFrame(file, 0);
  EXPECT_EQ(big.GetType(), kTypeIco);
  EXPECT_EQ(big.GetNumFrames(), 2);
  ASSERT_EQ(big.GetWidth(), 32u);
  EXPECT_EQ(big.GetBpp(), 24u);
  // True colour: the mask becomes a 0/255 alpha plane.
  ASSERT_TRUE(big.AlphaIsValid());
  EXPECT_EQ(big.AlphaGet(15, 3), 255);
  EXPECT_EQ(big.AlphaGet(16, 3), 0);
  // LargeTrueColourEntry stores x * 8 as red and y * 8 as green, so (2, 5) is 16 and 40.
  EXPECT_EQ(big.GetPixelColor(2, 5, false), MakeRGB(16, 40, 0x40));

  // Palette entry: stays 8-bit, masked pixels take an index no visible pixel uses.
  CKitImage small = DecodeFrame(file, 1);
  EXPECT_EQ(small.GetNumFrames(), 2);
  ASSERT_EQ(small.GetWidth(), 16u);
  EXPECT_EQ(small.GetBpp(), 8u);
  EXPECT_FALSE(small.AlphaIsValid());
  const int trans = small.GetTransIndex();
  // Visible pixels use indices 0 to 3, so the transparent one has to be 4 or higher.
  ASSERT_GE(trans, 4);
  EXPECT_EQ(small.GetPixelIndex(3, 3), trans);
  // (4, 3) is the first pixel right of the masked block and keeps its own index, (4 + 3) % 4 = 3.
  EXPECT_EQ(small.GetPixelIndex(4, 3), 3);
  EXPECT_EQ(small.GetPixelColor(5, 0, false), MakeRGB(250, 0, 0));
  // The transparent entry's colour is unique, so raising the depth keeps exactly the
  // masked pixels transparent.
  for (int i = 0; i < 4; ++i) EXPECT_NE(small.GetPaletteColor(uint32_t(trans)), kFourColours[size_t(i)]);
  ASSERT_TRUE(small.IncreaseBpp(24));
  const Rgba rgba = ToRgba(small);
  EXPECT_EQ(rgba.at(3, 3)[3], 0);
  EXPECT_EQ(rgba.at(4, 3)[3], 255);
  EXPECT_EQ(rgba.at(0, 4)[3], 255);

  // Frames outside the directory fail.
  DecodeFrame(file, 2, false);
  DecodeFrame(file, -1, false);

  // Equal areas: the deeper entry wins, then the directory order.
  const auto same = BuildIcon({SmallPaletteEntry(),
                               {16, 16, 24, DibEntry(16, 16, 24, {}, [](uint32_t, uint32_t) { return 0x123456u; },
                                                     [](uint32_t, uint32_t) { return false; })}});
  // Both entries are 16 x 16 and the 24-bit one is listed second, so directory order alone would
  // have picked the 8-bit one.
  CKitImage deeper = DecodeFrame(same, 0);
  EXPECT_EQ(deeper.GetBpp(), 24u);
  EXPECT_EQ(deeper.GetPixelColor(0, 0, false), MakeRGB(0x12, 0x34, 0x56));
  EXPECT_FALSE(deeper.AlphaIsValid());  // a mask with no bit set changes nothing

  // A cursor file reads the same way.
  CKitImage cursor;
  ASSERT_TRUE(cursor.Decode(BuildIcon({SmallPaletteEntry(), LargeTrueColourEntry()}, 2), kTypeIco));
  EXPECT_EQ(cursor.GetWidth(), 32u);
}

TEST(IcoCodec, MaskRules) {
  // Masks the odd columns, so the indices that stay visible are those of the even columns.
  auto everyOther = [](uint32_t x, uint32_t) { return x % 2 == 1; };
  auto none = [](uint32_t, uint32_t) { return false; };
  // Each case is a one-entry icon with the form its transparency must take: an alpha plane, a
  // transparent index or neither. In the 4-bit case the visible columns use indices 0 and 2, so 1
  // is the first free one. In the 256-entry case the 16 visible columns of 16 rows use every
  // index, so only an alpha plane can hide column 16.
  struct Case {
    const char* what;
    IconEntry entry;
    // Depth after decoding, which may exceed the stored one: the 1-bit case shows both its
    // colours, so it needs 4 bits to gain a third index for the hidden pixels.
    uint32_t bpp;
    bool alphaPlane;
    int transIndex;  // -1: none expected
  } cases[] = {
      // Real alpha wins over the mask: pixel 1 is visible although masked.
      {"32-bit with alpha", {8, 2, 32, DibEntry(8, 2, 32, {}, [](uint32_t x, uint32_t) { return (x * 30u) << 24 | 0x112233; }, everyOther)}, 24, true, -1},
      {"32-bit with zero alpha", {8, 2, 32, DibEntry(8, 2, 32, {}, [](uint32_t, uint32_t) { return 0x112233u; }, everyOther)}, 24, true, -1},
      {"1-bit, both colours shown", {8, 2, 1, DibEntry(8, 2, 1, {MakeRGB(0, 0, 0), MakeRGB(255, 255, 255)}, [](uint32_t x, uint32_t) { return x / 2 % 2; }, everyOther)}, 4, false, 2},
      {"4-bit with a free entry", {8, 2, 4, DibEntry(8, 2, 4, kFourColours, [](uint32_t x, uint32_t) { return x % 4; }, everyOther)}, 4, false, 1},
      {"8-bit using all 256 entries", {17, 16, 8, DibEntry(17, 16, 8, std::vector<RGBQuad>(256, MakeRGB(9, 9, 9)), [](uint32_t x, uint32_t y) { return x < 16 ? y * 16 + x : 0; }, [](uint32_t x, uint32_t) { return x == 16; })}, 8, true, -1},
      {"no mask bit set", {8, 2, 24, DibEntry(8, 2, 24, {}, [](uint32_t, uint32_t) { return 0x112233u; }, none)}, 24, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CKitImage img = DecodeFrame(BuildIcon({c.entry}), 0);
    EXPECT_EQ(img.GetBpp(), c.bpp);
    EXPECT_EQ(img.AlphaIsValid(), c.alphaPlane);
    EXPECT_EQ(img.GetTransIndex(), c.transIndex);
  }
  // Alpha values come from the channel when it is used.
  CKitImage alpha = DecodeFrame(BuildIcon({cases[0].entry}), 0);
  // The channel holds x * 30, so pixel 1 keeps 30 although its mask bit is set, and pixel 0 is
  // transparent although its bit is clear.
  EXPECT_EQ(alpha.AlphaGet(1, 0), 30);
  EXPECT_EQ(alpha.AlphaGet(0, 0), 0);
  CKitImage masked = DecodeFrame(BuildIcon({cases[1].entry}), 0);
  // With the channel zero throughout, the mask decides instead: even columns become opaque and odd
  // ones transparent.
  EXPECT_EQ(masked.AlphaGet(0, 0), 255);
  EXPECT_EQ(masked.AlphaGet(1, 0), 0);
  // Widened 1-bit data keeps its colours.
  CKitImage wide = DecodeFrame(BuildIcon({cases[2].entry}), 0);
  // Column 2 has index 2 / 2 % 2 = 1, white, and is not masked; column 3 has the same index but is
  // masked, so it moves to index 2.
  EXPECT_EQ(wide.GetPixelColor(2, 0, false), MakeRGB(255, 255, 255));
  EXPECT_EQ(wide.GetPixelIndex(3, 1), 2);
}

// A 48 x 40 picture and its PNG encoding.
struct PngPicture {
  CKitImage image;
  std::vector<uint8_t> png;
};
// Red is at most 47 * 5 = 235 and green 39 * 6 = 234, so neither wraps and each pixel has its own
// colour. A shifted or swapped row therefore cannot pass the comparison.
PngPicture MakePngPicture() {
  PngPicture p;
  EXPECT_TRUE(p.image.Create(48, 40, 24));
  for (uint32_t y = 0; y < 40; ++y)
    for (uint32_t x = 0; x < 48; ++x) p.image.SetPixelColor(x, y, MakeRGB(uint8_t(x * 5), uint8_t(y * 6), 77));
  EXPECT_TRUE(p.image.Encode(p.png, kTypePng)) << p.image.GetLastError();
  return p;
}

// Offset of the first chunk of the given type in a PNG stream.
size_t ChunkAt(const std::vector<uint8_t>& png, const char* type) {
  // Looks for the four type letters in the raw bytes rather than walking the chunks.
  const auto it = std::search(png.begin(), png.end(), type, type + 4);
  EXPECT_NE(it, png.end()) << type;
  // A chunk starts with its 4-byte length, just before the type letters, so IHDR gives 8, the end
  // of the PNG signature.
  return size_t(it - png.begin()) - 4;
}

TEST(IcoCodec, PngEntryDecodesThroughThePngCodec) {
  const PngPicture pic = MakePngPicture();
  // Also with bytes after IEND that the directory counts as part of the entry.
  auto padded = pic.png;
  padded.insert(padded.end(), 300, 0xA5);
  for (const auto& png : {pic.png, padded}) {
    // The PNG entry is listed second but covers 1920 pixels against 256, so it is frame 0.
    const auto file = BuildIcon({SmallPaletteEntry(), {48, 40, 32, png}});
    CKitImage img = DecodeFrame(file, 0);
    EXPECT_EQ(img.GetNumFrames(), 2);
    EXPECT_EQ(img.GetType(), kTypeIco);
    EXPECT_EQ(MaxDifference(ToRgba(img), ToRgba(pic.image)), 0);
  }
}

// A damaged PNG entry is left out like any other unreadable entry: the largest readable
// entry is shown instead of the whole file being refused.
TEST(IcoCodec, DamagedPngEntriesAreLeftOut) {
  const PngPicture pic = MakePngPicture();
  const std::vector<uint8_t>& png = pic.png;
  // Keeps the first size bytes. A whole IHDR chunk is 4 + 4 + 13 + 4 = 25 bytes, so its offset
  // plus 25 ends exactly behind it, while IDAT plus 20 leaves 12 bytes of compressed data.
  auto cut = [&](size_t size) { return std::vector<uint8_t>(png.begin(), png.begin() + ptrdiff_t(size)); };
  struct Case {
    const char* what;
    std::vector<uint8_t> entry;
  } cases[] = {
      {"signature and header only", cut(ChunkAt(png, "IHDR") + 25)},
      {"cut short before IEND", cut(ChunkAt(png, "IEND"))},
      {"cut inside IDAT", cut(ChunkAt(png, "IDAT") + 20)},
      {"IDAT data damaged", [&] {
         auto d = png;
         // Skips the chunk's length and type (8 bytes) and the two-byte zlib header, so the
         // flipped bits fall in the compressed data itself.
         d[ChunkAt(png, "IDAT") + 10] ^= 0x5A;
         return d;
       }()},
      {"no IDAT", [&] {
         auto d = png;
         const size_t at = ChunkAt(png, "IDAT"), end = ChunkAt(png, "IEND");
         // Removes everything from the first IDAT up to IEND, so no second data chunk can remain.
         d.erase(d.begin() + ptrdiff_t(at), d.begin() + ptrdiff_t(end));
         return d;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The damaged entry comes first and is followed straight away by the bitmap entry.
    const auto file = BuildIcon({{48, 40, 32, c.entry}, SmallPaletteEntry()});
    CKitImage img = DecodeFrame(file, 0);
    // The count covers readable entries only, so the bitmap entry moves up to frame 0 and frame 1
    // no longer exists.
    EXPECT_EQ(img.GetNumFrames(), 1);
    EXPECT_EQ(img.GetWidth(), 16u);
    DecodeFrame(file, 1, false);
    // With nothing else to show, the file is refused.
    CKitImage alone;
    EXPECT_FALSE(alone.Decode(BuildIcon({{48, 40, 32, c.entry}}), kTypeIco));
    EXPECT_FALSE(alone.GetLastError().empty());
  }
}

TEST(IcoCodec, CorpusIconWithADamagedPngEntryShowsItsBitmaps) {
  REQUIRE_TESTDATA(root, "dotnet-drawing-testdata");
  // 18 entries; the PNG one claims 256 x 256 but its data breaks off into garbage.
  const auto data = codectest::ReadAll(root / "bitmaps/pngwithheight_icon.ico");
  CKitImage img = DecodeFrame(data, 0);
  // The 18 entries less the damaged PNG one. That one claims the largest size, so the 96 x 96
  // picture shows that it was passed over.
  EXPECT_EQ(img.GetNumFrames(), 17);
  EXPECT_EQ(img.GetWidth(), 96u);
  EXPECT_EQ(img.GetHeight(), 96u);
  EXPECT_TRUE(img.AlphaIsValid());
}

TEST(IcoCodec, SniffAcceptsIconsOnly) {
  const kit::Codec* ico = kit::CodecForType(kTypeIco);
  ASSERT_NE(ico, nullptr);
  // A codec without an encode function cannot write its format; icons are only read.
  EXPECT_EQ(ico->encode, nullptr);
  const auto file = BuildIcon({SmallPaletteEntry(), LargeTrueColourEntry()});
  // Cuts the file down to the length a sniffer is given. Taking the smaller size keeps a short
  // file from being padded with zeros.
  const auto head = [](std::vector<uint8_t> v) {
    v.resize(std::min(v.size(), kit::kSniffBytes));
    return v;
  };
  EXPECT_TRUE(ico->sniff(head(file)));
  EXPECT_TRUE(ico->sniff(head(BuildIcon({SmallPaletteEntry()}, 2))));
  // Each case overwrites one byte of a valid head. The first directory entry starts at 6, so 10 is
  // its planes field, 12 its depth and 18 its data offset.
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  } cases[] = {{"reserved", 0, 1}, {"type 3", 2, 3}, {"no entries", 4, 0}, {"offset inside the directory", 18, 6},
               {"depth 7", 12, 7}, {"planes 4", 10, 4}};
  for (const Case& c : cases) {
    auto bad = head(file);
    bad[c.at] = c.value;
    // The offset is four bytes, low byte first, and reads as 6 only with the upper three at zero.
    // The directory of two entries runs to byte 38, so 6 points into it.
    if (c.at == 18) bad[19] = bad[20] = bad[21] = 0;
    EXPECT_FALSE(ico->sniff(bad)) << c.what;
  }
  EXPECT_FALSE(ico->sniff(std::vector<uint8_t>{0, 0, 1, 0, 1, 0}));  // no entry visible

  int checked = 0;
  for (const auto& [path, h] : codectest::OtherFormatHeads({"ico", "cur"})) {
    EXPECT_FALSE(ico->sniff(h)) << path;
    ++checked;
  }
  // Without the corpus there may be no heads to try, so the minimum is asked for only when it is
  // present.
  if (testsupport::TestDataRoot()) {
    EXPECT_GT(checked, 100);
  }
}

TEST(IcoCodec, DamagedIconsAreRefused) {
  const auto file = BuildIcon({SmallPaletteEntry(), LargeTrueColourEntry()});
  // Bytes 21 and 37 are the top bytes of the two data offsets, so 0x7F moves both entries far past
  // the end. Cutting 3000 bytes leaves the large entry its header and 200 of its 3072 colour
  // bytes; the file must then be refused although the small entry is whole.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"directory cut short", [](auto& f) { f.resize(20); }},
      {"every entry outside the file", [](auto& f) { f[21] = f[37] = 0x7F; }},
      {"colour rows cut short", [](auto& f) { f.resize(f.size() - 3000); }},
      {"no entry with a usable header", [](auto& f) { f[38 + 16] = f[size_t(f[34] | f[35] << 8) + 16] = 1; }},
  };
  for (const Case& c : cases) {
    auto bad = file;
    c.damage(bad);
    CKitImage img;
    EXPECT_FALSE(img.Decode(bad, kTypeIco)) << c.what;
    EXPECT_FALSE(img.GetLastError().empty()) << c.what;
  }
  // An entry that cannot be decoded (here: RLE-compressed) is left out of the frames.
  auto rle = file;
  // Bytes 34 and 35 hold the low half of the second entry's offset, 414, so this sets the
  // compression field of the large entry.
  rle[size_t(rle[34] | rle[35] << 8) + 16] = 1;
  CKitImage rest = DecodeFrame(rle, 0);
  EXPECT_EQ(rest.GetNumFrames(), 1);
  EXPECT_EQ(rest.GetWidth(), 16u);

  // Leaving out an undecodable entry is not reported; the warning is for data that ends early.
  EXPECT_EQ(rest.GetWarning(), "");
}

// A file cut short still shows what it holds, and says that it ends early: the largest
// entry losing its mask, or lying wholly past the cut so that a smaller one is shown.
TEST(IcoCodec, FilesCutShortAreReported) {
  const auto file = BuildIcon({SmallPaletteEntry(), LargeTrueColourEntry()});
  // This is also where the large entry's data begins, so a cut here leaves none of it.
  const size_t smallEnd = 6 + 2 * 16 + SmallPaletteEntry().data.size();
  struct Case {
    const char* what;
    size_t keep;
    uint32_t width;  // of the entry shown
    // Whether an alpha plane is expected. Losing 10 of the 128 mask bytes drops the mask as a
    // whole, so the large entry then has none; the small one marks its hidden pixels with an index
    // instead.
    bool alpha;
  } cases[] = {
      {"whole file", file.size(), 32, true},
      {"mask cut short", file.size() - 10, 32, false},
      {"largest entry past the end", smallEnd, 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> cut(file.begin(), file.begin() + std::ptrdiff_t(c.keep));
    const CKitImage img = DecodeFrame(cut, 0);
    EXPECT_EQ(img.GetWidth(), c.width);
    EXPECT_EQ(img.AlphaIsValid(), c.alpha);
    EXPECT_EQ(img.GetWarning(), c.keep == file.size() ? "" : "ICO data ends early");
  }
}

// --- the shared corpus, against netpbm's icon reader ----------------------------------

// Reads a PAM (depth 1..4, maxval 255) as RGBA.
std::optional<Rgba> ReadPam(const std::vector<uint8_t>& d) {
  const std::string text(d.begin(), d.end());
  const size_t end = text.find("ENDHDR\n");
  if (text.rfind("P7\n", 0) != 0 || end == std::string::npos) return std::nullopt;
  // Skips the three bytes of the magic line and stops before ENDHDR, leaving pairs of a keyword
  // and its value. A keyword not listed below has its value read and dropped.
  std::istringstream hdr(text.substr(3, end - 3));
  uint32_t w = 0, h = 0, depth = 0, maxval = 0;
  for (std::string key; hdr >> key;) {
    if (key == "WIDTH") hdr >> w;
    else if (key == "HEIGHT") hdr >> h;
    else if (key == "DEPTH") hdr >> depth;
    else if (key == "MAXVAL") hdr >> maxval;
    else hdr >> key;
  }
  const size_t start = end + 7;
  // The size_t cast widens the product before it is compared with the data length, so large
  // dimensions do not wrap at 32 bits.
  if (maxval != 255 || depth < 1 || depth > 4 || d.size() < start + size_t(w) * h * depth) return std::nullopt;
  Rgba out;
  out.width = w;
  out.height = h;
  out.px.resize(size_t(w) * h * 4);
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    const uint8_t* p = d.data() + start + i * depth;
    uint8_t* q = out.px.data() + i * 4;
    // One or two channels mean grey, the second being alpha: the bytes 90, 255 become 90, 90, 90,
    // 255. With one or three channels the pixel is opaque.
    const bool grey = depth <= 2;
    q[0] = p[0];
    q[1] = grey ? p[0] : p[1];
    q[2] = grey ? p[0] : p[2];
    q[3] = depth == 2 ? p[1] : depth == 4 ? p[3] : 255;
  }
  return out;
}

bool UnderAny(const fs::path& p, std::initializer_list<const char*> parts) {
  // The generic form has forward slashes on any platform, so parts such as "/bad/" match a whole
  // directory name.
  const std::string s = p.generic_string();
  for (const char* part : parts)
    if (s.find(part) != std::string::npos) return true;
  return false;
}

TEST(IcoCodec, CorpusIconsMatchAnIndependentReader) {
  auto root = testsupport::TestDataRoot();
  if (!root) GTEST_SKIP() << "shared test data absent";
  const bool haveReader = testsupport::HaveProgram("winicontopam");
  int framesCompared = 0;
  for (const fs::path& p : testsupport::FilesWithExtensions(*root, {"ico", "cur"})) {
    SCOPED_TRACE(p.string());
    const auto data = codectest::ReadAll(p);
    CKitImage first;
    // Caps the pixel memory at 256 MiB, so a sample with huge dimensions cannot exhaust the
    // machine.
    first.SetMaxPixelBytes(uint64_t(256) << 20);
    const bool ok = first.Decode(data, kTypeIco);
    // Damaged samples only have to fail cleanly.
    if (UnderAny(p, {"/fail/", "/randomly-modified/", "/bad/", "/regression/", "decompression_bomb", "invalid.ico",
                     "overflowicon"})) {
      // A damaged sample may decode or not; only a failure is checked, for its message. It is not
      // compared with netpbm in either case.
      if (!ok) {
        EXPECT_FALSE(first.GetLastError().empty());
      }
      continue;
    }
    if (!ok) {
      ADD_FAILURE() << first.GetLastError();
      continue;
    }
    const int frames = first.GetNumFrames();
    EXPECT_GE(frames, 1);
    if (!haveReader) continue;

    // Every entry as netpbm reads it, in directory order.
    std::vector<Rgba> theirs;
    const int entries = data[4] | data[5] << 8;
    for (int i = 0; i < entries; ++i) {
      std::vector<uint8_t> pam;
      // An entry netpbm cannot read does not end the list.
      if (!testsupport::RunCapture("winicontopam -image=" + std::to_string(i) + " '" + p.string() + "' 2>/dev/null",
                                   pam))
        continue;
      if (auto img = ReadPam(pam)) theirs.push_back(*img);
    }
    for (int k = 0; k < frames; ++k) {
      CKitImage img;
      img.SetFrame(k);
      if (!img.Decode(data, kTypeIco)) {
        ADD_FAILURE() << "frame " << k << ": " << img.GetLastError();
        continue;
      }
      // Frame 0 was decoded into first, and no later frame may cover more pixels than it.
      EXPECT_LE(uint64_t(img.GetWidth()) * img.GetHeight(), uint64_t(first.GetWidth()) * first.GetHeight());
      const Rgba ours = ToRgba(img);
      // Stays at -1 until some picture can be compared; a negative difference is skipped. The
      // check for 0 below thus fails both when nothing was comparable and when the closest picture
      // differs.
      int best = -1;
      for (const Rgba& t : theirs) {
        const int d = MaxDifference(ours, t);
        if (d >= 0 && (best < 0 || d < best)) best = d;
      }
      EXPECT_EQ(best, 0) << "frame " << k << " (" << img.GetWidth() << "x" << img.GetHeight() << "x" << img.GetBpp()
                         << ") matches no entry";
      ++framesCompared;
    }
  }
  if (haveReader) {
    // Keeps the test from passing with next to nothing compared, for example if the outside reader
    // failed on nearly every file.
    EXPECT_GE(framesCompared, 20);
  }
}

}  // namespace
