// CKitImage: the imaging kit's image.
//
// One bitmap of 1, 4 or 8 bits with a palette, or 24 bits (blue, green, red), an optional
// 8-bit alpha plane; or a deep bitmap of 16-bit samples (kit::PixelLayout: grey 16, RGB 48,
// RGBA 64, alpha inside the pixels), a transparent colour, frame index and count, JPEG quality, a codec
// option, the warning of the decode that made it, a cancel flag for pixel operations and
// the last error text of the most recent failed operation.
//
// Rows are stored top-down, each padded to a multiple of 4 bytes; every accessor counts y
// from the top. Palette images stay palette images: decoders never expand index data.
//
// Threads: an image is used by one thread at a time; images are independent, so several
// threads may each work on their own image.
// Errors: operations return bool; on false GetLastError() says why (a short fixed text).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "kit/ImageType.h"
#include "kit/MemoryBudget.h"
#include "kit/Status.h"

namespace kit {
struct EncodeOptions;
class ByteSink;
struct ReadRequest;
}

// A colour as the kit passes it: blue, green, red, and a fourth byte that is alpha where
// an operation says so (palette entries carry 0 there unless a codec stores alpha).
struct RGBQuad {
  uint8_t b = 0, g = 0, r = 0, a = 0;
  friend bool operator==(const RGBQuad&, const RGBQuad&) = default;
};

inline RGBQuad MakeRGB(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 0) { return RGBQuad{b, g, r, a}; }

// Windows colour word 0x00BBGGRR <-> kit colour.
inline RGBQuad RGBQuadFromColorRef(uint32_t c) {
  return RGBQuad{uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c), 0};
}
inline uint32_t ColorRefFromRGBQuad(RGBQuad q) { return uint32_t(q.r) | uint32_t(q.g) << 8 | uint32_t(q.b) << 16; }

// A device-independent bitmap as MakeBitmap hands it out: the 40-byte info header fields,
// the palette (biClrUsed entries, empty for 24 bits) and the pixel rows bottom-up,
// blue-green-red, each padded to 4 bytes.
struct DibBitmap {
  int32_t width = 0;
  int32_t height = 0;       // positive: rows are bottom-up
  uint16_t bitCount = 0;    // 1, 4, 8 or 24
  uint32_t stride = 0;      // bytes per row
  std::vector<RGBQuad> palette;
  std::vector<uint8_t> bits;  // height * stride bytes, bottom row first

  // The whole packed DIB: BITMAPINFOHEADER, palette, bits.
  std::vector<uint8_t> Packed() const;
};

namespace kit {
// An allocator whose resize leaves new bytes as they are, for buffers that are written
// whole right after (a decoded picture): zeroing them first would touch every page twice.
// Large buffers are charged to the process's memory budget (kit/MemoryBudget.h).
template <class T>
struct UninitialisedAllocator : BudgetAllocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() noexcept = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using PixelBuffer = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

// A buffer of n zero bytes. Large ones come from calloc, so pages nobody writes are never
// touched: a sparse picture (a run-length file that is mostly background) costs only what
// it draws.
inline PixelBuffer ZeroedBuffer(size_t n) {
  PixelBuffer b;
  budget_detail::tZeroed = true;
  try {
    b.resize(n);
  } catch (...) {
    budget_detail::tZeroed = false;
    throw;
  }
  budget_detail::tZeroed = false;
  return b;
}
}  // namespace kit

namespace kit {
// How the pixels of an image are laid out, the sample depth explicit in the name. The
// first four are the 8-bit layouts (bits per pixel 1, 4, 8 with a palette, 24 blue-green-
// red with an optional alpha plane); the deep ones hold 16-bit samples in the machine's
// byte order, red first, with alpha (RGBA 64) inside the pixels and no alpha plane:
//   Grey16  bpp 16: one grey sample per pixel
//   Rgb48   bpp 48: red, green, blue
//   Rgba64  bpp 64: red, green, blue, alpha (not premultiplied)
// Deep pictures come only from a decode that asks for them (ReadRequest::keepDepth) of a
// source with more than 8 bits per sample; thumbnails and the window never see them.
enum class PixelLayout { Index1, Index4, Index8, Bgr24, Grey16, Rgb48, Rgba64 };
inline bool IsDeepBpp(uint32_t bpp) { return bpp == 16 || bpp == 48 || bpp == 64; }
// Channels per pixel of a deep depth (1, 3, 4), 0 for the 8-bit ones.
inline uint32_t DeepChannels(uint32_t bpp) { return bpp == 16 ? 1 : bpp == 48 ? 3 : bpp == 64 ? 4 : 0; }
// A 16-bit sample to 8 bits, rounded to nearest: round(v * 255 / 65535).
inline uint8_t Sample16To8(uint16_t v) { return uint8_t((uint32_t(v) * 255u + 32767u) / 65535u); }
inline uint16_t Sample8To16(uint8_t v) { return uint16_t(v * 257u); }
}  // namespace kit

// Largest width or height the kit accepts.
inline constexpr uint32_t kMaxDimension = 1u << 20;

class CKitImage {
 public:
  CKitImage() = default;
  CKitImage(const CKitImage& other) { Copy(other); }
  CKitImage& operator=(const CKitImage& other) {
    if (this != &other) Copy(other);
    return *this;
  }
  CKitImage(CKitImage&&) noexcept = default;
  CKitImage& operator=(CKitImage&&) noexcept = default;

  // --- life cycle ---------------------------------------------------------------------
  // Makes a blank image (all index 0 / black). bpp 1, 4, 8 get a grey-ramp palette of
  // 2^bpp entries; 24 has none; 16, 48 and 64 make the deep layouts (kit::PixelLayout), with
  // 16 significant bits. Fails on a bad depth, a zero or oversized dimension, or a
  // buffer above the pixel limit. Attributes other than frame settings, the pixel limit
  // and the cancel flag are reset (the warning too).
  // With clearPixels false the pixels are left undefined (the padding at the end of each
  // row is still zero) for a caller that writes every row at once.
  bool Create(uint32_t width, uint32_t height, uint32_t bpp, int type = 0, bool clearPixels = true);
  // Frees the pixels; attributes other than the frame request, quality, codec option, pixel
  // limit and cancel flag are reset (the warning too).
  void Destroy();
  bool IsValid() const { return !pixels_.empty(); }
  // Deep copy of pixels, palette, alpha and every attribute.
  bool Copy(const CKitImage& src);
  // Takes over the other's pixels and settings, leaving it empty.
  void Transfer(CKitImage& other);
  // Takes over a picture a reader decoded (leaving it empty) with what a load gives an
  // image: its type, the frame, a cleared status. This image's pixel limit and cancel flag
  // stay; everything else (quality and codec option included) is the decoded picture's.
  void TakeDecoded(CKitImage& decoded, int type, int frame);
  // What a picture made from another one keeps of it besides pixels: where it came from and
  // how it is worked on (type, frame and frame count, pixel limit, cancel flag, warning);
  // not its geometry, palette, transparency, status or encoder settings.
  void CopyOriginFrom(const CKitImage& src);
  // The encoder settings of another image: JPEG quality and codec option.
  void CopyEncoderSettingsFrom(const CKitImage& src);

  // --- files --------------------------------------------------------------------------
  // Decodes a file through the kit's one detection (kit/Probe.h Detect): the decoder of
  // `type` first (an ImageType), then every decoder whose signature matches. The frame set by SetFrame is
  // decoded. On failure the image is empty and GetLastError tells why. On success
  // GetWarning tells whether the decoder had to get past damaged data. Without a request
  // the image's cancel flag stops the decode.
  bool Load(const std::string& path, int type = 0);
  bool Decode(std::span<const uint8_t> data, int type = 0);
  // The same with a full request (frame, limit, size hint, cancel flag); the request's
  // frame replaces the one set by SetFrame.
  bool Decode(std::span<const uint8_t> data, int type, const kit::ReadRequest& request);
  // Encodes into the given type and writes the file atomically: the bytes go to a
  // temporary file in the target folder that replaces the destination only when complete.
  // A refused or failed save leaves an existing destination untouched and no partial file.
  // The encoder writes straight into the file, so no copy of the encoded file is held.
  bool Save(const std::string& path, int type);
  bool Encode(std::vector<uint8_t>& out, int type);
  // The same with explicit encoder options instead of the image's quality and codec option.
  bool Encode(std::vector<uint8_t>& out, int type, const kit::EncodeOptions& options);
  bool Save(const std::string& path, int type, const kit::EncodeOptions& options);
  // Encodes into a sink (a file being written, or memory). A failure of the sink is the
  // save's status; what was written of a failed encode is the caller's to discard.
  bool Encode(kit::ByteSink& out, int type, const kit::EncodeOptions& options);

  // --- frames -------------------------------------------------------------------------
  void SetFrame(int frame) { frame_ = frame; }
  int GetFrame() const { return frame_; }
  // Frames or pages in the loaded file; single-image formats report 0.
  int GetNumFrames() const { return numFrames_; }
  void SetNumFrames(int n) { numFrames_ = n; }
  // How long a frame of an animation shows, in milliseconds, as its reader gave it (0: not
  // an animation frame, or no delay stored).
  uint32_t GetFrameDelay() const { return frameDelayMs_; }
  void SetFrameDelay(uint32_t ms) { frameDelayMs_ = ms; }

  // --- geometry and pixels ------------------------------------------------------------
  uint32_t GetWidth() const { return width_; }
  uint32_t GetHeight() const { return height_; }
  uint32_t GetBpp() const { return bpp_; }
  kit::PixelLayout GetLayout() const;
  // True for the 16-bit layouts (Grey16, Rgb48, Rgba64).
  bool IsDeep() const { return kit::IsDeepBpp(bpp_); }
  // Row y of a deep image as 16-bit samples (channels per pixel: kit::DeepChannels).
  uint16_t* DeepRow(uint32_t y) { return reinterpret_cast<uint16_t*>(GetRow(y)); }
  const uint16_t* DeepRow(uint32_t y) const { return reinterpret_cast<const uint16_t*>(GetRow(y)); }
  // How many bits of each sample the source carried (8 for 8-bit pictures; 10, 12 or 16
  // for deep ones, whose samples are scaled to the full 16-bit range whatever it says):
  // encoders of 10 and 12 bits choose their depth by it.
  uint32_t GetSignificantBits() const { return IsDeep() ? significantBits_ : 8; }
  void SetSignificantBits(uint32_t bits) { significantBits_ = bits < 9 ? 16 : bits > 16 ? 16 : bits; }
  // Makes a deep image an 8-bit one, each sample rounded to nearest: Grey16 becomes 8 bits
  // with the identity grey ramp, Rgb48 24 bits, Rgba64 24 bits with an alpha plane. Every
  // attribute is kept. An 8-bit image is left as it is (true). Pixel operations that have
  // no deep form (IncreaseBpp, DecreaseBpp, Thumbnail) reduce first, and so does an encode
  // into a format whose encoder does not take the deep layout (on a copy).
  bool ReduceDepth();
  // Makes a deep image a wider deep layout: grey to colour (48 or 64), an opaque alpha
  // added (64). A layout already as wide is left as it is; an 8-bit image fails.
  bool WidenDeep(uint32_t bpp);
  // Makes RGB 48 grey 16 by its luminance (0.299 R + 0.587 G + 0.114 B, rounded); other
  // layouts fail.
  bool DeepToGrey();
  uint32_t GetEffWidth() const { return stride_; }  // bytes per row
  // Row y (0 = top). Caller keeps y < height.
  uint8_t* GetRow(uint32_t y) { return pixels_.data() + size_t(y) * stride_; }
  const uint8_t* GetRow(uint32_t y) const { return pixels_.data() + size_t(y) * stride_; }
  bool IsInside(long x, long y) const { return x >= 0 && y >= 0 && x < long(width_) && y < long(height_); }

  // Index of a palette image's pixel; 0 outside or on 24-bit images.
  uint8_t GetPixelIndex(long x, long y) const;
  void SetPixelIndex(long x, long y, uint8_t index);
  // Colour of a pixel (palette entry or stored colour); its a byte is the alpha plane's
  // value when the image has one, else 0 (or the palette entry's fourth byte). Deep
  // pixels are given rounded to 8 bits (Rgba64's alpha as the a byte), and set from 8 bits.
  RGBQuad GetPixelColor(long x, long y, bool getAlpha = true) const;
  // Sets a pixel; on palette images the nearest palette colour is used. When setAlpha is
  // true and the image has an alpha plane, c.a goes there.
  void SetPixelColor(long x, long y, RGBQuad c, bool setAlpha = false);

  // --- palette ------------------------------------------------------------------------
  uint32_t GetNumColors() const { return uint32_t(palette_.size()); }
  const std::vector<RGBQuad>& GetPalette() const { return palette_; }
  // Replaces the palette; at most 2^bpp entries are kept (missing entries read black).
  void SetPalette(const std::vector<RGBQuad>& pal);
  RGBQuad GetPaletteColor(uint32_t index) const;
  void SetPaletteColor(uint32_t index, RGBQuad c);
  // Index of the palette entry closest to c (squared RGB distance; first wins ties).
  uint8_t GetNearestIndex(RGBQuad c) const;
  // True for palette images whose entries are all grey (r == g == b).
  bool IsGrayScale() const;

  // --- alpha plane --------------------------------------------------------------------
  bool AlphaIsValid() const { return !alpha_.empty(); }
  bool AlphaCreate();  // opaque (255) plane
  void AlphaDelete() { alpha_.clear(); alpha_.shrink_to_fit(); }
  uint8_t AlphaGet(long x, long y) const;
  void AlphaSet(long x, long y, uint8_t a);
  // Row y of the alpha plane (width bytes, no padding), or nullptr without one.
  uint8_t* AlphaRow(uint32_t y) { return alpha_.empty() ? nullptr : alpha_.data() + size_t(y) * width_; }
  const uint8_t* AlphaRow(uint32_t y) const { return alpha_.empty() ? nullptr : alpha_.data() + size_t(y) * width_; }

  // --- transparency -------------------------------------------------------------------
  // Palette images: the transparent palette index, -1 for none.
  int GetTransIndex() const { return transIndex_; }
  void SetTransIndex(int index) { transIndex_ = index; }
  // 24-bit images: the colour that stands for transparent.
  bool HasTransColor() const { return hasTransColor_; }
  RGBQuad GetTransColor() const { return transColor_; }
  void SetTransColor(RGBQuad c) { transColor_ = c; hasTransColor_ = true; }
  void ClearTransColor() { hasTransColor_ = false; }
  // True when a transparent index or colour is set.
  bool IsTransparent() const { return transIndex_ >= 0 || hasTransColor_; }

  // --- depth --------------------------------------------------------------------------
  // Raises a palette image to 24 bits (only 24 is accepted as target; a 24-bit image is
  // left as it is). The transparent index becomes the transparent colour. A deep picture
  // is rounded to 8 bits first (ReduceDepth), and so it is by DecreaseBpp.
  bool IncreaseBpp(uint32_t bpp);

  // Reduces to bpp (1, 4 or 8) bits: each pixel takes the nearest of the first `colors`
  // entries of `palette` (squared RGB distance, first entry wins ties). With
  // errorDiffusion a 24-bit image is dithered (Floyd-Steinberg, rows left to right; pixels
  // of its transparent colour are not); palette images are mapped without. The transparent
  // colour of a 24-bit image becomes the index nearest to it. A palette image is mapped as
  // if it were first raised to 24 bits. Only the first 2^bpp colours are used; a null palette or
  // zero colours fails ("Invalid palette reduction") and leaves the image as it was. The
  // alpha plane is kept.
  bool DecreaseBpp(uint32_t bpp, bool errorDiffusion, const RGBQuad* palette, uint32_t colors);

  // --- size ---------------------------------------------------------------------------
  // Resamples to newWidth x newHeight. mode 2: cubic B-spline over 4 x 4 source pixels;
  // mode 1: bilinear; mode 0: nearest pixel. Output pixel x samples the source at
  //   xs = (x + 0.5) * srcWidth / newWidth - 0.5   (likewise for y),
  // so pixel centres line up; source pixels beyond an edge repeat the edge pixel. When a
  // side shrinks by more than 2:1 the kernel is stretched along it by (ratio - 1), so
  // strong reductions weigh every source pixel and do not alias; up to 2:1 it is the plain
  // kernel, and the stretch grows from there without a jump. A picture whose palette holds
  // grey levels only (and no transparent index) is resampled as grey: the result is 8 bits
  // with the identity grey ramp. Any other result is 24 bits (palette images are raised;
  // a transparent index becomes the transparent colour). An
  // alpha plane is resampled with the same kernel, apart from the colours, so the colour
  // under transparent pixels is kept. A deep picture keeps its layout (grey 16 stays grey
  // 16) and its significant bits: its samples go through the same kernel in 16 bits,
  // rounded to nearest and clamped to 0..65535, RGBA 64's alpha with the colours (not
  // premultiplied, as the alpha plane). The same size returns true without touching the
  // image. A size below 1, one over the limits or an unknown mode fails and leaves the
  // image as it was.
  bool Resample(long newWidth, long newHeight, int mode = 2);
  // Puts the image on a canvas of newWidth x newHeight filled with `canvas` (its fourth
  // byte is ignored). The image sits at left = (newWidth - width) / 2 and top =
  // (newHeight - height) / 2 (integer division: an odd spare pixel goes right and down).
  // A canvas smaller than the image in either direction fails. A palette image stays a
  // palette image when the colour is in its palette (the transparent entry aside) or the
  // palette has room for it; otherwise it is raised to 24 bits first. An alpha plane is
  // widened with an opaque (255) border. A deep picture keeps its layout, the canvas
  // colour scaled to 16 bits (Sample8To16) and RGBA 64's border opaque (65535); grey 16
  // on a colour that is not grey becomes RGB 48.
  bool Expand(long newWidth, long newHeight, RGBQuad canvas);
  // Makes a thumbnail of exactly width x height: a deep picture is rounded to 8 bits first
  // (ReduceDepth), palette images are raised to 24 bits; an
  // image larger than the box in either direction shrinks to fit it keeping its aspect
  // (area average when both sides shrink, else bilinear), never enlarging; then Expand
  // centres it on the canvas colour. The fitted size keeps the side that limits at the
  // box size and rounds the other to nearest (halves up, at least 1):
  //   w * height >= h * width:  fit = width x round(h * width / w)
  //   otherwise:                fit = round(w * height / h) x height
  bool Thumbnail(long width, long height, RGBQuad canvas);
  // The same for a picture decoded at a reduced scale from one of fullWidth x fullHeight:
  // the fitted size is the full picture's, so the thumbnail matches one made from a full
  // decode. Zero sizes mean the image's own.
  bool Thumbnail(long width, long height, RGBQuad canvas, uint32_t fullWidth, uint32_t fullHeight);
  // The fitted size above for a w x h picture in a boxW x boxH box; a picture that fits is
  // left as it is. All sizes at least 1.
  static void ThumbnailFit(uint64_t w, uint64_t h, uint64_t boxW, uint64_t boxH, uint64_t& fitW, uint64_t& fitH);

  // --- transparency flattening ------------------------------------------------------
  // Composites everything transparent onto `background` (its fourth byte is ignored) and
  // leaves no alpha plane, no transparent index and no transparent colour:
  //  - an alpha plane is blended, per channel out = (c * a + bg * (255 - a) + 127) / 255;
  //    the transparent index or colour counts as alpha 0;
  //  - a palette image stays a palette image when its transparency is all or nothing (a
  //    transparent index, or an alpha plane of only 0 and 255) and the background can take
  //    an entry: the transparent entry, else an entry of that colour, else a spare slot,
  //    else an entry no visible pixel uses. Transparent pixels take that entry, which
  //    becomes the background colour. Otherwise the image is raised to 24 bits.
  //  - RGBA 64 becomes RGB 48, per channel out = (c * a + bg16 * (65535 - a) + 32767) /
  //    65535 with bg16 = Sample8To16(bg); grey 16 and RGB 48 have no transparency.
  // An image without transparency is left untouched (true). Fails on an empty image, and
  // when cancelled or out of memory leaves the image as it was.
  bool FlattenOnto(RGBQuad background);

  // --- orientation --------------------------------------------------------------------
  // Turns the picture upright from the way it is stored, by an EXIF/TIFF orientation
  // value: 1 as stored, 2 mirrored left to right, 3 turned 180 degrees, 4 mirrored top to
  // bottom, 5 transposed (mirrored about the main diagonal), 6 turned 90 degrees
  // clockwise, 7 transversed (mirrored about the other diagonal), 8 turned 90 degrees
  // anticlockwise. Values 5..8 swap width and height. Depth (a deep layout and its
  // significant bits too), palette, alpha plane and every attribute are kept. A value outside 1..8, an empty image, or a turned size over
  // the pixel limit fails and leaves the image as it was.
  bool Orient(int exifOrientation);

  // --- cancellation -------------------------------------------------------------------
  // A flag another thread raises to abandon the work. IncreaseBpp, DecreaseBpp, Resample,
  // Expand, Thumbnail, Orient and FlattenOnto poll it between bands of rows; when it is
  // raised they fail with StatusCode::Cancelled and leave the image as it was. The flag
  // is not owned and must outlive its use; null (the default) never cancels. Carried by
  // Copy, Transfer and moves, kept by Create and Destroy.
  void SetCancelFlag(const std::atomic<bool>* flag) { cancel_ = flag; }
  const std::atomic<bool>* GetCancelFlag() const { return cancel_; }

  // --- output -------------------------------------------------------------------------
  DibBitmap MakeBitmap() const;

  // --- attributes ---------------------------------------------------------------------
  int GetType() const { return type_; }  // type the image was decoded as or created for
  void SetType(int type) { type_ = type; }
  int GetJpegQuality() const { return jpegQuality_; }
  void SetJpegQuality(int q) { jpegQuality_ = q < 0 ? 0 : q > 100 ? 100 : q; }
  // Codec-specific option (TIFF: the compression tag value; 0: none set).
  uint32_t GetCodecOption() const { return codecOption_; }
  void SetCodecOption(uint32_t opt) { codecOption_ = opt; }
  const std::string& GetLastError() const { return lastStatus_.message; }
  // The code and message of the most recent failure (code Ok after a success that cleared
  // it). SetLastError records a failure of code Failed.
  const kit::Status& GetLastStatus() const { return lastStatus_; }
  void SetLastError(std::string text) { lastStatus_ = kit::Status::Fail(kit::StatusCode::Failed, std::move(text)); }
  void SetLastStatus(kit::Status status) { lastStatus_ = std::move(status); }
  // Encoder options from the image's JPEG quality and codec option.
  kit::EncodeOptions DefaultEncodeOptions() const;
  // A short fixed text set by a decode that gave an image but had to get past damaged or
  // missing data ("JPEG data ends early"); empty after a clean decode. Cleared by Create
  // and Destroy, carried by Copy, Transfer and moves.
  const std::string& GetWarning() const { return warning_; }
  void SetWarning(std::string text) { warning_ = std::move(text); }
  // The cap on one pixel buffer of this image; 0 (the default) means the process's memory
  // limit (kit/MemoryBudget.h).
  uint64_t GetMaxPixelBytes() const { return maxPixelBytes_ ? maxPixelBytes_ : kit::MemoryLimit(); }
  void SetMaxPixelBytes(uint64_t limit) { maxPixelBytes_ = limit; }

  // Bytes per row for a width and depth (4-byte padding); 0 when it would overflow.
  static uint64_t StrideFor(uint64_t width, uint32_t bpp);

 private:
  // Resample with a filter of PixelOps.cpp (the public modes, or area average); sizes are
  // checked by the caller and differ from the current size. The result goes into target
  // (this image or another, which then takes this one's attributes); on failure target is
  // left as it was and this image holds the status. With keepGrey a grey picture stays
  // grey (see Resample); a deep picture keeps its layout; otherwise the result is 24 bits.
  bool ResampleWith(uint32_t newWidth, uint32_t newHeight, int filter, CKitImage& target, bool keepGrey = false);
  // Expand and FlattenOnto of the deep layouts (sizes checked by the caller).
  bool ExpandDeep(uint32_t newWidth, uint32_t newHeight, RGBQuad canvas);
  bool FlattenDeep(RGBQuad background);
  // Every attribute of src but its pixels and alpha plane.
  void CopyAttributes(const CKitImage& src);
  // Replaces a deep image's pixels by ones of the deep depth bpp, each row made by row from
  // the old one; on failure (size, memory, cancel) the image is as it was.
  bool RebuildDeep(uint32_t bpp, const std::function<void(const uint16_t* src, uint16_t* dst)>& row);
  // True, after recording the Cancelled status, when the cancel flag is raised and row
  // starts a band.
  bool CancelledAtRow(uint64_t row);
  // Installs new pixels of the given size and depth, and the alpha plane unless `alpha` is
  // empty. Going from a palette to 24 bits drops the palette, and its transparent entry
  // becomes the transparent colour.
  void TakePixels(kit::PixelBuffer pixels, kit::PixelBuffer alpha, uint32_t width, uint32_t height,
                  uint32_t bpp);
  // Sets the last error and returns false.
  bool Fail(std::string text) {
    SetLastError(std::move(text));
    return false;
  }

  uint32_t width_ = 0, height_ = 0, bpp_ = 0, stride_ = 0;
  uint32_t significantBits_ = 16;
  kit::PixelBuffer pixels_;
  std::vector<RGBQuad> palette_;
  kit::PixelBuffer alpha_;
  int transIndex_ = -1;
  bool hasTransColor_ = false;
  RGBQuad transColor_{};
  int frame_ = 0;
  int numFrames_ = 0;
  uint32_t frameDelayMs_ = 0;
  int type_ = 0;
  int jpegQuality_ = 90;
  uint32_t codecOption_ = 0;
  uint64_t maxPixelBytes_ = 0;
  const std::atomic<bool>* cancel_ = nullptr;
  std::string warning_;
  kit::Status lastStatus_;
};
