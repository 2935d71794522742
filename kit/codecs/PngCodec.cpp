// PNG over libpng.
//
// Reading keeps what the file stores, with no gamma or colour correction:
//  - palette files stay palette images (2-bit indices widen to 4 bits); a tRNS chunk with
//    exactly one fully transparent entry and all others opaque becomes the transparent
//    index, any other tRNS makes the image 24 bits with an alpha plane;
//  - grey files become palette images with a grey-ramp palette (1 bit, 4 bits for 2 and 4
//    bit files, else 8); a tRNS grey level becomes the transparent index;
//  - RGB files become 24 bits; a tRNS colour becomes the transparent colour;
//  - alpha channels become the alpha plane; 16-bit samples are rounded to 8 bits.
// A 16-bit file's tRNS key may stand for fewer pixels than its 8-bit rounding would: then
// the exact transparency goes into an alpha plane instead.
// A decode asked to keep depth gives a 16-bit file its own samples instead: grey as grey
// 16, RGB as RGB 48, and anything with alpha or a tRNS key as RGBA 64 (the key's exact
// colour alpha 0, every other pixel opaque). An sBIT chunk gives the significant bits.
// Damage libpng gets past (an ancillary chunk with a bad checksum, odd amounts of image
// data) gives the image with the warning "PNG data is damaged"; other damage refuses.
//
// Writing: palette images (tRNS from the transparent index), grey-ramp palette images as
// grey, 24 bits (tRNS from the transparent colour) and images with an alpha plane as RGBA
// (grey + alpha for grey images); grey 16, RGB 48 and RGBA 64 as 16-bit grey, RGB and
// RGBA (grey + alpha where every pixel is grey), with an sBIT chunk where the picture has
// fewer than 16 significant bits.
//
// A reader reads the file once: the chunks before the image data at open, the image data
// by the first decode, which goes on with the same read struct.
//
// libpng reports fatal errors through a callback that must not return. Ours jumps back
// with longjmp to the setjmp of the call into libpng that is running (the reader's header
// read, its decode, the encoder); everything that owns memory lives in a context that
// outlives the jump, never in a frame the jump leaves.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kit/Bytes.h"
#include "kit/FileIo.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codecs.h"
#include "kit/codecs/Metadata.h"

namespace kit {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Ancillary chunks we never use are skipped unread, but a file may still carry many or big
// ones; these bound what libpng keeps of them.
constexpr png_uint_32 kChunkCacheMax = 1000;
constexpr png_alloc_size_t kChunkMallocMax = png_alloc_size_t(8) << 20;

struct Context {
  png_structp png = nullptr;
  png_infop info = nullptr;
  jmp_buf jump;
  char text[128] = {};
  bool outOfMemory = false;
  bool damaged = false;  // libpng got past damage: a bad ancillary CRC, odd image data
  Status status;

  // reading
  Bytes data;
  size_t pos = 0;
  PixelBuffer raw;           // one raw row, or the whole image when interlaced (budgeted)
  std::vector<uint8_t> tmp;  // one row of unpacked samples

  // writing
  ByteSink* out = nullptr;
  std::vector<uint8_t> row;
  std::string xmp;  // the packet NUL-terminated: libpng measures iTXt text with strlen
};

Context& ContextOf(png_structp png) { return *static_cast<Context*>(png_get_error_ptr(png)); }

[[noreturn]] void OnError(png_structp png, png_const_charp message) {
  Context& c = ContextOf(png);
  std::snprintf(c.text, sizeof c.text, "%s", message ? message : "Corrupt PNG data");
  std::longjmp(c.jump, 1);
}

// Warnings are never printed. Those about checksums or the image data mean the file is
// damaged though still readable; the rest (odd but harmless chunks) mean nothing to us.
void OnWarning(png_structp png, png_const_charp message) {
  if (!message) return;
  if (std::strstr(message, "CRC error") || std::strstr(message, "image data") || std::strstr(message, "compressed data"))
    ContextOf(png).damaged = true;
}

void OnRead(png_structp png, png_bytep dst, size_t n) {
  Context& c = *static_cast<Context*>(png_get_io_ptr(png));
  if (n > c.data.size() - c.pos) png_error(png, "PNG data ends early");
  std::memcpy(dst, c.data.data() + c.pos, n);
  c.pos += n;
  // The file is read front to back: what lies behind is given back in steps of 8 MiB
  // where the file is mapped.
  if ((c.pos >> 23) != ((c.pos - n) >> 23)) ReleaseConsumed(c.data, c.pos);
}

// A failed write of the sink stops the encoder; the sink's status says why.
void OnWrite(png_structp png, png_bytep src, size_t n) {
  Context& c = *static_cast<Context*>(png_get_io_ptr(png));
  if (!c.out->Write(src, n)) png_error(png, "Write failed");
}

void OnFlush(png_structp) {}

inline uint8_t Scale16(const uint8_t* p) { return ScaleTo8(uint32_t(p[0]) << 8 | p[1], 16); }
inline uint32_t Sample16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
inline void PutSample16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// --- reading --------------------------------------------------------------------------

// What the decoder makes of a file, decided from the header chunks alone.
struct Plan {
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colorType = 0;
  uint32_t outBpp = 0;
  bool deep = false;           // 16-bit samples kept (the request's keepDepth)
  uint32_t significantBits = 16;
  bool paletteToRgba = false;  // tRNS other than one transparent entry
  int transIndex = -1;         // palette or grey images
  bool hasTransKey = false;    // grey or RGB tRNS key, at file depth
  uint32_t key[3] = {};        // grey or red, green, blue
};

Plan MakePlan(png_structp png, png_infop info, bool keepDepth) {
  Plan p;
  int interlace = 0;
  png_get_IHDR(png, info, &p.width, &p.height, &p.bitDepth, &p.colorType, &interlace, nullptr, nullptr);
  png_bytep transAlpha = nullptr;
  int numTrans = 0;
  png_color_16p transColor = nullptr;
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) &&
                    png_get_tRNS(png, info, &transAlpha, &numTrans, &transColor) != 0;
  // A key wider than the sample depth is out of range; like libpng, keep its low bits.
  const uint32_t maxSample = (1u << p.bitDepth) - 1;
  switch (p.colorType) {
    case PNG_COLOR_TYPE_PALETTE: {
      p.outBpp = p.bitDepth == 1 ? 1 : p.bitDepth <= 4 ? 4 : 8;
      if (trns && transAlpha) {
        int clear = 0, partial = 0, clearIndex = -1;
        for (int i = 0; i < numTrans; ++i) {
          if (transAlpha[i] == 0) {
            ++clear;
            clearIndex = i;
          } else if (transAlpha[i] != 255) {
            ++partial;
          }
        }
        if (clear == 1 && partial == 0)
          p.transIndex = clearIndex;
        else if (clear + partial > 0)
          p.paletteToRgba = true;
      }
      if (p.paletteToRgba) p.outBpp = 24;
      break;
    }
    case PNG_COLOR_TYPE_GRAY:
      p.outBpp = p.bitDepth == 1 ? 1 : p.bitDepth <= 4 ? 4 : 8;
      if (trns && transColor) {
        p.hasTransKey = true;
        p.key[0] = transColor->gray & maxSample;
        if (p.bitDepth <= 8) p.transIndex = int(p.key[0]);
      }
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      p.outBpp = 8;
      break;
    case PNG_COLOR_TYPE_RGB:
      p.outBpp = 24;
      if (trns && transColor) {
        p.hasTransKey = true;
        p.key[0] = transColor->red & maxSample;
        p.key[1] = transColor->green & maxSample;
        p.key[2] = transColor->blue & maxSample;
      }
      break;
    default:  // RGBA
      p.outBpp = 24;
      break;
  }
  p.deep = keepDepth && p.bitDepth == 16;
  if (p.deep) {
    const bool alpha = (p.colorType & PNG_COLOR_MASK_ALPHA) || p.hasTransKey;
    p.outBpp = alpha ? 64 : p.colorType == PNG_COLOR_TYPE_GRAY ? 16 : 48;
    png_color_8p sbit = nullptr;
    if (png_get_sBIT(png, info, &sbit) && sbit) {
      const bool grey = !(p.colorType & PNG_COLOR_MASK_COLOR);
      uint32_t bits = grey ? sbit->gray : std::max({sbit->red, sbit->green, sbit->blue});
      if (p.colorType & PNG_COLOR_MASK_ALPHA) bits = std::max<uint32_t>(bits, sbit->alpha);
      if (bits > 8 && bits < 16) p.significantBits = bits;
    }
  }
  return p;
}

// The largest expansion of deflate: a 258-byte match coded in two bits at best.
constexpr uint64_t kDeflateMaxRatio = 1032;

void ConfigureReader(Context& c, uint64_t maxPixelBytes) {
  const uint64_t limit = maxPixelBytes ? maxPixelBytes : MemoryLimit();
  const png_uint_32 dimMax = png_uint_32(std::min<uint64_t>(kMaxDimension, limit));
  png_set_user_limits(c.png, dimMax, dimMax);
  png_set_chunk_cache_max(c.png, kChunkCacheMax);
  png_set_chunk_malloc_max(c.png, kChunkMallocMax);
  // Only IHDR, PLTE, tRNS, sBIT (the significant bits of a deep decode), IDAT and IEND
  // matter here; every other chunk is skipped.
  png_set_keep_unknown_chunks(c.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  static constexpr png_byte kSbit[] = "sBIT";
  png_set_keep_unknown_chunks(c.png, PNG_HANDLE_CHUNK_AS_DEFAULT, kSbit, 1);
  png_set_read_fn(c.png, &c, OnRead);
}

// Converts raw row `src` (file layout) into row y of the image.
void ConvertRow(Context& c, const Plan& p, const uint8_t* src, uint32_t y, CKitImage& image) {
  const uint32_t w = p.width;
  uint8_t* dst = image.GetRow(y);
  uint8_t* alpha = image.AlphaRow(y);
  uint8_t* tmp = c.tmp.data();
  const bool wide = p.bitDepth == 16;
  switch (p.colorType) {
    case PNG_COLOR_TYPE_PALETTE:
      if (p.paletteToRgba) {
        png_bytep transAlpha = nullptr;
        int numTrans = 0;
        png_colorp pal = nullptr;
        int numPal = 0;
        png_get_tRNS(c.png, c.info, &transAlpha, &numTrans, nullptr);
        png_get_PLTE(c.png, c.info, &pal, &numPal);
        UnpackRow(src, uint32_t(p.bitDepth), w, tmp);
        for (uint32_t x = 0; x < w; ++x) {
          const int i = tmp[x];
          const png_color col = i < numPal ? pal[i] : png_color{0, 0, 0};
          dst[3 * x + 0] = col.blue;
          dst[3 * x + 1] = col.green;
          dst[3 * x + 2] = col.red;
          alpha[x] = i < numTrans ? transAlpha[i] : 255;
        }
        return;
      }
      [[fallthrough]];
    case PNG_COLOR_TYPE_GRAY:
      if (wide) {
        for (uint32_t x = 0; x < w; ++x) {
          dst[x] = Scale16(src + 2 * x);
          if (alpha) alpha[x] = Sample16(src + 2 * x) == p.key[0] ? 0 : 255;
        }
      } else if (p.bitDepth == 2) {
        UnpackRow(src, 2, w, tmp);
        PackRow(tmp, 4, w, dst);
      } else {
        std::memcpy(dst, src, PackedRowBytes(w, uint32_t(p.bitDepth)));
      }
      return;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      for (uint32_t x = 0; x < w; ++x) {
        dst[x] = wide ? Scale16(src + 4 * x) : src[2 * x];
        alpha[x] = wide ? Scale16(src + 4 * x + 2) : src[2 * x + 1];
      }
      return;
    default: {  // RGB or RGBA
      const bool hasAlpha = p.colorType == PNG_COLOR_TYPE_RGB_ALPHA;
      const uint32_t step = (hasAlpha ? 4 : 3) * (wide ? 2 : 1);
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* s = src + step * x;
        uint8_t* d = dst + 3 * x;
        if (wide) {
          d[0] = Scale16(s + 4);
          d[1] = Scale16(s + 2);
          d[2] = Scale16(s);
        } else {
          d[0] = s[2];
          d[1] = s[1];
          d[2] = s[0];
        }
        if (hasAlpha)
          alpha[x] = wide ? Scale16(s + 6) : s[3];
        else if (alpha)  // exact 16-bit key
          alpha[x] = Sample16(s) == p.key[0] && Sample16(s + 2) == p.key[1] && Sample16(s + 4) == p.key[2] ? 0 : 255;
      }
      return;
    }
  }
}

// Converts raw row `src` of a 16-bit file into row y of a deep image: the samples in
// machine order, grey widened to colour where the picture has alpha.
void ConvertDeepRow(const Plan& p, const uint8_t* src, uint32_t y, CKitImage& image) {
  const uint32_t w = p.width;
  uint16_t* dst = image.DeepRow(y);
  const bool colour = p.colorType & PNG_COLOR_MASK_COLOR;
  const bool fileAlpha = p.colorType & PNG_COLOR_MASK_ALPHA;
  const uint32_t in = (colour ? 3 : 1) + (fileAlpha ? 1 : 0);
  if (p.outBpp != 64) {  // grey or RGB as stored
    for (uint32_t i = 0; i < w * in; ++i) dst[i] = uint16_t(Sample16(src + 2 * i));
    return;
  }
  for (uint32_t x = 0; x < w; ++x, src += 2 * in, dst += 4) {
    const uint16_t r = uint16_t(Sample16(src));
    const uint16_t g = colour ? uint16_t(Sample16(src + 2)) : r;
    const uint16_t b = colour ? uint16_t(Sample16(src + 4)) : r;
    uint16_t a = 0xFFFF;
    if (fileAlpha)
      a = uint16_t(Sample16(src + 2 * (in - 1)));
    else if (colour ? r == p.key[0] && g == p.key[1] && b == p.key[2] : r == p.key[0])
      a = 0;
    dst[0] = r, dst[1] = g, dst[2] = b, dst[3] = a;
  }
}

// A 16-bit tRNS key was decoded into an exact alpha plane. When no opaque pixel shares
// the key's 8-bit colour, the plane says no more than a transparent colour or index
// would, so it gives way to that.
void SettleWideKey(const Plan& p, CKitImage& image) {
  const bool grey = p.colorType == PNG_COLOR_TYPE_GRAY;
  uint8_t k[3];
  for (int i = 0; i < 3; ++i) k[i] = ScaleTo8(p.key[i], 16);
  for (uint32_t y = 0; y < p.height; ++y) {
    const uint8_t* row = image.GetRow(y);
    const uint8_t* a = image.AlphaRow(y);
    for (uint32_t x = 0; x < p.width; ++x) {
      if (a[x] == 0) continue;
      const bool same = grey ? row[x] == k[0] : row[3 * x] == k[2] && row[3 * x + 1] == k[1] && row[3 * x + 2] == k[0];
      if (same) return;  // keep the plane
    }
  }
  image.AlphaDelete();
  if (grey)
    image.SetTransIndex(k[0]);
  else
    image.SetTransColor(MakeRGB(k[0], k[1], k[2]));
}

// Decodes the image data of a file whose chunks before it have been read. Holds no object
// with a destructor while libpng may jump out.
bool ReadPixels(Context& c, const Plan& p, const ReadRequest& request, CKitImage& image) {
  c.status = CheckImageSize(p.width, p.height, p.outBpp, request.maxPixelBytes);
  if (!c.status.ok()) return false;

  const int passes = png_set_interlace_handling(c.png);
  png_read_update_info(c.png, c.info);
  const uint64_t rowBytes = png_get_rowbytes(c.png, c.info);
  // An interlaced file needs all its raw rows at once. Sixteen-bit RGBA takes 8 bytes a
  // pixel against the 4 of the decoded image, so the raw buffer may reach twice the limit.
  const uint64_t limit = request.maxPixelBytes ? request.maxPixelBytes : MemoryLimit();
  const uint64_t rawRows = passes > 1 ? p.height : 1;
  if (rowBytes == 0 || rowBytes * rawRows > 2 * limit) {
    c.status = Status::Fail(StatusCode::TooLarge, BudgetMessage(rowBytes * rawRows, 2 * limit));
    return false;
  }
  // Deflate expands at most 1032 times: a file too short to hold the declared rows is
  // refused before any buffer is made for them.
  if ((rowBytes + 1) * p.height > uint64_t(c.data.size()) * kDeflateMaxRatio) {
    c.status = Status::Fail(StatusCode::Truncated, "PNG image data truncated");
    return false;
  }
  try {
    c.raw = ZeroedBuffer(size_t(rowBytes * rawRows));
    c.tmp.assign(size_t(p.width) + 8, 0);
  } catch (...) {
    c.status = AllocationFailureStatus();
    return false;
  }

  const bool wideKey = p.hasTransKey && p.bitDepth == 16 && !p.deep;
  if (!image.Create(p.width, p.height, p.outBpp, kTypePng) ||
      (!p.deep && (p.paletteToRgba || wideKey || p.colorType & PNG_COLOR_MASK_ALPHA) && !image.AlphaCreate())) {
    c.status = image.GetLastStatus();
    return false;
  }
  if (p.deep) image.SetSignificantBits(p.significantBits);

  if (p.colorType == PNG_COLOR_TYPE_PALETTE && !p.paletteToRgba) {
    png_colorp pal = nullptr;
    int numPal = 0;
    png_get_PLTE(c.png, c.info, &pal, &numPal);
    std::vector<RGBQuad> entries;
    for (int i = 0; i < numPal; ++i) entries.push_back(MakeRGB(pal[i].red, pal[i].green, pal[i].blue));
    image.SetPalette(entries);
  } else if (p.colorType == PNG_COLOR_TYPE_GRAY && p.bitDepth == 2) {
    image.SetPalette({MakeRGB(0, 0, 0), MakeRGB(85, 85, 85), MakeRGB(170, 170, 170), MakeRGB(255, 255, 255)});
  }
  if (p.transIndex >= 0) image.SetTransIndex(p.transIndex);
  if (p.hasTransKey && p.colorType == PNG_COLOR_TYPE_RGB && p.bitDepth <= 8)
    image.SetTransColor(MakeRGB(uint8_t(p.key[0]), uint8_t(p.key[1]), uint8_t(p.key[2])));

  auto cancelledAt = [&](uint32_t y) {
    if (!CancelledAtRow(request, y)) return false;
    c.status = CancelledStatus();
    return true;
  };
  auto convert = [&](const uint8_t* src, uint32_t y) {
    if (p.deep)
      ConvertDeepRow(p, src, y, image);
    else
      ConvertRow(c, p, src, y, image);
  };
  if (passes > 1) {
    for (int pass = 0; pass < passes; ++pass)
      for (uint32_t y = 0; y < p.height; ++y) {
        if (cancelledAt(y)) return false;
        png_read_row(c.png, c.raw.data() + size_t(y) * rowBytes, nullptr);
      }
    for (uint32_t y = 0; y < p.height; ++y) {
      if (cancelledAt(y)) return false;
      convert(c.raw.data() + size_t(y) * rowBytes, y);
    }
  } else {
    for (uint32_t y = 0; y < p.height; ++y) {
      if (cancelledAt(y)) return false;
      png_read_row(c.png, c.raw.data(), nullptr);
      convert(c.raw.data(), y);
    }
  }
  if (wideKey) SettleWideKey(p, image);
  // The pixels are complete; chunks after the image data are of no interest.
  return true;
}

// The reader keeps the read struct that read the chunks before the image data: the first
// decode goes on from there. The metadata blocks are found by one walk over the chunks at
// open (the orientation needs EXIF, and EXIF and XMP may follow the image data, which libpng
// reaches only at the end). A later decode reads the file again with a new struct.
class PngReader final : public ImageReader {
 public:
  PngReader(Bytes data, const ReadRequest& request) : data_(data), request_(request) {}
  ~PngReader() override { Drop(); }

  Status Open() {
    if (data_.size() < 8 || std::memcmp(data_.data(), kSignature, 8) != 0)
      return Status::Fail(StatusCode::BadSignature, "Not a PNG file");
    Status st = ReadInfo();
    if (!st.ok()) return st;
    info_ = ImageInfo{plan_.width, plan_.height, plan_.outBpp};
    // Palette entries are 8-bit whatever the index depth.
    info_.sampleBits = plan_.colorType == PNG_COLOR_TYPE_PALETTE ? 8u : uint32_t(plan_.bitDepth);
    info_.alpha = (plan_.colorType & PNG_COLOR_MASK_ALPHA) || plan_.paletteToRgba || plan_.transIndex >= 0 ||
                  plan_.hasTransKey;
    st = GuardAllocation([&] { return ReadPngMetadata(data_, metadata_); });
    if (!st.ok()) return st;
    info_.orientation = ExifOrientation(metadata_.exif);
    return Status::Ok();
  }

  const ImageInfo& Info() const override { return info_; }

  Status Metadata(ImageMetadata& out) override { return CopyKeptMetadata(metadata_, out); }

  Status ReadFrame(int k, CKitImage& image) override {
    if (Cancelled(request_)) {
      image.Destroy();
      return CancelledStatus();
    }
    if (k != 0) return Status::Fail(StatusCode::BadFrame, "PNG has a single frame");
    Status st = c_ ? Status::Ok() : ReadInfo();
    if (st.ok()) st = Decode(image);
    Drop();  // a decode uses the read struct up
    if (!st.ok()) image.Destroy();
    return st;
  }

 private:
  // Makes a read struct and reads the chunks up to the image data. The header is read
  // under the kit's own limits, as a probe reads it; the request's limit refuses the decode.
  Status ReadInfo() {
    Drop();
    c_ = std::make_unique<Context>();
    Context& c = *c_;
    c.data = data_;
    c.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &c, OnError, OnWarning);
    if (!c.png) return Status::Fail(StatusCode::IoError, "Out of memory");
    c.info = png_create_info_struct(c.png);
    if (!c.info) return Status::Fail(StatusCode::IoError, "Out of memory");
    if (setjmp(c.jump)) return Status::Fail(StatusCode::Corrupt, c.text);
    ConfigureReader(c, 0);
    png_read_info(c.png, c.info);
    plan_ = MakePlan(c.png, c.info, request_.keepDepth);
    return Status::Ok();
  }

  Status Decode(CKitImage& image) {
    Context& c = *c_;
    if (setjmp(c.jump)) return Status::Fail(StatusCode::Corrupt, c.text);
    if (!ReadPixels(c, plan_, request_, image)) return c.status;
    image.SetNumFrames(0);
    if (c.damaged) image.SetWarning("PNG data is damaged");
    return Status::Ok();
  }

  void Drop() {
    if (c_ && c_->png) png_destroy_read_struct(&c_->png, &c_->info, nullptr);
    c_.reset();
  }

  Bytes data_;
  ReadRequest request_;
  ImageInfo info_;
  ImageMetadata metadata_;
  Plan plan_;
  std::unique_ptr<Context> c_;  // after the chunks before the image data, until a decode
};

// --- writing --------------------------------------------------------------------------

// Sample depth (1, 2, 4 or 8) of a palette that is exactly the grey ramp of that depth
// and holds every index the pixels use; 0 for any other palette.
int GreyRampBits(const CKitImage& img, uint32_t maxIndex) {
  const size_t n = img.GetPalette().size();
  int bits = 0;
  for (int b : {1, 2, 4, 8})
    if (n == (size_t(1) << b)) bits = b;
  if (bits == 0 || uint32_t(bits) > img.GetBpp() || maxIndex >= n) return 0;
  for (size_t i = 0; i < n; ++i) {
    const RGBQuad q = img.GetPalette()[i];
    const uint8_t v = uint8_t(i * 255 / (n - 1));
    if (q.r != v || q.g != v || q.b != v) return 0;
  }
  return bits;
}

uint32_t MaxIndex(const CKitImage& img, std::vector<uint8_t>& tmp) {
  uint32_t m = 0;
  for (uint32_t y = 0; y < img.GetHeight() && m + 1 < (1u << img.GetBpp()); ++y) {
    UnpackRow(img.GetRow(y), img.GetBpp(), img.GetWidth(), tmp.data());
    for (uint32_t x = 0; x < img.GetWidth(); ++x) m = std::max<uint32_t>(m, tmp[x]);
  }
  return m;
}

enum class Layout { Palette, Grey, GreyAlpha, Rgb, Rgba };

// True when every pixel of an RGBA 64 picture is grey (red, green and blue alike): a
// grey file with alpha or a key read deep, which goes back as grey + alpha.
bool DeepGreyWithAlpha(const CKitImage& img) {
  for (uint32_t y = 0; y < img.GetHeight(); ++y) {
    const uint16_t* p = img.DeepRow(y);
    for (uint32_t x = 0; x < img.GetWidth(); ++x, p += 4)
      if (p[0] != p[1] || p[0] != p[2]) return false;
  }
  return true;
}

// eXIf, iCCP and the XMP iTXt chunk. libpng checks a profile against the image's colour
// type; a mismatch (an RGB profile on a grey file) is left out rather than written wrong.
// Blocks libpng finds faulty are skipped as benign errors, never fail the picture.
void SetMetadata(Context& c, const ImageMetadata& meta, bool grey) {
  png_structp png = c.png;
  png_set_benign_errors(png, 1);
  if (!meta.exif.empty() && meta.exif.size() <= UINT32_MAX)
    png_set_eXIf_1(png, c.info, png_uint_32(meta.exif.size()), const_cast<png_bytep>(meta.exif.data()));
  if (!meta.icc.empty() && meta.icc.size() <= UINT32_MAX && ProfileFits(meta.icc, grey))
    png_set_iCCP(png, c.info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, meta.icc.data(), png_uint_32(meta.icc.size()));
  if (!c.xmp.empty()) {
    png_text text{};
    text.compression = PNG_ITXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("XML:com.adobe.xmp");
    text.text = c.xmp.data();
    text.itxt_length = c.xmp.size();
    text.lang = const_cast<char*>("");
    text.lang_key = const_cast<char*>("");
    png_set_text(png, c.info, &text, 1);
  }
}

bool RunWrite(Context& c, const CKitImage& img, int effort, const ImageMetadata* meta) {
  const uint32_t w = img.GetWidth(), h = img.GetHeight(), bpp = img.GetBpp();
  png_structp png = c.png;
  png_set_write_fn(png, &c, OnWrite, OnFlush);

  Layout layout;
  int bits = 8;
  uint32_t maxIndex = 0;
  if (img.IsDeep()) {
    // Grey + alpha only where that loses no colour profile.
    const bool greyProfile = !meta || meta->icc.empty() || ProfileFits(meta->icc, true);
    const bool greyAlpha = bpp == 64 && greyProfile && DeepGreyWithAlpha(img);
    layout = bpp == 16 ? Layout::Grey : bpp == 48 ? Layout::Rgb : greyAlpha ? Layout::GreyAlpha : Layout::Rgba;
    bits = 16;
  } else if (bpp == 24) {
    layout = img.AlphaIsValid() ? Layout::Rgba : Layout::Rgb;
  } else {
    maxIndex = MaxIndex(img, c.tmp);
    const int greyBits = GreyRampBits(img, maxIndex);
    if (img.AlphaIsValid()) {
      layout = img.IsGrayScale() ? Layout::GreyAlpha : Layout::Rgba;
    } else if (greyBits) {
      layout = Layout::Grey;
      bits = greyBits;
    } else {
      layout = Layout::Palette;
      bits = int(bpp);
    }
  }

  static constexpr int kColorType[] = {PNG_COLOR_TYPE_PALETTE, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                       PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_IHDR(png, c.info, w, h, bits, kColorType[int(layout)], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // zlib level 3 with adaptive filtering unless the caller chose: on photographs about three
  // times faster than the default level 6, for files about 5% larger (comparable to other
  // converters' defaults). Level 1 halves the time again for 3% more (thumbnails).
  png_set_compression_level(png, effort >= 0 ? std::min(effort, 9) : 3);

  png_color palette[256];
  png_byte trnsAlpha[256];
  if (layout == Layout::Palette) {
    const int n = int(std::max<uint32_t>(img.GetNumColors(), maxIndex + 1));
    for (int i = 0; i < n; ++i) {
      const RGBQuad q = img.GetPaletteColor(uint32_t(i));
      palette[i] = png_color{q.r, q.g, q.b};
    }
    png_set_PLTE(png, c.info, palette, n);
    const int t = img.GetTransIndex();
    if (t >= 0 && t < n) {
      std::fill(trnsAlpha, trnsAlpha + t, png_byte(255));
      trnsAlpha[t] = 0;
      png_set_tRNS(png, c.info, trnsAlpha, t + 1, nullptr);
    }
  } else if (img.IsDeep()) {
    // Samples are always scaled to the full range; sBIT tells how many bits the source had.
    if (const uint32_t sig = img.GetSignificantBits(); sig < 16) {
      png_color_8 sbit{};
      sbit.red = sbit.green = sbit.blue = sbit.gray = png_byte(sig);
      if (layout == Layout::Rgba || layout == Layout::GreyAlpha) sbit.alpha = png_byte(sig);
      png_set_sBIT(png, c.info, &sbit);
    }
  } else if (layout == Layout::Grey) {
    const int t = img.GetTransIndex();
    if (t >= 0 && t < (1 << bits)) {
      png_color_16 key{};
      key.gray = png_uint_16(t);
      png_set_tRNS(png, c.info, nullptr, 0, &key);
    }
  } else if (layout == Layout::Rgb && img.HasTransColor()) {
    const RGBQuad t = img.GetTransColor();
    png_color_16 key{};
    key.red = t.r;
    key.green = t.g;
    key.blue = t.b;
    png_set_tRNS(png, c.info, nullptr, 0, &key);
  }
  if (meta) SetMetadata(c, *meta, layout == Layout::Grey || layout == Layout::GreyAlpha);
  png_write_info(png, c.info);

  uint8_t lut[256][3] = {};
  for (uint32_t i = 0; i < 256; ++i) {
    const RGBQuad q = img.GetPaletteColor(i);
    lut[i][0] = q.r;
    lut[i][1] = q.g;
    lut[i][2] = q.b;
  }
  uint8_t* out = c.row.data();
  uint8_t* tmp = c.tmp.data();
  for (uint32_t y = 0; y < h; ++y) {
    if (img.IsDeep()) {
      const uint16_t* deep = img.DeepRow(y);
      if (layout == Layout::GreyAlpha) {
        for (uint32_t x = 0; x < w; ++x) {
          PutSample16(out + 4 * x, deep[4 * x]);
          PutSample16(out + 4 * x + 2, deep[4 * x + 3]);
        }
      } else {
        for (uint32_t i = 0; i < w * DeepChannels(bpp); ++i) PutSample16(out + 2 * i, deep[i]);
      }
      png_write_row(png, out);
      continue;
    }
    const uint8_t* src = img.GetRow(y);
    const uint8_t* a = img.AlphaRow(y);
    switch (layout) {
      case Layout::Palette:
        std::memcpy(out, src, PackedRowBytes(w, bpp));
        break;
      case Layout::Grey:
        if (uint32_t(bits) == bpp) {
          std::memcpy(out, src, PackedRowBytes(w, bpp));
        } else {
          UnpackRow(src, bpp, w, tmp);
          PackRow(tmp, uint32_t(bits), w, out);
        }
        break;
      case Layout::GreyAlpha:
        UnpackRow(src, bpp, w, tmp);
        for (uint32_t x = 0; x < w; ++x) {
          out[2 * x] = lut[tmp[x]][0];
          out[2 * x + 1] = a[x];
        }
        break;
      case Layout::Rgb:
        for (uint32_t x = 0; x < w; ++x) {
          out[3 * x] = src[3 * x + 2];
          out[3 * x + 1] = src[3 * x + 1];
          out[3 * x + 2] = src[3 * x];
        }
        break;
      case Layout::Rgba:
        if (bpp == 24) {
          for (uint32_t x = 0; x < w; ++x) {
            out[4 * x] = src[3 * x + 2];
            out[4 * x + 1] = src[3 * x + 1];
            out[4 * x + 2] = src[3 * x];
            out[4 * x + 3] = a[x];
          }
        } else {
          UnpackRow(src, bpp, w, tmp);
          for (uint32_t x = 0; x < w; ++x) {
            std::memcpy(out + 4 * x, lut[tmp[x]], 3);
            out[4 * x + 3] = a[x];
          }
        }
        break;
    }
    png_write_row(png, out);
  }
  png_write_end(png, nullptr);
  return true;
}

Status Encode(const CKitImage& img, const EncodeOptions& options, ByteSink& out) {
  const uint32_t bpp = img.GetBpp();
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && !img.IsDeep())
    return Status::Fail(StatusCode::Refused, "Unsupported bit depth");
  auto c = std::make_unique<Context>();
  c->out = &out;
  try {
    c->row.assign(size_t(img.GetWidth()) * (img.IsDeep() ? bpp / 8 : 4) + 8, 0);
    c->tmp.assign(size_t(img.GetWidth()) + 8, 0);
    if (options.metadata) c->xmp.assign(options.metadata->xmp.begin(), options.metadata->xmp.end());
  } catch (...) {
    return AllocationFailureStatus();
  }
  c->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, c.get(), OnError, OnWarning);
  if (!c->png) return Status::Fail(StatusCode::IoError, "Out of memory");
  c->info = png_create_info_struct(c->png);
  if (!c->info) {
    png_destroy_write_struct(&c->png, nullptr);
    return Status::Fail(StatusCode::IoError, "Out of memory");
  }
  if (setjmp(c->jump)) {
    png_destroy_write_struct(&c->png, &c->info);
    if (!out.ok()) return out.status();
    return Status::Fail(StatusCode::IoError, c->outOfMemory ? "Out of memory" : c->text);
  }
  RunWrite(*c, img, options.effort, options.metadata);
  png_destroy_write_struct(&c->png, &c->info);
  return Status::Ok();
}

// --- codec row ------------------------------------------------------------------------

bool Sniff(Bytes head) { return head.size() >= 8 && std::memcmp(head.data(), kSignature, 8) == 0; }

}  // namespace

extern const Codec kPngCodec{kTypePng, "PNG", "png", kStoresExif | kStoresIcc | kStoresXmp, Sniff, OpenReader<PngReader>, Encode,
                             {kLayoutPal1 | kLayoutPal4 | kLayoutPal8 | kLayoutRgb24 | kLayoutAlpha | kLayoutTransparency |
                                  kLayoutsDeep,
                              0, 0, "Unsupported bit depth"}};

}  // namespace kit
