// BMP codec (type 1), written by hand over the DIB helpers.
//
// Reads: 1, 2, 4 and 8-bit palette images (2-bit data is widened to 4 bits), 16-bit
// (5-5-5 and any contiguous bit-field masks), 24-bit and 32-bit (fixed b-g-r-x layout or
// bit fields); RLE4, RLE8 and OS/2 RLE24; bottom-up and top-down rows; OS/2 1.x and 2.x
// headers and Windows v3 (40, 52, 56 bytes), v4 and v5 headers; palettes shorter or longer
// than 2^depth (missing entries read black, surplus entries are ignored); the first image
// of an OS/2 bitmap array; embedded JPEG or PNG data through those codecs when present.
// 16 and 32-bit images become 24-bit. An alpha channel (bit-field alpha mask, or the
// fourth byte of a plain 32-bit pixel) goes into the alpha plane only when some pixel has
// a non-zero alpha and not every pixel is fully opaque. Pixels an RLE stream never writes
// are index 0 (black for RLE24).
//
// Refuses: Huffman 1D, 64-bit, CMYK and unknown compressions, non-contiguous masks,
// top-down RLE, planes other than 1, uncompressed pixel data shorter than the image.
//
// Writes: 1, 4 and 8-bit images with their full palette, and 24-bit images, uncompressed,
// with a 40-byte header, rows bottom-up. The alpha plane and transparency are not stored.
#include <algorithm>

#include "kit/Bytes.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codecs.h"
#include "kit/codecs/SingleImage.h"
#include "kit/codecs/Dib.h"

namespace kit {

namespace {


bool ValidHeaderSize(uint32_t size) { return size == 12 || (size >= 16 && size <= 64) || size == 108 || size == 124; }

// Offset of the "BM" file header: 0, or 14 for the first image of an OS/2 bitmap array
// (whose offsets still count from the start of the file).
bool FindFileHeader(Bytes data, size_t& base) {
  auto is = [&](size_t at, char a, char b) { return data.size() >= at + 18 && data[at] == a && data[at + 1] == b; };
  auto headerSize = [&](size_t at) {
    return uint32_t(data[at + 14]) | uint32_t(data[at + 15]) << 8 | uint32_t(data[at + 16]) << 16 |
           uint32_t(data[at + 17]) << 24;
  };
  if (is(0, 'B', 'M') && ValidHeaderSize(headerSize(0))) {
    base = 0;
    return true;
  }
  if (is(0, 'B', 'A') && is(14, 'B', 'M') && ValidHeaderSize(headerSize(14))) {
    base = 14;
    return true;
  }
  return false;
}

bool SniffBmp(Bytes head) {
  size_t base = 0;
  return FindFileHeader(head, base);
}

struct Parsed {
  dib::InfoHeader h;
  std::vector<RGBQuad> palette;
  Bytes pixels;
};

Status Parse(Bytes data, Parsed& p) {
  size_t base = 0;
  if (!FindFileHeader(data, base)) return Status::Fail(StatusCode::BadSignature, "Not a BMP file");
  ByteReader r(data);
  r.Seek(base + 10);
  const uint32_t offBits = r.U32LE();
  Status st = dib::ReadInfoHeader(r, p.h);
  if (!st.ok()) return st;

  // The palette sits between the headers and the pixels. Trust the pixel offset over the
  // declared palette size when it leaves less room (short OS/2 palettes), and read pixels
  // right after the palette when the offset points into the headers.
  const size_t palStart = r.pos();
  const uint32_t entryBytes = dib::PaletteEntryBytes(p.h);
  uint32_t entries = dib::DeclaredPaletteEntries(p.h);
  if (offBits >= palStart && offBits <= data.size())
    entries = uint32_t(std::min<uint64_t>(entries, (offBits - palStart) / entryBytes));
  if (!dib::ReadPalette(r, entries, entryBytes, p.palette))
    return Status::Fail(StatusCode::Truncated, "BMP palette is truncated");
  size_t pixelStart = r.pos();
  if (offBits >= palStart) pixelStart = offBits;
  if (pixelStart > data.size()) return Status::Fail(StatusCode::Truncated, "BMP pixel data is truncated");
  p.pixels = data.subspan(pixelStart);
  return Status::Ok();
}

Status ProbeBmp(Bytes data, ImageInfo& info) {
  Parsed p;
  Status st = Parse(data, p);
  if (!st.ok()) return st;
  info.width = uint32_t(std::min<int64_t>(p.h.width, UINT32_MAX));
  info.height = uint32_t(std::min<int64_t>(p.h.height, UINT32_MAX));
  info.bpp = dib::OutputBpp(p.h);
  info.frames = 0;
  return Status::Ok();
}

// BI_JPEG and BI_PNG bitmaps carry a whole JPEG or PNG file as their pixel data.
Status DecodeEmbedded(const Parsed& p, const ReadRequest& request, CKitImage& image) {
  const bool jpeg = p.h.compression == dib::Compression::Jpeg;
  const Codec* codec = CodecForType(jpeg ? kTypeJpeg : kTypePng);
  if (!codec)
    return Status::Fail(StatusCode::Unsupported, jpeg ? "BMP with embedded JPEG needs the JPEG codec"
                                                       : "BMP with embedded PNG needs the PNG codec");
  Bytes inner = p.pixels;
  if (p.h.sizeImage && p.h.sizeImage < inner.size()) inner = inner.first(p.h.sizeImage);
  ReadRequest sub = request;
  sub.frame = 0;
  Status st = kit::DecodeFrame(*codec, inner, sub, image);
  if (!st.ok()) return st;
  if (!image.IsValid()) return Status::Fail(StatusCode::Corrupt, "Embedded image is empty");
  image.SetNumFrames(0);
  return Status::Ok();
}

Status DecodeBmp(Bytes data, const ReadRequest& request, CKitImage& image) {
  if (request.frame != 0) return Status::Fail(StatusCode::BadFrame, "BMP has a single image");
  Parsed p;
  Status st = Parse(data, p);
  if (!st.ok()) return st;
  if (p.h.compression == dib::Compression::Jpeg || p.h.compression == dib::Compression::Png)
    return DecodeEmbedded(p, request, image);
  st = dib::DecodePixels(p.h, p.palette, p.pixels, request.maxPixelBytes, image, nullptr, request.cancel);
  if (!st.ok()) return st;
  image.SetNumFrames(0);
  return Status::Ok();
}

Status EncodeBmp(const CKitImage& image, const EncodeOptions& /*options*/, ByteSink& out) {
  const uint32_t bpp = image.GetBpp();
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24)
    return Status::Fail(StatusCode::Refused, "BMP can save only 1, 4, 8 or 24-bit images");
  // File header, the 40-byte info header, the full palette and the rows bottom-up, each
  // padded to 4 bytes as the image already keeps them: written once, straight from the rows.
  const uint32_t paletteBytes = bpp <= 8 ? (4u << bpp) : 0;
  const uint64_t stride = image.GetEffWidth(), height = image.GetHeight();
  const uint64_t total = 14 + 40 + uint64_t(paletteBytes) + stride * height;
  if (total > UINT32_MAX) return Status::Fail(StatusCode::Refused, "Image too large for BMP");
  out.Expect(total);
  ByteWriter w(out);
  w.U8('B');
  w.U8('M');
  w.U32LE(uint32_t(total));
  w.U32LE(0);
  w.U32LE(14 + 40 + paletteBytes);
  w.U32LE(40);
  w.I32LE(int32_t(image.GetWidth()));
  w.I32LE(int32_t(height));
  w.U16LE(1);
  w.U16LE(uint16_t(bpp));
  w.U32LE(0);  // BI_RGB
  w.U32LE(uint32_t(stride * height));
  w.I32LE(3780);  // 96 dpi
  w.I32LE(3780);
  w.U32LE(bpp <= 8 ? 1u << bpp : 0);
  w.U32LE(0);
  for (uint32_t i = 0; bpp <= 8 && i < (1u << bpp); ++i) {
    const RGBQuad q = image.GetPaletteColor(i);
    w.U8(q.b);
    w.U8(q.g);
    w.U8(q.r);
    w.U8(0);
  }
  for (uint64_t y = height; y-- > 0 && w.Bytes(image.GetRow(uint32_t(y)), size_t(stride));) {
  }
  return Status::Ok();
}

}  // namespace

const Codec kBmpCodec{kTypeBmp, "BMP", "bmp dib", 0, SniffBmp, OpenWith<ProbeBmp, DecodeBmp>, EncodeBmp,
                      {kLayoutPal1 | kLayoutPal4 | kLayoutPal8 | kLayoutRgb24, 0, 0, "BMP can save only 1, 4, 8 or 24-bit images"}};

}  // namespace kit
