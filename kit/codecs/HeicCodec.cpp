// HEIC over libheif (HEVC decoding by libde265, encoding by x265): the primary picture of
// a HEIF file.
//
// Reading: the primary picture becomes 24 bits, with an alpha plane when it has an alpha
// item; libheif converts YCbCr and samples above 8 bits to 8-bit RGB, assembles grids and
// applies the file's crop, rotation and mirror properties, so the pixels come out upright
// and the orientation reported is 1. Asked to keep depth, a picture of 10 or 12 bits comes
// from libheif as RGB of its own depth, scaled here to RGB 48 (RGBA 64 with alpha), the
// file's depth as the significant bits. An EXIF block inside keeps its orientation tag as
// stored: HEIF readers follow the container's properties, never that tag, so it is not
// applied a second time.
//
// Writing: 24-bit images with their alpha plane, and RGB 48 and RGBA 64 at 10 bits when
// they came from no more than 10, else at 12 (x265's Main 12), handed to libheif as
// interleaved RGB of that depth; lossy at the quality given (4:2:0 below quality 90, 4:4:4
// from there on); EXIF, ICC and XMP are stored.
//
// libheif reports failures through the heif_error it returns and never throws through its
// C interface. The decoded planes, the decoder's frames and the RGB picture are charged
// to the memory budget before a decode; the encoder's working memory (the RGB and YCbCr
// pictures, x265's frame and analysis buffers) before the picture is copied in, and the
// file written while it is held. libheif sizes its buffers by what the coded
// streams and a grid declare, not by the picture's size: both are bounded here first.
#include <libheif/heif.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "kit/Bytes.h"
#include "kit/KitImage.h"
#include "kit/MemoryBudget.h"
#include "kit/codecs/Codecs.h"
#include "kit/codecs/DeepInterleaved.h"
#include "kit/codecs/EncoderMemory.h"
#include "kit/codecs/HeifBrands.h"
#include "kit/codecs/GreyOrRgb.h"
#include "kit/codecs/Interleaved.h"
#include "kit/codecs/Metadata.h"

namespace kit {
namespace {

constexpr const char* kRefusal = "HEIC can save only RGB images";
constexpr bool kLittleEndian = std::endian::native == std::endian::little;
// Metadata items above this size are not read (real EXIF and XMP stay far below).
constexpr size_t kMaxMetadataBytes = size_t(16) << 20;

struct ContextDeleter {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleDeleter {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageDeleter {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct EncoderDeleter {
  void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};
struct OptionsDeleter {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};

Status FromHeifError(const heif_error& e, const char* what) {
  if (e.code != heif_error_Ok && e.subcode == heif_suberror_Security_limit_exceeded)
    return Status::Fail(StatusCode::TooLarge, "HEIC image exceeds the limits");
  switch (e.code) {
    case heif_error_Ok: return Status::Ok();
    case heif_error_Invalid_input:
      if (e.subcode == heif_suberror_End_of_data) return Status::Fail(StatusCode::Truncated, "HEIC data ends early");
      return Status::Fail(StatusCode::Corrupt, what);
    case heif_error_Unsupported_filetype:
    case heif_error_Unsupported_feature: return Status::Fail(StatusCode::Unsupported, "Unsupported HEIC variant");
    case heif_error_Memory_allocation_error: return Status::Fail(StatusCode::TooLarge, "Not enough memory for the HEIC picture");
    default: return Status::Fail(StatusCode::Corrupt, what);
  }
}

bool Sniff(Bytes head) { return HeifFamilyOf(head) == HeifFamily::Heic; }

// --- the size the HEVC streams declare ------------------------------------------------
//
// libde265 decodes a picture at the size its sequence parameter set (SPS) declares, and
// libheif allocates for that size before it compares it with the container's: a file of a
// few hundred bytes can make it allocate gigabytes. So the SPS of every HEVC configuration
// (hvcC) in the container is read here, and its size checked before anything is decoded.

// Calls fn(content) for each box of the type directly inside area.
template <class F>
void ForEachBox(Bytes area, const char* type, F fn) {
  size_t pos = 0;
  // Every box takes at least 8 bytes, so the loop ends.
  while (pos + 8 <= area.size()) {
    ByteReader r(area.subspan(pos));
    uint64_t len = r.U32BE();
    r.Skip(4);
    size_t head = 8;
    if (len == 1) {
      len = uint64_t(r.U32BE()) << 32;
      len |= r.U32BE();
      head = 16;
    } else if (len == 0) {
      len = area.size() - pos;
    }
    if (!r.ok() || len < head || len > area.size() - pos) return;
    if (std::memcmp(area.data() + pos + 4, type, 4) == 0) fn(area.subspan(pos + head, size_t(len) - head));
    pos += size_t(len);
  }
}

class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t>& d) : d_(d) {}
  bool ok() const { return ok_; }
  uint32_t U(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (bit_ >= d_.size() * 8) {
        ok_ = false;
        return 0;
      }
      v = v << 1 | ((d_[bit_ / 8] >> (7 - bit_ % 8)) & 1);
      ++bit_;
    }
    return v;
  }
  void Skip(size_t n) {
    bit_ += n;
    if (bit_ > d_.size() * 8) ok_ = false;
  }
  // Exp-Golomb code.
  uint32_t Ue() {
    int zeros = 0;
    while (ok_ && U(1) == 0)
      if (++zeros > 31) ok_ = false;
    return ok_ ? (uint32_t(1) << zeros) - 1 + U(zeros) : 0;
  }

 private:
  const std::vector<uint8_t>& d_;
  size_t bit_ = 0;
  bool ok_ = true;
};

// The picture size of an SPS NAL unit (header included); 0 x 0 when it does not read.
void SpsSize(Bytes nal, uint64_t& w, uint64_t& h) {
  w = h = 0;
  // The payload without its emulation-prevention bytes (0x03 after two zero bytes).
  std::vector<uint8_t> rbsp;
  for (size_t i = 2, zeros = 0; i < nal.size() && rbsp.size() < 256; ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(nal[i]);
  }
  BitReader b(rbsp);
  b.Skip(4);  // video parameter set id
  const uint32_t subLayers = b.U(3);
  b.Skip(1 + 96);  // nesting flag, general profile, tier and level
  bool profile[8] = {}, level[8] = {};
  for (uint32_t i = 0; i < subLayers; ++i) profile[i] = b.U(1), level[i] = b.U(1);
  if (subLayers > 0) b.Skip(2 * (8 - subLayers));
  for (uint32_t i = 0; i < subLayers; ++i) b.Skip((profile[i] ? 88 : 0) + (level[i] ? 8 : 0));
  b.Ue();  // sequence parameter set id
  if (b.Ue() == 3) b.Skip(1);  // chroma format 4:4:4: separate colour planes
  const uint32_t width = b.Ue(), height = b.Ue();
  if (b.ok()) w = width, h = height;
}

// The largest picture any SPS of the file's HEVC configurations declares.
void LargestHevcPicture(Bytes file, uint64_t& w, uint64_t& h) {
  w = h = 0;
  ForEachBox(file, "meta", [&](Bytes meta) {
    if (meta.size() < 4) return;
    ForEachBox(meta.subspan(4), "iprp", [&](Bytes iprp) {
      ForEachBox(iprp, "ipco", [&](Bytes ipco) {
        ForEachBox(ipco, "hvcC", [&](Bytes hvcc) {
          ByteReader r(hvcc);
          r.Skip(22);
          const uint32_t arrays = r.U8();
          for (uint32_t a = 0; a < arrays && r.ok(); ++a) {
            const uint32_t type = r.U8() & 0x3F;
            const uint32_t count = r.U16BE();
            for (uint32_t n = 0; n < count && r.ok(); ++n) {
              const Bytes nal = r.Take(r.U16BE());
              if (type != 33 || !r.ok()) continue;  // 33: SPS
              uint64_t sw = 0, sh = 0;
              SpsSize(nal, sw, sh);
              if (sw * sh > w * h) w = sw, h = sh;
            }
          }
        });
      });
    });
  });
}

class HeicReader final : public ImageReader {
 public:
  HeicReader(Bytes data, const ReadRequest& request) : data_(data), request_(request) {}

  Status Open() {
    if (!Sniff(data_.first(std::min(data_.size(), kSniffBytes)))) return Status::Fail(StatusCode::BadSignature, "Not a HEIC file");
    context_.reset(heif_context_alloc());
    if (!context_) return Status::Fail(StatusCode::TooLarge, "Out of memory");
    // Batch jobs run side by side: the grid tiles of one picture decode on this thread.
    heif_context_set_max_decoding_threads(context_.get(), 0);
    Status st = FromHeifError(heif_context_read_from_memory_without_copy(context_.get(), data_.data(), data_.size(), nullptr),
                              "Invalid HEIC header");
    if (!st.ok()) return st.code == StatusCode::Corrupt ? Status::Fail(StatusCode::BadHeader, st.message) : st;
    heif_image_handle* handle = nullptr;
    st = FromHeifError(heif_context_get_primary_image_handle(context_.get(), &handle), "HEIC file has no primary picture");
    handle_.reset(handle);
    if (!st.ok()) return st;
    const int w = heif_image_handle_get_width(handle), h = heif_image_handle_get_height(handle);
    if (w <= 0 || h <= 0) return Status::Fail(StatusCode::BadHeader, "Invalid image size");
    info_.width = uint32_t(w);
    info_.height = uint32_t(h);
    info_.alpha = heif_image_handle_has_alpha_channel(handle) != 0;
    const int luma = heif_image_handle_get_luma_bits_per_pixel(handle);
    info_.sampleBits = luma > 8 && luma <= 16 ? uint32_t(luma) : 8;
    deep_ = request_.keepDepth && info_.sampleBits > 8;
    info_.bpp = deep_ ? (info_.alpha ? 64 : 48) : 24;
    LargestHevcPicture(data_, hevcWidth_, hevcHeight_);
    // A grid declares its own output size, which libheif allocates before comparing it
    // with the picture's. Coded pictures are a little larger than the picture (padded to
    // whole coding blocks, cropped after), so anything up to twice its size is let through.
    const uint64_t side = 2 * uint64_t(std::max(info_.width, info_.height)) + 256;
    heif_context_set_maximum_image_size_limit(context_.get(), int(std::min<uint64_t>(side, INT32_MAX)));
    return Status::Ok();
  }

  const ImageInfo& Info() const override { return info_; }

  Status Metadata(ImageMetadata& out) override {
    out = {};
    const Status st = GuardAllocation([&] {
      std::vector<uint8_t> exif = Block("Exif", nullptr);
      const Bytes tiff = ExifAfterOffset(exif);
      out.exif.assign(tiff.begin(), tiff.end());
      out.xmp = Block("mime", "application/rdf+xml");
      const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle_.get());
      const size_t size = heif_image_handle_get_raw_color_profile_size(handle_.get());
      if ((type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) && size > 0 &&
          size <= kMaxMetadataBytes) {
        out.icc.resize(size);
        if (heif_image_handle_get_raw_color_profile(handle_.get(), out.icc.data()).code != heif_error_Ok) out.icc.clear();
      }
      return Status::Ok();
    });
    if (!st.ok()) out = {};
    return st;
  }

  Status ReadFrame(int k, CKitImage& image) override {
    image.Destroy();
    if (k != 0) return Status::Fail(StatusCode::BadFrame, "HEIC has a single frame");
    if (Cancelled(request_)) return CancelledStatus();
    // A deep picture's alpha is inside its pixels.
    Status st = CheckDecodeSize(info_.width, info_.height, info_.bpp, info_.alpha && !deep_, WorkingBytes(), request_.maxPixelBytes);
    if (!st.ok()) return st;
    // The coded pictures (a grid's tiles, the alpha picture) are decoded one at a time.
    if (hevcWidth_ && hevcHeight_) {
      st = CheckImageSize(hevcWidth_, hevcHeight_, 24, request_.maxPixelBytes);
      if (!st.ok()) return st;
    }
    st = GuardAllocation([&] { return Decode(image); });
    if (!st.ok()) image.Destroy();
    return st;
  }

 private:
  // The first metadata item of the type (and content type), as stored.
  std::vector<uint8_t> Block(const char* type, const char* contentType) {
    heif_item_id ids[16];
    const int n = heif_image_handle_get_list_of_metadata_block_IDs(handle_.get(), type, ids, 16);
    for (int i = 0; i < n; ++i) {
      const char* content = heif_image_handle_get_metadata_content_type(handle_.get(), ids[i]);
      if (contentType && (!content || std::strcmp(content, contentType) != 0)) continue;
      const size_t size = heif_image_handle_get_metadata_size(handle_.get(), ids[i]);
      if (size == 0 || size > kMaxMetadataBytes) continue;
      std::vector<uint8_t> block(size);
      if (heif_image_handle_get_metadata(handle_.get(), ids[i], block.data()).code == heif_error_Ok) return block;
    }
    return {};
  }

  // Three planes of samples for the picture and as many for the decoder's frames, the alpha
  // picture, and the RGB picture libheif converts to (of 16-bit samples for a deep one).
  uint64_t WorkingBytes() const {
    const uint64_t sampleBytes = info_.sampleBits > 8 ? 2 : 1;
    const uint64_t pixels = std::max(uint64_t(info_.width) * info_.height, hevcWidth_ * hevcHeight_);
    return pixels * (6 * sampleBytes + (info_.alpha ? 2 * sampleBytes : 0) + (deep_ ? 8 : 4));
  }

  Status Decode(CKitImage& image) {
    BudgetCharge working;
    Status st = ChargeWorkingMemory(WorkingBytes(), working);
    if (!st.ok()) return st;

    std::unique_ptr<heif_decoding_options, OptionsDeleter> options(heif_decoding_options_alloc());
    if (!options) return Status::Fail(StatusCode::TooLarge, "Out of memory");
    // A deep picture comes as 16-bit samples of the file's depth in the machine's order.
    options->convert_hdr_to_8bit = deep_ ? 0 : 1;
    const heif_chroma chroma = !deep_ ? (info_.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB)
        : kLittleEndian ? (info_.alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                        : (info_.alpha ? heif_chroma_interleaved_RRGGBBAA_BE : heif_chroma_interleaved_RRGGBB_BE);
    heif_image* decoded = nullptr;
    // The decoder decodes the picture in one call: the flag is looked at on both sides.
    const heif_error e = heif_decode_image(handle_.get(), &decoded, heif_colorspace_RGB, chroma, options.get());
    std::unique_ptr<heif_image, ImageDeleter> picture(decoded);
    if (Cancelled(request_)) return CancelledStatus();
    st = FromHeifError(e, "Corrupt HEIC data");
    if (!st.ok()) return st;
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(picture.get(), heif_channel_interleaved, &stride);
    const int w = heif_image_get_width(picture.get(), heif_channel_interleaved);
    const int h = heif_image_get_height(picture.get(), heif_channel_interleaved);
    if (!plane || stride <= 0 || w <= 0 || h <= 0) return Status::Fail(StatusCode::Corrupt, "Corrupt HEIC data");
    // The header's size is what the facts said; a picture that decodes otherwise is damaged.
    if (uint32_t(w) != info_.width || uint32_t(h) != info_.height)
      return Status::Fail(StatusCode::Corrupt, "HEIC picture size differs from the header");
    const int channels = info_.alpha ? 4 : 3;
    if (deep_) {
      const int bits = heif_image_get_bits_per_pixel_range(picture.get(), heif_channel_interleaved);
      if (bits <= 8 || bits > 16) return Status::Fail(StatusCode::Corrupt, "Corrupt HEIC data");
      const Interleaved16 rows{reinterpret_cast<const uint16_t*>(plane), size_t(stride), info_.width, info_.height,
                               channels, false, uint32_t(bits)};
      return StoreInterleaved16(rows, info_.alpha, kTypeHeic, request_, image);
    }
    const Interleaved rows{plane, size_t(stride), info_.width, info_.height, channels, false};
    return StoreInterleaved(rows, info_.alpha, kTypeHeic, request_, image);
  }

  Bytes data_;
  ReadRequest request_;
  ImageInfo info_;
  std::unique_ptr<heif_context, ContextDeleter> context_;
  std::unique_ptr<heif_image_handle, HandleDeleter> handle_;
  uint64_t hevcWidth_ = 0, hevcHeight_ = 0;  // the largest coded picture
  bool deep_ = false;  // asked to keep depth, and the file has more than 8 bits
};

// --- writing ------------------------------------------------------------------------------

heif_error Append(heif_context*, const void* data, size_t size, void* user) {
  auto* out = static_cast<std::vector<uint8_t>*>(user);
  try {
    const auto* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + size);
  } catch (...) {
    return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "Out of memory"};
  }
  return {heif_error_Ok, heif_suberror_Unspecified, ""};
}

Status EncodeFailure(const heif_error& e) {
  if (e.code == heif_error_Memory_allocation_error) return Status::Fail(StatusCode::TooLarge, "Not enough memory to encode the HEIC picture");
  return Status::Fail(StatusCode::IoError, std::string("HEIC encoding failed: ") + (e.message ? e.message : ""));
}

// x265 as set below (one frame thread, a pool of kX265Threads), what one encode takes
// beyond the picture (peak resident memory less a run writing PNM, photos of 1, 6 and
// 24 MP): 4:4:4 (quality 90) 46, 177 and 616 MiB; 4:2:0 (quality 50) 32, 112 and 395 MiB.
// With x265's own choice (a worker per core, frame threads by the core count) 4:4:4 took
// 72, 204 and 646 MiB on 15 cores, about 2 MiB a worker. The alpha plane is a second,
// monochrome encode: estimated as about half a 4:2:0 one.
constexpr EncoderWorkingMemory kX265Of444{32, 26};
constexpr EncoderWorkingMemory kX265Of420{20, 16.5};
constexpr EncoderWorkingMemory kX265OfAlpha{10, 8};
// A still picture is one frame: more frame threads only add their buffers. The pool's
// workers share the rows of the one frame (wavefront), so their number leaves the output
// as it is (the same bytes with 1, 4 or 15 workers); four keep a lone encode fast while
// the run's jobs fill the other cores.
constexpr const char* kX265Threads = "4";

// Above 8 bits x265 works on 16-bit samples: the part of its memory that scales with the
// picture grows by this much. Measured the same way on photos of 1, 6 and 24 MP at 10 bits
// against the same pictures at 8: 4:4:4 47, 198 and 739 MiB (8 bits 38, 157 and 580);
// 4:2:0 32 and 122 MiB at 1 and 6 MP (28 and 105).
constexpr double kX265DeepFactor = 1.3;

// The depth HEVC stores a picture at: a deep one at 10 bits when it came from no more,
// else at 12 (the Main 12 profile, which x265 writes), an 8-bit one at 8.
int HevcDepthOf(const CKitImage& image) {
  if (!image.IsDeep()) return 8;
  return image.GetSignificantBits() <= 10 ? 10 : 12;
}

// Rows of a deep image as samples of the depth, little-endian, into the plane.
void StoreDeepRows(const CKitImage& image, int depth, uint8_t* plane, size_t stride) {
  const uint32_t n = image.GetWidth() * DeepChannels(image.GetBpp());
  for (uint32_t y = 0; y < image.GetHeight(); ++y) {
    const uint16_t* s = image.DeepRow(y);
    uint8_t* d = plane + size_t(y) * stride;
    for (uint32_t i = 0; i < n; ++i, d += 2) {
      const uint16_t v = ScaleFrom16(s[i], uint32_t(depth));
      d[0] = uint8_t(v), d[1] = uint8_t(v >> 8);
    }
  }
}

// Rows of a 24-bit image as red-green-blue (with alpha: and alpha) samples into the plane.
void StoreRows(const CKitImage& image, bool alpha, uint8_t* plane, size_t stride) {
  const uint32_t w = image.GetWidth();
  std::vector<uint8_t> a(alpha ? w : 0);
  for (uint32_t y = 0; y < image.GetHeight(); ++y) {
    const uint8_t* s = image.GetRow(y);
    uint8_t* d = plane + size_t(y) * stride;
    if (!alpha) {
      SwapRedBlueInto(s, w, d);
      continue;
    }
    AlphaRowInto(image, y, a.data());
    for (uint32_t x = 0; x < w; ++x, s += 3, d += 4) d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = a[x];
  }
}

Status EncodeOrThrow(const CKitImage& image, const EncodeOptions& options, ByteSink& out) {
  const uint32_t bpp = image.GetBpp();
  if (bpp != 24 && bpp != 48 && bpp != 64) return Status::Fail(StatusCode::Refused, kRefusal);
  const uint32_t w = image.GetWidth(), h = image.GetHeight();
  const bool alpha = image.IsDeep() ? bpp == 64 : WritesAlpha(image);
  const int depth = HevcDepthOf(image);
  const int quality = std::clamp(options.quality, 0, 100);
  const EncoderWorkingMemory colour = quality >= 90 ? kX265Of444 : kX265Of420;
  const EncoderWorkingMemory all = alpha ? colour + kX265OfAlpha : colour;
  BudgetCharge working, held;
  const Status charged = ChargeEncoder(depth > 8 ? all.PerPixelTimes(kX265DeepFactor) : all, w, h, working);
  if (!charged.ok()) return charged;
  const heif_chroma chroma = depth == 8 ? (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB)
                                        : (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE);
  heif_image* raw = nullptr;
  heif_error e = heif_image_create(int(w), int(h), heif_colorspace_RGB, chroma, &raw);
  std::unique_ptr<heif_image, ImageDeleter> picture(raw);
  if (e.code != heif_error_Ok) return EncodeFailure(e);
  e = heif_image_add_plane(picture.get(), heif_channel_interleaved, int(w), int(h), depth);
  if (e.code != heif_error_Ok) return EncodeFailure(e);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(picture.get(), heif_channel_interleaved, &stride);
  if (!plane) return Status::Fail(StatusCode::TooLarge, "Out of memory");
  if (depth > 8)
    StoreDeepRows(image, depth, plane, size_t(stride));
  else
    StoreRows(image, alpha, plane, size_t(stride));
  const ImageMetadata* meta = options.metadata;
  if (meta && !meta->icc.empty()) {
    e = heif_image_set_raw_color_profile(picture.get(), "prof", meta->icc.data(), meta->icc.size());
    if (e.code != heif_error_Ok) return EncodeFailure(e);
  }

  std::unique_ptr<heif_context, ContextDeleter> context(heif_context_alloc());
  if (!context) return Status::Fail(StatusCode::TooLarge, "Out of memory");
  heif_encoder* rawEncoder = nullptr;
  e = heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder);
  std::unique_ptr<heif_encoder, EncoderDeleter> encoder(rawEncoder);
  if (e.code != heif_error_Ok) return EncodeFailure(e);
  heif_encoder_set_lossy_quality(encoder.get(), quality);
  heif_encoder_set_logging_level(encoder.get(), 0);
  heif_encoder_set_parameter_string(encoder.get(), "chroma", quality >= 90 ? "444" : "420");
  heif_encoder_set_parameter_string(encoder.get(), "x265:frame-threads", "1");
  heif_encoder_set_parameter_string(encoder.get(), "x265:pools", kX265Threads);
  heif_image_handle* rawHandle = nullptr;
  if (options.pixelsTaken) options.pixelsTaken();
  e = heif_context_encode_image(context.get(), picture.get(), encoder.get(), nullptr, &rawHandle);
  std::unique_ptr<heif_image_handle, HandleDeleter> handle(rawHandle);
  if (e.code != heif_error_Ok) return EncodeFailure(e);
  if (meta) {
    const Bytes exif = ExifTiffBlock(meta->exif);
    // libheif puts the offset to the TIFF header in front itself.
    if (!exif.empty()) e = heif_context_add_exif_metadata(context.get(), handle.get(), exif.data(), int(exif.size()));
    if (e.code == heif_error_Ok && !meta->xmp.empty())
      e = heif_context_add_XMP_metadata(context.get(), handle.get(), meta->xmp.data(), int(meta->xmp.size()));
    if (e.code != heif_error_Ok) return EncodeFailure(e);
  }
  std::vector<uint8_t> bytes;
  heif_writer writer{1, Append};
  e = heif_context_write(context.get(), &writer, &bytes);
  if (e.code != heif_error_Ok) return EncodeFailure(e);
  handle.reset();
  encoder.reset();
  picture.reset();
  context.reset();
  const Status st = HoldOutput(bytes.capacity(), held, working);
  if (!st.ok()) return st;
  return out.Write(bytes.data(), bytes.size()) ? Status::Ok() : out.status();
}

Status Encode(const CKitImage& image, const EncodeOptions& options, ByteSink& out) {
  return GuardAllocation([&] { return EncodeOrThrow(image, options, out); });
}

}  // namespace

extern const Codec kHeicCodec{kTypeHeic, "HEIC", "heic heif hif", kStoresExif | kStoresIcc | kStoresXmp | kQualityOption, Sniff, OpenReader<HeicReader>, Encode,
                              {kLayoutRgb24 | kLayoutAlpha | kLayoutRgb48 | kLayoutRgba64, 0, 0, kRefusal}};

}  // namespace kit
