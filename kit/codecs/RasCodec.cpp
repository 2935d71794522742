// Sun raster: depths 1, 8, 24 and 32; old, standard, byte-encoded (run-length) and RGB
// types; an equal-RGB colour map or none.
//
// 1-bit files load as 1-bit images (without a map: bit 1 is black), 8-bit files as palette
// images (without a map: a grey ramp), 24- and 32-bit files as 24-bit images; the padding
// byte of 32-bit pixels is dropped. Saving writes uncompressed standard files of 1, 8 or
// 24 bits.
#include <algorithm>

#include "kit/Bytes.h"
#include "kit/FileIo.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codecs.h"
#include "kit/codecs/SingleImage.h"
#include "kit/codecs/GreyOrRgb.h"

namespace kit {
namespace {

constexpr uint32_t kRasMagic = 0x59a66a95;
enum : uint32_t { kTypeOld = 0, kTypeStandard = 1, kTypeByteEncoded = 2, kTypeRgb = 3 };
enum : uint32_t { kMapNone = 0, kMapEqualRgb = 1, kMapRaw = 2 };
constexpr size_t kHeaderBytes = 32;

struct RasHeader {
  uint32_t width = 0, height = 0, depth = 0, length = 0, type = 0, mapType = 0, mapLength = 0;
  uint32_t bpp() const { return depth == 1 ? 1 : depth == 8 ? 8 : 24; }
  // Rows are padded to 16 bits.
  uint64_t rowBytes() const { return (uint64_t(width) * depth + 15) / 16 * 2; }
};

Status ReadHeader(Bytes data, RasHeader& h) {
  ByteReader r(data);
  if (r.U32BE() != kRasMagic || !r.ok()) return Status::Fail(StatusCode::BadSignature, "Not a Sun raster file");
  h.width = r.U32BE();
  h.height = r.U32BE();
  h.depth = r.U32BE();
  h.length = r.U32BE();
  h.type = r.U32BE();
  h.mapType = r.U32BE();
  h.mapLength = r.U32BE();
  if (!r.ok()) return Status::Fail(StatusCode::Truncated, "Truncated");
  if (h.width == 0 || h.height == 0) return Status::Fail(StatusCode::BadHeader, "Invalid image size");
  if (h.width > kMaxDimension || h.height > kMaxDimension)
    return Status::Fail(StatusCode::TooLarge, "Image dimensions too large");
  if (h.depth != 1 && h.depth != 8 && h.depth != 24 && h.depth != 32)
    return Status::Fail(StatusCode::Unsupported, "Unsupported Sun raster depth");
  if (h.type > kTypeRgb) return Status::Fail(StatusCode::Unsupported, "Unsupported Sun raster type");
  if (h.mapType > kMapRaw) return Status::Fail(StatusCode::Unsupported, "Unsupported Sun raster colour map");
  if ((h.mapType == kMapNone && h.mapLength != 0) ||
      (h.mapType == kMapEqualRgb && (h.mapLength == 0 || h.mapLength % 3 != 0)))
    return Status::Fail(StatusCode::BadHeader, "Invalid Sun raster colour map");
  if (h.mapLength > data.size() - kHeaderBytes) return Status::Fail(StatusCode::Truncated, "Truncated");
  return Status::Ok();
}

bool RasSniff(Bytes head) {
  return head.size() >= 4 && head[0] == 0x59 && head[1] == 0xa6 && head[2] == 0x6a && head[3] == 0x95;
}

Status RasProbe(Bytes data, ImageInfo& info) {
  RasHeader h;
  Status st = ReadHeader(data, h);
  if (!st.ok()) return st;
  info = {h.width, h.height, h.bpp(), 0};
  return Status::Ok();
}

// Expands the byte-encoded run-length data into exactly out.size() bytes: 0x80 n v means
// n + 1 copies of v, 0x80 0 a single 0x80, any other byte itself.
Status ExpandRuns(Bytes src, std::vector<uint8_t>& out) {
  size_t i = 0, o = 0;
  const size_t n = out.size();
  while (o < n) {
    if (i >= src.size()) return Status::Fail(StatusCode::Truncated, "Truncated");
    const uint8_t c = src[i++];
    if (c != 0x80) {
      out[o++] = c;
      continue;
    }
    if (i >= src.size()) return Status::Fail(StatusCode::Truncated, "Truncated");
    const uint8_t count = src[i++];
    if (count == 0) {
      out[o++] = 0x80;
      continue;
    }
    if (i >= src.size()) return Status::Fail(StatusCode::Truncated, "Truncated");
    const uint8_t v = src[i++];
    // A run past the end of the image is cut off there.
    const size_t run = std::min<size_t>(size_t(count) + 1, n - o);
    std::fill_n(out.begin() + ptrdiff_t(o), run, v);
    o += run;
  }
  return Status::Ok();
}

Status RasDecode(Bytes data, const ReadRequest& request, CKitImage& image) {
  RasHeader h;
  Status st = ReadHeader(data, h);
  if (!st.ok()) return st;
  st = CheckImageSize(h.width, h.height, h.bpp(), request.maxPixelBytes);
  if (!st.ok()) return st;

  Bytes map = data.subspan(kHeaderBytes, h.mapLength);
  Bytes body = data.subspan(kHeaderBytes + h.mapLength);
  const uint64_t rowBytes = h.rowBytes();
  const uint64_t total = rowBytes * h.height;
  // A run of three bytes yields at most 256, so a body this short cannot fill the image.
  if (h.type == kTypeByteEncoded ? uint64_t(body.size()) * 86 < total : body.size() < total)
    return Status::Fail(StatusCode::Truncated, "Truncated");

  std::vector<RGBQuad> palette;
  if (h.mapType == kMapEqualRgb && h.depth <= 8) {
    const uint32_t entries = h.mapLength / 3;
    if (entries > (1u << h.depth))
      return Status::Fail(StatusCode::BadHeader, "Invalid Sun raster colour map");
    for (uint32_t i = 0; i < entries; ++i)
      palette.push_back(MakeRGB(map[i], map[entries + i], map[2 * entries + i]));
  }

  std::vector<uint8_t> pixels;
  if (h.type == kTypeByteEncoded) {
    pixels.resize(size_t(total));
    st = ExpandRuns(body, pixels);
    if (!st.ok()) return st;
    body = pixels;
    if (Cancelled(request)) return CancelledStatus();
  }

  if (!image.Create(h.width, h.height, h.bpp())) return image.GetLastStatus();
  if (!palette.empty()) {
    palette.resize(size_t(1) << h.depth);  // entries the map leaves out read black
    image.SetPalette(palette);
  }

  const bool rgbOrder = h.type == kTypeRgb;
  for (uint32_t y = 0; y < h.height; ++y) {
    if (CancelledAtRow(request, y)) {
      image.Destroy();
      return CancelledStatus();
    }
    // The rows read so far are not needed again: a large mapped file gives their pages back.
    if (y % kCancelBand == 0) ReleaseConsumed(body, size_t(y) * rowBytes);
    const uint8_t* src = body.data() + size_t(y) * rowBytes;
    uint8_t* dst = image.GetRow(y);
    switch (h.depth) {
      case 1:
        if (palette.empty()) InkToIndex(src, PackedRowBytes(h.width, 1), dst);
        else std::copy_n(src, PackedRowBytes(h.width, 1), dst);
        break;
      case 8:
        std::copy_n(src, h.width, dst);
        break;
      default: {
        const uint32_t step = h.depth / 8;
        const uint32_t skip = step - 3;  // the padding byte of 32-bit pixels comes first
        for (uint32_t x = 0; x < h.width; ++x) {
          const uint8_t* p = src + size_t(x) * step + skip;
          dst[3 * x + 0] = rgbOrder ? p[2] : p[0];
          dst[3 * x + 1] = p[1];
          dst[3 * x + 2] = rgbOrder ? p[0] : p[2];
        }
      }
    }
  }
  return Status::Ok();
}

Status RasEncode(const CKitImage& image, const EncodeOptions& /*options*/, ByteSink& out) {
  const PixelKind kind = ClassifyPixels(image);
  if (kind == PixelKind::ColourPalette) return Status::Fail(StatusCode::Refused, kRgbOrGreyOnlyText);
  RasHeader h;
  h.width = image.GetWidth();
  h.height = image.GetHeight();
  h.depth = kind == PixelKind::BlackWhite ? 1 : kind == PixelKind::Grey ? 8 : 24;
  h.type = kTypeStandard;
  const uint64_t rowBytes = h.rowBytes();
  if (rowBytes * h.height > 0xFFFFFFFFu) return Status::Fail(StatusCode::TooLarge, "Image too large for Sun raster");
  // Grey images carry their levels as an equal-RGB map, so that every reader shows them
  // the same way.
  h.mapType = kind == PixelKind::Grey ? kMapEqualRgb : kMapNone;
  h.mapLength = kind == PixelKind::Grey ? 3 * 256 : 0;

  ByteWriter wr(out);
  for (uint32_t v : {kRasMagic, h.width, h.height, h.depth, uint32_t(rowBytes * h.height), h.type, h.mapType, h.mapLength})
    wr.U32BE(v);
  if (kind == PixelKind::Grey)
    for (int c = 0; c < 3; ++c)
      for (uint32_t i = 0; i < 256; ++i) wr.U8(uint8_t(i));

  std::vector<uint8_t> row(size_t(rowBytes), 0);
  for (uint32_t y = 0; y < h.height && wr.ok(); ++y) {
    switch (kind) {
      case PixelKind::BlackWhite:
        InkRow(image, y, row.data());
        break;
      case PixelKind::Grey:
        GreyRow(image, y, row.data());
        break;
      default: {
        const uint8_t* src = image.GetRow(y);
        std::copy_n(src, size_t(h.width) * 3, row.data());
      }
    }
    wr.Bytes(row.data(), row.size());
  }
  return Status::Ok();
}

}  // namespace

extern const Codec kRasCodec{kTypeRas, "RAS", "ras sun im1 im8 im24 im32 rs", 0, RasSniff, OpenWith<RasProbe, RasDecode>,
                             RasEncode, {kLayoutGreyPalette | kLayoutRgb24, 0, 0, kRgbOrGreyOnlyText}};

}  // namespace kit
