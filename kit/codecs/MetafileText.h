// Metafile text: the encodings of the strings records carry, the Symbol font's own
// encoding, and the stand-in faces text is drawn with.
//
// Faces are drawn with the closest generic family (serif, sans-serif, monospace), never
// the face a record names: the set of faces a file can make the font machinery load stays
// small and fixed, whatever names it holds. Plain functions, no state, except the width
// cache, which belongs to one player.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kit/codecs/Codec.h"

typedef struct _cairo cairo_t;

namespace kit::metafile {

// Windows-1252, the 8-bit strings of WMF text records and EMF's ANSI text.
std::u32string FromAnsi(Bytes s);
// Little-endian UTF-16, surrogate pairs joined; a lone surrogate stays as it is and an
// odd last byte is dropped.
std::u32string FromUtf16(Bytes s);
// Text up to the first NUL, which some writers pad with.
std::u32string UntilNul(std::u32string s);
// UTF-8; surrogates become U+FFFD.
std::string Utf8(const std::u32string& s);
// A font's face name as UTF-8: up to the first NUL, characters outside the Basic
// Multilingual Plane and surrogates dropped.
std::string FaceName(std::u32string s);

// A character of the Symbol font as Unicode: Greek letters on the Latin ones,
// mathematical signs and bracket pieces above 0xA0. Unicode writers put the same codes at
// U+F020..U+F0FF.
char32_t FromSymbolEncoding(char32_t c);

// The generic family ("serif", "sans-serif", "monospace") for a face name (UTF-8), or
// for the pitch and family byte when the name is empty.
const char* GenericFamily(const std::string& face, uint8_t pitchFamily);
// The average character width, per unit of font size, of the face writers usually name
// for a generic family (Times New Roman, Arial, Courier New).
double NamedFaceWidth(const char* family);

// The average character width of the face Cairo draws for a family, per unit of font
// size, measured once per family and style.
class AverageWidths {
 public:
  // Measures with the face selected in cr (which must be the family's, in that style),
  // and leaves cr's font size changed.
  double Get(cairo_t* cr, const char* family, bool italic, bool bold);

 private:
  std::vector<std::pair<std::string, double>> cache_;
};

}  // namespace kit::metafile
