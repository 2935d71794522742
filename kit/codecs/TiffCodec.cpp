// TIFF codec over libtiff.
//
// Reading: every page of the file is a frame; the page's pixels become a 1-bit, 4-bit or
// 8-bit palette image where the file holds bilevel, grey or palette samples, else a 24-bit
// image with an alpha plane when the file has an alpha channel. Samples of more than 8 bits
// are rounded to 8; a request that keeps depth gets grey, grey with alpha, RGB and RGBA of
// more than 8 bits in the deep layouts instead (grey 16, RGBA 64, RGB 48, RGBA 64), while
// palette and CMYK pages are still reduced. Floating-point samples (32 or 64 bits, grey or
// RGB) are taken as 0..1 and mapped onto the 8-bit levels, or onto 0..65535 when depth is
// kept. Layouts our own row converter does not cover go through libtiff's RGBA reader. The
// page's compression tag becomes the image's codec option, so a re-save keeps it.
//
// Writing: one TIFF 6.0 page, or pages of any size and depth through the frame writer. The
// compression of each page is the one asked for when it suits the page's depth, else 1 bit:
// CCITT Group 4, 8 bits: PackBits, 24 bits: JPEG (LZW with alpha, which JPEG cannot carry),
// 4 bits: none, deep pages (16 bits per sample, RGBA with unassociated alpha): LZW. LZW and
// Deflate pages of 16-bit samples take the horizontal predictor. A deep grey or RGB page
// asked for with JPEG is written as JPEG from its samples rounded to 8 bits.
//
// EXIF: a camera's block is the first page's own fields and directories. Reading copies
// IFD0's camera text and the Exif and GPS directories, as stored, into a block; writing
// stores them beside the first page in the block's byte order. libtiff's field-by-field
// EXIF calls would turn rationals into floats and drop tags it does not know, so the
// directories are copied by the kit's own TIFF-structure code (kit/codecs/Metadata.h).
//
// libtiff works on memory through client procedures; its messages are caught per call
// (never printed) and the latest error ends up in the refusal text.
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/Bytes.h"
#include "kit/ColourProfile.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "kit/codecs/Codecs.h"
#include "kit/codecs/Metadata.h"
#include "kit/codecs/GreyOrRgb.h"

namespace kit {
namespace {

// libtiff's own largest single allocation never needs to exceed the image budget by much.
constexpr uint64_t kMinLibtiffAlloc = uint64_t(64) << 20;

// --- memory streams ------------------------------------------------------------------

// Reads from memory, or writes into a sink: libtiff writes front to back except where it
// points back (the header to the first directory), which the sink patches.
struct MemStream {
  Bytes in;                 // reading
  ByteSink* out = nullptr;  // writing (nothing is read back)
  uint64_t pos = 0;
  std::string lastError;  // the latest libtiff error: the one closest to the failure
  // Writing several pages: libtiff reads back the header and the directory written last
  // to link the next one. The bytes it writes at the start of the file and while a
  // directory is written (keepWrites) are kept for that; pixel data is not.
  bool readBack = false;
  bool keepWrites = false;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> kept;

  uint64_t Size() const { return out ? out->Tell() : in.size(); }
};

MemStream& StreamOf(thandle_t h) { return *static_cast<MemStream*>(h); }

tmsize_t ReadProc(thandle_t h, void* buf, tmsize_t size) {
  MemStream& s = StreamOf(h);
  if (s.out && s.readBack && size > 0) {
    // The newest write that holds all the bytes asked for.
    for (auto it = s.kept.rbegin(); it != s.kept.rend(); ++it)
      if (it->first <= s.pos && s.pos + uint64_t(size) <= it->first + it->second.size()) {
        std::memcpy(buf, it->second.data() + (s.pos - it->first), size_t(size));
        s.pos += uint64_t(size);
        return size;
      }
    return 0;
  }
  if (s.out || size <= 0 || s.pos >= s.Size()) return 0;
  const uint64_t n = std::min<uint64_t>(uint64_t(size), s.Size() - s.pos);
  std::memcpy(buf, s.in.data() + s.pos, size_t(n));
  s.pos += n;
  return tmsize_t(n);
}

// Bytes past the end are appended (the usual case); bytes over what is written are
// patched; a seek past the end leaves a gap of zeros.
tmsize_t WriteProc(thandle_t h, void* buf, tmsize_t size) {
  MemStream& s = StreamOf(h);
  if (!s.out || size < 0) return -1;
  const uint64_t end = s.pos + uint64_t(size);
  if (end > (uint64_t(1) << 32)) return -1;  // classic TIFF cannot address more
  ByteSink& out = *s.out;
  const auto* src = static_cast<const uint8_t*>(buf);
  static const uint8_t kZeros[64] = {};
  while (out.Tell() < s.pos && out.Write(kZeros, size_t(std::min<uint64_t>(sizeof kZeros, s.pos - out.Tell())))) {
  }
  const size_t over = size_t(std::min<uint64_t>(uint64_t(size), out.Tell() - std::min(out.Tell(), s.pos)));
  if (over) out.Patch(s.pos, src, over);
  out.Write(src + over, size_t(size) - over);
  if (!out.ok()) return -1;
  if (s.readBack && (s.keepWrites || s.pos < 16)) s.kept.emplace_back(s.pos, std::vector<uint8_t>(src, src + size));
  s.pos = end;
  return size;
}

toff_t SeekProc(thandle_t h, toff_t off, int whence) {
  MemStream& s = StreamOf(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR)
    base = s.pos;
  else if (whence == SEEK_END)
    base = s.Size();
  else if (whence != SEEK_SET)
    return toff_t(-1);
  // libtiff passes negative relative offsets as huge unsigned values.
  const int64_t delta = int64_t(off);
  if (whence != SEEK_SET && delta < 0 && uint64_t(-delta) > base) return toff_t(-1);
  const uint64_t target = whence == SEEK_SET ? uint64_t(off) : base + uint64_t(delta);
  // Reading never goes past the end; writing may leave a gap that a later write fills.
  if (!s.out && target > s.Size()) return toff_t(-1);
  if (s.out && target > (uint64_t(1) << 32)) return toff_t(-1);
  s.pos = target;
  return toff_t(target);
}

int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t h) { return toff_t(StreamOf(h).Size()); }

int MapProc(thandle_t h, void** base, toff_t* size) {
  MemStream& s = StreamOf(h);
  if (s.out) return 0;
  // libtiff only reads through the mapping of a file opened for reading.
  *base = const_cast<uint8_t*>(s.in.data());
  *size = toff_t(s.in.size());
  return 1;
}

void UnmapProc(thandle_t, void*, toff_t) {}

int OnError(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  if (auto* s = static_cast<MemStream*>(user)) {
    char buf[160];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    s->lastError = buf;
  }
  return 1;  // handled: libtiff's process-wide handler stays quiet
}

int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Messages libtiff raises before a file handle exists go to the process-wide handlers;
// those are silenced once so that nothing reaches stderr.
void SilenceGlobalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

struct TiffCloser {
  void operator()(TIFF* t) const {
    if (t) TIFFClose(t);
  }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

TiffPtr Open(MemStream& s, const char* mode, uint64_t maxAlloc) {
  SilenceGlobalHandlers();
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, OnError, &s);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, OnWarning, &s);
  if (maxAlloc) TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(std::min<uint64_t>(maxAlloc, INT64_MAX)));
  TIFF* t = TIFFClientOpenExt("memory", mode, &s, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc,
                              s.out ? nullptr : MapProc, s.out ? nullptr : UnmapProc, opts);
  TIFFOpenOptionsFree(opts);
  return TiffPtr(t);
}

Status Fail(StatusCode code, const char* text, const MemStream& s) {
  std::string msg = text;
  if (!s.lastError.empty()) msg += ": " + s.lastError;
  return Status::Fail(code, std::move(msg));
}

// --- EXIF ----------------------------------------------------------------------------

// What of a camera's EXIF a TIFF page holds itself: IFD0's descriptive text tags among the
// page's fields, and pointers to the Exif and GPS directories stored beside the page. The
// orientation is the page's own (the reader turns the page by it), and IFD1's thumbnail
// would be a page of its own: neither is taken.
constexpr uint16_t kImageDescription = 0x010E, kMake = 0x010F, kModel = 0x0110;
constexpr uint16_t kExifPageTags[] = {kImageDescription, kMake, kModel, 0x0131 /* Software */, 0x0132 /* DateTime */,
                                      0x013B /* Artist */, 0x8298 /* Copyright */, TIFFTAG_EXIFIFD, TIFFTAG_GPSIFD};

// The EXIF block of the file's first page: made when the page names a camera or has an
// Exif or GPS directory, in the file's byte order, the directories copied as stored.
std::vector<uint8_t> ReadPageExif(Bytes file) {
  TiffDir ifd0;
  bool big = false;
  if (!ReadFirstTiffDir(file, kExifPageTags, ifd0, big)) return {};
  const bool camera = !ifd0.subs.empty() || std::any_of(ifd0.entries.begin(), ifd0.entries.end(), [](const TiffEntry& e) {
    return e.tag == kMake || e.tag == kModel;
  });
  return camera ? ExifBlockOf(ifd0, big) : std::vector<uint8_t>{};
}

// The parts of an EXIF block a page is written with. The file takes the block's byte
// order, so the directories go over as they are, maker notes among them.
struct PageExif {
  bool bigEndian = false;
  TiffDir ifd0;
};

PageExif ExifForPage(const ImageMetadata* meta) {
  PageExif ex;
  if (meta && !meta->exif.empty()) ReadFirstTiffDir(ExifTiffBlock(meta->exif), kExifPageTags, ex.ifd0, ex.bigEndian);
  return ex;
}

const char* WriteMode(const PageExif& ex) { return ex.ifd0.empty() ? "w" : ex.bigEndian ? "wb" : "wl"; }

// Sets the text tags on the page being written and stores the Exif and GPS directories at
// the end of the file, pointed to by the page. Called before the page's data: libtiff
// appends strips and directories at the end of the file, after these.
Status WritePageExif(TIFF* t, const PageExif& ex, MemStream& s) {
  for (const TiffEntry& e : ex.ifd0.entries) {
    const std::string text(e.value.begin(), std::find(e.value.begin(), e.value.end(), uint8_t(0)));
    if (e.type == TIFF_ASCII && !text.empty()) TIFFSetField(t, e.tag, text.c_str());
  }
  for (const TiffSubDir& sub : ex.ifd0.subs) {
    s.pos = s.Size();
    uint8_t pad = 0;
    if ((s.pos & 1) && WriteProc(&s, &pad, 1) < 0) return Fail(StatusCode::IoError, "Cannot write TIFF", s);
    const uint64_t at = s.pos;
    std::vector<uint8_t> bytes = LayOutTiffDir(sub.dir, ex.bigEndian, at);
    if (bytes.empty()) continue;
    if (WriteProc(&s, bytes.data(), tmsize_t(bytes.size())) < 0) return Fail(StatusCode::IoError, "Cannot write TIFF", s);
    TIFFSetField(t, sub.tag, at);
  }
  return Status::Ok();
}

// --- page layout ---------------------------------------------------------------------

enum class Kind {
  Bilevel,   // 1-bit grey -> 1-bit image
  Grey,      // grey -> 4-bit or 8-bit grey ramp
  Palette,   // palette samples of up to 8 bits -> palette image
  Rgb,       // grey with alpha, 16-bit palette, RGB, CMYK -> 24 bits
  Fallback,  // libtiff's RGBA reader -> 24 bits
};

enum class Alpha { None, Associated, Unassociated };

struct Layout {
  uint32_t width = 0, height = 0;
  uint16_t bps = 1, spp = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
  uint16_t compression = COMPRESSION_NONE, orientation = ORIENTATION_TOPLEFT;
  uint16_t colorChannels = 1;  // samples before the extra ones
  uint16_t usedSamples = 1;    // samples the converter reads (planes read when separate)
  Alpha alpha = Alpha::None;
  Kind kind = Kind::Fallback;
  uint32_t outBpp = 24;
  bool tiled = false;
  bool floating = false;  // IEEE samples of 32 or 64 bits, grey or RGB
  // Grey, grey with alpha, RGB or RGBA of more than 8 bits read into a deep layout (outBpp
  // 16, 48 or 64), as a request that keeps depth asks.
  bool deep = false;
  uint32_t tileW = 0, tileH = 0, rowsPerStrip = 0;
  // Colour map scaled to 8 bits (palette kinds).
  std::vector<RGBQuad> colors;

  bool Transposed() const { return orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT; }
  uint32_t OutWidth() const { return Transposed() ? height : width; }
  uint32_t OutHeight() const { return Transposed() ? width : height; }
};

bool SupportedSampleBits(uint16_t bps) { return (bps >= 1 && bps <= 16) || bps == 24 || bps == 32; }

// The colour map as 8-bit colours. Old writers stored 8-bit values in the 16-bit map; a map
// with no entry above 255 is taken as such. Otherwise an entry's high byte is its 8-bit
// value, as libtiff reads it: writers scale by 256 or by 257, and both come back exact.
std::vector<RGBQuad> ReadColorMap(TIFF* tif, uint16_t bps) {
  uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b) return {};
  const size_t n = size_t(1) << bps;
  bool eightBit = true;
  for (size_t i = 0; i < n && eightBit; ++i) eightBit = r[i] < 256 && g[i] < 256 && b[i] < 256;
  auto cvt = [eightBit](uint16_t v) { return eightBit ? uint8_t(v) : uint8_t(v >> 8); };
  std::vector<RGBQuad> pal(n);
  for (size_t i = 0; i < n; ++i) pal[i] = MakeRGB(cvt(r[i]), cvt(g[i]), cvt(b[i]));
  return pal;
}

// The bits per sample a page stores, as ImageInfo gives them: palette indices and samples
// of fewer than 8 bits count as 8.
uint32_t SampleBitsOf(const Layout& L) { return L.photometric == PHOTOMETRIC_PALETTE ? 8u : std::max<uint32_t>(8, L.bps); }

Status Analyse(TIFF* tif, Layout& L, bool keepDepth, const MemStream& s) {
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &L.width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &L.height))
    return Fail(StatusCode::BadHeader, "TIFF page without image size", s);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &L.bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &L.spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &L.planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &L.compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &L.orientation);
  if (L.orientation < ORIENTATION_TOPLEFT || L.orientation > ORIENTATION_LEFTBOT) L.orientation = ORIENTATION_TOPLEFT;
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &L.photometric))
    L.photometric = L.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISWHITE;
  uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  uint16_t extraCount = 0;
  uint16_t* extraTypes = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);
  if (L.spp == 0) return Fail(StatusCode::BadHeader, "Invalid TIFF samples per pixel", s);
  if (extraCount >= L.spp) extraCount = 0;
  L.colorChannels = uint16_t(L.spp - extraCount);
  if (extraCount > 0 && extraTypes) {
    if (extraTypes[0] == EXTRASAMPLE_ASSOCALPHA)
      L.alpha = Alpha::Associated;
    else if (extraTypes[0] == EXTRASAMPLE_UNASSALPHA)
      L.alpha = Alpha::Unassociated;
    else if (L.photometric == PHOTOMETRIC_RGB && L.spp > 3)
      L.alpha = Alpha::Associated;  // libtiff's reading of an unspecified fourth RGB sample
  }
  L.tiled = TIFFIsTiled(tif) != 0;
  if (L.tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &L.tileW);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &L.tileH);
    if (L.tileW == 0 || L.tileH == 0) return Fail(StatusCode::BadHeader, "Invalid TIFF tile size", s);
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &L.rowsPerStrip);
    if (L.rowsPerStrip == 0 || L.rowsPerStrip > L.height) L.rowsPerStrip = L.height;
  }

  // JPEG pages in YCbCr come out of libtiff as RGB when asked to.
  if (L.compression == COMPRESSION_JPEG && L.photometric == PHOTOMETRIC_YCBCR && L.bps == 8 &&
      L.planar == PLANARCONFIG_CONTIG && L.spp == 3) {
    if (TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) L.photometric = PHOTOMETRIC_RGB;
  }

  L.kind = Kind::Fallback;
  L.outBpp = 24;
  const bool integer = sampleFormat == SAMPLEFORMAT_UINT || sampleFormat == SAMPLEFORMAT_INT ||
                       sampleFormat == SAMPLEFORMAT_VOID;
  L.floating = sampleFormat == SAMPLEFORMAT_IEEEFP && (L.bps == 32 || L.bps == 64) &&
               (L.photometric == PHOTOMETRIC_MINISBLACK || L.photometric == PHOTOMETRIC_MINISWHITE ||
                L.photometric == PHOTOMETRIC_RGB);
  const uint32_t samplesInRow = L.planar == PLANARCONFIG_SEPARATE ? 1u : L.spp;
  // Tiles must start on whole bytes for the band reader.
  const bool tilesAligned = !L.tiled || (uint64_t(L.tileW) * samplesInRow * L.bps) % 8 == 0;
  if (((integer && SupportedSampleBits(L.bps)) || L.floating) && tilesAligned && L.photometric != PHOTOMETRIC_YCBCR) {
    switch (L.photometric) {
      case PHOTOMETRIC_MINISWHITE:
      case PHOTOMETRIC_MINISBLACK:
        if (L.alpha != Alpha::None) {
          L.kind = Kind::Rgb;
        } else if (L.bps == 1 && L.spp == 1) {
          L.kind = Kind::Bilevel;
          L.outBpp = 1;
        } else {
          L.kind = Kind::Grey;
          L.outBpp = (L.bps == 2 || L.bps == 4) ? 4 : 8;
        }
        break;
      case PHOTOMETRIC_PALETTE:
        if (L.bps > 16) break;
        L.colors = ReadColorMap(tif, L.bps);
        if (L.colors.empty()) return Fail(StatusCode::BadHeader, "TIFF palette image without colour map", s);
        if (L.bps <= 8) {
          L.kind = Kind::Palette;
          L.outBpp = L.bps == 1 ? 1 : L.bps <= 4 ? 4 : 8;
        } else {
          L.kind = Kind::Rgb;
        }
        break;
      case PHOTOMETRIC_RGB:
        if (L.colorChannels >= 3) L.kind = Kind::Rgb;
        break;
      case PHOTOMETRIC_SEPARATED: {
        uint16_t inkSet = INKSET_CMYK;
        TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkSet);
        if (inkSet == INKSET_CMYK && L.colorChannels >= 4) L.kind = Kind::Rgb;
        break;
      }
      default:
        break;
    }
  }
  // Grey and RGB samples of more than 8 bits, with or without alpha, keep their depth when
  // asked; palette indices and CMYK ink are reduced to 8 bits as always.
  const bool greyOrRgb = L.photometric == PHOTOMETRIC_MINISBLACK || L.photometric == PHOTOMETRIC_MINISWHITE ||
                         L.photometric == PHOTOMETRIC_RGB;
  if (keepDepth && (L.kind == Kind::Grey || L.kind == Kind::Rgb) && greyOrRgb && (L.floating || L.bps > 8)) {
    L.deep = true;
    L.outBpp = L.alpha != Alpha::None ? 64 : L.colorChannels >= 3 ? 48 : 16;
  }
  if (L.alpha != Alpha::None)
    L.usedSamples = uint16_t(L.colorChannels + 1);
  else if (L.kind == Kind::Rgb && L.photometric == PHOTOMETRIC_RGB)
    L.usedSamples = 3;
  else if (L.kind == Kind::Rgb && L.photometric == PHOTOMETRIC_SEPARATED)
    L.usedSamples = 4;
  else
    L.usedSamples = 1;
  char why[1024] = {};
  if (L.kind == Kind::Fallback && !TIFFRGBAImageOK(tif, why))
    return Fail(StatusCode::Unsupported, "Unsupported TIFF variant", s);
  return Status::Ok();
}

// --- sample access -------------------------------------------------------------------

inline uint32_t GetSample(const uint8_t* row, size_t index, uint32_t bps) {
  switch (bps) {
    case 8: return row[index];
    case 16: {
      uint16_t v;
      std::memcpy(&v, row + index * 2, 2);
      return v;
    }
    case 24: {
      // libtiff hands 24-bit samples over in host byte order.
      const uint8_t* p = row + index * 3;
      if constexpr (std::endian::native == std::endian::little)
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
      else
        return uint32_t(p[2]) | uint32_t(p[1]) << 8 | uint32_t(p[0]) << 16;
    }
    case 32: {
      uint32_t v;
      std::memcpy(&v, row + index * 4, 4);
      return v;
    }
    default: break;
  }
  // Packed samples, most significant bit first.
  uint64_t bit = uint64_t(index) * bps;
  uint32_t v = 0;
  for (uint32_t left = bps; left > 0;) {
    const uint8_t byte = row[bit >> 3];
    const uint32_t avail = 8 - uint32_t(bit & 7);
    const uint32_t take = std::min(avail, left);
    v = (v << take) | ((byte >> (avail - take)) & ((1u << take) - 1));
    left -= take;
    bit += take;
  }
  return v;
}

// A floating-point sample, 0..1, as a level of 0..maxLevel, rounded; values outside are
// clamped and NaN is 0.
inline uint32_t UnitToLevel(double v, uint32_t maxLevel) {
  if (!(v > 0)) return 0;
  if (v >= 1) return maxLevel;
  return uint32_t(v * maxLevel + 0.5);
}

inline uint8_t Unpremultiply(uint8_t c, uint8_t a) {
  if (a == 0) return 0;
  return uint8_t(std::min<uint32_t>(255, (uint32_t(c) * 255 + a / 2) / a));
}

inline uint16_t Unpremultiply16(uint32_t c, uint32_t a) {
  if (a == 0) return 0;
  return uint16_t(std::min<uint32_t>(65535, (c * 65535 + a / 2) / a));
}

// Converts one decoded row (all planes) into row y of the image.
class RowConverter {
 public:
  // cmyk: the colours of a separated (CMYK) page.
  RowConverter(const Layout& L, CKitImage& img, const CmykToSrgb* cmyk) : L_(L), img_(img), cmyk_(cmyk) {
    maxValue_ = L.bps >= 32 ? 0xFFFFFFFFu : (1u << L.bps) - 1;
  }

  void operator()(uint32_t y, const uint8_t* const* planes) {
    if (L_.floating) {
      ConvertFloat(y, planes);
      return;
    }
    if (L_.deep) {
      ConvertDeep(y, planes);
      return;
    }
    const bool separate = L_.planar == PLANARCONFIG_SEPARATE;
    auto sample = [&](uint32_t x, uint32_t c) -> uint32_t {
      return separate ? GetSample(planes[c], x, L_.bps) : GetSample(planes[0], size_t(x) * L_.spp + c, L_.bps);
    };
    auto to8 = [&](uint32_t v) { return ScaleTo8(v, L_.bps); };
    uint8_t* out = img_.GetRow(y);
    uint8_t* alpha = img_.AlphaRow(y);
    const bool white = L_.photometric == PHOTOMETRIC_MINISWHITE;
    const uint32_t w = L_.width;
    switch (L_.kind) {
      case Kind::Bilevel:
        std::memcpy(out, planes[0], size_t(PackedRowBytes(w, 1)));
        return;
      case Kind::Grey:
        for (uint32_t x = 0; x < w; ++x) {
          uint32_t v = sample(x, 0);
          if (white) v = maxValue_ - v;
          if (L_.outBpp == 4)
            img_.SetPixelIndex(x, y, uint8_t(v * (15 / maxValue_)));
          else
            out[x] = to8(v);
        }
        return;
      case Kind::Palette:
        if (L_.outBpp == 8 && L_.bps == 8 && !separate && L_.spp == 1) {
          std::memcpy(out, planes[0], w);
          return;
        }
        for (uint32_t x = 0; x < w; ++x) img_.SetPixelIndex(x, y, uint8_t(sample(x, 0)));
        return;
      case Kind::Rgb:
        if (cmyk_) {
          // The ink goes through the converter in runs of pixels gathered on the stack.
          constexpr uint32_t kRun = 256;
          uint8_t ink[4 * kRun];
          for (uint32_t x0 = 0; x0 < w; x0 += kRun) {
            const uint32_t n = std::min(kRun, w - x0);
            for (uint32_t i = 0; i < n; ++i)
              for (uint32_t c = 0; c < 4; ++c) ink[4 * i + c] = to8(sample(x0 + i, c));
            cmyk_->Convert(ink, out + 3 * size_t(x0), n);
          }
        }
        for (uint32_t x = 0; x < w; ++x) {
          uint8_t r, g, b;
          if (L_.photometric == PHOTOMETRIC_PALETTE) {
            const RGBQuad q = L_.colors[std::min<size_t>(sample(x, 0), L_.colors.size() - 1)];
            r = q.r, g = q.g, b = q.b;
          } else if (cmyk_) {
            b = out[3 * x], g = out[3 * x + 1], r = out[3 * x + 2];  // converted above
          } else if (L_.colorChannels < 3) {
            uint32_t v = sample(x, 0);
            if (white) v = maxValue_ - v;
            r = g = b = to8(v);
          } else {
            r = to8(sample(x, 0)), g = to8(sample(x, 1)), b = to8(sample(x, 2));
          }
          if (alpha) {
            const uint8_t a = to8(sample(x, L_.colorChannels));
            if (L_.alpha == Alpha::Associated) {
              r = Unpremultiply(r, a), g = Unpremultiply(g, a), b = Unpremultiply(b, a);
            }
            alpha[x] = a;
          }
          out[3 * x] = b, out[3 * x + 1] = g, out[3 * x + 2] = r;
        }
        return;
      case Kind::Fallback:
        return;
    }
  }

 private:
  // Integer grey or RGB, with or without alpha, into the deep layout: samples scaled to
  // 16 bits (rounded), associated alpha divided out as on the 8-bit path.
  void ConvertDeep(uint32_t y, const uint8_t* const* planes) {
    const bool separate = L_.planar == PLANARCONFIG_SEPARATE;
    auto sample = [&](uint32_t x, uint32_t c) -> uint32_t {
      return separate ? GetSample(planes[c], x, L_.bps) : GetSample(planes[0], size_t(x) * L_.spp + c, L_.bps);
    };
    const uint64_t max = maxValue_;
    auto to16 = [&](uint32_t v) -> uint32_t {
      return L_.bps == 16 ? v : uint32_t((uint64_t(v) * 65535 + max / 2) / max);
    };
    const bool white = L_.photometric == PHOTOMETRIC_MINISWHITE;
    const uint32_t n = DeepChannels(L_.outBpp);
    uint16_t* out = img_.DeepRow(y);
    for (uint32_t x = 0; x < L_.width; ++x, out += n) {
      uint32_t c[4];
      if (L_.colorChannels < 3) {
        uint32_t v = sample(x, 0);
        if (white) v = maxValue_ - v;
        c[0] = c[1] = c[2] = to16(v);
      } else {
        for (uint32_t k = 0; k < 3; ++k) c[k] = to16(sample(x, k));
      }
      if (n == 4) {
        c[3] = to16(sample(x, L_.colorChannels));
        if (L_.alpha == Alpha::Associated)
          for (uint32_t k = 0; k < 3; ++k) c[k] = Unpremultiply16(c[k], c[3]);
      }
      for (uint32_t k = 0; k < n; ++k) out[k] = uint16_t(c[k]);
    }
  }

  // Grey or RGB, with or without alpha, in 32-bit or 64-bit floats (libtiff hands them over
  // in host byte order). Associated alpha is divided out before the colours are mapped onto
  // the 8-bit levels, or onto 0..65535 in the deep layout.
  void ConvertFloat(uint32_t y, const uint8_t* const* planes) {
    const bool separate = L_.planar == PLANARCONFIG_SEPARATE;
    auto sample = [&](uint32_t x, uint32_t c) -> double {
      const uint8_t* row = separate ? planes[c] : planes[0];
      const size_t i = separate ? x : size_t(x) * L_.spp + c;
      if (L_.bps == 64) {
        double d;
        std::memcpy(&d, row + i * 8, 8);
        return d;
      }
      float f;
      std::memcpy(&f, row + i * 4, 4);
      return f;
    };
    auto to8 = [](double v) { return uint8_t(UnitToLevel(v, 255)); };
    auto to16 = [](double v) { return uint16_t(UnitToLevel(v, 65535)); };
    uint8_t* out = img_.GetRow(y);
    uint8_t* alpha = img_.AlphaRow(y);
    uint16_t* deep = L_.deep ? img_.DeepRow(y) : nullptr;
    const uint32_t n = DeepChannels(L_.outBpp);
    const bool white = L_.photometric == PHOTOMETRIC_MINISWHITE;
    for (uint32_t x = 0; x < L_.width; ++x) {
      double r, g, b, a = 1;
      if (L_.colorChannels < 3) {
        r = g = b = white ? 1 - sample(x, 0) : sample(x, 0);
      } else {
        r = sample(x, 0), g = sample(x, 1), b = sample(x, 2);
      }
      if (L_.alpha != Alpha::None) {
        a = sample(x, L_.colorChannels);
        if (L_.alpha == Alpha::Associated) {
          const bool seen = a > 0;
          r = seen ? r / a : 0, g = seen ? g / a : 0, b = seen ? b / a : 0;
        }
      }
      if (deep) {
        uint16_t* p = deep + size_t(x) * n;
        p[0] = to16(r);
        if (n >= 3) p[1] = to16(g), p[2] = to16(b);
        if (n == 4) p[3] = to16(a);
        continue;
      }
      if (L_.kind == Kind::Grey) {
        out[x] = to8(r);
        continue;
      }
      if (alpha) alpha[x] = to8(a);
      out[3 * x] = to8(b), out[3 * x + 1] = to8(g), out[3 * x + 2] = to8(r);
    }
  }

  const Layout& L_;
  CKitImage& img_;
  const CmykToSrgb* cmyk_;
  uint32_t maxValue_ = 1;
};

// Reads the page band by band (a strip or a row of tiles, every plane) and hands each
// image row to the converter.
Status ReadBands(TIFF* tif, const Layout& L, const ReadRequest& request, uint64_t maxBytes, RowConverter& convert,
                 const MemStream& s) {
  const bool separate = L.planar == PLANARCONFIG_SEPARATE;
  const uint32_t planes = separate ? L.usedSamples : 1;
  const uint64_t bitsPerPixel = uint64_t(separate ? 1 : L.spp) * L.bps;
  const uint64_t rowBytes = (uint64_t(L.width) * bitsPerPixel + 7) / 8;
  const uint32_t bandRows = L.tiled ? std::min(L.tileH, L.height) : L.rowsPerStrip;
  const uint64_t planeBytes = rowBytes * bandRows;
  if (planeBytes > maxBytes || planes > maxBytes / std::max<uint64_t>(planeBytes, 1))
    return Status::Fail(StatusCode::TooLarge, "TIFF strip or tile too large");

  BudgetVector<uint8_t> band;  // a strip or tile row can be the whole image: budgeted
  BudgetVector<uint8_t> tile;
  uint64_t tileRowBytes = 0, tileBytes = 0;
  if (L.tiled) {
    tileRowBytes = (uint64_t(L.tileW) * bitsPerPixel + 7) / 8;
    tileBytes = tileRowBytes * L.tileH;
    if (tileBytes > maxBytes) return Status::Fail(StatusCode::TooLarge, "TIFF strip or tile too large");
  }
  try {
    band.assign(size_t(planeBytes * planes), 0);
    if (L.tiled) tile.assign(size_t(tileBytes), 0);
  } catch (...) {
    return AllocationFailureStatus();
  }

  std::vector<const uint8_t*> rowPtr(planes);
  for (uint32_t y0 = 0; y0 < L.height; y0 += bandRows) {
    if (Cancelled(request)) return CancelledStatus();
    const uint32_t rows = std::min(bandRows, L.height - y0);
    for (uint32_t p = 0; p < planes; ++p) {
      uint8_t* dst = band.data() + p * planeBytes;
      if (!L.tiled) {
        const uint32_t strip = TIFFComputeStrip(tif, y0, uint16_t(p));
        if (TIFFReadEncodedStrip(tif, strip, dst, tmsize_t(rows * rowBytes)) < 0)
          return Fail(StatusCode::Corrupt, "Corrupt TIFF strip", s);
        continue;
      }
      for (uint32_t x0 = 0; x0 < L.width; x0 += L.tileW) {
        const uint32_t t = TIFFComputeTile(tif, x0, y0, 0, uint16_t(p));
        if (TIFFReadEncodedTile(tif, t, tile.data(), tmsize_t(tileBytes)) < 0)
          return Fail(StatusCode::Corrupt, "Corrupt TIFF tile", s);
        const uint32_t cols = std::min(L.tileW, L.width - x0);
        const uint64_t offset = uint64_t(x0) * bitsPerPixel / 8;
        const uint64_t n = (uint64_t(cols) * bitsPerPixel + 7) / 8;
        for (uint32_t r = 0; r < rows; ++r)
          std::memcpy(dst + r * rowBytes + offset, tile.data() + r * tileRowBytes, size_t(n));
      }
    }
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t p = 0; p < planes; ++p) rowPtr[p] = band.data() + p * planeBytes + r * rowBytes;
      convert(y0 + r, rowPtr.data());
    }
  }
  return Status::Ok();
}

// libtiff's RGBA reader, for the layouts the band reader does not cover. The raster comes
// in stored row order (orientation is applied afterwards, as for every page).
Status ReadFallback(TIFF* tif, const Layout& L, uint64_t maxBytes, CKitImage& img, const MemStream& s) {
  const uint64_t rasterBytes = uint64_t(L.width) * L.height * 4;
  if (rasterBytes > maxBytes || rasterBytes > uint64_t(SIZE_MAX / 2))
    return Status::Fail(StatusCode::TooLarge, BudgetMessage(rasterBytes, maxBytes));
  BudgetVector<uint32_t> raster;  // charged to the memory budget
  try {
    raster.assign(size_t(L.width) * L.height, 0);
  } catch (...) {
    return AllocationFailureStatus();
  }
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  if (!TIFFReadRGBAImageOriented(tif, L.width, L.height, raster.data(), ORIENTATION_TOPLEFT, 0))
    return Fail(StatusCode::Corrupt, "Corrupt TIFF data", s);
  for (uint32_t y = 0; y < L.height; ++y) {
    uint8_t* out = img.GetRow(y);
    uint8_t* alpha = img.AlphaRow(y);
    const uint32_t* in = raster.data() + size_t(y) * L.width;
    for (uint32_t x = 0; x < L.width; ++x) {
      const uint32_t v = in[x];
      uint8_t r = uint8_t(TIFFGetR(v)), g = uint8_t(TIFFGetG(v)), b = uint8_t(TIFFGetB(v));
      if (alpha) {
        // The RGBA reader hands out premultiplied colour whatever the file stores.
        const uint8_t a = uint8_t(TIFFGetA(v));
        r = Unpremultiply(r, a), g = Unpremultiply(g, a), b = Unpremultiply(b, a);
        alpha[x] = a;
      }
      out[3 * x] = b, out[3 * x + 1] = g, out[3 * x + 2] = r;
    }
  }
  return Status::Ok();
}

uint64_t Budget(uint64_t maxPixelBytes) { return maxPixelBytes ? maxPixelBytes : MemoryLimit(); }

// --- codec entry points ------------------------------------------------------------

bool TiffSniff(Bytes head) {
  if (head.size() < 4) return false;
  const uint8_t* p = head.data();
  return (p[0] == 'I' && p[1] == 'I' && (p[2] == 42 || p[2] == 43) && p[3] == 0) ||
         (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && (p[3] == 42 || p[3] == 43));
}

// Checks the signature, opens the file and counts its pages.
Status OpenForReading(Bytes data, MemStream& s, uint64_t maxBytes, TiffPtr& tif, int& pages) {
  if (!TiffSniff(data.first(std::min(data.size(), kSniffBytes))))
    return Status::Fail(StatusCode::BadSignature, "Not a TIFF file");
  s.in = data;
  tif = Open(s, "r", std::max(maxBytes, kMinLibtiffAlloc));
  if (!tif) return Fail(StatusCode::BadHeader, "Invalid TIFF file", s);
  // libtiff stops at a directory chain that loops back on itself.
  const tdir_t n = TIFFNumberOfDirectories(tif.get());
  // libtiff has walked the whole chain: the count is given in full, though only the first
  // kMaxFrames pages are read.
  pages = int(std::min<uint64_t>(n, uint64_t(INT32_MAX)));
  if (pages < 1) return Fail(StatusCode::BadHeader, "TIFF file without pages", s);
  return Status::Ok();
}

// A page as the file stores it, turned upright.
Status DecodePage(TIFF* tif, const ReadRequest& request, const MemStream& s, CKitImage& image) {
  const uint64_t budget = Budget(request.maxPixelBytes);
  Layout L;
  Status st = Analyse(tif, L, request.keepDepth, s);
  if (!st.ok()) return st;
  st = CheckImageSize(L.width, L.height, L.outBpp, budget);
  if (!st.ok()) return st;

  CKitImage img;
  img.SetMaxPixelBytes(budget);
  if (!img.Create(L.width, L.height, L.outBpp, kTypeTiff)) return img.GetLastStatus();
  if (L.deep) img.SetSignificantBits(L.floating ? 16 : L.bps);
  if (L.kind == Kind::Bilevel) {
    const RGBQuad black = MakeRGB(0, 0, 0), white = MakeRGB(255, 255, 255);
    img.SetPalette(L.photometric == PHOTOMETRIC_MINISWHITE ? std::vector<RGBQuad>{white, black}
                                                           : std::vector<RGBQuad>{black, white});
  } else if (L.kind == Kind::Palette) {
    img.SetPalette(L.colors);
  }
  if (L.alpha != Alpha::None && L.outBpp == 24 && !img.AlphaCreate())
    return Status::Fail(StatusCode::TooLarge, "Out of memory");

  if (L.kind == Kind::Fallback) {
    if (Cancelled(request)) return CancelledStatus();
    st = ReadFallback(tif, L, budget, img, s);
  } else {
    std::unique_ptr<CmykToSrgb> cmyk;
    if (L.kind == Kind::Rgb && L.photometric == PHOTOMETRIC_SEPARATED) {
      // Through the page's own profile; the picture is sRGB from here on.
      uint32_t n = 0;
      void* p = nullptr;
      Bytes icc;
      if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &n, &p) && p) icc = Bytes(static_cast<const uint8_t*>(p), n);
      st = GuardAllocation([&] {
        cmyk = std::make_unique<CmykToSrgb>();
        return cmyk->Open(icc, false);
      });
      if (!st.ok()) return st;
    }
    RowConverter convert(L, img, cmyk.get());
    st = ReadBands(tif, L, request, budget, convert, s);
  }
  if (!st.ok()) return st;
  if (!img.Orient(L.orientation)) return img.GetLastStatus();
  img.SetCodecOption(L.compression);
  img.SetJpegQuality(image.GetJpegQuality());
  image.Transfer(img);
  return Status::Ok();
}

// Keeps libtiff's handle open between pages: the next page is one directory further on.
class TiffReader final : public ImageReader {
 public:
  TiffReader(Bytes data, const ReadRequest& request) : data_(data), request_(request) {}

  Status Open() {
    Status st = OpenForReading(data_, s_, Budget(request_.maxPixelBytes), tif_, pages_);
    if (!st.ok()) return st;
    Layout L;
    st = Analyse(tif_.get(), L, request_.keepDepth, s_);
    if (!st.ok()) return st;
    info_.width = L.OutWidth();
    info_.height = L.OutHeight();
    info_.bpp = L.outBpp;
    info_.sampleBits = SampleBitsOf(L);
    info_.frames = pages_;
    openError_ = s_.lastError;
    return Status::Ok();
  }

  const ImageInfo& Info() const override { return info_; }

  // The EXIF, ICC profile and XMP packet of the first page.
  Status Metadata(ImageMetadata& out) override {
    out = {};
    if (current_ != 0) {
      fresh_ = TIFFSetDirectory(tif_.get(), 0) != 0;
      if (!fresh_) {
        current_ = -1;
        return Status::Ok();
      }
      current_ = 0;
    }
    uint32_t n = 0;
    void* p = nullptr;
    // A CMYK page is read as sRGB: its profile describes the ink, not the picture.
    uint16_t photometric = 0;
    const bool separated = TIFFGetField(tif_.get(), TIFFTAG_PHOTOMETRIC, &photometric) &&
                           photometric == PHOTOMETRIC_SEPARATED;
    if (!separated && TIFFGetField(tif_.get(), TIFFTAG_ICCPROFILE, &n, &p) && p && n)
      out.icc.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    n = 0, p = nullptr;
    if (TIFFGetField(tif_.get(), TIFFTAG_XMLPACKET, &n, &p) && p && n)
      out.xmp.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    out.exif = ReadPageExif(data_);
    return Status::Ok();
  }

  Status ReadFrame(int k, CKitImage& image) override {
    if (Cancelled(request_)) return CancelledStatus();
    if (k >= kMaxFrames) return FrameBeyondCap(k);
    if (k < 0 || k >= pages_) return Status::Fail(StatusCode::BadFrame, "TIFF page index out of range");
    // Messages of earlier pages are no part of this one's.
    s_.lastError = openError_;
    // Decoding changes fields of the directory in hand (the RGBA reader's orientation,
    // the JPEG colour mode), so a page decoded before is read afresh; the directory that
    // open (or the metadata) read is decoded as it stands.
    bool found = (k == current_ && fresh_) || (k == current_ + 1 && TIFFReadDirectory(tif_.get()));
    if (!found) {
      s_.lastError = openError_;
      found = TIFFSetDirectory(tif_.get(), tdir_t(k));
    }
    fresh_ = false;
    if (!found) {
      current_ = -1;
      return Fail(StatusCode::Corrupt, "Cannot read TIFF page", s_);
    }
    current_ = k;
    Status st = DecodePage(tif_.get(), request_, s_, image);
    if (!st.ok()) return st;
    image.SetNumFrames(pages_);
    image.SetFrame(k);
    return Status::Ok();
  }

 private:
  Bytes data_;
  ReadRequest request_;
  MemStream s_;
  TiffPtr tif_;
  int pages_ = 0;
  int current_ = 0;  // the directory libtiff stands on; -1 when unknown
  bool fresh_ = true;  // and it has not been decoded since it was read
  ImageInfo info_;
  std::string openError_;
};

// --- writing -------------------------------------------------------------------------

bool IsGreyRamp(const std::vector<RGBQuad>& pal, uint32_t bpp) {
  const uint32_t n = 1u << bpp;
  if (pal.size() != n) return false;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t v = uint8_t(i * 255 / (n - 1));
    if (pal[i].r != v || pal[i].g != v || pal[i].b != v) return false;
  }
  return true;
}

bool CompressionSuits(uint32_t c, uint32_t bpp, uint16_t photometric, bool alpha) {
  switch (c) {
    case COMPRESSION_NONE:
    case COMPRESSION_LZW:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      return TIFFIsCODECConfigured(uint16_t(c)) != 0;
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
      return bpp == 1;
    case COMPRESSION_JPEG:
      // 8-bit samples only: a deep page is written rounded where JPEG suits that (WritePage).
      return ((bpp == 8 && photometric == PHOTOMETRIC_MINISBLACK) || (bpp == 24 && !alpha)) &&
             TIFFIsCODECConfigured(COMPRESSION_JPEG) != 0;
    default:
      return false;
  }
}

uint16_t DefaultCompression(uint32_t bpp, bool alpha) {
  switch (bpp) {
    case 1: return COMPRESSION_CCITTFAX4;
    case 8: return COMPRESSION_PACKBITS;
    case 24: return alpha ? COMPRESSION_LZW : COMPRESSION_JPEG;
    case 16:
    case 48:
    case 64: return COMPRESSION_LZW;
    default: return COMPRESSION_NONE;
  }
}

bool TiffDepth(uint32_t bpp) { return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24 || IsDeepBpp(bpp); }

// Sets the fields of the current directory for the image and writes its strips: one page.
Status WritePage(TIFF* t, const CKitImage& image, const EncodeOptions& options, MemStream& s, ByteSink& out) {
  const uint32_t w = image.GetWidth(), h = image.GetHeight();
  const bool deep = image.IsDeep();
  if (deep && options.compression == COMPRESSION_JPEG && image.GetBpp() != 64 &&
      CompressionSuits(COMPRESSION_JPEG, image.GetBpp() == 16 ? 8 : 24, PHOTOMETRIC_MINISBLACK, false)) {
    // JPEG holds 8-bit samples only: a JPEG page of grey or RGB is asked for, and it is
    // written from the picture rounded to 8 bits. RGBA, which JPEG cannot carry, keeps its
    // depth with the default compression below.
    CKitImage reduced;
    if (!reduced.Copy(image) || !reduced.ReduceDepth()) return reduced.GetLastStatus();
    return WritePage(t, reduced, options, s, out);
  }
  // A palette picture with an alpha plane is stored as RGBA: a TIFF palette has no alpha.
  // Deep pictures carry their alpha (RGBA 64) inside the pixels.
  const bool alpha = image.AlphaIsValid() || image.GetBpp() == 64;
  const bool expanded = alpha && image.GetBpp() <= 8;
  const uint32_t bpp = expanded ? 24 : image.GetBpp();

  std::vector<RGBQuad> pal;
  uint16_t photometric = deep && bpp == 16 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
  if (bpp <= 8) {
    pal = image.GetPalette();
    pal.resize(size_t(1) << bpp);  // missing entries are black
    const RGBQuad black = MakeRGB(0, 0, 0), white = MakeRGB(255, 255, 255);
    auto same = [](RGBQuad a, RGBQuad b) { return a.r == b.r && a.g == b.g && a.b == b.b; };
    if (bpp == 1 && same(pal[0], white) && same(pal[1], black))
      photometric = PHOTOMETRIC_MINISWHITE;
    else if (IsGreyRamp(pal, bpp) || (bpp == 1 && same(pal[0], black) && same(pal[1], white)))
      photometric = PHOTOMETRIC_MINISBLACK;
    else
      photometric = PHOTOMETRIC_PALETTE;
  }
  uint32_t compression = options.compression;
  if (compression == 0 || !CompressionSuits(compression, bpp, photometric, alpha))
    compression = DefaultCompression(bpp, alpha);

  {
    const uint16_t spp = deep ? uint16_t(DeepChannels(bpp)) : bpp == 24 ? (alpha ? 4 : 3) : 1;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(deep ? 16 : bpp == 24 ? 8 : bpp));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 72.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 72.0f);
    TIFFSetField(t, TIFFTAG_COMPRESSION, uint16_t(compression));
    // 16-bit samples differ little from their neighbours: horizontal differencing lets LZW
    // and Deflate find the runs.
    if (deep && (compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE ||
                 compression == COMPRESSION_DEFLATE))
      TIFFSetField(t, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_HORIZONTAL));
    if (const ImageMetadata* meta = options.metadata) {
      const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
      if (ProfileFits(meta->icc, grey) && meta->icc.size() <= UINT32_MAX)
        TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(meta->icc.size()), meta->icc.data());
      if (!meta->xmp.empty() && meta->xmp.size() <= UINT32_MAX)
        TIFFSetField(t, TIFFTAG_XMLPACKET, uint32_t(meta->xmp.size()), meta->xmp.data());
    }
    if (alpha) {
      const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    const bool jpegColour = compression == COMPRESSION_JPEG && bpp == 24;
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, jpegColour ? uint16_t(PHOTOMETRIC_YCBCR) : photometric);
    if (compression == COMPRESSION_JPEG) {
      TIFFSetField(t, TIFFTAG_JPEGQUALITY, std::clamp(options.quality, 1, 100));
      if (jpegColour) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if (photometric == PHOTOMETRIC_PALETTE) {
      std::vector<uint16_t> r(pal.size()), g(pal.size()), b(pal.size());
      for (size_t i = 0; i < pal.size(); ++i) {
        r[i] = uint16_t(pal[i].r * 257), g[i] = uint16_t(pal[i].g * 257), b[i] = uint16_t(pal[i].b * 257);
      }
      TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    // JPEG strips hold whole 16-row blocks.
    const uint32_t rows = std::max<uint32_t>(16, (TIFFDefaultStripSize(t, 0) + 15) / 16 * 16);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, std::min(rows, (h + 15) / 16 * 16));

    // Row y as the file stores it: packed indices, RGB (RGBA) from our BGR rows, or the
    // deep samples as they are (in the machine's order: libtiff swaps what it encodes).
    const size_t rowBytes = bpp <= 8 ? size_t(PackedRowBytes(w, bpp)) : size_t(w) * spp * (deep ? 2 : 1);
    auto fileRow = [&](uint32_t y, uint8_t* d) {
      const uint8_t* src = image.GetRow(y);
      if (bpp <= 8 || deep) {
        std::memcpy(d, src, rowBytes);
        return;
      }
      if (!alpha) {
        SwapRedBlueInto(src, w, d);
        return;
      }
      const uint8_t* a = image.AlphaRow(y);
      if (expanded) {
        for (uint32_t x = 0; x < w; ++x, d += spp) {
          const RGBQuad c = image.GetPixelColor(x, y, false);
          d[0] = c.r, d[1] = c.g, d[2] = c.b, d[3] = a[x];
        }
        return;
      }
      for (uint32_t x = 0; x < w; ++x, d += spp) {
        d[0] = src[3 * x + 2], d[1] = src[3 * x + 1], d[2] = src[3 * x], d[3] = a[x];
      }
    };
    if (compression == COMPRESSION_NONE) {
      // Uncompressed strips go to the file as they are, whole strips at a time.
      out.Expect(8 + uint64_t(rowBytes) * h + 4096);
      uint32_t stripRows = h;
      TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &stripRows);
      stripRows = std::max(1u, stripRows);
      std::vector<uint8_t> strip(rowBytes * stripRows);
      for (uint32_t y0 = 0, k = 0; y0 < h; y0 += stripRows, ++k) {
        const uint32_t n = std::min(stripRows, h - y0);
        for (uint32_t i = 0; i < n; ++i) fileRow(y0 + i, strip.data() + i * rowBytes);
        // Raw strips go out unswapped: deep samples take the file's byte order here.
        if (deep && TIFFIsByteSwapped(t))
          TIFFSwabArrayOfShort(reinterpret_cast<uint16_t*>(strip.data()), tmsize_t(n * rowBytes / 2));
        if (TIFFWriteRawStrip(t, k, strip.data(), tmsize_t(n * rowBytes)) < 0)
          return Fail(StatusCode::IoError, "Cannot write TIFF", s);
      }
    } else {
      std::vector<uint8_t> row(rowBytes + 8);
      for (uint32_t y = 0; y < h; ++y) {
        fileRow(y, row.data());
        if (TIFFWriteScanline(t, row.data(), y, 0) < 0) return Fail(StatusCode::IoError, "Cannot write TIFF", s);
      }
    }
  }
  return Status::Ok();
}

Status TiffEncode(const CKitImage& image, const EncodeOptions& options, ByteSink& out) {
  if (!TiffDepth(image.GetBpp())) return Status::Fail(StatusCode::Refused, "Unsupported bit depth");
  MemStream s;
  s.out = &out;
  {
    const PageExif exif = ExifForPage(options.metadata);
    TiffPtr tif = Open(s, WriteMode(exif), 0);
    if (!tif) return Fail(StatusCode::IoError, "Cannot write TIFF", s);
    Status st = WritePageExif(tif.get(), exif, s);
    if (st.ok()) st = WritePage(tif.get(), image, options, s, out);
    if (!st.ok()) return st;
    if (!TIFFFlush(tif.get())) return Fail(StatusCode::IoError, "Cannot write TIFF", s);
  }
  if (!s.lastError.empty()) return Fail(StatusCode::IoError, "Cannot write TIFF", s);
  return Status::Ok();
}

// Pages in order, each written as it comes (strips, then its directory, which the sink
// links to the one before by patching): nothing of a page is kept once it is added. Every
// page has its own size and depth and the compression the single-page encoder would give it.
class TiffFrameWriter final : public GuardedFrameWriter {
 public:
  TiffFrameWriter(ByteSink& out, const EncodeOptions& options)
      : GuardedFrameWriter(out, "TIFF file"), out_(out), options_(options) {
    s_.out = &out;
    s_.readBack = true;
  }

  Status Open() {
    exif_ = ExifForPage(options_.metadata);
    tif_ = kit::Open(s_, WriteMode(exif_), 0);
    if (!tif_) return Fail(StatusCode::IoError, "Cannot write TIFF", s_);
    return Status::Ok();
  }

 private:
  Status Add(const CKitImage& page, uint32_t /*delayMs*/) override {
    if (!page.IsValid() || !TiffDepth(page.GetBpp())) return Status::Fail(StatusCode::Refused, "Unsupported bit depth");
    // The camera's EXIF goes with the first page only.
    Status st = pages_ == 0 ? WritePageExif(tif_.get(), exif_, s_) : Status::Ok();
    if (st.ok()) st = WritePage(tif_.get(), page, options_, s_, out_);
    if (st.ok()) {
      s_.keepWrites = true;
      if (!TIFFWriteDirectory(tif_.get())) st = Fail(StatusCode::IoError, "Cannot write TIFF", s_);
      s_.keepWrites = false;
    }
    if (st.ok() && !s_.lastError.empty()) st = Fail(StatusCode::IoError, "Cannot write TIFF", s_);
    if (!st.ok()) return st;
    ++pages_;
    return Status::Ok();
  }

  Status End() override {
    if (pages_ == 0) return Status::Fail(StatusCode::Refused, "TIFF file has no page");
    tif_.reset();
    if (!s_.lastError.empty()) return Fail(StatusCode::IoError, "Cannot write TIFF", s_);
    return Status::Ok();
  }

  ByteSink& out_;
  EncodeOptions options_;
  PageExif exif_;
  MemStream s_;
  TiffPtr tif_;
  int pages_ = 0;
};

Status OpenTiffWriter(ByteSink& out, const EncodeOptions& options, const AnimationInfo& /*info*/,
                      std::unique_ptr<FrameWriter>& writer) {
  return OpenWriterOf<TiffFrameWriter>(writer, out, options);
}

}  // namespace

extern const Codec kTiffCodec{kTypeTiff, "TIFF", "tif tiff", kMultiFrame | kStoresExif | kStoresIcc | kStoresXmp | kQualityOption | kCompressionOption | kFramesListed | kEncodesFrames | kFramesOwnSize, TiffSniff, OpenReader<TiffReader>, TiffEncode,
                              {kLayoutPal1 | kLayoutPal4 | kLayoutPal8 | kLayoutRgb24 | kLayoutAlpha | kLayoutsDeep, 0, 0,
                               "Unsupported bit depth"}, OpenTiffWriter};

}  // namespace kit
