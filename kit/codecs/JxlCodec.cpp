// JPEG XL over libjxl: bare code streams and container files, stills and animations.
//
// Animations: open counts the displayed frames from their headers (a pass of frame events
// that skips the pixels, up to kMaxFrames) and keeps each one's duration in ms; the loop
// count is the animation header's. libjxl coalesces, so frame k comes out composed onto the
// canvas, with its duration as the image's frame delay. A still picture has no frames (0)
// as before.
//
// Reading: one colour channel becomes 8-bit grey, three become 24 bits; an alpha channel
// becomes the alpha plane. libjxl renders any bit depth to 8-bit samples. Asked to keep the
// depth, a file of more than 8 bits per sample is rendered to 16-bit samples instead (libjxl
// scales them to the full range): grey without alpha as grey 16, colour as RGB 48, and
// anything with alpha as RGBA 64 (libjxl widens grey to colour), with the file's bits per
// sample as the significant bits. libjxl applies the orientation of the code stream while
// it renders, so the pixels come out upright and the orientation reported is 1 (an EXIF
// box keeps its tag as stored; the code stream's orientation is the one that counts, and it
// has been applied once). The header facts give the upright size. Metadata: the "Exif" box (its 4-byte offset removed) and the
// "xml " box, decompressed where stored as "brob", and the profile of the rendered pixels
// (none for sRGB).
//
// Writing: 24-bit images with their alpha plane, and the deep layouts as 16-bit samples
// whose bits per sample in the header are the picture's significant bits (grey 16 as one
// channel), lossy (the quality mapped onto libjxl's distance as other converters map it) or
// lossless, which keeps a deep picture exactly; effort 0..9 maps onto libjxl's 1..9.
// EXIF and XMP go into boxes, ICC into the code stream; the EXIF orientation is written
// into the code stream too, as libjxl asks that the two agree.
//
// One decoder reads the file: open runs it to the basic information, and the metadata and
// the first frame go on from there (JxlReader says how). Animation frames are read by a
// pass of their own that goes on to frame k + 1 after frame k; any other frame starts one,
// which skips the frames before it.
//
// The frame writer (JxlFrameWriter) writes an animation in milliseconds through one
// encoder, with the single encoder's settings and metadata.
//
// libjxl reports failures through return values and never throws through its C
// interface. It renders the frame in 32-bit float planes before converting: those are
// charged to the memory budget before the pixels are decoded. The encoder's working memory
// is charged before the pixels are handed to it, and the code stream while it is held.
#include <jxl/decode.h>
#include <jxl/encode.h>

#include <algorithm>
#include <cstring>
#include <memory>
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

// The events of the pass that reads the header, the metadata and the frame; the events of a
// pass for the pixels alone; of a pass for the metadata alone.
constexpr int kAllEvents = JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_BOX | JXL_DEC_FULL_IMAGE;
constexpr int kPixelEvents = JXL_DEC_FULL_IMAGE;
constexpr int kMetadataEvents = JXL_DEC_COLOR_ENCODING | JXL_DEC_BOX;

bool IsType(Bytes type, const char* name) { return type.size() == 4 && std::memcmp(type.data(), name, 4) == 0; }

// Where the last box lies that can hold the EXIF block or the XMP packet (itself, or
// compressed in a "brob" box), counting every box from the signature box on as the decoder
// reports them: -1 when there is none, false when the boxes do not walk to the end of the
// file. The headers alone are read: this only tells the metadata when it has all there is.
bool FindLastMetadataBox(Bytes file, int& last) {
  last = -1;
  size_t pos = 0;
  // Every box takes at least 8 bytes, so the loop ends.
  for (int index = 0; pos < file.size(); ++index) {
    ByteReader r(file.subspan(pos));
    uint64_t size = r.U32BE();
    Bytes type = r.Take(4);
    uint64_t head = 8;
    if (size == 1) {
      size = uint64_t(r.U32BE()) << 32;
      size |= r.U32BE();
      head = 16;
    } else if (size == 0) {
      size = file.size() - pos;
    }
    if (!r.ok() || size < head || size > file.size() - pos) return false;
    if (IsType(type, "brob")) type = size >= head + 4 ? r.Take(4) : Bytes{};
    if (IsType(type, "Exif") || IsType(type, "xml ")) last = index;
    pos += size_t(size);
  }
  return true;
}

// One decoder serves the whole file. Open runs it to the basic information; the metadata
// and the first frame go on from there, in whichever order they are asked: the profile
// comes with the colour encoding, and the boxes as the decoder passes them. Metadata asked
// before the pixels stops at the frame when the boxes before it were all there is (as
// writers place them); when boxes follow the frame, it skips the frame to reach them, and
// the pixels are then read by a pass of their own. So is a frame read again, or after
// damage: a pass over the file for the pixels alone (or the metadata alone), with the same
// decoder.
class JxlReader final : public ImageReader {
 public:
  JxlReader(Bytes data, const ReadRequest& request) : data_(data), request_(request) {}

  Status Open() {
    if (!Sniff(data_.first(std::min(data_.size(), kSniffBytes)))) return Status::Fail(StatusCode::BadSignature, "Not a JPEG XL file");
    dec_.reset(JxlDecoderCreate(nullptr));
    if (!dec_) return Status::Fail(StatusCode::TooLarge, "Out of memory");
    if (JxlDecoderSetDecompressBoxes(dec_.get(), JXL_TRUE) != JXL_DEC_SUCCESS)
      return Status::Fail(StatusCode::Internal, "JPEG XL decoder set-up failed");
    const bool container = data_.size() >= 12 && std::memcmp(data_.data(), kContainerSignature, 12) == 0;
    boxesKnown_ = !container || FindLastMetadataBox(data_, lastBox_);
    Status st = GuardAllocation([&] { return ReadHeader(); });
    if (!st.ok()) return st;
    // Orientations 5..8 turn the picture on its side.
    const bool sideways = basic_.orientation >= JXL_ORIENT_TRANSPOSE;
    info_.width = sideways ? basic_.ysize : basic_.xsize;
    info_.height = sideways ? basic_.xsize : basic_.ysize;
    if (info_.width == 0 || info_.height == 0) return Status::Fail(StatusCode::BadHeader, "Invalid image size");
    grey_ = basic_.num_color_channels == 1;
    info_.alpha = basic_.alpha_bits > 0;
    info_.sampleBits = basic_.bits_per_sample;
    deep_ = request_.keepDepth && basic_.bits_per_sample > 8;
    info_.bpp = deep_ ? (info_.alpha ? 64 : grey_ ? 16 : 48) : grey_ ? 8 : 24;
    return basic_.have_animation ? CountFrames() : Status::Ok();
  }

  const ImageInfo& Info() const override { return info_; }

  Status Metadata(ImageMetadata& out) override {
    out = {};
    Status st;
    try {
      st = metadataDone_ ? Status::Ok() : CollectMetadata();
      if (st.ok()) {
        out.icc = icc_;
        out.xmp = xmp_;
        const Bytes tiff = ExifAfterOffset(exif_);
        out.exif.assign(tiff.begin(), tiff.end());
      }
    } catch (const std::bad_alloc&) {
      Break();
      st = AllocationFailureStatus();
    }
    if (!st.ok()) out = {};
    return st;
  }

  Status ReadFrame(int k, CKitImage& image) override {
    image.Destroy();
    if (!basic_.have_animation && k != 0) return Status::Fail(StatusCode::BadFrame, "JPEG XL has a single frame");
    if (k >= kMaxFrames) return FrameBeyondCap(k);
    if (k < 0 || k >= std::max(info_.frames, 1)) return Status::Fail(StatusCode::BadFrame, "JPEG XL frame index outside the file");
    if (Cancelled(request_)) return CancelledStatus();
    // With an alpha plane, the decoded four-channel rows are held beside the picture too.
    const bool plane = info_.alpha && !deep_;
    const uint64_t rows = plane ? uint64_t(info_.width) * info_.height * 4 : 0;
    Status st = CheckDecodeSize(info_.width, info_.height, info_.bpp, plane, WorkingBytes() + rows,
                                request_.maxPixelBytes);
    if (!st.ok()) return st;
    try {
      st = Decode(k, image);
    } catch (const std::bad_alloc&) {
      st = AllocationFailureStatus();
    }
    if (!st.ok()) {
      // Wherever the decoder stopped, the next read starts a pass of its own.
      Break();
      image.Destroy();
      return st;
    }
    if (basic_.have_animation) {
      image.SetNumFrames(info_.frames);
      image.SetFrameDelay(delays_[size_t(k)]);
    }
    return st;
  }

 private:
  // Where the decoder stands.
  enum class At {
    Start,   // a pass has begun
    Header,  // after the basic information
    Frame,   // the first frame's header is read; it waits for the pixel buffer
    Past,    // the first frame is decoded or skipped
    End,     // the pass is over (done, damaged, given up)
  };

  // Begins a pass over the file from its start, subscribed to events.
  Status Start(int events) {
    JxlDecoderRewind(dec_.get());
    box_ = nullptr;
    boxFailed_ = false;
    boxEvents_ = 0;
    events_ = events;
    at_ = At::Start;
    passFrame_ = 0;
    if (JxlDecoderSubscribeEvents(dec_.get(), events) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(dec_.get(), data_.data(), data_.size()) != JXL_DEC_SUCCESS)
      return Status::Fail(StatusCode::Internal, "JPEG XL decoder set-up failed");
    JxlDecoderCloseInput(dec_.get());
    return Status::Ok();
  }

  Status ReadHeader() {
    Status st = Start(kAllEvents);
    if (!st.ok()) return st;
    JxlDecoderStatus s = Pump();
    if (s != JXL_DEC_BASIC_INFO && boxFailed_) {
      // A metadata box the decoder cannot read (a damaged compressed one) comes before the
      // header: the header is read without the boxes, and the metadata by a pass of its own.
      st = Start(JXL_DEC_BASIC_INFO | kPixelEvents);
      if (!st.ok()) return st;
      s = Pump();
    }
    if (s != JXL_DEC_BASIC_INFO) {
      st = Failure(s);
      return st.code == StatusCode::Corrupt ? Status::Fail(StatusCode::BadHeader, "Invalid JPEG XL header") : st;
    }
    if (JxlDecoderGetBasicInfo(dec_.get(), &basic_) != JXL_DEC_SUCCESS) return Status::Fail(StatusCode::BadHeader, "Invalid JPEG XL header");
    at_ = At::Header;
    return Status::Ok();
  }

  // The frames of an animation and how long each shows, from their headers alone (a pass
  // of frame events, whose pixels the decoder skips), up to kMaxFrames. The decoder
  // coalesces: it reports the displayed frames, each composed onto the canvas.
  Status CountFrames() {
    info_.loopCount = int(std::min<uint32_t>(basic_.animation.num_loops, 1u << 30));
    const uint64_t num = std::max<uint32_t>(basic_.animation.tps_numerator, 1);
    const uint64_t den = basic_.animation.tps_denominator;
    Status st = Start(JXL_DEC_FRAME);
    if (!st.ok()) return st;
    for (;;) {
      const JxlDecoderStatus s = JxlDecoderProcessInput(dec_.get());
      if (s == JXL_DEC_SUCCESS) break;
      if (s != JXL_DEC_FRAME) {
        at_ = At::End;
        return Failure(s);
      }
      if (delays_.size() == size_t(kMaxFrames)) {
        info_.moreFrames = true;
        break;
      }
      JxlFrameHeader header;
      if (JxlDecoderGetFrameHeader(dec_.get(), &header) != JXL_DEC_SUCCESS) return Failure(JXL_DEC_ERROR);
      delays_.push_back(uint32_t(std::min<uint64_t>(uint64_t(header.duration) * 1000 * den / num, UINT32_MAX)));
    }
    at_ = At::End;
    if (delays_.empty()) return Status::Fail(StatusCode::Corrupt, "JPEG XL animation has no frames");
    info_.frames = int(delays_.size());
    return Status::Ok();
  }

  // Runs the decoder to its next event other than the profile and the boxes, which are
  // kept on the way. A box it fails in ends the metadata there, as damaged data does.
  JxlDecoderStatus Pump() {
    for (;;) {
      const JxlDecoderStatus s = JxlDecoderProcessInput(dec_.get());
      if (s == JXL_DEC_COLOR_ENCODING) {
        icc_ = PixelProfile(dec_.get());
        profileSeen_ = true;
      } else if (s == JXL_DEC_BOX) {
        FinishBox();
        ++boxEvents_;
        StartBox();
      } else if (s == JXL_DEC_BOX_NEED_MORE_OUTPUT && box_) {
        GrowBox();
      } else {
        const bool ended = s == JXL_DEC_SUCCESS || s == JXL_DEC_ERROR || s == JXL_DEC_NEED_MORE_INPUT;
        boxFailed_ = box_ && s != JXL_DEC_SUCCESS;
        // A box is complete at the next box or at the end; damage keeps what was read.
        if (ended || box_) FinishBox();
        return s;
      }
    }
  }

  void StartBox() {
    if (metadataDone_) return;
    JxlBoxType type;
    if (JxlDecoderGetBoxType(dec_.get(), type, JXL_TRUE) != JXL_DEC_SUCCESS) return;
    if (std::memcmp(type, "Exif", 4) == 0 && exif_.empty())
      box_ = &exif_;
    else if (std::memcmp(type, "xml ", 4) == 0 && xmp_.empty())
      box_ = &xmp_;
    if (box_) {
      box_->resize(4096);
      JxlDecoderSetBoxBuffer(dec_.get(), box_->data(), box_->size());
    }
  }

  void GrowBox() {
    const size_t filled = box_->size() - JxlDecoderReleaseBoxBuffer(dec_.get());
    if (box_->size() >= kMaxBoxBytes) {
      // Too large to be real metadata: dropped.
      box_->clear();
      box_ = nullptr;
      return;
    }
    box_->resize(std::min(box_->size() * 2, kMaxBoxBytes));
    JxlDecoderSetBoxBuffer(dec_.get(), box_->data() + filled, box_->size() - filled);
  }

  void FinishBox() {
    if (!box_) return;
    box_->resize(box_->size() - JxlDecoderReleaseBoxBuffer(dec_.get()));
    box_ = nullptr;
  }

  // After a failure (a failed allocation above all) nothing is known of where the decoder
  // stands.
  void Break() {
    if (box_) JxlDecoderReleaseBoxBuffer(dec_.get());
    box_ = nullptr;
    at_ = At::End;
  }

  // Whether the pass has brought the profile and every box that can hold metadata.
  bool MetadataSeen() const {
    return profileSeen_ && boxesKnown_ && (lastBox_ < 0 || boxEvents_ >= lastBox_ + 2);
  }

  Status CollectMetadata() {
    bool ownPass = false;
    while (!MetadataSeen()) {
      // A pass that ended early, or that leaves the profile or the boxes out, cannot bring
      // the metadata: a pass for the metadata alone, read as a decoder of its own reads it.
      if (at_ == At::End || (events_ & kMetadataEvents) != kMetadataEvents) {
        if (ownPass) break;
        Status st = Start(kMetadataEvents);
        if (!st.ok()) return st;
        exif_.clear();
        xmp_.clear();
        icc_.clear();
        profileSeen_ = false;
        ownPass = true;
      }
      if (at_ == At::Frame) {
        // Boxes follow the first frame: it is skipped to reach them.
        at_ = JxlDecoderSkipCurrentFrame(dec_.get()) == JXL_DEC_SUCCESS ? At::Past : At::End;
        continue;
      }
      const JxlDecoderStatus s = Pump();
      if (s == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
        if (at_ == At::Header)
          at_ = At::Frame;
        else if (JxlDecoderSkipCurrentFrame(dec_.get()) != JXL_DEC_SUCCESS)
          at_ = At::End;
      } else if (s == JXL_DEC_SUCCESS) {
        at_ = At::End;
        break;
      } else if (s != JXL_DEC_BASIC_INFO && s != JXL_DEC_FULL_IMAGE) {
        // Damaged data: what the metadata's own pass reads up to it.
        at_ = At::End;
        if (ownPass) break;
      }
    }
    metadataDone_ = true;
    return Status::Ok();
  }

  // The library's own frame: every channel as 32-bit floats.
  uint64_t WorkingBytes() const {
    const uint64_t planes = basic_.num_color_channels + basic_.num_extra_channels;
    return uint64_t(basic_.xsize) * basic_.ysize * planes * sizeof(float);
  }

  Status Decode(int k, CKitImage& image) {
    BudgetCharge working;
    Status st = ChargeWorkingMemory(WorkingBytes(), working);
    if (!st.ok()) return st;
    if (basic_.have_animation) {
      // A pass of animation frames that has just read frame k - 1 goes on; any other frame
      // starts one, which skips the frames before k.
      if (at_ != At::Past || (events_ & JXL_DEC_FRAME) == 0 || passFrame_ != k) {
        st = Start(kPixelEvents | JXL_DEC_FRAME);
        if (!st.ok()) return st;
        if (k > 0) JxlDecoderSkipFrames(dec_.get(), size_t(k));
        passFrame_ = k;
      }
      at_ = At::Start;
    } else if (at_ != At::Header && at_ != At::Frame) {
      // The pass that read the header goes on to the frame; anything else reads it afresh.
      st = Start(kPixelEvents);
      if (!st.ok()) return st;
    }

    const uint32_t w = info_.width, h = info_.height;
    // Without an alpha plane the rows go straight into the image, whose rows are 4-byte
    // aligned; deep samples are in the machine's byte order, red first, as libjxl gives them.
    const uint32_t channels = deep_ ? DeepChannels(info_.bpp) : (grey_ ? 1 : 3) + (info_.alpha ? 1 : 0);
    const bool direct = deep_ || !info_.alpha;
    const JxlPixelFormat format{channels, deep_ ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, direct ? 4u : 0u};
    PixelBuffer buffer;
    for (;;) {
      // The library decodes the frame in one call: the flag is looked at between calls.
      if (Cancelled(request_)) {
        at_ = At::End;
        return CancelledStatus();
      }
      JxlDecoderStatus s = JXL_DEC_NEED_IMAGE_OUT_BUFFER;
      if (at_ == At::Frame)
        at_ = At::Past;
      else
        s = Pump();
      if (s == JXL_DEC_FRAME) continue;
      if (s == JXL_DEC_FULL_IMAGE) break;
      if (s != JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
        at_ = At::End;
        if (!boxFailed_) return Failure(s);
        // A metadata box the decoder cannot read stands in the way: the pixels alone.
        st = Start(kPixelEvents | (basic_.have_animation ? JXL_DEC_FRAME : 0));
        if (!st.ok()) return st;
        if (basic_.have_animation && k > 0) JxlDecoderSkipFrames(dec_.get(), size_t(k));
        image.Destroy();
        continue;
      }
      at_ = At::Past;
      size_t size = 0;
      if (JxlDecoderImageOutBufferSize(dec_.get(), &format, &size) != JXL_DEC_SUCCESS) return Failure(JXL_DEC_ERROR);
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
      if (JxlDecoderSetImageOutBuffer(dec_.get(), &format, target, size) != JXL_DEC_SUCCESS) return Failure(JXL_DEC_ERROR);
    }
    ++passFrame_;
    if (Cancelled(request_)) return CancelledStatus();
    if (!image.IsValid() && buffer.empty()) return Status::Fail(StatusCode::Corrupt, "Corrupt JPEG XL data");
    if (deep_) {
      image.SetSignificantBits(basic_.bits_per_sample);
      return Status::Ok();
    }
    if (direct) {
      if (!grey_) SwapRedBlueRows(image);
      return Status::Ok();
    }
    const Interleaved rows{buffer.data(), size_t(w) * channels, w, h, int(channels), false};
    return StoreInterleaved(rows, true, kTypeJxl, request_, image);
  }

  Bytes data_;
  ReadRequest request_;
  ImageInfo info_;
  JxlBasicInfo basic_{};
  bool grey_ = false;
  bool deep_ = false;  // rendered to 16-bit samples

  DecoderPtr dec_;
  At at_ = At::Start;
  int events_ = 0;     // of the pass
  int passFrame_ = 0;  // the animation frame the pass reads next
  std::vector<uint32_t> delays_;  // of each animation frame, in ms
  // The metadata as the passes bring it.
  std::vector<uint8_t> exif_, xmp_, icc_;
  std::vector<uint8_t>* box_ = nullptr;  // the block the current box fills
  bool boxFailed_ = false;               // the pass stopped inside a metadata box
  bool profileSeen_ = false;
  bool metadataDone_ = false;
  int boxEvents_ = 0;                    // boxes the pass has met
  int lastBox_ = -1;                     // see FindLastMetadataBox
  bool boxesKnown_ = true;
};

// --- writing ------------------------------------------------------------------------------

// The distance for a quality, as the usual converters map it: 1.0 (visually lossless) at
// quality 90, continuous at 30, 25 (libjxl's largest) at 0.
float DistanceFor(int quality) {
  const double q = std::clamp(quality, 0, 100);
  return float(q >= 30 ? 0.1 + (100 - q) * 0.09 : 53.0 / 3000.0 * q * q - 23.0 / 20.0 * q + 25.0);
}

// libjxl on one thread (no parallel runner) at effort 7, what one encode takes beyond the
// picture (peak resident memory less a run writing PNM, photos of 1, 3, 6, 12 and 24 MP):
// lossy (quality 90) 73, 178, 399, 553 and 1051 MiB, no straight line (6 MP takes more per
// pixel than 12 MP); lossless 82, 435 (6 MP) and 1525 MiB (24 MP). The lossy line runs
// between them: 10 % under at 6 MP, 10 % over at 24 MP.
constexpr EncoderWorkingMemory kJxlLossy{96, 46};
constexpr EncoderWorkingMemory kJxlLossless{72, 64};

Status EncodingFailed() { return Status::Fail(StatusCode::IoError, "JPEG XL encoding failed"); }

// The samples a file is written with: 8-bit ones, or 16-bit ones of `bits` significant bits
// (a deep picture's); one colour channel (grey) or three; alpha or none.
struct Samples {
  bool deep = false;
  uint32_t bits = 8;
  uint32_t colours = 3;
  bool alpha = false;

  uint32_t Channels() const { return colours + (alpha ? 1 : 0); }
  // Rows aligned to `align` bytes (0: tightly packed).
  JxlPixelFormat Format(size_t align) const {
    return {Channels(), deep ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, align};
  }
  // The picture's own samples, which its rows hold as they are when it is deep.
  static Samples Of(const CKitImage& image) {
    if (!image.IsDeep()) return {false, 8, 3, WritesAlpha(image)};
    return {true, image.GetSignificantBits(), image.GetBpp() == 16 ? 1u : 3u, image.GetBpp() == 64};
  }
};

bool Writable(const CKitImage& image) { return image.GetBpp() == 24 || image.IsDeep(); }

// Sets up the encoder for a w x h picture, or the canvas of an animation: its header, colour
// encoding and metadata boxes, and the settings of its frames (settings).
Status SetUpEncoder(JxlEncoder* enc, const EncodeOptions& options, uint32_t w, uint32_t h, const Samples& samples,
                    const AnimationInfo* animation, JxlEncoderFrameSettings*& settings) {
  auto failed = EncodingFailed;
  JxlBasicInfo basic;
  JxlEncoderInitBasicInfo(&basic);
  basic.xsize = w;
  basic.ysize = h;
  basic.bits_per_sample = samples.bits;
  basic.num_color_channels = samples.colours;
  basic.num_extra_channels = samples.alpha ? 1 : 0;
  basic.alpha_bits = samples.alpha ? samples.bits : 0;
  basic.uses_original_profile = options.lossless ? JXL_TRUE : JXL_FALSE;
  const ImageMetadata* meta = options.metadata;
  const Bytes exif = meta ? ExifTiffBlock(meta->exif) : Bytes{};
  basic.orientation = static_cast<JxlOrientation>(ExifOrientation(exif));  // the same numbering
  if (animation) {
    // Durations in milliseconds.
    basic.have_animation = JXL_TRUE;
    basic.animation.tps_numerator = 1000;
    basic.animation.tps_denominator = 1;
    basic.animation.num_loops = uint32_t(std::max(animation->loopCount, 0));
  }
  if (JxlEncoderSetBasicInfo(enc, &basic) != JXL_ENC_SUCCESS) return failed();

  // A profile libjxl refuses (a damaged header, a colour profile for a grey picture) is left
  // out, as unusable profiles are everywhere: the file is written as sRGB rather than not
  // at all.
  if (meta && !meta->icc.empty() && JxlEncoderSetICCProfile(enc, meta->icc.data(), meta->icc.size()) == JXL_ENC_SUCCESS) {
  } else {
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, samples.colours == 1 ? JXL_TRUE : JXL_FALSE);
    if (JxlEncoderSetColorEncoding(enc, &srgb) != JXL_ENC_SUCCESS) return failed();
  }
  const bool xmp = meta && !meta->xmp.empty();
  if (!exif.empty() || xmp) {
    if (JxlEncoderUseContainer(enc, JXL_TRUE) != JXL_ENC_SUCCESS || JxlEncoderUseBoxes(enc) != JXL_ENC_SUCCESS)
      return failed();
    if (!exif.empty()) {
      const std::vector<uint8_t> payload = ExifWithOffset(exif);
      if (JxlEncoderAddBox(enc, "Exif", payload.data(), payload.size(), JXL_FALSE) != JXL_ENC_SUCCESS) return failed();
    }
    if (xmp && JxlEncoderAddBox(enc, "xml ", meta->xmp.data(), meta->xmp.size(), JXL_FALSE) != JXL_ENC_SUCCESS)
      return failed();
    JxlEncoderCloseBoxes(enc);
  }

  settings = JxlEncoderFrameSettingsCreate(enc, nullptr);
  if (!settings) return Status::Fail(StatusCode::TooLarge, "Out of memory");
  const int effort = options.effort < 0 ? 7 : std::clamp(options.effort, 1, 9);
  if (JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, effort) != JXL_ENC_SUCCESS) return failed();
  const bool ok = options.lossless ? JxlEncoderSetFrameLossless(settings, JXL_TRUE) == JXL_ENC_SUCCESS
                                   : JxlEncoderSetFrameDistance(settings, DistanceFor(options.quality)) == JXL_ENC_SUCCESS;
  return ok ? Status::Ok() : failed();
}

// What libjxl can give of the file so far into the sink, a buffer at a time: every frame
// added is encoded and its output written, and libjxl lets go of its copy of the frame; once
// the input is closed, the rest of the file. No copy of the encoded file is held.
Status DrainInto(JxlEncoder* enc, ByteSink& out) {
  std::vector<uint8_t> buffer(256 << 10);
  for (;;) {
    uint8_t* next = buffer.data();
    size_t avail = buffer.size();
    const JxlEncoderStatus s = JxlEncoderProcessOutput(enc, &next, &avail);
    if (s != JXL_ENC_SUCCESS && s != JXL_ENC_NEED_MORE_OUTPUT) return EncodingFailed();
    if (!out.Write(buffer.data(), size_t(next - buffer.data()))) return out.status();
    if (s == JXL_ENC_SUCCESS) return Status::Ok();
  }
}

Status EncodeOrThrow(const CKitImage& image, const EncodeOptions& options, ByteSink& out) {
  if (!Writable(image)) return Status::Fail(StatusCode::Refused, kRefusal);
  const uint32_t w = image.GetWidth(), h = image.GetHeight();
  const Samples samples = Samples::Of(image);
  auto failed = EncodingFailed;
  BudgetCharge working;
  const Status charged = ChargeEncoder(options.lossless ? kJxlLossless : kJxlLossy, w, h, working);
  if (!charged.ok()) return charged;
  std::unique_ptr<JxlEncoder, EncoderDeleter> enc(JxlEncoderCreate(nullptr));
  if (!enc) return Status::Fail(StatusCode::TooLarge, "Out of memory");
  JxlEncoderFrameSettings* settings = nullptr;
  Status st = SetUpEncoder(enc.get(), options, w, h, samples, nullptr, settings);
  if (!st.ok()) return st;

  if (samples.deep) {
    // The rows as they are: 16-bit samples red first, each row padded to 4 bytes.
    const JxlPixelFormat format = samples.Format(4);
    if (JxlEncoderAddImageFrame(settings, &format, image.GetRow(0), size_t(image.GetEffWidth()) * h) != JXL_ENC_SUCCESS)
      return failed();
  } else {
    int channels = 0;
    PixelBuffer pixels = InterleaveRgb(image, channels);
    const JxlPixelFormat format = samples.Format(0);
    if (JxlEncoderAddImageFrame(settings, &format, pixels.data(), pixels.size()) != JXL_ENC_SUCCESS) return failed();
  }
  if (options.pixelsTaken) options.pixelsTaken();
  JxlEncoderCloseInput(enc.get());
  return DrainInto(enc.get(), out);
}

Status Encode(const CKitImage& image, const EncodeOptions& options, ByteSink& out) {
  return GuardAllocation([&] { return EncodeOrThrow(image, options, out); });
}

// An animation through one libjxl encoder, lossy or lossless as the single encoder. Each
// frame is encoded when the next one comes (libjxl marks the last frame as it encodes it,
// so the last waits for Finish) and its output goes to the sink at once: libjxl holds one
// frame at a time (its copy, as 32-bit float planes, charged while it is held) beside the
// working memory of the encode charged at the start. The frames are written in colour
// (a grey first frame would leave no room for a colour one after it); whether they carry
// alpha, and whether 8-bit or 16-bit samples (with the first frame's significant bits), is
// the first frame's choice: later frames are written accordingly (alpha dropped when the
// first had none or made opaque, grey widened, samples widened or rounded). A frame shown for 0 ms is written at 1 ms: a frame of no duration is a layer of the next
// one in JPEG XL, and the next (a whole canvas) would cover it.
class JxlFrameWriter final : public GuardedFrameWriter {
 public:
  JxlFrameWriter(ByteSink& out, const EncodeOptions& options, const AnimationInfo& info)
      : GuardedFrameWriter(out, "JPEG XL animation", &info), out_(out), options_(options), info_(info) {}

  Status Open() {
    if (info_.width == 0 || info_.height == 0) return Status::Fail(StatusCode::BadHeader, "Invalid image size");
    const Status st = ChargeEncoder(options_.lossless ? kJxlLossless : kJxlLossy, info_.width, info_.height, working_);
    if (!st.ok()) return st;
    enc_.reset(JxlEncoderCreate(nullptr));
    return enc_ ? Status::Ok() : Status::Fail(StatusCode::TooLarge, "Out of memory");
  }

 private:
  Status End() override {
    if (frames_ == 0) return Status::Fail(StatusCode::Internal, "JPEG XL animation has no frames");
    JxlEncoderCloseInput(enc_.get());
    const Status st = DrainInto(enc_.get(), out_);
    enc_.reset();
    pending_ = {};
    return st;
  }

  Status Add(const CKitImage& frame, uint32_t delayMs) override {
    if (!Writable(frame)) return Status::Fail(StatusCode::Refused, kRefusal);
    if (frames_ == 0) {
      samples_ = Samples::Of(frame);
      samples_.colours = 3;
      const Status st = SetUpEncoder(enc_.get(), options_, info_.width, info_.height, samples_, &info_, settings_);
      if (!st.ok()) return st;
    }
    const uint32_t channels = samples_.Channels();
    // The frame before this one is encoded first, and libjxl lets go of its copy.
    if (frames_ > 0) {
      const Status drained = DrainInto(enc_.get(), out_);
      if (!drained.ok()) return drained;
      pending_ = {};
    }
    BudgetCharge copy;
    Status st = ChargeWorkingMemory(uint64_t(info_.width) * info_.height * channels * sizeof(float), copy);
    if (!st.ok()) return st;

    // A frame in the animation's own samples goes as it is (a deep one) or interleaved (an
    // 8-bit one); any other is repacked.
    const Samples own = Samples::Of(frame);
    const bool same = own.deep == samples_.deep && own.alpha == samples_.alpha && own.colours == samples_.colours;
    PixelBuffer pixels;
    const void* data = frame.GetRow(0);
    size_t size = size_t(frame.GetEffWidth()) * frame.GetHeight();
    JxlPixelFormat format = samples_.Format(4);
    if (!same || !own.deep) {
      int given = 0;
      pixels = same ? InterleaveRgb(frame, given) : Repack(frame, samples_);
      data = pixels.data();
      size = pixels.size();
      format = samples_.Format(0);
    }
    JxlFrameHeader header;
    JxlEncoderInitFrameHeader(&header);
    header.duration = std::max<uint32_t>(delayMs, 1);
    if (JxlEncoderSetFrameHeader(settings_, &header) != JXL_ENC_SUCCESS ||
        JxlEncoderAddImageFrame(settings_, &format, data, size) != JXL_ENC_SUCCESS)
      return EncodingFailed();
    pending_ = std::move(copy);
    ++frames_;
    return Status::Ok();
  }

  // A 24-bit or deep frame in other samples (colour, with alpha or not), tightly packed: its
  // samples widened to 16 bits or rounded to 8, grey made colour, alpha dropped or added
  // opaque.
  static PixelBuffer Repack(const CKitImage& frame, const Samples& to) {
    const uint32_t w = frame.GetWidth(), h = frame.GetHeight(), n = to.Channels();
    const uint32_t from = DeepChannels(frame.GetBpp());  // 0: 24 bits, blue first
    PixelBuffer out(size_t(w) * h * n * (to.deep ? 2 : 1));
    uint16_t* wide = reinterpret_cast<uint16_t*>(out.data());
    std::vector<uint16_t> rgba(size_t(w) * 4);
    std::vector<uint8_t> alpha(w);
    size_t i = 0;
    for (uint32_t y = 0; y < h; ++y) {
      if (from == 0) {
        const uint8_t* row = frame.GetRow(y);
        AlphaRowInto(frame, y, alpha.data());
        for (uint32_t x = 0; x < w; ++x)
          for (uint32_t c = 0; c < 4; ++c) rgba[4 * x + c] = Sample8To16(c < 3 ? row[3 * x + 2 - c] : alpha[x]);
      } else {
        const uint16_t* row = frame.DeepRow(y);
        for (uint32_t x = 0; x < w; ++x) {
          const uint16_t* p = row + size_t(x) * from;
          for (uint32_t c = 0; c < 3; ++c) rgba[4 * x + c] = p[from == 1 ? 0 : c];
          rgba[4 * x + 3] = from == 4 ? p[3] : 0xFFFF;
        }
      }
      for (uint32_t x = 0; x < w; ++x)
        for (uint32_t c = 0; c < n; ++c, ++i) {
          if (to.deep)
            wide[i] = rgba[4 * x + c];
          else
            out[i] = Sample16To8(rgba[4 * x + c]);
        }
    }
    return out;
  }

  ByteSink& out_;
  EncodeOptions options_;
  AnimationInfo info_;
  std::unique_ptr<JxlEncoder, EncoderDeleter> enc_;
  JxlEncoderFrameSettings* settings_ = nullptr;
  BudgetCharge working_;
  BudgetCharge pending_;  // libjxl's copy of the frame added last, not yet encoded
  Samples samples_;       // of every frame, the first frame's
  int frames_ = 0;
};

Status OpenWriter(ByteSink& out, const EncodeOptions& options, const AnimationInfo& info, std::unique_ptr<FrameWriter>& writer) {
  return OpenWriterOf<JxlFrameWriter>(writer, out, options, info);
}

}  // namespace

extern const Codec kJxlCodec{kTypeJxl, "JPEG XL", "jxl",
                             kStoresExif | kStoresIcc | kStoresXmp | kQualityOption | kLosslessOption | kFramesListed | kEncodesFrames,
                             Sniff, OpenReader<JxlReader>, Encode, {kLayoutRgb24 | kLayoutAlpha | kLayoutsDeep, 0, 0, kRefusal}, OpenWriter};

}  // namespace kit
