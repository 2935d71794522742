// TGA (Truevision) codec, hand-written.
//
// Reads colour-mapped (types 1, 9), true-colour (2, 10) and grey (3, 11) images,
// uncompressed or run-length encoded, in either origin and either horizontal order.
//  - Colour-mapped images keep their 8-bit indices; the map (15, 16, 24 or 32-bit entries)
//    is loaded at its first-entry index, so a pixel value is a position in the whole map.
//  - True colour of 15 or 16 bits becomes 24 bits; 32 bits becomes 24 bits plus alpha.
//  - Grey becomes an 8-bit image with the grey-ramp palette; 16-bit grey carries alpha in
//    its second byte.
//  - Alpha (the attribute bits of 16/32-bit pixels, grey+alpha, map entries with alpha)
//    goes into the alpha plane only when it says something: a plane that is all 0 (writers
//    that leave the attribute bits clear) or all 255 is dropped. A colour map whose only
//    non-opaque entry is fully transparent gives a transparent index instead. An index
//    that points outside the stored map has no colour: transparent black.
//  - 5-bit channels widen by bit replication (v << 3 | v >> 2).
//  - Run-length packets may run across scan lines; a packet that runs past the last pixel
//    is cut off. Data that ends before the last pixel is an error.
//
// Writes, always run-length encoded (types 9, 10, 11), bottom-left origin, packets never
// crossing a scan line, with the version-2 footer:
//  - 8-bit images whose palette is the identity grey ramp and no alpha: grey (type 11).
//  - other 8-bit images: colour-mapped (type 9) with a 24-bit map, or a 32-bit map whose
//    transparent index has alpha 0.
//  - 24-bit images: 24 bits; with an alpha plane or a transparent colour, 32 bits with
//    8 attribute bits. 8-bit images with an alpha plane are written as 32 bits as well.
// Images under 8 bits are refused ("Bit depth must be 8 or 24").
#include <algorithm>
#include <array>
#include <cstring>

#include "kit/Bytes.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codecs.h"
#include "kit/codecs/SingleImage.h"

namespace kit {
namespace {

constexpr size_t kHeaderSize = 18;
constexpr char kFooterSignature[] = "TRUEVISION-XFILE";

struct Header {
  uint8_t idLength = 0;
  uint8_t colorMapType = 0;
  uint8_t imageType = 0;
  uint16_t mapFirst = 0;
  uint16_t mapLength = 0;
  uint8_t mapEntryBits = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t pixelBits = 0;
  uint8_t descriptor = 0;

  int baseType() const { return imageType & 7; }  // 1 mapped, 2 true colour, 3 grey
  bool rle() const { return imageType & 8; }
  uint32_t pixelBytes() const { return (pixelBits + 7u) / 8u; }
  uint32_t mapEntryBytes() const { return (mapEntryBits + 7u) / 8u; }
  uint32_t attributeBits() const { return descriptor & 0x0F; }
  bool topDown() const { return descriptor & 0x20; }
  bool rightToLeft() const { return descriptor & 0x10; }
  uint32_t outputBpp() const { return baseType() == 2 ? 24 : 8; }
};

bool ParseHeader(Bytes data, Header& h) {
  ByteReader r(data);
  h.idLength = r.U8();
  h.colorMapType = r.U8();
  h.imageType = r.U8();
  h.mapFirst = r.U16LE();
  h.mapLength = r.U16LE();
  h.mapEntryBits = r.U8();
  r.Skip(4);  // x and y origin of the screen position: not used
  h.width = r.U16LE();
  h.height = r.U16LE();
  h.pixelBits = r.U8();
  h.descriptor = r.U8();
  return r.ok();
}

bool ValidMapEntryBits(uint8_t bits) { return bits == 15 || bits == 16 || bits == 24 || bits == 32; }

// Checks the header's consistency. strict adds the rules a decoder can overlook but a
// content sniffer must not: colour-map fields zero without a map, no interleave bits, no
// more attribute bits than the pixel has.
Status CheckHeader(const Header& h, bool strict) {
  const auto bad = [](const char* msg) { return Status::Fail(StatusCode::BadHeader, msg); };
  const int base = h.baseType();
  if (h.colorMapType > 1) return bad("Invalid TGA colour map type");
  if ((h.imageType & ~8) < 1 || (h.imageType & ~8) > 3) {
    if (h.imageType == 0) return Status::Fail(StatusCode::Unsupported, "TGA file holds no image");
    return bad("Invalid TGA image type");
  }
  if (h.colorMapType == 1) {
    if (h.mapLength == 0 || !ValidMapEntryBits(h.mapEntryBits)) return bad("Invalid TGA colour map");
    if (uint32_t(h.mapFirst) + h.mapLength > 65536) return bad("Invalid TGA colour map");
  } else if (base == 1) {
    return bad("TGA colour-mapped image without colour map");
  } else if (strict && (h.mapFirst != 0 || h.mapLength != 0 || (h.mapEntryBits != 0 && !ValidMapEntryBits(h.mapEntryBits)))) {
    return bad("Invalid TGA colour map");
  }
  switch (base) {
    case 1:
      if (h.pixelBits != 8) return Status::Fail(StatusCode::Unsupported, "Unsupported TGA index depth");
      break;
    case 2:
      if (h.pixelBits != 15 && h.pixelBits != 16 && h.pixelBits != 24 && h.pixelBits != 32)
        return bad("Invalid TGA pixel depth");
      break;
    case 3:
      if (h.pixelBits != 8 && h.pixelBits != 16) return bad("Invalid TGA pixel depth");
      break;
  }
  if (h.width == 0 || h.height == 0) return bad("Invalid image size");
  if (strict && ((h.descriptor & 0xC0) != 0 || h.attributeBits() > 8 || (h.pixelBits <= 8 && h.attributeBits() != 0)))
    return bad("Invalid TGA image descriptor");
  return Status::Ok();
}

// Pixels of the image data in file order, raw or run-length decoded. A packet may run
// across scan lines; its remainder carries over to the next call.
class PixelSource {
 public:
  PixelSource(ByteReader& reader, uint32_t pixelBytes, bool rle) : r_(reader), pb_(pixelBytes), rle_(rle) {}

  // Copies the next n pixels to dst; false when the data ends first.
  bool Read(uint8_t* dst, size_t n) {
    if (!rle_) return r_.Read(dst, n * pb_);
    while (n > 0) {
      if (run_ == 0) {
        const uint8_t c = r_.U8();
        if (!r_.ok()) return false;
        run_ = (c & 0x7Fu) + 1;
        repeat_ = (c & 0x80) != 0;
        if (repeat_ && !r_.Read(value_.data(), pb_)) return false;
      }
      const size_t k = std::min(run_, n);
      if (repeat_) {
        for (size_t i = 0; i < k; ++i) std::memcpy(dst + i * pb_, value_.data(), pb_);
      } else if (!r_.Read(dst, k * pb_)) {
        return false;
      }
      dst += k * pb_;
      n -= k;
      run_ -= k;
    }
    return true;
  }

 private:
  ByteReader& r_;
  const uint32_t pb_;
  const bool rle_;
  size_t run_ = 0;
  bool repeat_ = false;
  std::array<uint8_t, 4> value_{};
};

// A 15/16/24/32-bit colour as the file stores it (little-endian words, blue first).
// alphaBit says whether bit 15 of a 16-bit value is alpha.
RGBQuad ReadColour(const uint8_t* p, uint32_t bits, bool alphaBit) {
  if (bits <= 16) {
    const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8;
    return RGBQuad{Expand5(v & 31), Expand5((v >> 5) & 31), Expand5((v >> 10) & 31),
                   uint8_t(alphaBit ? ((v & 0x8000) ? 255 : 0) : 255)};
  }
  return RGBQuad{p[0], p[1], p[2], uint8_t(bits == 32 ? p[3] : 255)};
}

// Tracks whether an alpha channel carries information: not all 0 and not all 255.
struct AlphaUse {
  bool any0 = false, any255 = false, other = false;
  void Add(uint8_t a) {
    if (a == 0)
      any0 = true;
    else if (a == 255)
      any255 = true;
    else
      other = true;
  }
  bool Used() const { return other || (any0 && any255); }
};

Status Probe(Bytes data, ImageInfo& info) {
  Header h;
  if (!ParseHeader(data, h)) return Status::Fail(StatusCode::Truncated, "TGA header truncated");
  Status st = CheckHeader(h, false);
  if (!st.ok()) return st;
  info.width = h.width;
  info.height = h.height;
  info.bpp = h.outputBpp();
  info.frames = 0;
  return Status::Ok();
}

bool Sniff(Bytes head) {
  Header h;
  return ParseHeader(head, h) && CheckHeader(h, true).ok();
}

Status Decode(Bytes data, const ReadRequest& request, CKitImage& image) {
  if (request.frame != 0) return Status::Fail(StatusCode::BadFrame, "Frame index out of range");
  Header h;
  if (!ParseHeader(data, h)) return Status::Fail(StatusCode::Truncated, "TGA header truncated");
  Status st = CheckHeader(h, false);
  if (!st.ok()) return st;
  const int base = h.baseType();
  const uint32_t outBpp = h.outputBpp();

  ByteReader r(data);
  r.Skip(kHeaderSize + h.idLength);

  // The colour map: kept for colour-mapped images, skipped otherwise. Entries beyond
  // position 255 cannot be reached by 8-bit indices.
  std::vector<RGBQuad> map;
  std::vector<bool> loaded;
  if (h.colorMapType == 1) {
    const uint32_t eb = h.mapEntryBytes();
    auto entries = r.Take(size_t(h.mapLength) * eb);
    if (!r.ok()) return Status::Fail(StatusCode::Truncated, "TGA colour map truncated");
    if (base == 1) {
      map.assign(256, RGBQuad{0, 0, 0, 0});
      loaded.assign(256, false);
      bool anyAlpha = false;
      for (uint32_t i = 0; i < h.mapLength && h.mapFirst + i < 256; ++i) {
        const RGBQuad c = ReadColour(entries.data() + size_t(i) * eb, h.mapEntryBits, h.mapEntryBits == 16);
        map[h.mapFirst + i] = c;
        loaded[h.mapFirst + i] = true;
        anyAlpha |= c.a != 0;
      }
      // A map whose alpha is all 0 comes from a writer that left the attribute bits clear.
      if (!anyAlpha)
        for (size_t i = 0; i < 256; ++i)
          if (loaded[i]) map[i].a = 255;
    }
  }

  st = CheckImageSize(h.width, h.height, outBpp, request.maxPixelBytes);
  if (!st.ok()) return st;
  // Refuse before allocating when the data cannot cover the image: a raw image needs all
  // its bytes, a run-length packet covers at most 128 pixels.
  const uint64_t pixels = uint64_t(h.width) * h.height;
  const uint32_t pb = h.pixelBytes();
  const uint64_t minBytes = h.rle() ? (pixels + 127) / 128 * (1 + pb) : pixels * pb;
  if (r.remaining() < minBytes) return Status::Fail(StatusCode::Truncated, "TGA image data truncated");

  if (!image.Create(h.width, h.height, outBpp, kTypeTga))
    return image.GetLastStatus();

  // Candidates for alpha; AlphaUse decides at the end whether the plane stays.
  const bool mayHaveAlpha = (base == 2 && h.pixelBits == 32) ||
                            (base == 2 && h.pixelBits == 16 && h.attributeBits() > 0) ||
                            (base == 3 && h.pixelBits == 16);
  if (mayHaveAlpha && !image.AlphaCreate()) return image.GetLastStatus();
  AlphaUse alphaUse;
  std::array<bool, 256> used{};

  PixelSource source(r, pb, h.rle());
  std::vector<uint8_t> line(size_t(h.width) * pb);
  for (uint32_t fileRow = 0; fileRow < h.height; ++fileRow) {
    if (CancelledAtRow(request, fileRow)) {
      image.Destroy();
      return CancelledStatus();
    }
    if (!source.Read(line.data(), h.width)) {
      image.Destroy();
      return Status::Fail(StatusCode::Truncated, "TGA image data truncated");
    }
    const uint32_t y = h.topDown() ? fileRow : h.height - 1 - fileRow;
    uint8_t* dst = image.GetRow(y);
    uint8_t* alpha = image.AlphaRow(y);
    for (uint32_t i = 0; i < h.width; ++i) {
      const uint32_t x = h.rightToLeft() ? h.width - 1 - i : i;
      const uint8_t* p = line.data() + size_t(i) * pb;
      uint8_t a = 255;
      if (base == 1) {
        dst[x] = p[0];
        used[p[0]] = true;
      } else if (base == 3) {
        dst[x] = p[0];
        if (pb == 2) a = p[1];
      } else {
        const RGBQuad c = ReadColour(p, h.pixelBits, h.attributeBits() > 0);
        dst[3 * x] = c.b;
        dst[3 * x + 1] = c.g;
        dst[3 * x + 2] = c.r;
        a = c.a;
      }
      if (alpha) {
        alpha[x] = a;
        alphaUse.Add(a);
      }
    }
  }

  if (base == 1) {
    // The palette covers the stored map and every index the data uses; an index outside
    // the stored map has no colour and reads as transparent black.
    size_t entries = 0, zeros = 0, partial = 0;
    int transparent = -1;
    for (size_t i = 0; i < 256; ++i) {
      if (!loaded[i] && !used[i]) continue;
      entries = i + 1;
      if (map[i].a == 0) {
        ++zeros;
        transparent = int(i);
      } else if (map[i].a != 255) {
        ++partial;
      }
    }
    std::vector<RGBQuad> palette(map.begin(), map.begin() + long(entries));
    for (RGBQuad& c : palette) c.a = 0;
    image.SetPalette(palette);
    if (partial == 0 && zeros == 1) {
      image.SetTransIndex(transparent);
    } else if (partial > 0 || zeros > 0) {
      if (!image.AlphaCreate()) return image.GetLastStatus();
      for (uint32_t y = 0; y < h.height; ++y) {
        const uint8_t* row = image.GetRow(y);
        uint8_t* alpha = image.AlphaRow(y);
        for (uint32_t x = 0; x < h.width; ++x) {
          alpha[x] = map[row[x]].a;
          alphaUse.Add(alpha[x]);
        }
      }
    }
  }
  if (!alphaUse.Used()) image.AlphaDelete();
  image.SetNumFrames(0);
  return Status::Ok();
}

// Run-length encodes one scan line of count pixels of pb bytes each; packets stay within
// the line. A repeat packet is used for two or more equal pixels.
void EncodeRleLine(const uint8_t* px, uint32_t count, uint32_t pb, ByteWriter& w) {
  const auto same = [&](uint32_t a, uint32_t b) { return std::memcmp(px + size_t(a) * pb, px + size_t(b) * pb, pb) == 0; };
  uint32_t i = 0;
  while (i < count) {
    uint32_t run = 1;
    while (i + run < count && run < 128 && same(i, i + run)) ++run;
    if (run >= 2) {
      w.U8(uint8_t(0x80 | (run - 1)));
      w.Bytes(px + size_t(i) * pb, pb);
      i += run;
      continue;
    }
    uint32_t raw = 1;
    while (i + raw < count && raw < 128 && !(i + raw + 1 < count && same(i + raw, i + raw + 1))) ++raw;
    w.U8(uint8_t(raw - 1));
    w.Bytes(px + size_t(i) * pb, size_t(raw) * pb);
    i += raw;
  }
}

bool IsIdentityGreyRamp(const CKitImage& image) {
  const auto& pal = image.GetPalette();
  if (pal.empty()) return false;
  for (size_t i = 0; i < pal.size(); ++i)
    if (pal[i].r != i || pal[i].g != i || pal[i].b != i) return false;
  return true;
}

Status Encode(const CKitImage& image, const EncodeOptions& /*options*/, ByteSink& out) {
  const uint32_t bpp = image.GetBpp();
  if (bpp != 8 && bpp != 24) return Status::Fail(StatusCode::Refused, "Bit depth must be 8 or 24");
  const uint32_t width = image.GetWidth(), height = image.GetHeight();
  if (width > 65535 || height > 65535) return Status::Fail(StatusCode::Refused, "Image too large for TGA");

  // Pixel layout to write.
  enum class Kind { Grey, Mapped, True24, True32 } kind;
  const bool hasAlpha = image.AlphaIsValid();
  if (bpp == 8 && !hasAlpha)
    kind = (IsIdentityGreyRamp(image) && image.GetTransIndex() < 0) ? Kind::Grey : Kind::Mapped;
  else if (hasAlpha || image.HasTransColor())
    kind = Kind::True32;
  else
    kind = Kind::True24;

  uint32_t mapEntries = 0;
  const bool mapAlpha = kind == Kind::Mapped && image.GetTransIndex() >= 0;
  if (kind == Kind::Mapped) {
    mapEntries = std::max<uint32_t>(1, image.GetNumColors());
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* row = image.GetRow(y);
      for (uint32_t x = 0; x < width; ++x) mapEntries = std::max<uint32_t>(mapEntries, row[x] + 1u);
    }
    if (mapAlpha) mapEntries = std::max<uint32_t>(mapEntries, uint32_t(image.GetTransIndex()) + 1);
    mapEntries = std::min<uint32_t>(mapEntries, 256);
  }

  ByteWriter w(out);
  w.U8(0);                               // no ID field
  w.U8(kind == Kind::Mapped ? 1 : 0);    // colour map type
  w.U8(kind == Kind::Mapped ? 9 : kind == Kind::Grey ? 11 : 10);
  w.U16LE(0);                            // first map entry
  w.U16LE(uint16_t(mapEntries));
  w.U8(kind == Kind::Mapped ? (mapAlpha ? 32 : 24) : 0);
  w.U16LE(0);                            // x origin
  w.U16LE(0);                            // y origin
  w.U16LE(uint16_t(width));
  w.U16LE(uint16_t(height));
  const uint32_t pb = kind == Kind::True32 ? 4 : kind == Kind::True24 ? 3 : 1;
  w.U8(uint8_t(pb * 8));
  w.U8(kind == Kind::True32 ? 8 : 0);    // attribute bits; origin bottom-left
  for (uint32_t i = 0; i < mapEntries; ++i) {
    const RGBQuad c = image.GetPaletteColor(i);
    w.U8(c.b);
    w.U8(c.g);
    w.U8(c.r);
    if (mapAlpha) w.U8(int(i) == image.GetTransIndex() ? 0 : 255);
  }

  // Each line is packed on its own (at most one packet byte more per pixel) and written.
  std::vector<uint8_t> line(size_t(width) * pb), packed;
  packed.reserve(line.size() + width);
  ByteWriter lineWriter(packed);
  const RGBQuad trans = image.GetTransColor();
  for (uint32_t fileRow = 0; fileRow < height && w.ok(); ++fileRow) {
    const uint32_t y = height - 1 - fileRow;
    const uint8_t* row = image.GetRow(y);
    if (kind == Kind::True32) {
      const uint8_t* alpha = image.AlphaRow(y);
      for (uint32_t x = 0; x < width; ++x) {
        const RGBQuad c = image.GetPixelColor(long(x), long(y), false);
        uint8_t* p = line.data() + size_t(x) * 4;
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
        if (alpha)
          p[3] = alpha[x];
        else
          p[3] = (image.HasTransColor() && c.r == trans.r && c.g == trans.g && c.b == trans.b) ? 0 : 255;
      }
    } else {
      std::memcpy(line.data(), row, line.size());
    }
    packed.clear();
    EncodeRleLine(line.data(), width, pb, lineWriter);
    if (!lineWriter.ok()) return AllocationFailureStatus();
    w.Bytes(packed.data(), packed.size());
  }

  // Version-2 footer: no extension or developer area.
  w.U32LE(0);
  w.U32LE(0);
  w.Bytes(kFooterSignature, sizeof kFooterSignature - 1);
  w.U8('.');
  w.U8(0);
  return Status::Ok();
}

}  // namespace

const Codec kTgaCodec{kTypeTga, "TGA", "tga", kWeakSignature, Sniff, OpenWith<Probe, Decode>, Encode,
                      {kLayoutPal8 | kLayoutRgb24 | kLayoutAlpha, 65535, 65535, "Bit depth must be 8 or 24"}};

}  // namespace kit
