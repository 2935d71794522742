// Metafile codec (type 10): Windows Metafiles, with or without the placeable header, and
// Enhanced Metafiles, drawn by MetafilePlayer onto a white 24-bit canvas.
//
// Picture size, at 96 pixels per inch:
//  - WMF with a placeable header: its bounding box divided by its units per inch (1440
//    when the header gives 0). The window the records set maps onto the whole picture.
//  - WMF without one: the first window extent of the records, one unit per pixel; when
//    the records set no window, the extent of what they draw.
//  - EMF: the frame rectangle of the header (hundredths of a millimetre); when the frame is
//    empty, the bounds rectangle (reference-device pixels). A frame that misses most of the
//    bounds keeps its size and is placed on the bounds.
//  A WMF drawing no larger than the picture that runs off one side of its window is
//  centred on that axis (CentreStrayWmfDrawing).
//  The long side is capped at kMaxSide (4096) pixels, keeping the aspect ratio; a side
//  never drops below one pixel.
//
// Records are read with bounds checks against their own size; the record structures,
// identifiers and per-record consistency checks come from libUEMF. A record the checks
// reject is skipped; a record that runs past the end of the data ends playback, keeping
// what was drawn. Unknown records are skipped. Limits: kMaxRecords records, 65535 object
// slots, 64 clip operations, 1024 saved contexts, 64 MiB per embedded bitmap; the player's
// work budget (segments, covered canvas area, bitmap pixels) stops hostile files early.
//
// Saving is refused ("Save WMF not supported").
#include <uemf.h>
#include <uemf_safe.h>
#include <uwmf.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kit/Bytes.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codecs.h"
#include "kit/codecs/SingleImage.h"
#include "kit/codecs/MetafilePlayer.h"

namespace kit {

namespace {

using metafile::Brush;
using metafile::Font;
using metafile::MapMode;
using metafile::Pen;
using metafile::Player;
using metafile::Pt;

// Stored little-endian, so a placeable file begins with the bytes D7 CD C6 9A.
constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr uint32_t kEmfSignature = 0x464D4520;  // " EMF"
constexpr double kMaxSide = 4096;
// Counts records read in one walk, skipped and rejected ones included, so a file full of unknown
// records still ends.
constexpr uint64_t kMaxRecords = 1'000'000;
constexpr double kDpi = 96;
// Bitmaps inside a metafile are held to this many pixel bytes (or the caller's lower limit).
constexpr uint64_t kMaxEmbeddedBitmapBytes = uint64_t(64) << 20;

// Neither reader checks bounds: the caller must already know that two (Le16) or four (Le32) bytes
// lie at `at`.
uint16_t Le16(Bytes d, size_t at) { return uint16_t(d[at] | d[at + 1] << 8); }
uint32_t Le32(Bytes d, size_t at) { return uint32_t(Le16(d, at)) | uint32_t(Le16(d, at + 2)) << 16; }

// A part of a record, or an empty span when it does not lie inside it.
Bytes Part(Bytes rec, uint64_t offset, uint64_t size) {
  // The size is compared with what is left after the offset rather than added to it, so huge
  // values cannot wrap. In a 100-byte record, offset 40 with size 60 fits and size 61 gives an
  // empty span. A zero size also gives an empty span, so callers cannot tell the two apart.
  if (offset > rec.size() || size > rec.size() - offset) return {};
  return rec.subspan(size_t(offset), size_t(size));
}

// The 18 bytes are the nine words the header must declare itself to be. `at` is 0 for a bare file
// and 22 behind a placeable header. Once this returns true, ParseWmf may read the header fields
// unchecked.
bool IsWmfHeader(Bytes d, size_t at) {
  if (d.size() < at + 18) return false;
  const uint16_t type = Le16(d, at), headerWords = Le16(d, at + 2), version = Le16(d, at + 4);
  return (type == 1 || type == 2) && headerWords == 9 && (version == 0x0100 || version == 0x0300);
}

bool IsPlaceable(Bytes d) { return d.size() >= 22 && Le32(d, 0) == kPlaceableKey; }
// 44 bytes are needed because the signature occupies offsets 40 to 43. A first record type of 1
// alone would be too weak a test.
bool IsEmf(Bytes d) { return d.size() >= 44 && Le32(d, 0) == 1 && Le32(d, 40) == kEmfSignature; }

// The three forms cannot be confused. An EMF starts with the words 1 and 0, so it fails the WMF
// test for a header of 9 words, and the placeable key's low word 0xCDD7 is neither WMF type 1 nor
// 2. A placeable key counts here when a WMF header follows it.
bool SniffMetafile(Bytes head) { return IsEmf(head) || (IsPlaceable(head) && IsWmfHeader(head, 22)) || IsWmfHeader(head, 0); }

// Windows-1252 for the 8-bit strings of WMF text records (and EMF's ANSI text).
std::u32string FromAnsi(Bytes s) {
  static constexpr char16_t k80[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                       0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  std::u32string out;
  // Bytes outside 0x80 to 0x9F equal their code points; 0x80 becomes 0x20AC through the table.
  // Each byte yields exactly one character, so the text keeps the record's character count and
  // per-character advances still line up.
  for (uint8_t c : s) out += c >= 0x80 && c < 0xA0 ? char32_t(k80[c - 0x80]) : char32_t(c);
  return out;
}

// Joins surrogate pairs: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone
// surrogate passes through unchanged and an odd last byte is ignored. A joined pair makes the
// result shorter than the record's count, which matters where advances are matched to characters.
std::u32string FromUtf16(Bytes s) {
  std::u32string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    char32_t c = Le16(s, i);
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < s.size()) {
      const char32_t lo = Le16(s, i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    out += c;
  }
  return out;
}

// Encodes a face name up to its first NUL, so padding after the name is harmless. 0xE9 becomes the
// bytes C3 A9. Lone surrogates and characters above 0xFFFF match no branch and are dropped.
std::string Utf8Face(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c == 0) break;
    if (c < 0x80) out += char(c);
    else if (c < 0x800) out += char(0xC0 | (c >> 6)), out += char(0x80 | (c & 0x3F));
    else if (c < 0x10000 && (c < 0xD800 || c >= 0xE000))
      out += char(0xE0 | (c >> 12)), out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
  }
  return out;
}

// Text stops at the first NUL some writers pad with.
std::u32string UntilNul(std::u32string s) {
  const auto nul = s.find(char32_t(0));
  if (nul != std::u32string::npos) s.resize(nul);
  return s;
}

// Styles other than 1 (null) and 2 (hatched) fall back to a solid brush of the given colour. The
// mask drops the top byte of the colour, which is not part of its three channels.
Brush MakeBrush(uint32_t style, uint32_t color, uint32_t hatch) {
  Brush b;
  b.color = color & 0xFFFFFF;
  b.hatch = hatch;
  b.style = style == 1 ? Brush::Null : style == 2 ? Brush::Hatched : Brush::Solid;
  return b;
}

struct Size {
  double width = 0, height = 0;
};

// Caps the long side, keeping the aspect ratio; rounds to whole pixels of at least one.
bool CanvasSize(Size s, uint32_t& w, uint32_t& h) {
  // Non-finite and non-positive sizes must go before the conversion to uint32_t below, which is
  // undefined for values the type cannot hold.
  if (!std::isfinite(s.width) || !std::isfinite(s.height) || s.width <= 0 || s.height <= 0) return false;
  const double longSide = std::max(s.width, s.height);
  // Both sides use the factor taken from the original long side. 10000 x 1 scales to 4096 x 0.41,
  // whose height rounds to 0 and is then raised to 1.
  if (longSide > kMaxSide) s.width *= kMaxSide / longSide, s.height *= kMaxSide / longSide;
  w = uint32_t(std::max(1.0, std::round(s.width)));
  h = uint32_t(std::max(1.0, std::round(s.height)));
  return true;
}

// Zero means the caller sets no limit; the 64 MiB cap still applies then. A caller's limit can
// lower the cap but not raise it.
uint64_t EmbeddedLimit(uint64_t maxPixelBytes) {
  return maxPixelBytes ? std::min(maxPixelBytes, kMaxEmbeddedBitmapBytes) : kMaxEmbeddedBitmapBytes;
}

// Decodes an embedded bitmap and charges its pixels to the player's work budget.
CKitImage DecodeCharged(Player& p, Bytes bmi, Bytes bits, uint64_t maxPixelBytes) {
  CKitImage image = metafile::DecodeDib(bmi, bits, maxPixelBytes);
  // A 100 x 100 bitmap costs 10000 / 4 + 16 = 2516. The flat 16 gives even tiny bitmaps a price,
  // so a file cannot repeat them for free, and widening to 64 bits first keeps the product from
  // overflowing.
  p.Spend(int64_t(image.GetWidth()) * image.GetHeight() / 4 + 16);
  return image;
}

// --- WMF ------------------------------------------------------------------------------

struct WmfHeader {
  bool placeable = false;
  int16_t left = 0, top = 0, right = 0, bottom = 0;
  uint16_t inch = 0;
  uint16_t objects = 0;
  size_t records = 0;  // offset of the first record
};

Status ParseWmf(Bytes d, WmfHeader& h) {
  size_t at = 0;
  if (IsPlaceable(d)) {
    // Set before the standard header is checked, because the failure below uses it to choose
    // between a damaged metafile and a file that is no metafile.
    h.placeable = true;
    // The box is signed: 0xFFF6 must be read as -10, not 65526, since drawings often extend to
    // negative coordinates.
    h.left = int16_t(Le16(d, 6)), h.top = int16_t(Le16(d, 8));
    h.right = int16_t(Le16(d, 10)), h.bottom = int16_t(Le16(d, 12));
    h.inch = Le16(d, 14);
    at = 22;
  }
  if (!IsWmfHeader(d, at)) return Status::Fail(h.placeable ? StatusCode::BadHeader : StatusCode::BadSignature,
                                               h.placeable ? "Metafile header is invalid" : "Not a metafile");
  h.objects = Le16(d, at + 10);
  h.records = at + 18;
  return Status::Ok();
}

// Calls f(function, params) for each record until EOF, the end of the data, a bad size,
// the record limit, or f returning false.
template <class F>
void WalkWmf(Bytes d, size_t pos, F&& f) {
  // Walks with `pos` always on a record start; six bytes are the size in words and the function
  // number. Holding the size in 64 bits keeps words * 2 from wrapping.
  for (uint64_t n = 0; n < kMaxRecords && pos + 6 <= d.size(); ++n) {
    const uint64_t words = Le32(d, pos);
    const uint16_t function = Le16(d, pos + 4);
    // A size below three words could not even cover the record's own header, and a size of 0 would
    // keep the walk on the same spot. After a bad size the next record cannot be found, so the
    // walk ends instead of skipping.
    if (words < 3 || words * 2 > d.size() - pos) return;
    const Bytes rec = d.subspan(pos, size_t(words * 2));
    if (function == 0) return;
    // Advancing before the consistency check lets `continue` move past a rejected record instead
    // of reading it again.
    pos += rec.size();
    const auto* p = reinterpret_cast<const char*>(rec.data());
    if (U_WMRRECSAFE_get(p, p + rec.size()) == 0) continue;
    if (!f(function, rec.subspan(6))) return;
  }
}

// Translates WMF records into calls on a Player. The device context, object table and work budget
// live in that Player, which this class holds by reference, so it must outlive the WmfPlayer.
class WmfPlayer {
 public:
  WmfPlayer(Player& p, uint64_t maxPixelBytes) : p_(p), maxPixelBytes_(EmbeddedLimit(maxPixelBytes)) {}
  bool Record(uint16_t function, Bytes params);

 private:
  // WMF keeps header, colours and pixels in one run of bytes, so the separate span for the bits
  // stays empty.
  CKitImage Dib(Bytes packed) const { return DecodeCharged(p_, packed, {}, maxPixelBytes_); }
  Player& p_;
  uint64_t maxPixelBytes_;
};

// Interprets one record; `prm` starts after the six-byte record header. False is returned when the
// work budget is spent and ends the walk, while a malformed record returns true so that later ones
// still draw. WMF stores parameters in reverse of the GDI call: y before x, bottom before left.
bool WmfPlayer::Record(uint16_t function, Bytes prm) {
  if (!p_.HasBudget()) return false;
  ByteReader r(prm);
  // Each call consumes the next 16-bit value, so the order of the calls is the record layout.
  // Values go into locals first because C++ does not fix the order in which function arguments are
  // evaluated.
  auto s = [&]() { return double(r.I16LE()); };
  auto points = [&](size_t n) {
    // The allocation is bounded by the bytes present: a claimed 65535 points with 20 bytes left
    // gives 5. Callers compare the length with the claimed count to detect a cut record.
    std::vector<Pt> pts(std::min<size_t>(n, r.remaining() / 4));
    for (Pt& q : pts) q.x = s(), q.y = s();
    return pts;
  };
  auto& dc = p_.dc;
  switch (function) {
    case 0x020B: dc.winOrg.y = s(), dc.winOrg.x = s(); break;  // SetWindowOrg
    case 0x020C: dc.winExt.y = s(), dc.winExt.x = s(); break;  // SetWindowExt
    case 0x020F: {                                             // OffsetWindowOrg
      const double y = s(), x = s();
      if (r.ok()) dc.winOrg.x += x, dc.winOrg.y += y;
      break;
    }
    case 0x0410: {  // ScaleWindowExt
      // The denominator comes before the numerator for each axis, y first. An extent of 1000
      // scaled by 1/2 becomes 500; a zero denominator leaves both axes as they were.
      const double yd = s(), yn = s(), xd = s(), xn = s();
      if (r.ok() && xd != 0 && yd != 0) dc.winExt.x = dc.winExt.x * xn / xd, dc.winExt.y = dc.winExt.y * yn / yd;
      break;
    }
    case 0x0103: break;  // SetMapMode: the window always maps onto the picture
    case 0x0102: dc.bkMode = r.U16LE(); break;
    case 0x0201: dc.bkColor = r.U32LE() & 0xFFFFFF; break;
    case 0x0209: dc.textColor = r.U32LE() & 0xFFFFFF; break;
    case 0x0106: dc.polyFillMode = r.U16LE(); break;
    case 0x012E: dc.textAlign = r.U16LE(); break;
    case 0x0104: dc.rop2 = r.U16LE(); break;
    case 0x001E: p_.SaveDC(); break;
    case 0x0127: p_.RestoreDC(r.I16LE()); break;
    // WMF create records name no slot: later records refer to objects by table index, which
    // follows from the order of creation and deletion. A create record that added nothing would
    // shift the meaning of later indexes.
    case 0x012D: p_.SelectObject(r.U16LE()); break;
    case 0x01F0: p_.DeleteObject(r.U16LE()); break;
    case 0x02FA: {  // CreatePenIndirect
      Pen pen;
      pen.style = r.U16LE();
      pen.width = s();
      // The pen width is stored as a point whose y is unused.
      r.Skip(2);
      pen.color = r.U32LE() & 0xFFFFFF;
      pen.cosmetic = false;
      p_.AddObject(pen);
      break;
    }
    case 0x02FC: {  // CreateBrushIndirect
      const uint16_t style = r.U16LE();
      const uint32_t color = r.U32LE();
      const uint16_t hatch = r.U16LE();
      p_.AddObject(MakeBrush(style, color, hatch));
      break;
    }
    case 0x02FB: {  // CreateFontIndirect
      Font f;
      f.height = s();
      f.width = s();
      f.escapement = s();
      // Skips the orientation, which sits between escapement and weight; the text angle is taken
      // from the escapement alone.
      r.Skip(2);
      f.weight = r.I16LE();
      f.italic = r.U8(), f.underline = r.U8(), f.strikeout = r.U8(), f.charset = r.U8();
      r.Skip(3);
      f.pitchFamily = r.U8();
      // The name field may be cut short by the end of the record, so at most 32 bytes of what is
      // left are taken.
      f.face = Utf8Face(FromAnsi(r.Take(std::min<size_t>(32, r.remaining()))));
      p_.AddObject(f);
      break;
    }
    case 0x0142: {  // DibCreatePatternBrush
      r.Skip(4);  // style and colour usage: the bitmap is a DIB either way
      Brush b;
      b.style = Brush::Pattern;
      b.color = 0x808080;
      b.pattern = metafile::MakePattern(Dib(r.Take(r.remaining())));
      p_.AddObject(b);
      break;
    }
    case 0x01F9:  // CreatePatternBrush (device-dependent bitmap): drawn grey
      p_.AddObject(Brush{Brush::Solid, 0x808080, 0, nullptr});
      break;
    // Palettes and regions are not supported, yet they occupy an empty slot so that the indexes of
    // objects created after them stay right.
    case 0x00F7:  // CreatePalette
    case 0x06FF:  // CreateRegion
      p_.AddObject(std::monostate{});
      break;
    case 0x0214: {  // MoveTo
      const double y = s(), x = s();
      if (r.ok()) p_.MoveTo(x, y);
      break;
    }
    case 0x0213: {  // LineTo
      const double y = s(), x = s();
      if (r.ok()) p_.LineTo(x, y);
      break;
    }
    case 0x0324:    // Polygon
    case 0x0325: {  // Polyline
      const uint16_t n = r.U16LE();
      const auto pts = points(n);
      // A list shorter than its count is left undrawn rather than drawn with missing corners.
      if (pts.size() == n) p_.Poly(pts, function == 0x0324, false);
      break;
    }
    case 0x0538: {  // PolyPolygon
      const uint16_t polys = r.U16LE();
      std::vector<uint16_t> counts;
      // The counts of the polygons all stand before the first point. Testing r.ok() in the loop
      // stops at the first missing count instead of running on to a false total.
      for (uint16_t i = 0; i < polys && r.ok(); ++i) counts.push_back(r.U16LE());
      if (!r.ok()) break;
      std::vector<std::vector<Pt>> all;
      for (uint16_t c : counts) {
        all.push_back(points(c));
        // Leaves the whole record undrawn but keeps playback going; a `break` here would only
        // leave the loop and draw the incomplete set.
        if (all.back().size() != c) return true;
      }
      p_.PolyPolygon(all, true);
      break;
    }
    case 0x041B:    // Rectangle
    case 0x0418: {  // Ellipse
      const double b = s(), rt = s(), t = s(), l = s();
      if (!r.ok()) break;
      if (function == 0x041B) p_.Rectangle(l, t, rt, b);
      else p_.Ellipse(l, t, rt, b);
      break;
    }
    case 0x061C: {  // RoundRect
      const double h = s(), w = s(), b = s(), rt = s(), t = s(), l = s();
      if (r.ok()) p_.RoundRect(l, t, rt, b, w, h);
      break;
    }
    case 0x0817:    // Arc
    case 0x0830:    // Chord
    case 0x081A: {  // Pie
      // In reversed order the end point comes first, then the start point, then the bounding box
      // from bottom to left. Swapping the two points would draw the opposite part of the ellipse.
      const double ye = s(), xe = s(), ys = s(), xs = s(), b = s(), rt = s(), t = s(), l = s();
      if (!r.ok()) break;
      const auto kind = function == 0x0817   ? Player::ArcKind::Arc
                        : function == 0x0830 ? Player::ArcKind::Chord
                                             : Player::ArcKind::Pie;
      p_.Arc(l, t, rt, b, {xs, ys}, {xe, ye}, kind);
      break;
    }
    case 0x0416:    // IntersectClipRect
    case 0x0415: {  // ExcludeClipRect
      const double b = s(), rt = s(), t = s(), l = s();
      if (r.ok()) p_.ClipRect(l, t, rt, b, function == 0x0415);
      break;
    }
    // Region objects are stored as empty slots, so there is no shape to clip to and selecting one
    // lifts the clip.
    case 0x012C: p_.ResetClip(); break;  // SelectClipRegion
    case 0x041F: {                       // SetPixel
      const uint32_t color = r.U32LE();
      const double y = s(), x = s();
      if (r.ok()) p_.SetPixel(x, y, color & 0xFFFFFF);
      break;
    }
    case 0x0521: {  // TextOut
      const uint16_t n = r.U16LE();
      const Bytes str = r.Take(n);
      // Strings are padded to a whole word. With n = 5 one pad byte follows, and without this skip
      // the position after it would be read one byte off.
      r.Skip(n & 1);
      const double y = s(), x = s();
      if (r.ok()) p_.Text(x, y, UntilNul(FromAnsi(str)), {}, 0, nullptr);
      break;
    }
    case 0x0A32: {  // ExtTextOut
      const double y = s(), x = s();
      const uint16_t n = r.U16LE(), options = r.U16LE();
      double rect[4] = {0, 0, 0, 0};
      // The rectangle is in the record when the opaque (0x2) or clipped (0x4) option is set.
      // Reading it without those bits would swallow the first eight bytes of the string.
      const bool hasRect = options & 0x6;
      if (hasRect)
        for (double& v : rect) v = s();
      const Bytes str = r.Take(n);
      // Tested before the pad byte is skipped, so a record that ends right after an odd-length
      // string is still drawn.
      if (!r.ok()) break;
      r.Skip(n & 1);
      std::vector<double> dx;
      // Advances are optional and count when all n are there; otherwise the list stays empty.
      // Unlike TextOut, the string is not cut at a NUL, which keeps characters and advances
      // paired.
      if (r.remaining() >= size_t(n) * 2)
        for (uint16_t i = 0; i < n; ++i) dx.push_back(s());
      auto text = FromAnsi(str);
      p_.Text(x, y, text, dx, options, hasRect ? rect : nullptr);
      break;
    }
    case 0x061D: {  // PatBlt
      const uint32_t rop = r.U32LE();
      const double h = s(), w = s(), y = s(), x = s();
      if (r.ok()) p_.PatBlt(x, y, w, h, rop);
      break;
    }
    case 0x0940: {  // DibBitBlt
      const uint32_t rop = r.U32LE();
      const double sy = s(), sx = s();
      // The form without a bitmap is known by its length: 4 bytes of raster operation, 4 of source
      // position, a reserved word and 8 of destination make 18. The reserved word is absent when a
      // bitmap follows, hence the conditional skip.
      const bool noBitmap = prm.size() == 18;
      if (noBitmap) r.Skip(2);
      const double h = s(), w = s(), y = s(), x = s();
      if (!r.ok()) break;
      if (noBitmap) {
        p_.PatBlt(x, y, w, h, rop);
      } else {
        const CKitImage img = Dib(r.Take(r.remaining()));
        p_.Bitmap(x, y, w, h, img, sx, sy, w, h, rop, false);
      }
      break;
    }
    case 0x0B41: {  // DibStretchBlt
      const uint32_t rop = r.U32LE();
      const double sh = s(), sw = s(), sy = s(), sx = s();
      // Two more words than DibBitBlt for the source size, so the form without a bitmap has 22
      // bytes of parameters.
      const bool noBitmap = prm.size() == 22;
      if (noBitmap) r.Skip(2);
      const double h = s(), w = s(), y = s(), x = s();
      if (!r.ok()) break;
      if (noBitmap) {
        p_.PatBlt(x, y, w, h, rop);
      } else {
        const CKitImage img = Dib(r.Take(r.remaining()));
        p_.Bitmap(x, y, w, h, img, sx, sy, sw, sh, rop, false);
      }
      break;
    }
    case 0x0F43: {  // StretchDIBits
      const uint32_t rop = r.U32LE();
      r.Skip(2);
      const double sh = s(), sw = s(), sy = s(), sx = s(), h = s(), w = s(), y = s(), x = s();
      if (!r.ok()) break;
      // Decoded before the source rectangle is placed, because turning it over needs the height.
      // In a bitmap of 100 rows, sy = 10 and sh = 30 counted from the bottom start at row 100 - 10
      // - 30 = 60 from the top.
      const CKitImage img = Dib(r.Take(r.remaining()));
      // Source rows count from the bottom of the bitmap.
      p_.Bitmap(x, y, w, h, img, sx, double(img.GetHeight()) - sy - sh, sw, sh, rop, false);
      break;
    }
    case 0x0D33: {  // SetDIBitsToDevice
      // Passes over the colour usage, scan count and start scan. The record has a single size,
      // used for both source and destination, and no raster operation, so a plain copy
      // (0x00CC0020) is used.
      r.Skip(6);
      const double sy = s(), sx = s(), h = s(), w = s(), y = s(), x = s();
      if (!r.ok()) break;
      const CKitImage img = Dib(r.Take(r.remaining()));
      p_.Bitmap(x, y, w, h, img, sx, double(img.GetHeight()) - sy - h, w, h, 0x00CC0020, false);
      break;
    }
    default: break;  // other records do not draw, or are not supported
  }
  return true;
}

// --- EMF ------------------------------------------------------------------------------

struct EmfHeader {
  // Left, top, right, bottom in reference-device pixels. Right and bottom are inclusive, so a
  // width is right - left + 1.
  int32_t bounds[4] = {0, 0, 0, 0};
  int32_t frame[4] = {0, 0, 0, 0};
  // Size of the reference device in pixels, and in `mm` in millimetres; their quotient converts
  // the frame to device pixels.
  int32_t device[2] = {0, 0};
  int32_t mm[2] = {0, 0};
  uint16_t handles = 0;
};

Status ParseEmf(Bytes d, EmfHeader& h) {
  if (!IsEmf(d)) return Status::Fail(StatusCode::BadSignature, "Not a metafile");
  const uint32_t size = Le32(d, 4);
  // IsEmf vouches for just 44 bytes. The fields read below reach up to offset 88, so the header
  // record must be at least that long and lie inside the data.
  if (size < 88 || size > d.size() || size % 4) return Status::Fail(StatusCode::BadHeader, "Metafile header is invalid");
  for (int i = 0; i < 4; ++i) h.bounds[i] = int32_t(Le32(d, 8 + 4 * i)), h.frame[i] = int32_t(Le32(d, 24 + 4 * i));
  h.handles = Le16(d, 56);
  h.device[0] = int32_t(Le32(d, 72)), h.device[1] = int32_t(Le32(d, 76));
  h.mm[0] = int32_t(Le32(d, 80)), h.mm[1] = int32_t(Le32(d, 84));
  return Status::Ok();
}

// The records the player interprets; only these go through libUEMF's consistency checks
// (which know every one of them, and complain on the standard error about some others).
constexpr uint32_t kEmfHandled[] = {
    U_EMR_ABORTPATH, U_EMR_ALPHABLEND, U_EMR_ANGLEARC, U_EMR_ARC,
    U_EMR_ARCTO, U_EMR_BEGINPATH, U_EMR_BITBLT, U_EMR_CHORD,
    U_EMR_CLOSEFIGURE, U_EMR_CREATEBRUSHINDIRECT, U_EMR_CREATECOLORSPACE, U_EMR_CREATECOLORSPACEW,
    U_EMR_CREATEDIBPATTERNBRUSHPT, U_EMR_CREATEMONOBRUSH, U_EMR_CREATEPALETTE, U_EMR_CREATEPEN,
    U_EMR_DELETEOBJECT, U_EMR_ELLIPSE, U_EMR_ENDPATH, U_EMR_EOF,
    U_EMR_EXCLUDECLIPRECT, U_EMR_EXTCREATEFONTINDIRECTW, U_EMR_EXTCREATEPEN, U_EMR_EXTSELECTCLIPRGN,
    U_EMR_EXTTEXTOUTA, U_EMR_EXTTEXTOUTW, U_EMR_FILLPATH, U_EMR_FILLRGN,
    U_EMR_INTERSECTCLIPRECT, U_EMR_LINETO, U_EMR_MODIFYWORLDTRANSFORM, U_EMR_MOVETOEX,
    U_EMR_PAINTRGN, U_EMR_PIE, U_EMR_POLYBEZIER, U_EMR_POLYBEZIER16,
    U_EMR_POLYBEZIERTO, U_EMR_POLYBEZIERTO16, U_EMR_POLYGON, U_EMR_POLYGON16,
    U_EMR_POLYLINE, U_EMR_POLYLINE16, U_EMR_POLYLINETO, U_EMR_POLYLINETO16,
    U_EMR_POLYPOLYGON, U_EMR_POLYPOLYGON16, U_EMR_POLYPOLYLINE, U_EMR_POLYPOLYLINE16,
    U_EMR_RECTANGLE, U_EMR_RESTOREDC, U_EMR_ROUNDRECT, U_EMR_SAVEDC,
    U_EMR_SCALEVIEWPORTEXTEX, U_EMR_SCALEWINDOWEXTEX, U_EMR_SELECTCLIPPATH, U_EMR_SELECTOBJECT,
    U_EMR_SETARCDIRECTION, U_EMR_SETBKCOLOR, U_EMR_SETBKMODE, U_EMR_SETDIBITSTODEVICE,
    U_EMR_SETMAPMODE, U_EMR_SETPIXELV, U_EMR_SETPOLYFILLMODE, U_EMR_SETROP2,
    U_EMR_SETTEXTALIGN, U_EMR_SETTEXTCOLOR, U_EMR_SETVIEWPORTEXTEX, U_EMR_SETVIEWPORTORGEX,
    U_EMR_SETWINDOWEXTEX, U_EMR_SETWINDOWORGEX, U_EMR_SETWORLDTRANSFORM, U_EMR_STRETCHBLT,
    U_EMR_STRETCHDIBITS, U_EMR_STROKEANDFILLPATH, U_EMR_STROKEPATH, U_EMR_TRANSPARENTBLT};

// PlayEmf drops types that are not in the list, so a new case in EmfPlayer::Record has no effect
// until its type is added there too.
bool EmfHandled(uint32_t type) { return std::find(std::begin(kEmfHandled), std::end(kEmfHandled), type) != std::end(kEmfHandled); }

// The EMF counterpart of WmfPlayer, again keeping the drawing state in the Player it refers to.
// EMF create records carry their own slot number, so a damaged one can be dropped without
// disturbing other objects.
class EmfPlayer {
 public:
  EmfPlayer(Player& p, uint64_t maxPixelBytes) : p_(p), maxPixelBytes_(EmbeddedLimit(maxPixelBytes)) {}
  bool Record(uint32_t type, Bytes rec);

 private:
  CKitImage Dib(Bytes rec, uint32_t offBmi, uint32_t cbBmi, uint32_t offBits, uint32_t cbBits) const {
    // Offsets count from the start of the record, its type and size included, so `rec` must be the
    // whole record. If either part is empty or outside, an empty image is returned without
    // charging the budget.
    const Bytes bmi = Part(rec, offBmi, cbBmi), bits = Part(rec, offBits, cbBits);
    if (bmi.empty() || bits.empty()) return {};
    return DecodeCharged(p_, bmi, bits, maxPixelBytes_);
  }
  Player& p_;
  uint64_t maxPixelBytes_;
};

// Takes the whole record, including its eight-byte header. False ends playback, on the end record
// or a spent budget; malformed or unknown records return true. Unlike WMF, coordinates come x
// before y and rectangles as left, top, right, bottom.
bool EmfPlayer::Record(uint32_t type, Bytes rec) {
  if (!p_.HasBudget()) return false;
  ByteReader r(rec);
  r.Seek(8);
  auto i32 = [&]() { return double(r.I32LE()); };
  auto& dc = p_.dc;
  // Point lists: count at `countAt`, points (32 or 16-bit) right after.
  auto points = [&](size_t n, bool small) {
    const size_t each = small ? 4 : 8;
    // The count can be anything up to 2^32 - 1, so it is clamped to the points present before
    // memory is taken.
    std::vector<Pt> pts(std::min(n, r.remaining() / each));
    for (Pt& q : pts) {
      if (small) q.x = r.I16LE(), q.y = r.I16LE();
      else q.x = r.I32LE(), q.y = r.I32LE();
    }
    return pts;
  };
  switch (type) {
    case U_EMR_EOF: return false;
    case U_EMR_SETWINDOWEXTEX: dc.winExt.x = i32(), dc.winExt.y = i32(); break;
    case U_EMR_SETWINDOWORGEX: dc.winOrg.x = i32(), dc.winOrg.y = i32(); break;
    case U_EMR_SETVIEWPORTEXTEX: dc.vpExt.x = i32(), dc.vpExt.y = i32(); break;
    case U_EMR_SETVIEWPORTORGEX: dc.vpOrg.x = i32(), dc.vpOrg.y = i32(); break;
    case U_EMR_SCALEVIEWPORTEXTEX:
    case U_EMR_SCALEWINDOWEXTEX: {
      const double xn = i32(), xd = i32(), yn = i32(), yd = i32();
      if (!r.ok() || xd == 0 || yd == 0) break;
      Pt& ext = type == U_EMR_SCALEWINDOWEXTEX ? dc.winExt : dc.vpExt;
      ext.x = ext.x * xn / xd, ext.y = ext.y * yn / yd;
      break;
    }
    case U_EMR_SETMAPMODE: {
      const uint32_t mode = r.U32LE();
      // Numbers outside the eight GDI map modes keep the current mode, so the enum never receives
      // a value it does not name.
      if (mode >= 1 && mode <= 8) dc.mapMode = MapMode(mode);
      break;
    }
    case U_EMR_SETBKMODE: dc.bkMode = int(r.U32LE()); break;
    case U_EMR_SETPOLYFILLMODE: dc.polyFillMode = int(r.U32LE()); break;
    case U_EMR_SETROP2: dc.rop2 = int(r.U32LE()); break;
    case U_EMR_SETTEXTALIGN: dc.textAlign = r.U32LE(); break;
    case U_EMR_SETTEXTCOLOR: dc.textColor = r.U32LE() & 0xFFFFFF; break;
    case U_EMR_SETBKCOLOR: dc.bkColor = r.U32LE() & 0xFFFFFF; break;
    case U_EMR_SETARCDIRECTION: dc.clockwise = r.U32LE() == 2; break;
    case U_EMR_MOVETOEX: {
      const double x = i32(), y = i32();
      if (r.ok()) p_.MoveTo(x, y);
      break;
    }
    case U_EMR_LINETO: {
      const double x = i32(), y = i32();
      if (r.ok()) p_.LineTo(x, y);
      break;
    }
    case U_EMR_SETPIXELV: {
      const double x = i32(), y = i32();
      const uint32_t c = r.U32LE();
      if (r.ok()) p_.SetPixel(x, y, c & 0xFFFFFF);
      break;
    }
    case U_EMR_EXCLUDECLIPRECT:
    case U_EMR_INTERSECTCLIPRECT: {
      const double l = i32(), t = i32(), rt = i32(), b = i32();
      if (r.ok()) p_.ClipRect(l, t, rt, b, type == U_EMR_EXCLUDECLIPRECT);
      break;
    }
    case U_EMR_SAVEDC: p_.SaveDC(); break;
    case U_EMR_RESTOREDC: p_.RestoreDC(r.I32LE()); break;
    case U_EMR_SETWORLDTRANSFORM:
    case U_EMR_MODIFYWORLDTRANSFORM: {
      float f[6];
      for (float& v : f) {
        const uint32_t bits = r.U32LE();
        std::memcpy(&v, &bits, 4);
      }
      // SetWorldTransform has no mode field; giving it mode 4 (replace) lets both records share
      // the code below.
      const uint32_t mode = type == U_EMR_SETWORLDTRANSFORM ? 4 : r.U32LE();
      if (!r.ok()) break;
      metafile::Affine m{f[0], f[1], f[2], f[3], f[4], f[5]};
      // A matrix with a NaN, an infinity or a huge element is dropped whole, before it can spread
      // into later transforms. This applies to mode 1 as well, although that mode does not use the
      // matrix. `return true` is needed because a `break` would only leave the loop.
      for (float v : f)
        if (!std::isfinite(v) || std::fabs(v) > 1e9f) return true;
      // Mode 1 resets to identity. In mode 2 the record's matrix acts on points before the current
      // transform, in mode 3 after it. Other modes change nothing.
      if (mode == 1) dc.world = {};
      else if (mode == 2) dc.world = dc.world.After(m);
      else if (mode == 3) dc.world = m.After(dc.world);
      else if (mode == 4) dc.world = m;
      break;
    }
    case U_EMR_SELECTOBJECT: {
      const uint32_t ih = r.U32LE();
      // The top bit marks a stock object rather than a table slot: 0x80000005 selects stock object
      // 5. Stock objects have no slot, so the delete record ignores such handles.
      if (ih & 0x80000000u) p_.SelectStock(ih & 0x7FFFFFFF);
      else p_.SelectObject(ih);
      break;
    }
    case U_EMR_DELETEOBJECT: {
      const uint32_t ih = r.U32LE();
      if (!(ih & 0x80000000u)) p_.DeleteObject(ih);
      break;
    }
    case U_EMR_CREATEPEN: {
      const uint32_t ih = r.U32LE();
      Pen pen;
      pen.style = r.U32LE();
      pen.width = i32();
      r.Skip(4);
      pen.color = r.U32LE() & 0xFFFFFF;
      pen.cosmetic = false;
      if (r.ok()) p_.SetObject(ih, pen);
      break;
    }
    case U_EMR_EXTCREATEPEN: {
      const uint32_t ih = r.U32LE();
      // Jumps over the four offset and size fields of an optional pen bitmap: 8 header bytes + 4
      // for the slot + 16 = 28.
      r.Seek(28);
      Pen pen;
      pen.style = r.U32LE();
      pen.width = double(r.U32LE());
      const uint32_t brushStyle = r.U32LE();
      pen.color = r.U32LE() & 0xFFFFFF;
      // Bit 0x10000 marks a geometric pen, whose width is in logical units; without it the pen is
      // cosmetic.
      pen.cosmetic = !(pen.style & 0x10000);
      // A null brush means an invisible line, which is expressed as pen style 5 in the low four
      // bits: 0x10200 becomes 0x10205, keeping the cap, join and type bits.
      if (brushStyle == 1) pen.style = (pen.style & ~0xFu) | 5;
      if (r.ok()) p_.SetObject(ih, pen);
      break;
    }
    case U_EMR_CREATEBRUSHINDIRECT: {
      const uint32_t ih = r.U32LE(), style = r.U32LE(), color = r.U32LE(), hatch = r.U32LE();
      if (r.ok()) p_.SetObject(ih, MakeBrush(style, color, hatch));
      break;
    }
    case U_EMR_CREATEDIBPATTERNBRUSHPT:
    case U_EMR_CREATEMONOBRUSH: {
      const uint32_t ih = r.U32LE();
      r.Skip(4);
      const uint32_t offBmi = r.U32LE(), cbBmi = r.U32LE(), offBits = r.U32LE(), cbBits = r.U32LE();
      if (!r.ok()) break;
      Brush b;
      b.style = Brush::Pattern;
      b.color = 0x808080;
      b.pattern = metafile::MakePattern(Dib(rec, offBmi, cbBmi, offBits, cbBits));
      p_.SetObject(ih, b);
      break;
    }
    case U_EMR_EXTCREATEFONTINDIRECTW: {
      const uint32_t ih = r.U32LE();
      Font f;
      f.height = i32();
      f.width = i32();
      f.escapement = i32();
      r.Skip(4);
      f.weight = r.I32LE();
      f.italic = r.U8(), f.underline = r.U8(), f.strikeout = r.U8(), f.charset = r.U8();
      r.Skip(3);
      f.pitchFamily = r.U8();
      // 64 bytes are the 32 UTF-16 units of the face name field; bytes after it belong to fields
      // not used here.
      f.face = Utf8Face(FromUtf16(r.Take(std::min<size_t>(64, r.remaining()))));
      if (r.ok()) p_.SetObject(ih, f);
      break;
    }
    case U_EMR_CREATEPALETTE:
    case U_EMR_CREATECOLORSPACE:
    case U_EMR_CREATECOLORSPACEW: {
      const uint32_t ih = r.U32LE();
      if (r.ok()) p_.SetObject(ih, std::monostate{});
      break;
    }
    case U_EMR_POLYBEZIER:
    case U_EMR_POLYGON:
    case U_EMR_POLYLINE:
    case U_EMR_POLYBEZIERTO:
    case U_EMR_POLYLINETO:
    case U_EMR_POLYBEZIER16:
    case U_EMR_POLYGON16:
    case U_EMR_POLYLINE16:
    case U_EMR_POLYBEZIERTO16:
    case U_EMR_POLYLINETO16: {
      const bool small = type >= U_EMR_POLYBEZIER16;
      // The five 16-bit types are numbered in the same order as the 32-bit ones, so subtracting
      // the distance maps them: POLYGON16 (86) - 85 + 2 gives POLYGON (3). Point size and shape
      // are thus decided separately.
      const uint32_t base = small ? type - U_EMR_POLYBEZIER16 + U_EMR_POLYBEZIER : type;
      r.Skip(16);
      const uint32_t n = r.U32LE();
      const auto pts = points(n, small);
      if (!r.ok() || pts.size() != n) break;
      switch (base) {
        case U_EMR_POLYBEZIER: p_.PolyBezier(pts, false); break;
        case U_EMR_POLYBEZIERTO: p_.PolyBezier(pts, true); break;
        case U_EMR_POLYGON: p_.Poly(pts, true, false); break;
        case U_EMR_POLYLINE: p_.Poly(pts, false, false); break;
        default: p_.Poly(pts, false, true); break;
      }
      break;
    }
    case U_EMR_POLYPOLYLINE:
    case U_EMR_POLYPOLYGON:
    case U_EMR_POLYPOLYLINE16:
    case U_EMR_POLYPOLYGON16: {
      const bool small = type >= U_EMR_POLYPOLYLINE16;
      r.Skip(16);
      const uint32_t polys = r.U32LE(), total = r.U32LE();
      // Each polygon needs a four-byte count, so this bounds the vector before it is allocated.
      if (!r.ok() || polys > r.remaining() / 4) break;
      std::vector<uint32_t> counts(polys);
      uint64_t sum = 0;
      for (uint32_t& c : counts) sum += (c = r.U32LE());
      // The sum is kept in 64 bits so that large counts cannot wrap round to match `total`. With
      // the total also known to fit in the record, each points() call below returns its full
      // count.
      if (sum != total || total > r.remaining() / (small ? 4 : 8)) break;
      std::vector<std::vector<Pt>> all;
      for (uint32_t c : counts) all.push_back(points(c, small));
      p_.PolyPolygon(all, type == U_EMR_POLYPOLYGON || type == U_EMR_POLYPOLYGON16);
      break;
    }
    case U_EMR_RECTANGLE:
    case U_EMR_ELLIPSE: {
      const double l = i32(), t = i32(), rt = i32(), b = i32();
      if (!r.ok()) break;
      if (type == U_EMR_RECTANGLE) p_.Rectangle(l, t, rt, b);
      else p_.Ellipse(l, t, rt, b);
      break;
    }
    case U_EMR_ROUNDRECT: {
      const double l = i32(), t = i32(), rt = i32(), b = i32(), w = i32(), h = i32();
      if (r.ok()) p_.RoundRect(l, t, rt, b, w, h);
      break;
    }
    case U_EMR_ARC:
    case U_EMR_ARCTO:
    case U_EMR_CHORD:
    case U_EMR_PIE: {
      const double l = i32(), t = i32(), rt = i32(), b = i32(), xs = i32(), ys = i32(), xe = i32(), ye = i32();
      if (!r.ok()) break;
      const auto kind = type == U_EMR_ARC     ? Player::ArcKind::Arc
                        : type == U_EMR_ARCTO ? Player::ArcKind::ArcTo
                        : type == U_EMR_CHORD ? Player::ArcKind::Chord
                                              : Player::ArcKind::Pie;
      p_.Arc(l, t, rt, b, {xs, ys}, {xe, ye}, kind);
      break;
    }
    case U_EMR_ANGLEARC: {
      const double x = i32(), y = i32();
      const double radius = r.U32LE();
      float a[2];
      for (float& v : a) {
        const uint32_t bits = r.U32LE();
        std::memcpy(&v, &bits, 4);
      }
      if (r.ok() && std::isfinite(a[0]) && std::isfinite(a[1])) p_.AngleArc(x, y, radius, a[0], a[1]);
      break;
    }
    case U_EMR_BEGINPATH: p_.BeginPath(); break;
    case U_EMR_ENDPATH: p_.EndPath(); break;
    case U_EMR_ABORTPATH: p_.AbortPath(); break;
    case U_EMR_CLOSEFIGURE: p_.CloseFigure(); break;
    case U_EMR_FILLPATH: p_.FillPath(true, false); break;
    case U_EMR_STROKEPATH: p_.FillPath(false, true); break;
    case U_EMR_STROKEANDFILLPATH: p_.FillPath(true, true); break;
    case U_EMR_SELECTCLIPPATH: p_.ClipPath(); break;
    case U_EMR_EXTSELECTCLIPRGN:
    case U_EMR_FILLRGN:
    case U_EMR_PAINTRGN: {
      // The three records differ in front of the region data: the clip record starts with size and
      // mode, the others with a 16-byte bounds rectangle and the size, and FILLRGN adds a brush
      // slot.
      uint32_t cb = 0, mode = 0, ihBrush = 0;
      if (type == U_EMR_EXTSELECTCLIPRGN) {
        cb = r.U32LE(), mode = r.U32LE();
      } else {
        r.Skip(16);
        cb = r.U32LE();
        if (type == U_EMR_FILLRGN) ihBrush = r.U32LE();
      }
      if (!r.ok()) break;
      if (type == U_EMR_EXTSELECTCLIPRGN && cb == 0) {
        // Mode 5 (copy) without a region removes the clip; other modes without one leave it
        // unchanged.
        if (mode == 5) p_.ResetClip();
        break;
      }
      ByteReader g(r.Take(std::min<size_t>(cb, r.remaining())));
      // The region header is 32 bytes: 8 skipped, 4 for the rectangle count, then 20 skipped. The
      // count is checked against 16 bytes per rectangle before the vector is allocated.
      g.Skip(8);
      const uint32_t count = g.U32LE();
      g.Skip(20);
      if (!g.ok() || count > g.remaining() / 16) break;
      std::vector<std::array<double, 4>> rects(count);
      for (auto& rc : rects)
        for (double& v : rc) v = g.I32LE();
      if (type == U_EMR_EXTSELECTCLIPRGN) {
        // Mode 5 replaces the clip and mode 1 intersects with it; other ways of combining regions
        // leave the clip as it is.
        if (mode == 5 || mode == 1) p_.ClipRegionRects(rects, mode == 5);
      } else if (type == U_EMR_PAINTRGN) {
        // PAINTRGN uses the brush now selected, while FILLRGN names a slot of its own and draws
        // nothing when no brush is found there.
        p_.FillRects(rects, p_.CurrentBrush());
      } else if (auto b = p_.BrushAt(ihBrush)) {
        p_.FillRects(rects, *b);
      }
      break;
    }
    case U_EMR_BITBLT:
    case U_EMR_STRETCHBLT:
    case U_EMR_ALPHABLEND:
    case U_EMR_TRANSPARENTBLT: {
      r.Skip(16);
      const double x = i32(), y = i32(), w = i32(), h = i32();
      const uint32_t rop = r.U32LE();
      const double sx = i32(), sy = i32();
      // Passes over the source transform (24 bytes), the background colour and the colour usage.
      r.Skip(24 + 4 + 4);
      const uint32_t offBmi = r.U32LE(), cbBmi = r.U32LE(), offBits = r.U32LE(), cbBits = r.U32LE();
      // BITBLT has no source size fields: the copy is not scaled, so the source takes the
      // destination's size. The other three store it after the bitmap offsets.
      double sw = w, sh = h;
      if (type != U_EMR_BITBLT) sw = i32(), sh = i32();
      if (!r.ok()) break;
      if (cbBmi == 0) {
        p_.PatBlt(x, y, w, h, rop);
        break;
      }
      const CKitImage img = Dib(rec, offBmi, cbBmi, offBits, cbBits);
      // For ALPHABLEND the `rop` field holds the blend function, whose top byte is the alpha
      // format: 0x01FF0000 asks for per-pixel alpha, 0x00FF0000 does not. It is therefore no
      // raster operation, and a plain copy is passed on instead.
      const bool alpha = type == U_EMR_ALPHABLEND && (rop >> 24 & 1);
      p_.Bitmap(x, y, w, h, img, sx, sy, sw, sh, type == U_EMR_ALPHABLEND || type == U_EMR_TRANSPARENTBLT ? 0x00CC0020 : rop,
                alpha);
      break;
    }
    case U_EMR_STRETCHDIBITS:
    case U_EMR_SETDIBITSTODEVICE: {
      r.Skip(16);
      const double x = i32(), y = i32(), sx = i32(), sy = i32(), sw = i32(), sh = i32();
      const uint32_t offBmi = r.U32LE(), cbBmi = r.U32LE(), offBits = r.U32LE(), cbBits = r.U32LE();
      r.Skip(4);
      uint32_t rop = 0x00CC0020;
      // SETDIBITSTODEVICE ends without a destination size or raster operation, so it starts from
      // an unscaled plain copy and STRETCHDIBITS overrides these.
      double w = sw, h = sh;
      if (type == U_EMR_STRETCHDIBITS) rop = r.U32LE(), w = i32(), h = i32();
      if (!r.ok()) break;
      // The decoded height is needed to turn the source rectangle over, as in the WMF case: 50
      // rows with sy = 0 and sh = 20 start at row 30 from the top.
      const CKitImage img = Dib(rec, offBmi, cbBmi, offBits, cbBits);
      // Source rows count from the bottom of the bitmap.
      p_.Bitmap(x, y, w, h, img, sx, double(img.GetHeight()) - sy - sh, sw, sh, rop, false);
      break;
    }
    case U_EMR_EXTTEXTOUTA:
    case U_EMR_EXTTEXTOUTW: {
      // Skips the bounds rectangle and then the graphics mode with its two scale factors.
      r.Skip(16 + 12);
      const double x = i32(), y = i32();
      const uint32_t n = r.U32LE(), offString = r.U32LE(), options = r.U32LE();
      double rect[4];
      for (double& v : rect) v = i32();
      const uint32_t offDx = r.U32LE();
      if (!r.ok()) break;
      const bool wide = type == U_EMR_EXTTEXTOUTW;
      const Bytes str = Part(rec, offString, uint64_t(n) * (wide ? 2 : 1));
      // A string outside the record drops the text, but a count of zero goes on, since the record
      // may still paint its background rectangle.
      if (n && str.empty()) break;
      std::u32string text = wide ? FromUtf16(str) : FromAnsi(str);
      std::vector<double> dx;
      // With 0x2000 the advances are x, y pairs, so a step of 8 picks the x of each pair. Being
      // 64-bit, the step also keeps n * dxStep from wrapping.
      const uint64_t dxStep = options & 0x2000 ? 8 : 4;  // ETO_PDY: x and y advances
      const Bytes dxs = Part(rec, offDx, n * dxStep);
      // When surrogate pairs were joined the text is shorter than n and the advances would slip
      // against the characters, so they are left out.
      if (offDx && !dxs.empty() && text.size() == n)
        for (uint32_t i = 0; i < n; ++i) dx.push_back(double(int32_t(Le32(dxs, i * dxStep))));
      // Glyph indices would need the font's own tables: such runs keep only their
      // background.
      if (options & 0x10) text.clear();
      // EMF stores the rectangle in each text record, used or not; an empty or inverted one counts
      // as absent.
      const bool hasRect = rect[2] > rect[0] && rect[3] > rect[1];
      p_.Text(x, y, text, dx, options, hasRect ? rect : nullptr);
      break;
    }
    default: break;  // other records do not draw, or are not supported
  }
  return true;
}

// --- layout ---------------------------------------------------------------------------

struct Layout {
  bool emf = false;
  uint32_t width = 0, height = 0;
  WmfHeader wmf;
  EmfHeader emfHeader;
  Pt winOrg, winExt;            // WMF: the initial window
  metafile::Affine deviceToCanvas;  // EMF: the frame; WMF: where the drawing is moved
  // Default for headers without a usable device size: 96 / 25.4, about 3.78 pixels per millimetre.
  double devPerMmX = kDpi / 25.4, devPerMmY = kDpi / 25.4;
};

// Copies the layout into the Player before the first record runs, since records change the window
// relative to it. It serves for measuring as well as drawing, so each run needs a Player of its
// own.
void PlayWmf(Bytes d, const Layout& lay, Player& p, uint64_t maxPixelBytes) {
  p.windowToCanvas = true;
  p.deviceToCanvas = lay.deviceToCanvas;
  p.dc.winOrg = lay.winOrg;
  p.dc.winExt = lay.winExt;
  // At least 16 slots are kept even when the header declares fewer objects than the records go on
  // to create.
  p.SetTableSize(std::max<size_t>(lay.wmf.objects, 16));
  WmfPlayer w(p, maxPixelBytes);
  WalkWmf(d, lay.wmf.records, [&](uint16_t f, Bytes prm) { return w.Record(f, prm); });
}

void PlayEmf(Bytes d, const Layout& lay, Player& p, uint64_t maxPixelBytes) {
  p.deviceToCanvas = lay.deviceToCanvas;
  p.devPerMmX = lay.devPerMmX, p.devPerMmY = lay.devPerMmY;
  p.SetTableSize(std::max<size_t>(lay.emfHeader.handles, 16));
  EmfPlayer e(p, maxPixelBytes);
  size_t pos = 0;
  for (uint64_t n = 0; n < kMaxRecords && pos + 8 <= d.size(); ++n) {
    const uint32_t type = Le32(d, pos), size = Le32(d, pos + 4);
    // A size below 8 could not cover the type and size fields, and 0 would never advance. Without
    // a sound size the next record cannot be located, so playback ends with what was drawn.
    if (size < 8 || size % 4 || size > d.size() - pos) return;
    const Bytes rec = d.subspan(pos, size);
    pos += size;
    // Record 0 is the header, already read by ParseEmf. The list is consulted before libUEMF's
    // check so that the check sees handled types only.
    if (n == 0 || !EmfHandled(type)) continue;
    if (!U_emf_record_safe(reinterpret_cast<const char*>(rec.data()))) continue;
    if (!e.Record(type, rec)) return;
  }
}

Status ComputeLayout(Bytes d, Layout& lay, uint64_t maxPixelBytes) {
  Size size;
  if (IsEmf(d)) {
    lay.emf = true;
    Status st = ParseEmf(d, lay.emfHeader);
    if (!st.ok()) return st;
    const EmfHeader& h = lay.emfHeader;
    // All four values must be positive: they are divided here, and the resulting densities are
    // divisors further down. Otherwise the 96 dpi default stays.
    if (h.device[0] > 0 && h.device[1] > 0 && h.mm[0] > 0 && h.mm[1] > 0)
      lay.devPerMmX = double(h.device[0]) / h.mm[0], lay.devPerMmY = double(h.device[1]) / h.mm[1];
    // The picture rectangle in reference-device pixels.
    double x0 = h.frame[0] * lay.devPerMmX / 100, y0 = h.frame[1] * lay.devPerMmY / 100;
    double x1 = h.frame[2] * lay.devPerMmX / 100, y1 = h.frame[3] * lay.devPerMmY / 100;
    // There are 2540 hundredths of a millimetre to the inch, so a frame 21000 wide is 21000 * 96 /
    // 2540 = 793.7, or 794 pixels. On a device with 4 pixels per millimetre the same frame spans
    // 840 device pixels; canvas size and device rectangle are separate measures.
    size = {(double(h.frame[2]) - h.frame[0]) * kDpi / 2540, (double(h.frame[3]) - h.frame[1]) * kDpi / 2540};
    if (size.width <= 0 || size.height <= 0) {
      // The added 1 turns inclusive right and bottom edges into exclusive ones. The size is then
      // converted from the device's own density to 96 pixels per inch.
      x0 = h.bounds[0], y0 = h.bounds[1], x1 = double(h.bounds[2]) + 1, y1 = double(h.bounds[3]) + 1;
      size = {(x1 - x0) * kDpi / (lay.devPerMmX * 25.4), (y1 - y0) * kDpi / (lay.devPerMmY * 25.4)};
    }
    if (!CanvasSize(size, lay.width, lay.height))
      return Status::Fail(StatusCode::BadHeader, "Metafile has an empty frame");
    // Some writers put the drawing (and its bounds) beside the frame they declare; the
    // frame then keeps its size but moves onto the bounds.
    if (h.bounds[2] >= h.bounds[0] && h.bounds[3] >= h.bounds[1]) {
      const double bx0 = h.bounds[0], by0 = h.bounds[1], bx1 = h.bounds[2] + 1.0, by1 = h.bounds[3] + 1.0;
      const double ix = std::min(x1, bx1) - std::max(x0, bx0), iy = std::min(y1, by1) - std::max(y0, by0);
      const double overlap = ix > 0 && iy > 0 ? ix * iy : 0;
      // The frame moves when it covers less than half of the bounds' area. With bounds of 100 x
      // 100 and an overlap of 20 x 20, 400 is below 5000, so it moves. When the bounds already
      // stand in for an empty frame, the overlap is complete and nothing changes.
      if (overlap < 0.5 * (bx1 - bx0) * (by1 - by0)) {
        // The far edges must move first, because their shift is computed from the old x0 and y0
        // that the next line overwrites.
        x1 += bx0 - x0, y1 += by0 - y0;
        x0 = bx0, y0 = by0;
      }
    }
    // Maps x0 to 0 and x1 to the canvas width. For x0 = 100, x1 = 300 and a width of 400, sx is 2
    // and the offset -200, so 100 lands on 0 and 300 on 400.
    const double sx = lay.width / (x1 - x0), sy = lay.height / (y1 - y0);
    lay.deviceToCanvas = {sx, 0, 0, sy, -x0 * sx, -y0 * sy};
    return Status::Ok();
  }
  Status st = ParseWmf(d, lay.wmf);
  if (!st.ok()) return st;
  const WmfHeader& h = lay.wmf;
  if (h.placeable) {
    const double inch = h.inch ? h.inch : 1440;
    // A box 2880 units wide at 1440 units per inch is 2 inches, or 192 pixels. The size takes
    // absolute values, while the window extent below keeps its sign so that a mirrored box stays
    // mirrored.
    size = {std::fabs(double(h.right) - h.left) * kDpi / inch, std::fabs(double(h.bottom) - h.top) * kDpi / inch};
    lay.winOrg = {double(h.left), double(h.top)};
    lay.winExt = {double(h.right) - h.left, double(h.bottom) - h.top};
  } else {
    // The window the records set first, one unit to the pixel.
    bool org = false, ext = false;
    WalkWmf(d, h.records, [&](uint16_t f, Bytes prm) {
      if (prm.size() >= 4 && (f == 0x020B || f == 0x020C)) {
        Pt& q = f == 0x020B ? lay.winOrg : lay.winExt;
        bool& seen = f == 0x020B ? org : ext;
        // The parameters hold y first, so x is read from offset 2. Just the first origin and first
        // extent are kept; later ones take effect during playback.
        if (!seen) q = {double(int16_t(Le16(prm, 2))), double(int16_t(Le16(prm, 0)))}, seen = true;
      }
      // Stops the walk once both are found, since the remaining records cannot change the result.
      return !(org && ext);
    });
    if (ext) {
      size = {std::fabs(lay.winExt.x), std::fabs(lay.winExt.y)};
    } else {
      // No window: measure what the records draw in page units.
      Player measure(1, 1, true);
      // A window of one unit on a canvas of one pixel gives a scale of 1, so the measured bounds
      // come out in the records' own units.
      Layout unit = lay;
      unit.winOrg = {0, 0};
      unit.winExt = {1, 1};
      PlayWmf(d, unit, measure, maxPixelBytes);
      double x0, y0, x1, y1;
      if (!measure.Bounds(x0, y0, x1, y1)) return Status::Fail(StatusCode::BadHeader, "Metafile has an empty frame");
      lay.winOrg = {std::floor(x0), std::floor(y0)};
      // Rounds outward and adds one unit for the far edge: a drawing from 10.2 to 50.7 gets origin
      // 10 and extent 51 - 10 + 1 = 42.
      lay.winExt = {std::ceil(x1) - lay.winOrg.x + 1, std::ceil(y1) - lay.winOrg.y + 1};
      size = {lay.winExt.x, lay.winExt.y};
    }
  }
  if (!CanvasSize(size, lay.width, lay.height)) return Status::Fail(StatusCode::BadHeader, "Metafile has an empty frame");
  return Status::Ok();
}

// Some writers place the whole drawing beside the window they declare: it is no larger
// than the picture but runs off one side and leaves a margin on the other. Such a drawing
// is centred on that axis. A drawing larger than the picture is left as the window crops
// it, and small overshoots (up to 2 % of the side) are left alone. Only shapes and bitmaps
// count here: text boxes depend on the faces standing in for the writer's fonts.
void CentreStrayWmfDrawing(Bytes d, Layout& lay, uint64_t maxPixelBytes) {
  // Plays the file a further time, measuring at the final canvas size. It needs the canvas size
  // and window that ComputeLayout set, and it must run before the drawing pass that uses the
  // shift.
  Player measure(lay.width, lay.height, true);
  measure.measureText = false;
  PlayWmf(d, lay, measure, maxPixelBytes);
  double x0, y0, x1, y1;
  if (!measure.Bounds(x0, y0, x1, y1)) return;
  auto shift = [](double lo, double hi, double side) {
    const double slack = std::max(1.0, 0.02 * side);
    // With a side of 1000 the slack is 20. A drawing from -300 to 500 is 800 wide and starts
    // beyond the slack, so it moves by (1000 + 300 - 500) / 2 = 400 and lands on 100 to 900.
    if (hi - lo > side || (lo >= -slack && hi <= side + slack)) return 0.0;
    return (side - lo - hi) / 2;
  };
  const double dx = shift(x0, x1, lay.width), dy = shift(y0, y1, lay.height);
  // Moves without scaling. Each axis is judged separately, so a drawing that strays sideways keeps
  // its vertical place.
  lay.deviceToCanvas = {1, 0, 0, 1, dx, dy};
}

// Reports the size by the same ComputeLayout that decoding uses. For a WMF without a window this
// means playing its records; the limit of 0 then leaves embedded bitmaps under the built-in cap.
Status ProbeMetafile(Bytes data, ImageInfo& info) {
  Layout lay;
  Status st = ComputeLayout(data, lay, 0);
  if (!st.ok()) return st;
  info.width = lay.width;
  info.height = lay.height;
  info.bpp = 24;
  info.frames = 0;
  return Status::Ok();
}

// Lays out the picture, checks both memory needs, and only then creates the drawing surface.
// Embedded bitmaps in the measuring runs are held to the caller's limit too.
Status DecodeMetafile(Bytes data, const ReadRequest& request, CKitImage& image) {
  if (request.frame != 0) return Status::Fail(StatusCode::BadFrame, "Frame index outside the file");
  Layout lay;
  Status st = ComputeLayout(data, lay, request.maxPixelBytes);
  if (!st.ok()) return st;
  st = CheckImageSize(lay.width, lay.height, 24, request.maxPixelBytes);
  if (!st.ok()) return st;
  // The drawing surface takes four bytes per pixel besides the image.
  const uint64_t limit = request.maxPixelBytes ? request.maxPixelBytes : MemoryLimit();
  // Tested separately because the surface is larger than the 24-bit result: 4096 x 4096 needs 64
  // MiB here against 48 MiB for the image. The widening to 64 bits comes before the
  // multiplication.
  if (uint64_t(lay.width) * lay.height * 4 > limit)
    return Status::Fail(StatusCode::TooLarge, BudgetMessage(uint64_t(lay.width) * lay.height * 4, limit));
  Player player(lay.width, lay.height, false);
  if (!player.ok()) return Status::Fail(StatusCode::TooLarge, "Image exceeds the memory limit");
  if (lay.emf) {
    PlayEmf(data, lay, player, request.maxPixelBytes);
  } else {
    // Only WMF needs this step; for EMF, ComputeLayout has already compared the frame with the
    // bounds in the header.
    CentreStrayWmfDrawing(data, lay, request.maxPixelBytes);
    PlayWmf(data, lay, player, request.maxPixelBytes);
  }
  st = player.Finish(image);
  if (!st.ok()) return st;
  image.SetNumFrames(0);
  return Status::Ok();
}

}  // namespace

// `extern` is required: a const object at namespace scope otherwise has internal linkage and could
// not be reached from other source files.
extern const Codec kMetafileCodec{kTypeWmf, "WMF", "wmf emf", 0, SniffMetafile, OpenWith<ProbeMetafile, DecodeMetafile>,
                                  nullptr, {0, 0, 0, "Save WMF not supported"}};

}  // namespace kit
