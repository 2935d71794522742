// JPEG 2000 over OpenJPEG: JP2 files and raw code streams (J2K/JPC).
//
// One, two (grey + alpha), three or four (+ alpha) components of any precision, signed or
// not, possibly sub-sampled (nearest-neighbour upsampling); YCC colour is turned into RGB.
// One or two components load as an 8-bit grey palette image, three or more as 24 bits;
// an alpha component fills the alpha plane.
//
// Before OpenJPEG sees the data, the image and tile header (SIZ) is read here to bound
// the size, component count and tile count: the library allocates per tile and per
// component as soon as it reads the header. Library messages are collected per call and
// never printed.
//
// Saving writes grey palette images as one 8-bit component and 24-bit images as three (a
// fourth for the alpha plane). The image's quality q sets the rate: the compressed size is
// at most q/100 of the raw size; quality 100 is lossless. Colour palettes are refused.
// The encoder's working memory (its 32-bit samples and the tile's coding buffers) is
// charged to the memory budget before the samples are made, the code stream while it is
// held.
#include <cctype>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <openjpeg.h>

#include "kit/Bytes.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codecs.h"
#include "kit/codecs/EncoderMemory.h"
#include "kit/codecs/SingleImage.h"
#include "kit/codecs/GreyOrRgb.h"

namespace kit {
namespace {

constexpr uint8_t kJp2Signature[12] = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
// Tile headers are allocated for the whole tile grid up front; real files stay far below.
constexpr uint64_t kMaxTiles = 1u << 14;
constexpr uint32_t kMaxComponents = 16384;  // the format's own limit

bool IsJp2(Bytes d) { return d.size() >= 12 && std::memcmp(d.data(), kJp2Signature, 8) == 0; }
bool IsCodestream(Bytes d) { return d.size() >= 4 && d[0] == 0xFF && d[1] == 0x4F && d[2] == 0xFF && d[3] == 0x51; }

struct SizInfo {
  uint32_t width = 0, height = 0, components = 0;
  uint64_t tiles = 0;
  uint64_t samples = 0;  // over all components, at their sub-sampled sizes
  bool palette = false;  // JP2 palette box: indices become colour
  uint32_t paletteColumns = 0;
};

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Reads the SIZ segment at the start of a code stream.
Status ReadSiz(Bytes cs, SizInfo& s) {
  ByteReader r(cs);
  if (r.U16BE() != 0xFF4F || r.U16BE() != 0xFF51) return Status::Fail(StatusCode::BadSignature, "Not a JPEG 2000 code stream");
  const uint32_t lsiz = r.U16BE();
  r.U16BE();  // capabilities
  const uint32_t xsiz = r.U32BE(), ysiz = r.U32BE(), xo = r.U32BE(), yo = r.U32BE();
  const uint32_t xt = r.U32BE(), yt = r.U32BE(), xto = r.U32BE(), yto = r.U32BE();
  const uint32_t csiz = r.U16BE();
  if (!r.ok()) return Status::Fail(StatusCode::Truncated, "Truncated");
  if (csiz == 0 || csiz > kMaxComponents || lsiz != 38 + 3 * csiz)
    return Status::Fail(StatusCode::BadHeader, "Invalid JPEG 2000 header");
  if (xo >= xsiz || yo >= ysiz) return Status::Fail(StatusCode::BadHeader, "Invalid image size");
  if (xt == 0 || yt == 0 || xto > xo || yto > yo || uint64_t(xto) + xt <= xo || uint64_t(yto) + yt <= yo)
    return Status::Fail(StatusCode::BadHeader, "Invalid JPEG 2000 tiling");
  s.width = xsiz - xo;
  s.height = ysiz - yo;
  s.components = csiz;
  s.tiles = CeilDiv(uint64_t(xsiz) - xto, xt) * CeilDiv(uint64_t(ysiz) - yto, yt);
  s.samples = 0;
  for (uint32_t c = 0; c < csiz; ++c) {
    const uint8_t ssiz = r.U8(), dx = r.U8(), dy = r.U8();
    if (!r.ok()) return Status::Fail(StatusCode::Truncated, "Truncated");
    if ((ssiz & 0x7F) + 1 > 38 || dx == 0 || dy == 0) return Status::Fail(StatusCode::BadHeader, "Invalid JPEG 2000 component");
    s.samples += (CeilDiv(xsiz, dx) - CeilDiv(xo, dx)) * (CeilDiv(ysiz, dy) - CeilDiv(yo, dy));
  }
  return Status::Ok();
}

// Walks the boxes of a JP2 file to its code stream; notes a palette box in the header.
Status ReadJp2(Bytes d, SizInfo& s) {
  if (!IsJp2(d)) return Status::Fail(StatusCode::BadSignature, "Not a JP2 file");
  auto walk = [&](Bytes area, auto& self, int level) -> Status {
    size_t pos = 0;
    // Every box takes at least 8 bytes, so the loop ends.
    while (pos + 8 <= area.size()) {
      ByteReader r(area.subspan(pos));
      uint64_t len = r.U32BE();
      const uint32_t type = r.U32BE();
      size_t head = 8;
      if (len == 1) {
        len = uint64_t(r.U32BE()) << 32;
        len |= r.U32BE();
        head = 16;
        if (!r.ok()) return Status::Fail(StatusCode::Truncated, "Truncated");
      } else if (len == 0) {
        len = area.size() - pos;
      }
      if (len < head) return Status::Fail(StatusCode::BadHeader, "Invalid JP2 box");
      const size_t avail = area.size() - pos;
      Bytes content = area.subspan(pos + head, size_t(std::min<uint64_t>(len, avail)) - head);
      if (level == 0 && type == 0x6A703263) return ReadSiz(content, s);  // 'jp2c'
      if (level == 0 && type == 0x6A703268) {                            // 'jp2h'
        Status st = self(content, self, 1);
        if (!st.ok()) return st;
      }
      if (level == 1 && type == 0x70636C72 && content.size() >= 3) {  // 'pclr'
        s.palette = true;
        s.paletteColumns = content[2];
      }
      if (len > avail) break;
      pos += size_t(len);
    }
    return level == 0 ? Status::Fail(StatusCode::Truncated, "No JPEG 2000 code stream") : Status::Ok();
  };
  return walk(d, walk, 0);
}

Status CheckLimits(const SizInfo& s, uint32_t bpp, uint64_t maxPixelBytes) {
  Status st = CheckImageSize(s.width, s.height, bpp, maxPixelBytes);
  if (!st.ok()) return st;
  if (s.tiles > kMaxTiles) return Status::Fail(StatusCode::Unsupported, "Too many JPEG 2000 tiles");
  return Status::Ok();
}

uint32_t ProbedBpp(const SizInfo& s) {
  if (s.palette) return s.paletteColumns >= 3 ? 24 : 8;
  return s.components >= 3 ? 24 : 8;
}

// --- OpenJPEG plumbing ------------------------------------------------------------------

struct MemoryStream {
  Bytes data;
  size_t pos = 0;
  // A raised flag ends the stream, so that the library stops at its next read (between
  // tiles) instead of decoding the rest of the file.
  const std::atomic<bool>* cancel = nullptr;
};

OPJ_SIZE_T StreamRead(void* buffer, OPJ_SIZE_T n, void* user) {
  auto* m = static_cast<MemoryStream*>(user);
  if (m->pos >= m->data.size() || Cancelled(m->cancel)) return OPJ_SIZE_T(-1);
  const size_t k = std::min<size_t>(n, m->data.size() - m->pos);
  std::memcpy(buffer, m->data.data() + m->pos, k);
  m->pos += k;
  return k;
}

OPJ_OFF_T StreamSkip(OPJ_OFF_T n, void* user) {
  auto* m = static_cast<MemoryStream*>(user);
  if (n < 0) {
    if (uint64_t(-n) > m->pos) return -1;
    m->pos -= size_t(-n);
    return n;
  }
  if (m->pos >= m->data.size()) return -1;
  const size_t k = size_t(std::min<uint64_t>(uint64_t(n), m->data.size() - m->pos));
  m->pos += k;
  return OPJ_OFF_T(k);
}

OPJ_BOOL StreamSeek(OPJ_OFF_T n, void* user) {
  auto* m = static_cast<MemoryStream*>(user);
  if (n < 0 || uint64_t(n) > m->data.size()) return OPJ_FALSE;
  m->pos = size_t(n);
  return OPJ_TRUE;
}

void KeepMessage(const char* msg, void* user) {
  auto* log = static_cast<std::string*>(user);
  if (log->size() < 4096) log->append(msg ? msg : "");
}
void IgnoreMessage(const char*, void*) {}

bool MentionsMemory(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text.find("memory") != std::string::npos || text.find("allocat") != std::string::npos;
}

struct CodecDeleter {
  void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct StreamDeleter {
  void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct ImageDeleter {
  void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};

// --- pixels -----------------------------------------------------------------------------

// One component read at image pixels, scaled to 8 bits.
struct Plane {
  const opj_image_comp_t* comp = nullptr;
  std::vector<uint32_t> col;  // component column for each image column
  uint32_t offset = 0, max = 0, shift = 0;

  void Init(const opj_image_comp_t& c, const opj_image_t& img, uint32_t width) {
    comp = &c;
    col.resize(width);
    for (uint32_t x = 0; x < width; ++x) col[x] = Index(img.x0 + x, c.dx, c.x0, c.w);
    offset = c.sgnd ? 1u << (c.prec - 1) : 0;
    max = c.prec >= 32 ? 0xFFFFFFFFu : (1u << c.prec) - 1;
    shift = c.prec > 16 ? c.prec - 8 : 0;
  }
  static uint32_t Index(uint32_t gridPos, uint32_t step, uint32_t origin, uint32_t size) {
    const uint32_t i = gridPos / step;
    return i < origin ? 0 : std::min(i - origin, size - 1);
  }
  const int32_t* Row(const opj_image_t& img, uint32_t y) const {
    return comp->data + size_t(Index(img.y0 + y, comp->dy, comp->y0, comp->h)) * comp->w;
  }
  uint8_t At(const int32_t* row, uint32_t x) const {
    int64_t v = int64_t(row[col[x]]) + offset;
    v = v < 0 ? 0 : v > int64_t(max) ? int64_t(max) : v;
    return shift ? uint8_t(uint64_t(v) >> shift) : ScaleTo8(uint32_t(v), comp->prec);
  }
};

uint8_t Clamp8(double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); }

Status ToKitImage(const opj_image_t& img, const ReadRequest& request, CKitImage& image) {
  if (img.numcomps == 0 || !img.comps || img.x1 <= img.x0 || img.y1 <= img.y0)
    return Status::Fail(StatusCode::Corrupt, "JPEG 2000 image has no components");
  const uint32_t width = img.x1 - img.x0, height = img.y1 - img.y0;
  for (uint32_t c = 0; c < img.numcomps; ++c) {
    const opj_image_comp_t& k = img.comps[c];
    if (!k.data || k.w == 0 || k.h == 0 || k.dx == 0 || k.dy == 0 || k.prec == 0 || k.prec > 31)
      return Status::Fail(StatusCode::Corrupt, "Invalid JPEG 2000 component");
  }

  // Alpha: the component the file marks, else the last of two or four.
  int alpha = -1;
  for (uint32_t c = 0; c < img.numcomps && alpha < 0; ++c)
    if (img.comps[c].alpha) alpha = int(c);
  if (alpha < 0 && (img.numcomps == 2 || (img.numcomps == 4 && img.color_space != OPJ_CLRSPC_CMYK)))
    alpha = int(img.numcomps) - 1;
  std::vector<uint32_t> colour;
  for (uint32_t c = 0; c < img.numcomps && colour.size() < 3; ++c)
    if (int(c) != alpha) colour.push_back(c);
  if (colour.empty()) return Status::Fail(StatusCode::Unsupported, "JPEG 2000 image has no colour component");
  const bool rgb = colour.size() == 3;
  const uint32_t bpp = rgb ? 24 : 8;
  Status st = CheckImageSize(width, height, bpp, request.maxPixelBytes);
  if (!st.ok()) return st;

  // Colour in YCC: marked so by the file or, for a bare three-component stream, recognisable
  // by full-size luma and sub-sampled chroma.
  const opj_image_comp_t& c0 = img.comps[colour[0]];
  bool ycc = rgb && (img.color_space == OPJ_CLRSPC_SYCC || img.color_space == OPJ_CLRSPC_EYCC);
  if (rgb && img.numcomps == 3 && img.color_space == OPJ_CLRSPC_UNSPECIFIED && c0.dx == 1 && c0.dy == 1) {
    const opj_image_comp_t &c1 = img.comps[colour[1]], &c2 = img.comps[colour[2]];
    ycc = c1.dx > 1 || c1.dy > 1 || c2.dx > 1 || c2.dy > 1;
  }

  if (!image.Create(width, height, bpp)) return image.GetLastStatus();
  if (alpha >= 0 && !image.AlphaCreate()) return image.GetLastStatus();

  std::vector<Plane> planes(colour.size());
  for (size_t i = 0; i < colour.size(); ++i) planes[i].Init(img.comps[colour[i]], img, width);
  Plane alphaPlane;
  if (alpha >= 0) alphaPlane.Init(img.comps[alpha], img, width);

  for (uint32_t y = 0; y < height; ++y) {
    if (CancelledAtRow(request, y)) {
      image.Destroy();
      return CancelledStatus();
    }
    uint8_t* dst = image.GetRow(y);
    if (!rgb) {
      const int32_t* g = planes[0].Row(img, y);
      for (uint32_t x = 0; x < width; ++x) dst[x] = planes[0].At(g, x);
    } else {
      const int32_t* r0 = planes[0].Row(img, y);
      const int32_t* r1 = planes[1].Row(img, y);
      const int32_t* r2 = planes[2].Row(img, y);
      for (uint32_t x = 0; x < width; ++x) {
        uint8_t r = planes[0].At(r0, x), g = planes[1].At(r1, x), b = planes[2].At(r2, x);
        if (ycc) {
          const double yy = r, cb = g - 128.0, cr = b - 128.0;
          r = Clamp8(yy + 1.402 * cr);
          g = Clamp8(yy - 0.344136 * cb - 0.714136 * cr);
          b = Clamp8(yy + 1.772 * cb);
        }
        dst[3 * x + 0] = b;
        dst[3 * x + 1] = g;
        dst[3 * x + 2] = r;
      }
    }
    if (alpha >= 0) {
      const int32_t* a = alphaPlane.Row(img, y);
      uint8_t* out = image.AlphaRow(y);
      for (uint32_t x = 0; x < width; ++x) out[x] = alphaPlane.At(a, x);
    }
  }
  return Status::Ok();
}

Status ReadInfo(Bytes data, bool jp2, SizInfo& s) { return jp2 ? ReadJp2(data, s) : ReadSiz(data, s); }

Status Decode(Bytes data, bool jp2, const ReadRequest& request, CKitImage& image) {
  SizInfo s;
  Status st = ReadInfo(data, jp2, s);
  if (!st.ok()) return st;
  st = CheckLimits(s, ProbedBpp(s), request.maxPixelBytes);
  if (!st.ok()) return st;
  // The library holds every component as 32-bit samples while decoding: that is charged to
  // the memory budget before it starts, and held against the limit with the picture.
  st = CheckDecodeSize(s.width, s.height, ProbedBpp(s), s.components == 2 || s.components == 4,
                       s.samples * sizeof(OPJ_INT32), request.maxPixelBytes);
  if (!st.ok()) return st;
  BudgetCharge samples;
  st = ChargeWorkingMemory(s.samples * sizeof(OPJ_INT32), samples);
  if (!st.ok()) return st;
  // The library decodes the whole image in one call: the flag is looked at on both sides.
  if (Cancelled(request)) return CancelledStatus();

  std::unique_ptr<opj_codec_t, CodecDeleter> codec(opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  if (!codec) return Status::Fail(StatusCode::IoError, "Cannot start the JPEG 2000 decoder");
  std::string errors;
  opj_set_info_handler(codec.get(), IgnoreMessage, nullptr);
  opj_set_warning_handler(codec.get(), IgnoreMessage, nullptr);
  opj_set_error_handler(codec.get(), KeepMessage, &errors);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  if (!opj_setup_decoder(codec.get(), &params)) return Status::Fail(StatusCode::IoError, "Cannot start the JPEG 2000 decoder");

  MemoryStream mem{data, 0, request.cancel};
  std::unique_ptr<opj_stream_t, StreamDeleter> stream(opj_stream_create(64 * 1024, OPJ_TRUE));
  if (!stream) return Status::Fail(StatusCode::IoError, "Cannot start the JPEG 2000 decoder");
  opj_stream_set_user_data(stream.get(), &mem, nullptr);
  opj_stream_set_user_data_length(stream.get(), data.size());
  opj_stream_set_read_function(stream.get(), StreamRead);
  opj_stream_set_skip_function(stream.get(), StreamSkip);
  opj_stream_set_seek_function(stream.get(), StreamSeek);

  opj_image_t* raw = nullptr;
  const bool headerOk = opj_read_header(stream.get(), codec.get(), &raw);
  std::unique_ptr<opj_image_t, ImageDeleter> img(raw);
  if (!headerOk || !img)
    return Cancelled(request) ? CancelledStatus() : Status::Fail(StatusCode::BadHeader, "Invalid JPEG 2000 header");
  // Full resolution only; a reduction left over in the parameters would change the size.
  const bool decoded = opj_set_decoded_resolution_factor(codec.get(), 0) &&
                       opj_decode(codec.get(), stream.get(), img.get()) &&
                       opj_end_decompress(codec.get(), stream.get());
  if (Cancelled(request)) return CancelledStatus();
  if (!decoded) {
    // The library says why only in its messages: an allocation it could not make is not
    // damage in the file.
    if (MentionsMemory(errors))
      return Status::Fail(StatusCode::TooLarge, "Not enough memory to decode the JPEG 2000 data");
    return Status::Fail(StatusCode::Corrupt, "Corrupt JPEG 2000 data");
  }
  return ToKitImage(*img, request, image);
}

Status Probe(Bytes data, bool jp2, ImageInfo& info) {
  SizInfo s;
  Status st = ReadInfo(data, jp2, s);
  if (!st.ok()) return st;
  info = {s.width, s.height, ProbedBpp(s), 0};
  return Status::Ok();
}

// --- encoding ---------------------------------------------------------------------------

struct GrowingStream {
  std::vector<uint8_t>* out;
  size_t pos = 0;
};

OPJ_SIZE_T StreamWrite(void* buffer, OPJ_SIZE_T n, void* user) {
  auto* m = static_cast<GrowingStream*>(user);
  if (m->out->size() < m->pos + n) m->out->resize(m->pos + n);
  std::memcpy(m->out->data() + m->pos, buffer, n);
  m->pos += n;
  return n;
}

OPJ_OFF_T StreamWriteSkip(OPJ_OFF_T n, void* user) {
  auto* m = static_cast<GrowingStream*>(user);
  if (n < 0 && uint64_t(-n) > m->pos) return -1;
  m->pos = size_t(OPJ_OFF_T(m->pos) + n);
  if (m->out->size() < m->pos) m->out->resize(m->pos);
  return n;
}

OPJ_BOOL StreamWriteSeek(OPJ_OFF_T n, void* user) {
  auto* m = static_cast<GrowingStream*>(user);
  if (n < 0) return OPJ_FALSE;
  m->pos = size_t(n);
  if (m->out->size() < m->pos) m->out->resize(m->pos);
  return OPJ_TRUE;
}

// OpenJPEG, what one encode of three components takes beyond the picture (peak resident
// memory of tarnwell_bench_encode_memory, photos of 1, 6 and 24 MP): 21, 120 and 474 MiB
// at quality 90, 22, 128 and 504 MiB lossless: 32-bit samples in the image and again in
// the tile, and the code stream. The bytes a pixel are for each component: a third of that.
constexpr EncoderWorkingMemory kOpenJpeg{2, 7.5};

Status Encode(const CKitImage& image, const EncodeOptions& options, bool jp2, ByteSink& out) {
  const PixelKind kind = ClassifyPixels(image);
  if (kind == PixelKind::ColourPalette) return Status::Fail(StatusCode::Refused, kRgbOrGreyOnlyText);
  const uint32_t w = image.GetWidth(), h = image.GetHeight();
  const bool rgb = kind == PixelKind::TrueColour;
  const uint32_t colours = rgb ? 3 : 1;
  const uint32_t n = colours + (image.AlphaIsValid() ? 1 : 0);
  BudgetCharge working, held;
  Status st = ChargeEncoder({kOpenJpeg.fixedMiB, kOpenJpeg.bytesPerPixel * n}, w, h, working);
  if (!st.ok()) return st;

  opj_image_cmptparm_t params[4] = {};
  for (uint32_t c = 0; c < n; ++c) {
    params[c].dx = params[c].dy = 1;
    params[c].w = w;
    params[c].h = h;
    params[c].prec = 8;
    params[c].sgnd = 0;
  }
  std::unique_ptr<opj_image_t, ImageDeleter> img(opj_image_create(n, params, rgb ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY));
  if (!img) return Status::Fail(StatusCode::TooLarge, "Out of memory");
  img->x0 = img->y0 = 0;
  img->x1 = w;
  img->y1 = h;
  if (n > colours) img->comps[colours].alpha = 1;
  std::vector<uint8_t> grey(w);
  for (uint32_t y = 0; y < h; ++y) {
    const size_t base = size_t(y) * w;
    if (rgb) {
      const uint8_t* src = image.GetRow(y);
      for (uint32_t x = 0; x < w; ++x)
        for (uint32_t c = 0; c < 3; ++c) img->comps[c].data[base + x] = src[3 * x + 2 - c];
    } else {
      GreyRow(image, y, grey.data());
      for (uint32_t x = 0; x < w; ++x) img->comps[0].data[base + x] = grey[x];
    }
    if (const uint8_t* a = image.AlphaRow(y))
      for (uint32_t x = 0; x < w; ++x) img->comps[colours].data[base + x] = a[x];
  }

  opj_cparameters_t cp;
  opj_set_default_encoder_parameters(&cp);
  // Fewer wavelet levels for small images: each level halves the smallest side.
  int levels = 1;
  while (levels < 6 && (std::min(w, h) >> levels) >= 1) ++levels;
  cp.numresolution = levels;
  cp.tcp_numlayers = 1;
  cp.cp_disto_alloc = 1;
  const int quality = options.quality;
  if (quality >= 100 || options.lossless) {
    cp.tcp_rates[0] = 0;  // lossless
  } else {
    const double rate = std::max(quality, 1) / 100.0;
    cp.tcp_rates[0] = float(1.0 / rate);
    cp.irreversible = 1;
  }
  cp.tcp_mct = rgb ? 1 : 0;

  std::unique_ptr<opj_codec_t, CodecDeleter> codec(opj_create_compress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  if (!codec) return Status::Fail(StatusCode::IoError, "Cannot start the JPEG 2000 encoder");
  opj_set_info_handler(codec.get(), IgnoreMessage, nullptr);
  opj_set_warning_handler(codec.get(), IgnoreMessage, nullptr);
  opj_set_error_handler(codec.get(), IgnoreMessage, nullptr);
  if (!opj_setup_encoder(codec.get(), &cp, img.get())) return Status::Fail(StatusCode::IoError, "Cannot start the JPEG 2000 encoder");

  std::vector<uint8_t> bytes;
  GrowingStream mem{&bytes, 0};
  std::unique_ptr<opj_stream_t, StreamDeleter> stream(opj_stream_create(64 * 1024, OPJ_FALSE));
  if (!stream) return Status::Fail(StatusCode::IoError, "Cannot start the JPEG 2000 encoder");
  opj_stream_set_user_data(stream.get(), &mem, nullptr);
  opj_stream_set_write_function(stream.get(), StreamWrite);
  opj_stream_set_skip_function(stream.get(), StreamWriteSkip);
  opj_stream_set_seek_function(stream.get(), StreamWriteSeek);
  if (!opj_start_compress(codec.get(), img.get(), stream.get()) || !opj_encode(codec.get(), stream.get()) ||
      !opj_end_compress(codec.get(), stream.get()))
    return Status::Fail(StatusCode::IoError, "JPEG 2000 encoding failed");
  stream.reset();  // flushes what the stream still buffers
  codec.reset();
  img.reset();
  st = HoldOutput(bytes.capacity(), held, working);
  if (!st.ok()) return st;
  return out.Write(bytes.data(), bytes.size()) ? Status::Ok() : out.status();
}

bool Jp2Sniff(Bytes head) { return IsJp2(head); }
bool JpcSniff(Bytes head) { return IsCodestream(head); }
Status Jp2Probe(Bytes data, ImageInfo& info) { return Probe(data, true, info); }
Status JpcProbe(Bytes data, ImageInfo& info) { return Probe(data, false, info); }
Status Jp2Decode(Bytes data, const ReadRequest& request, CKitImage& image) { return Decode(data, true, request, image); }
Status JpcDecode(Bytes data, const ReadRequest& request, CKitImage& image) { return Decode(data, false, request, image); }
Status Jp2Encode(const CKitImage& image, const EncodeOptions& options, ByteSink& out) { return Encode(image, options, true, out); }
Status JpcEncode(const CKitImage& image, const EncodeOptions& options, ByteSink& out) { return Encode(image, options, false, out); }

}  // namespace

extern const Codec kJp2Codec{kTypeJp2, "JP2", "jp2 jpx", kQualityOption | kLosslessOption, Jp2Sniff, OpenWith<Jp2Probe, Jp2Decode>, Jp2Encode,
                             {kLayoutGreyPalette | kLayoutRgb24 | kLayoutAlpha, 0, 0, kRgbOrGreyOnlyText}};
extern const Codec kJpcCodec{kTypeJpc, "JPC", "j2k jpc j2c", kQualityOption | kLosslessOption, JpcSniff, OpenWith<JpcProbe, JpcDecode>, JpcEncode,
                             {kLayoutGreyPalette | kLayoutRgb24 | kLayoutAlpha, 0, 0, kRgbOrGreyOnlyText}};

}  // namespace kit
