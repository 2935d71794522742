// JPEG XL over libjxl: bare code streams and container files; the first displayed frame
// of an animation.
//
// Reading: one colour channel becomes 8-bit grey, three become 24 bits; an alpha channel
// becomes the alpha plane. libjxl renders any bit depth to 8-bit samples and applies the
// orientation of the code stream while it renders, so the pixels come out upright and the
// orientation reported is 1 (an EXIF box keeps its tag as stored; the code stream's
// orientation is the one that counts, and it has been applied once). The header facts
// give the upright size. Metadata: the "Exif" box (its 4-byte offset removed) and the
// "xml " box, decompressed where stored as "brob", and the profile of the rendered pixels
// (none for sRGB).
//
// Writing: 24-bit images with their alpha plane, lossy (the quality mapped onto libjxl's
// distance as other converters map it) or lossless; effort 0..9 maps onto libjxl's 1..9.
// EXIF and XMP go into boxes, ICC into the code stream; the EXIF orientation is written
// into the code stream too, as libjxl asks that the two agree.
//
// libjxl reports failures through return values and never throws through its C
// interface. It renders the frame in 32-bit float planes before converting: those are
// charged to the memory budget before the pixels are decoded.
#include <jxl/decode.h>
#include <jxl/encode.h>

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

constexpr const char* kRefusal = "JPEG XL can save only RGB images";
// Metadata boxes above this size are not read (real EXIF and XMP stay far below).
constexpr size_t kMaxBoxBytes = size_t(16) << 20;
constexpr uint8_t kContainerSignature[12] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};

struct DecoderDeleter {
  void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};
struct EncoderDeleter {
  void operator()(JxlEncoder* e) const { JxlEncoderDestroy(e); }
};
using DecoderPtr = std::unique_ptr<JxlDecoder, DecoderDeleter>;

bool Sniff(Bytes head) {
  return (head.size() >= 2 && head[0] == 0xFF && head[1] == 0x0A) ||
         (head.size() >= 12 && std::memcmp(head.data(), kContainerSignature, 12) == 0);
}

// A decoder over the whole file, subscribed to the events.
Status Start(Bytes data, int events, DecoderPtr& dec) {
  dec.reset(JxlDecoderCreate(nullptr));
  if (!dec) return Status::Fail(StatusCode::TooLarge, "Out of memory");
  if (JxlDecoderSubscribeEvents(dec.get(), events) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(dec.get(), data.data(), data.size()) != JXL_DEC_SUCCESS)
    return Status::Fail(StatusCode::Internal, "JPEG XL decoder set-up failed");
  JxlDecoderCloseInput(dec.get());
  return Status::Ok();
}

// A failure of ProcessInput: with all input given, wanting more means the file ends early.
Status Failure(JxlDecoderStatus s) {
  if (s == JXL_DEC_NEED_MORE_INPUT) return Status::Fail(StatusCode::Truncated, "JPEG XL data ends early");
  return Status::Fail(StatusCode::Corrupt, "Corrupt JPEG XL data");
}

bool IsSrgb(const JxlColorEncoding& e) {
  return (e.color_space == JXL_COLOR_SPACE_GRAY || (e.color_space == JXL_COLOR_SPACE_RGB && e.primaries == JXL_PRIMARIES_SRGB)) &&
         e.white_point == JXL_WHITE_POINT_D65 && e.transfer_function == JXL_TRANSFER_FUNCTION_SRGB;
}

// The profile of the pixels the decoder renders: the stored ICC profile where the file
// keeps one, the profile of a named colour space other than sRGB (libjxl may store a
// given profile as a named space), and none for sRGB, which the kit assumes.
std::vector<uint8_t> PixelProfile(JxlDecoder* dec) {
  JxlColorEncoding named;
  if (JxlDecoderGetColorAsEncodedProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &named) == JXL_DEC_SUCCESS &&
      IsSrgb(named))
    return {};
  size_t size = 0;
  if (JxlDecoderGetICCProfileSize(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) != JXL_DEC_SUCCESS || size == 0 ||
      size > kMaxBoxBytes)
    return {};
  std::vector<uint8_t> icc(size);
  if (JxlDecoderGetColorAsICCProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, icc.data(), size) != JXL_DEC_SUCCESS)
    return {};
  return icc;
}

class JxlReader final : public ImageReader {
 public:
  JxlReader(Bytes data, const ReadRequest& request) : data_(data), request_(request) {}

  Status Open() {
    if (!Sniff(data_.first(std::min(data_.size(), kSniffBytes)))) return Status::Fail(StatusCode::BadSignature, "Not a JPEG XL file");
    DecoderPtr dec;
    Status st = Start(data_, JXL_DEC_BASIC_INFO, dec);
    if (!st.ok()) return st;
    const JxlDecoderStatus s = JxlDecoderProcessInput(dec.get());
    if (s != JXL_DEC_BASIC_INFO) {
      st = Failure(s);
      return st.code == StatusCode::Corrupt ? Status::Fail(StatusCode::BadHeader, "Invalid JPEG XL header") : st;
    }
    if (JxlDecoderGetBasicInfo(dec.get(), &basic_) != JXL_DEC_SUCCESS) return Status::Fail(StatusCode::BadHeader, "Invalid JPEG XL header");
    // Orientations 5..8 turn the picture on its side.
    const bool sideways = basic_.orientation >= JXL_ORIENT_TRANSPOSE;
    info_.width = sideways ? basic_.ysize : basic_.xsize;
    info_.height = sideways ? basic_.xsize : basic_.ysize;
    if (info_.width == 0 || info_.height == 0) return Status::Fail(StatusCode::BadHeader, "Invalid image size");
    grey_ = basic_.num_color_channels == 1;
    info_.bpp = grey_ ? 8 : 24;
    info_.alpha = basic_.alpha_bits > 0;
    return Status::Ok();
  }

  const ImageInfo& Info() const override { return info_; }

  Status Metadata(ImageMetadata& out) override {
    out = {};
    const Status st = GuardAllocation([&] { return ReadMetadata(out); });
    if (!st.ok()) out = {};
    return st;
  }

  Status ReadFrame(int k, CKitImage& image) override {
    image.Destroy();
    if (k != 0) return Status::Fail(StatusCode::BadFrame, "JPEG XL has a single frame");
    if (Cancelled(request_)) return CancelledStatus();
    Status st = CheckImageSize(info_.width, info_.height, info_.bpp, request_.maxPixelBytes);
    if (!st.ok()) return st;
    st = GuardAllocation([&] { return Decode(image); });
    if (!st.ok()) image.Destroy();
    return st;
  }

 private:
  Status Decode(CKitImage& image) {
    const uint64_t planes = basic_.num_color_channels + basic_.num_extra_channels;
    BudgetCharge working;
    Status st = ChargeWorkingMemory(uint64_t(basic_.xsize) * basic_.ysize * planes * sizeof(float), working);
    if (!st.ok()) return st;
    DecoderPtr dec;
    st = Start(data_, JXL_DEC_FULL_IMAGE, dec);
    if (!st.ok()) return st;

    const uint32_t w = info_.width, h = info_.height;
    const uint32_t channels = (grey_ ? 1 : 3) + (info_.alpha ? 1 : 0);
    // Without alpha the rows go straight into the image, whose rows are 4-byte aligned.
    const bool direct = !info_.alpha;
    const JxlPixelFormat format{channels, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, direct ? 4u : 0u};
    PixelBuffer buffer;
    for (;;) {
      // The library decodes the frame in one call: the flag is looked at between calls.
      if (Cancelled(request_)) return CancelledStatus();
      const JxlDecoderStatus s = JxlDecoderProcessInput(dec.get());
      if (s == JXL_DEC_FULL_IMAGE) break;
      if (s != JXL_DEC_NEED_IMAGE_OUT_BUFFER) return Failure(s);
      size_t size = 0;
      if (JxlDecoderImageOutBufferSize(dec.get(), &format, &size) != JXL_DEC_SUCCESS) return Failure(JXL_DEC_ERROR);
      uint8_t* target = nullptr;
      if (direct) {
        if (!image.Create(w, h, info_.bpp, kTypeJxl, false)) return image.GetLastStatus();
        if (size != size_t(image.GetEffWidth()) * h) return Status::Fail(StatusCode::Corrupt, "JPEG XL picture size differs from the header");
        target = image.GetRow(0);
      } else {
        if (size != size_t(w) * h * channels) return Status::Fail(StatusCode::Corrupt, "JPEG XL picture size differs from the header");
        buffer.resize(size);
        target = buffer.data();
      }
      if (JxlDecoderSetImageOutBuffer(dec.get(), &format, target, size) != JXL_DEC_SUCCESS) return Failure(JXL_DEC_ERROR);
    }
    if (Cancelled(request_)) return CancelledStatus();
    if (!image.IsValid() && buffer.empty()) return Status::Fail(StatusCode::Corrupt, "Corrupt JPEG XL data");
    if (direct) {
      if (!grey_) SwapRedBlueRows(image);
      return Status::Ok();
    }
    const Interleaved rows{buffer.data(), size_t(w) * channels, w, h, int(channels), false};
    return StoreInterleaved(rows, true, kTypeJxl, request_, image);
  }

  Status ReadMetadata(ImageMetadata& out) {
    DecoderPtr dec;
    Status st = Start(data_, JXL_DEC_COLOR_ENCODING | JXL_DEC_BOX, dec);
    if (!st.ok()) return st;
    JxlDecoderSetDecompressBoxes(dec.get(), JXL_TRUE);
    std::vector<uint8_t>* box = nullptr;  // the block the current box fills
    size_t filled = 0;
    auto finishBox = [&] {
      if (!box) return;
      box->resize(box->size() - JxlDecoderReleaseBoxBuffer(dec.get()));
      box = nullptr;
    };
    std::vector<uint8_t> exif;
    for (;;) {
      const JxlDecoderStatus s = JxlDecoderProcessInput(dec.get());
      if (s == JXL_DEC_SUCCESS || s == JXL_DEC_ERROR || s == JXL_DEC_NEED_MORE_INPUT) {
        // Damaged data after the metadata leaves what was read so far.
        finishBox();
        break;
      }
      if (s == JXL_DEC_COLOR_ENCODING) {
        out.icc = PixelProfile(dec.get());
      } else if (s == JXL_DEC_BOX) {
        finishBox();
        JxlBoxType type;
        if (JxlDecoderGetBoxType(dec.get(), type, JXL_TRUE) != JXL_DEC_SUCCESS) continue;
        if (std::memcmp(type, "Exif", 4) == 0 && exif.empty())
          box = &exif;
        else if (std::memcmp(type, "xml ", 4) == 0 && out.xmp.empty())
          box = &out.xmp;
        if (box) {
          box->resize(4096);
          filled = 0;
          JxlDecoderSetBoxBuffer(dec.get(), box->data(), box->size());
        }
      } else if (s == JXL_DEC_BOX_NEED_MORE_OUTPUT && box) {
        filled = box->size() - JxlDecoderReleaseBoxBuffer(dec.get());
        if (box->size() >= kMaxBoxBytes) {
          // Too large to be real metadata: dropped.
          box->clear();
          box = nullptr;
          continue;
        }
        box->resize(std::min(box->size() * 2, kMaxBoxBytes));
        JxlDecoderSetBoxBuffer(dec.get(), box->data() + filled, box->size() - filled);
      } else {
        finishBox();
        break;
      }
    }
    const Bytes tiff = ExifAfterOffset(exif);
    out.exif.assign(tiff.begin(), tiff.end());
    return Status::Ok();
  }

  Bytes data_;
  ReadRequest request_;
  ImageInfo info_;
  JxlBasicInfo basic_{};
  bool grey_ = false;
};

// --- writing ------------------------------------------------------------------------------

// The distance for a quality, as the usual converters map it: 1.0 (visually lossless) at
// quality 90, continuous at 30, 25 (libjxl's largest) at 0.
float DistanceFor(int quality) {
  const double q = std::clamp(quality, 0, 100);
  return float(q >= 30 ? 0.1 + (100 - q) * 0.09 : 53.0 / 3000.0 * q * q - 23.0 / 20.0 * q + 25.0);
}

Status EncodeOrThrow(const CKitImage& image, const EncodeOptions& options, std::vector<uint8_t>& out) {
  if (image.GetBpp() != 24) return Status::Fail(StatusCode::Refused, kRefusal);
  const uint32_t w = image.GetWidth(), h = image.GetHeight();
  const bool alpha = WritesAlpha(image);
  auto failed = [] { return Status::Fail(StatusCode::IoError, "JPEG XL encoding failed"); };
  std::unique_ptr<JxlEncoder, EncoderDeleter> enc(JxlEncoderCreate(nullptr));
  if (!enc) return Status::Fail(StatusCode::TooLarge, "Out of memory");

  JxlBasicInfo basic;
  JxlEncoderInitBasicInfo(&basic);
  basic.xsize = w;
  basic.ysize = h;
  basic.bits_per_sample = 8;
  basic.num_color_channels = 3;
  basic.num_extra_channels = alpha ? 1 : 0;
  basic.alpha_bits = alpha ? 8 : 0;
  basic.uses_original_profile = options.lossless ? JXL_TRUE : JXL_FALSE;
  const ImageMetadata* meta = options.metadata;
  const Bytes exif = meta ? ExifTiffBlock(meta->exif) : Bytes{};
  basic.orientation = static_cast<JxlOrientation>(ExifOrientation(exif));  // the same numbering
  if (JxlEncoderSetBasicInfo(enc.get(), &basic) != JXL_ENC_SUCCESS) return failed();

  if (meta && !meta->icc.empty()) {
    if (JxlEncoderSetICCProfile(enc.get(), meta->icc.data(), meta->icc.size()) != JXL_ENC_SUCCESS)
      return Status::Fail(StatusCode::IoError, "JPEG XL cannot store this colour profile");
  } else {
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
    if (JxlEncoderSetColorEncoding(enc.get(), &srgb) != JXL_ENC_SUCCESS) return failed();
  }
  const bool xmp = meta && !meta->xmp.empty();
  if (!exif.empty() || xmp) {
    if (JxlEncoderUseContainer(enc.get(), JXL_TRUE) != JXL_ENC_SUCCESS || JxlEncoderUseBoxes(enc.get()) != JXL_ENC_SUCCESS)
      return failed();
    if (!exif.empty()) {
      const std::vector<uint8_t> payload = ExifWithOffset(exif);
      if (JxlEncoderAddBox(enc.get(), "Exif", payload.data(), payload.size(), JXL_FALSE) != JXL_ENC_SUCCESS) return failed();
    }
    if (xmp && JxlEncoderAddBox(enc.get(), "xml ", meta->xmp.data(), meta->xmp.size(), JXL_FALSE) != JXL_ENC_SUCCESS)
      return failed();
    JxlEncoderCloseBoxes(enc.get());
  }

  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
  if (!settings) return Status::Fail(StatusCode::TooLarge, "Out of memory");
  const int effort = options.effort < 0 ? 7 : std::clamp(options.effort, 1, 9);
  if (JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, effort) != JXL_ENC_SUCCESS) return failed();
  const bool ok = options.lossless ? JxlEncoderSetFrameLossless(settings, JXL_TRUE) == JXL_ENC_SUCCESS
                                   : JxlEncoderSetFrameDistance(settings, DistanceFor(options.quality)) == JXL_ENC_SUCCESS;
  if (!ok) return failed();

  int channels = 0;
  PixelBuffer pixels = InterleaveRgb(image, channels);
  const JxlPixelFormat format{uint32_t(channels), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  if (JxlEncoderAddImageFrame(settings, &format, pixels.data(), pixels.size()) != JXL_ENC_SUCCESS) return failed();
  pixels = {};
  JxlEncoderCloseInput(enc.get());

  std::vector<uint8_t> bytes(64 << 10);
  uint8_t* next = bytes.data();
  size_t avail = bytes.size();
  for (;;) {
    const JxlEncoderStatus s = JxlEncoderProcessOutput(enc.get(), &next, &avail);
    if (s == JXL_ENC_SUCCESS) break;
    if (s != JXL_ENC_NEED_MORE_OUTPUT) return failed();
    const size_t used = size_t(next - bytes.data());
    bytes.resize(bytes.size() * 2);
    next = bytes.data() + used;
    avail = bytes.size() - used;
  }
  bytes.resize(size_t(next - bytes.data()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return Status::Ok();
}

Status Encode(const CKitImage& image, const EncodeOptions& options, std::vector<uint8_t>& out) {
  return GuardAllocation([&] { return EncodeOrThrow(image, options, out); });
}

}  // namespace

extern const Codec kJxlCodec{kTypeJxl, "JPEG XL", "jxl", kStoresExif | kStoresIcc | kStoresXmp | kQualityOption | kLosslessOption, Sniff, OpenReader<JxlReader>, Encode,
                             {kLayoutRgb24 | kLayoutAlpha, 0, 0, kRefusal}};

}  // namespace kit
