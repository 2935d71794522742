// WMF records: the standard header and the records the player draws.
//
// A record's parameters are 16-bit words, most of them in reverse order (y before x,
// bottom-right before top-left). Records go through libUEMF's consistency check first; a
// record it rejects is skipped. Object slots are filled lowest first, as the format has it.
#include "kit/codecs/MetafileWmf.h"

#include <uwmf.h>

#include <algorithm>
#include <vector>

#include "kit/codecs/MetafileRecords.h"
#include "kit/codecs/MetafileText.h"

namespace kit::metafile {

namespace {

enum : uint16_t { kSetWindowOrg = 0x020B, kSetWindowExt = 0x020C };

// The next record that passes the consistency check.
bool NextChecked(RecordWalker& walk, Record& rec) {
  while (walk.Next(rec)) {
    const auto* p = reinterpret_cast<const char*>(rec.bytes.data());
    if (U_WMRRECSAFE_get(p, p + rec.bytes.size()) != 0) return true;
  }
  return false;
}

class WmfPlayer {
 public:
  WmfPlayer(Player& p, uint64_t maxPixelBytes) : p_(p), maxPixelBytes_(maxPixelBytes) {}
  // Plays one record; false stops playback (the work budget is spent).
  bool Play(const Record& rec);

 private:
  // Bitmaps in WMF records are packed DIBs: the header, the palette, then the bits.
  CKitImage Dib(Bytes packed) const { return p_.DecodeBitmap(packed, {}, maxPixelBytes_); }
  Player& p_;
  uint64_t maxPixelBytes_;
};

bool WmfPlayer::Play(const Record& rec) {
  if (!p_.HasBudget()) return false;
  const uint16_t function = uint16_t(rec.type);
  const Bytes prm = rec.Params();
  ParamReader r = rec.Reader();
  auto& dc = p_.dc;
  switch (function) {
    case kSetWindowOrg: dc.winOrg.y = r.S16(), dc.winOrg.x = r.S16(); break;
    case kSetWindowExt: dc.winExt.y = r.S16(), dc.winExt.x = r.S16(); break;
    case 0x020F: {  // OffsetWindowOrg
      const double y = r.S16(), x = r.S16();
      if (r.ok()) dc.winOrg.x += x, dc.winOrg.y += y;
      break;
    }
    case 0x0410: {  // ScaleWindowExt
      const double yd = r.S16(), yn = r.S16(), xd = r.S16(), xn = r.S16();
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
    case 0x012D: p_.SelectObject(r.U16LE()); break;
    case 0x01F0: p_.DeleteObject(r.U16LE()); break;
    case 0x02FA: p_.AddObject(r.LogPen(false)); break;  // CreatePenIndirect
    case 0x02FC: {  // CreateBrushIndirect
      const uint16_t style = r.U16LE();
      const uint32_t color = r.U32LE();
      const uint16_t hatch = r.U16LE();
      p_.AddObject(LogBrush(style, color, hatch));
      break;
    }
    case 0x02FB: p_.AddObject(r.LogFont(false)); break;  // CreateFontIndirect
    case 0x0142: {  // DibCreatePatternBrush
      r.Skip(4);  // style and colour usage: the bitmap is a DIB either way
      p_.AddObject(PatternBrush(Dib(r.Take(r.remaining()))));
      break;
    }
    case 0x01F9:  // CreatePatternBrush (device-dependent bitmap): drawn grey
      p_.AddObject(Brush{Brush::Solid, 0x808080, 0, nullptr});
      break;
    case 0x00F7:  // CreatePalette
    case 0x06FF:  // CreateRegion
      p_.AddObject(std::monostate{});
      break;
    case 0x0214: {  // MoveTo
      const double y = r.S16(), x = r.S16();
      if (r.ok()) p_.MoveTo(x, y);
      break;
    }
    case 0x0213: {  // LineTo
      const double y = r.S16(), x = r.S16();
      if (r.ok()) p_.LineTo(x, y);
      break;
    }
    case 0x0324:    // Polygon
    case 0x0325: {  // Polyline
      const uint16_t n = r.U16LE();
      const auto pts = r.Points(n, true);
      if (pts.size() == n) p_.Poly(pts, function == 0x0324, false);
      break;
    }
    case 0x0538: {  // PolyPolygon
      const uint16_t polys = r.U16LE();
      std::vector<uint16_t> counts;
      for (uint16_t i = 0; i < polys && r.ok(); ++i) counts.push_back(r.U16LE());
      if (!r.ok()) break;
      std::vector<std::vector<Pt>> all;
      for (uint16_t c : counts) {
        all.push_back(r.Points(c, true));
        if (all.back().size() != c) return true;
      }
      p_.PolyPolygon(all, true);
      break;
    }
    case 0x041B:    // Rectangle
    case 0x0418: {  // Ellipse
      const double b = r.S16(), rt = r.S16(), t = r.S16(), l = r.S16();
      if (!r.ok()) break;
      if (function == 0x041B) p_.Rectangle(l, t, rt, b);
      else p_.Ellipse(l, t, rt, b);
      break;
    }
    case 0x061C: {  // RoundRect
      const double h = r.S16(), w = r.S16(), b = r.S16(), rt = r.S16(), t = r.S16(), l = r.S16();
      if (r.ok()) p_.RoundRect(l, t, rt, b, w, h);
      break;
    }
    case 0x0817:    // Arc
    case 0x0830:    // Chord
    case 0x081A: {  // Pie
      const double ye = r.S16(), xe = r.S16(), ys = r.S16(), xs = r.S16();
      const double b = r.S16(), rt = r.S16(), t = r.S16(), l = r.S16();
      if (!r.ok()) break;
      const auto kind = function == 0x0817   ? Player::ArcKind::Arc
                        : function == 0x0830 ? Player::ArcKind::Chord
                                             : Player::ArcKind::Pie;
      p_.Arc(l, t, rt, b, {xs, ys}, {xe, ye}, kind);
      break;
    }
    case 0x0416:    // IntersectClipRect
    case 0x0415: {  // ExcludeClipRect
      const double b = r.S16(), rt = r.S16(), t = r.S16(), l = r.S16();
      if (r.ok()) p_.ClipRect(l, t, rt, b, function == 0x0415);
      break;
    }
    case 0x012C: p_.ResetClip(); break;  // SelectClipRegion
    case 0x041F: {                       // SetPixel
      const uint32_t color = r.U32LE();
      const double y = r.S16(), x = r.S16();
      if (r.ok()) p_.SetPixel(x, y, color & 0xFFFFFF);
      break;
    }
    case 0x0521: {  // TextOut
      const uint16_t n = r.U16LE();
      const Bytes str = r.Take(n);
      r.Skip(n & 1);
      const double y = r.S16(), x = r.S16();
      if (r.ok()) p_.Text(x, y, UntilNul(FromAnsi(str)), {}, 0, nullptr);
      break;
    }
    case 0x0A32: {  // ExtTextOut
      const double y = r.S16(), x = r.S16();
      const uint16_t n = r.U16LE(), options = r.U16LE();
      double rect[4] = {0, 0, 0, 0};
      const bool hasRect = options & 0x6;
      if (hasRect)
        for (double& v : rect) v = r.S16();
      const Bytes str = r.Take(n);
      if (!r.ok()) break;
      r.Skip(n & 1);
      std::vector<double> dx;
      if (r.remaining() >= size_t(n) * 2)
        for (uint16_t i = 0; i < n; ++i) dx.push_back(r.S16());
      auto text = FromAnsi(str);
      p_.Text(x, y, text, dx, options, hasRect ? rect : nullptr);
      break;
    }
    case 0x061D: {  // PatBlt
      const uint32_t rop = r.U32LE();
      const double h = r.S16(), w = r.S16(), y = r.S16(), x = r.S16();
      if (r.ok()) p_.PatBlt(x, y, w, h, rop);
      break;
    }
    case 0x0940:    // DibBitBlt
    case 0x0B41: {  // DibStretchBlt: the source size comes first
      const bool stretch = function == 0x0B41;
      const uint32_t rop = r.U32LE();
      const double sh = stretch ? r.S16() : 0, sw = stretch ? r.S16() : 0;
      const double sy = r.S16(), sx = r.S16();
      // Without a bitmap the record carries one more word and paints with the brush.
      const bool noBitmap = prm.size() == (stretch ? 22u : 18u);
      if (noBitmap) r.Skip(2);
      const double h = r.S16(), w = r.S16(), y = r.S16(), x = r.S16();
      if (!r.ok()) break;
      if (noBitmap) {
        p_.PatBlt(x, y, w, h, rop);
      } else {
        const CKitImage img = Dib(r.Take(r.remaining()));
        p_.Bitmap(x, y, w, h, img, sx, sy, stretch ? sw : w, stretch ? sh : h, rop, false);
      }
      break;
    }
    case 0x0F43: {  // StretchDIBits
      const uint32_t rop = r.U32LE();
      r.Skip(2);
      const double sh = r.S16(), sw = r.S16(), sy = r.S16(), sx = r.S16();
      const double h = r.S16(), w = r.S16(), y = r.S16(), x = r.S16();
      if (!r.ok()) break;
      const CKitImage img = Dib(r.Take(r.remaining()));
      // Source rows count from the bottom of the bitmap.
      p_.Bitmap(x, y, w, h, img, sx, double(img.GetHeight()) - sy - sh, sw, sh, rop, false);
      break;
    }
    case 0x0D33: {  // SetDIBitsToDevice
      r.Skip(6);
      const double sy = r.S16(), sx = r.S16(), h = r.S16(), w = r.S16(), y = r.S16(), x = r.S16();
      if (!r.ok()) break;
      const CKitImage img = Dib(r.Take(r.remaining()));
      p_.Bitmap(x, y, w, h, img, sx, double(img.GetHeight()) - sy - h, w, h, 0x00CC0020, false);
      break;
    }
    default: break;  // other records do not draw, or are not supported
  }
  return true;
}


}  // namespace

bool ReadWmfHeader(Bytes data, size_t at, WmfHeader& h) {
  ByteReader r(data);
  r.Seek(at);
  const uint16_t type = r.U16LE(), headerWords = r.U16LE(), version = r.U16LE();
  const uint32_t fileWords = r.U32LE();
  const uint16_t objects = r.U16LE();
  r.Skip(6);  // largest record, unused member
  if (!r.ok() || (type != 1 && type != 2) || headerWords != 9 || (version != 0x0100 && version != 0x0300)) return false;
  h.objects = objects;
  h.records = r.pos();
  h.fileBytes = uint64_t(fileWords) * 2;
  return true;
}

WmfWindow FirstWindow(Bytes data, const WmfHeader& h) {
  WmfWindow window;
  RecordWalker walk = RecordWalker::Wmf(data, h.records);
  for (Record rec; !(window.org && window.ext) && NextChecked(walk, rec);) {
    if (rec.type != kSetWindowOrg && rec.type != kSetWindowExt) continue;
    std::optional<Pt>& q = rec.type == kSetWindowOrg ? window.org : window.ext;
    ParamReader r = rec.Reader();
    const double y = r.S16(), x = r.S16();
    if (r.ok() && !q) q = Pt{x, y};
  }
  return window;
}

bool PlayWmf(Bytes data, const WmfHeader& h, Player& p, uint64_t maxPixelBytes) {
  p.SetTableSize(std::max<size_t>(h.objects, 16));
  WmfPlayer w(p, maxPixelBytes);
  RecordWalker walk = RecordWalker::Wmf(data, h.records);
  for (Record rec; NextChecked(walk, rec);)
    if (!w.Play(rec)) break;
  return !DataEndsEarly(walk, h.fileBytes, data);
}

}  // namespace kit::metafile
