// PGX: one grey component of 1..16 bits, signed or unsigned, in either byte order.
//
// Header "PG ML|LM [+|-]depth width height" and one line break, then the samples: one
// byte each up to 8 bits, two bytes each up to 16 ("ML" is most significant byte first).
// Loads as an 8-bit grey palette image; signed samples are offset by half their range. A
// decode asked to keep depth gives files of more than 8 bits as grey 16 instead, samples
// scaled to 16 bits with rounding and the depth as the significant bits.
// Saving writes unsigned 8-bit "PG ML +8" files from grey palette images, and unsigned
// 16-bit "PG ML +16" files from grey 16.
#include <algorithm>
#include <cstdio>

#include "kit/Bytes.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codecs.h"
#include "kit/codecs/SingleImage.h"
#include "kit/codecs/GreyOrRgb.h"

namespace kit {
namespace {

struct PgxHeader {
  bool bigEndian = true;
  bool isSigned = false;
  uint32_t depth = 0, width = 0, height = 0;
  size_t dataPos = 0;
};

bool IsBlank(uint8_t c) { return c == ' ' || c == '\t'; }

// Header fields are separated by spaces or tabs only; the header ends at the first line
// break. A header longer than this is not a PGX header.
constexpr size_t kMaxHeaderBytes = 256;

Status ReadHeader(Bytes data, PgxHeader& h) {
  if (data.size() < 3 || data[0] != 'P' || data[1] != 'G' || !IsBlank(data[2]))
    return Status::Fail(StatusCode::BadSignature, "Not a PGX file");
  const size_t end = std::min(data.size(), kMaxHeaderBytes);
  size_t p = 3;
  auto skipBlanks = [&] {
    while (p < end && IsBlank(data[p])) ++p;
  };
  auto number = [&](uint32_t& v) {
    skipBlanks();
    int digits = 0;
    v = 0;
    while (p < end && data[p] >= '0' && data[p] <= '9') {
      if (++digits > 9) return false;
      v = v * 10 + uint32_t(data[p++] - '0');
    }
    return digits > 0;
  };
  skipBlanks();
  if (p + 2 > end) return Status::Fail(StatusCode::Truncated, "Truncated");
  if (data[p] == 'M' && data[p + 1] == 'L') h.bigEndian = true;
  else if (data[p] == 'L' && data[p + 1] == 'M') h.bigEndian = false;
  else return Status::Fail(StatusCode::BadHeader, "Invalid PGX byte order");
  p += 2;
  skipBlanks();
  if (p < end && (data[p] == '+' || data[p] == '-')) h.isSigned = data[p++] == '-';
  if (!number(h.depth) || !number(h.width) || !number(h.height))
    return Status::Fail(StatusCode::BadHeader, "Invalid PGX header");
  skipBlanks();
  if (p < end && data[p] == '\r') ++p;
  if (p >= end || data[p] != '\n') return Status::Fail(StatusCode::BadHeader, "Invalid PGX header");
  h.dataPos = p + 1;
  if (h.depth == 0 || h.depth > 16) return Status::Fail(StatusCode::Unsupported, "Unsupported PGX depth");
  if (h.width == 0 || h.height == 0) return Status::Fail(StatusCode::BadHeader, "Invalid image size");
  if (h.width > kMaxDimension || h.height > kMaxDimension)
    return Status::Fail(StatusCode::TooLarge, "Image dimensions too large");
  return Status::Ok();
}

bool PgxSniff(Bytes head) { return head.size() >= 3 && head[0] == 'P' && head[1] == 'G' && head[2] == ' '; }

Status PgxProbe(Bytes data, ImageInfo& info) {
  PgxHeader h;
  Status st = ReadHeader(data, h);
  if (!st.ok()) return st;
  info = ImageInfo{h.width, h.height, 8};
  info.sampleBits = h.depth;
  return Status::Ok();
}

Status PgxDecode(Bytes data, const ReadRequest& request, CKitImage& image) {
  PgxHeader h;
  Status st = ReadHeader(data, h);
  if (!st.ok()) return st;
  const bool deep = request.keepDepth && h.depth > 8;
  const uint32_t bpp = deep ? 16 : 8;
  st = CheckImageSize(h.width, h.height, bpp, request.maxPixelBytes);
  if (!st.ok()) return st;
  const uint32_t bytes = h.depth > 8 ? 2 : 1;
  const uint64_t rowBytes = uint64_t(h.width) * bytes;
  if (data.size() - h.dataPos < rowBytes * h.height) return Status::Fail(StatusCode::Truncated, "Truncated");
  if (!image.Create(h.width, h.height, bpp)) return image.GetLastStatus();
  if (deep) image.SetSignificantBits(h.depth);

  // Only the low `depth` bits carry a sample; signed samples are two's complement in those
  // bits and become unsigned by adding half the range, which flips the top bit.
  const uint32_t mask = (1u << h.depth) - 1;
  const uint32_t flip = h.isSigned ? 1u << (h.depth - 1) : 0;
  const uint64_t top = deep ? 65535 : 255;
  for (uint32_t y = 0; y < h.height; ++y) {
    if (CancelledAtRow(request, y)) {
      image.Destroy();
      return CancelledStatus();
    }
    const uint8_t* src = data.data() + h.dataPos + size_t(y) * rowBytes;
    uint8_t* dst = image.GetRow(y);
    uint16_t* deepDst = deep ? image.DeepRow(y) : nullptr;
    for (uint32_t x = 0; x < h.width; ++x) {
      uint32_t raw = src[x * bytes];
      if (bytes == 2) raw = h.bigEndian ? raw << 8 | src[x * 2 + 1] : raw | uint32_t(src[x * 2 + 1]) << 8;
      const uint32_t v = (raw & mask) ^ flip;
      if (deep)
        deepDst[x] = uint16_t((uint64_t(v) * top + mask / 2) / mask);
      else
        dst[x] = ScaleTo8(v, h.depth);
    }
  }
  return Status::Ok();
}

Status PgxEncode(const CKitImage& image, const EncodeOptions& /*options*/, ByteSink& out) {
  const bool deep = image.GetBpp() == 16;
  const PixelKind kind = deep ? PixelKind::Grey : ClassifyPixels(image);
  if (image.IsDeep() != deep || (kind != PixelKind::Grey && kind != PixelKind::BlackWhite))
    return Status::Fail(StatusCode::Refused, kPgxGreyOnlyText);
  const uint32_t w = image.GetWidth(), h = image.GetHeight();
  char header[64];
  const int n = std::snprintf(header, sizeof header, "PG ML +%d %u %u\n", deep ? 16 : 8, w, h);
  ByteWriter wr(out);
  wr.Bytes(header, size_t(n));
  std::vector<uint8_t> row(size_t(w) * (deep ? 2 : 1));
  for (uint32_t y = 0; y < h && wr.ok(); ++y) {
    if (deep) {
      const uint16_t* src = image.DeepRow(y);
      for (uint32_t x = 0; x < w; ++x) {
        row[2 * x] = uint8_t(src[x] >> 8);
        row[2 * x + 1] = uint8_t(src[x]);
      }
    } else {
      GreyRow(image, y, row.data());
    }
    wr.Bytes(row.data(), row.size());
  }
  return Status::Ok();
}

}  // namespace

// A run turns every image into 8-bit grey levels for PGX (16-bit ones from a deep source);
// the encoder also takes other grey palettes.
extern const Codec kPgxCodec{kTypePgx, "PGX", "pgx", 0, PgxSniff, OpenWith<PgxProbe, PgxDecode>, PgxEncode,
                             {kLayoutGreyRamp8 | kLayoutGrey16, 0, 0, kPgxGreyOnlyText}};

}  // namespace kit
