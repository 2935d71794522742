// PNM (portable bitmap, greymap and pixmap): P1-P6, plain and raw, maxval 1..65535.
//
// Bitmaps load as 1-bit images with the palette [black, white], greymaps as 8-bit grey
// palette images and pixmaps as 24-bit images; samples are scaled to 8 bits with
// rounding. A decode asked to keep depth gives greymaps and pixmaps of maxval above 255
// as grey 16 and RGB 48 instead, samples scaled to 16 bits with rounding and the bits of
// maxval as the significant bits. The plain formats also accept a negative maxval (signed
// samples centred on zero), which some JPEG 2000 tools write. Saving writes P4, P5 or P6,
// grey 16 and RGB 48 as P5 and P6 of maxval 65535.
#include <bit>
#include <cstdio>
#include <string>

#include "kit/Bytes.h"
#include "kit/FileIo.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codecs.h"
#include "kit/codecs/SingleImage.h"
#include "kit/codecs/GreyOrRgb.h"

namespace kit {
namespace {

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Reads the header tokens and the plain sample text. Every loop advances through the data,
// so parsing is bounded by the file size.
class PnmText {
 public:
  explicit PnmText(Bytes data) : d_(data) {}
  size_t pos() const { return pos_; }
  size_t remaining() const { return d_.size() - pos_; }
  bool AtEnd() const { return pos_ >= d_.size(); }

  void SkipSpaceAndComments() {
    while (pos_ < d_.size()) {
      if (IsSpace(d_[pos_])) {
        ++pos_;
      } else if (d_[pos_] == '#') {
        while (pos_ < d_.size() && d_[pos_] != '\n' && d_[pos_] != '\r') ++pos_;
      } else {
        break;
      }
    }
  }

  // A decimal number with an optional sign when allowed. Fails on a missing number or one
  // of more than 9 digits (every valid value fits in far fewer).
  Status Number(int64_t& v, bool allowSign) {
    SkipSpaceAndComments();
    if (AtEnd()) return Status::Fail(StatusCode::Truncated, "Truncated");
    bool negative = false;
    if (allowSign && (d_[pos_] == '+' || d_[pos_] == '-')) {
      negative = d_[pos_] == '-';
      if (++pos_ >= d_.size()) return Status::Fail(StatusCode::Truncated, "Truncated");
    }
    if (!IsDigit(d_[pos_])) return Status::Fail(StatusCode::Corrupt, "Invalid PNM number");
    int64_t value = 0;
    int digits = 0;
    while (pos_ < d_.size() && IsDigit(d_[pos_])) {
      if (++digits > 9) return Status::Fail(StatusCode::Corrupt, "PNM number too large");
      value = value * 10 + (d_[pos_++] - '0');
    }
    v = negative ? -value : value;
    return Status::Ok();
  }

  // One plain bitmap digit: '0' or '1', with or without separating space.
  Status Bit(uint8_t& bit) {
    SkipSpaceAndComments();
    if (AtEnd()) return Status::Fail(StatusCode::Truncated, "Truncated");
    const uint8_t c = d_[pos_++];
    if (c != '0' && c != '1') return Status::Fail(StatusCode::Corrupt, "Invalid PBM sample");
    bit = uint8_t(c - '0');
    return Status::Ok();
  }

  uint8_t Peek() const { return d_[pos_]; }
  void Advance() { ++pos_; }

 private:
  Bytes d_;
  size_t pos_ = 0;
};

struct PnmHeader {
  int kind = 0;          // 1..6
  uint32_t width = 0, height = 0;
  int32_t maxval = 1;    // 1..65535; negative for signed plain samples
  size_t dataPos = 0;    // first byte after the header
  bool plain() const { return kind <= 3; }
  bool bitmap() const { return kind == 1 || kind == 4; }
  bool pixmap() const { return kind == 3 || kind == 6; }
  uint32_t bpp() const { return bitmap() ? 1 : pixmap() ? 24 : 8; }
  // Bits of the largest sample: 1 for bitmaps, 8 for maxval 255, 10 for 1023 or 1000.
  uint32_t sampleBits() const {
    if (bitmap()) return 1;
    const uint32_t m = uint32_t(maxval < 0 ? -maxval : maxval);
    return uint32_t(std::bit_width(m));
  }
  bool deep(const ReadRequest& request) const { return request.keepDepth && !bitmap() && sampleBits() > 8; }
  uint32_t deepBpp() const { return pixmap() ? 48 : 16; }
};

Status ParseHeader(Bytes data, PnmHeader& h, PnmText& text) {
  if (data.size() < 2 || data[0] != 'P' || data[1] < '1' || data[1] > '6')
    return Status::Fail(StatusCode::BadSignature, "Not a PNM file");
  h.kind = data[1] - '0';
  text.Advance();
  text.Advance();
  int64_t w = 0, ht = 0, maxval = 1;
  Status st = text.Number(w, false);
  if (st.ok()) st = text.Number(ht, false);
  if (st.ok() && !h.bitmap()) st = text.Number(maxval, h.plain());
  if (!st.ok()) return st.code == StatusCode::Truncated ? st : Status::Fail(StatusCode::BadHeader, "Invalid PNM header");
  if (w <= 0 || ht <= 0) return Status::Fail(StatusCode::BadHeader, "Invalid image size");
  if (maxval == 0 || maxval > 65535 || maxval < -65535)
    return Status::Fail(StatusCode::BadHeader, "Invalid PNM maxval");
  if (w > int64_t(kMaxDimension) || ht > int64_t(kMaxDimension))
    return Status::Fail(StatusCode::TooLarge, "Image dimensions too large");
  h.width = uint32_t(w);
  h.height = uint32_t(ht);
  h.maxval = int32_t(maxval);
  // Raw data starts after exactly one whitespace character.
  if (!h.plain()) {
    if (text.AtEnd()) return Status::Fail(StatusCode::Truncated, "Truncated");
    if (!IsSpace(text.Peek())) return Status::Fail(StatusCode::BadHeader, "Invalid PNM header");
    text.Advance();
  }
  h.dataPos = text.pos();
  return Status::Ok();
}

bool PnmSniff(Bytes head) {
  // A digit right after the magic is tolerated: some writers leave out the space.
  return head.size() >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6' &&
         (IsSpace(head[2]) || head[2] == '#' || IsDigit(head[2]));
}

Status PnmProbe(Bytes data, ImageInfo& info) {
  PnmHeader h;
  PnmText text(data);
  Status st = ParseHeader(data, h, text);
  if (!st.ok()) return st;
  info.width = h.width;
  info.height = h.height;
  info.bpp = h.bpp();
  info.sampleBits = h.sampleBits();
  info.frames = 0;
  return Status::Ok();
}

Status PnmDecode(Bytes data, const ReadRequest& request, CKitImage& image) {
  PnmHeader h;
  PnmText text(data);
  Status st = ParseHeader(data, h, text);
  if (!st.ok()) return st;
  if (!h.plain() && h.maxval < 0) return Status::Fail(StatusCode::BadHeader, "Invalid PNM maxval");
  const bool deep = h.deep(request);
  const uint32_t bpp = deep ? h.deepBpp() : h.bpp();
  st = CheckImageSize(h.width, h.height, bpp, request.maxPixelBytes);
  if (!st.ok()) return st;

  const uint32_t spp = h.pixmap() ? 3 : 1;
  const uint64_t samples = uint64_t(h.width) * h.height * spp;
  const uint32_t maxval = uint32_t(h.maxval < 0 ? -h.maxval : h.maxval);
  const uint32_t bytesPerSample = maxval > 255 ? 2 : 1;
  // Every sample needs at least one byte (plain: a digit and mostly a separator), so a
  // short file is refused before the pixel buffer is made.
  const uint64_t available = data.size() - h.dataPos;
  uint64_t needed = 0;
  if (h.kind == 4) needed = PackedRowBytes(h.width, 1) * h.height;
  else if (h.plain()) needed = samples;
  else needed = samples * bytesPerSample;
  if (available < needed) return Status::Fail(StatusCode::Truncated, "Truncated");

  if (!image.Create(h.width, h.height, bpp)) return image.GetLastStatus();
  if (deep) image.SetSignificantBits(h.sampleBits());
  const uint8_t* raw = data.data() + h.dataPos;

  if (h.bitmap()) {
    const size_t rowBytes = PackedRowBytes(h.width, 1);
    std::vector<uint8_t> ink(rowBytes);
    for (uint32_t y = 0; y < h.height; ++y) {
      if (CancelledAtRow(request, y)) {
        image.Destroy();
        return CancelledStatus();
      }
      if (h.kind == 4) {
        InkToIndex(raw + size_t(y) * rowBytes, rowBytes, image.GetRow(y));
        continue;
      }
      std::fill(ink.begin(), ink.end(), 0);
      for (uint32_t x = 0; x < h.width; ++x) {
        uint8_t bit = 0;
        st = text.Bit(bit);
        if (!st.ok()) return st;
        ink[x / 8] |= uint8_t(bit << (7 - x % 8));
      }
      InkToIndex(ink.data(), rowBytes, image.GetRow(y));
    }
    return Status::Ok();
  }

  // Sample values to 8 bits (16 when deep); signed samples are centred on half the range first.
  const int32_t offset = h.maxval < 0 ? int32_t(maxval + 1) / 2 : 0;
  const uint64_t top = deep ? 65535 : 255;
  std::vector<uint16_t> scale(size_t(maxval) + 1);
  for (uint32_t v = 0; v <= maxval; ++v) scale[v] = uint16_t((uint64_t(v) * top + maxval / 2) / maxval);

  std::vector<uint16_t> row(size_t(h.width) * spp);
  for (uint32_t y = 0; y < h.height; ++y) {
    if (CancelledAtRow(request, y)) {
      image.Destroy();
      return CancelledStatus();
    }
    if (h.plain()) {
      for (uint16_t& out : row) {
        int64_t v = 0;
        st = text.Number(v, h.maxval < 0);
        if (!st.ok()) return st;
        v += offset;
        if (v < 0 || v > int64_t(maxval)) return Status::Fail(StatusCode::Corrupt, "PNM sample exceeds maxval");
        out = scale[size_t(v)];
      }
    } else {
      const size_t at = size_t(y) * row.size() * bytesPerSample;
      // The rows read so far are not needed again: a large mapped file gives their pages back.
      if (y % kCancelBand == 0) ReleaseConsumed(data.subspan(h.dataPos), at);
      const uint8_t* p = raw + at;
      for (size_t i = 0; i < row.size(); ++i) {
        uint32_t v = bytesPerSample == 2 ? uint32_t(p[2 * i]) << 8 | p[2 * i + 1] : p[i];
        row[i] = scale[v > maxval ? maxval : v];
      }
    }
    if (deep) {
      std::copy(row.begin(), row.end(), image.DeepRow(y));
    } else if (spp == 1) {
      std::copy(row.begin(), row.end(), image.GetRow(y));
    } else {
      uint8_t* dst = image.GetRow(y);
      for (uint32_t x = 0; x < h.width; ++x, dst += 3) {
        dst[0] = uint8_t(row[3 * x + 2]);
        dst[1] = uint8_t(row[3 * x + 1]);
        dst[2] = uint8_t(row[3 * x]);
      }
    }
  }
  return Status::Ok();
}

// Grey 16 as P5 and RGB 48 as P6, maxval 65535 so that every sample is kept as it is.
Status PnmEncodeDeep(const CKitImage& image, ByteSink& out) {
  if (image.GetBpp() == 64) return Status::Fail(StatusCode::Refused, kRgbOrGreyOnlyText);
  const uint32_t w = image.GetWidth(), h = image.GetHeight();
  const uint32_t spp = DeepChannels(image.GetBpp());
  char header[64];
  const int n = std::snprintf(header, sizeof header, "P%c\n%u %u\n65535\n", spp == 1 ? '5' : '6', w, h);
  const size_t rowBytes = size_t(w) * spp * 2;
  out.Expect(uint64_t(n) + uint64_t(rowBytes) * h);
  ByteWriter wr(out);
  wr.Bytes(header, size_t(n));
  std::vector<uint8_t> row(rowBytes);
  for (uint32_t y = 0; y < h && wr.ok(); ++y) {
    const uint16_t* src = image.DeepRow(y);
    for (size_t i = 0; i < size_t(w) * spp; ++i) {
      row[2 * i] = uint8_t(src[i] >> 8);
      row[2 * i + 1] = uint8_t(src[i]);
    }
    wr.Bytes(row.data(), rowBytes);
  }
  return Status::Ok();
}

Status PnmEncode(const CKitImage& image, const EncodeOptions& /*options*/, ByteSink& out) {
  if (image.IsDeep()) return PnmEncodeDeep(image, out);
  const PixelKind kind = ClassifyPixels(image);
  if (kind == PixelKind::ColourPalette) return Status::Fail(StatusCode::Refused, kRgbOrGreyOnlyText);
  const uint32_t w = image.GetWidth(), h = image.GetHeight();
  const char magic = kind == PixelKind::BlackWhite ? '4' : kind == PixelKind::Grey ? '5' : '6';
  char header[64];
  const int n = kind == PixelKind::BlackWhite ? std::snprintf(header, sizeof header, "P%c\n%u %u\n", magic, w, h)
                                              : std::snprintf(header, sizeof header, "P%c\n%u %u\n255\n", magic, w, h);
  const size_t rowBytes = kind == PixelKind::BlackWhite ? PackedRowBytes(w, 1) : kind == PixelKind::Grey ? w : size_t(w) * 3;
  out.Expect(uint64_t(n) + uint64_t(rowBytes) * h);
  ByteWriter wr(out);
  wr.Bytes(header, size_t(n));
  std::vector<uint8_t> row(size_t(w) * 3);
  for (uint32_t y = 0; y < h && wr.ok(); ++y) {
    switch (kind) {
      case PixelKind::BlackWhite:
        InkRow(image, y, row.data());
        wr.Bytes(row.data(), PackedRowBytes(w, 1));
        break;
      case PixelKind::Grey:
        GreyRow(image, y, row.data());
        wr.Bytes(row.data(), w);
        break;
      default:
        SwapRedBlueInto(image.GetRow(y), w, row.data());
        wr.Bytes(row.data(), row.size());
    }
  }
  return Status::Ok();
}

}  // namespace

extern const Codec kPnmCodec{kTypePnm, "PNM", "pnm pbm pgm ppm", 0, PnmSniff, OpenWith<PnmProbe, PnmDecode>, PnmEncode,
                             {kLayoutGreyPalette | kLayoutRgb24 | kLayoutGrey16 | kLayoutRgb48, 0, 0, kRgbOrGreyOnlyText}};

}  // namespace kit
