/*
 * Reads the header, palette and pixels of a device-independent bitmap and applies the one-bit mask
 * that icons carry. ReadInfoHeader fills the InfoHeader that the other steps work from, and
 * rejects combinations of depth, compression and row order that DecodePixels does not handle. The
 * palette comes next in the reader, and DecodePixels then takes the pixel bytes as a separate
 * block, sending run-length data to DecodeRle and copying or converting plain rows itself.
 * ApplyAndMask works on an image that already has its pixels, because it looks for a palette index
 * that no visible pixel uses.
 */
#include "kit/codecs/Dib.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kit/FileIo.h"

namespace kit::dib {

namespace {

constexpr uint32_t kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitFields = 3, kBiJpeg = 4, kBiPng = 5,
                   kBiAlphaBitFields = 6;

Status Bad(std::string msg) { return Status::Fail(StatusCode::BadHeader, std::move(msg)); }

// Header sizes outside this list are read as OS/2 2.x, where compression 3 and 4 mean Huffman and
// RLE24 instead of bit fields and JPEG.
bool IsOs2v2Size(uint32_t size) { return size != 40 && size != 52 && size != 56 && size != 108 && size != 124; }

// One channel of a bit-field pixel: the mask's shift and width.
struct Channel {
  uint32_t mask = 0, shift = 0, bits = 0;
  uint8_t Get(uint32_t v) const { return bits ? ScaleTo8((v & mask) >> shift, bits) : 0; }
};

// Splits a mask into shift and width. 0x03E0 gives shift 5 and m 31, so 5 bits, and 31 & 32 is 0:
// one run. 0x0500 gives m 5, and 5 & 6 is 4, so it is refused. A zero mask is accepted as an
// absent channel, which then reads as 0.
bool MakeChannel(uint32_t mask, Channel& c) {
  c = {};
  if (mask == 0) return true;
  c.mask = mask;
  c.shift = uint32_t(std::countr_zero(mask));
  const uint32_t m = mask >> c.shift;
  c.bits = uint32_t(std::bit_width(m));
  return (m & (m + 1)) == 0;  // contiguous run of ones
}

// Decodes the run-length streams (RLE4, RLE8 and OS/2 RLE24). Rows go bottom-up; pixels
// outside the image are dropped. A stream that runs out of data (in a code, a run, or
// before its last row, without an end-of-bitmap code) is decoded as far as it goes and is
// Truncated: the picture is then only part of the file's. Each step consumes at least two
// bytes and writes at most 255 pixels, so the work is bounded by the data size.
enum class RleEnd { Complete, Truncated, Cancelled };
RleEnd DecodeRle(const InfoHeader& h, Bytes d, CKitImage& img, const std::atomic<bool>* cancel) {
  const int mode = h.compression == Compression::Rle4 ? 4 : h.compression == Compression::Rle8 ? 8 : 24;
  const uint64_t w = uint64_t(h.width), hh = uint64_t(h.height);
  // Both positions are 64 bits wide, so deltas that add up far outside the image cannot wrap back
  // into it.
  uint64_t x = 0, row = 0;  // row counts from the bottom
  // Indexed modes pass the index as the first argument and ignore the other two. x moves on even
  // when the pixel is dropped, which keeps later pixels of the line in their place.
  auto put = [&](uint8_t b, uint8_t g, uint8_t r) {
    if (x < w && row < hh) {
      const uint32_t y = uint32_t(hh - 1 - row);
      if (mode == 24) {
        uint8_t* p = img.GetRow(y) + 3 * x;
        p[0] = b, p[1] = g, p[2] = r;
      } else {
        img.SetPixelIndex(long(x), long(y), b);
      }
    }
    ++x;
  };
  size_t pos = 0;
  const size_t n = d.size();
  uint64_t nextPoll = 0;  // a delta may skip rows, so the band is counted from the last poll
  // Reaching the top row's end of line, or a delta past it, also ends the picture, so a missing
  // end-of-bitmap code after the last row is not Truncated.
  while (row < hh) {
    if (pos + 1 >= n) return RleEnd::Truncated;
    if (row >= nextPoll) {
      if (Cancelled(cancel)) return RleEnd::Cancelled;
      nextPoll = row + kCancelBand;
    }
    const uint32_t count = d[pos];
    const uint32_t second = d[pos + 1];
    pos += 2;
    if (count > 0) {
      if (mode == 24) {
        if (pos + 1 >= n) return RleEnd::Truncated;
        const uint8_t b = uint8_t(second), g = d[pos], r = d[pos + 1];
        pos += 2;
        // A run stops at the right edge and does not continue on the next row; only an end-of-line
        // code sets x back to 0.
        for (uint32_t i = 0; i < count && x < w; ++i) put(b, g, r);
      } else if (mode == 8) {
        for (uint32_t i = 0; i < count && x < w; ++i) put(uint8_t(second), 0, 0);
      } else {
        // The two nibbles alternate, high one first: count 5 with byte 0x3A writes 3, 10, 3, 10,
        // 3.
        for (uint32_t i = 0; i < count && x < w; ++i) put(uint8_t((i & 1) ? second & 15 : second >> 4), 0, 0);
      }
      continue;
    }
    switch (second) {
      case 0:  // end of line
        x = 0;
        ++row;
        break;
      case 1:  // end of bitmap
        return RleEnd::Complete;
      case 2:  // delta
        if (pos + 1 >= n) return RleEnd::Truncated;
        // A delta moves right and up from the current position; unlike an end of line it keeps x.
        x += d[pos];
        row += d[pos + 1];
        pos += 2;
        break;
      default: {  // absolute run of `second` pixels, padded to a 2-byte boundary
        const size_t bytes = mode == 24 ? size_t(second) * 3 : mode == 8 ? second : (second + 1) / 2;
        // At least two bytes were left before the code was read, so pos is at most n and the
        // subtraction cannot wrap.
        if (bytes > n - pos) return RleEnd::Truncated;
        const uint8_t* p = d.data() + pos;
        for (uint32_t i = 0; i < second; ++i) {
          if (mode == 24)
            put(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
          else if (mode == 8)
            put(p[i], 0, 0);
          else
            put(uint8_t((i & 1) ? p[i / 2] & 15 : p[i / 2] >> 4), 0, 0);
        }
        // Five RLE4 pixels take 3 bytes and one of padding, so pos moves by 4. If the stream ends
        // before the padding byte, pos lands one past n and the check at the top of the loop
        // returns Truncated.
        pos += bytes + (bytes & 1);
        break;
      }
    }
  }
  return RleEnd::Complete;
}

// Picks a colour that no palette entry other than `except` has.
RGBQuad UniqueColour(const std::vector<RGBQuad>& pal, size_t except) {
  // The first 256 candidates all differ, starting at magenta. A palette of at most 256 entries has
  // at most 255 besides `except`, so one of them is free and the loop ends.
  for (uint32_t k = 0;; ++k) {
    const RGBQuad c{uint8_t(255 - (k & 255)), uint8_t(k >> 8), 255, 0};
    bool taken = false;
    for (size_t i = 0; i < pal.size() && !taken; ++i)
      taken = i != except && pal[i].r == c.r && pal[i].g == c.g && pal[i].b == c.b;
    if (!taken) return c;
  }
}

}  // namespace

// Expects the reader at the header's size field and leaves it after the header and any masks that
// follow it, where a palette would start.
Status ReadInfoHeader(ByteReader& r, InfoHeader& h) {
  h = {};
  h.size = r.U32LE();
  if (!r.ok()) return Status::Fail(StatusCode::Truncated, "BMP header is truncated");
  if (h.size == 12) {
    h.core = true;
    h.width = r.U16LE();
    h.height = r.U16LE();
    h.planes = r.U16LE();
    h.bitCount = r.U16LE();
    if (!r.ok()) return Status::Fail(StatusCode::Truncated, "BMP header is truncated");
  } else if ((h.size >= 16 && h.size <= 64) || h.size == 108 || h.size == 124) {
    // Fields a shortened OS/2 2.x header leaves out read as zero.
    ByteReader hr(r.Take(h.size - 4));
    if (!r.ok()) return Status::Fail(StatusCode::Truncated, "BMP header is truncated");
    // Offsets count from the start of the header, but hr begins after the 4-byte size field, hence
    // the subtraction. In a 16-byte header field(12) is the last one present, and field(16) reads
    // as 0, which is plain RGB.
    auto field = [&](size_t offset) -> uint32_t {
      if (offset + 4 > h.size) return 0;
      hr.Seek(offset - 4);
      return hr.U32LE();
    };
    const int32_t height = int32_t(field(8));
    h.width = int32_t(field(4));
    h.topDown = height < 0;
    // A negative height marks top-down rows. Widening before the negation matters for -2147483648,
    // whose positive value does not fit in 32 bits.
    h.height = height < 0 ? -int64_t(height) : int64_t(height);
    const uint32_t planesBits = field(12);
    // Planes are the low half and the bit count the high half: 0x00180001 is 1 plane and 24 bits.
    h.planes = uint16_t(planesBits);
    h.bitCount = uint16_t(planesBits >> 16);
    h.rawCompression = field(16);
    h.sizeImage = field(20);
    h.clrUsed = field(32);
    const bool os2 = IsOs2v2Size(h.size);
    switch (h.rawCompression) {
      case kBiRgb: h.compression = Compression::Rgb; break;
      case kBiRle8: h.compression = Compression::Rle8; break;
      case kBiRle4: h.compression = Compression::Rle4; break;
      case kBiBitFields: h.compression = os2 ? Compression::Huffman1D : Compression::BitFields; break;
      case kBiJpeg: h.compression = os2 ? Compression::Rle24 : Compression::Jpeg; break;
      case kBiPng: h.compression = os2 ? Compression::Other : Compression::Png; break;
      case kBiAlphaBitFields: h.compression = os2 ? Compression::Other : Compression::BitFields; break;
      default: h.compression = Compression::Other; break;
    }
    if (h.compression == Compression::BitFields) {
      // Masks live inside headers of 52 bytes and more, else right after the header.
      const uint32_t wanted = h.rawCompression == kBiAlphaBitFields ? 4 : 3;
      for (uint32_t i = 0; i < 4; ++i) h.masks[i] = field(40 + 4 * i);
      // A 40-byte header has no room for masks, so three (or four with alpha) are read after it
      // and extraBytes becomes 12 (or 16). A 52-byte header holds three, so only an alpha mask can
      // still follow.
      const uint32_t inside = h.size >= 56 ? 4 : h.size >= 52 ? 3 : 0;
      for (uint32_t i = inside; i < wanted; ++i) {
        h.masks[i] = r.U32LE();
        h.extraBytes += 4;
      }
      if (!r.ok()) return Status::Fail(StatusCode::Truncated, "BMP header is truncated");
    }
  } else {
    return Bad("Unsupported BMP header size");
  }

  if (h.width <= 0 || h.height == 0) return Bad("Invalid BMP image size");
  if (h.planes != 1) return Bad("BMP planes must be 1");
  switch (h.bitCount) {
    case 1: case 2: case 4: case 8: case 16: case 24: case 32: break;
    case 0:
      // An embedded JPEG or PNG has its own depth, so 0 is accepted here for those two alone.
      if (h.compression == Compression::Jpeg || h.compression == Compression::Png) break;
      return Bad("Invalid BMP bit depth");
    case 64:
      return Status::Fail(StatusCode::Unsupported, "64-bit BMP is not supported");
    default:
      return Bad("Invalid BMP bit depth");
  }
  switch (h.compression) {
    case Compression::Rgb: break;
    case Compression::Rle8:
      if (h.bitCount != 8) return Bad("RLE8 needs 8 bits per pixel");
      break;
    case Compression::Rle4:
      if (h.bitCount != 4) return Bad("RLE4 needs 4 bits per pixel");
      break;
    case Compression::Rle24:
      if (h.bitCount != 24) return Bad("RLE24 needs 24 bits per pixel");
      break;
    case Compression::BitFields:
      if (h.bitCount != 16 && h.bitCount != 32) return Bad("Bit fields need 16 or 32 bits per pixel");
      break;
    case Compression::Jpeg:
    case Compression::Png: break;
    case Compression::Huffman1D:
      return Status::Fail(StatusCode::Unsupported, "Huffman-compressed BMP is not supported");
    case Compression::Other:
      return Status::Fail(StatusCode::Unsupported, "Unsupported BMP compression");
  }
  const bool rle = h.compression == Compression::Rle4 || h.compression == Compression::Rle8 ||
                   h.compression == Compression::Rle24;
  // DecodeRle counts rows from the bottom and does not look at topDown, so such a file would come
  // out upside down.
  if (rle && h.topDown) return Bad("Compressed BMP cannot be top-down");
  return Status::Ok();
}

// A count of 0 or one too large for the depth means the full palette: at 4 bits both 0 and 300
// give 16. Depths above 8 give 0 here even if clrUsed is set.
uint32_t DeclaredPaletteEntries(const InfoHeader& h) {
  if (h.bitCount == 0 || h.bitCount > 8) return 0;
  const uint32_t full = 1u << h.bitCount;
  return (h.clrUsed == 0 || h.clrUsed > full) ? full : h.clrUsed;
}

// entryBytes must be at least 3. A fourth byte is skipped and the entry's alpha set to 0. When the
// data is too short the palette is left empty.
bool ReadPalette(ByteReader& r, uint32_t count, uint32_t entryBytes, std::vector<RGBQuad>& palette) {
  palette.clear();
  auto raw = r.Take(size_t(count) * entryBytes);
  if (!r.ok()) return false;
  palette.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = raw.data() + size_t(i) * entryBytes;
    palette[i] = RGBQuad{p[0], p[1], p[2], 0};
  }
  return true;
}

// Two-bit pixels are widened to 4 bits, and 16- and 32-bit ones become 24 bits, with their alpha
// kept apart in the image's alpha plane.
uint32_t OutputBpp(const InfoHeader& h) {
  switch (h.bitCount) {
    case 1: return 1;
    case 2:
    case 4: return 4;
    case 8: return 8;
    default: return 24;
  }
}

// Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, which round up to 4 words, or 16
// bytes.
uint64_t RowBytes(const InfoHeader& h) { return (uint64_t(h.width) * h.bitCount + 31) / 32 * 4; }

// Expects a header that ReadInfoHeader accepted, and data that starts at the first stored row. The
// size limits are checked before anything is allocated.
Status DecodePixels(const InfoHeader& h, const std::vector<RGBQuad>& palette, Bytes data,
                    uint64_t maxPixelBytes, CKitImage& img, PixelResult* result,
                    const std::atomic<bool>* cancel) {
  if (result) *result = {};
  if (h.compression == Compression::Jpeg || h.compression == Compression::Png ||
      h.compression == Compression::Huffman1D || h.compression == Compression::Other)
    return Status::Fail(StatusCode::Unsupported, "Unsupported BMP compression");
  const uint32_t bpp = OutputBpp(h);
  Status st = CheckImageSize(uint64_t(h.width), uint64_t(h.height), bpp, maxPixelBytes);
  if (!st.ok()) return st;
  const uint32_t w = uint32_t(h.width), hh = uint32_t(h.height);

  const bool rle = h.compression == Compression::Rle4 || h.compression == Compression::Rle8 ||
                   h.compression == Compression::Rle24;
  const uint64_t stride = RowBytes(h);
  const uint64_t packed = PackedRowBytes(w, h.bitCount);
  // The last row may lack its padding, so it counts with its packed length only. Run-length data
  // has no size known in advance; DecodeRle checks it as it reads.
  if (!rle && data.size() < stride * (hh - 1) + packed)
    return Status::Fail(StatusCode::Truncated, "BMP pixel data is truncated");

  if (maxPixelBytes) img.SetMaxPixelBytes(maxPixelBytes);
  if (!img.Create(w, hh, bpp)) return img.GetLastStatus();
  if (bpp <= 8) {
    // The table has the full size for the depth even when the file's palette is shorter, so each
    // possible index has an entry.
    std::vector<RGBQuad> pal(size_t(1) << bpp);
    std::copy_n(palette.begin(), std::min(palette.size(), pal.size()), pal.begin());
    for (RGBQuad& q : pal) q.a = 0;
    img.SetPalette(pal);
  }
  if (rle) {
    const RleEnd end = DecodeRle(h, data, img, cancel);
    if (end == RleEnd::Cancelled) {
      img.Destroy();
      return CancelledStatus();
    }
    // A short run-length stream still succeeds with the rows it gave, and only the warning tells
    // the caller; short uncompressed data fails above.
    if (end == RleEnd::Truncated) img.SetWarning("BMP data ends early");
    return Status::Ok();
  }

  // Bit-field channels; BI_RGB uses the fixed layouts (x1r5g5b5, and b-g-r-x whose fourth
  // byte counts as alpha only when some pixel sets it).
  Channel ch[4];
  if (h.bitCount == 16 || h.bitCount == 32) {
    uint32_t masks[4];
    if (h.compression == Compression::BitFields)
      std::copy_n(h.masks, 4, masks);
    else if (h.bitCount == 16)
      masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F, masks[3] = 0;
    else
      masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF, masks[3] = 0xFF000000u;
    for (int i = 0; i < 4; ++i)
      if (!MakeChannel(masks[i], ch[i]))
        return Status::Fail(StatusCode::Unsupported, "BMP bit-field masks are not contiguous");
  }
  // Plain 32-bit pixels get here with an alpha mask too, so their fourth byte is collected first
  // and judged after the last row.
  const bool hasAlpha = ch[3].bits != 0;
  kit::PixelBuffer alpha;
  if (hasAlpha) alpha.assign(size_t(w) * hh, 0);
  std::vector<uint8_t> tmp(h.bitCount == 2 ? w : 0);

  for (uint32_t i = 0; i < hh; ++i) {
    if (CancelledAtRow(cancel, i)) {
      img.Destroy();
      return CancelledStatus();
    }
    // The rows read so far are not needed again: a large mapped file gives their pages back.
    if (i % kCancelBand == 0) ReleaseConsumed(data, size_t(stride) * i);
    const uint8_t* src = data.data() + stride * i;
    // The first stored row is the bottom one unless the header says top-down.
    const uint32_t y = h.topDown ? i : hh - 1 - i;
    uint8_t* dst = img.GetRow(y);
    switch (h.bitCount) {
      case 1:
      case 4:
      case 8:
        // Copying the packed length rather than the stride keeps the read inside the data on a
        // last row without padding.
        std::memcpy(dst, src, size_t(packed));
        break;
      case 2:
        // Indexes go through one byte each in tmp, then are packed again at 4 bits.
        UnpackRow(src, 2, w, tmp.data());
        PackRow(tmp.data(), 4, w, dst);
        break;
      case 24:
        std::memcpy(dst, src, size_t(w) * 3);
        break;
      default: {
        uint8_t* a = hasAlpha ? alpha.data() + size_t(y) * w : nullptr;
        const bool wide = h.bitCount == 32;
        for (uint32_t x = 0; x < w; ++x) {
          const uint32_t v = wide ? uint32_t(src[4 * x]) | uint32_t(src[4 * x + 1]) << 8 |
                                        uint32_t(src[4 * x + 2]) << 16 | uint32_t(src[4 * x + 3]) << 24
                                  : uint32_t(src[2 * x]) | uint32_t(src[2 * x + 1]) << 8;
          // The masks are in red, green, blue, alpha order while the image stores blue first, so
          // the channels are taken backwards.
          dst[3 * x] = ch[2].Get(v);
          dst[3 * x + 1] = ch[1].Get(v);
          dst[3 * x + 2] = ch[0].Get(v);
          if (a) a[x] = ch[3].Get(v);
        }
        break;
      }
    }
  }

  if (hasAlpha) {
    // Alpha that is 0 everywhere is taken as an unused byte, not as a fully invisible picture.
    // Alpha that is 255 everywhere counts as used, but needs no plane.
    const bool used = std::any_of(alpha.begin(), alpha.end(), [](uint8_t v) { return v != 0; });
    const bool opaque = std::all_of(alpha.begin(), alpha.end(), [](uint8_t v) { return v == 255; });
    if (result) result->alphaUsed = used;
    if (used && !opaque) {
      if (!img.AlphaCreate()) return img.GetLastStatus();
      // The collected alpha is already in the image's row order, so no flip is needed here.
      for (uint32_t y = 0; y < hh; ++y) std::memcpy(img.AlphaRow(y), alpha.data() + size_t(y) * w, w);
    }
  }
  return Status::Ok();
}

// One bit per pixel, rows padded to 4 bytes: a width of 33 takes 8 bytes a row.
uint64_t AndMaskBytes(uint32_t width, uint32_t height) { return (uint64_t(width) + 31) / 32 * 4 * height; }

// Makes the pixels whose mask bit is 1 transparent. Up to 8 bits it prefers a transparent palette
// index, widening the depth if none is free; otherwise it clears those pixels in the alpha plane.
Status ApplyAndMask(CKitImage& img, Bytes mask, bool topDown) {
  const uint32_t w = img.GetWidth(), h = img.GetHeight();
  const uint64_t stride = (uint64_t(w) + 31) / 32 * 4;
  if (!img.IsValid() || mask.size() < stride * h)
    return Status::Fail(StatusCode::Truncated, "Icon mask is truncated");
  auto hidden = [&](uint32_t x, uint32_t y) {
    const uint32_t fileRow = topDown ? y : h - 1 - y;
    // The leftmost pixel is the top bit of its byte: x 10 is in byte 1, shifted down by 5.
    return (mask[stride * fileRow + x / 8] >> (7 - (x & 7))) & 1;
  };
  bool any = false;
  for (uint32_t y = 0; y < h && !any; ++y)
    for (uint32_t x = 0; x < w && !any; ++x) any = hidden(x, y);
  // With nothing hidden the image stays as it was, with no alpha plane or transparent index added.
  if (!any) return Status::Ok();

  auto useAlphaPlane = [&]() -> Status {
    if (!img.AlphaCreate()) return img.GetLastStatus();
    for (uint32_t y = 0; y < h; ++y) {
      uint8_t* a = img.AlphaRow(y);
      for (uint32_t x = 0; x < w; ++x)
        if (hidden(x, y)) a[x] = 0;
    }
    return Status::Ok();
  };
  if (img.GetBpp() > 8) return useAlphaPlane();

  // Entries that a visible pixel shows; the transparent index must be none of them.
  auto freeIndex = [&]() -> int {
    // Hidden pixels are left out because they are about to be given the new index, so an entry
    // that only they use counts as free.
    std::vector<bool> used(size_t(1) << img.GetBpp(), false);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        if (!hidden(x, y)) used[img.GetPixelIndex(long(x), long(y))] = true;
    for (size_t i = 0; i < used.size(); ++i)
      if (!used[i]) return int(i);
    return -1;
  };
  int index = freeIndex();
  if (index < 0 && img.GetBpp() < 8) {
    // Every entry is taken: widen the index data so that a free entry exists.
    const uint32_t wider = img.GetBpp() == 1 ? 4 : 8;
    CKitImage widened;
    widened.SetMaxPixelBytes(img.GetMaxPixelBytes());
    if (!widened.Create(w, h, wider)) return widened.GetLastStatus();
    std::vector<RGBQuad> pal(size_t(1) << wider);
    std::copy_n(img.GetPalette().begin(), std::min(img.GetPalette().size(), pal.size()), pal.begin());
    widened.SetPalette(pal);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) widened.SetPixelIndex(long(x), long(y), img.GetPixelIndex(long(x), long(y)));
    // The first index past the old range, such as 16 when going from 4 to 8 bits, is free since
    // the copied pixels are all below it. This must come before Transfer, while img still has the
    // old depth.
    index = int(size_t(1) << img.GetBpp());
    widened.SetFrame(img.GetFrame());
    widened.SetType(img.GetType());
    img.Transfer(widened);
  }
  // Reached when visible pixels use all 256 entries of an 8-bit image.
  if (index < 0) return useAlphaPlane();

  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      if (hidden(x, y)) img.SetPixelIndex(long(x), long(y), uint8_t(index));
  std::vector<RGBQuad> pal = img.GetPalette();
  // The palette may be shorter than the depth allows, so it is grown until the chosen index has an
  // entry.
  pal.resize(size_t(1) << img.GetBpp());
  // The entry gets a colour no other one has, so comparing colours instead of indexes does not
  // mistake a visible pixel for a hidden one.
  pal[size_t(index)] = UniqueColour(pal, size_t(index));
  img.SetPalette(pal);
  img.SetTransIndex(index);
  return Status::Ok();
}

}  // namespace kit::dib
