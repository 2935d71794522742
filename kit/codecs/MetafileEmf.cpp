// EMF records: the header and the records the player draws.
//
// Records the player interprets go through libUEMF's consistency check first; a record it
// rejects is skipped, and so is every record the player does not interpret. Offsets inside
// a record (strings, bitmaps, advances) count from its start and are taken only when the
// part lies wholly inside it. Objects go into the slots the records name.
#include "kit/codecs/MetafileEmf.h"

#include <uemf.h>
#include <uemf_safe.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "kit/codecs/MetafileRecords.h"
#include "kit/codecs/MetafileText.h"

namespace kit::metafile {

namespace {

// Turns the bytes of an Enhanced Metafile into calls on a Player. IsEmf recognises the data,
// ReadEmfHeader copies the header fields out, and PlayEmf walks the records, handing those that
// pass the type list and the libUEMF check to EmfPlayer::Play. That method reads a record's fields
// in stored order and then changes p_.dc, fills an object slot or draws. The drawing state lives
// in the Player, so the effect of a record depends on the ones before it. ReadEmfHeader has to
// succeed before PlayEmf, which passes over the first record without checking it.
constexpr uint32_t kEmfSignature = 0x464D4520;  // " EMF"
// The sum of what ReadEmfHeader reads or skips: 8 for type and size, 32 for bounds and frame, 8,
// 4, 4, 2 and 14, then 16 for device and millimetres.
constexpr uint32_t kHeaderBytes = 88;           // the header record up to the millimetre size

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

// A linear search, so the list needs no order. A case in EmfPlayer::Play is reached only when its
// type is in the list too.
bool EmfHandled(uint32_t type) {
  return std::find(std::begin(kEmfHandled), std::end(kEmfHandled), type) != std::end(kEmfHandled);
}

// Holds the Player by reference, so the Player must outlive it. Nothing is kept here between
// records.
class EmfPlayer {
 public:
  EmfPlayer(Player& p, uint64_t maxPixelBytes) : p_(p), maxPixelBytes_(maxPixelBytes) {}
  // Plays one record; false stops playback (the end-of-file record, or the work budget spent).
  bool Play(const Record& rec);

 private:
  // Bitmaps in EMF records: header and bits at offsets from the start of the record.
  CKitImage Dib(const ParamReader& r, uint32_t offBmi, uint32_t cbBmi, uint32_t offBits, uint32_t cbBits) const {
    // Either part being absent or outside the record gives an empty image. Callers hand that on to
    // PatternBrush or Player::Bitmap without testing it.
    const Bytes bmi = r.Slice(offBmi, cbBmi), bits = r.Slice(offBits, cbBits);
    if (bmi.empty() || bits.empty()) return {};
    return p_.DecodeBitmap(bmi, bits, maxPixelBytes_);
  }
  Player& p_;
  uint64_t maxPixelBytes_;
};

// The reader moves on with each read, so the reads of a case mirror the record's layout, and an
// unused field before a needed one must be skipped explicitly. A case that finds its record
// malformed leaves the switch and the method still returns true, so one bad record does not end
// playback.
bool EmfPlayer::Play(const Record& rec) {
  if (!p_.HasBudget()) return false;
  const uint32_t type = rec.type;
  ParamReader r = rec.Reader();
  auto& dc = p_.dc;
  switch (type) {
    case U_EMR_EOF: return false;
    case U_EMR_SETWINDOWEXTEX: dc.winExt.x = r.S32(), dc.winExt.y = r.S32(); break;
    case U_EMR_SETWINDOWORGEX: dc.winOrg.x = r.S32(), dc.winOrg.y = r.S32(); break;
    case U_EMR_SETVIEWPORTEXTEX: dc.vpExt.x = r.S32(), dc.vpExt.y = r.S32(); break;
    case U_EMR_SETVIEWPORTORGEX: dc.vpOrg.x = r.S32(), dc.vpOrg.y = r.S32(); break;
    case U_EMR_SCALEVIEWPORTEXTEX:
    case U_EMR_SCALEWINDOWEXTEX: {
      const double xn = r.S32(), xd = r.S32(), yn = r.S32(), yd = r.S32();
      // A zero divisor leaves both extents as they were, not just the one on its axis.
      if (!r.ok() || xd == 0 || yd == 0) break;
      Pt& ext = type == U_EMR_SCALEWINDOWEXTEX ? dc.winExt : dc.vpExt;
      // The factors are doubles, so the division keeps fractions: an extent of 100 scaled by 1/3
      // works out as 33.33, not 33.
      ext.x = ext.x * xn / xd, ext.y = ext.y * yn / yd;
      break;
    }
    case U_EMR_SETMAPMODE: {
      const uint32_t mode = r.U32LE();
      // The range test keeps the cast within 1 to 8; another number leaves the current mode in
      // force.
      if (mode >= 1 && mode <= 8) dc.mapMode = MapMode(mode);
      break;
    }
    case U_EMR_SETBKMODE: dc.bkMode = int(r.U32LE()); break;
    case U_EMR_SETPOLYFILLMODE: dc.polyFillMode = int(r.U32LE()); break;
    case U_EMR_SETROP2: dc.rop2 = int(r.U32LE()); break;
    case U_EMR_SETTEXTALIGN: dc.textAlign = r.U32LE(); break;
    // The mask drops the top byte, which is not part of the colour: 0x020000FF becomes 0x0000FF.
    case U_EMR_SETTEXTCOLOR: dc.textColor = r.U32LE() & 0xFFFFFF; break;
    case U_EMR_SETBKCOLOR: dc.bkColor = r.U32LE() & 0xFFFFFF; break;
    case U_EMR_SETARCDIRECTION: dc.clockwise = r.U32LE() == 2; break;
    case U_EMR_MOVETOEX: {
      // Coordinates go into variables first because C++ does not fix the order in which function
      // arguments are evaluated, while x must be read before y.
      const double x = r.S32(), y = r.S32();
      if (r.ok()) p_.MoveTo(x, y);
      break;
    }
    case U_EMR_LINETO: {
      const double x = r.S32(), y = r.S32();
      if (r.ok()) p_.LineTo(x, y);
      break;
    }
    case U_EMR_SETPIXELV: {
      const double x = r.S32(), y = r.S32();
      const uint32_t c = r.U32LE();
      if (r.ok()) p_.SetPixel(x, y, c & 0xFFFFFF);
      break;
    }
    case U_EMR_EXCLUDECLIPRECT:
    case U_EMR_INTERSECTCLIPRECT: {
      const double l = r.S32(), t = r.S32(), rt = r.S32(), b = r.S32();
      if (r.ok()) p_.ClipRect(l, t, rt, b, type == U_EMR_EXCLUDECLIPRECT);
      break;
    }
    case U_EMR_SAVEDC: p_.SaveDC(); break;
    // The number is signed: a negative one counts back from the current state, -1 being the latest
    // one saved.
    case U_EMR_RESTOREDC: p_.RestoreDC(r.I32LE()); break;
    case U_EMR_SETWORLDTRANSFORM:
    case U_EMR_MODIFYWORLDTRANSFORM: {
      float f[6];
      for (float& v : f) v = r.F32();
      // A set record carries no mode field, so it is treated as mode 4, replace; only a modify
      // record has a further number to read.
      const uint32_t mode = type == U_EMR_SETWORLDTRANSFORM ? 4 : r.U32LE();
      if (!r.ok()) break;
      Affine m{f[0], f[1], f[2], f[3], f[4], f[5]};
      // One unusable number rejects the whole matrix and keeps the old transform. It has to be a
      // return, since a break here would leave only this loop and go on to apply the matrix.
      for (float v : f)
        if (!std::isfinite(v) || std::fabs(v) > 1e9f) return true;
      // Mode 2 applies m before the current transform, mode 3 after it. If the world shifts x by
      // 10 and m doubles it, x = 1 becomes 12 in mode 2 and 22 in mode 3. Other modes change
      // nothing.
      if (mode == 1) dc.world = {};
      else if (mode == 2) dc.world = dc.world.After(m);
      else if (mode == 3) dc.world = m.After(dc.world);
      else if (mode == 4) dc.world = m;
      break;
    }
    case U_EMR_SELECTOBJECT: {
      const uint32_t ih = r.U32LE();
      // The top bit marks a stock object, the rest being its number: 0x80000005 selects stock
      // object 5. Without it the value is a slot in the object table.
      if (ih & 0x80000000u) p_.SelectStock(ih & 0x7FFFFFFF);
      else p_.SelectObject(ih);
      break;
    }
    case U_EMR_DELETEOBJECT: {
      const uint32_t ih = r.U32LE();
      // Stock objects occupy no slot, so a request to delete one is ignored.
      if (!(ih & 0x80000000u)) p_.DeleteObject(ih);
      break;
    }
    case U_EMR_CREATEPEN: {
      const uint32_t ih = r.U32LE();
      const Pen pen = r.LogPen(true);
      if (r.ok()) p_.SetObject(ih, pen);
      break;
    }
    case U_EMR_EXTCREATEPEN: {
      const uint32_t ih = r.U32LE();
      // Counted from the start of the record: 8 bytes of type and size, 4 of slot number and 16 of
      // bitmap offsets and sizes precede the pen style.
      r.Seek(28);
      Pen pen;
      pen.style = r.U32LE();
      pen.width = double(r.U32LE());
      const uint32_t brushStyle = r.U32LE();
      pen.color = r.U32LE() & 0xFFFFFF;
      // Bit 0x10000 marks a geometric pen; a pen without it is cosmetic.
      pen.cosmetic = !(pen.style & 0x10000);
      // Brush style 1 is the null brush, so the pen must draw nothing. Only the low four bits, the
      // line style, become 5 (null pen): 0x10000 turns into 0x10005.
      if (brushStyle == 1) pen.style = (pen.style & ~0xFu) | 5;
      if (r.ok()) p_.SetObject(ih, pen);
      break;
    }
    case U_EMR_CREATEBRUSHINDIRECT: {
      const uint32_t ih = r.U32LE(), style = r.U32LE(), color = r.U32LE(), hatch = r.U32LE();
      if (r.ok()) p_.SetObject(ih, LogBrush(style, color, hatch));
      break;
    }
    case U_EMR_CREATEDIBPATTERNBRUSHPT:
    case U_EMR_CREATEMONOBRUSH: {
      const uint32_t ih = r.U32LE();
      r.Skip(4);
      const uint32_t offBmi = r.U32LE(), cbBmi = r.U32LE(), offBits = r.U32LE(), cbBits = r.U32LE();
      if (!r.ok()) break;
      // The slot is set even if the bitmap could not be decoded, so the number no longer refers to
      // the object it held before.
      p_.SetObject(ih, PatternBrush(Dib(r, offBmi, cbBmi, offBits, cbBits)));
      break;
    }
    case U_EMR_EXTCREATEFONTINDIRECTW: {
      const uint32_t ih = r.U32LE();
      const Font f = r.LogFont(true);
      if (r.ok()) p_.SetObject(ih, f);
      break;
    }
    case U_EMR_CREATEPALETTE:
    case U_EMR_CREATECOLORSPACE:
    case U_EMR_CREATECOLORSPACEW: {
      const uint32_t ih = r.U32LE();
      // Palettes and colour spaces are not used for drawing, but they take a slot number; the
      // empty value replaces whatever stood there.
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
      // The 16-bit types run in the same order as the 32-bit ones, so one subtraction maps them:
      // U_EMR_POLYGON16 is 86, and 86 - 85 + 2 gives 3, U_EMR_POLYGON. The outer case labels keep
      // other types out.
      const uint32_t base = small ? type - U_EMR_POLYBEZIER16 + U_EMR_POLYBEZIER : type;
      r.Skip(16);
      const uint32_t n = r.U32LE();
      const auto pts = r.Points(n, small);
      // Fewer points than announced drop the whole shape rather than drawing part of it.
      if (!r.ok() || pts.size() != n) break;
      switch (base) {
        case U_EMR_POLYBEZIER: p_.PolyBezier(pts, false); break;
        case U_EMR_POLYBEZIERTO: p_.PolyBezier(pts, true); break;
        case U_EMR_POLYGON: p_.Poly(pts, true, false); break;
        case U_EMR_POLYLINE: p_.Poly(pts, false, false); break;
        // Only U_EMR_POLYLINETO is left for the default.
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
      // Tested before the vector is allocated, so a huge count cannot ask for more than the record
      // could hold: 100 remaining bytes allow at most 25 polygons.
      if (!r.ok() || polys > r.remaining() / 4) break;
      std::vector<uint32_t> counts(polys);
      uint64_t sum = 0;
      // Summed in 64 bits, since two counts of 0x80000000 would wrap to 0 in 32 bits and could
      // match a false total.
      for (uint32_t& c : counts) sum += (c = r.U32LE());
      // A point takes 4 bytes in the 16-bit form and 8 otherwise. Once the total fits, the points
      // of each polygon fit as well.
      if (sum != total || total > r.remaining() / (small ? 4 : 8)) break;
      std::vector<std::vector<Pt>> all;
      for (uint32_t c : counts) all.push_back(r.Points(c, small));
      p_.PolyPolygon(all, type == U_EMR_POLYPOLYGON || type == U_EMR_POLYPOLYGON16);
      break;
    }
    case U_EMR_RECTANGLE:
    case U_EMR_ELLIPSE: {
      const double l = r.S32(), t = r.S32(), rt = r.S32(), b = r.S32();
      if (!r.ok()) break;
      if (type == U_EMR_RECTANGLE) p_.Rectangle(l, t, rt, b);
      else p_.Ellipse(l, t, rt, b);
      break;
    }
    case U_EMR_ROUNDRECT: {
      const double l = r.S32(), t = r.S32(), rt = r.S32(), b = r.S32(), w = r.S32(), h = r.S32();
      if (r.ok()) p_.RoundRect(l, t, rt, b, w, h);
      break;
    }
    case U_EMR_ARC:
    case U_EMR_ARCTO:
    case U_EMR_CHORD:
    case U_EMR_PIE: {
      const double l = r.S32(), t = r.S32(), rt = r.S32(), b = r.S32();
      const double xs = r.S32(), ys = r.S32(), xe = r.S32(), ye = r.S32();
      if (!r.ok()) break;
      const auto kind = type == U_EMR_ARC     ? Player::ArcKind::Arc
                        : type == U_EMR_ARCTO ? Player::ArcKind::ArcTo
                        : type == U_EMR_CHORD ? Player::ArcKind::Chord
                                              : Player::ArcKind::Pie;
      p_.Arc(l, t, rt, b, {xs, ys}, {xe, ye}, kind);
      break;
    }
    case U_EMR_ANGLEARC: {
      const double x = r.S32(), y = r.S32();
      const double radius = r.U32LE();
      float a[2];
      for (float& v : a) v = r.F32();
      // The angles are floats straight from the file, so infinities and NaN are turned away before
      // any trigonometry.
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
      // The three layouts differ at the start: the clip record begins with size and mode, the
      // other two with 16 bytes of bounds and then the size, and only the fill record names a
      // brush slot.
      uint32_t cb = 0, mode = 0, ihBrush = 0;
      if (type == U_EMR_EXTSELECTCLIPRGN) {
        cb = r.U32LE(), mode = r.U32LE();
      } else {
        r.Skip(16);
        cb = r.U32LE();
        if (type == U_EMR_FILLRGN) ihBrush = r.U32LE();
      }
      if (!r.ok()) break;
      // A clip record without region data is valid: with mode 5 (copy) it removes the clip, and
      // with other modes it does nothing.
      if (type == U_EMR_EXTSELECTCLIPRGN && cb == 0) {
        if (mode == 5) p_.ResetClip();
        break;
      }
      ByteReader g(r.Take(std::min<size_t>(cb, r.remaining())));
      g.Skip(8);
      const uint32_t count = g.U32LE();
      // Passes over the region size and its bounding rectangle, the last 20 bytes of the 32-byte
      // region header.
      g.Skip(20);
      // Each rectangle is four 32-bit numbers, 16 bytes, so the count is held to the bytes present
      // before memory is reserved.
      if (!g.ok() || count > g.remaining() / 16) break;
      std::vector<std::array<double, 4>> rects(count);
      for (auto& rc : rects)
        for (double& v : rc) v = g.I32LE();
      if (type == U_EMR_EXTSELECTCLIPRGN) {
        // Only modes 1 (intersect) and 5 (replace) are carried out; any other leaves the clip
        // unchanged.
        if (mode == 5 || mode == 1) p_.ClipRegionRects(rects, mode == 5);
      } else if (type == U_EMR_PAINTRGN) {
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
      const double x = r.S32(), y = r.S32(), w = r.S32(), h = r.S32();
      const uint32_t rop = r.U32LE();
      const double sx = r.S32(), sy = r.S32();
      // The source transform, background colour and colour usage, none of which is used here.
      r.Skip(24 + 4 + 4);
      const uint32_t offBmi = r.U32LE(), cbBmi = r.U32LE(), offBits = r.U32LE(), cbBits = r.U32LE();
      double sw = w, sh = h;
      // Only the plain BITBLT record lacks a source size; its source is as large as its
      // destination.
      if (type != U_EMR_BITBLT) sw = r.S32(), sh = r.S32();
      if (!r.ok()) break;
      // Without a bitmap the raster operation can work only on the brush and the canvas.
      if (cbBmi == 0) {
        p_.PatBlt(x, y, w, h, rop);
        break;
      }
      const CKitImage img = Dib(r, offBmi, cbBmi, offBits, cbBits);
      // In an ALPHABLEND record this field holds the blend function, whose top byte has bit 0 set
      // when the source has its own alpha: 0x01FF0000 gives true.
      const bool alpha = type == U_EMR_ALPHABLEND && (rop >> 24 & 1);
      const bool copy = type == U_EMR_ALPHABLEND || type == U_EMR_TRANSPARENTBLT;
      // For the two copy types the field is not a raster operation, so plain source copy is passed
      // in its place.
      p_.Bitmap(x, y, w, h, img, sx, sy, sw, sh, copy ? 0x00CC0020 : rop, alpha);
      break;
    }
    case U_EMR_STRETCHDIBITS:
    case U_EMR_SETDIBITSTODEVICE: {
      r.Skip(16);
      const double x = r.S32(), y = r.S32(), sx = r.S32(), sy = r.S32(), sw = r.S32(), sh = r.S32();
      const uint32_t offBmi = r.U32LE(), cbBmi = r.U32LE(), offBits = r.U32LE(), cbBits = r.U32LE();
      r.Skip(4);
      uint32_t rop = 0x00CC0020;
      double w = sw, h = sh;
      // SETDIBITSTODEVICE has neither field: it keeps the copy operation and draws at the size of
      // the source part.
      if (type == U_EMR_STRETCHDIBITS) rop = r.U32LE(), w = r.S32(), h = r.S32();
      if (!r.ok()) break;
      // Decoded first because its height is needed to turn the source position over: with 100
      // rows, sy 10 and sh 30, the part starts at row 60 from the top.
      const CKitImage img = Dib(r, offBmi, cbBmi, offBits, cbBits);
      // Source rows count from the bottom of the bitmap.
      p_.Bitmap(x, y, w, h, img, sx, double(img.GetHeight()) - sy - sh, sw, sh, rop, false);
      break;
    }
    case U_EMR_EXTTEXTOUTA:
    case U_EMR_EXTTEXTOUTW: {
      r.Skip(16 + 12);
      const double x = r.S32(), y = r.S32();
      const uint32_t n = r.U32LE(), offString = r.U32LE(), options = r.U32LE();
      double rect[4];
      for (double& v : rect) v = r.S32();
      const uint32_t offDx = r.U32LE();
      if (!r.ok()) break;
      const bool wide = type == U_EMR_EXTTEXTOUTW;
      // The length is computed in 64 bits; in 32 bits, 0x80000000 wide characters would wrap to 0
      // bytes.
      const Bytes str = r.Slice(offString, uint64_t(n) * (wide ? 2 : 1));
      // A run of no characters goes on, as it may still have a background rectangle.
      if (n && str.empty()) break;
      std::u32string text = wide ? FromUtf16(str) : FromAnsi(str);
      std::vector<double> dx;
      const uint64_t dxStep = options & 0x2000 ? 8 : 4;  // ETO_PDY: x and y advances
      ByteReader dxs(r.Slice(offDx, n * dxStep));
      // Advances are stored per character of the record, so they are used only if decoding kept
      // the count. A UTF-16 surrogate pair makes the text shorter than n, and dx then stays empty.
      if (offDx && dxs.size() != 0 && text.size() == n)
        for (uint32_t i = 0; i < n; ++i) {
          dx.push_back(dxs.I32LE());
          // Skips the y advance when the step is 8, and nothing when it is 4.
          dxs.Skip(dxStep - 4);
        }
      // Glyph indices would need the font's own tables: such runs keep only their
      // background.
      if (options & 0x10) text.clear();
      // An empty or inverted rectangle counts as none.
      const bool hasRect = rect[2] > rect[0] && rect[3] > rect[1];
      p_.Text(x, y, text, dx, options, hasRect ? rect : nullptr);
      break;
    }
    default: break;  // other records do not draw, or are not supported
  }
  return true;
}


}  // namespace

bool IsEmf(Bytes data) {
  ByteReader r(data);
  const uint32_t type = r.U32LE();
  // The signature follows type, size, bounds and frame: 4 + 4 + 16 + 16 = 40. Data too short for
  // it fails through r.ok().
  r.Seek(40);
  const uint32_t signature = r.U32LE();
  return r.ok() && type == 1 && signature == kEmfSignature;
}

// The fields of h are filled in before the final check, so they are meaningful only when the
// result is Ok.
Status ReadEmfHeader(Bytes data, EmfHeader& h) {
  if (!IsEmf(data)) return Status::Fail(StatusCode::BadSignature, "Not a metafile");
  ByteReader r(data);
  r.Skip(4);  // type
  const uint32_t size = r.U32LE();
  for (int32_t& v : h.bounds) v = r.I32LE();
  for (int32_t& v : h.frame) v = r.I32LE();
  r.Skip(8);  // signature, version
  h.fileBytes = r.U32LE();
  r.Skip(4);  // record count
  h.handles = r.U16LE();
  r.Skip(14);  // reserved, description, palette entries
  for (int32_t& v : h.device) v = r.I32LE();
  for (int32_t& v : h.mm) v = r.I32LE();
  // The header must lie wholly inside the data and end on a 4-byte boundary: a size of 108 can
  // pass, 90 cannot. PlayEmf relies on this when it steps over the header.
  if (!r.ok() || size < kHeaderBytes || size > data.size() || size % 4 != 0)
    return Status::Fail(StatusCode::BadHeader, "Metafile header is invalid");
  return Status::Ok();
}

bool PlayEmf(Bytes data, const EmfHeader& h, Player& p, uint64_t maxPixelBytes) {
  // The table gets at least 16 slots, even when the header announces fewer.
  p.SetTableSize(std::max<size_t>(h.handles, 16));
  EmfPlayer e(p, maxPixelBytes);
  RecordWalker walk = RecordWalker::Emf(data);
  Record rec;
  walk.Next(rec);  // the header, whole since ReadEmfHeader took it
  while (walk.Next(rec)) {
    // The order matters: the library check must not see types outside the list. A refused record
    // is passed over and the walk goes on.
    if (!EmfHandled(rec.type) || !U_emf_record_safe(reinterpret_cast<const char*>(rec.bytes.data()))) continue;
    if (!e.Play(rec)) break;
  }
  // True when the records are complete, judged from where the walk stopped and the file size the
  // header declares.
  return !DataEndsEarly(walk, h.fileBytes, data);
}

}  // namespace kit::metafile
