// WBMP (wireless bitmap) codec, hand-written: type 0 only, 1 bit per pixel, bit 1 white.
//
// Header: type 0 and the fixed header byte 0 (no extension headers), then width and height
// as multi-byte integers (7 bits a byte, most significant first, the top bit marks that
// more bytes follow). Rows follow top-down, each padded to a whole byte. The format has no
// signature, so the length of the file must fit the header: data ending early is an error,
// and at most one row's worth of bytes may follow the image (some writers add a byte),
// else arbitrary files would pass for images.
//
// Decodes to a 1-bit image with palette black, white. Writes 1-bit images of at most
// 255 x 255 pixels; every other image is refused ("Can't save this image as WBMP"). The
// palette of a 1-bit image need not be black and white: the brighter of its two colours
// (by luminance; index 1 on a tie) is written as 1, white.
#include <algorithm>

#include "kit/Bytes.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codecs.h"
#include "kit/codecs/SingleImage.h"

namespace kit {
namespace {

constexpr uint32_t kMaxSaveSize = 255;

// Reads a multi-byte integer; false when it runs past the data, is not minimally encoded
// (a leading byte 0x80) or exceeds the kit's largest dimension.
bool ReadMultiByte(ByteReader& r, uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const uint8_t b = r.U8();
    if (!r.ok() || (i == 0 && b == 0x80)) return false;
    value = (value << 7) | (b & 0x7Fu);
    if (value > kMaxDimension) return false;
    if (!(b & 0x80)) return true;
  }
  return false;
}

void WriteMultiByte(ByteWriter& w, uint32_t value) {
  uint8_t bytes[5];
  int n = 0;
  do {
    bytes[n++] = uint8_t(value & 0x7F);
    value >>= 7;
  } while (value);
  while (n > 1) w.U8(uint8_t(bytes[--n] | 0x80));
  w.U8(bytes[0]);
}

struct Header {
  uint32_t width = 0, height = 0;
  size_t dataOffset = 0;
  uint64_t fileSize() const { return dataOffset + PackedRowBytes(width, 1) * height; }
  // Longest file accepted: trailing bytes up to one row.
  uint64_t maxFileSize() const { return fileSize() + PackedRowBytes(width, 1); }
};

Status ParseHeader(Bytes data, Header& h) {
  ByteReader r(data);
  const uint8_t type = r.U8();
  const uint8_t fixed = r.U8();
  if (!r.ok()) return Status::Fail(StatusCode::Truncated, "WBMP header truncated");
  if (type != 0 || fixed != 0) return Status::Fail(StatusCode::BadSignature, "Not a type 0 WBMP file");
  if (!ReadMultiByte(r, h.width) || !ReadMultiByte(r, h.height))
    return Status::Fail(StatusCode::BadHeader, "Invalid WBMP header");
  if (h.width == 0 || h.height == 0) return Status::Fail(StatusCode::BadHeader, "Invalid image size");
  h.dataOffset = r.pos();
  return Status::Ok();
}

bool Sniff(Bytes head) {
  Header h;
  if (!ParseHeader(head, h).ok()) return false;
  // The head is the whole file when it is shorter than the sniff window: then its length
  // must fit; otherwise the file must at least reach past the window.
  if (head.size() < kSniffBytes) return head.size() >= h.fileSize() && head.size() <= h.maxFileSize();
  return h.maxFileSize() >= kSniffBytes;
}

Status Probe(Bytes data, ImageInfo& info) {
  Header h;
  Status st = ParseHeader(data, h);
  if (!st.ok()) return st;
  info.width = h.width;
  info.height = h.height;
  info.bpp = 1;
  info.frames = 0;
  return Status::Ok();
}

Status Decode(Bytes data, const ReadRequest& request, CKitImage& image) {
  if (request.frame != 0) return Status::Fail(StatusCode::BadFrame, "Frame index out of range");
  Header h;
  Status st = ParseHeader(data, h);
  if (!st.ok()) return st;
  st = CheckImageSize(h.width, h.height, 1, request.maxPixelBytes);
  if (!st.ok()) return st;
  if (data.size() < h.fileSize()) return Status::Fail(StatusCode::Truncated, "WBMP image data truncated");
  if (data.size() > h.maxFileSize()) return Status::Fail(StatusCode::Corrupt, "WBMP file longer than its image");
  if (!image.Create(h.width, h.height, 1, kTypeWbmp)) return image.GetLastStatus();
  image.SetPalette({MakeRGB(0, 0, 0), MakeRGB(255, 255, 255)});
  const size_t rowBytes = PackedRowBytes(h.width, 1);
  for (uint32_t y = 0; y < h.height; ++y)
    std::copy_n(data.data() + h.dataOffset + y * rowBytes, rowBytes, image.GetRow(y));
  image.SetNumFrames(0);
  return Status::Ok();
}

uint32_t Luminance(RGBQuad c) { return 299u * c.r + 587u * c.g + 114u * c.b; }

Status Encode(const CKitImage& image, const EncodeOptions& /*options*/, ByteSink& out) {
  if (image.GetBpp() != 1 || image.GetWidth() > kMaxSaveSize || image.GetHeight() > kMaxSaveSize)
    return Status::Fail(StatusCode::Refused, "Can't save this image as WBMP");
  const bool invert = Luminance(image.GetPaletteColor(0)) > Luminance(image.GetPaletteColor(1));
  const uint32_t width = image.GetWidth(), height = image.GetHeight();
  ByteWriter w(out);
  w.U8(0);
  w.U8(0);
  WriteMultiByte(w, width);
  WriteMultiByte(w, height);
  const size_t rowBytes = PackedRowBytes(width, 1);
  // Bits past the width stay 0.
  const uint8_t lastMask = uint8_t(0xFF << ((8 - width % 8) % 8));
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = image.GetRow(y);
    for (size_t i = 0; i < rowBytes; ++i) {
      uint8_t b = invert ? uint8_t(~row[i]) : row[i];
      if (i + 1 == rowBytes) b &= lastMask;
      w.U8(b);
    }
  }
  return Status::Ok();
}

}  // namespace

const Codec kWbmpCodec{kTypeWbmp, "WBMP", "wbmp", kWeakSignature, Sniff, OpenWith<Probe, Decode>, Encode,
                       {kLayoutPal1, 255, 255, "Can't save this image as WBMP"}};

}  // namespace kit
