/*
 * Holds one picture in memory and moves it between encoded bytes, editable pixels and a Windows
 * bitmap. A load runs file bytes through detection to a codec's reader, which fills the image; a
 * save picks a codec by type and lets it write into a sink. The depth changes build a new pixel
 * buffer beside the old one and install it after the last row, so a pass that stops early still
 * has its old pixels. Pixel buffer, stride, depth, palette and alpha plane describe one another
 * and must change together. Failures are recorded in lastStatus_, which a success does not always
 * clear, so go by the returned bool.
 */
#include "kit/KitImage.h"

#include "kit/Probe.h"

#include <algorithm>
#include <functional>
#include <cstring>

#include "kit/ByteSink.h"
#include "kit/Bytes.h"
#include "kit/FileIo.h"
#include "kit/PixelOps.h"
#include "kit/Probe.h"
#include "kit/codecs/Codec.h"

using kit::ReadSample;
using kit::WriteSample;

// Writes the header fields in their fixed order, then the palette, then the rows as they already
// lie in bits. A 3 x 2 picture of 24 bits has a stride of 12, so the result is 40 + 0 + 24 = 64
// bytes.
std::vector<uint8_t> DibBitmap::Packed() const {
  std::vector<uint8_t> out;
  kit::ByteWriter w(out);
  w.U32LE(40);
  w.I32LE(width);
  w.I32LE(height);
  w.U16LE(1);
  w.U16LE(bitCount);
  w.U32LE(0);  // BI_RGB
  w.U32LE(uint32_t(bits.size()));
  w.I32LE(3780);  // 96 dpi
  w.I32LE(3780);
  // The count must match the entries written below, because a reader finds the pixel rows by
  // skipping that many.
  w.U32LE(uint32_t(palette.size()));
  w.U32LE(0);
  for (const RGBQuad& q : palette) {
    w.U8(q.b);
    w.U8(q.g);
    w.U8(q.r);
    // The fourth byte of a palette entry is reserved in this format, so q.a is not passed on.
    w.U8(0);
  }
  w.Bytes(bits.data(), bits.size());
  return out;
}

// Rounds the row's bits up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31) /
// 32 = 4 words, 16 bytes. The width check comes first so that the product cannot overflow; a
// caller has to treat 0 as a refusal.
uint64_t CKitImage::StrideFor(uint64_t width, uint32_t bpp) {
  if (width > kMaxDimension) return 0;
  return ((width * bpp + 31) / 32) * 4;
}

// Size check and pixel allocation both come before the first member is changed, so a failure in
// either leaves the old picture in place and only sets lastStatus_.
bool CKitImage::Create(uint32_t width, uint32_t height, uint32_t bpp, int type, bool clearPixels) {
  kit::Status st = kit::CheckImageSize(width, height, bpp, maxPixelBytes_);
  if (!st.ok()) {
    lastStatus_ = st;
    return false;
  }
  const uint64_t stride = StrideFor(width, bpp);
  kit::PixelBuffer pixels;
  try {
    if (clearPixels) {
      pixels = kit::ZeroedBuffer(size_t(stride * height));
    } else {
      // PixelBuffer's allocator does not zero on resize, so these bytes are undefined until the
      // caller writes them.
      pixels.resize(size_t(stride * height));
      // Padding bytes are written out by row-copying encoders: keep them defined.
      const size_t used = size_t((uint64_t(width) * bpp + 7) / 8);
      // Three pixels of 24 bits use 9 bytes of a 12-byte row, so the last 3 are zeroed here. At 1
      // bit the used size rounds up to a whole byte, so spare bits inside that byte are left to
      // the caller.
      if (used < stride)
        for (uint32_t y = 0; y < height; ++y) std::memset(pixels.data() + size_t(y) * stride + used, 0, stride - used);
    }
  } catch (...) {
    lastStatus_ = kit::AllocationFailureStatus();
    return false;
  }
  pixels_ = std::move(pixels);
  width_ = width;
  height_ = height;
  bpp_ = bpp;
  stride_ = uint32_t(stride);
  palette_.clear();
  if (bpp <= 8) {
    const uint32_t n = 1u << bpp;
    palette_.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      // Spreads the entries evenly from 0 to 255: with 4 bits the step is 17, so entry 5 is 5 *
      // 255 / 15 = 85; with 1 bit the two entries are black and white.
      const uint8_t v = uint8_t(i * 255 / (n - 1));
      palette_[i] = RGBQuad{v, v, v, 0};
    }
  }
  alpha_.clear();
  transIndex_ = -1;
  hasTransColor_ = false;
  transColor_ = {};
  significantBits_ = 16;
  numFrames_ = 0;
  frameDelayMs_ = 0;
  type_ = type;
  warning_.clear();
  lastStatus_ = {};
  return true;
}

// Leaves lastStatus_ alone, so a failing caller records its reason separately, as Load, Decode and
// Copy do after calling this.
void CKitImage::Destroy() {
  pixels_.clear();
  // clear() alone keeps the capacity; this asks for the memory itself to be given back.
  pixels_.shrink_to_fit();
  palette_.clear();
  alpha_.clear();
  alpha_.shrink_to_fit();
  width_ = height_ = bpp_ = stride_ = 0;
  transIndex_ = -1;
  hasTransColor_ = false;
  transColor_ = {};
  numFrames_ = 0;
  frameDelayMs_ = 0;
  type_ = 0;
  warning_.clear();
}

// The big buffers are copied first, inside the try. If memory runs out between them, pixels and
// alpha could belong to different pictures, so the image is emptied rather than left mixed.
bool CKitImage::Copy(const CKitImage& src) {
  if (&src == this) return true;
  try {
    pixels_ = src.pixels_;
    alpha_ = src.alpha_;
  } catch (...) {
    Destroy();
    lastStatus_ = kit::AllocationFailureStatus();
    return false;
  }
  CopyAttributes(src);
  return true;
}

void CKitImage::CopyAttributes(const CKitImage& src) {
  palette_ = src.palette_;
  width_ = src.width_;
  height_ = src.height_;
  bpp_ = src.bpp_;
  stride_ = src.stride_;
  transIndex_ = src.transIndex_;
  hasTransColor_ = src.hasTransColor_;
  transColor_ = src.transColor_;
  significantBits_ = src.significantBits_;
  CopyOriginFrom(src);
  CopyEncoderSettingsFrom(src);
  // The status travels too: a copy of an image whose last operation failed reports that same
  // failure.
  lastStatus_ = src.lastStatus_;
}

// True means stop. The status is already set by then, so the row loops just return false and drop
// their unfinished buffer.
bool CKitImage::CancelledAtRow(uint64_t row) {
  if (!kit::CancelledAtRow(cancel_, row)) return false;
  lastStatus_ = kit::CancelledStatus();
  return true;
}

// The move alone would empty the other's buffers but leave its width, height and other plain
// numbers standing, so it is then reset to a fresh image. Without the self check that reset would
// wipe this very picture.
void CKitImage::Transfer(CKitImage& other) {
  if (&other == this) return;
  *this = std::move(other);
  other = CKitImage();
}

void CKitImage::TakeDecoded(CKitImage& decoded, int type, int frame) {
  // Transfer overwrites the limit and the cancel flag with the decoded picture's, so this image's
  // own are saved here and put back afterwards.
  const uint64_t limit = maxPixelBytes_;
  const std::atomic<bool>* cancel = cancel_;
  Transfer(decoded);
  type_ = type;
  frame_ = frame;
  lastStatus_ = {};
  maxPixelBytes_ = limit;
  cancel_ = cancel;
}

void CKitImage::CopyOriginFrom(const CKitImage& src) {
  type_ = src.type_;
  frame_ = src.frame_;
  numFrames_ = src.numFrames_;
  frameDelayMs_ = src.frameDelayMs_;
  maxPixelBytes_ = src.maxPixelBytes_;
  cancel_ = src.cancel_;
  warning_ = src.warning_;
}

void CKitImage::CopyEncoderSettingsFrom(const CKitImage& src) {
  jpegQuality_ = src.jpegQuality_;
  codecOption_ = src.codecOption_;
}

// --- files ----------------------------------------------------------------------------

bool CKitImage::Load(const std::string& path, int type) {
  kit::InputFile file;
  kit::Status st = file.Open(path, kit::MaxFileBytes(maxPixelBytes_));
  if (st.ok()) {
    const bool decoded = Decode(file.bytes(), type);
    // A file that changed while it was being read makes the result unreliable, even if the decode
    // succeeded. The picture is then dropped and the status from Verify replaces the decoder's.
    if (!file.changed()) return decoded;
    st = file.Verify();
  }
  const int frame = frame_;
  Destroy();
  frame_ = frame;
  lastStatus_ = std::move(st);
  return false;
}

bool CKitImage::Decode(std::span<const uint8_t> data, int type) {
  kit::ReadRequest request;
  request.frame = frame_;
  request.maxPixelBytes = maxPixelBytes_;
  request.cancel = cancel_;
  return Decode(data, type, request);
}

// Empties the image before detection starts, so the previous picture is lost even when the new
// data cannot be decoded. Detect hands a codec and its reader to the callback, and LoadFrame fills
// this image from them.
bool CKitImage::Decode(std::span<const uint8_t> data, int type, const kit::ReadRequest& request) {
  const int frame = request.frame;
  Destroy();
  frame_ = frame;
  kit::ReadRequest req = request;
  // A request without a limit falls back to the image's own, so a cap set with SetMaxPixelBytes
  // still holds.
  if (req.maxPixelBytes == 0) req.maxPixelBytes = maxPixelBytes_;
  const kit::Status st = kit::Detect(data, type, req, [&](const kit::Codec& codec, std::unique_ptr<kit::ImageReader>& reader) {
    return kit::LoadFrame(*reader, codec, frame, *this);
  });
  if (st.ok()) return true;
  // A decoder may have stopped halfway, so whatever it left here is cleared before the reason is
  // stored.
  Destroy();
  frame_ = frame;
  lastStatus_ = st;
  return false;
}

kit::EncodeOptions CKitImage::DefaultEncodeOptions() const {
  kit::EncodeOptions options;
  options.quality = jpegQuality_;
  options.compression = codecOption_;
  return options;
}

bool CKitImage::Encode(std::vector<uint8_t>& out, int type) { return Encode(out, type, DefaultEncodeOptions()); }

// The vector never keeps partial output: it is emptied before the encode and again if the encode
// fails.
bool CKitImage::Encode(std::vector<uint8_t>& out, int type, const kit::EncodeOptions& options) {
  out.clear();
  kit::MemorySink sink(out);
  if (Encode(sink, type, options)) return true;
  out.clear();
  return false;
}

// Checks run from cheap to costly, and nothing is written to the sink until the image, the type
// and the codec's ability to encode have passed. Success leaves an older lastStatus_ as it was.
bool CKitImage::Encode(kit::ByteSink& out, int type, const kit::EncodeOptions& options) {
  if (!IsValid()) {
    lastStatus_ = kit::Status::Fail(kit::StatusCode::Refused, "Empty image");
    return false;
  }
  const kit::Codec* codec = kit::CodecForType(type);
  if (!codec) {
    lastStatus_ = kit::Status::Fail(kit::StatusCode::Unsupported, "Unknown image type");
    return false;
  }
  if (!codec->encode) {
    lastStatus_ = kit::Status::Fail(kit::StatusCode::Refused, std::string("Save ") + codec->name + " not supported");
    return false;
  }
  kit::Status st;
  if (IsDeep() && !(codec->accepts.layouts & kit::DeepLayoutFlag(bpp_))) {
    // The format's encoder takes 8-bit pictures only: it is given this one rounded.
    CKitImage reduced;
    // The copy carries the cancel flag, so raising it can also stop the rounding; the copy's
    // status must then be fetched, since it is discarded on return.
    if (!reduced.Copy(*this) || !reduced.ReduceDepth()) {
      lastStatus_ = reduced.GetLastStatus();
      return false;
    }
    st = codec->encode(reduced, options, out);
  } else {
    st = codec->encode(*this, options, out);
  }
  // A failed write is why the encoder stopped, whatever it says of it.
  if (!out.ok()) st = out.status();
  if (!st.ok()) {
    lastStatus_ = std::move(st);
    return false;
  }
  return true;
}

bool CKitImage::Save(const std::string& path, int type) { return Save(path, type, DefaultEncodeOptions()); }

bool CKitImage::Save(const std::string& path, int type, const kit::EncodeOptions& options) {
  // Tells an encoder failure from a file failure. It starts true so that a file error arising
  // before the callback has run is still recorded below; after an encoder failure lastStatus_
  // already holds the reason.
  bool encoded = true;
  kit::Status st = kit::WriteFileAtomic(path, [&](kit::ByteSink& sink) {
    encoded = Encode(sink, type, options);
    return encoded ? kit::Status::Ok() : lastStatus_;
  });
  if (!st.ok() && encoded) lastStatus_ = std::move(st);
  return st.ok();
}

// --- pixels ---------------------------------------------------------------------------

kit::PixelLayout CKitImage::GetLayout() const {
  switch (bpp_) {
    case 1: return kit::PixelLayout::Index1;
    case 4: return kit::PixelLayout::Index4;
    case 8: return kit::PixelLayout::Index8;
    case 16: return kit::PixelLayout::Grey16;
    case 48: return kit::PixelLayout::Rgb48;
    case 64: return kit::PixelLayout::Rgba64;
  }
  // Also the answer for an empty image, whose depth is 0.
  return kit::PixelLayout::Bgr24;
}

uint8_t CKitImage::GetPixelIndex(long x, long y) const {
  if (bpp_ > 8 || !IsInside(x, y)) return 0;
  return uint8_t(ReadSample(GetRow(uint32_t(y)), bpp_, uint32_t(x)));
}

void CKitImage::SetPixelIndex(long x, long y, uint8_t index) {
  if (bpp_ > 8 || !IsInside(x, y)) return;
  WriteSample(GetRow(uint32_t(y)), bpp_, uint32_t(x), index);
}

// Returns blue first whatever the storage. Outside the picture the result is all zeros, which
// cannot be told from a black pixel.
RGBQuad CKitImage::GetPixelColor(long x, long y, bool getAlpha) const {
  if (!IsInside(x, y)) return {};
  RGBQuad c;
  const uint8_t* row = GetRow(uint32_t(y));
  if (IsDeep()) {
    const uint32_t n = kit::DeepChannels(bpp_);
    const uint16_t* p = DeepRow(uint32_t(y)) + size_t(x) * n;
    using kit::Sample16To8;
    // Deep samples are stored red first, so indexes 2, 1, 0 give the blue, green, red order of
    // RGBQuad.
    c = n == 1 ? RGBQuad{Sample16To8(p[0]), Sample16To8(p[0]), Sample16To8(p[0]), 0}
               : RGBQuad{Sample16To8(p[2]), Sample16To8(p[1]), Sample16To8(p[0]), 0};
    if (getAlpha && n == 4) c.a = Sample16To8(p[3]);
    return c;
  }
  if (bpp_ == 24) {
    const uint8_t* p = row + 3 * size_t(x);
    c = RGBQuad{p[0], p[1], p[2], 0};
  } else {
    c = GetPaletteColor(ReadSample(row, bpp_, uint32_t(x)));
  }
  // The alpha plane has no row padding, so it is indexed by width_ and not by stride_.
  if (getAlpha && !alpha_.empty()) c.a = alpha_[size_t(y) * width_ + size_t(x)];
  return c;
}

void CKitImage::SetPixelColor(long x, long y, RGBQuad c, bool setAlpha) {
  if (!IsInside(x, y)) return;
  uint8_t* row = GetRow(uint32_t(y));
  if (IsDeep()) {
    const uint32_t n = kit::DeepChannels(bpp_);
    uint16_t* p = DeepRow(uint32_t(y)) + size_t(x) * n;
    using kit::Sample8To16;
    if (n == 1) {
      // The weights add up to 1000 and the 500 rounds to nearest. Pure red 255 gives (76245 + 500)
      // / 1000 = 76, stored as 76 * 257 = 19532.
      p[0] = Sample8To16(uint8_t((299u * c.r + 587u * c.g + 114u * c.b + 500u) / 1000u));
    } else {
      p[0] = Sample8To16(c.r);
      p[1] = Sample8To16(c.g);
      p[2] = Sample8To16(c.b);
      if (n == 4 && setAlpha) p[3] = Sample8To16(c.a);
    }
    return;
  }
  if (bpp_ == 24) {
    uint8_t* p = row + 3 * size_t(x);
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
  } else {
    // Searches the whole palette for each pixel set; for many pixels of one colour, look the index
    // up once and use SetPixelIndex.
    WriteSample(row, bpp_, uint32_t(x), GetNearestIndex(c));
  }
  if (setAlpha && !alpha_.empty()) alpha_[size_t(y) * width_ + size_t(x)] = c.a;
}

// --- palette --------------------------------------------------------------------------

void CKitImage::SetPalette(const std::vector<RGBQuad>& pal) {
  if (bpp_ > 8) return;
  // The palette may end up shorter than 2^bpp, so readers go through GetPaletteColor, which gives
  // black for a missing entry.
  const size_t n = std::min<size_t>(pal.size(), size_t(1) << bpp_);
  palette_.assign(pal.begin(), pal.begin() + long(n));
}

RGBQuad CKitImage::GetPaletteColor(uint32_t index) const {
  return index < palette_.size() ? palette_[index] : RGBQuad{};
}

void CKitImage::SetPaletteColor(uint32_t index, RGBQuad c) {
  if (bpp_ > 8 || index >= (1u << bpp_)) return;
  // Setting entry 5 of a 2-entry palette grows it to 6, with entries 2 to 4 black.
  if (index >= palette_.size()) palette_.resize(index + 1);
  palette_[index] = c;
}

// The strict comparison keeps the lowest index among equal distances, and an exact match ends the
// search. The fourth byte plays no part, and an empty palette gives 0.
uint8_t CKitImage::GetNearestIndex(RGBQuad c) const {
  uint32_t best = 0;
  int64_t bestDist = INT64_MAX;
  for (uint32_t i = 0; i < palette_.size(); ++i) {
    const RGBQuad& p = palette_[i];
    const int64_t dr = int(p.r) - c.r, dg = int(p.g) - c.g, db = int(p.b) - c.b;
    const int64_t d = dr * dr + dg * dg + db * db;
    if (d < bestDist) {
      bestDist = d;
      best = i;
      if (d == 0) break;
    }
  }
  return uint8_t(best);
}

bool CKitImage::IsGrayScale() const {
  if (bpp_ > 8 || palette_.empty()) return false;
  for (const RGBQuad& p : palette_)
    if (p.r != p.g || p.g != p.b) return false;
  return true;
}

// --- alpha ----------------------------------------------------------------------------

bool CKitImage::AlphaCreate() {
  if (!IsValid()) return false;
  // A deep picture keeps its alpha inside its pixels.
  if (IsDeep()) return WidenDeep(64);
  // An existing plane is kept with its values; it is not reset to opaque.
  if (alpha_.empty()) {
    try {
      alpha_.assign(size_t(width_) * height_, 255);
    } catch (...) {
      lastStatus_ = kit::AllocationFailureStatus();
      return false;
    }
  }
  return true;
}

// Looks at the separate plane only. Without one, or outside the picture, the answer is 255,
// opaque.
uint8_t CKitImage::AlphaGet(long x, long y) const {
  if (alpha_.empty() || !IsInside(x, y)) return 255;
  return alpha_[size_t(y) * width_ + size_t(x)];
}

void CKitImage::AlphaSet(long x, long y, uint8_t a) {
  if (alpha_.empty() || !IsInside(x, y)) return;
  alpha_[size_t(y) * width_ + size_t(x)] = a;
}

// --- depth ----------------------------------------------------------------------------

bool CKitImage::IncreaseBpp(uint32_t bpp) {
  if (!IsValid()) {
    SetLastError("Empty image");
    return false;
  }
  if (bpp != 24) {
    SetLastError("Unsupported bit depth");
    return false;
  }
  if (IsDeep() && !ReduceDepth()) return false;
  // ReduceDepth turns colour into 24 bits, which ends here, but grey into 8 bits, which still has
  // to go through the table below.
  if (bpp_ == 24) return true;
  const uint64_t stride = StrideFor(width_, 24);
  kit::PixelBuffer pixels;
  try {
    pixels.assign(size_t(stride * height_), 0);
  } catch (...) {
    lastStatus_ = kit::AllocationFailureStatus();
    return false;
  }
  // Holds 256 entries whatever the palette's length, so an index beyond the palette reads black
  // instead of running past the table.
  std::vector<RGBQuad> lut(256);
  for (uint32_t i = 0; i < 256; ++i) lut[i] = GetPaletteColor(i);
  for (uint32_t y = 0; y < height_; ++y) {
    if (CancelledAtRow(y)) return false;
    const uint8_t* src = GetRow(y);
    uint8_t* dst = pixels.data() + size_t(y) * stride;
    for (uint32_t x = 0; x < width_; ++x) {
      const RGBQuad& c = lut[ReadSample(src, bpp_, x)];
      dst[3 * x] = c.b;
      dst[3 * x + 1] = c.g;
      dst[3 * x + 2] = c.r;
    }
  }
  // The empty second argument means the present alpha plane stays; it still fits, as the size is
  // unchanged.
  TakePixels(std::move(pixels), {}, width_, height_, 24);
  return true;
}

// Grey gets 8 bits, colour gets 24, and only the four-channel layout gets an alpha plane, since
// its alpha has nowhere else to go. A sample of 32768 becomes (32768 * 255 + 32767) / 65535 = 128.
bool CKitImage::ReduceDepth() {
  if (!IsDeep()) return true;
  const uint32_t n = kit::DeepChannels(bpp_);
  const uint32_t outBpp = n == 1 ? 8 : 24;
  const uint64_t stride = StrideFor(width_, outBpp);
  kit::PixelBuffer pixels, alpha;
  try {
    pixels = kit::ZeroedBuffer(size_t(stride * height_));
    if (n == 4) alpha.resize(size_t(width_) * height_);
  } catch (...) {
    lastStatus_ = kit::AllocationFailureStatus();
    return false;
  }
  using kit::Sample16To8;
  for (uint32_t y = 0; y < height_; ++y) {
    if (CancelledAtRow(y)) return false;
    const uint16_t* src = DeepRow(y);
    uint8_t* dst = pixels.data() + size_t(y) * stride;
    if (n == 1) {
      for (uint32_t x = 0; x < width_; ++x) dst[x] = Sample16To8(src[x]);
      continue;
    }
    uint8_t* a = n == 4 ? alpha.data() + size_t(y) * width_ : nullptr;
    for (uint32_t x = 0; x < width_; ++x, src += n) {
      dst[3 * x] = Sample16To8(src[2]);
      dst[3 * x + 1] = Sample16To8(src[1]);
      dst[3 * x + 2] = Sample16To8(src[0]);
      if (a) a[x] = Sample16To8(src[3]);
    }
  }
  // From here on nothing polls the cancel flag, and pixels, depth and stride are switched
  // together; GetRow would give wrong addresses if they disagreed.
  pixels_ = std::move(pixels);
  alpha_ = std::move(alpha);
  bpp_ = outBpp;
  stride_ = uint32_t(stride);
  palette_.clear();
  if (outBpp == 8) {
    palette_.resize(256);
    // With this ramp the index equals the grey value, so the samples written above serve directly
    // as indexes.
    for (uint32_t i = 0; i < 256; ++i) palette_[i] = MakeRGB(uint8_t(i), uint8_t(i), uint8_t(i));
  }
  return true;
}

// The callback gets one old row and the matching zeroed new row, and must write width_ pixels of
// the new depth without touching the image. Row padding stays zero. Width, height and the other
// attributes are not changed.
bool CKitImage::RebuildDeep(uint32_t bpp, const std::function<void(const uint16_t* src, uint16_t* dst)>& row) {
  const uint64_t stride = StrideFor(width_, bpp);
  const kit::Status st = kit::CheckImageSize(width_, height_, bpp, maxPixelBytes_);
  if (!st.ok()) {
    lastStatus_ = st;
    return false;
  }
  kit::PixelBuffer pixels;
  try {
    pixels = kit::ZeroedBuffer(size_t(stride * height_));
  } catch (...) {
    lastStatus_ = kit::AllocationFailureStatus();
    return false;
  }
  for (uint32_t y = 0; y < height_; ++y) {
    if (CancelledAtRow(y)) return false;
    row(DeepRow(y), reinterpret_cast<uint16_t*>(pixels.data() + size_t(y) * stride));
  }
  pixels_ = std::move(pixels);
  bpp_ = bpp;
  stride_ = uint32_t(stride);
  return true;
}

bool CKitImage::WidenDeep(uint32_t bpp) {
  if (!IsDeep() || (bpp != 48 && bpp != 64)) return Fail("Unsupported bit depth");
  const uint32_t from = kit::DeepChannels(bpp_), to = kit::DeepChannels(bpp);
  // Never narrows: asking for 48 on a 64-bit picture succeeds and leaves it at 64.
  if (from >= to) return true;
  return RebuildDeep(bpp, [&](const uint16_t* src, uint16_t* dst) {
    for (uint32_t x = 0; x < width_; ++x, src += from, dst += to) {
      dst[0] = src[0];
      // A grey source has one sample, which is repeated: 40000 becomes 40000, 40000, 40000, plus
      // 65535 for alpha when the target has it.
      dst[1] = src[from == 1 ? 0 : 1];
      dst[2] = src[from == 1 ? 0 : 2];
      if (to == 4) dst[3] = 65535;
    }
  });
}

bool CKitImage::DeepToGrey() {
  if (bpp_ != 48) return Fail("Unsupported bit depth");
  // The largest sum, 1000 * 65535 + 500, fits in 32 bits. Pure red 65535 gives (19594965 + 500) /
  // 1000 = 19595.
  return RebuildDeep(16, [&](const uint16_t* src, uint16_t* dst) {
    for (uint32_t x = 0; x < width_; ++x, src += 3)
      dst[x] = uint16_t((299u * src[0] + 587u * src[1] + 114u * src[2] + 500u) / 1000u);
  });
}

// DecreaseBpp, Resample, Expand and Thumbnail live in PixelOps.cpp.

// --- output ---------------------------------------------------------------------------

DibBitmap CKitImage::MakeBitmap() const {
  // Returned with no bits when the image is empty or the reduction of a deep copy fails. The
  // copy's status is lost, so the caller has to test for empty bits.
  DibBitmap dib;
  if (!IsValid()) return dib;
  if (IsDeep()) {
    CKitImage reduced;
    if (!reduced.Copy(*this) || !reduced.ReduceDepth()) return dib;
    return reduced.MakeBitmap();
  }
  dib.width = int32_t(width_);
  dib.height = int32_t(height_);
  dib.bitCount = uint16_t(bpp_);
  dib.stride = stride_;
  if (bpp_ <= 8) {
    // Filled up to the full 2^bpp entries, with black for missing ones, so each index the pixels
    // can hold has a colour.
    dib.palette.resize(size_t(1) << bpp_);
    for (uint32_t i = 0; i < dib.palette.size(); ++i) {
      dib.palette[i] = GetPaletteColor(i);
      dib.palette[i].a = 0;
    }
  }
  dib.bits.resize(size_t(stride_) * height_);
  // Rows are stored top-down here and bottom-up in the result: with a height of 3, row 0 goes to
  // offset 2 * stride and row 2 to offset 0. The strides are equal, so whole rows are copied with
  // their padding.
  for (uint32_t y = 0; y < height_; ++y)
    std::memcpy(dib.bits.data() + size_t(height_ - 1 - y) * stride_, GetRow(y), stride_);
  return dib;
}
