#include "watermark/TextRenderer.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

namespace watermark {

namespace {

// Largest character height we render; a hostile or mistaken profile value must not make
// glyph bitmaps of gigabytes.
constexpr int kMaxPixels = 2000;

// fontconfig's configuration is shared by the process; matching is serialised here.
std::mutex& FontconfigMutex() {
  static std::mutex m;
  return m;
}

struct Match {
  std::string file;
  int index = 0;
  std::string family;
  bool bold = false;    // the matched face is bold itself
  bool italic = false;  // the matched face is italic or oblique itself
};

void ReadMatch(FcPattern* found, const FcChar8* file, Match& out) {
  FcChar8* family = nullptr;
  int index = 0, foundWeight = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN;
  out.file = reinterpret_cast<const char*>(file);
  if (FcPatternGetInteger(found, FC_INDEX, 0, &index) == FcResultMatch) out.index = index;
  if (FcPatternGetString(found, FC_FAMILY, 0, &family) == FcResultMatch) out.family = reinterpret_cast<const char*>(family);
  FcPatternGetInteger(found, FC_WEIGHT, 0, &foundWeight);
  FcPatternGetInteger(found, FC_SLANT, 0, &slant);
  out.bold = foundWeight >= FC_WEIGHT_DEMIBOLD;
  out.italic = slant != FC_SLANT_ROMAN;
}

// Asks for the request's weight and slant in an outline face, with the configuration's
// substitutions applied.
void AddStyle(FcConfig* config, FcPattern* pattern, const FontRequest& request) {
  const int weight = request.weight <= 0 ? 400 : std::min(request.weight, 1000);
  FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(weight));
  FcPatternAddInteger(pattern, FC_SLANT, request.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
}

bool MatchFont(const FontRequest& request, Match& out) {
  std::lock_guard lock(FontconfigMutex());
  FcConfig* config = FcConfigGetCurrent();
  if (!config) return false;
  FcPattern* pattern = FcPatternCreate();
  if (!request.faceName.empty())
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(request.faceName.c_str()));
  // Faces named by Windows programs rarely exist here: fall back to a sans-serif face.
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  AddStyle(config, pattern, request);
  FcResult result = FcResultNoMatch;
  FcPattern* found = FcFontMatch(config, pattern, &result);
  FcPatternDestroy(pattern);
  if (!found) return false;
  FcChar8* file = nullptr;
  const bool ok = FcPatternGetString(found, FC_FILE, 0, &file) == FcResultMatch;
  if (ok) ReadMatch(found, file, out);
  FcPatternDestroy(found);
  return ok;
}

// An installed outline face that has the character, as close to the request's weight and
// slant as fontconfig sorts them; false when none has it.
bool MatchCharacter(const FontRequest& request, char32_t cp, Match& out) {
  std::lock_guard lock(FontconfigMutex());
  FcConfig* config = FcConfigGetCurrent();
  if (!config) return false;
  FcPattern* pattern = FcPatternCreate();
  FcCharSet* wanted = FcCharSetCreate();
  FcCharSetAddChar(wanted, FcChar32(cp));
  FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
  FcCharSetDestroy(wanted);
  AddStyle(config, pattern, request);
  FcResult result = FcResultNoMatch;
  FcFontSet* sorted = FcFontSort(config, pattern, FcFalse, nullptr, &result);
  FcPatternDestroy(pattern);
  if (!sorted) return false;
  bool ok = false;
  // The sort ranks by charset coverage among other things, so it may still put a face
  // without the character first: take the first that has it.
  for (int i = 0; i < sorted->nfont && !ok; ++i) {
    FcPattern* candidate = sorted->fonts[i];
    FcCharSet* has = nullptr;
    FcBool scalable = FcFalse;
    FcChar8* file = nullptr;
    if (FcPatternGetCharSet(candidate, FC_CHARSET, 0, &has) != FcResultMatch || !FcCharSetHasChar(has, FcChar32(cp)))
      continue;
    if (FcPatternGetBool(candidate, FC_SCALABLE, 0, &scalable) != FcResultMatch || !scalable) continue;
    if (FcPatternGetString(candidate, FC_FILE, 0, &file) != FcResultMatch) continue;
    ReadMatch(candidate, file, out);
    ok = true;
  }
  FcFontSetDestroy(sorted);
  return ok;
}

// Decodes UTF-8; malformed bytes become U+FFFD.
std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = uint8_t(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + size_t(len) > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    bool valid = true;
    for (int k = 1; k < len; ++k) {
      const uint8_t d = uint8_t(s[i + size_t(k)]);
      if ((d & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!valid) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += size_t(len);
  }
  return out;
}

}  // namespace

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::string StripPrefixMarkers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out.push_back('&');
        ++i;
      }
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

struct TextFont::Impl {
  // One loaded face with the synthetic styles it needs to meet the request.
  struct Face {
    FT_Face face = nullptr;
    std::string file, family;
    int index = 0;
    bool emboldenSynthetic = false;
    bool obliqueSynthetic = false;
  };
  FT_Library library = nullptr;
  std::vector<Face> faces;  // [0] the matched face, then fallbacks in the order found
  FontRequest request;      // weight and slant a fallback is matched with
  FT_F26Dot6 charSize = 0;  // em size every face is set to
  bool underline = false, strikeOut = false;
  int underlineOffset = 0, underlineThickness = 1;  // offset below the baseline
  int strikeOffset = 0, strikeThickness = 1;        // offset above the baseline

  // The advance is known for every character measured; the bitmap is rendered only when
  // the glyph is drawn, so measuring a long text at a large size stays cheap.
  struct Glyph {
    size_t face = 0;
    int advance = 0;
    bool rendered = false;
    int left = 0, top = 0, width = 0, rows = 0;
    std::vector<uint8_t> bitmap;
  };
  std::unordered_map<char32_t, Glyph> glyphs;
  std::unordered_map<char32_t, size_t> faceOf;  // characters the first face lacks

  ~Impl() {
    for (Face& f : faces)
      if (f.face) FT_Done_Face(f.face);
    if (library) FT_Done_FreeType(library);
  }

  bool AddFace(const Match& match, int weight) {
    // fontconfig's character set and the face's own map may disagree: never load a face twice.
    for (const Face& loaded : faces)
      if (loaded.file == match.file && loaded.index == match.index) return false;
    Face f;
    if (FT_New_Face(library, match.file.c_str(), match.index, &f.face) != 0) return false;
    if (!FT_IS_SCALABLE(f.face) || f.face->units_per_EM == 0 || FT_Set_Char_Size(f.face, 0, charSize, 72, 72) != 0) {
      FT_Done_Face(f.face);
      return false;
    }
    f.file = match.file;
    f.index = match.index;
    f.family = match.family;
    f.emboldenSynthetic = weight >= 600 && !match.bold;
    f.obliqueSynthetic = request.italic && !match.italic;
    faces.push_back(std::move(f));
    return true;
  }

  size_t FaceFor(char32_t cp) {
    // Control characters never fall back: they are drawn as the matched face has them.
    if (cp < 0x20 || cp == 0x7F || FT_Get_Char_Index(faces[0].face, cp) != 0) return 0;
    if (auto it = faceOf.find(cp); it != faceOf.end()) return it->second;
    size_t found = 0;
    for (size_t i = 1; i < faces.size() && !found; ++i)
      if (FT_Get_Char_Index(faces[i].face, cp) != 0) found = i;
    Match match;
    if (!found && MatchCharacter(request, cp, match)) {
      const int weight = request.weight <= 0 ? 400 : request.weight;
      if (AddFace(match, weight) && FT_Get_Char_Index(faces.back().face, cp) != 0) found = faces.size() - 1;
    }
    faceOf.emplace(cp, found);
    return found;
  }

  // Loads the glyph's outline with the synthetic styles applied; false when it fails.
  bool LoadStyled(const Glyph& g, char32_t cp) {
    const Face& f = faces[g.face];
    if (FT_Load_Char(f.face, cp, FT_LOAD_DEFAULT) != 0) return false;
    if (f.obliqueSynthetic) FT_GlyphSlot_Oblique(f.face->glyph);
    if (f.emboldenSynthetic) FT_GlyphSlot_Embolden(f.face->glyph);
    return true;
  }

  Glyph& GetGlyph(char32_t cp) {
    auto it = glyphs.find(cp);
    if (it != glyphs.end()) return it->second;
    Glyph g;
    g.face = FaceFor(cp);
    if (LoadStyled(g, cp)) g.advance = int((faces[g.face].face->glyph->advance.x + 32) >> 6);
    return glyphs.emplace(cp, std::move(g)).first->second;
  }

  const Glyph& RenderedGlyph(char32_t cp) {
    Glyph& g = GetGlyph(cp);
    if (g.rendered) return g;
    g.rendered = true;
    if (!LoadStyled(g, cp)) return g;
    FT_GlyphSlot slot = faces[g.face].face->glyph;
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) == 0 && slot->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
      const FT_Bitmap& bm = slot->bitmap;
      g.left = slot->bitmap_left;
      g.top = slot->bitmap_top;
      g.width = int(bm.width);
      g.rows = int(bm.rows);
      g.bitmap.resize(size_t(g.width) * size_t(g.rows));
      for (int y = 0; y < g.rows; ++y)
        std::copy_n(bm.buffer + ptrdiff_t(y) * bm.pitch, g.width, g.bitmap.data() + size_t(y) * size_t(g.width));
    }
    return g;
  }

  int LineWidth(const std::u32string& line) {
    int w = 0;
    for (char32_t cp : line) w += GetGlyph(cp).advance;
    return w;
  }
};

TextFont::TextFont(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TextFont::~TextFont() = default;

std::unique_ptr<TextFont> TextFont::Create(const FontRequest& request) {
  auto impl = std::make_unique<Impl>();
  if (FT_Init_FreeType(&impl->library) != 0) return nullptr;
  Match match;
  if (!MatchFont(request, match)) {
    FontRequest fallback;
    if (!MatchFont(fallback, match)) return nullptr;
  }
  FT_Face face = nullptr;
  if (FT_New_Face(impl->library, match.file.c_str(), match.index, &face) != 0) return nullptr;
  impl->faces.push_back({face, match.file, match.family, match.index, false, false});
  if (!FT_IS_SCALABLE(face) || face->units_per_EM == 0) return nullptr;

  // Cell metrics as Windows computes them: the OS/2 table's win ascent and descent, else
  // the horizontal header's.
  const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  const TT_HoriHeader* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
  double asc = face->ascender, desc = -double(face->descender);
  if (os2 && os2->version != 0xFFFF && os2->usWinAscent + os2->usWinDescent > 0) {
    asc = os2->usWinAscent;
    desc = os2->usWinDescent;
  }
  if (asc + desc <= 0) {
    asc = face->units_per_EM * 0.8;
    desc = face->units_per_EM * 0.2;
  }
  const double upem = face->units_per_EM;
  int cell = 0;
  double em;
  if (request.height > 0) {
    cell = std::min(request.height, kMaxPixels);
    em = cell * upem / (asc + desc);
  } else if (request.height < 0) {
    em = std::min<int64_t>(-int64_t(request.height), kMaxPixels);
  } else {
    em = kDefaultEmPixels;
  }
  em = std::max(em, 1.0);
  impl->charSize = FT_F26Dot6(std::lround(em * 64));
  if (FT_Set_Char_Size(face, 0, impl->charSize, 72, 72) != 0) return nullptr;
  const double scale = em / upem;

  std::unique_ptr<TextFont> font(new TextFont(std::move(impl)));
  Impl& im = *font->impl_;
  font->ascent_ = int(std::lround(asc * scale));
  font->descent_ = cell > 0 ? std::max(0, cell - font->ascent_) : int(std::lround(desc * scale));
  if (hhea) {
    const double gap = hhea->Line_Gap - ((asc + desc) - (hhea->Ascender - hhea->Descender));
    font->externalLeading_ = std::max(0, int(std::lround(gap * scale)));
  }
  font->family_ = match.family;

  const int weight = request.weight <= 0 ? 400 : request.weight;
  im.request = request;
  im.faces[0].emboldenSynthetic = weight >= 600 && !match.bold;
  im.faces[0].obliqueSynthetic = request.italic && !match.italic;
  im.underline = request.underline;
  im.strikeOut = request.strikeOut;
  im.underlineThickness = std::max(1, int(std::lround(face->underline_thickness * scale)));
  im.underlineOffset = std::max(1, int(std::lround(-face->underline_position * scale)));
  if (os2 && os2->version != 0xFFFF && os2->yStrikeoutSize > 0) {
    im.strikeThickness = std::max(1, int(std::lround(os2->yStrikeoutSize * scale)));
    im.strikeOffset = int(std::lround(os2->yStrikeoutPosition * scale));
  } else {
    im.strikeThickness = im.underlineThickness;
    im.strikeOffset = font->ascent_ * 3 / 10;
  }
  return font;
}

TextExtent TextFont::MeasureText(std::string_view utf8) const {
  const std::vector<std::string_view> lines = SplitLines(utf8);
  int widest = 0;
  for (std::string_view line : lines) widest = std::max(widest, impl_->LineWidth(DecodeUtf8(line)));
  return {widest, int(lines.size()) * LineHeight()};
}

Coverage TextFont::RasterizeText(std::string_view utf8, int width, int height, int alignment) const {
  return RasterizeText(utf8, width, height, alignment, {0, 0, width, height});
}

Coverage TextFont::RasterizeText(std::string_view utf8, int width, int height, int alignment,
                                 CoverageWindow window) const {
  Coverage cov;
  const int x0 = std::max(window.x, 0), y0 = std::max(window.y, 0);
  const int x1 = int(std::min<int64_t>(int64_t(window.x) + window.width, width));
  const int y1 = int(std::min<int64_t>(int64_t(window.y) + window.height, height));
  if (x1 <= x0 || y1 <= y0) return cov;
  cov.width = x1 - x0;
  cov.height = y1 - y0;
  cov.pixels.assign(size_t(cov.width) * size_t(cov.height), 0);
  auto plot = [&](int x, int y, uint8_t v) {
    if (x < x0 || y < y0 || x >= x1 || y >= y1) return;
    uint8_t& p = cov.pixels[size_t(y - y0) * size_t(cov.width) + size_t(x - x0)];
    p = std::max(p, v);
  };
  // Ink may stray outside a glyph's advance and a line's box (overhangs, accents, synthetic
  // slant), but not by a whole line height: glyphs further from the window are skipped.
  const int reach = std::max(LineHeight(), 1);
  const std::vector<std::string_view> lines = SplitLines(utf8);
  for (size_t i = 0; i < lines.size(); ++i) {
    const int baseline = int(i) * LineHeight() + ascent_;
    if (baseline - ascent_ >= height || baseline - ascent_ - reach >= y1) break;
    if (baseline + descent_ + reach < y0) continue;
    const std::u32string line = DecodeUtf8(lines[i]);
    const int lineWidth = impl_->LineWidth(line);
    int x = alignment == 0 ? 0 : alignment == 2 ? width - lineWidth : (width - lineWidth) / 2;
    const int lineStart = x;
    for (char32_t cp : line) {
      const int advance = impl_->GetGlyph(cp).advance;
      if (x - reach < x1 && x + advance + reach > x0) {
        const Impl::Glyph& g = impl_->RenderedGlyph(cp);
        for (int gy = 0; gy < g.rows; ++gy)
          for (int gx = 0; gx < g.width; ++gx) {
            const uint8_t v = g.bitmap[size_t(gy) * size_t(g.width) + size_t(gx)];
            if (v) plot(x + g.left + gx, baseline - g.top + gy, v);
          }
      }
      x += advance;
    }
    auto bar = [&](int top, int thickness) {
      for (int y = std::max(top, y0); y < std::min(top + thickness, y1); ++y)
        for (int px = std::max(lineStart, x0); px < std::min(lineStart + lineWidth, x1); ++px) plot(px, y, 255);
    };
    if (impl_->underline) bar(baseline + impl_->underlineOffset - impl_->underlineThickness / 2, impl_->underlineThickness);
    if (impl_->strikeOut) bar(baseline - impl_->strikeOffset, impl_->strikeThickness);
  }
  return cov;
}

std::string TextFont::FamilyFor(char32_t cp) const { return impl_->faces[impl_->GetGlyph(cp).face].family; }

}  // namespace watermark
