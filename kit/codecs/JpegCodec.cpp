// JPEG (JFIF) over libjpeg.
//
// Reading: greyscale files become 8-bit palette images with a grey ramp; colour files
// (YCbCr, RGB, CMYK, YCCK) become 24 bits, CMYK and YCCK as sRGB through the file's CMYK
// profile (kit/ColourProfile.h: Adobe's marker says the ink is stored inverted), which is
// then not handed on as the picture's profile. Progressive and arithmetic-coded files are
// libjpeg's business. Damaged data that libjpeg can get past (a truncated scan, junk
// between markers) still gives an image, as other viewers show it, with the warning "JPEG
// data ends early" or "JPEG data is damaged"; fatal errors refuse.
// Writing: 24-bit images and grey palette images at the image's JPEG quality, colour with
// the chroma subsampling the options ask for (4:2:0 unless told).
//
// A reader reads the file once: its decompressor reads the header at open, keeping the
// APP1 and APP2 markers the metadata comes from, and the first decode goes on from there.
//
// libjpeg reports fatal errors through a callback that must not return. Ours jumps back
// with longjmp to the setjmp of the call into libjpeg that is running (the reader's header
// read, its decode, the encoder), so the code between the two keeps every object that owns
// memory either in libjpeg's pools (freed with the decompressor) or in a context that
// outlives the jump.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "kit/Bytes.h"
#include "kit/ColourProfile.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codecs.h"
#include "kit/codecs/Metadata.h"

namespace kit {
namespace {


// A progressive file may repeat refinement scans without end, and each one walks the
// whole coefficient buffer; no real encoder writes anywhere near this many.
constexpr int kMaxScans = 1000;

// The text of a refused save.
constexpr const char* kRefuseText = "JPEG can save only RGB or GreyScale images";

struct ErrorManager {
  jpeg_error_mgr pub;  // first member: libjpeg hands back a pointer to it
  jmp_buf jump;
  bool tooManyScans = false;
  bool cancelled = false;
  bool endedEarly = false;  // a warning said the data ends before the picture does
  const std::atomic<bool>* cancel = nullptr;
  char text[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void OnError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}

// Warnings (corrupt data that libjpeg repairs) are counted, never printed.
void OnMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  ++cinfo->err->num_warnings;
  if (cinfo->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<ErrorManager*>(cinfo->err)->endedEarly = true;
}

void OnOutputMessage(j_common_ptr) {}

void InitErrors(ErrorManager& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = OnError;
  err.pub.emit_message = OnMessage;
  err.pub.output_message = OnOutputMessage;
}

void OnProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (d->input_scan_number > kMaxScans) {
    err->tooManyScans = true;
    std::longjmp(err->jump, 1);
  }
  if (err->cancel && err->cancel->load(std::memory_order_relaxed)) {
    err->cancelled = true;
    std::longjmp(err->jump, 1);
  }
}

Status ErrorStatus(const ErrorManager& err) {
  if (err.cancelled) return CancelledStatus();
  if (err.tooManyScans) return Status::Fail(StatusCode::Corrupt, "Too many scans in JPEG data");
  switch (err.pub.msg_code) {
    case JERR_NO_SOI: return Status::Fail(StatusCode::BadSignature, "Not a JPEG file");
    case JERR_INPUT_EMPTY:
    case JERR_INPUT_EOF: return Status::Fail(StatusCode::Truncated, "JPEG data ends early");
    case JERR_BAD_PRECISION: return Status::Fail(StatusCode::Unsupported, "Unsupported JPEG sample precision");
    case JERR_OUT_OF_MEMORY:
    case JERR_NO_BACKING_STORE:
    case JERR_IMAGE_TOO_BIG:
    case JERR_WIDTH_OVERFLOW: return Status::Fail(StatusCode::TooLarge, "Image exceeds the memory limit");
    case JERR_CONVERSION_NOTIMPL: return Status::Fail(StatusCode::Unsupported, "Unsupported JPEG colour space");
    default: return Status::Fail(StatusCode::Corrupt, err.text[0] ? err.text : "Corrupt JPEG data");
  }
}

// --- reading --------------------------------------------------------------------------

struct DecodeOptions {
  uint64_t maxPixelBytes = 0;
  // Scaled decoding: the smallest output that still covers this box; 0 for full size.
  uint32_t boxW = 0, boxH = 0;
  const std::atomic<bool>* cancel = nullptr;
  const CmykToSrgb* cmyk = nullptr;  // the colours of a CMYK or YCCK file
};

// One file's decompressor, kept from the header to the pixels. libjpeg holds pointers to
// the error manager and the progress monitor, so it lives on the heap and never moves.
struct Decompressor {
  jpeg_decompress_struct cinfo{};
  ErrorManager err;
  jpeg_progress_mgr progress{};
  Status status;
  BudgetCharge coefficients;  // the whole-image coefficient arrays of a multi-scan file
  bool atHeader = false;      // the header is read and nothing decompressed since
  // Destroying a decompressor that was never made (or whose making failed) is safe too.
  ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
};

uint64_t RoundUp(uint64_t n, int multiple) { return multiple > 1 ? (n + multiple - 1) / multiple * multiple : n; }

uint32_t OutputBpp(const jpeg_decompress_struct& cinfo) {
  return cinfo.jpeg_color_space == JCS_GRAYSCALE ? 8 : 24;
}

// ReadHeader and Decompress run between a setjmp and its end. They hold no object with a
// destructor, so a jump out of libjpeg skips nothing.

// Reads the markers up to the first scan. The first read keeps the APP1 (EXIF, XMP) and
// APP2 (ICC) markers for the metadata; a read again after a decode needs only the header.
void ReadHeader(Decompressor& d, Bytes data, bool keepMarkers) {
  d.err.endedEarly = d.err.tooManyScans = d.err.cancelled = false;
  d.cinfo.progress = nullptr;
  jpeg_mem_src(&d.cinfo, data.data(), static_cast<unsigned long>(data.size()));
  const unsigned keep = keepMarkers ? 0xFFFF : 0;  // no marker is longer
  jpeg_save_markers(&d.cinfo, JPEG_APP0 + 1, keep);
  jpeg_save_markers(&d.cinfo, JPEG_APP0 + 2, keep);
  jpeg_read_header(&d.cinfo, TRUE);
  d.atHeader = true;
}

// Decodes the picture whose header was read last.
bool Decompress(Decompressor& d, Bytes data, const DecodeOptions& opt, CKitImage& image) {
  jpeg_decompress_struct& cinfo = d.cinfo;
  d.atHeader = false;
  bool cmyk = false;
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      if (!opt.cmyk) {
        d.status = Status::Fail(StatusCode::Unsupported, "Unsupported JPEG colour space");
        return false;
      }
      cinfo.out_color_space = JCS_CMYK;
      cmyk = true;
      break;
    default:
      cinfo.out_color_space = JCS_EXT_BGR;
      break;
  }

  const uint32_t bpp = OutputBpp(cinfo);
  cinfo.scale_num = 1;
  cinfo.scale_denom = 1;
  if (opt.boxW || opt.boxH) {
    // Reduced decoding still walks every block of the full picture, so a small output
    // of a vast (or vastly claimed) picture costs as much as the full one: the full size
    // has to pass the limit too.
    d.status = CheckImageSize(cinfo.image_width, cinfo.image_height, bpp, opt.maxPixelBytes);
    if (!d.status.ok()) return false;
    for (unsigned denom : {8u, 4u, 2u}) {
      cinfo.scale_denom = denom;
      jpeg_calc_output_dimensions(&cinfo);
      if (cinfo.output_width >= opt.boxW && cinfo.output_height >= opt.boxH) break;
      cinfo.scale_denom = 1;
    }
  }
  jpeg_calc_output_dimensions(&cinfo);

  d.status = CheckImageSize(cinfo.output_width, cinfo.output_height, bpp, opt.maxPixelBytes);
  if (!d.status.ok()) return false;

  // Every 8 x 8 block of every component costs at least one bit of the first scan that
  // holds it, so a file too short for the blocks it declares is refused before the
  // picture is allocated (libjpeg would make up the missing rows).
  uint64_t blocks = 0, coefficientBytes = 0;
  for (int ci = 0; ci < cinfo.num_components; ++ci) {
    const jpeg_component_info& comp = cinfo.comp_info[ci];
    blocks += uint64_t(comp.width_in_blocks) * comp.height_in_blocks;
    // libjpeg pads each component's arrays to whole sampling groups of 64 two-byte values.
    const uint64_t bw = RoundUp(comp.width_in_blocks, comp.h_samp_factor);
    const uint64_t bh = RoundUp(comp.height_in_blocks, comp.v_samp_factor);
    coefficientBytes += bw * bh * DCTSIZE2 * sizeof(JCOEF);
  }
  if (blocks > uint64_t(data.size()) * 8) {
    d.status = Status::Fail(StatusCode::Truncated, "JPEG data too short for its size");
    return false;
  }
  // Multi-scan files keep every coefficient of the image in memory: charged to the budget
  // before libjpeg allocates them, and libjpeg refuses (no backing store) beyond that.
  if (!jpeg_has_multiple_scans(&cinfo)) coefficientBytes = 0;
  if (coefficientBytes) {
    d.status = CheckDecodeSize(cinfo.output_width, cinfo.output_height, bpp, false, coefficientBytes, opt.maxPixelBytes);
    if (!d.status.ok()) return false;
    d.status = ChargeWorkingMemory(coefficientBytes, d.coefficients);
    if (!d.status.ok()) return false;
  }
  cinfo.mem->max_memory_to_use = static_cast<long>(coefficientBytes + (uint64_t(64) << 20));

  d.progress.progress_monitor = OnProgress;
  cinfo.progress = &d.progress;

  jpeg_start_decompress(&cinfo);
  // Every row is written by the loop below (libjpeg makes up rows of damaged data).
  if (!image.Create(cinfo.output_width, cinfo.output_height, bpp, kTypeJpeg, false)) {
    d.status = image.GetLastStatus();
    return false;
  }

  JSAMPARRAY cmykRow = nullptr;
  if (cmyk)
    cmykRow = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                         cinfo.output_width * 4, 1);
  while (cinfo.output_scanline < cinfo.output_height) {
    const uint32_t y = cinfo.output_scanline;
    JSAMPROW row = cmyk ? cmykRow[0] : image.GetRow(y);
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;  // cannot happen with memory input
    if (cmyk) opt.cmyk->Convert(row, image.GetRow(y), cinfo.output_width);
  }
  for (uint32_t y = cinfo.output_scanline; y < cinfo.output_height; ++y)
    std::memset(image.GetRow(y), 0, image.GetEffWidth());
  // The pixels are complete; what follows the last scan is of no interest, so the
  // decompressor is dropped without reading to the end marker.
  return true;
}

bool StartsWith(Bytes body, const char* prefix, size_t n) {
  return body.size() >= n && std::memcmp(body.data(), prefix, n) == 0;
}

// The metadata of the markers kept from the header: EXIF from the first APP1 "Exif", XMP
// from the first APP1 XMP packet, and the profile from the APP2 "ICC_PROFILE" chunks
// joined in sequence order, when every chunk of the sequence is there.
ImageMetadata MetadataOfMarkers(jpeg_saved_marker_ptr marker) {
  ImageMetadata out;
  std::map<int, Bytes> iccChunks;
  int iccCount = 0;
  for (; marker; marker = marker->next) {
    const Bytes body(marker->data, marker->data_length);
    if (marker->marker == JPEG_APP0 + 1 && out.exif.empty() && StartsWith(body, "Exif\0\0", 6)) {
      out.exif.assign(body.begin() + 6, body.end());
    } else if (marker->marker == JPEG_APP0 + 1 && out.xmp.empty() &&
               StartsWith(body, "http://ns.adobe.com/xap/1.0/\0", 29)) {
      out.xmp.assign(body.begin() + 29, body.end());
    } else if (marker->marker == JPEG_APP0 + 2 && StartsWith(body, "ICC_PROFILE\0", 12) && body.size() >= 14) {
      const int seq = body[12], count = body[13];
      if (seq >= 1 && seq <= count && (iccCount == 0 || iccCount == count) && !iccChunks.count(seq)) {
        iccCount = count;
        iccChunks[seq] = body.subspan(14);
      }
    }
  }
  if (iccCount > 0 && int(iccChunks.size()) == iccCount)
    for (const auto& [seq, chunk] : iccChunks) out.icc.insert(out.icc.end(), chunk.begin(), chunk.end());
  return out;
}

// The reader keeps the decompressor that read the header: the metadata comes from the
// markers it kept, and the first decode goes on from the header (the scale chosen from the
// size hint). A later decode reads the header again.
class JpegReader final : public ImageReader {
 public:
  JpegReader(Bytes data, const ReadRequest& request) : data_(data), request_(request) {}

  Status Open() {
    d_ = std::make_unique<Decompressor>();
    Status st = ReadFirstHeader();
    if (!st.ok()) return st;
    const jpeg_decompress_struct& cinfo = d_->cinfo;
    info_.width = cinfo.image_width;
    info_.height = cinfo.image_height;
    info_.bpp = OutputBpp(cinfo);
    info_.frames = 0;
    st = GuardAllocation([&] {
      metadata_ = MetadataOfMarkers(cinfo.marker_list);
      return Status::Ok();
    });
    if (!st.ok()) return st;
    // A CMYK picture is read as sRGB, through its profile where it has one: the profile
    // describes the ink, not the picture handed out, so it is kept for the decode only.
    cmykFile_ = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cmykInverted_ = cinfo.saw_Adobe_marker != 0;  // Adobe's marker: the ink is stored inverted
    if (cmykFile_) {
      cmykProfile_ = std::move(metadata_.icc);
      metadata_.icc.clear();
    }
    info_.orientation = ExifOrientation(metadata_.exif);
    return Status::Ok();
  }

  const ImageInfo& Info() const override { return info_; }

  Status Metadata(ImageMetadata& out) override { return CopyKeptMetadata(metadata_, out); }

  // A size hint decodes at the smallest DCT scale (1/8, 1/4, 1/2 or full) that still
  // covers it; a picture smaller than the hint in either direction is decoded at full size.
  // libjpeg-turbo's other scales (3/8, 5/8 ... 7/8) have no SIMD transforms: 5/8 to 7/8
  // decode slower than the full size, and 3/8 no faster than 1/2.
  Status ReadFrame(int k, CKitImage& image) override {
    if (Cancelled(request_)) {
      image.Destroy();
      return CancelledStatus();
    }
    if (k != 0) return Status::Fail(StatusCode::BadFrame, "JPEG has a single frame");
    DecodeOptions opt;
    opt.maxPixelBytes = request_.maxPixelBytes;
    opt.cancel = request_.cancel;
    if (request_.minWidth || request_.minHeight) {
      opt.boxW = request_.minWidth ? request_.minWidth : 1;
      opt.boxH = request_.minHeight ? request_.minHeight : 1;
    }
    return Decode(opt, image);
  }

  void SetSizeHint(uint32_t minWidth, uint32_t minHeight) override {
    request_.minWidth = minWidth;
    request_.minHeight = minHeight;
  }

 private:
  // Each of the two calls into libjpeg below sets the jump target of the error handler
  // while it runs; a jump lands in its own setjmp.
  Status ReadFirstHeader() {
    Decompressor& d = *d_;
    InitErrors(d.err);
    d.cinfo.err = &d.err.pub;
    if (setjmp(d.err.jump)) return Abandon();
    jpeg_create_decompress(&d.cinfo);
    ReadHeader(d, data_, true);
    return Status::Ok();
  }

  Status Decode(DecodeOptions opt, CKitImage& image) {
    Decompressor& d = *d_;
    if (cmykFile_ && !cmyk_) {
      // Made once, by the first decode, outside libjpeg's jumps.
      const Status st = GuardAllocation([&] {
        cmyk_ = std::make_unique<CmykToSrgb>();
        return cmyk_->Open(cmykProfile_, cmykInverted_);
      });
      if (!st.ok()) {
        cmyk_.reset();
        image.Destroy();
        return st;
      }
    }
    opt.cmyk = cmyk_.get();
    d.err.cancel = opt.cancel;
    if (setjmp(d.err.jump)) {
      Status st = Abandon();
      image.Destroy();
      return st;
    }
    if (!d.atHeader) ReadHeader(d, data_, false);
    const bool ok = Decompress(d, data_, opt, image);
    Settle();
    if (!ok) {
      image.Destroy();
      return d.status;
    }
    image.SetNumFrames(0);
    if (d.err.endedEarly)
      image.SetWarning("JPEG data ends early");
    else if (d.err.pub.num_warnings > 0)
      image.SetWarning("JPEG data is damaged");
    return Status::Ok();
  }

  // Frees what the picture held (libjpeg's image pools, the coefficient charge); the
  // decompressor stays, ready for a header.
  void Settle() {
    jpeg_abort_decompress(&d_->cinfo);
    d_->atHeader = false;
    d_->coefficients.Release();
  }

  Status Abandon() {
    Status st = ErrorStatus(d_->err);
    Settle();
    return st;
  }

  Bytes data_;
  ReadRequest request_;
  ImageInfo info_;
  ImageMetadata metadata_;
  bool cmykFile_ = false, cmykInverted_ = false;
  std::vector<uint8_t> cmykProfile_;  // the CMYK file's own profile, for cmyk_
  std::unique_ptr<CmykToSrgb> cmyk_;
  std::unique_ptr<Decompressor> d_;
};

// --- writing --------------------------------------------------------------------------

struct Writer {
  jpeg_compress_struct cinfo{};
  ErrorManager err;
  jpeg_destination_mgr dest{};
  ByteSink* out = nullptr;
  BudgetCharge coefficients;  // the whole-image coefficient arrays of optimised coding
  JOCTET chunk[65536];
};

// Moves n bytes of the chunk into the sink; false when the sink failed.
bool Flush(Writer& w, size_t n) { return w.out->Write(w.chunk, n); }

Writer& WriterOf(j_compress_ptr cinfo) { return *static_cast<Writer*>(cinfo->client_data); }

void DestInit(j_compress_ptr cinfo) {
  Writer& w = WriterOf(cinfo);
  w.dest.next_output_byte = w.chunk;
  w.dest.free_in_buffer = sizeof w.chunk;
}

boolean DestEmpty(j_compress_ptr cinfo) {
  Writer& w = WriterOf(cinfo);
  if (!Flush(w, sizeof w.chunk)) ERREXIT(cinfo, JERR_FILE_WRITE);
  DestInit(cinfo);
  return TRUE;
}

void DestTerm(j_compress_ptr cinfo) {
  Writer& w = WriterOf(cinfo);
  if (!Flush(w, sizeof w.chunk - w.dest.free_in_buffer)) ERREXIT(cinfo, JERR_FILE_WRITE);
}

// Marker payloads are at most 65533 bytes. A block too big for its marker (an EXIF block
// of more than 64 KB, extended XMP) is not stored: cutting it would store a damaged one.
constexpr size_t kMaxMarkerPayload = 65533;
constexpr size_t kIccChunk = kMaxMarkerPayload - 14;

void WriteMarker(j_compress_ptr cinfo, int marker, const char* prefix, size_t prefixBytes, const std::vector<uint8_t>& body) {
  if (body.empty() || prefixBytes + body.size() > kMaxMarkerPayload) return;
  jpeg_write_m_header(cinfo, marker, unsigned(prefixBytes + body.size()));
  for (size_t i = 0; i < prefixBytes; ++i) jpeg_write_m_byte(cinfo, uint8_t(prefix[i]));
  for (uint8_t b : body) jpeg_write_m_byte(cinfo, b);
}

// APP1 Exif, APP1 XMP and the APP2 ICC_PROFILE chunks, after the JFIF marker. A profile
// whose colour space the file's does not match (RGB on a grey file) is left out.
void WriteMetadata(j_compress_ptr cinfo, const ImageMetadata& meta, bool grey) {
  WriteMarker(cinfo, JPEG_APP0 + 1, "Exif\0\0", 6, meta.exif);
  WriteMarker(cinfo, JPEG_APP0 + 1, "http://ns.adobe.com/xap/1.0/\0", 29, meta.xmp);
  const size_t chunks = (meta.icc.size() + kIccChunk - 1) / kIccChunk;
  if (chunks == 0 || chunks > 255 || !ProfileFits(meta.icc, grey)) return;
  for (size_t k = 0; k < chunks; ++k) {
    const size_t from = k * kIccChunk, n = std::min(kIccChunk, meta.icc.size() - from);
    jpeg_write_m_header(cinfo, JPEG_APP0 + 2, unsigned(14 + n));
    for (char ch : std::string_view("ICC_PROFILE\0", 12)) jpeg_write_m_byte(cinfo, uint8_t(ch));
    jpeg_write_m_byte(cinfo, int(k + 1));
    jpeg_write_m_byte(cinfo, int(chunks));
    for (size_t i = 0; i < n; ++i) jpeg_write_m_byte(cinfo, meta.icc[from + i]);
  }
}

// The luma's sampling factors of a chroma subsampling (444, 422, 420); the two chroma
// components keep libjpeg's 1 x 1.
void SetSubsampling(jpeg_compress_struct& cinfo, int subsampling) {
  cinfo.comp_info[0].h_samp_factor = subsampling == 444 ? 1 : 2;
  cinfo.comp_info[0].v_samp_factor = subsampling == 444 || subsampling == 422 ? 1 : 2;
}

bool RunEncode(Writer& w, const CKitImage& img, int quality, int subsampling, bool grey, const ImageMetadata* meta) {
  jpeg_compress_struct& cinfo = w.cinfo;
  cinfo.client_data = &w;
  w.dest.init_destination = DestInit;
  w.dest.empty_output_buffer = DestEmpty;
  w.dest.term_destination = DestTerm;
  cinfo.dest = &w.dest;

  const uint32_t width = img.GetWidth();
  cinfo.image_width = width;
  cinfo.image_height = img.GetHeight();
  cinfo.input_components = grey ? 1 : 3;
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, std::clamp(quality, 0, 100), TRUE);
  if (!grey) SetSubsampling(cinfo, subsampling);
  // Optimised Huffman tables need a second pass over every coefficient of the picture,
  // held in memory: about three bytes a pixel. When the memory budget cannot give that,
  // the standard tables do (a few per cent larger file, the same picture).
  int maxH = 1, maxV = 1;
  for (int ci = 0; ci < cinfo.num_components; ++ci) {
    maxH = std::max(maxH, cinfo.comp_info[ci].h_samp_factor);
    maxV = std::max(maxV, cinfo.comp_info[ci].v_samp_factor);
  }
  uint64_t coefficientBytes = 0;
  for (int ci = 0; ci < cinfo.num_components; ++ci) {
    const jpeg_component_info& comp = cinfo.comp_info[ci];
    const uint64_t bw = (uint64_t(width) * comp.h_samp_factor / maxH + DCTSIZE - 1) / DCTSIZE + 1;
    const uint64_t bh = (uint64_t(img.GetHeight()) * comp.v_samp_factor / maxV + DCTSIZE - 1) / DCTSIZE + 1;
    coefficientBytes += RoundUp(bw, comp.h_samp_factor) * RoundUp(bh, comp.v_samp_factor) * DCTSIZE2 * sizeof(JCOEF);
  }
  cinfo.optimize_coding =
      coefficientBytes < kBudgetThreshold || ChargeWorkingMemory(coefficientBytes, w.coefficients).ok() ? TRUE : FALSE;

  JSAMPARRAY greyRow = nullptr;
  uint8_t lut[256] = {};
  if (grey) {
    greyRow = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_PERMANENT, width, 1);
    for (uint32_t i = 0; i < 256; ++i) lut[i] = img.GetPaletteColor(i).r;
  }

  jpeg_start_compress(&cinfo, TRUE);
  if (meta) WriteMetadata(&cinfo, *meta, grey);
  for (uint32_t y = 0; y < cinfo.image_height; ++y) {
    JSAMPROW row;
    if (grey) {
      UnpackRow(img.GetRow(y), img.GetBpp(), width, greyRow[0]);
      for (uint32_t x = 0; x < width; ++x) greyRow[0][x] = lut[greyRow[0][x]];
      row = greyRow[0];
    } else {
      row = const_cast<JSAMPROW>(img.GetRow(y));  // libjpeg only reads input rows
    }
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

Status Encode(const CKitImage& img, const EncodeOptions& options, ByteSink& out) {
  const bool grey = img.GetBpp() <= 8 && img.IsGrayScale();
  if (img.GetBpp() != 24 && !grey) return Status::Fail(StatusCode::Refused, kRefuseText);

  auto w = std::make_unique<Writer>();
  w->out = &out;
  InitErrors(w->err);
  w->cinfo.err = &w->err.pub;
  if (setjmp(w->err.jump)) {
    jpeg_destroy_compress(&w->cinfo);
    if (!out.ok()) return out.status();
    if (w->err.pub.msg_code == JERR_OUT_OF_MEMORY) return Status::Fail(StatusCode::IoError, "Out of memory");
    return Status::Fail(StatusCode::IoError, w->err.text);
  }
  jpeg_create_compress(&w->cinfo);
  RunEncode(*w, img, options.quality, options.subsampling, grey, options.metadata);
  jpeg_destroy_compress(&w->cinfo);
  return Status::Ok();
}

// --- codec row ------------------------------------------------------------------------

bool Sniff(Bytes head) { return head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF; }

}  // namespace

extern const Codec kJpegCodec{kTypeJpeg, "JPEG", "jpg jpeg jpe jfif", kStoresExif | kStoresIcc | kStoresXmp | kQualityOption | kSubsamplingOption | kFitsBeforeResize, Sniff, OpenReader<JpegReader>,
                              Encode, {kLayoutRgb24 | kLayoutGreyRamp8, 65500, 65500, kRefuseText}};

}  // namespace kit
