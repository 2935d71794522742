// Text measuring and rasterising for the watermark, over fontconfig and FreeType.
//
// A TextFont is made from a font request (face name, height, weight, italic, underline,
// strike-out, with the meanings of a Windows logical font): fontconfig picks the closest
// installed face (a sans-serif face when the named one is missing) and FreeType renders
// it. Heights: a positive height is the cell height (ascent + descent) in pixels, a
// negative one the character (em) height, zero the default of kDefaultEmPixels.
//
// Text is UTF-8; lines break at CR, LF or CR LF. Measuring gives the widest line's
// advance width and line count x line height. Rasterising gives a coverage bitmap (0..255
// per pixel) with each line aligned left, centred or right within the bitmap width, or
// only a window of that bitmap, so a huge text costs no more than the part that is shown.
//
// Characters the matched face lacks are drawn from another installed face that has them
// (found through fontconfig the first time a character is needed, kept for the font's
// life); line metrics stay those of the matched face. A character no installed face has
// shows the matched face's missing-glyph box.
//
// Threads: a TextFont is used by one thread at a time, including its const members (they
// fill the glyph cache); separate fonts may be used on separate threads (each owns its
// FreeType library; fontconfig matching is serialised).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace watermark {

struct FontRequest {
  std::string faceName;
  int32_t height = 0;
  int32_t weight = 400;  // 0..1000; 0 means normal
  bool italic = false;
  bool underline = false;
  bool strikeOut = false;
};

struct TextExtent {
  int width = 0;
  int height = 0;
};

struct Coverage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height, top row first
  uint8_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

// Columns x .. x + width - 1 and rows y .. y + height - 1 of a coverage bitmap.
struct CoverageWindow {
  int x = 0, y = 0, width = 0, height = 0;
};

inline constexpr int kDefaultEmPixels = 16;

class TextFont {
 public:
  // The font for a request; nullptr only when no font file at all can be loaded.
  static std::unique_ptr<TextFont> Create(const FontRequest& request);
  ~TextFont();
  TextFont(const TextFont&) = delete;
  TextFont& operator=(const TextFont&) = delete;

  // Widest line's advance width and line count x line height.
  TextExtent MeasureText(std::string_view utf8) const;
  // Extra space the font recommends between lines, in pixels.
  int ExternalLeading() const { return externalLeading_; }
  int LineHeight() const { return ascent_ + descent_; }
  int Ascent() const { return ascent_; }
  // The family the request was matched to (for tests and diagnostics).
  const std::string& FamilyName() const { return family_; }

  // Coverage bitmap of width x height; alignment 0 left, 1 centred, 2 right (any other
  // value centres). Lines that do not fit are cut.
  Coverage RasterizeText(std::string_view utf8, int width, int height, int alignment) const;
  // The same bitmap cut to window (itself cut to the bitmap first): the result has the
  // window's size and its pixel (i, j) is the bitmap's (window.x + i, window.y + j). Only
  // glyphs near the window are rendered.
  Coverage RasterizeText(std::string_view utf8, int width, int height, int alignment,
                         CoverageWindow window) const;
  // The family that draws a character: the matched one, or the fallback that has it.
  std::string FamilyFor(char32_t cp) const;

 private:
  struct Impl;
  explicit TextFont(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int ascent_ = 0, descent_ = 0, externalLeading_ = 0;
  std::string family_;
};

// Splits text into lines at CR, LF or CR LF.
std::vector<std::string_view> SplitLines(std::string_view text);
// The text as a menu label shows it: a single "&" marks the next character and is not
// shown, "&&" shows one "&".
std::string StripPrefixMarkers(std::string_view text);

}  // namespace watermark
