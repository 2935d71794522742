// AVIF over libavif (AV1 decoding by whichever decoder libavif prefers, encoding by aom):
// still pictures and the frames of image sequences.
//
// Reading: colour becomes 24 bits, 4:0:0 files 8-bit grey; an alpha item becomes the
// alpha plane. Samples of 10 or 12 bits are reduced to 8 by libavif's conversion, which
// also turns the YUV planes into RGB by the file's matrix and range; asked to keep depth,
// they are scaled to 16 bits instead: RGB 48, grey 16, and RGBA 64 with alpha (grey
// widened), the file's depth as the significant bits. Sequences give their
// frames through ReadFrame(k); libavif keeps the reference frames, so reading on from the
// last frame is cheap and any other k seeks from the nearest key frame. The header facts,
// the metadata and the transforms come from the container, parsed before any pixel
// buffer exists. libavif applies none of the transform properties. The clean aperture
// (clap) is the picture: it is cut out of the decoded rows, and one that does not fit the
// picture is ignored. The rotation and mirror (irot, imir), which come after it, are
// turned into the EXIF orientation the decoded pixels still need.
//
// Writing: 24-bit images (4:2:0 below quality 90, 4:4:4 from there on, as other
// converters choose) with their alpha plane, and RGB 48 and RGBA 64 at 10 bits when they
// came from no more than 10, else at 12; the quality maps linearly onto AV1's
// quantizer range and effort onto the encoder's speed. Lossless stores the samples
// themselves: 4:4:4 by the identity matrix, colour and alpha at the lossless quantizer.
// EXIF, ICC and XMP are stored.
// Sequences are written frame by frame at a timescale of 1000 (their delays in
// milliseconds), at the depth of their first frame; the file goes to the sink at Finish.
//
// libavif reports failures through return values and never throws. The decoded YUV planes
// and the AV1 decoder's frames are charged to the memory budget before a frame is decoded;
// the encoder's working memory (the YUV planes, aom's frame buffers and analysis) before the
// conversion to YUV starts, and the file it hands back while it is held.
#include <avif/avif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "kit/KitImage.h"
#include "kit/MemoryBudget.h"
#include "kit/codecs/Codecs.h"
#include "kit/codecs/DeepInterleaved.h"
#include "kit/codecs/EncoderMemory.h"
#include "kit/codecs/HeifBrands.h"
#include "kit/codecs/Interleaved.h"
#include "kit/codecs/Metadata.h"

namespace kit {
namespace {

constexpr const char* kRefusal = "AVIF can save only RGB images";

struct DecoderDeleter {
  void operator()(avifDecoder* d) const { avifDecoderDestroy(d); }
};
struct EncoderDeleter {
  void operator()(avifEncoder* e) const { avifEncoderDestroy(e); }
};
struct ImageDeleter {
  void operator()(avifImage* i) const { avifImageDestroy(i); }
};
struct RwData : avifRWData {
  RwData() : avifRWData{nullptr, 0} {}
  ~RwData() { avifRWDataFree(this); }
};

Status FromAvifResult(avifResult r) {
  switch (r) {
    case AVIF_RESULT_OK: return Status::Ok();
    case AVIF_RESULT_INVALID_FTYP: return Status::Fail(StatusCode::BadSignature, "Not an AVIF file");
    case AVIF_RESULT_TRUNCATED_DATA:
    case AVIF_RESULT_WAITING_ON_IO: return Status::Fail(StatusCode::Truncated, "AVIF data ends early");
    case AVIF_RESULT_BMFF_PARSE_FAILED:
    case AVIF_RESULT_NO_CONTENT:
    case AVIF_RESULT_NO_AV1_ITEMS_FOUND:
    case AVIF_RESULT_ISPE_SIZE_MISMATCH:
    case AVIF_RESULT_INVALID_IMAGE_GRID: return Status::Fail(StatusCode::BadHeader, "Invalid AVIF header");
    case AVIF_RESULT_UNSUPPORTED_DEPTH:
    case AVIF_RESULT_NOT_IMPLEMENTED: return Status::Fail(StatusCode::Unsupported, "Unsupported AVIF variant");
    case AVIF_RESULT_OUT_OF_MEMORY: return Status::Fail(StatusCode::TooLarge, "Not enough memory to decode the AVIF data");
    case AVIF_RESULT_NO_IMAGES_REMAINING: return Status::Fail(StatusCode::BadFrame, "AVIF frame index outside the file");
    case AVIF_RESULT_NO_CODEC_AVAILABLE: return Status::Fail(StatusCode::Unsupported, "No AV1 codec available");
    default: return Status::Fail(StatusCode::Corrupt, std::string("Corrupt AVIF data: ") + avifResultToString(r));
  }
}

// The EXIF orientation equal to rotating by angle * 90 degrees anti-clockwise and then
// mirroring (mode 0: top and bottom exchanged, 1: left and right), HEIF's order.
int OrientationOf(const avifImage& image) {
  const int angle = (image.transformFlags & AVIF_TRANSFORM_IROT) ? image.irot.angle & 3 : 0;
  const int mirror = (image.transformFlags & AVIF_TRANSFORM_IMIR) ? (image.imir.mode & 1) : -1;
  static constexpr int kPlain[4] = {1, 8, 3, 6};
  static constexpr int kTopBottom[4] = {4, 5, 2, 7};
  static constexpr int kLeftRight[4] = {2, 7, 4, 5};
  return mirror < 0 ? kPlain[angle] : mirror == 0 ? kTopBottom[angle] : kLeftRight[angle];
}

// The part of a width x height picture that is shown: the clean aperture (clap) when the
// file has one that lies inside the picture, else all of it.
struct Crop {
  uint32_t left = 0, top = 0, width = 0, height = 0;
};

// One side of the aperture: its size, N / D rounded down, and its first pixel, the
// centre's offset N / D (signed) from where a centred aperture starts, rounded down too.
// False for a zero denominator, an empty size or an aperture reaching out of the picture.
bool ApertureSide(uint32_t picture, uint32_t sizeN, uint32_t sizeD, uint32_t offN, uint32_t offD, uint32_t& first, uint32_t& size) {
  if (sizeD == 0 || offD == 0 || int32_t(sizeD) < 0 || int32_t(offD) < 0) return false;
  const int64_t n = int32_t(sizeN), d = int32_t(sizeD), on = int32_t(offN), od = int32_t(offD);
  if (n <= 0 || n / d == 0) return false;
  // first = (picture - n / d) / 2 + on / od over the denominator 2 d od, exact in 128 bits.
  const __int128 num = (__int128(picture) * d - n) * od + __int128(2) * on * d, den = __int128(2) * d * od;
  const __int128 start = num >= 0 ? num / den : -((-num + den - 1) / den);
  const int64_t length = n / d;
  if (start < 0 || start + length > int64_t(picture)) return false;
  first = uint32_t(start);
  size = uint32_t(length);
  return true;
}

Crop CropOf(const avifImage& image) {
  const Crop whole{0, 0, image.width, image.height};
  if (!(image.transformFlags & AVIF_TRANSFORM_CLAP)) return whole;
  const avifCleanApertureBox& clap = image.clap;
  Crop crop;
  if (!ApertureSide(image.width, clap.widthN, clap.widthD, clap.horizOffN, clap.horizOffD, crop.left, crop.width) ||
      !ApertureSide(image.height, clap.heightN, clap.heightD, clap.vertOffN, clap.vertOffD, crop.top, crop.height))
    return whole;
  return crop;
}

// The EXIF item as libavif hands it out, with or without HEIF's offset in front.
Bytes ExifOfItem(Bytes payload) {
  const Bytes plain = ExifTiffBlock(payload);
  return plain.empty() ? ExifAfterOffset(payload) : plain;
}

bool Sniff(Bytes head) { return HeifFamilyOf(head) == HeifFamily::Avif; }

class AvifReader final : public ImageReader {
 public:
  AvifReader(Bytes data, const ReadRequest& request) : data_(data), request_(request) {}

  Status Open() {
    if (!Sniff(data_.first(std::min(data_.size(), kSniffBytes)))) return Status::Fail(StatusCode::BadSignature, "Not an AVIF file");
    decoder_.reset(avifDecoderCreate());
    if (!decoder_) return Status::Fail(StatusCode::TooLarge, "Out of memory");
    // Files from older writers lack properties the strict reading insists on; they decode
    // well all the same.
    decoder_->strictFlags = AVIF_STRICT_DISABLED;
    decoder_->maxThreads = 1;
    Status st = FromAvifResult(avifDecoderSetIOMemory(decoder_.get(), data_.data(), data_.size()));
    if (st.ok()) st = FromAvifResult(avifDecoderParse(decoder_.get()));
    if (!st.ok()) return st;
    const avifImage& image = *decoder_->image;
    if (image.width == 0 || image.height == 0) return Status::Fail(StatusCode::BadHeader, "Invalid image size");
    grey_ = image.yuvFormat == AVIF_PIXEL_FORMAT_YUV400;
    codedWidth_ = image.width;
    codedHeight_ = image.height;
    crop_ = CropOf(image);
    info_.width = crop_.width;
    info_.height = crop_.height;
    info_.alpha = decoder_->alphaPresent;
    info_.sampleBits = image.depth;
    deep_ = request_.keepDepth && image.depth > 8;
    info_.bpp = deep_ ? (info_.alpha ? 64 : grey_ ? 16 : 48) : grey_ ? 8 : 24;
    info_.frames = std::max(decoder_->imageCount, 1);
    info_.orientation = OrientationOf(image);
    return Status::Ok();
  }

  const ImageInfo& Info() const override { return info_; }

  Status Metadata(ImageMetadata& out) override {
    out = {};
    const avifImage& image = *decoder_->image;
    const Status st = GuardAllocation([&] {
      const Bytes exif = ExifOfItem(Bytes(image.exif.data, image.exif.size));
      out.exif.assign(exif.begin(), exif.end());
      out.icc.assign(image.icc.data, image.icc.data + image.icc.size);
      out.xmp.assign(image.xmp.data, image.xmp.data + image.xmp.size);
      return Status::Ok();
    });
    if (!st.ok()) out = {};
    return st;
  }

  Status ReadFrame(int k, CKitImage& image) override {
    image.Destroy();
    if (k >= kMaxFrames) return FrameBeyondCap(k);
    if (k < 0 || k >= info_.frames) return Status::Fail(StatusCode::BadFrame, "AVIF frame index outside the file");
    if (Cancelled(request_)) return CancelledStatus();
    // Unless colour goes straight into the picture, the decoded rows of the whole coded
    // picture are held beside it (of 16-bit samples for a deep picture, whose alpha is
    // inside its pixels).
    const uint64_t rows = Direct() ? 0 : uint64_t(codedWidth_) * codedHeight_ * (info_.alpha ? 4 : 3) * (deep_ ? 2 : 1);
    Status st = CheckDecodeSize(info_.width, info_.height, info_.bpp, info_.alpha && !deep_, WorkingBytes() + rows,
                                request_.maxPixelBytes);
    if (!st.ok()) return st;
    st = GuardAllocation([&] { return Decode(k, image); });
    if (!st.ok()) {
      image.Destroy();
      return st;
    }
    image.SetNumFrames(info_.frames);
    return st;
  }

 private:
  // The decoded planes (16-bit samples above 8 bits, alpha too) and the AV1 decoder's own
  // frames, about as many again.
  uint64_t WorkingBytes() const {
    const uint64_t sampleBytes = decoder_->image->depth > 8 ? 2 : 1;
    const uint64_t planes = (grey_ ? 1 : 3) + (info_.alpha ? 1 : 0);
    return uint64_t(codedWidth_) * codedHeight_ * sampleBytes * planes * 2;
  }

  // Whether the conversion writes straight into the picture's rows: colour without alpha
  // and with nothing cut off.
  bool Direct() const {
    return !grey_ && !info_.alpha && info_.width == codedWidth_ && info_.height == codedHeight_;
  }

  Status Decode(int k, CKitImage& image) {
    BudgetCharge working;
    Status st = ChargeWorkingMemory(WorkingBytes(), working);
    if (!st.ok()) return st;
    // The AV1 decoder decodes a frame in one call: the flag is looked at on both sides.
    st = FromAvifResult(k == decoder_->imageIndex + 1 ? avifDecoderNextImage(decoder_.get())
                                                        : avifDecoderNthImage(decoder_.get(), uint32_t(k)));
    if (Cancelled(request_)) return CancelledStatus();
    if (!st.ok()) {
      // Start again from the top on the next read.
      avifDecoderReset(decoder_.get());
      return st;
    }
    const avifImage& frame = *decoder_->image;
    const avifImageTiming& timing = decoder_->imageTiming;
    const uint32_t delayMs = timing.timescale == 0 ? 0
        : uint32_t(std::min<uint64_t>((timing.durationInTimescales * 1000 + timing.timescale / 2) / timing.timescale, UINT32_MAX));
    // A frame of another size than the header said would not match the facts given.
    if (frame.width != codedWidth_ || frame.height != codedHeight_)
      return Status::Fail(StatusCode::Corrupt, "AVIF frame size differs from the header");
    const bool alpha = info_.alpha && frame.alphaPlane;

    // A deep picture takes libavif's samples at the file's depth and scales them to 16
    // bits itself: libavif's own scaling is off by one here and there.
    if (deep_ && frame.depth != info_.sampleBits) return Status::Fail(StatusCode::Corrupt, "AVIF frame depth differs from the header");
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, &frame);
    rgb.depth = deep_ ? frame.depth : 8;
    if (Direct()) {
      // Straight into the image's rows.
      if (!image.Create(info_.width, info_.height, info_.bpp, kTypeAvif, false)) return image.GetLastStatus();
      rgb.format = deep_ ? AVIF_RGB_FORMAT_RGB : AVIF_RGB_FORMAT_BGR;
      rgb.pixels = image.GetRow(0);
      rgb.rowBytes = image.GetEffWidth();
      st = FromAvifResult(avifImageYUVToRGB(&frame, &rgb));
      if (st.ok() && deep_) ScaleDeepRows(image, info_.sampleBits);
      if (st.ok() && info_.frames > 1) image.SetFrameDelay(delayMs);
      return st;
    }
    if (deep_) return DecodeDeep(frame, delayMs, rgb, image);
    rgb.format = alpha ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_BGR;
    rgb.rowBytes = frame.width * (alpha ? 4 : 3);
    PixelBuffer buffer(size_t(rgb.rowBytes) * frame.height);
    rgb.pixels = buffer.data();
    st = FromAvifResult(avifImageYUVToRGB(&frame, &rgb));
    if (!st.ok()) return st;
    if (grey_) {
      // Grey comes out of the conversion with three equal samples: keep one (and alpha).
      const uint32_t step = alpha ? 4 : 3;
      for (uint32_t y = 0; y < frame.height; ++y) {
        uint8_t* row = buffer.data() + size_t(y) * rgb.rowBytes;
        for (uint32_t x = 0; x < frame.width; ++x) {
          row[(alpha ? 2 : 1) * x] = row[step * x + 1];
          if (alpha) row[2 * x + 1] = row[step * x + 3];
        }
      }
    }
    // The clean aperture is cut out of the converted rows.
    const int channels = grey_ ? (alpha ? 2 : 1) : (alpha ? 4 : 3);
    const uint8_t* first = buffer.data() + size_t(crop_.top) * rgb.rowBytes + size_t(crop_.left) * channels;
    const Interleaved rows{first, rgb.rowBytes, crop_.width, crop_.height, channels, true};
    st = StoreInterleaved(rows, alpha, kTypeAvif, request_, image);
    if (st.ok() && info_.frames > 1) image.SetFrameDelay(delayMs);
    return st;
  }

  // The converted rows of the file's depth, grey kept as one and the clean aperture cut
  // out, into a deep picture. A frame without the alpha the file announces comes out opaque.
  Status DecodeDeep(const avifImage& frame, uint32_t delayMs, avifRGBImage& rgb, CKitImage& image) {
    const int channels = info_.alpha ? 4 : 3;
    rgb.format = info_.alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    rgb.rowBytes = frame.width * uint32_t(channels) * 2;
    PixelBuffer buffer(size_t(rgb.rowBytes) * frame.height);
    rgb.pixels = buffer.data();
    Status st = FromAvifResult(avifImageYUVToRGB(&frame, &rgb));
    if (!st.ok()) return st;
    const uint8_t* first = buffer.data() + size_t(crop_.top) * rgb.rowBytes + size_t(crop_.left) * channels * 2;
    const Interleaved16 rows{reinterpret_cast<const uint16_t*>(first), rgb.rowBytes, crop_.width, crop_.height,
                             channels, grey_, info_.sampleBits};
    st = StoreInterleaved16(rows, info_.alpha, kTypeAvif, request_, image);
    if (st.ok() && info_.frames > 1) image.SetFrameDelay(delayMs);
    return st;
  }

  Bytes data_;
  ReadRequest request_;
  ImageInfo info_;
  uint32_t codedWidth_ = 0, codedHeight_ = 0;
  Crop crop_;  // of the coded picture; info_ has its size
  bool grey_ = false;
  bool deep_ = false;  // asked to keep depth, and the file has more than 8 bits
  std::unique_ptr<avifDecoder, DecoderDeleter> decoder_;
};

// --- writing ------------------------------------------------------------------------------

// aom at one thread and speed 6, what one encode takes beyond the picture (peak resident
// memory less a run writing PNM, photos of 1, 6 and 24 MP): 4:4:4 (quality 90) 52, 176 and
// 639 MiB; 4:2:0 (quality 50) 38, 106 and 368 MiB. The alpha plane is a second, 4:0:0
// encode held at the same time: estimated as about half a 4:2:0 one.
constexpr EncoderWorkingMemory kAom444{24, 27};
constexpr EncoderWorkingMemory kAom420{20, 15.5};
constexpr EncoderWorkingMemory kAomAlpha{10, 8};
// Lossless (4:4:4 by the identity matrix at quantizer 0), the encoder's growth of peak
// resident memory in tarnwell_bench_encode_memory: 51, 200 and 701 MiB; with an alpha
// plane 51 and 204 MiB at 1 and 6 MP, inside kAomAlpha.
constexpr EncoderWorkingMemory kAomLossless{28, 30};

// How the picture is coded: its chroma layout (4:4:4 from quality 90 on) and, lossless,
// the identity matrix at AV1's lossless quantizer.
struct Coding {
  avifPixelFormat format = AVIF_PIXEL_FORMAT_YUV420;
  bool lossless = false;
};

Coding CodingFor(const EncodeOptions& options) {
  if (options.lossless) return {AVIF_PIXEL_FORMAT_YUV444, true};
  return {std::clamp(options.quality, 0, 100) >= 90 ? AVIF_PIXEL_FORMAT_YUV444 : AVIF_PIXEL_FORMAT_YUV420, false};
}

// Above 8 bits aom keeps its frames and buffers of 16-bit samples: the part that scales
// with the picture grows by this much. Measured the same way on the photos of 1, 6 and 24
// MP at 10 bits against the same pictures at 8: 4:4:4 47, 183 and 687 MiB (8 bits 42,
// 163 and 614); 4:2:0 30 and 88 MiB at 1 and 6 MP (30 and 95); lossless 56, 236 and
// 837 MiB (50, 199 and 699).
constexpr double kAomDeepFactor = 1.25;

// The working memory of one picture's encode at the given depth.
EncoderWorkingMemory EstimateFor(const Coding& coding, bool alpha, uint32_t depth) {
  const EncoderWorkingMemory colour = coding.lossless ? kAomLossless : coding.format == AVIF_PIXEL_FORMAT_YUV444 ? kAom444 : kAom420;
  const EncoderWorkingMemory all = alpha ? colour + kAomAlpha : colour;
  return depth > 8 ? all.PerPixelTimes(kAomDeepFactor) : all;
}

// Whether the image is written with alpha: RGBA 64, or a 24-bit image's alpha plane or
// transparent colour.
bool HasAlpha(const CKitImage& image) { return image.IsDeep() ? image.GetBpp() == 64 : WritesAlpha(image); }

// The depth AV1 stores a picture at: a deep one at 10 bits when it came from no more, else
// at 12 (AV1's most), an 8-bit one at 8.
uint32_t AvifDepthOf(const CKitImage& image) {
  if (!image.IsDeep()) return 8;
  return image.GetSignificantBits() <= 10 ? 10 : 12;
}

// The image as YUV planes (and alpha) of the given depth in the given coding; null when
// out of memory, with st set when the conversion failed.
std::unique_ptr<avifImage, ImageDeleter> ToYuv(const CKitImage& image, const Coding& coding, uint32_t depth, Status& st) {
  const uint32_t w = image.GetWidth(), h = image.GetHeight();
  const bool alpha = HasAlpha(image);
  std::unique_ptr<avifImage, ImageDeleter> avif(avifImageCreate(w, h, depth, coding.format));
  if (!avif) {
    st = Status::Fail(StatusCode::TooLarge, "Out of memory");
    return avif;
  }
  // Full-range BT.601, as JPEG and WebP store photographs; lossless keeps the samples
  // themselves (the identity matrix stores green, blue and red as the three planes).
  avif->yuvRange = AVIF_RANGE_FULL;
  avif->matrixCoefficients = coding.lossless ? AVIF_MATRIX_COEFFICIENTS_IDENTITY : AVIF_MATRIX_COEFFICIENTS_BT601;
  avif->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
  avif->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;

  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, avif.get());
  rgb.depth = image.IsDeep() ? 16 : 8;
  PixelBuffer rgba;
  if (image.IsDeep()) {
    // RGB 48 and RGBA 64 are libavif's RGB and RGBA of 16-bit samples: read in place, and
    // scaled to the depth by the conversion.
    rgb.format = alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    rgb.pixels = const_cast<uint8_t*>(image.GetRow(0));
    rgb.rowBytes = image.GetEffWidth();
  } else if (alpha) {
    int channels = 0;
    rgba = InterleaveRgb(image, channels);
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.pixels = rgba.data();
    rgb.rowBytes = w * 4;
  } else {
    // The image's rows are one top-down block: the conversion reads them in place.
    rgb.format = AVIF_RGB_FORMAT_BGR;
    rgb.pixels = const_cast<uint8_t*>(image.GetRow(0));
    rgb.rowBytes = image.GetEffWidth();
  }
  st = FromAvifResult(avifImageRGBToYUV(avif.get(), &rgb));
  if (!st.ok()) {
    st = Status::Fail(StatusCode::IoError, "AVIF encoding failed");
    avif.reset();
  }
  return avif;
}

// An aom encoder on one thread at the quality's quantizer (lossless: AV1's lossless one)
// and the effort's speed.
std::unique_ptr<avifEncoder, EncoderDeleter> MakeEncoder(const EncodeOptions& options) {
  std::unique_ptr<avifEncoder, EncoderDeleter> encoder(avifEncoderCreate());
  if (!encoder) return encoder;
  encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
  encoder->maxThreads = 1;
  // Effort 0..9 runs from fastest to slowest; the default is the encoder's speed 6.
  encoder->speed = options.effort < 0 ? 6 : std::clamp(9 - options.effort, AVIF_SPEED_SLOWEST, AVIF_SPEED_FASTEST);
  const int q = options.lossless ? AVIF_QUANTIZER_LOSSLESS
                                 : ((100 - std::clamp(options.quality, 0, 100)) * AVIF_QUANTIZER_WORST_QUALITY + 50) / 100;
  encoder->minQuantizer = encoder->maxQuantizer = q;
  encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = q;
  return encoder;
}

// AV1 stores a side in 16 bits.
constexpr uint32_t kMaxAvifSide = 65536;
Status TooLargeForAvif(uint32_t w, uint32_t h) {
  if (w <= kMaxAvifSide && h <= kMaxAvifSide) return Status::Ok();
  return Status::Fail(StatusCode::Refused, "Image too large for AVIF (65536 pixels a side at most)");
}

// The layouts the encoder writes.
bool Writable(const CKitImage& image) { return image.GetBpp() == 24 || image.GetBpp() == 48 || image.GetBpp() == 64; }

Status EncodeOrThrow(const CKitImage& image, const EncodeOptions& options, ByteSink& out) {
  if (!Writable(image)) return Status::Fail(StatusCode::Refused, kRefusal);
  const uint32_t w = image.GetWidth(), h = image.GetHeight();
  if (Status st = TooLargeForAvif(w, h); !st.ok()) return st;
  const Coding coding = CodingFor(options);
  const uint32_t depth = AvifDepthOf(image);
  BudgetCharge working, held;
  Status st = ChargeEncoder(EstimateFor(coding, HasAlpha(image), depth), w, h, working);
  if (!st.ok()) return st;
  std::unique_ptr<avifImage, ImageDeleter> avif = ToYuv(image, coding, depth, st);
  if (!avif) return st;
  if (options.pixelsTaken) options.pixelsTaken();

  if (const ImageMetadata* meta = options.metadata) {
    if (!meta->icc.empty()) avifImageSetProfileICC(avif.get(), meta->icc.data(), meta->icc.size());
    const Bytes exif = ExifTiffBlock(meta->exif);
    if (!exif.empty()) avifImageSetMetadataExif(avif.get(), exif.data(), exif.size());
    if (!meta->xmp.empty()) avifImageSetMetadataXMP(avif.get(), meta->xmp.data(), meta->xmp.size());
  }

  std::unique_ptr<avifEncoder, EncoderDeleter> encoder = MakeEncoder(options);
  if (!encoder) return Status::Fail(StatusCode::TooLarge, "Out of memory");
  RwData output;
  const avifResult r = avifEncoderWrite(encoder.get(), avif.get(), &output);
  if (r == AVIF_RESULT_OUT_OF_MEMORY) return Status::Fail(StatusCode::TooLarge, "Not enough memory to encode the AVIF picture");
  if (r != AVIF_RESULT_OK) return Status::Fail(StatusCode::IoError, std::string("AVIF encoding failed: ") + avifResultToString(r));
  encoder.reset();
  avif.reset();
  st = HoldOutput(output.size, held, working);
  if (!st.ok()) return st;
  return out.Write(output.data, output.size) ? Status::Ok() : out.status();
}

Status Encode(const CKitImage& image, const EncodeOptions& options, ByteSink& out) {
  return GuardAllocation([&] { return EncodeOrThrow(image, options, out); });
}

// aom encoding a sequence holds its lookahead of source frames and its reference frames
// beside one picture's working memory, whatever the sequence's length from a few frames
// on, and libavif keeps every encoded frame until the file is written. Measured with
// tarnwell_bench_encode_memory (ten frames of a photo panning 7 pixels a frame; 0.25, 1
// and 4 MP): 4:4:4 140, 375 and 1168 MiB; 4:2:0 84, 228 and 712 MiB, which is the single
// encode's estimate and kAomSequence444 (kAomSequence420) together. The alpha sequence is
// a second, 4:0:0 encoder beside it: estimated as half the 4:2:0 one, not measured. The
// encoded frames, 0.01 to 0.1 bytes a pixel on those photos and about 0.2 for a frame that
// is a new picture, are charged at kAomFrameBytes each as they are added.
constexpr EncoderWorkingMemory kAomSequence444{72, 253};
constexpr EncoderWorkingMemory kAomSequence420{40, 157};
constexpr EncoderWorkingMemory kAomSequenceAlpha{20, 80};
// Lossless, the same way: 110, 371 and 1149 MiB, inside the single encode's estimate and
// kAomSequenceLossless together. Its encoded frames are charged at kAomLosslessFrameBytes,
// what a lossless picture of those photos takes (1.1 to 1.6 bytes a pixel from 1 to 24 MP;
// a panning frame, predicted from the last, much less).
constexpr EncoderWorkingMemory kAomSequenceLossless{82, 245};
constexpr double kAomLosslessFrameBytes = 1.6;
constexpr double kAomFrameBytes = 0.25;
// Above 8 bits the lookahead and reference frames are of 16-bit samples: ten frames at 10
// bits of the photos of 1 and 6 MP took 678 and 3034 MiB at 4:4:4 (8 bits: 366 and 1640),
// lossless 680 and 3240 MiB (367 and 1640). The sequence's part that scales with the
// picture grows by kAomSequenceDeepFactor, the single encode's by kAomDeepFactor. A
// lossless frame of 10 bits takes up to 2.2 bytes a pixel (a new picture; 1.1 panning).
constexpr double kAomSequenceDeepFactor = 2.3;
constexpr double kAomDeepLosslessFrameBytes = 2.4;

EncoderWorkingMemory SequenceEstimateFor(const Coding& coding, bool alpha, uint32_t depth) {
  const EncoderWorkingMemory colour = coding.lossless ? kAomSequenceLossless
      : coding.format == AVIF_PIXEL_FORMAT_YUV444 ? kAomSequence444 : kAomSequence420;
  const EncoderWorkingMemory sequence = alpha ? colour + kAomSequenceAlpha : colour;
  return EstimateFor(coding, alpha, depth) + (depth > 8 ? sequence.PerPixelTimes(kAomSequenceDeepFactor) : sequence);
}

// An image sequence of millisecond timing; the file goes to the sink at Finish. Every
// frame has the first one's alpha or none.
class AvifFrameWriter final : public GuardedFrameWriter {
 public:
  AvifFrameWriter(ByteSink& out, const EncodeOptions& options, const AnimationInfo& info)
      : GuardedFrameWriter(out, "AVIF sequence", &info), out_(out), options_(options), info_(info),
        coding_(CodingFor(options)) {}

  Status Open() {
    if (info_.width == 0 || info_.height == 0) return Status::Fail(StatusCode::Refused, kRefusal);
    if (Status st = TooLargeForAvif(info_.width, info_.height); !st.ok()) return st;
    encoder_ = MakeEncoder(options_);
    if (!encoder_) return Status::Fail(StatusCode::TooLarge, "Out of memory");
    encoder_->timescale = 1000;
    return Status::Ok();
  }

 private:
  Status Add(const CKitImage& frame, uint32_t delayMs) override {
    if (!Writable(frame)) return Status::Fail(StatusCode::Refused, kRefusal);
    const bool alpha = HasAlpha(frame);
    if (frames_.count() == 0) {
      alpha_ = alpha;
      // The first frame sets the sequence's depth; the conversion to YUV brings the
      // others to it.
      depth_ = AvifDepthOf(frame);
      Status st = ChargeEncoder(SequenceEstimateFor(coding_, alpha, depth_), info_.width, info_.height, working_);
      if (st.ok()) st = frames_.Announce(info_.frames, FrameBytes());
      if (!st.ok()) return st;
    } else if (alpha != alpha_) {
      return Status::Fail(StatusCode::Refused, "AVIF sequence frames must all have alpha or none");
    }
    Status st = frames_.Reserve();
    if (!st.ok()) return st;
    std::unique_ptr<avifImage, ImageDeleter> avif = ToYuv(frame, coding_, depth_, st);
    if (!avif) return st;
    st = EncodeResult(avifEncoderAddImage(encoder_.get(), avif.get(), delayMs, AVIF_ADD_IMAGE_FLAG_NONE));
    if (!st.ok()) return st;
    frames_.Kept();
    return Status::Ok();
  }

  Status End() override {
    if (frames_.count() == 0) return Status::Fail(StatusCode::Refused, "An AVIF sequence needs at least one frame");
    RwData output;
    Status st = EncodeResult(avifEncoderFinish(encoder_.get(), &output));
    if (!st.ok()) return st;
    encoder_.reset();
    frames_.Release();
    BudgetCharge held;
    st = HoldOutput(output.size, held, working_);
    if (!st.ok()) return st;
    return out_.Write(output.data, output.size) ? Status::Ok() : out_.status();
  }

  // What libavif keeps of one encoded frame.
  uint64_t FrameBytes() const {
    const double each = !coding_.lossless ? kAomFrameBytes : depth_ > 8 ? kAomDeepLosslessFrameBytes : kAomLosslessFrameBytes;
    return uint64_t(each * double(uint64_t(info_.width) * info_.height));
  }

  static Status EncodeResult(avifResult r) {
    if (r == AVIF_RESULT_OK) return Status::Ok();
    if (r == AVIF_RESULT_OUT_OF_MEMORY) return Status::Fail(StatusCode::TooLarge, "Not enough memory to encode the AVIF picture");
    return Status::Fail(StatusCode::IoError, std::string("AVIF encoding failed: ") + avifResultToString(r));
  }

  ByteSink& out_;
  EncodeOptions options_;
  AnimationInfo info_;
  Coding coding_;
  bool alpha_ = false;
  uint32_t depth_ = 8;
  std::unique_ptr<avifEncoder, EncoderDeleter> encoder_;
  BudgetCharge working_;
  EncodedFrameCharges frames_;  // the encoded frames libavif holds
};

Status OpenWriter(ByteSink& out, const EncodeOptions& options, const AnimationInfo& info, std::unique_ptr<FrameWriter>& writer) {
  return OpenWriterOf<AvifFrameWriter>(writer, out, options, info);
}

}  // namespace

extern const Codec kAvifCodec{kTypeAvif, "AVIF", "avif",
                              kMultiFrame | kStoresExif | kStoresIcc | kStoresXmp | kQualityOption | kLosslessOption | kFramesListed | kEncodesFrames,
                              Sniff, OpenReader<AvifReader>, Encode,
                              {kLayoutRgb24 | kLayoutAlpha | kLayoutRgb48 | kLayoutRgba64, 0, 0, kRefusal}, OpenWriter};

}  // namespace kit
