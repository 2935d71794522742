// PCX (ZSoft Paintbrush) codec, hand-written.
//
// Reads these layouts (bits per pixel x planes), raw or run-length encoded:
//  - 1 x 1: 1-bit image. Colours from the first two header palette entries, or black and
//    white when those two are equal (writers that leave the palette empty).
//  - 2 x 1 (CGA), 4 x 1, 1 x 2/3/4, 2 x 2: 4-bit image; plane k holds bits k of the index.
//    Colours from the 16-entry header palette, or the default EGA palette for version 3
//    (which stores none).
//  - 8 x 1: 8-bit image with the 256-colour palette at the end of the file (marker 12, 769
//    bytes from the end); without it the grey ramp.
//  - 8 x 3: 24-bit image; 8 x 4: 24 bits plus an alpha plane (dropped when it is all 0 or
//    all 255).
// A run may cross plane and scan-line boundaries; runs beyond the last scan line are
// ignored. Data that ends before the last scan line is an error, as is a bytes-per-line
// value too small for the width.
//
// Writes version 5, run-length encoded, runs never crossing a plane of a scan line, rows
// padded to an even byte count: 1-bit images as 1 x 1 (palette in the header), 4-bit as
// 1 x 4 planes (header palette), 8-bit as 8 x 1 with the palette at the end, 24-bit as
// 8 x 3. An alpha plane is not written.
#include <algorithm>
#include <array>
#include <cstring>

#include "kit/Bytes.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codecs.h"
#include "kit/codecs/SingleImage.h"

namespace kit {
namespace {

constexpr size_t kHeaderSize = 128;
constexpr size_t kTrailerPaletteSize = 769;  // marker byte 12 and 256 RGB triples
constexpr uint8_t kTrailerMarker = 12;

constexpr std::array<uint32_t, 16> kEgaPalette = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};

struct Header {
  uint8_t manufacturer = 0;
  uint8_t version = 0;
  uint8_t encoding = 0;
  uint8_t bits = 0;
  uint16_t xMin = 0, yMin = 0, xMax = 0, yMax = 0;
  std::array<uint8_t, 48> palette{};
  uint8_t planes = 0;
  uint16_t bytesPerLine = 0;

  uint32_t width() const { return uint32_t(xMax) - xMin + 1; }
  uint32_t height() const { return uint32_t(yMax) - yMin + 1; }
  uint32_t indexBits() const { return uint32_t(bits) * planes; }
  bool trueColour() const { return bits == 8 && (planes == 3 || planes == 4); }
  uint32_t outputBpp() const {
    if (trueColour()) return 24;
    if (bits == 8) return 8;
    return indexBits() == 1 ? 1 : 4;
  }
};

bool ParseHeader(Bytes data, Header& h) {
  if (data.size() < kHeaderSize) return false;
  ByteReader r(data);
  h.manufacturer = r.U8();
  h.version = r.U8();
  h.encoding = r.U8();
  h.bits = r.U8();
  h.xMin = r.U16LE();
  h.yMin = r.U16LE();
  h.xMax = r.U16LE();
  h.yMax = r.U16LE();
  r.Skip(4);  // resolution
  r.Read(h.palette.data(), h.palette.size());
  r.Skip(1);  // reserved
  h.planes = r.U8();
  h.bytesPerLine = r.U16LE();
  return r.ok();
}

Status CheckHeader(const Header& h) {
  const auto bad = [](const char* msg) { return Status::Fail(StatusCode::BadHeader, msg); };
  if (h.manufacturer != 0x0A) return Status::Fail(StatusCode::BadSignature, "Not a PCX file");
  if (h.version > 5 || h.version == 1) return bad("Invalid PCX version");
  if (h.encoding > 1) return bad("Invalid PCX encoding");
  if (h.xMax < h.xMin || h.yMax < h.yMin) return bad("Invalid image size");
  const bool indexed = (h.bits == 1 || h.bits == 2 || h.bits == 4) && h.planes >= 1 && h.indexBits() <= 4;
  if (!indexed && !(h.bits == 8 && (h.planes == 1 || h.planes == 3 || h.planes == 4)))
    return Status::Fail(StatusCode::Unsupported, "Unsupported PCX pixel layout");
  if (h.bytesPerLine < PackedRowBytes(h.width(), h.bits)) return bad("Invalid PCX bytes per line");
  return Status::Ok();
}

// The whole header is 128 bytes; when the sniff window is shorter, the fields it shows
// (signature, version, encoding, depth, window) are checked and the decoder checks the rest.
bool Sniff(Bytes head) {
  Header h;
  if (ParseHeader(head, h)) return CheckHeader(h).ok();
  if (head.size() < 12) return false;
  std::vector<uint8_t> padded(head.begin(), head.end());
  padded.resize(kHeaderSize, 0);
  ParseHeader(padded, h);
  h.planes = 1;
  h.bytesPerLine = 0xFFFF;
  return CheckHeader(h).ok();
}

Status Probe(Bytes data, ImageInfo& info) {
  Header h;
  if (!ParseHeader(data, h)) return Status::Fail(StatusCode::Truncated, "PCX header truncated");
  Status st = CheckHeader(h);
  if (!st.ok()) return st;
  info.width = h.width();
  info.height = h.height();
  info.bpp = h.outputBpp();
  info.frames = 0;
  return Status::Ok();
}

// Scan lines of the image data, raw or run-length decoded. A run may continue into the
// next scan line.
class LineSource {
 public:
  LineSource(ByteReader& reader, bool rle) : r_(reader), rle_(rle) {}

  bool Read(uint8_t* dst, size_t n) {
    if (!rle_) return r_.Read(dst, n);
    while (n > 0) {
      if (run_ == 0) {
        const uint8_t c = r_.U8();
        if (!r_.ok()) return false;
        if ((c & 0xC0) == 0xC0) {
          run_ = c & 0x3Fu;
          value_ = r_.U8();
          if (!r_.ok()) return false;
        } else {
          run_ = 1;
          value_ = c;
        }
        continue;
      }
      const size_t k = std::min(run_, n);
      std::memset(dst, value_, k);
      dst += k;
      n -= k;
      run_ -= k;
    }
    return true;
  }

 private:
  ByteReader& r_;
  const bool rle_;
  size_t run_ = 0;
  uint8_t value_ = 0;
};

RGBQuad HeaderColour(const Header& h, uint32_t i) {
  return MakeRGB(h.palette[3 * i], h.palette[3 * i + 1], h.palette[3 * i + 2]);
}

std::vector<RGBQuad> IndexedPalette(const Header& h) {
  std::vector<RGBQuad> pal;
  if (h.indexBits() == 1) {
    pal = {HeaderColour(h, 0), HeaderColour(h, 1)};
    if (pal[0] == pal[1]) pal = {MakeRGB(0, 0, 0), MakeRGB(255, 255, 255)};
    return pal;
  }
  const uint32_t n = 1u << h.indexBits();
  for (uint32_t i = 0; i < n; ++i) {
    if (h.version == 3) {
      const uint32_t c = kEgaPalette[i];
      pal.push_back(MakeRGB(uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)));
    } else {
      pal.push_back(HeaderColour(h, i));
    }
  }
  return pal;
}

Status Decode(Bytes data, const ReadRequest& request, CKitImage& image) {
  if (request.frame != 0) return Status::Fail(StatusCode::BadFrame, "Frame index out of range");
  Header h;
  if (!ParseHeader(data, h)) return Status::Fail(StatusCode::Truncated, "PCX header truncated");
  Status st = CheckHeader(h);
  if (!st.ok()) return st;
  const uint32_t width = h.width(), height = h.height(), outBpp = h.outputBpp();
  st = CheckImageSize(width, height, outBpp, request.maxPixelBytes);
  if (!st.ok()) return st;

  // The 256-colour palette at the end belongs to 8-bit single-plane images only; the
  // pixel data stops before it.
  Bytes pixelData = data.subspan(kHeaderSize);
  std::vector<RGBQuad> palette;
  // An 8-bit file whose palette is not at its end (cut short, or a writer that left it
  // out) shows grey levels, and says that its colours are lost.
  bool paletteLost = false;
  if (h.bits == 8 && h.planes == 1) {
    if (data.size() >= kHeaderSize + kTrailerPaletteSize && data[data.size() - kTrailerPaletteSize] == kTrailerMarker) {
      const uint8_t* p = data.data() + data.size() - kTrailerPaletteSize + 1;
      for (uint32_t i = 0; i < 256; ++i) palette.push_back(MakeRGB(p[3 * i], p[3 * i + 1], p[3 * i + 2]));
      pixelData = pixelData.first(pixelData.size() - kTrailerPaletteSize);
    } else {
      paletteLost = true;
    }
  } else if (!h.trueColour()) {
    palette = IndexedPalette(h);
  }

  // Refuse before allocating when the data cannot cover the image: raw lines need all
  // their bytes, a two-byte run gives at most 63.
  const size_t lineBytes = size_t(h.bytesPerLine) * h.planes;
  const uint64_t total = uint64_t(lineBytes) * height;
  const uint64_t minBytes = h.encoding ? (total + 62) / 63 : total;
  if (pixelData.size() < minBytes) return Status::Fail(StatusCode::Truncated, "PCX image data truncated");

  if (!image.Create(width, height, outBpp, kTypePcx)) return image.GetLastStatus();
  if (!palette.empty()) image.SetPalette(palette);
  const bool withAlpha = h.trueColour() && h.planes == 4;
  if (withAlpha && !image.AlphaCreate()) return image.GetLastStatus();
  bool any0 = false, any255 = false, other = false;

  ByteReader r(pixelData);
  LineSource source(r, h.encoding != 0);
  std::vector<uint8_t> line(lineBytes);
  std::vector<uint8_t> samples(width), indices(width);
  const size_t bpl = h.bytesPerLine;
  for (uint32_t y = 0; y < height; ++y) {
    if (CancelledAtRow(request, y)) {
      image.Destroy();
      return CancelledStatus();
    }
    if (!source.Read(line.data(), line.size())) {
      image.Destroy();
      return Status::Fail(StatusCode::Truncated, "PCX image data truncated");
    }
    uint8_t* dst = image.GetRow(y);
    if (h.trueColour()) {
      uint8_t* alpha = image.AlphaRow(y);
      for (uint32_t x = 0; x < width; ++x) {
        dst[3 * x] = line[2 * bpl + x];
        dst[3 * x + 1] = line[bpl + x];
        dst[3 * x + 2] = line[x];
        if (alpha) {
          const uint8_t a = line[3 * bpl + x];
          alpha[x] = a;
          any0 |= a == 0;
          any255 |= a == 255;
          other |= a != 0 && a != 255;
        }
      }
    } else if (h.bits == 8) {
      std::memcpy(dst, line.data(), width);
    } else {
      std::fill(indices.begin(), indices.end(), 0);
      for (uint32_t p = 0; p < h.planes; ++p) {
        UnpackRow(line.data() + p * bpl, h.bits, width, samples.data());
        for (uint32_t x = 0; x < width; ++x) indices[x] |= uint8_t(samples[x] << (p * h.bits));
      }
      PackRow(indices.data(), outBpp, width, dst);
    }
  }
  if (withAlpha && !(other || (any0 && any255))) image.AlphaDelete();
  image.SetNumFrames(0);
  if (paletteLost) image.SetWarning("PCX palette missing");
  return Status::Ok();
}

// Run-length encodes n bytes. A run stops at 63; a single byte with both top bits set
// needs a run of one.
void EncodeRle(const uint8_t* p, size_t n, std::vector<uint8_t>& packed) {
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 63 && p[i + run] == p[i]) ++run;
    if (run > 1 || (p[i] & 0xC0) == 0xC0) packed.push_back(uint8_t(0xC0 | run));
    packed.push_back(p[i]);
    i += run;
  }
}

Status Encode(const CKitImage& image, const EncodeOptions& /*options*/, ByteSink& out) {
  const uint32_t bpp = image.GetBpp(), width = image.GetWidth(), height = image.GetHeight();
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24)
    return Status::Fail(StatusCode::Refused, "Unsupported bit depth");
  if (width > 65536 || height > 65536) return Status::Fail(StatusCode::Refused, "Image too large for PCX");
  const uint8_t bits = bpp == 1 || bpp == 4 ? 1 : 8;
  const uint8_t planes = bpp == 4 ? 4 : bpp == 24 ? 3 : 1;
  const size_t bpl = (PackedRowBytes(width, bits) + 1) & ~size_t(1);
  if (bpl > 65535) return Status::Fail(StatusCode::Refused, "Image too large for PCX");

  ByteWriter w(out);
  const uint64_t start = w.size();
  w.U8(0x0A);
  w.U8(5);  // version 5: palette stored
  w.U8(1);  // run-length encoded
  w.U8(bits);
  w.U16LE(0);
  w.U16LE(0);
  w.U16LE(uint16_t(width - 1));
  w.U16LE(uint16_t(height - 1));
  w.U16LE(96);
  w.U16LE(96);
  for (uint32_t i = 0; i < 16; ++i) {
    const RGBQuad c = (bpp == 1 || bpp == 4) && i < (1u << bpp) ? image.GetPaletteColor(i) : RGBQuad{};
    w.U8(c.r);
    w.U8(c.g);
    w.U8(c.b);
  }
  w.U8(0);
  w.U8(planes);
  w.U16LE(uint16_t(bpl));
  w.U16LE(bpp <= 8 && image.IsGrayScale() ? 2 : 1);
  w.U16LE(0);
  w.U16LE(0);
  w.Fill(0, size_t(kHeaderSize - (w.size() - start)));

  // A plane packs to at most twice its bytes.
  std::vector<uint8_t> plane(bpl), indices(width), bitsRow(width), packed;
  packed.reserve(2 * bpl);
  for (uint32_t y = 0; y < height && w.ok(); ++y) {
    const uint8_t* row = image.GetRow(y);
    if (bpp == 4) UnpackRow(row, 4, width, indices.data());
    for (uint32_t p = 0; p < planes; ++p) {
      std::fill(plane.begin(), plane.end(), 0);
      if (bpp == 24) {
        for (uint32_t x = 0; x < width; ++x) plane[x] = row[3 * x + 2 - p];
      } else if (bpp == 4) {
        for (uint32_t x = 0; x < width; ++x) bitsRow[x] = uint8_t((indices[x] >> p) & 1);
        PackRow(bitsRow.data(), 1, width, plane.data());
      } else {
        std::memcpy(plane.data(), row, PackedRowBytes(width, bpp));
      }
      packed.clear();
      EncodeRle(plane.data(), plane.size(), packed);
      w.Bytes(packed.data(), packed.size());
    }
  }
  if (bpp == 8) {
    w.U8(kTrailerMarker);
    for (uint32_t i = 0; i < 256; ++i) {
      const RGBQuad c = image.GetPaletteColor(i);
      w.U8(c.r);
      w.U8(c.g);
      w.U8(c.b);
    }
  }
  return Status::Ok();
}

}  // namespace

const Codec kPcxCodec{kTypePcx, "PCX", "pcx", kWeakSignature, Sniff, OpenWith<Probe, Decode>, Encode,
                      {kLayoutPal1 | kLayoutPal4 | kLayoutPal8 | kLayoutRgb24, 65536, 65536, "Unsupported bit depth"}};

}  // namespace kit
