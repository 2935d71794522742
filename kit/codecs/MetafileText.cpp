/*
 * Decodes the strings of metafile records into UTF-32, encodes that as UTF-8, and maps face names
 * to generic families with matching width figures. UTF-32 is the common middle form: FromAnsi and
 * FromUtf16 produce it, UntilNul and FromSymbolEncoding work on it, and Utf8 consumes it. FaceName
 * chains UntilNul and Utf8 into a name of the kind GenericFamily takes. The family string
 * GenericFamily returns is in turn what NamedFaceWidth and AverageWidths::Get look up.
 */
#include "kit/codecs/MetafileText.h"

#include <cairo.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "kit/Bytes.h"

namespace kit::metafile {

std::u32string FromAnsi(Bytes s) {
  // Covers 0x80..0x9F, where Windows-1252 departs from Latin-1; the five codes it leaves
  // unassigned, such as 0x81, map to themselves.
  static constexpr char16_t k80[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                       0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  std::u32string out;
  // One character per byte, NULs included, so per-character spacing read beside the string still
  // lines up by index.
  for (uint8_t c : s) out += c >= 0x80 && c < 0xA0 ? char32_t(k80[c - 0x80]) : char32_t(c);
  return out;
}

std::u32string FromUtf16(Bytes s) {
  std::u32string out;
  ByteReader r(s);
  while (r.remaining() >= 2) {
    char32_t c = r.U16LE();
    if (c >= 0xD800 && c < 0xDC00 && r.remaining() >= 2) {
      // Remembered so that a unit which turns out not to be a low surrogate can be read again as a
      // character of its own.
      const size_t low = r.pos();
      const char32_t lo = r.U16LE();
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      if (lo >= 0xDC00 && lo < 0xE000) c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      else r.Seek(low);  // a lone high surrogate: the next unit stands on its own
    }
    out += c;
  }
  return out;
}

std::u32string UntilNul(std::u32string s) {
  const auto nul = s.find(char32_t(0));
  if (nul != std::u32string::npos) s.resize(nul);
  return s;
}

std::string Utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    // FromUtf16 lets lone surrogates through, and UTF-8 has no valid form for them.
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // U+20AC takes this branch and becomes E2 82 AC.
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x110000) {
      // Values from 0x110000 up match no branch and add nothing to the output.
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string FaceName(std::u32string s) {
  s = UntilNul(std::move(s));
  // Must run before Utf8, which would otherwise turn the surrogates into U+FFFD inside the name.
  std::erase_if(s, [](char32_t c) { return (c >= 0xD800 && c < 0xE000) || c >= 0x10000; });
  return Utf8(s);
}

char32_t FromSymbolEncoding(char32_t c) {
  // Folds the private-use copies onto the 8-bit codes, so 0xF061 becomes 0x61 and then α by the
  // lookup below.
  if (c >= 0xF020 && c <= 0xF0FF) c -= 0xF000;
  static constexpr char16_t kUpper[26] = {u'Α', u'Β', u'Χ', u'Δ', u'Ε', u'Φ', u'Γ', u'Η', u'Ι', u'ϑ', u'Κ', u'Λ', u'Μ',
                                          u'Ν', u'Ο', u'Π', u'Θ', u'Ρ', u'Σ', u'Τ', u'Υ', u'ς', u'Ω', u'Ξ', u'Ψ', u'Ζ'};
  static constexpr char16_t kLower[26] = {u'α', u'β', u'χ', u'δ', u'ε', u'φ', u'γ', u'η', u'ι', u'ϕ', u'κ', u'λ', u'μ',
                                          u'ν', u'ο', u'π', u'θ', u'ρ', u'σ', u'τ', u'υ', u'ϖ', u'ω', u'ξ', u'ψ', u'ζ'};
  // Indexed from 0xA1, so entries must keep their places: 0xB0 is entry 15, the degree sign.
  static constexpr char16_t kHigh[0x5E] = {
      u'ϒ', u'′', u'≤', u'⁄', u'∞', u'ƒ', u'♣', u'♦', u'♥', u'♠', u'↔', u'←', u'↑', u'→', u'↓',  // A1..AF
      u'°', u'±', u'″', u'≥', u'×', u'∝', u'∂', u'•', u'÷', u'≠', u'≡', u'≈', u'…', u'⏐', u'⎯', u'↵',  // B0..BF
      u'ℵ', u'ℑ', u'ℜ', u'℘', u'⊗', u'⊕', u'∅', u'∩', u'∪', u'⊃', u'⊇', u'⊄', u'⊂', u'⊆', u'∈', u'∉',  // C0..CF
      u'∠', u'∇', u'®', u'©', u'™', u'∏', u'√', u'⋅', u'¬', u'∧', u'∨', u'⇔', u'⇐', u'⇑', u'⇒', u'⇓',  // D0..DF
      u'◊', u'〈', u'®', u'©', u'™', u'∑', u'⎛', u'⎜', u'⎝', u'⎡', u'⎢', u'⎣', u'⎧', u'⎨', u'⎩', u'⎪',  // E0..EF
      u' ', u'〉', u'∫', u'⌠', u'⎮', u'⌡', u'⎞', u'⎟', u'⎠', u'⎤', u'⎥', u'⎦', u'⎫', u'⎬', u'⎭'};      // F0..FE
  if (c >= 'A' && c <= 'Z') return kUpper[c - 'A'];
  if (c >= 'a' && c <= 'z') return kLower[c - 'a'];
  if (c >= 0xA1 && c <= 0xFE) return kHigh[c - 0xA1];
  switch (c) {
    case 0x22: return U'∀';
    case 0x24: return U'∃';
    case 0x27: return U'∋';
    case 0x2A: return U'∗';
    case 0x2D: return U'−';
    case 0x40: return U'≅';
    case 0x5C: return U'∴';
    case 0x5E: return U'⊥';
    case 0x60: return U'‾';
    case 0x7E: return U'∼';
    // Digits, the space and other codes without an entry stay as they are.
    default: return c;
  }
}

const char* GenericFamily(const std::string& face, uint8_t pitchFamily) {
  std::string name;
  // The cast matters: UTF-8 bytes above 0x7F can be negative as char, which std::tolower does not
  // accept.
  for (char c : face) name += char(std::tolower(static_cast<unsigned char>(c)));
  auto has = [&](const char* part) { return name.find(part) != std::string::npos; };
  // Tested first, so a name that holds both "mono" and "serif" is monospace.
  if (has("courier") || has("mono") || has("consol") || has("fixed") || has("console") || has("terminal"))
    return "monospace";
  // "MS Sans Serif" contains "serif" too; the "sans" test keeps it out of this group.
  if (has("times") || has("roman") || has("georgia") || has("garamond") || has("palatino") || has("century") ||
      has("cambria") || has("bookman") || (has("serif") && !has("sans")))
    return "serif";
  // A name that matched nothing ends here, so the pitch and family byte counts only for an empty
  // name.
  if (!name.empty()) return "sans-serif";
  const int family = pitchFamily & 0xF0;
  // The high four bits hold the family, the low two the pitch. 0x31 is monospace and 0x12 serif,
  // while 0x11 is monospace because fixed pitch is tested before the serif family.
  if (family == 0x30 || (pitchFamily & 3) == 1) return "monospace";
  if (family == 0x10) return "serif";
  return "sans-serif";
}

double NamedFaceWidth(const char* family) {
  if (std::strcmp(family, "serif") == 0) return 0.40;
  if (std::strcmp(family, "monospace") == 0) return 0.60;
  // Any string other than the two above gets the sans-serif figure.
  return 0.44;
}

double AverageWidths::Get(cairo_t* cr, const char* family, bool italic, bool bold) {
  std::string key = family;
  key += italic ? "/italic" : "";
  key += bold ? "/bold" : "";
  // A hit returns before cr is touched, so the font size changes only on a first measurement. The
  // key does not record which face cr had selected: a wrong face on that first call would leave
  // its width cached for good.
  for (const auto& [k, w] : cache_)
    if (k == key) return w;
  // Lower-case letters and the space weighted by how often they occur in English text:
  // the measure behind a font's nominal average width.
  static constexpr std::pair<char, int> kWeights[] = {
      {'a', 64}, {'b', 14}, {'c', 27}, {'d', 35}, {'e', 100}, {'f', 20}, {'g', 14}, {'h', 42}, {'i', 63},
      {'j', 3},  {'k', 6},  {'l', 35}, {'m', 20}, {'n', 56},  {'o', 56}, {'p', 17}, {'q', 4},  {'r', 49},
      {'s', 56}, {'t', 71}, {'u', 31}, {'v', 10}, {'w', 18},  {'x', 3},  {'y', 18}, {'z', 2},  {' ', 166}};
  constexpr double kSize = 100;  // large enough that hinting does not round the advances
  cairo_set_font_size(cr, kSize);
  double sum = 0, weights = 0;
  for (const auto& [c, weight] : kWeights) {
    const char one[2] = {c, 0};
    cairo_text_extents_t te;
    cairo_text_extents(cr, one, &te);
    // The advance, not the ink width, is summed, because a space has no ink yet carries the
    // largest weight.
    sum += te.x_advance * weight;
    weights += weight;
  }
  // The weights add up to 1000; if every advance is 60 at size 100, this gives 60000 / 1000 / 100
  // = 0.60.
  const double w = sum / weights / kSize;
  cache_.emplace_back(std::move(key), w);
  return w;
}

}  // namespace kit::metafile
