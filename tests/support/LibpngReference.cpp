/*
 * Decodes PNG data held in memory to plain RGBA pixels, as 8-bit or 16-bit samples. The public
 * functions go through Decode, which owns the libpng structs, the read position and the row table,
 * while Run makes the libpng calls that may fail. Errors travel by longjmp: ErrorFn jumps back to
 * the setjmp in Run, which then returns false, and Decode still destroys the structs.
 */
#include "tests/support/LibpngReference.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace testsupport {
namespace {

struct Source {
  const std::vector<uint8_t>* data;
  size_t pos = 0;
};

// Feeds libpng from the vector. pos never passes the size, so the subtraction cannot wrap, and a
// request beyond the end becomes a libpng error rather than a short read.
void ReadFn(png_structp png, png_bytep dst, size_t n) {
  auto* s = static_cast<Source*>(png_get_io_ptr(png));
  if (n > s->data->size() - s->pos) png_error(png, "truncated");
  std::memcpy(dst, s->data->data() + s->pos, n);
  s->pos += n;
}

// libpng requires that its error handler does not return, hence the jump.
void ErrorFn(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void WarningFn(png_structp, png_const_charp) {}

// Decodes into px as RGBA of 8 bits, or of 16 (big-endian, every file widened to 16 bits)
// with wide; false on any libpng error.
bool Run(png_structp png, png_infop info, bool wide, uint32_t& width, uint32_t& height, std::vector<uint8_t>& px,
         std::vector<png_bytep>& rows) {
  // A jump lands here from the calls below. px and rows belong to callers, so no vector of this
  // frame loses its destructor to the jump.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_set_expand(png);
  if (wide)
    png_set_expand_16(png);
  else
    png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  // Fills in opaque alpha where the image has none; alpha that came from tRNS stays.
  png_set_add_alpha(png, wide ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  width = png_get_image_width(png, info);
  height = png_get_image_height(png, info);
  const size_t rowBytes = size_t(width) * (wide ? 8 : 4);
  // The row pointers below assume this stride, so a different one is refused before libpng writes
  // anything.
  if (png_get_rowbytes(png, info) != rowBytes) return false;
  px.assign(rowBytes * height, 0);
  rows.resize(height);
  for (uint32_t y = 0; y < height; ++y) rows[y] = px.data() + size_t(y) * rowBytes;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  return true;
}

bool Decode(const std::vector<uint8_t>& data, bool wide, uint32_t& width, uint32_t& height, std::vector<uint8_t>& px) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, ErrorFn, WarningFn);
  png_infop info = png_create_info_struct(png);
  Source src{&data};
  png_set_read_fn(png, &src, ReadFn);
  std::vector<png_bytep> rows;
  const bool ok = Run(png, info, wide, width, height, px, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

}  // namespace

std::optional<Rgba> LibpngRgba(const std::vector<uint8_t>& data) {
  Rgba out;
  if (!Decode(data, false, out.width, out.height, out.px)) return std::nullopt;
  return out;
}

std::optional<Rgba16> LibpngRgba16(const std::vector<uint8_t>& data) {
  Rgba16 out;
  std::vector<uint8_t> bytes;
  if (!Decode(data, true, out.width, out.height, bytes)) return std::nullopt;
  out.px.resize(bytes.size() / 2);
  // PNG stores the high byte first: 0x12, 0x34 becomes 0x1234 on any host.
  for (size_t i = 0; i < out.px.size(); ++i) out.px[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  return out;
}

std::optional<Rgba> LibpngRgba(const std::filesystem::path& path) {
  const std::vector<uint8_t> data = ReadFileBytes(path);
  if (data.empty()) return std::nullopt;
  return LibpngRgba(data);
}

}  // namespace testsupport
