/*
 * Decodes a PNG held in memory to 8-bit RGBA with plain libpng calls. LibpngRgba owns the libpng
 * structures, the read position and the output; Run makes the decoding calls, during which ReadFn
 * hands over the bytes. An error while Run is decoding goes through ErrorFn, which jumps back to
 * the setjmp in Run, and the structures are destroyed on either outcome.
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

void ReadFn(png_structp png, png_bytep dst, size_t n) {
  auto* s = static_cast<Source*>(png_get_io_ptr(png));
  // pos never passes the size, so the subtraction cannot wrap. png_error does not return, so a
  // short source never reaches the copy.
  if (n > s->data->size() - s->pos) png_error(png, "truncated");
  std::memcpy(dst, s->data->data() + s->pos, n);
  s->pos += n;
}

void ErrorFn(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void WarningFn(png_structp, png_const_charp) {}

// Decodes into out (sized by the caller after the header); false on any libpng error.
bool Run(png_structp png, png_infop info, Rgba& out, std::vector<png_bytep>& rows) {
  // A libpng error lands here a second time with a non-zero value. The vectors belong to the
  // caller, so the jump skips none of their destructors.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  // Adds opaque alpha only to images that have no alpha channel of their own.
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  // The row pointers below are spaced four bytes per pixel; any other row size would make libpng
  // write outside them.
  if (png_get_rowbytes(png, info) != size_t(out.width) * 4) return false;
  out.px.assign(size_t(out.width) * out.height * 4, 0);
  rows.resize(out.height);
  for (uint32_t y = 0; y < out.height; ++y) rows[y] = out.px.data() + size_t(y) * out.width * 4;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

std::optional<Rgba> LibpngRgba(const std::vector<uint8_t>& data) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, ErrorFn, WarningFn);
  png_infop info = png_create_info_struct(png);
  Source src{&data};
  png_set_read_fn(png, &src, ReadFn);
  Rgba out;
  std::vector<png_bytep> rows;
  const bool ok = Run(png, info, out, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<Rgba> LibpngRgba(const std::filesystem::path& path) {
  const std::vector<uint8_t> data = ReadFileBytes(path);
  if (data.empty()) return std::nullopt;
  return LibpngRgba(data);
}

}  // namespace testsupport
