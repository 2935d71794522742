// WebP over libwebp: still pictures (lossy or lossless, with or without alpha) and the
// frames of animations.
//
// Reading: a picture becomes 24 bits, with an alpha plane when the file says it has alpha.
// A still picture decodes straight into the image's rows (blue-green-red; with alpha
// through one interleaved buffer); an animation is composited onto a canvas frame by frame,
// as the library's animation decoder composites it, and frame k is that canvas after k + 1
// frames (reading on from the frame read last, starting over for any other k); each frame
// touches only the rectangle it covers and the one its predecessor's disposal clears, so
// reaching frame k costs the pixels of frames 0..k, not k canvases. The demuxer takes the
// RIFF chunks apart once, at open: the header facts, the metadata and every frame's
// bitstream come from it, before any pixel buffer exists. The pixels are upright as
// decoded; the EXIF orientation tells how to show them. An EXIF chunk cut short by the
// end of the file, or one whose block cannot be walked, leaves the picture readable with a
// warning ("WebP EXIF data ends early"); the orientation is still taken from what is there.
//
// Writing: 24-bit images, with their alpha plane, lossy at the quality given or lossless;
// EXIF, ICC and XMP go into their chunks through the muxer. Animations go through the
// library's animation encoder, frame by frame (each a whole canvas; the encoder finds the
// rectangle that changed), with their delays and loop count; the file is written at Finish.
//
// libwebp reports every failure through return values: nothing here throws through it.
// Its lossless decoder holds the whole picture as 32-bit pixels besides ours, and an
// animation needs a canvas and a frame besides the decoder's: both are charged to the
// memory budget before decoding starts. The encoder's working memory is charged before
// the picture is imported, and the memory writer's bitstream while it is held.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kit/Bytes.h"
#include "kit/KitImage.h"
#include "kit/MemoryBudget.h"
#include "kit/codecs/Codecs.h"
#include "kit/codecs/EncoderMemory.h"
#include "kit/codecs/Interleaved.h"
#include "kit/codecs/Metadata.h"

namespace kit {
namespace {

constexpr const char* kRefusal = "WebP can save only RGB images";
// The format's own size limit (14-bit dimensions).
constexpr uint32_t kMaxSide = 16383;
constexpr const char* kTooLargeText = "Image too large for WebP (16383 x 16383 at most)";
// Data is handed to the decoder in steps of this size, so that the cancel flag is looked at
// between them.
constexpr size_t kFeedStep = size_t(256) << 10;

Status FromVp8Status(VP8StatusCode code, const char* what) {
  switch (code) {
    case VP8_STATUS_OK: return Status::Ok();
    case VP8_STATUS_OUT_OF_MEMORY: return Status::Fail(StatusCode::TooLarge, "Not enough memory to decode the WebP data");
    case VP8_STATUS_NOT_ENOUGH_DATA:
    case VP8_STATUS_SUSPENDED: return Status::Fail(StatusCode::Truncated, "WebP data ends early");
    case VP8_STATUS_UNSUPPORTED_FEATURE: return Status::Fail(StatusCode::Unsupported, "Unsupported WebP feature");
    default: return Status::Fail(StatusCode::Corrupt, what);
  }
}

struct DemuxDeleter {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct IdecDeleter {
  void operator()(WebPIDecoder* d) const { WebPIDelete(d); }
};
struct MuxDeleter {
  void operator()(WebPMux* m) const { WebPMuxDelete(m); }
};

bool Sniff(Bytes head) {
  return head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + 8, "WEBP", 4) == 0;
}

// Whether a RIFF chunk "ALPH" comes before the chunk at `image`: libwebp's decoder takes
// such a chunk as the picture's alpha even when the VP8X flags leave alpha out, where the
// demuxer drops it from the frame.
bool AlphaChunkBefore(Bytes riff, const uint8_t* image) {
  ByteReader r(riff);
  r.Skip(12);  // "RIFF", size, "WEBP"
  while (r.ok() && r.remaining() >= 8 && riff.data() + r.pos() < image) {
    const Bytes fourcc = r.Take(4);
    const uint32_t size = r.U32LE();
    if (r.ok() && std::memcmp(fourcc.data(), "ALPH", 4) == 0) return true;
    r.Skip(size_t(size) + (size & 1));
  }
  return false;
}

// Whether the top-level chunk `fourcc` runs past the end of the RIFF (or of the data, when
// that ends first); held is then what the data has of its payload. A file cut short in its
// EXIF chunk (writers put it after the picture) keeps every chunk before it whole.
bool ChunkCut(Bytes riff, const char* fourcc, Bytes& held) {
  ByteReader r(riff);
  r.Skip(4);
  const uint64_t end = std::min<uint64_t>(riff.size(), uint64_t(r.U32LE()) + 8);
  r.Skip(4);  // "WEBP"
  while (r.ok() && r.pos() + 8 <= end) {
    const Bytes id = r.Take(4);
    const uint32_t size = r.U32LE();
    if (!r.ok()) return false;
    if (r.pos() + uint64_t(size) > end) {
      if (std::memcmp(id.data(), fourcc, 4) != 0) return false;
      held = riff.subspan(r.pos(), size_t(end - r.pos()));
      return true;
    }
    r.Skip(size_t(size) + (size & 1));
  }
  return false;
}

class WebpReader final : public ImageReader {
 public:
  WebpReader(Bytes data, const ReadRequest& request) : data_(data), request_(request) {}

  // The demuxer takes the RIFF chunks apart once: the facts, the metadata and the frames'
  // bitstreams all come from it. A file it refuses (a truncated one) still gives its facts
  // from the bitstream's header, and no metadata.
  Status Open() {
    if (!Sniff(data_.first(std::min(data_.size(), kSniffBytes)))) return Status::Fail(StatusCode::BadSignature, "Not a WebP file");
    const WebPData whole{data_.data(), data_.size()};
    demux_.reset(WebPDemux(&whole));
    // The demuxer refuses a file whose EXIF chunk is cut short; every chunk before that one
    // is whole, and it takes those apart as a partial file.
    Bytes exif;
    const bool exifCut = ChunkCut(data_, "EXIF", exif);
    if (!demux_ && exifCut) demux_.reset(WebPDemuxPartial(&whole, nullptr));
    Status st = demux_ ? FactsOfChunks() : FactsOfBitstream();
    if (!st.ok()) return st;
    if (info_.width == 0 || info_.height == 0) return Status::Fail(StatusCode::BadHeader, "Invalid image size");
    info_.bpp = 24;
    if (!exifCut) exif = StoredChunk("EXIF");
    bool readable = false;
    info_.orientation = ExifOrientation(ExifTiffBlock(exif), &readable);
    if (exifCut)
      warning_ = "WebP EXIF data ends early";
    else if (!exif.empty() && !readable)
      warning_ = "WebP EXIF data is damaged";
    return Status::Ok();
  }

  const ImageInfo& Info() const override { return info_; }

  Status Metadata(ImageMetadata& out) override {
    out = {};
    // A file the demuxer cannot take apart (a truncated one) has no metadata to give.
    if (!demux_) return Status::Ok();
    auto chunk = [&](const char* fourcc, std::vector<uint8_t>& dst) {
      const Bytes stored = StoredChunk(fourcc);
      dst.assign(stored.begin(), stored.end());
    };
    const Status st = GuardAllocation([&] {
      chunk("EXIF", out.exif);
      chunk("ICCP", out.icc);
      chunk("XMP ", out.xmp);
      const Bytes tiff = ExifTiffBlock(out.exif);
      out.exif.assign(tiff.begin(), tiff.end());
      return Status::Ok();
    });
    if (!st.ok()) out = {};
    return st;
  }

  Status ReadFrame(int k, CKitImage& image) override {
    image.Destroy();
    if (k >= kMaxFrames) return FrameBeyondCap(k);
    if (k < 0 || k >= info_.frames) return Status::Fail(StatusCode::BadFrame, "WebP frame index outside the file");
    if (Cancelled(request_)) return CancelledStatus();
    Status st = CheckDecodeSize(info_.width, info_.height, 24, info_.alpha, animated_ ? CanvasBytes() : StillWorkingBytes(),
                                request_.maxPixelBytes);
    if (!st.ok()) return st;
    st = GuardAllocation([&] { return animated_ ? ReadAnimationFrame(k, image) : ReadStill(image); });
    if (!st.ok()) {
      image.Destroy();
      return st;
    }
    image.SetNumFrames(info_.frames);
    if (!warning_.empty()) image.SetWarning(warning_);
    return st;
  }

 private:
  // The first chunk `fourcc` as the demuxer holds it (within data_); empty when there is none.
  Bytes StoredChunk(const char* fourcc) const {
    if (!demux_) return {};
    WebPChunkIterator it;
    Bytes stored;
    if (WebPDemuxGetChunk(demux_.get(), fourcc, 1, &it)) stored = Bytes(it.chunk.bytes, it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
    return stored;
  }

  // The library's working memory for a still (LibraryBytes), and with it all a decode holds
  // beside the picture (StillWorkingBytes): with alpha, the decoded four-channel rows too.
  uint64_t LibraryBytes() const {
    const uint64_t pixels = uint64_t(info_.width) * info_.height;
    return lossless_ ? pixels * 4 : info_.alpha ? pixels : 0;
  }
  uint64_t StillWorkingBytes() const {
    return LibraryBytes() + (info_.alpha ? uint64_t(info_.width) * info_.height * 4 : 0);
  }
  // An animation's canvas, the frame being decoded and the decoder's own picture of it.
  uint64_t CanvasBytes() const { return uint64_t(info_.width) * info_.height * 4 * 3; }

  Status ReadStill(CKitImage& image) {
    const uint32_t w = info_.width, h = info_.height;
    BudgetCharge working;
    Status st = ChargeWorkingMemory(LibraryBytes(), working);
    if (!st.ok()) return st;

    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return Status::Fail(StatusCode::Internal, "libwebp version mismatch");
    PixelBuffer bgra;
    if (info_.alpha) {
      bgra.resize(size_t(w) * h * 4);
      config.output.colorspace = MODE_BGRA;
      config.output.u.RGBA.rgba = bgra.data();
      config.output.u.RGBA.stride = int(w * 4);
      config.output.u.RGBA.size = bgra.size();
    } else {
      if (!image.Create(w, h, 24, kTypeWebp, false)) return image.GetLastStatus();
      config.output.colorspace = MODE_BGR;
      config.output.u.RGBA.rgba = image.GetRow(0);
      config.output.u.RGBA.stride = int(image.GetEffWidth());
      config.output.u.RGBA.size = size_t(image.GetEffWidth()) * h;
    }
    config.output.is_external_memory = 1;
    std::unique_ptr<WebPIDecoder, IdecDeleter> idec(WebPIDecode(nullptr, 0, &config));
    if (!idec) return Status::Fail(StatusCode::TooLarge, "Not enough memory to decode the WebP data");
    VP8StatusCode code = VP8_STATUS_SUSPENDED;
    for (size_t fed = 0; code == VP8_STATUS_SUSPENDED && fed < data_.size();) {
      if (Cancelled(request_)) return CancelledStatus();
      fed = std::min(data_.size(), fed + kFeedStep);
      code = WebPIUpdate(idec.get(), data_.data(), fed);
    }
    st = FromVp8Status(code, "Corrupt WebP data");
    if (!st.ok()) return st;
    idec.reset();
    if (info_.alpha) {
      const Interleaved rows{bgra.data(), size_t(w) * 4, w, h, 4, true};
      return StoreInterleaved(rows, true, kTypeWebp, request_, image);
    }
    return Status::Ok();
  }

  Status FactsOfChunks() {
    const uint32_t flags = WebPDemuxGetI(demux_.get(), WEBP_FF_FORMAT_FLAGS);
    if (flags & ANIMATION_FLAG) {
      animated_ = true;
      info_.width = WebPDemuxGetI(demux_.get(), WEBP_FF_CANVAS_WIDTH);
      info_.height = WebPDemuxGetI(demux_.get(), WEBP_FF_CANVAS_HEIGHT);
      info_.frames = int(std::min<uint32_t>(WebPDemuxGetI(demux_.get(), WEBP_FF_FRAME_COUNT), 1u << 30));
      info_.alpha = (flags & ALPHA_FLAG) != 0;
      info_.loopCount = int(std::min<uint32_t>(WebPDemuxGetI(demux_.get(), WEBP_FF_LOOP_COUNT), 65535));
      if (info_.frames == 0) return Status::Fail(StatusCode::Corrupt, "WebP animation has no frames");
      return Status::Ok();
    }
    WebPIterator it;
    if (!WebPDemuxGetFrame(demux_.get(), 1, &it)) return Status::Fail(StatusCode::BadHeader, "Invalid WebP header");
    // The frame's bitstream starts with its ALPH chunk (lossy pictures only) or with its
    // VP8 or VP8L chunk.
    const Bytes head(it.fragment.bytes, std::min<size_t>(it.fragment.size, 4));
    lossless_ = head.size() == 4 && std::memcmp(head.data(), "VP8L", 4) == 0;
    info_.width = uint32_t(it.width);
    info_.height = uint32_t(it.height);
    info_.frames = 1;
    info_.alpha = it.has_alpha != 0 ||
                  (!lossless_ && ((flags & ALPHA_FLAG) != 0 || AlphaChunkBefore(data_, it.fragment.bytes)));
    WebPDemuxReleaseIterator(&it);
    return Status::Ok();
  }

  Status FactsOfBitstream() {
    WebPBitstreamFeatures features;
    Status st = FromVp8Status(WebPGetFeatures(data_.data(), data_.size(), &features), "Invalid WebP header");
    if (!st.ok()) return st.code == StatusCode::Corrupt ? Status::Fail(StatusCode::BadHeader, st.message) : st;
    if (features.has_animation) return Status::Fail(StatusCode::Corrupt, "Invalid WebP animation");
    lossless_ = features.format == 2;
    info_.width = uint32_t(features.width);
    info_.height = uint32_t(features.height);
    info_.frames = 1;
    info_.alpha = features.has_alpha != 0;
    return Status::Ok();
  }

  // Frames are composited as libwebp's animation decoder composites them, on the frames
  // our demuxer holds: each frame's rectangle is decoded (blue-green-red-alpha, not
  // premultiplied) and drawn on the canvas; a blended frame's pixels that are not opaque
  // are blended over what the frame before left there. Frame k is the canvas after k + 1
  // frames; the disposal of a frame (its rectangle cleared) is applied before the next one.
  Status ReadAnimationFrame(int k, CKitImage& image) {
    const uint32_t w = info_.width, h = info_.height;
    if (canvas_.empty() || k <= last_) {
      canvas_ = {};
      canvases_.Release();
      last_ = -1;
      previous_ = {};
      previousDisposed_ = previousKey_ = false;
      Status st = ChargeWorkingMemory(CanvasBytes(), canvases_);
      if (!st.ok()) return st;
      canvas_.assign(size_t(w) * h * 4, 0);
    }
    while (last_ < k) {
      if (Cancelled(request_)) return CancelledStatus();
      if (!DrawFrame(last_ + 2)) {
        // The canvas holds a partial picture: the next read starts over.
        canvas_ = {};
        return Status::Fail(StatusCode::Corrupt, "Corrupt WebP animation frame");
      }
      ++last_;
    }
    const Interleaved rows{canvas_.data(), size_t(w) * 4, w, h, 4, true};
    const Status st = StoreInterleaved(rows, info_.alpha, kTypeWebp, request_, image);
    if (st.ok()) image.SetFrameDelay(lastDelay_);
    return st;
  }

  // Draws frame n (from 1) over the canvas of frame n - 1.
  bool DrawFrame(int n) {
    WebPIterator it;
    if (!WebPDemuxGetFrame(demux_.get(), n, &it)) return false;
    const Rect rect{uint32_t(it.x_offset), uint32_t(it.y_offset), uint32_t(it.width), uint32_t(it.height)};
    const bool blend = it.blend_method == WEBP_MUX_BLEND;
    const bool dispose = it.dispose_method == WEBP_MUX_DISPOSE_BACKGROUND;
    const bool opaque = it.has_alpha == 0;
    lastDelay_ = uint32_t(std::max(it.duration, 0));
    const bool ok = DecodeFrameRect(it);
    WebPDemuxReleaseIterator(&it);
    if (!ok) return false;

    const uint32_t w = info_.width, h = info_.height;
    if (rect.x + rect.w > w || rect.y + rect.h > h) return false;
    // A frame that hides everything before it starts from a clear canvas and blends with
    // nothing: the first, a full-canvas frame that is opaque or not blended, and one after
    // a frame that cleared the whole canvas (its rectangle was all of it, or everything
    // outside its rectangle was clear already).
    const bool full = rect.w == w && rect.h == h;
    const bool prevFull = previous_.w == w && previous_.h == h;
    // Such a frame needs no clearing of its own: the first meets a fresh canvas, a full one
    // covers all of it, and after a full clear the disposal below leaves nothing behind.
    const bool keyFrame = n == 1 || ((opaque || !blend) && full) || (previousDisposed_ && (prevFull || previousKey_));
    if (previousDisposed_) ClearRect(previous_);
    for (uint32_t y = 0; y < rect.h; ++y) {
      const uint8_t* src = frame_.data() + size_t(y) * rect.w * 4;
      uint8_t* dst = canvas_.data() + (size_t(rect.y + y) * w + rect.x) * 4;
      for (uint32_t x = 0; x < rect.w; ++x, src += 4, dst += 4) {
        // Where the frame before was cleared, there is nothing to blend with: the pixel is
        // taken as decoded.
        const bool overCleared = previousDisposed_ && previous_.Contains(rect.x + x, rect.y + y);
        if (blend && !keyFrame && !overCleared && src[3] != 255)
          BlendOver(src, dst);
        else
          std::memcpy(dst, src, 4);
      }
    }
    previous_ = rect;
    previousDisposed_ = dispose;
    previousKey_ = keyFrame;
    return true;
  }

  // The frame's own pixels into frame_, rows of its width.
  bool DecodeFrameRect(const WebPIterator& it) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return false;
    const size_t stride = size_t(it.width) * 4;
    frame_.resize(stride * size_t(it.height));
    config.output.colorspace = MODE_BGRA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = frame_.data();
    config.output.u.RGBA.stride = int(stride);
    config.output.u.RGBA.size = frame_.size();
    config.options.use_threads = 0;
    return WebPDecode(it.fragment.bytes, it.fragment.size, &config) == VP8_STATUS_OK;
  }

  struct Rect {
    uint32_t x = 0, y = 0, w = 0, h = 0;
    bool Contains(uint32_t px, uint32_t py) const { return px >= x && px < x + w && py >= y && py < y + h; }
  };

  void ClearRect(const Rect& r) {
    for (uint32_t y = r.y; y < r.y + r.h; ++y)
      std::fill_n(canvas_.begin() + ptrdiff_t((size_t(y) * info_.width + r.x) * 4), size_t(r.w) * 4, uint8_t(0));
  }

  // src over dst (blue, green, red, alpha; neither premultiplied), in the integer steps of
  // libwebp's animation decoder, so that the frames come out as other WebP readers show them.
  static void BlendOver(const uint8_t* src, uint8_t* dst) {
    const uint32_t srcA = src[3];
    if (srcA == 0) return;
    const uint32_t dstA = (dst[3] * (256 - srcA)) >> 8;
    const uint32_t a = srcA + dstA;
    const uint32_t scale = (uint32_t(1) << 24) / a;
    for (int c = 0; c < 3; ++c) dst[c] = uint8_t(((src[c] * srcA + dst[c] * dstA) * scale) >> 24);
    dst[3] = uint8_t(a);
  }

  Bytes data_;
  ReadRequest request_;
  ImageInfo info_;
  bool animated_ = false;
  bool lossless_ = false;
  std::unique_ptr<WebPDemuxer, DemuxDeleter> demux_;
  // Animation state between reads: the canvas shows frame last_.
  std::vector<uint8_t> canvas_;  // charged to the budget with canvases_
  std::vector<uint8_t> frame_;
  BudgetCharge canvases_;
  int last_ = -1;
  uint32_t lastDelay_ = 0;         // how long frame last_ shows, in milliseconds
  Rect previous_;                  // the rectangle of frame last_
  bool previousDisposed_ = false;  // and it is cleared before the next frame
  bool previousKey_ = false;
  std::string warning_;  // what the metadata lacks, for every frame read
};

// --- writing ------------------------------------------------------------------------------

struct Picture {
  WebPPicture pic;
  WebPMemoryWriter writer;
  Picture() {
    WebPPictureInit(&pic);
    WebPMemoryWriterInit(&writer);
  }
  ~Picture() {
    WebPPictureFree(&pic);
    WebPMemoryWriterClear(&writer);
  }
};

Status EncodeFailure(WebPEncodingError error) {
  if (error == VP8_ENC_ERROR_OUT_OF_MEMORY || error == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY)
    return Status::Fail(StatusCode::TooLarge, "Not enough memory to encode the WebP picture");
  if (error == VP8_ENC_ERROR_BAD_DIMENSION) return Status::Fail(StatusCode::Refused, kRefusal);
  return Status::Fail(StatusCode::IoError, "WebP encoding failed");
}

// Wraps the bare bitstream in a RIFF with the metadata chunks.
Status AddMetadata(Bytes bitstream, const ImageMetadata& meta, ByteSink& out) {
  std::unique_ptr<WebPMux, MuxDeleter> mux(WebPMuxNew());
  if (!mux) return Status::Fail(StatusCode::TooLarge, "Out of memory");
  const WebPData image{bitstream.data(), bitstream.size()};
  if (WebPMuxSetImage(mux.get(), &image, 0) != WEBP_MUX_OK) return Status::Fail(StatusCode::IoError, "WebP encoding failed");
  const Bytes exif = ExifTiffBlock(meta.exif);
  const std::pair<const char*, Bytes> chunks[] = {{"ICCP", meta.icc}, {"EXIF", exif}, {"XMP ", meta.xmp}};
  for (const auto& [fourcc, bytes] : chunks) {
    if (bytes.empty()) continue;
    const WebPData chunk{bytes.data(), bytes.size()};
    if (WebPMuxSetChunk(mux.get(), fourcc, &chunk, 1) != WEBP_MUX_OK)
      return Status::Fail(StatusCode::IoError, "WebP metadata could not be stored");
  }
  WebPData assembled{nullptr, 0};
  if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) return Status::Fail(StatusCode::IoError, "WebP encoding failed");
  const Status written = WriteWhole(out, assembled.bytes, assembled.size);
  WebPDataClear(&assembled);
  return written;
}

// The encoder's settings for the quality, effort and mode asked for.
Status ConfigFor(const EncodeOptions& options, WebPConfig& config) {
  if (!WebPConfigInit(&config)) return Status::Fail(StatusCode::Internal, "libwebp version mismatch");
  config.quality = float(std::clamp(options.quality, 0, 100));
  config.method = options.effort < 0 ? 4 : std::min(options.effort, 6);
  if (options.lossless) {
    config.lossless = 1;
    // Lossless keeps the colour under transparent pixels too.
    config.exact = 1;
  }
  if (!WebPValidateConfig(&config)) return Status::Fail(StatusCode::Internal, "Invalid WebP settings");
  return Status::Ok();
}

// The image's pixels into the picture (whose size is set), with the alpha plane when alpha.
bool Import(const CKitImage& image, bool alpha, WebPPicture& pic) {
  if (alpha) {
    int channels = 0;
    const PixelBuffer rgba = InterleaveRgb(image, channels);
    return WebPPictureImportRGBA(&pic, rgba.data(), int(image.GetWidth() * 4));
  }
  // The image's rows are one top-down block: the library reads them in place.
  return WebPPictureImportBGR(&pic, image.GetRow(0), int(image.GetEffWidth()));
}

// libwebp at method 4 on one thread, what one encode takes beyond the picture (peak resident
// memory less a run writing PNM, photos of 1, 6 and 24 MP): lossy (quality 90) 7, 30 and
// 122 MiB (the YUV picture and the bitstream; heaptrack of a 144 MP picture: 789 MB
// allocated at the peak, 5.5 bytes a pixel); lossless 44, 179 and 617 MiB (32-bit pixels
// and the transforms' buffers). Alpha in a lossy picture is coded as a lossless plane
// beside it: estimated at one byte a pixel more.
constexpr EncoderWorkingMemory kWebpLossy{2, 5.5};
constexpr EncoderWorkingMemory kWebpLossless{34, 26};
constexpr EncoderWorkingMemory kWebpAlpha{0, 1};

Status EncodeOrThrow(const CKitImage& image, const EncodeOptions& options, ByteSink& out) {
  const uint32_t w = image.GetWidth(), h = image.GetHeight();
  if (image.GetBpp() != 24) return Status::Fail(StatusCode::Refused, kRefusal);
  if (w > kMaxSide || h > kMaxSide) return Status::Fail(StatusCode::Refused, kTooLargeText);
  const bool alpha = WritesAlpha(image);
  const EncoderWorkingMemory estimate = options.lossless ? kWebpLossless : alpha ? kWebpLossy + kWebpAlpha : kWebpLossy;
  // The library first makes its own copy of the picture (YUV planes, 32-bit pixels when
  // lossless), charged while our picture is still held; the rest of its working memory is
  // charged once a caller done with the picture has freed it (options.pixelsTaken), so the
  // two are not charged together.
  const uint64_t pixels = uint64_t(w) * h, total = estimate.BytesFor(w, h);
  const uint64_t copyBytes = std::min(total, options.lossless ? pixels * 4 : pixels * 3 / 2 + (alpha ? pixels : 0));
  // An encode whose working memory alone is over the limit fails before anything is made.
  if (total > MemoryLimit()) {
    const uint64_t held = BudgetJob::Current() ? BudgetJob::Current()->charged() : 0;
    return Status::Fail(StatusCode::TooLarge, BudgetMessage(held + total, MemoryLimit()));
  }
  BudgetCharge working, rest, held;
  Status charged = ChargeWorkingMemory(copyBytes, working);
  if (!charged.ok()) return charged;
  WebPConfig config;
  Status configured = ConfigFor(options, config);
  if (!configured.ok()) return configured;

  Picture p;
  p.pic.width = int(w);
  p.pic.height = int(h);
  p.pic.use_argb = config.lossless;
  p.pic.writer = WebPMemoryWrite;
  p.pic.custom_ptr = &p.writer;
  if (!Import(image, alpha, p.pic)) return EncodeFailure(p.pic.error_code);
  if (options.pixelsTaken) options.pixelsTaken();
  charged = ChargeWorkingMemory(total - copyBytes, rest);
  if (!charged.ok()) return charged;
  if (!WebPEncode(&config, &p.pic)) return EncodeFailure(p.pic.error_code);
  WebPPictureFree(&p.pic);
  const Status st = HoldOutput(p.writer.max_size, held, rest);
  working.Release();
  if (!st.ok()) return st;

  const Bytes bitstream(p.writer.mem, p.writer.size);
  const ImageMetadata* meta = options.metadata;
  if (meta && (!meta->icc.empty() || !ExifTiffBlock(meta->exif).empty() || !meta->xmp.empty()))
    return AddMetadata(bitstream, *meta, out);
  return out.Write(bitstream) ? Status::Ok() : out.status();
}

Status Encode(const CKitImage& image, const EncodeOptions& options, ByteSink& out) {
  return GuardAllocation([&] { return EncodeOrThrow(image, options, out); });
}

struct AnimEncoderDeleter {
  void operator()(WebPAnimEncoder* e) const { WebPAnimEncoderDelete(e); }
};

// libwebp's animation encoder holds three canvases of 32-bit pixels (the frame, the one
// before, and that one disposed), encodes each frame's changed rectangle as up to two
// candidates at once (kept and disposed background) with the still encoder's working
// memory, and keeps every encoded frame until it assembles the file, when the assembled
// file is held beside them. The canvases are charged at open, the encoded frames as they
// are added. Measured with tarnwell_bench_encode_memory (a 1 MP photo panning 7 pixels a
// frame, 2 and 100 frames): lossy 21 and 55 MiB, each frame 0.35 bytes a pixel for an
// output of 0.17; lossless 58 and 197 MiB, each frame 1.45 bytes a pixel for an output of
// 0.91 (the assembled file, held beside the frames at the end, is in those figures). The
// estimates below cover those frames with some room.
constexpr EncoderWorkingMemory kWebpAnimCanvases{0, 12};
constexpr double kWebpAnimFrameLossy = 0.5, kWebpAnimFrameLossless = 1.6;  // bytes a pixel

// An animation through WebPAnimEncoder: each frame's timestamp is the sum of the delays
// before it; the file goes to the sink at Finish.
class WebpFrameWriter final : public GuardedFrameWriter {
 public:
  WebpFrameWriter(ByteSink& out, const EncodeOptions& options, const AnimationInfo& info)
      : GuardedFrameWriter(out, "WebP animation", &info), out_(out), options_(options), info_(info) {}

  Status Open() {
    const uint32_t w = info_.width, h = info_.height;
    if (w == 0 || h == 0) return Status::Fail(StatusCode::Refused, kRefusal);
    if (w > kMaxSide || h > kMaxSide) return Status::Fail(StatusCode::Refused, kTooLargeText);
    const EncoderWorkingMemory still = options_.lossless ? kWebpLossless : kWebpLossy + kWebpAlpha;
    Status st = ChargeEncoder(kWebpAnimCanvases + still + still, w, h, working_);
    if (!st.ok()) return st;
    st = frames_.Announce(info_.frames, FrameBytes());
    if (!st.ok()) return st;
    st = ConfigFor(options_, config_);
    if (!st.ok()) return st;
    // What a frame hides under full transparency is not kept: the animation encoder makes
    // every unchanged pixel transparent, and keeping the colour under those costs a quarter
    // of the file and a third of the time (20 frames of 1000 x 1000: 11.6 MB in 18 s with
    // it, 9.0 MB in 9.9 s without).
    config_.exact = 0;
    WebPAnimEncoderOptions anim;
    if (!WebPAnimEncoderOptionsInit(&anim)) return Status::Fail(StatusCode::Internal, "libwebp version mismatch");
    anim.anim_params.loop_count = std::clamp(info_.loopCount, 0, 65535);
    encoder_.reset(WebPAnimEncoderNew(int(w), int(h), &anim));
    if (!encoder_) return Status::Fail(StatusCode::TooLarge, "Not enough memory to encode the WebP animation");
    return Status::Ok();
  }

 private:
  Status Add(const CKitImage& frame, uint32_t delayMs) override {
    if (frame.GetBpp() != 24) return Status::Fail(StatusCode::Refused, kRefusal);
    Status st = frames_.Reserve();
    if (!st.ok()) return st;
    Picture p;
    p.pic.width = int(info_.width);
    p.pic.height = int(info_.height);
    // The animation encoder takes 32-bit pixels only.
    p.pic.use_argb = 1;
    if (!Import(frame, WritesAlpha(frame), p.pic)) return EncodeFailure(p.pic.error_code);
    if (!WebPAnimEncoderAdd(encoder_.get(), &p.pic, int(std::min<uint64_t>(timestamp_, INT32_MAX)), &config_))
      return AnimFailure(p.pic.error_code);
    timestamp_ += delayMs;
    frames_.Kept();
    return Status::Ok();
  }

  // What the encoder keeps of one encoded frame.
  uint64_t FrameBytes() const {
    const double perPixel = options_.lossless ? kWebpAnimFrameLossless : kWebpAnimFrameLossy;
    return uint64_t(perPixel * double(uint64_t(info_.width) * info_.height));
  }

  Status End() override {
    if (frames_.count() == 0) return Status::Fail(StatusCode::Refused, "A WebP animation needs at least one frame");
    if (!WebPAnimEncoderAdd(encoder_.get(), nullptr, int(std::min<uint64_t>(timestamp_, INT32_MAX)), nullptr))
      return AnimFailure(VP8_ENC_OK);
    WebPData assembled{nullptr, 0};
    if (!WebPAnimEncoderAssemble(encoder_.get(), &assembled)) return AnimFailure(VP8_ENC_OK);
    encoder_.reset();
    frames_.Release();
    BudgetCharge held;
    Status st = HoldOutput(assembled.size, held, working_);
    // Held by `held` while it is written.
    if (st.ok() && !out_.Write(assembled.bytes, assembled.size)) st = out_.status();
    WebPDataClear(&assembled);
    return st;
  }

  Status AnimFailure(WebPEncodingError error) const {
    if (error != VP8_ENC_OK) return EncodeFailure(error);
    const char* why = WebPAnimEncoderGetError(encoder_.get());
    return Status::Fail(StatusCode::IoError, std::string("WebP encoding failed") + (why && *why ? std::string(": ") + why : ""));
  }

  ByteSink& out_;
  EncodeOptions options_;
  AnimationInfo info_;
  WebPConfig config_{};
  std::unique_ptr<WebPAnimEncoder, AnimEncoderDeleter> encoder_;
  BudgetCharge working_;
  EncodedFrameCharges frames_;  // the encoded frames the encoder holds
  uint64_t timestamp_ = 0;
};

Status OpenWriter(ByteSink& out, const EncodeOptions& options, const AnimationInfo& info, std::unique_ptr<FrameWriter>& writer) {
  return OpenWriterOf<WebpFrameWriter>(writer, out, options, info);
}

}  // namespace

extern const Codec kWebpCodec{kTypeWebp, "WebP", "webp",
                              kMultiFrame | kStoresExif | kStoresIcc | kStoresXmp | kQualityOption | kLosslessOption | kFramesListed | kEncodesFrames,
                              Sniff, OpenReader<WebpReader>, Encode, {kLayoutRgb24 | kLayoutAlpha, kMaxSide, kMaxSide, kRefusal}, OpenWriter};

}  // namespace kit
