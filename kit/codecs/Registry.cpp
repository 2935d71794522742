/*
 * Ties the codecs together: it finds a codec by type, opens its reader or writer, and checks
 * picture sizes against a memory budget. Reading goes through OpenCodec, which gets a reader from
 * the codec and wraps it in a second one when the picture has to be turned upright; Probe and
 * DecodeFrame both go that way. Codecs built from a probe and a decode function get their reader
 * from OpenSingleImage, which runs the probe at once and leaves decoding to ReadFrame. Writing
 * goes through a frame writer whose stored status blocks further work after a failure or a
 * finished file.
 */
#include "kit/codecs/Codec.h"

#include "kit/FileIo.h"
#include "kit/KitImage.h"
#include "kit/MemoryBudget.h"
#include "kit/codecs/Codecs.h"
#include "kit/codecs/SingleImage.h"

#include <string>
#include <utility>
#include <vector>

namespace kit {

// The table is a function static, built on the first call, so the returned span stays valid after
// the call returns.
std::span<const Codec* const> Codecs() {
  // Detection order: BMP, JPEG, ICO, GIF, PNG, TIFF, TGA, PCX, WBMP, WMF/EMF, JP2, JPC,
  // PGX, PNM, RAS, WebP, AVIF, HEIC, JPEG XL. One row per codec, in this order.
  static const std::vector<const Codec*> table{
      &kBmpCodec,
      &kJpegCodec,
      &kIcoCodec,
      &kGifCodec,
      &kPngCodec,
      &kTiffCodec,
      &kTgaCodec,
      &kPcxCodec,
      &kWbmpCodec,
      &kMetafileCodec,
      &kJp2Codec,
      &kJpcCodec,
      &kPgxCodec,
      &kPnmCodec,
      &kRasCodec,
      &kWebpCodec,
      &kAvifCodec,
      &kHeicCodec,
      &kJxlCodec,
  };
  return table;
}

// Scans in table order and returns null for a type that has no row, so the result has to be
// checked.
const Codec* CodecForType(int type) {
  for (const Codec* c : Codecs())
    if (c->type == type) return c;
  return nullptr;
}

const char* StatusCodeName(StatusCode code) {
  switch (code) {
    case StatusCode::Ok: return "ok";
    case StatusCode::BadSignature: return "unknown format";
    case StatusCode::BadHeader: return "bad header";
    case StatusCode::Truncated: return "truncated";
    case StatusCode::Corrupt: return "damaged";
    case StatusCode::Unsupported: return "unsupported";
    case StatusCode::TooLarge: return "too large";
    case StatusCode::BadFrame: return "no such frame";
    case StatusCode::Refused: return "refused";
    case StatusCode::IoError: return "i/o error";
    case StatusCode::Exists: return "exists";
    case StatusCode::Cancelled: return "cancelled";
    case StatusCode::Failed: return "failed";
    case StatusCode::Internal: return "internal error";
  }
  // Reached only by a value without a case above; a new status code needs its own case to get a
  // name.
  return "unknown";
}

namespace {

// Holds a view of the file bytes, not a copy, so they must outlive the reader. Nothing decoded is
// kept: each ReadFrame runs the decode function again.
class SingleImageReader final : public ImageReader {
 public:
  SingleImageReader(Bytes data, const ReadRequest& request, DecodeFn decode, MetadataFn metadata)
      : data_(data), request_(request), decode_(decode), metadata_(metadata) {}
  // Filled by OpenSingleImage through the probe, after construction and before the reader is
  // handed out.
  ImageInfo info;

  const ImageInfo& Info() const override { return info; }
  Status Metadata(ImageMetadata& out) override {
    // Cleared first, so a codec without a metadata function reports success with an empty result.
    out = {};
    return metadata_ ? metadata_(data_, out) : Status::Ok();
  }
  Status ReadFrame(int k, CKitImage& image) override {
    if (Cancelled(request_)) {
      image.Destroy();
      return CancelledStatus();
    }
    // The frame number goes into a copy, while a size hint is stored in request_ and so applies to
    // every later ReadFrame.
    ReadRequest r = request_;
    r.frame = k;
    return decode_(data_, r, image);
  }
  void SetSizeHint(uint32_t minWidth, uint32_t minHeight) override {
    request_.minWidth = minWidth;
    request_.minHeight = minHeight;
  }

 private:
  Bytes data_;
  ReadRequest request_;
  DecodeFn decode_;
  MetadataFn metadata_;
};

// Turns every frame of another reader upright by the orientation the codec reports. The
// size hint is given in upright terms and turned back for the codec, so a reduced decode
// still covers the box the caller asked for.
class UprightReader final : public ImageReader {
 public:
  explicit UprightReader(std::unique_ptr<ImageReader> inner) : inner_(std::move(inner)) {
    info_ = inner_->Info();
    orientation_ = info_.orientation;
    // A 4000 x 3000 picture of orientation 6 is reported as 3000 x 4000, matching what ReadFrame
    // delivers.
    if (Transposes()) std::swap(info_.width, info_.height);
    // Reported as already upright, so that a caller does not turn the picture a second time.
    info_.orientation = 1;
  }
  const ImageInfo& Info() const override { return info_; }
  Status Metadata(ImageMetadata& out) override { return inner_->Metadata(out); }
  Status ReadFrame(int k, CKitImage& image) override {
    Status st = inner_->ReadFrame(k, image);
    // A success without a valid image is passed on as it is, since there are no pixels to turn.
    if (!st.ok() || !image.IsValid()) return st;
    if (!image.Orient(orientation_)) {
      // The status is copied before Destroy, so the reason survives whatever that does to the
      // image.
      Status failed = image.GetLastStatus();
      image.Destroy();
      return failed;
    }
    return st;
  }
  void SetSizeHint(uint32_t minWidth, uint32_t minHeight) override {
    if (Transposes()) std::swap(minWidth, minHeight);
    inner_->SetSizeHint(minWidth, minHeight);
  }

 private:
  // Orientations 5 to 8 exchange rows and columns; 2 to 4 only mirror or turn by 180 degrees and
  // keep the size.
  bool Transposes() const { return orientation_ >= 5; }
  std::unique_ptr<ImageReader> inner_;
  ImageInfo info_;
  int orientation_ = 1;
};

}  // namespace

Status OpenCodec(const Codec& codec, Bytes data, const ReadRequest& request, std::unique_ptr<ImageReader>& reader) {
  reader.reset();
  Status st = codec.open(data, request, reader);
  // Success without a reader becomes an error here, because the code below dereferences it.
  if (st.ok() && !reader) st = Status::Fail(StatusCode::Internal, "Codec opened no reader");
  if (!st.ok()) {
    reader.reset();
    return st;
  }
  // What the header's walk touched of a mapped file (every chunk of a PNG, every box of a
  // HEIF) is read again when the decode comes to it; until then it holds no memory.
  GiveBackPages(data);
  const int orientation = reader->Info().orientation;
  // Orientation 1 and values outside 1 to 8 leave the codec's own reader in place.
  if (!request.keepOrientation && orientation >= 2 && orientation <= 8) {
    reader = std::make_unique<UprightReader>(std::move(reader));
    // The request's hint is in upright terms too: handed over again, turned.
    if (request.minWidth || request.minHeight) reader->SetSizeHint(request.minWidth, request.minHeight);
  }
  return Status::Ok();
}

Status OpenSingleImage(Bytes data, const ReadRequest& request, ProbeFn probe, DecodeFn decode, MetadataFn metadata,
                       std::unique_ptr<ImageReader>& reader) {
  reader.reset();
  auto r = std::make_unique<SingleImageReader>(data, request, decode, metadata);
  Status st = probe(data, r->info);
  if (!st.ok()) return st;
  // Handed over only after the probe succeeded; on failure the caller's pointer stays null.
  reader = std::move(r);
  return Status::Ok();
}

Status Probe(const Codec& codec, Bytes data, ImageInfo& info) {
  std::unique_ptr<ImageReader> reader;
  Status st = OpenCodec(codec, data, ReadRequest{}, reader);
  if (!st.ok()) return st;
  info = reader->Info();
  return Status::Ok();
}

// Opens the file anew on every call. If opening fails, the image is left untouched.
Status DecodeFrame(const Codec& codec, Bytes data, const ReadRequest& request, CKitImage& image) {
  std::unique_ptr<ImageReader> reader;
  Status st = OpenCodec(codec, data, request, reader);
  if (!st.ok()) return st;
  return reader->ReadFrame(request.frame, image);
}

namespace {

// 10000 as "10,000".
std::string Grouped(int n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // Counts the digits still to come: in 10000 the comma falls at i = 2, where three remain. The
    // test for i > 0 keeps 100 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

Status FrameBeyondCap(int k) {
  return Status::Fail(StatusCode::BadFrame,
                      "frame " + std::to_string(k) + " is beyond the " + Grouped(kMaxFrames) + " frames this program reads");
}

std::string FrameCountText(int frames, bool more) {
  return more ? "more than " + std::to_string(frames) : std::to_string(frames);
}

// The first failure is stored and returned by every later call, so Add never runs again after one.
Status GuardedFrameWriter::AddFrame(const CKitImage& frame, uint32_t delayMs) {
  if (!status_.ok()) return status_;
  if (checksCanvas_ && (frame.GetWidth() != canvas_.width || frame.GetHeight() != canvas_.height))
    return status_ = Status::Fail(StatusCode::Refused, std::string(what_) + " frames must all have the canvas size");
  status_ = Why(GuardAllocation([&] { return Add(frame, delayMs); }));
  return status_;
}

Status GuardedFrameWriter::Finish() {
  if (!status_.ok()) return status_;
  const Status st = Why(GuardAllocation([&] { return End(); }));
  // Success is stored as a failure too, so a later AddFrame or Finish is refused and End runs at
  // most once. The caller still gets the real result through st.
  status_ = st.ok() ? Status::Fail(StatusCode::Internal, std::string(what_) + " already finished") : st;
  return st;
}

Status OpenFrameWriter(const Codec& codec, ByteSink& out, const EncodeOptions& options, const AnimationInfo& info,
                       std::unique_ptr<FrameWriter>& writer) {
  writer.reset();
  // Both the flag and the function are required, so a null openWriter is never called.
  if (!codec.Has(kEncodesFrames) || !codec.openWriter)
    return Status::Fail(StatusCode::Unsupported, std::string(codec.name) + " holds one frame");
  Status st = codec.openWriter(out, options, info, writer);
  if (st.ok() && !writer) st = Status::Fail(StatusCode::Internal, "Codec opened no writer");
  if (!st.ok()) writer.reset();
  return st;
}

Status CheckImageSize(uint64_t width, uint64_t height, uint32_t bpp, uint64_t maxPixelBytes) {
  return CheckDecodeSize(width, height, bpp, false, 0, maxPixelBytes);
}

Status CheckDecodeSize(uint64_t width, uint64_t height, uint32_t bpp, bool alpha, uint64_t workingBytes,
                       uint64_t maxPixelBytes) {
  if (width == 0 || height == 0) return Status::Fail(StatusCode::BadHeader, "Invalid image size");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && !IsDeepBpp(bpp))
    return Status::Fail(StatusCode::Unsupported, "Unsupported bit depth");
  if (width > kMaxDimension || height > kMaxDimension)
    return Status::Fail(StatusCode::TooLarge, "Image dimensions too large");
  if (maxPixelBytes == 0) maxPixelBytes = MemoryLimit();
  // The picture is charged at least one byte per pixel: 8000 x 1000 at 1 bit counts as 8,000,000
  // bytes, though its rows need about an eighth of that. Alpha adds another byte per pixel.
  const uint64_t stride = CKitImage::StrideFor(width, bpp);
  // width and height are at most 2^20 each, so neither product overflows 64 bits.
  const uint64_t picture = std::max(stride * height, width * height) + (alpha ? width * height : 0);
  // The order matters: the subtraction runs only once picture is known to fit, so it cannot wrap.
  // With a limit of 100 and a picture of 60, working bytes of 50 exceed the 40 left. The message
  // caps workingBytes at 2^62 to keep its sum from overflowing.
  if (stride == 0 || picture > maxPixelBytes || workingBytes > maxPixelBytes - picture)
    return Status::Fail(StatusCode::TooLarge, BudgetMessage(picture + std::min(workingBytes, uint64_t(1) << 62), maxPixelBytes));
  return Status::Ok();
}

}  // namespace kit
