// The codec interface: one codec per format, one row per codec in the registry. The row
// is the single place that says what the kit knows of a format: its id, name, extensions,
// flags, how to recognise it, how to open it, and what its encoder accepts.
//
// Contract:
//  - sniff(head) looks only at the first bytes of the file (up to kSniffBytes). Formats
//    without a strong signature (TGA, WBMP, PCX: kWeakSignature) accept only after
//    validating their whole header, so that detection never mistakes another format for
//    them.
//  - open(data, request, reader) validates the header and hands out a per-file reader. It
//    allocates no pixel buffer. `data` must outlive the reader.
//  - ImageReader::Info() gives the header facts found by open; ReadFrame(k) decodes frame
//    or page k into an image. Multi-frame readers continue from the frame read last when k
//    follows it (GIF compositing, TIFF pages); any other k starts over. Every decode checks
//    dimensions against request.maxPixelBytes before allocating, bounds-checks every read,
//    never throws, and sets the image's frame count (0 for single-image formats).
//  - encode(image, options, out) writes the encoded file into the sink front to back, or
//    refuses with a status whose message is the fixed refusal text (before writing, where
//    it can tell). Writers of rows stop once the sink fails; the caller takes the sink's
//    status as the save's. A buffer a library hands back whole is charged to the memory
//    budget while it is held.
// Codecs keep no state between calls and may run on several threads at once; a reader is
// used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kit/ByteSink.h"
#include "kit/ImageType.h"
#include "kit/MemoryBudget.h"
#include "kit/Status.h"

class CKitImage;

namespace kit {

using Bytes = std::span<const uint8_t>;

// The facts of a file that its headers give, without decoding pixels.
struct ImageInfo {
  uint32_t width = 0;   // of frame 0 as it will be decoded
  uint32_t height = 0;
  uint32_t bpp = 0;     // depth the decoder will produce: 1, 4, 8 or 24 (16, 48, 64: see sampleBits)
  int frames = 0;       // frames or pages; 0 for single-image formats
  // The file holds more than `frames` (kMaxFrames) frames: its reader stops counting there.
  // Readers whose headers give the count report it in full instead.
  bool moreFrames = false;
  bool alpha = false;   // the decoded image will carry an alpha plane or transparency
  // The orientation (EXIF values 1..8) the decoded pixels still need to be shown upright;
  // 1 when they are upright as decoded (TIFF applies its own tag while decoding).
  int orientation = 1;
  // Animations: how many times the frames play, 0 for ever (GIF's and WebP's loop count;
  // a GIF without a looping block plays once, 1; formats without one say 0).
  int loopCount = 0;
  // Bits per sample the file stores (8 for 8-bit and palette files; 10, 12, 16; 32 or 64
  // for float samples). A reader asked to keepDepth gives a deep layout for more than 8.
  uint32_t sampleBits = 8;
};

// Metadata as stored in the file, where the format has it; empty otherwise.
struct ImageMetadata {
  std::vector<uint8_t> exif;  // the TIFF-structured EXIF block, without the "Exif\0\0" prefix
  std::vector<uint8_t> icc;   // the ICC profile
  std::vector<uint8_t> xmp;   // the XMP packet (UTF-8 XML)
};

// What a caller asks of a decode.
struct ReadRequest {
  int frame = 0;
  uint64_t maxPixelBytes = 0;  // 0: the kit default
  // Decode at least this size where the codec can decode smaller directly (JPEG's DCT
  // scaling); 0 decodes at full size. The header facts always give the full size.
  uint32_t minWidth = 0, minHeight = 0;
  // Raised by another thread to abandon the decode; polled between bands of rows. A
  // cancelled decode fails with StatusCode::Cancelled.
  const std::atomic<bool>* cancel = nullptr;
  // Readers handed out by OpenCodec (and so every load, probe and thumbnail) turn the
  // picture upright by its stored orientation, and their Info() gives the upright size
  // with orientation 1. True keeps the pixels as stored and Info() as the codec says.
  bool keepOrientation = false;
  // Sources of more than 8 bits per sample are given in a deep layout (kit::PixelLayout:
  // Grey16, Rgb48, Rgba64) instead of being reduced to 8 bits. Asked only by a conversion
  // whose target writes deep layouts; readers without deep output ignore it.
  bool keepDepth = false;
};

inline bool Cancelled(const std::atomic<bool>* cancel) {
  return cancel && cancel->load(std::memory_order_relaxed);
}
inline bool Cancelled(const ReadRequest& request) { return Cancelled(request.cancel); }
// Row loops poll the flag once every kCancelBand rows: true when row starts a band and the
// flag is raised.
inline constexpr uint32_t kCancelBand = 16;
inline bool CancelledAtRow(const std::atomic<bool>* cancel, uint64_t row) {
  return row % kCancelBand == 0 && Cancelled(cancel);
}
inline bool CancelledAtRow(const ReadRequest& request, uint64_t row) { return CancelledAtRow(request.cancel, row); }
inline Status CancelledStatus() { return Status::Fail(StatusCode::Cancelled, "Cancelled"); }

// The most frames or pages of one file the kit reads: ReadFrame(k) refuses any k from here
// on (FrameBeyondCap). Frame k of an animation is composed from every frame before it, and
// the WebP demuxer finds each frame by walking its list from the first, so reaching frame k
// costs in proportion to k * k there: at this cap the farthest frame of any file is reached
// within seconds, while no real animation or multi-page document comes near it. A file's
// count beyond the cap is still reported where its header gives it.
inline constexpr int kMaxFrames = 10000;
// The refusal of a frame beyond the cap, naming it: k as the message shows it (readers give
// their index from 0; a front end that counts from 1 gives its own number).
Status FrameBeyondCap(int k);
// A frame count as shown to the user: the number, or "more than N" when counting stopped.
std::string FrameCountText(int frames, bool more);
inline std::string FrameCountText(const ImageInfo& info) { return FrameCountText(info.frames, info.moreFrames); }

class ImageReader {
 public:
  virtual ~ImageReader() = default;
  virtual const ImageInfo& Info() const = 0;
  // EXIF, ICC and XMP as stored; the default has none.
  virtual Status Metadata(ImageMetadata& out) {
    out = {};
    return Status::Ok();
  }
  // Decodes frame k into image (which is replaced). The request given to open supplies the
  // limits, the size hint and the cancel flag.
  virtual Status ReadFrame(int k, CKitImage& image) = 0;
  // Replaces the request's size hint for the frames read after, so that a caller can
  // choose it from Info(). Readers of formats that decode only at full size ignore it.
  virtual void SetSizeHint(uint32_t /*minWidth*/, uint32_t /*minHeight*/) {}
};

// What an encoder is given besides the image. CKitImage::Encode takes the defaults from
// the image's own JPEG quality and codec option.
struct EncodeOptions {
  int quality = 90;          // 0..100: JPEG, JPEG inside TIFF, JPEG 2000 rate (quality / 100)
  uint32_t compression = 0;  // TIFF compression tag; 0: by depth
  bool lossless = false;     // for formats that have a lossless mode (JPEG 2000: as quality 100)
  int effort = -1;           // speed against size, 0..9; -1: the codec's default
  int subsampling = 0;       // JPEG chroma: 444, 422 or 420; 0 (or any other): 420
  // EXIF, ICC and XMP to store with the picture where the format can hold them; null or
  // empty blocks store nothing. The caller has already made them fit the written pixels
  // (orientation 1, no stale EXIF thumbnail).
  const ImageMetadata* metadata = nullptr;
  // Called by an encoder once its library holds its own copy of the pixels (the YUV
  // planes of WebP, AVIF and HEIC, JPEG XL's frame), before the library's long work: the
  // picture is not read again by the encoder, so a caller that has no further use for it
  // may free it there, and the two copies are not held together. Null: nobody to tell.
  std::function<void()> pixelsTaken;
};

// Pixel layouts an encoder takes, as flags. A run fits every image to one of them before
// the save (conversion's FitToTarget); the encoder refuses anything else with `refusal`.
enum LayoutFlag : uint32_t {
  kLayoutPal1 = 1u << 0,          // 1-bit palette, any colours
  kLayoutPal4 = 1u << 1,          // 4-bit palette, any colours
  kLayoutPal8 = 1u << 2,          // 8-bit palette, any colours
  kLayoutGreyPalette = 1u << 3,   // a palette of any depth whose entries are all grey
  kLayoutGreyRamp8 = 1u << 4,     // 8 bits, the palette the identity grey ramp
  kLayoutRgb24 = 1u << 5,         // 24-bit colour
  kLayoutAlpha = 1u << 6,         // the alpha plane is stored with any of the above
  kLayoutTransparency = 1u << 7,  // a transparent palette index (or colour) is stored
  // The deep layouts (kit::PixelLayout), 16 bits per sample.
  kLayoutGrey16 = 1u << 8,
  kLayoutRgb48 = 1u << 9,
  kLayoutRgba64 = 1u << 10,
  kLayoutsDeep = kLayoutGrey16 | kLayoutRgb48 | kLayoutRgba64,
};

// The layout flag of a deep depth (16, 48, 64); 0 for the 8-bit ones.
inline uint32_t DeepLayoutFlag(uint32_t bpp) {
  return bpp == 16 ? uint32_t(kLayoutGrey16) : bpp == 48 ? uint32_t(kLayoutRgb48) : bpp == 64 ? uint32_t(kLayoutRgba64) : 0u;
}

struct EncoderLayouts {
  uint32_t layouts = 0;      // LayoutFlag bits; 0 for formats without an encoder
  uint32_t maxWidth = 0;     // largest size the format can store; 0: the kit's limit
  uint32_t maxHeight = 0;
  const char* refusal = "";  // the text of a refused save
};

enum CodecFlag : uint32_t {
  kMultiFrame = 1u << 0,     // frames or pages (GIF, TIFF, ICO)
  kWeakSignature = 1u << 1,  // accepted only after the whole header validates
  // The encoder stores these blocks of EncodeOptions::metadata.
  kStoresExif = 1u << 2,
  kStoresIcc = 1u << 3,
  kStoresXmp = 1u << 4,
  // The encoder honours EncodeOptions::quality / EncodeOptions::lossless.
  kQualityOption = 1u << 5,
  kLosslessOption = 1u << 6,
  // The encoder takes a compression choice (EncodeOptions::compression).
  kCompressionOption = 1u << 7,
  // A run fits pictures to the encoder's layouts before resizing as well as after: JPEG
  // raises colour-palette pictures to true colour and GIF reduces true colour to a palette
  // before resampling, as the program always has.
  kFitsBeforeResize = 1u << 8,
  // The conversion list shows the file's frame count (animated GIFs, multi-page TIFFs).
  kFramesListed = 1u << 9,
  // The row's openWriter writes files of several frames or pages.
  kEncodesFrames = 1u << 10,
  // Its frame writer takes frames of any size, each kept at its own (TIFF pages); other
  // writers take frames of the animation's canvas size only.
  kFramesOwnSize = 1u << 11,
  // The encoder takes a chroma subsampling (EncodeOptions::subsampling).
  kSubsamplingOption = 1u << 12,
};

// The file a FrameWriter makes: the animation's canvas (frames of an animation all have
// its size; pages of a TIFF may each have their own) and how often it plays.
struct AnimationInfo {
  uint32_t width = 0, height = 0;
  int loopCount = 0;  // 0: for ever
  int frames = 0;     // how many frames will be added, where known (0: not known)
};

// Writes one file of several frames or pages, in order, into the sink the writer was
// opened on. Each frame is a whole picture (an animation's frames composed onto its
// canvas, as readers give them), in a layout of the codec's `accepts`; delayMs is how long
// it shows (0 for pages). Finish writes the end of the file; a writer destroyed without
// Finish leaves its output unfinished (the caller discards it). After a failure the writer
// takes nothing more.
class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  virtual Status AddFrame(const CKitImage& frame, uint32_t delayMs) = 0;
  virtual Status Finish() = 0;
};

// The rules every frame writer keeps, for a writer to build on: an allocation failure
// becomes a status, a failed write of the sink is why the writer stopped (whatever the
// library said of it), and after a failure or after Finish the writer takes nothing more.
// The writer gives Add (one frame) and End (the end of the file).
class GuardedFrameWriter : public FrameWriter {
 public:
  Status AddFrame(const CKitImage& frame, uint32_t delayMs) final;
  Status Finish() final;

 protected:
  // what: the file's kind in the messages ("WebP animation"). With canvas, every frame must
  // have its size ("WebP animation frames must all have the canvas size"): writers whose
  // frames are pages of their own sizes, or that say it in their own words, give none.
  GuardedFrameWriter(ByteSink& out, const char* what, const AnimationInfo* canvas = nullptr)
      : sink_(out), what_(what), canvas_(canvas ? *canvas : AnimationInfo{}), checksCanvas_(canvas != nullptr) {}
  virtual Status Add(const CKitImage& frame, uint32_t delayMs) = 0;
  virtual Status End() = 0;

 private:
  Status Why(Status st) const { return sink_.ok() ? st : sink_.status(); }

  ByteSink& sink_;
  const char* what_;
  AnimationInfo canvas_;
  bool checksCanvas_;
  Status status_;
};

using OpenFn = Status (*)(Bytes data, const ReadRequest& request, std::unique_ptr<ImageReader>& reader);
using EncodeFn = Status (*)(const CKitImage& image, const EncodeOptions& options, ByteSink& out);
using OpenWriterFn = Status (*)(ByteSink& out, const EncodeOptions& options, const AnimationInfo& info,
                                std::unique_ptr<FrameWriter>& writer);

struct Codec {
  ImageType type;
  const char* name;        // short name for messages ("BMP")
  const char* extensions;  // space-separated, lower case, without dots
  uint32_t flags;          // CodecFlag bits
  bool (*sniff)(Bytes head);
  OpenFn open;
  EncodeFn encode;         // nullptr: no encoder
  EncoderLayouts accepts;
  OpenWriterFn openWriter = nullptr;  // with kEncodesFrames: files of several frames

  bool CanWrite() const { return encode != nullptr; }
  bool IsMultiFrame() const { return (flags & kMultiFrame) != 0; }
  bool Has(CodecFlag flag) const { return (flags & flag) != 0; }
};

inline constexpr size_t kSniffBytes = 64;

// All codecs in detection order.
std::span<const Codec* const> Codecs();
// The codec for a type id, or nullptr (for 0, -1 and every unknown id).
const Codec* CodecForType(int type);

// The codec's reader, upright unless request.keepOrientation (see ReadRequest): the one
// way the kit opens a file, so every consumer sees the same picture.
Status OpenCodec(const Codec& codec, Bytes data, const ReadRequest& request, std::unique_ptr<ImageReader>& reader);

// Header facts through the codec's reader.
Status Probe(const Codec& codec, Bytes data, ImageInfo& info);
// One frame through the codec's reader: open, then ReadFrame(request.frame).
Status DecodeFrame(const Codec& codec, Bytes data, const ReadRequest& request, CKitImage& image);
// The codec's writer of several frames; Unsupported where the row has none.
Status OpenFrameWriter(const Codec& codec, ByteSink& out, const EncodeOptions& options, const AnimationInfo& info,
                       std::unique_ptr<FrameWriter>& writer);

// The codec row's open function for a reader class of its own: R is made from data and
// request, and its Status Open() reads the header.
template <class R>
Status OpenReader(Bytes data, const ReadRequest& request, std::unique_ptr<ImageReader>& reader) {
  reader.reset();
  auto r = std::make_unique<R>(data, request);
  Status st = r->Open();
  if (!st.ok()) return st;
  reader = std::move(r);
  return Status::Ok();
}

// The codec row's openWriter for a frame writer class of its own: W is made from args, its
// Status Open() starts the file, and an allocation failure on the way is a status.
template <class W, class... Args>
Status OpenWriterOf(std::unique_ptr<FrameWriter>& writer, Args&&... args) {
  writer.reset();
  return GuardAllocation([&] {
    auto w = std::make_unique<W>(std::forward<Args>(args)...);
    Status st = w->Open();
    if (st.ok()) writer = std::move(w);
    return st;
  });
}

// Validates dimensions and depth for a new pixel buffer against the limit; Ok or TooLarge /
// BadHeader with a message. Every decoder calls this before Create.
Status CheckImageSize(uint64_t width, uint64_t height, uint32_t bpp, uint64_t maxPixelBytes);
// CheckImageSize for a decode that holds workingBytes of the library's working memory
// beside the picture, and with alpha the picture's alpha plane: all together are held
// against the limit, and a refusal states what the picture needs in all, the same whatever
// the limit ("Image needs 5.6 GiB, ...").
Status CheckDecodeSize(uint64_t width, uint64_t height, uint32_t bpp, bool alpha, uint64_t workingBytes,
                       uint64_t maxPixelBytes);

}  // namespace kit
