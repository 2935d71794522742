// TIFF pages of more than 8 bits per sample: read into the deep layouts when depth is kept
// (and rounded to 8 bits otherwise), deep pictures written with 16-bit samples, as single
// pages and through the frame writer.
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/ByteSink.h"
#include "kit/FileIo.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "tests/kit/TiffPageLayouts.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileBytes;
using testsupport::TempDir;

// The size leaves partial units in each storage: with 16-pixel tiles the second tile column holds
// just 3 real columns and the 7 rows fill less than half a tile, and with 3 rows per strip the
// strips hold 3, 3 and 1 rows.
constexpr uint32_t kW = 19, kH = 7;

// Row 0 holds the levels where rounding and truncating to 8 bits part; the rows below mix
// the coordinates so that no two neighbours and no two channels agree.
uint16_t Value(uint32_t x, uint32_t y, uint32_t c) {
  // Rounding divides by 257, truncating takes the high byte. 0x00FF rounds to 1 but truncates to
  // 0, 0x01FF gives 2 against 1, and 0xFF00 gives 254 against 255. 0x0080 and 0x0081 sit on either
  // side of the first rounding step.
  static const uint16_t kEdges[] = {0, 0x00FF, 0x0080, 0x0081, 0x7F7F, 0x8080, 0xFFFF, 0xFF00, 0x01FF, 0x1234};
  // With 19 columns, x alone runs through all ten levels, so each channel meets each of them; 3 *
  // c only shifts where they fall.
  if (y == 0) return kEdges[(x + 3 * c) % 10];
  // The sum is meant to wrap at 16 bits: x = 16, y = 1, c = 0 gives 67076, which is stored as
  // 1540.
  return uint16_t(x * 4099 + y * 1237 + c * 7919 + 0x00FF);
}
// Alpha is constant along diagonals and mixes clear, opaque and very small values. The small ones
// matter for premultiplied pages, where little of the colour survives them.
uint16_t AlphaValue(uint32_t x, uint32_t y) {
  static const uint16_t kAlpha[] = {0, 65535, 32768, 1000, 40000, 255};
  return kAlpha[(x + y) % 6];
}

using tifftest::PageLayout;

// How a page is stored.
struct Storage {
  const char* what;
  // The compression also decides in WritePage whether a predictor is set.
  uint16_t planar, compression;
  bool tiled;
  // Handed to TIFFOpen as it stands: "wl" writes little-endian, "wb" big-endian.
  const char* mode;  // byte order
};

// The page as the file stores it (samples premultiplied for associated alpha) and the
// straight samples it stands for.
struct Page {
  std::vector<uint8_t> file;
  // Samples are interleaved by pixel even when the file is planar, and stay at the page's own bit
  // depth: a 12-bit page holds 0 to 4095 here.
  std::vector<uint16_t> straight;  // kW * kH * spp, the picture's own samples
  uint16_t spp = 1;
};

// Builds the samples in memory, then has libtiff store them as strips or tiles and reads the
// finished file back. If the file can't be created, the test is marked failed and the page returns
// with an empty file, which callers have to check for.
Page WritePage(const TempDir& dir, const PageLayout& l, const Storage& st, uint16_t bits = 16) {
  Page page;
  // A layout whose extra is 0 has no alpha; otherwise one alpha sample follows the colours, at
  // index l.colours.
  page.spp = uint16_t(l.colours + (l.extra ? 1 : 0));
  // Narrower samples keep the high bits: at 12 bits the shift is 4 and 0xFFFF becomes 0x0FFF.
  const uint32_t spp = page.spp, shift = 16 - bits;
  std::vector<uint16_t> stored(size_t(kW) * kH * spp);
  page.straight.resize(stored.size());
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x)
      for (uint32_t c = 0; c < spp; ++c) {
        const bool alpha = c == l.colours;
        const uint16_t v = uint16_t((alpha ? AlphaValue(x, y) : Value(x, y, c)) >> shift);
        const size_t i = (size_t(y) * kW + x) * spp + c;
        page.straight[i] = v;
        // Associated alpha stores colour times alpha: 65535 under alpha 32768 is stored as 32768.
        // The alpha sample itself is not scaled, and the straight value stays in page.straight for
        // Expected.
        stored[i] = !alpha && l.extra == EXTRASAMPLE_ASSOCALPHA ? uint16_t(std::lround(v * (AlphaValue(x, y) / 65535.0))) : v;
      }
  const std::string path = dir.file("deep.tif");
  TIFF* tif = TIFFOpen(path.c_str(), st.mode);
  EXPECT_NE(tif, nullptr);
  if (!tif) return page;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kW);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kH);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, page.spp);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, st.planar);
  // Compression has to be set before the predictor, because libtiff knows the predictor tag only
  // once a codec that supports it is chosen.
  TIFFSetField(tif, TIFFTAG_COMPRESSION, st.compression);
  if (st.compression == COMPRESSION_LZW || st.compression == COMPRESSION_ADOBE_DEFLATE)
    TIFFSetField(tif, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_HORIZONTAL));
  if (l.extra) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &l.extra);
  const bool separate = st.planar == PLANARCONFIG_SEPARATE;
  // A planar RGBA page has 4 planes of 1 sample per pixel, a contiguous one has 1 plane of 4.
  const uint32_t planes = separate ? spp : 1, perPixel = separate ? 1 : spp;
  // Samples of pixel rows [y0, y0 + rows) and columns [x0, x0 + cols) of a plane, packed
  // most significant bit first as the file holds them (libtiff swaps 16-bit ones itself).
  auto pack = [&](uint32_t plane, uint32_t x0, uint32_t cols, uint32_t y0, uint32_t rows, uint32_t stride) {
    // Rows start on a byte boundary, so the bit count is rounded up: 19 RGB pixels of 12 bits are
    // 684 bits, which take 86 bytes and leave 4 bits of padding.
    const size_t rowBytes = (size_t(stride) * perPixel * bits + 7) / 8;
    // Zero filling matters twice: the bit loop below only sets ones, and the parts of a tile
    // outside the picture are not written at all.
    std::vector<uint8_t> out(rowBytes * rows, 0);
    // Rows and columns beyond the picture are skipped, while the stride still places each row at
    // the full tile width.
    for (uint32_t r = 0; r < rows && y0 + r < kH; ++r)
      for (uint32_t i = 0; i < cols && x0 + i < kW; ++i)
        for (uint32_t k = 0; k < perPixel; ++k) {
          const uint16_t v = stored[(size_t(y0 + r) * kW + x0 + i) * spp + (separate ? plane : k)];
          const size_t at = size_t(i) * perPixel + k;
          if (bits == 16) {
            std::memcpy(out.data() + r * rowBytes + at * 2, &v, 2);
            continue;
          }
          // The second 12-bit sample of a row starts at bit 12, so its top bit lands in byte 1
          // under the mask 0x08.
          for (uint32_t b = 0; b < bits; ++b)
            if (v >> (bits - 1 - b) & 1) {
              const size_t bit = at * bits + b;
              out[r * rowBytes + bit / 8] |= uint8_t(0x80 >> (bit % 8));
            }
        }
    return out;
  };
  if (st.tiled) {
    // TIFF wants tile sides in multiples of 16. One tile is taller than the 7 rows, so the loop
    // steps across columns alone and y stays 0.
    constexpr uint32_t kTile = 16;
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, kTile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, kTile);
    for (uint32_t p = 0; p < planes; ++p)
      for (uint32_t x0 = 0; x0 < kW; x0 += kTile) {
        // A fresh buffer for each call, since libtiff may swap the bytes of the one it is given
        // when the file's order differs from the machine's.
        std::vector<uint8_t> tile = pack(p, x0, kTile, 0, kTile, kTile);
        EXPECT_GE(TIFFWriteTile(tif, tile.data(), x0, 0, 0, uint16_t(p)), 0);
      }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 3u);
    // A plane is finished before the next begins, because the scanlines of a compressed strip have
    // to be written in sequence.
    for (uint32_t p = 0; p < planes; ++p)
      for (uint32_t y = 0; y < kH; ++y) {
        std::vector<uint8_t> row = pack(p, 0, kW, y, 1, kW);
        EXPECT_GE(TIFFWriteScanline(tif, row.data(), y, uint16_t(p)), 0);
      }
  }
  // Closing writes the directory, so the file can be read back only after this.
  TIFFClose(tif);
  page.file = ReadFileBytes(path);
  return page;
}

// Goes straight to the TIFF codec, with no format detection. The outcome is in the returned
// status, so callers test that before they look at the image.
kit::Status Read(const std::vector<uint8_t>& file, bool keepDepth, CKitImage& img, int frame = 0) {
  kit::ReadRequest request;
  request.keepDepth = keepDepth;
  request.frame = frame;
  return kit::DecodeFrame(*kit::CodecForType(kTypeTiff), file, request, img);
}

// Asks the reader for its header facts and decodes no frame. If opening fails, the test is marked
// failed and empty facts come back, so the caller's comparisons go on without a null reader.
kit::ImageInfo Info(const std::vector<uint8_t>& file, bool keepDepth) {
  kit::ReadRequest request;
  request.keepDepth = keepDepth;
  std::unique_ptr<kit::ImageReader> reader;
  EXPECT_TRUE(kit::OpenCodec(*kit::CodecForType(kTypeTiff), file, request, reader).ok());
  return reader ? reader->Info() : kit::ImageInfo{};
}

// The scale is v16 / 257, rounded to nearest. As 257 is odd, no value lies exactly halfway: 128
// gives 0.498 and so 0, 129 gives 0.502 and so 1.
uint8_t Nearest8(uint32_t v16) { return uint8_t(std::lround(v16 * 255.0 / 65535.0)); }

// The deep samples of pixel (x, y), expected from the page: grey widened for alpha, white
// turned over, one value per channel of the layout.
std::vector<uint32_t> Expected(const Page& page, const PageLayout& l, uint32_t x, uint32_t y, uint32_t scaleBits = 16) {
  const uint16_t* p = &page.straight[(size_t(y) * kW + x) * page.spp];
  const uint32_t max = (1u << scaleBits) - 1;
  // Stretches the stored range onto 0 to 65535: from 12 bits, 255 becomes 4081 and 4095 becomes
  // 65535. At 16 bits the value is unchanged.
  auto to16 = [&](uint32_t v) { return uint32_t(std::lround(v * 65535.0 / max)); };
  std::vector<uint32_t> e;
  // Where 0 means white, the level is mirrored within the stored range before it is scaled, so
  // 0x00FF at 16 bits becomes 0xFF00.
  const uint32_t first = l.photometric == PHOTOMETRIC_MINISWHITE ? max - p[0] : p[0];
  if (l.colours == 1) {
    // Grey with alpha is expected as RGBA, so the level is repeated three times and the alpha
    // added below makes four values.
    e.assign(l.extra ? 3 : 1, to16(first));
  } else {
    for (uint32_t c = 0; c < 3; ++c) e.push_back(to16(p[c]));
  }
  if (l.extra) e.push_back(to16(p[l.colours]));
  return e;
}

// The four rows pair strips and tiles, contiguous and planar samples, and both byte orders with
// different compressions. The first one has to stay plain contiguous strips: the 12-bit case takes
// it by index.
const Storage kStorages[] = {
    {"strips", PLANARCONFIG_CONTIG, COMPRESSION_NONE, false, "wl"},
    {"planar, LZW with predictor", PLANARCONFIG_SEPARATE, COMPRESSION_LZW, false, "wl"},
    {"tiles, Deflate with predictor", PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE, true, "wb"},
    {"planar tiles, PackBits, big-endian", PLANARCONFIG_SEPARATE, COMPRESSION_PACKBITS, true, "wb"},
};

// Writes each layout in each storage, reads it with and without depth, and compares both pictures
// with Expected. The deep picture is then encoded, its tags are checked through libtiff, and it is
// read once more.
TEST(TiffDeep, EveryLayoutKeepsItsSamplesAndRoundsWithout) {
  // These handlers are global to the process, so they also silence libtiff for tests that run
  // later.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  for (const PageLayout& l : tifftest::kGreyAndRgbLayouts)
    for (const Storage& st : kStorages) {
      SCOPED_TRACE(std::string(l.what) + ", " + st.what);
      TempDir dir;
      const Page page = WritePage(dir, l, st);
      ASSERT_FALSE(page.file.empty());
      // Alpha decides first: grey with alpha also becomes the 64-bit layout.
      const uint32_t deepBpp = l.extra ? 64 : l.colours == 3 ? 48 : 16;
      const bool associated = l.extra == EXTRASAMPLE_ASSOCALPHA;

      EXPECT_EQ(Info(page.file, true).bpp, deepBpp);
      EXPECT_EQ(Info(page.file, true).sampleBits, 16u);
      // The sample depth describes the file, so it remains 16 when the caller asks for an 8-bit
      // picture.
      EXPECT_EQ(Info(page.file, false).sampleBits, 16u);
      CKitImage deep;
      ASSERT_TRUE(Read(page.file, true, deep).ok()) << deep.GetLastError();
      ASSERT_EQ(deep.GetBpp(), deepBpp);
      // In the deep layout alpha is the fourth sample of each pixel, not a separate plane; the
      // 8-bit picture below does keep a separate one.
      EXPECT_FALSE(deep.AlphaIsValid());
      EXPECT_EQ(deep.GetSignificantBits(), 16u);
      CKitImage eight;
      ASSERT_TRUE(Read(page.file, false, eight).ok());
      ASSERT_EQ(eight.GetBpp(), l.colours == 1 && !l.extra ? 8u : 24u);
      ASSERT_EQ(eight.AlphaIsValid(), l.extra != 0);
      const uint32_t n = kit::DeepChannels(deepBpp);
      for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
          const std::vector<uint32_t> e = Expected(page, l, x, y);
          const uint16_t* got = deep.DeepRow(y) + size_t(x) * n;
          const RGBQuad c8 = eight.GetPixelColor(x, y, true);
          const uint8_t got8[4] = {c8.r, c8.g, c8.b, eight.AlphaIsValid() ? eight.AlphaRow(y)[x] : uint8_t(0)};
          for (uint32_t k = 0; k < n; ++k) {
            const bool colour = k < 3 && n == 4;
            if (associated && colour) {
              // Premultiplied colour comes back within what its alpha keeps of it.
              const uint32_t a = e[3];
              // Under zero alpha the stored colour is 0 and the original can't be recovered, so
              // black is expected.
              if (a == 0) {
                EXPECT_EQ(got[k], 0) << x << "," << y << " channel " << k;
              } else {
                // Rounding while premultiplying costs more as alpha falls. With alpha 1000 the
                // level 4660 is stored as 71 and comes back as about 4653, well inside the limit
                // of 66; with full alpha the limit is 2.
                EXPECT_LE(std::abs(int(got[k]) - int(e[k])), int(65535 / a) + 1) << x << "," << y << " channel " << k;
              }
              // This skips the 8-bit check too, as a nearest level taken from the straight value
              // would not allow for that loss.
              continue;
            }
            EXPECT_EQ(got[k], e[k]) << x << "," << y << " channel " << k;
            // Without depth, to nearest: 0x00FF is level 1, 0x0080 level 0, 0x7F7F level 127.
            EXPECT_EQ(got8[k], Nearest8(e[k])) << x << "," << y << " channel " << k;
          }
          if (n == 1) {
            // The loop above compared just red for grey pages, so green is checked here against
            // the same level.
            EXPECT_EQ(got8[1], Nearest8(e[0]));
          }
        }

      // Written back: 16-bit samples, alpha unassociated, LZW with the predictor, and the
      // same samples again.
      std::vector<uint8_t> out;
      ASSERT_TRUE(deep.Encode(out, kTypeTiff, kit::EncodeOptions{})) << deep.GetLastError();
      const std::string path = dir.file("back.tif");
      ASSERT_TRUE(kit::WriteFileAtomic(path, out).ok());
      TIFF* tif = TIFFOpen(path.c_str(), "r");
      ASSERT_NE(tif, nullptr);
      // The extra pointer will refer to memory owned by the open TIFF, so it has to be used before
      // TIFFClose.
      uint16_t bps = 0, spp = 0, compression = 0, predictor = 0, extraCount = 0, *extra = nullptr;
      // The defaulted getter fills in the standard's value where a tag is absent, so a missing
      // predictor or extra sample shows up as a mismatch.
      TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
      TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
      TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
      TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
      TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
      EXPECT_EQ(bps, 16);
      EXPECT_EQ(spp, n);
      EXPECT_EQ(compression, COMPRESSION_LZW);
      EXPECT_EQ(predictor, PREDICTOR_HORIZONTAL);
      // Fatal on purpose: the pointer is read next and is set only when there is an extra sample.
      ASSERT_EQ(extraCount, n == 4 ? 1 : 0);
      if (extraCount) {
        EXPECT_EQ(extra[0], EXTRASAMPLE_UNASSALPHA);
      }
      TIFFClose(tif);
      CKitImage back;
      ASSERT_TRUE(Read(out, true, back).ok()) << back.GetLastError();
      ASSERT_EQ(back.GetBpp(), deepBpp);
      // Compared with the first deep reading and not with the page, because premultiplied colour
      // had already lost precision by then. The second trip must lose nothing more.
      for (uint32_t y = 0; y < kH; ++y)
        ASSERT_EQ(std::memcmp(back.DeepRow(y), deep.DeepRow(y), size_t(kW) * n * 2), 0) << "row " << y;
    }
}

// Covers what the 16-bit grey and RGB cases leave out: samples between 8 and 16 bits, which become
// deep, and pages that stay 8-bit although depth is asked for.
TEST(TiffDeep, OtherDepthsAndKindsFollowTheirRules) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  const Storage strips = kStorages[0];
  {
    // 12-bit samples are scaled onto the full range and say where they came from.
    SCOPED_TRACE("12-bit RGB");
    TempDir dir;
    const Page page = WritePage(dir, tifftest::kRgbLayout, strips, 12);
    EXPECT_EQ(Info(page.file, true).sampleBits, 12u);
    CKitImage img;
    ASSERT_TRUE(Read(page.file, true, img).ok()) << img.GetLastError();
    ASSERT_EQ(img.GetBpp(), 48u);
    EXPECT_EQ(img.GetSignificantBits(), 12u);
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x) {
        const std::vector<uint32_t> e = Expected(page, tifftest::kRgbLayout, x, y, 12);
        // The comparison is exact, so the reader has to scale to nearest as Expected does; a plain
        // shift by 4 would turn 4095 into 65520.
        for (uint32_t k = 0; k < 3; ++k) ASSERT_EQ(img.DeepRow(y)[3 * x + k], e[k]) << x << "," << y;
      }
  }
  {
    // 8-bit pages are what they always were.
    SCOPED_TRACE("8-bit RGB");
    CKitImage rgb;
    ASSERT_TRUE(rgb.Create(kW, kH, 24));
    std::vector<uint8_t> file;
    ASSERT_TRUE(rgb.Encode(file, kTypeTiff));
    // Asking to keep depth does not widen a page that has none to keep.
    EXPECT_EQ(Info(file, true).sampleBits, 8u);
    CKitImage img;
    ASSERT_TRUE(Read(file, true, img).ok());
    EXPECT_EQ(img.GetBpp(), 24u);
  }
  {
    // A 16-bit palette and 16-bit CMYK are reduced to 8-bit colour as ever.
    TempDir dir;
    const std::string path = dir.file("p.tif");
    for (const bool palette : {true, false}) {
      SCOPED_TRACE(palette ? "16-bit palette" : "16-bit CMYK");
      TIFF* tif = TIFFOpen(path.c_str(), "w");
      ASSERT_NE(tif, nullptr);
      const uint16_t spp = palette ? 1 : 4;
      TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kW);
      TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kH);
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
      TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, palette ? PHOTOMETRIC_PALETTE : PHOTOMETRIC_SEPARATED);
      // A colour map needs one entry per possible index, so 16-bit indices take 65536 in each of
      // the three arrays libtiff reads.
      std::vector<uint16_t> map(65536);
      for (size_t i = 0; i < map.size(); ++i) map[i] = uint16_t(i);
      if (palette) TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
      std::vector<uint16_t> row(size_t(kW) * spp);
      for (uint32_t y = 0; y < kH; ++y) {
        // The flat index is split back into pixel and channel: with 4 samples, i = 5 is channel 1
        // of pixel 1. The row is refilled for each line.
        for (size_t i = 0; i < row.size(); ++i) row[i] = Value(uint32_t(i / spp), y, uint32_t(i % spp));
        ASSERT_GE(TIFFWriteScanline(tif, row.data(), y, 0), 0);
      }
      TIFFClose(tif);
      const std::vector<uint8_t> file = ReadFileBytes(path);
      // The palette page reports 8 bits even though its indices have 16, while CMYK reports its
      // stored 16. Both still give a 24-bit picture.
      EXPECT_EQ(Info(file, true).sampleBits, palette ? 8u : 16u);
      EXPECT_EQ(Info(file, true).bpp, 24u);
      CKitImage img;
      ASSERT_TRUE(Read(file, true, img).ok()) << img.GetLastError();
      EXPECT_EQ(img.GetBpp(), 24u);
    }
  }
}

// A deep picture of the layout whose samples are Value (alpha AlphaValue), or smooth ramps
// that JPEG keeps close.
CKitImage DeepPicture(uint32_t bpp, uint32_t w = kW, uint32_t h = kH, bool smooth = false) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, bpp));
  const uint32_t n = kit::DeepChannels(bpp);
  // At the default size the smooth ramp peaks at 18 * 1200 + 6 * 3000 + 2 * 8000 + 128 = 55728, so
  // it does not wrap, and neighbours in a row differ by under 5 levels of 8 bits. A larger size
  // could wrap and bring back hard edges. Alpha ignores the smooth flag.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t k = 0; k < n; ++k)
        img.DeepRow(y)[size_t(x) * n + k] =
            k == 3 ? AlphaValue(x, y) : smooth ? uint16_t(x * 1200 + y * 3000 + k * 8000 + 0x80) : Value(x, y, k);
  return img;
}

// Compares depth and size first, so the row reads stay in range, then the pixel bytes without any
// row padding. A palette or a separate alpha plane is not compared; deep alpha is, being part of
// the row.
bool SameSamples(const CKitImage& a, const CKitImage& b) {
  if (a.GetBpp() != b.GetBpp() || a.GetWidth() != b.GetWidth() || a.GetHeight() != b.GetHeight()) return false;
  for (uint32_t y = 0; y < a.GetHeight(); ++y)
    if (std::memcmp(a.GetRow(y), b.GetRow(y), size_t(a.GetWidth()) * a.GetBpp() / 8) != 0) return false;
  return true;
}

TEST(TiffDeep, CompressionOfDeepPages) {
  // What each compression asked for gives a deep page: the lossless ones as asked, JPEG
  // from the samples rounded to 8 bits where the picture has no alpha, anything else LZW.
  struct Case {
    uint32_t asked, bpp;
    uint16_t compression, bits;
  };
  const Case cases[] = {
      {0, 16, COMPRESSION_LZW, 16},
      {COMPRESSION_NONE, 48, COMPRESSION_NONE, 16},
      {COMPRESSION_PACKBITS, 64, COMPRESSION_PACKBITS, 16},
      {COMPRESSION_ADOBE_DEFLATE, 48, COMPRESSION_ADOBE_DEFLATE, 16},
      {COMPRESSION_CCITTFAX4, 16, COMPRESSION_LZW, 16},
      {COMPRESSION_JPEG, 16, COMPRESSION_JPEG, 8},
      {COMPRESSION_JPEG, 48, COMPRESSION_JPEG, 8},
      {COMPRESSION_JPEG, 64, COMPRESSION_LZW, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.asked) + " for bpp " + std::to_string(c.bpp));
    // The ramp is chosen by the expected compression and not the one asked for, so the 64-bit case
    // that falls back to LZW still gets the harsh samples.
    CKitImage img = DeepPicture(c.bpp, kW, kH, c.compression == COMPRESSION_JPEG);
    kit::EncodeOptions options;
    options.compression = c.asked;
    std::vector<uint8_t> file;
    ASSERT_TRUE(img.Encode(file, kTypeTiff, options)) << img.GetLastError();
    CKitImage back;
    ASSERT_TRUE(Read(file, true, back).ok()) << back.GetLastError();
    // After reading, the codec option holds the compression found in the page, which shows what
    // the encoder really chose.
    EXPECT_EQ(back.GetCodecOption(), c.compression);
    EXPECT_EQ(Info(file, true).sampleBits, c.bits);
    if (c.bits == 16) {
      EXPECT_TRUE(SameSamples(img, back));
    } else {
      // A JPEG page has 8-bit samples, so it reads as an 8-bit layout even with depth requested.
      EXPECT_EQ(back.GetBpp(), c.bpp == 16 ? 8u : 24u);
      CKitImage rounded;
      // ReduceDepth changes the picture in place, so it works on a copy and the source stays deep.
      ASSERT_TRUE(rounded.Copy(img) && rounded.ReduceDepth());
      EXPECT_LE(testsupport::MaxDifference(testsupport::ToRgba(rounded), testsupport::ToRgba(back)), 8);
    }
  }

  // A big-endian file (the camera's EXIF block decides the order) stores the raw strips of
  // an uncompressed page in its own order.
  const uint8_t exif[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x0F, 0, 2, 0, 0, 0, 4, 'C', 'a', 'm', 0, 0, 0, 0, 0};
  kit::ImageMetadata meta;
  meta.exif.assign(exif, exif + sizeof exif);
  kit::EncodeOptions options;
  options.compression = COMPRESSION_NONE;
  // The options hold a pointer, so meta has to outlive the Encode calls in the loop.
  options.metadata = &meta;
  for (uint32_t bpp : {16u, 48u, 64u}) {
    SCOPED_TRACE("big-endian, bpp " + std::to_string(bpp));
    CKitImage img = DeepPicture(bpp);
    std::vector<uint8_t> file;
    ASSERT_TRUE(img.Encode(file, kTypeTiff, options)) << img.GetLastError();
    ASSERT_GE(file.size(), 2u);
    // A TIFF begins with its byte order mark, "MM" when big-endian. Checking it shows that the
    // samples compared below really went through the other order.
    EXPECT_EQ(file[0], 'M');
    CKitImage back;
    ASSERT_TRUE(Read(file, true, back).ok()) << back.GetLastError();
    EXPECT_TRUE(SameSamples(img, back));
  }
}

TEST(TiffDeep, PagesOfEveryDepthInOneFile) {
  // The frame writer takes deep and 8-bit pages of their own sizes; each is read back at its
  // depth, in order and out of it.
  std::vector<CKitImage> pages;
  // This page's 5 by 3 is also the canvas size given to the writer; the later pages differ from it
  // in width, height and depth.
  pages.push_back(DeepPicture(16, 5, 3));
  CKitImage rgb;
  ASSERT_TRUE(rgb.Create(4, 4, 24));
  rgb.SetPixelColor(1, 2, MakeRGB(10, 200, 30));
  pages.push_back(std::move(rgb));
  pages.push_back(DeepPicture(64, 9, 2));
  pages.push_back(DeepPicture(48, 3, 8));
  std::vector<uint8_t> file;
  {
    kit::MemorySink sink(file);
    std::unique_ptr<kit::FrameWriter> writer;
    kit::EncodeOptions options;
    options.compression = COMPRESSION_LZW;  // lossless for the 8-bit page too
    ASSERT_TRUE(
        kit::OpenFrameWriter(*kit::CodecForType(kTypeTiff), sink, options, {5, 3, 0, int(pages.size())}, writer).ok());
    for (const CKitImage& page : pages) ASSERT_TRUE(writer->AddFrame(page, 0).ok());
    // Finishing comes before any reading, and the block ends the writer and its sink before the
    // file is opened.
    ASSERT_TRUE(writer->Finish().ok());
  }
  kit::ReadRequest request;
  request.keepDepth = true;
  std::unique_ptr<kit::ImageReader> reader;
  ASSERT_TRUE(kit::OpenCodec(*kit::CodecForType(kTypeTiff), file, request, reader).ok());
  ASSERT_EQ(reader->Info().frames, int(pages.size()));
  // One reader serves the whole sequence: forward through all pages, back by one, back to the
  // first, then ahead past two. State left over from a page of another size or depth would show
  // here.
  for (int k : {0, 1, 2, 3, 2, 0, 3}) {
    SCOPED_TRACE(k);
    CKitImage img;
    ASSERT_TRUE(reader->ReadFrame(k, img).ok()) << img.GetLastError();
    EXPECT_TRUE(SameSamples(img, pages[size_t(k)]));
  }
}

TEST(TiffDeep, SuiteFilesOfOnePictureAgreeAtSixteenBits) {
  // image-tiff's 16-bit grey in five storages holds one picture; the flower at 16 bits
  // contiguous and planar too, and rounds to its 8-bit reading.
  REQUIRE_TESTDATA(seq, "image-tiff/images/seq");
  // A lambda that returns a value can't use the fatal ASSERT macros, so a failed read is recorded
  // and the image is returned as it is.
  auto load = [](const fs::path& p, bool keepDepth) {
    CKitImage img;
    EXPECT_TRUE(Read(ReadFileBytes(p), keepDepth, img).ok()) << p << img.GetLastError();
    return img;
  };
  const CKitImage first = load(seq / "seq-1c-16b-lzw-68f373a0.tiff", true);
  ASSERT_EQ(first.GetBpp(), 16u);
  // Each storage is compared with the LZW reading, and the streamed name tells which one differs.
  for (const char* name : {"bigendian", "deflate", "multistrip", "tiled"})
    EXPECT_TRUE(SameSamples(first, load(seq / ("seq-1c-16b-" + std::string(name) + "-68f373a0.tiff"), true))) << name;
  EXPECT_EQ(load(seq / "seq-4c-16b-rgba-5181991f.tiff", true).GetBpp(), 64u);
  EXPECT_EQ(load(seq / "seq-3c-16b-bigtiff-1b40ca6e.tiff", true).GetBpp(), 48u);

  REQUIRE_TESTDATA(depth, "libtiff-pics/depth");
  for (const char* kind : {"minisblack", "rgb-contig", "rgb-planar"}) {
    SCOPED_TRACE(kind);
    const fs::path p = depth / ("flower-" + std::string(kind) + "-16.tif");
    // Not const, because it is reduced in place once its depth has been checked.
    CKitImage deep = load(p, true);
    ASSERT_EQ(deep.GetBpp(), std::string(kind) == "minisblack" ? 16u : 48u);
    const CKitImage eight = load(p, false);
    ASSERT_TRUE(deep.ReduceDepth());
    // The difference must be 0: reducing a deep reading and reading at 8 bits directly have to
    // round in the same way.
    EXPECT_EQ(testsupport::MaxDifference(testsupport::ToRgba(deep), testsupport::ToRgba(eight)), 0);
  }
  EXPECT_TRUE(SameSamples(load(depth / "flower-rgb-contig-16.tif", true), load(depth / "flower-rgb-planar-16.tif", true)));
}

}  // namespace
