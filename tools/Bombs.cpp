#include "tools/Bombs.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <jpeglib.h>
#include <zlib.h>

namespace bombs {
namespace {

// Shifting fixes the byte order whatever the machine: 40000 is 0x9C40 and is stored as 40 9C. Bits
// above the lowest 16 are dropped.
void Le16(std::vector<uint8_t>& v, uint32_t x) { v.insert(v.end(), {uint8_t(x), uint8_t(x >> 8)}); }
void Le32(std::vector<uint8_t>& v, uint32_t x) {
  v.insert(v.end(), {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)});
}
// Most significant byte first, as PNG and JPEG 2000 need it.
void Be16(std::vector<uint8_t>& v, uint32_t x) { v.insert(v.end(), {uint8_t(x >> 8), uint8_t(x)}); }
void Be32(std::vector<uint8_t>& v, uint32_t x) {
  v.insert(v.end(), {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)});
}

void Le24(std::vector<uint8_t>& v, uint32_t x) { v.insert(v.end(), {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16)}); }

void RiffChunk(std::vector<uint8_t>& v, const char* fourcc, const std::vector<uint8_t>& payload) {
  v.insert(v.end(), fourcc, fourcc + 4);
  Le32(v, uint32_t(payload.size()));
  v.insert(v.end(), payload.begin(), payload.end());
  if (payload.size() & 1) v.push_back(0);
}

void PngChunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
  // The length counts the data alone, without the type or the checksum.
  Be32(png, uint32_t(data.size()));
  // Taken after the length, because the CRC covers the type and the data but not the length. It is
  // an index because the inserts may move the buffer.
  const size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  Be32(png, uint32_t(crc32(0, png.data() + start, uInt(png.size() - start))));
}

std::vector<uint8_t> PngStart(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour, uint8_t interlace) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  Be32(ihdr, width);
  Be32(ihdr, height);
  // The two zeros are the compression and filter methods, for which PNG defines no other value.
  ihdr.insert(ihdr.end(), {depth, colour, 0, 0, interlace});
  PngChunk(png, "IHDR", ihdr);
  return png;
}

// A gradient progressive JPEG written with libjpeg, grey or colour.
std::vector<uint8_t> EncodeJpeg(uint32_t width, uint32_t height, bool progressive) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The error manager must be in place before the compressor is created, since creation can
  // already report errors. The standard one ends the process on a fatal error.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null pointer and size 0, libjpeg allocates the buffer and enlarges it as needed.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // Relies on in_color_space being set already, and must come before the quality and progression
  // calls, whose settings it would overwrite.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 80, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(size_t(width) * 3);
  // jpeg_write_scanlines advances next_scanline, which ends the loop.
  while (c.next_scanline < height) {
    const uint32_t y = c.next_scanline;
    for (uint32_t x = 0; x < width; ++x) {
      // Multiplying before dividing keeps the ramp: x = 3 of width 6 gives 127, where 3 / 6 would
      // be cut to 0.
      row[x * 3] = uint8_t(x * 255 / width);
      row[x * 3 + 1] = uint8_t(y * 255 / height);
      row[x * 3 + 2] = uint8_t((x ^ y) & 0xFF);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  // Finishing writes the rest of the stream and sets the final out and size, so the copy has to
  // wait for it.
  jpeg_finish_compress(&c);
  std::vector<uint8_t> bytes(out, out + size);
  jpeg_destroy_compress(&c);
  // Destroying the compressor doesn't free the memory destination's buffer; that is left to the
  // caller.
  std::free(out);
  return bytes;
}

}  // namespace

std::vector<uint8_t> RleBmp(uint32_t width, uint32_t height) {
  std::vector<uint8_t> b = {'B', 'M'};
  // 62 bytes of headers and palette plus 2 of image data: the file is 64 bytes long whatever size
  // it declares.
  const uint32_t offBits = 14 + 40 + 8, total = offBits + 2;
  Le32(b, total);
  Le32(b, 0);
  Le32(b, offBits);
  Le32(b, 40);
  Le32(b, width);
  Le32(b, height);
  Le16(b, 1);
  Le16(b, 8);
  Le32(b, 1);  // BI_RLE8
  Le32(b, 2);  // image bytes
  Le32(b, 2835);
  Le32(b, 2835);
  Le32(b, 2);  // colours used
  Le32(b, 0);
  b.insert(b.end(), {0, 0, 0, 0, 255, 255, 255, 0});
  b.insert(b.end(), {0, 1});  // end of bitmap: every pixel is index 0
  return b;
}

namespace {
// The format stores both sides in 16 bits, so they must not exceed 65535.
std::vector<uint8_t> GifStart(uint32_t width, uint32_t height) {
  std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a'};
  Le16(g, width);
  Le16(g, height);
  g.insert(g.end(), {0x80, 0, 0});               // a global table of two colours
  g.insert(g.end(), {0, 0, 0, 255, 255, 255});
  return g;
}
// One 1 x 1 frame at the top left: clear, index 0, end, as 3-bit codes.
void GifDot(std::vector<uint8_t>& g) {
  g.push_back(0x2C);
  Le16(g, 0);
  Le16(g, 0);
  Le16(g, 1);
  Le16(g, 1);
  g.insert(g.end(), {0, 2, 2, 0x44, 0x01, 0});
}
}  // namespace

// The file has the same length for any screen size, since a single pixel is painted.
std::vector<uint8_t> ScreenGif(uint32_t width, uint32_t height) {
  std::vector<uint8_t> g = GifStart(width, height);
  GifDot(g);
  g.push_back(0x3B);
  return g;
}

// A frame adds 23 bytes, 8 for the control block and 15 for the dot, so 2000 frames take about 46
// kB.
std::vector<uint8_t> ManyFrameGif(uint32_t width, uint32_t height, uint32_t frames) {
  std::vector<uint8_t> g = GifStart(width, height);
  for (uint32_t i = 0; i < frames; ++i) {
    g.insert(g.end(), {0x21, 0xF9, 4, 0x04, 1, 0, 0, 0});  // keep the frame, 10 ms
    GifDot(g);
  }
  g.push_back(0x3B);
  return g;
}

std::vector<uint8_t> ManyFrameWebp(uint32_t width, uint32_t height, uint32_t frames, bool dispose) {
  // One opaque red pixel, lossless (a "VP8L" chunk's payload).
  const std::vector<uint8_t> dot = {0x2F, 0, 0, 0, 0, 0x07, 0x10, 0xFD, 0x8F, 0xFE, 0x07, 0x22, 0xA2, 0xFF, 0x01};
  std::vector<uint8_t> body = {'W', 'E', 'B', 'P'};
  std::vector<uint8_t> vp8x = {0x12, 0, 0, 0};  // animation, alpha (the canvas outside the dots)
  Le24(vp8x, width - 1);
  Le24(vp8x, height - 1);
  RiffChunk(body, "VP8X", vp8x);
  RiffChunk(body, "ANIM", {0, 0, 0, 0, 0, 0});  // transparent background, looping
  // Offsets are stored halved: the dots step over the canvas two pixels apart.
  const uint32_t columns = std::max(width / 2, 1u), rows = std::max(height / 2, 1u);
  std::vector<uint8_t> frame;
  for (uint32_t i = 0; i < frames; ++i) {
    frame.clear();
    Le24(frame, i % columns);
    Le24(frame, (i / columns) % rows);
    Le24(frame, 0);  // 1 x 1
    Le24(frame, 0);
    Le24(frame, 10);                         // 10 ms
    frame.push_back(dispose ? 0x01 : 0x00);  // blended; cleared after it, or kept
    RiffChunk(frame, "VP8L", dot);
    RiffChunk(body, "ANMF", frame);
  }
  std::vector<uint8_t> riff = {'R', 'I', 'F', 'F'};
  Le32(riff, uint32_t(body.size()));
  riff.insert(riff.end(), body.begin(), body.end());
  return riff;
}

std::vector<uint8_t> SizJ2k(uint32_t width, uint32_t height, uint32_t components) {
  std::vector<uint8_t> j = {0xFF, 0x4F, 0xFF, 0x51};
  // The segment length includes its own two bytes and grows by 3 per component: 41 for one, 47 for
  // three.
  Be16(j, 38 + 3 * components);
  Be16(j, 0);
  // Image size, image offset, tile size and tile offset. The tile is as large as the image, so one
  // tile covers everything.
  for (uint32_t v : {width, height, 0u, 0u, width, height, 0u, 0u}) Be32(j, v);
  Be16(j, components);
  for (uint32_t c = 0; c < components; ++c) j.insert(j.end(), {7, 1, 1});
  j.insert(j.end(), {0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0, 5, 4, 4, 0, 1});  // COD: 5 levels, 5/3
  j.insert(j.end(), {0xFF, 0x5C, 0, 19, 0x40});                         // QCD: no quantisation
  // Five levels make 3 * 5 + 1 = 16 subbands with one byte each, which together with the style
  // byte and the length field gives the 19 above.
  for (int i = 0; i < 16; ++i) j.push_back(0x48);
  j.insert(j.end(), {0xFF, 0x90, 0, 10, 0, 0, 0, 0, 0, 14, 0, 1});  // one tile part, empty
  j.insert(j.end(), {0xFF, 0x93, 0xFF, 0xD9});
  return j;
}

std::vector<uint8_t> InterlacedPng16(uint32_t width, uint32_t height) {
  std::vector<uint8_t> png = PngStart(width, height, 16, 6, 1);
  // The chunk itself is well formed, with a matching length and CRC; it is the compressed stream
  // inside that ends after 4 bytes.
  PngChunk(png, "IDAT", {0x78, 0x9C, 0x63, 0x60});
  return png;  // no end: the data stops here
}

std::vector<uint8_t> ZipBombPng(uint32_t width, uint32_t height) {
  std::vector<uint8_t> png = PngStart(width, height, 8, 0, 0);
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit");
  // A row is one filter byte and one byte per grey pixel, so a width of 16000 needs 16001 bytes.
  std::vector<uint8_t> zeros(size_t(width) + 1, 0), idat, chunk(1 << 16);
  // Runs once more than there are rows; the extra pass has no input and ends the stream with
  // Z_FINISH.
  for (uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    z.next_in = zeros.data();
    z.avail_in = last ? 0 : uInt(zeros.size());
    // A completely filled chunk may mean that more output is waiting, so deflate is called again
    // until it leaves space.
    do {
      z.next_out = chunk.data();
      z.avail_out = uInt(chunk.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.insert(idat.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  PngChunk(png, "IDAT", idat);
  PngChunk(png, "IEND", {});
  return png;
}

std::vector<uint8_t> ProgressiveJpeg(uint32_t width, uint32_t height) { return EncodeJpeg(width, height, true); }

std::vector<uint8_t> ShortProgressiveJpeg(uint32_t width, uint32_t height) {
  // A real 16 x 16 picture provides valid tables and scans; only the size in its frame header is
  // changed afterwards.
  std::vector<uint8_t> j = EncodeJpeg(16, 16, true);
  // Starts after the two-byte start marker, and the bound keeps j[i + 8] inside the data.
  for (size_t i = 2; i + 9 < j.size(); ++i) {
    if (j[i] == 0xFF && j[i + 1] == 0xC2) {  // SOF2: length, precision, height, width
      // Two marker bytes, two of length and one of precision come before the height, hence i + 5.
      // A side of 30000 is 0x7530 and is written as 75 30.
      j[i + 5] = uint8_t(height >> 8), j[i + 6] = uint8_t(height);
      j[i + 7] = uint8_t(width >> 8), j[i + 8] = uint8_t(width);
      break;
    }
  }
  return j;
}

std::vector<Bomb> Corpus(uint32_t scale) {
  // Treats 0 as 1, since the next line divides by it.
  if (scale == 0) scale = 1;
  // Integer division with a floor of 1: at scale 7, 40000 becomes 5714, and a scale above the
  // value still gives a valid side.
  auto s = [scale](uint32_t v) { return std::max<uint32_t>(1, v / scale); };
  // The width is widened before multiplying, because 60000 * 60000 * 12 is 43.2 billion and
  // doesn't fit in 32 bits.
  auto area = [](uint32_t w, uint32_t h, uint64_t bytesPerPixel) { return uint64_t(w) * h * bytesPerPixel; };
  std::vector<Bomb> c;
  auto add = [&c](std::string name, std::vector<uint8_t> bytes, uint64_t claimed) {
    c.push_back({std::move(name), std::move(bytes), claimed});
  };
  add("rle-under.bmp", RleBmp(s(32000), s(32000)), area(s(32000), s(32000), 1));
  add("rle-over.bmp", RleBmp(s(40000), s(40000)), area(s(40000), s(40000), 1));
  add("screen-under.gif", ScreenGif(s(16000), s(16000)), area(s(16000), s(16000), 3));
  add("screen-over.gif", ScreenGif(s(32000), s(32000)), area(s(32000), s(32000), 3));
  // The scale applies to the sides but not to the 2000 frames, and the claim counts one screen,
  // not one per frame.
  add("many-frames.gif", ManyFrameGif(s(4000), s(4000), 2000), area(s(4000), s(4000), 3));
  add("siz-under.j2k", SizJ2k(s(12000), s(12000), 1), area(s(12000), s(12000), 4));
  add("siz-over.j2k", SizJ2k(s(60000), s(60000), 3), area(s(60000), s(60000), 12));
  add("interlaced-16bit.png", InterlacedPng16(s(20000), s(20000)), area(s(20000), s(20000), 8));
  // Both zip cases really compress every row, so their build time grows with the area although the
  // files stay small.
  add("zip-under.png", ZipBombPng(s(16000), s(16000)), area(s(16000), s(16000), 1));
  add("zip-over.png", ZipBombPng(s(40000), s(30000)), area(s(40000), s(30000), 1));
  add("short-progressive.jpg", ShortProgressiveJpeg(s(30000), s(30000)), area(s(30000), s(30000), 3));
  // Encodes the picture in full, 36 million pixels at scale 1, so a larger scale makes building
  // the corpus much quicker.
  add("progressive-under.jpg", ProgressiveJpeg(s(6000), s(6000)), area(s(6000), s(6000), 5));
  return c;
}

}  // namespace bombs
