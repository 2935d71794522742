// WebP over libwebp: still pictures (lossy or lossless, with or without alpha) and the
// frames of animations.
//
// Reading: a picture becomes 24 bits, with an alpha plane when the file says it has alpha.
// A still picture decodes straight into the image's rows (blue-green-red; with alpha
// through one interleaved buffer); an animation is composited by the library's animation
// decoder onto a canvas, frame by frame, and frame k is that canvas after k + 1 frames
// (reading on from the frame read last, starting over for any other k). The header facts
// and the metadata come from the RIFF chunks (demuxer), before any pixel buffer exists.
// The pixels are upright as decoded; the EXIF orientation tells how to show them.
//
// Writing: 24-bit images, with their alpha plane, lossy at the quality given or lossless;
// EXIF, ICC and XMP go into their chunks through the muxer.
//
// libwebp reports every failure through return values: nothing here throws through it.
// Its lossless decoder holds the whole picture as 32-bit pixels besides ours, and the
// animation decoder two canvases: both are charged to the memory budget before it starts.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "kit/KitImage.h"
#include "kit/MemoryBudget.h"
#include "kit/codecs/Codecs.h"
#include "kit/codecs/Interleaved.h"
#include "kit/codecs/Metadata.h"

namespace kit {
namespace {

constexpr const char* kRefusal = "WebP can save only RGB images";
// The format's own size limit (14-bit dimensions).
constexpr uint32_t kMaxSide = 16383;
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
struct AnimDeleter {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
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

class WebpReader final : public ImageReader {
 public:
  WebpReader(Bytes data, const ReadRequest& request) : data_(data), request_(request) {}

  Status Open() {
    if (!Sniff(data_.first(std::min(data_.size(), kSniffBytes)))) return Status::Fail(StatusCode::BadSignature, "Not a WebP file");
    WebPBitstreamFeatures features;
    Status st = FromVp8Status(WebPGetFeatures(data_.data(), data_.size(), &features), "Invalid WebP header");
    if (!st.ok()) return st.code == StatusCode::Corrupt ? Status::Fail(StatusCode::BadHeader, st.message) : st;
    lossless_ = features.format == 2;
    const WebPData whole{data_.data(), data_.size()};
    demux_.reset(WebPDemux(&whole));
    if (features.has_animation) {
      if (!demux_) return Status::Fail(StatusCode::Corrupt, "Invalid WebP animation");
      animated_ = true;
      info_.width = WebPDemuxGetI(demux_.get(), WEBP_FF_CANVAS_WIDTH);
      info_.height = WebPDemuxGetI(demux_.get(), WEBP_FF_CANVAS_HEIGHT);
      info_.frames = int(std::min<uint32_t>(WebPDemuxGetI(demux_.get(), WEBP_FF_FRAME_COUNT), 1u << 30));
      info_.alpha = (WebPDemuxGetI(demux_.get(), WEBP_FF_FORMAT_FLAGS) & ALPHA_FLAG) != 0;
      if (info_.frames == 0) return Status::Fail(StatusCode::Corrupt, "WebP animation has no frames");
    } else {
      info_.width = uint32_t(features.width);
      info_.height = uint32_t(features.height);
      info_.frames = 1;
      info_.alpha = features.has_alpha != 0;
    }
    if (info_.width == 0 || info_.height == 0) return Status::Fail(StatusCode::BadHeader, "Invalid image size");
    info_.bpp = 24;
    ImageMetadata meta;
    Metadata(meta);
    info_.orientation = ExifOrientation(meta.exif);
    return Status::Ok();
  }

  const ImageInfo& Info() const override { return info_; }

  Status Metadata(ImageMetadata& out) override {
    out = {};
    // A file the demuxer cannot take apart (a truncated one) has no metadata to give.
    if (!demux_) return Status::Ok();
    auto chunk = [&](const char* fourcc, std::vector<uint8_t>& dst) {
      WebPChunkIterator it;
      if (WebPDemuxGetChunk(demux_.get(), fourcc, 1, &it)) dst.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
      WebPDemuxReleaseChunkIterator(&it);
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
    if (k < 0 || k >= info_.frames) return Status::Fail(StatusCode::BadFrame, "WebP frame index outside the file");
    if (Cancelled(request_)) return CancelledStatus();
    Status st = CheckImageSize(info_.width, info_.height, 24, request_.maxPixelBytes);
    if (!st.ok()) return st;
    st = GuardAllocation([&] { return animated_ ? ReadAnimationFrame(k, image) : ReadStill(image); });
    if (!st.ok()) {
      image.Destroy();
      return st;
    }
    image.SetNumFrames(info_.frames);
    return st;
  }

 private:
  Status ReadStill(CKitImage& image) {
    const uint32_t w = info_.width, h = info_.height;
    BudgetCharge working;
    const uint64_t workingBytes = lossless_ ? uint64_t(w) * h * 4 : info_.alpha ? uint64_t(w) * h : 0;
    Status st = ChargeWorkingMemory(workingBytes, working);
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

  Status ReadAnimationFrame(int k, CKitImage& image) {
    if (!anim_ || k <= last_) {
      anim_.reset();
      canvases_.Release();
      last_ = -1;
      // Two canvases of 32-bit pixels (the picture and the one before), and the decode of
      // one frame.
      Status st = ChargeWorkingMemory(uint64_t(info_.width) * info_.height * 4 * 3, canvases_);
      if (!st.ok()) return st;
      WebPAnimDecoderOptions options;
      if (!WebPAnimDecoderOptionsInit(&options)) return Status::Fail(StatusCode::Internal, "libwebp version mismatch");
      options.color_mode = MODE_BGRA;
      options.use_threads = 0;
      const WebPData whole{data_.data(), data_.size()};
      anim_.reset(WebPAnimDecoderNew(&whole, &options));
      if (!anim_) return Status::Fail(StatusCode::Corrupt, "Invalid WebP animation");
    }
    uint8_t* canvas = nullptr;
    while (last_ < k) {
      if (Cancelled(request_)) return CancelledStatus();
      int timestamp = 0;
      if (!WebPAnimDecoderGetNext(anim_.get(), &canvas, &timestamp) || !canvas) {
        // The decoder cannot go on from a failed frame: the next read starts over.
        anim_.reset();
        return Status::Fail(StatusCode::Corrupt, "Corrupt WebP animation frame");
      }
      ++last_;
    }
    const Interleaved rows{canvas, size_t(info_.width) * 4, info_.width, info_.height, 4, true};
    return StoreInterleaved(rows, info_.alpha, kTypeWebp, request_, image);
  }

  Bytes data_;
  ReadRequest request_;
  ImageInfo info_;
  bool animated_ = false;
  bool lossless_ = false;
  std::unique_ptr<WebPDemuxer, DemuxDeleter> demux_;
  std::unique_ptr<WebPAnimDecoder, AnimDeleter> anim_;
  BudgetCharge canvases_;
  int last_ = -1;  // the animation frame the canvas shows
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
Status AddMetadata(Bytes bitstream, const ImageMetadata& meta, std::vector<uint8_t>& out) {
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
  out.insert(out.end(), assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  return Status::Ok();
}

Status EncodeOrThrow(const CKitImage& image, const EncodeOptions& options, std::vector<uint8_t>& out) {
  const uint32_t w = image.GetWidth(), h = image.GetHeight();
  if (image.GetBpp() != 24 || w > kMaxSide || h > kMaxSide) return Status::Fail(StatusCode::Refused, kRefusal);
  WebPConfig config;
  if (!WebPConfigInit(&config)) return Status::Fail(StatusCode::Internal, "libwebp version mismatch");
  config.quality = float(std::clamp(options.quality, 0, 100));
  config.method = options.effort < 0 ? 4 : std::min(options.effort, 6);
  if (options.lossless) {
    config.lossless = 1;
    // Lossless keeps the colour under transparent pixels too.
    config.exact = 1;
  }
  if (!WebPValidateConfig(&config)) return Status::Fail(StatusCode::Internal, "Invalid WebP settings");

  Picture p;
  p.pic.width = int(w);
  p.pic.height = int(h);
  p.pic.use_argb = config.lossless;
  p.pic.writer = WebPMemoryWrite;
  p.pic.custom_ptr = &p.writer;
  bool imported = false;
  if (WritesAlpha(image)) {
    int channels = 0;
    const PixelBuffer rgba = InterleaveRgb(image, channels);
    imported = WebPPictureImportRGBA(&p.pic, rgba.data(), int(w * 4));
  } else {
    // The image's rows are one top-down block: the library reads them in place.
    imported = WebPPictureImportBGR(&p.pic, image.GetRow(0), int(image.GetEffWidth()));
  }
  if (!imported) return EncodeFailure(p.pic.error_code);
  if (!WebPEncode(&config, &p.pic)) return EncodeFailure(p.pic.error_code);

  const Bytes bitstream(p.writer.mem, p.writer.size);
  const ImageMetadata* meta = options.metadata;
  if (meta && (!meta->icc.empty() || !ExifTiffBlock(meta->exif).empty() || !meta->xmp.empty()))
    return AddMetadata(bitstream, *meta, out);
  out.insert(out.end(), bitstream.begin(), bitstream.end());
  return Status::Ok();
}

Status Encode(const CKitImage& image, const EncodeOptions& options, std::vector<uint8_t>& out) {
  return GuardAllocation([&] { return EncodeOrThrow(image, options, out); });
}

}  // namespace

extern const Codec kWebpCodec{kTypeWebp, "WebP", "webp", kMultiFrame | kStoresExif | kStoresIcc | kStoresXmp | kQualityOption | kLosslessOption, Sniff, OpenReader<WebpReader>, Encode,
                              {kLayoutRgb24 | kLayoutAlpha, kMaxSide, kMaxSide, kRefusal}};

}  // namespace kit
