/*
 * Turns metafile drawing calls into Cairo drawing on an RGB canvas or, when measuring, into the
 * bounding box of what would be drawn. Shape calls run logical coordinates through the current
 * mapping into a Path of canvas pixels and hand it to Render, which adds it to an open path, grows
 * the bounds, or fills and strokes it. The state they share is the dc, which SaveDC and RestoreDC
 * copy as a whole; its clip list reaches Cairo when ApplyClip finds it changed. Work is charged
 * through Spend along the way, and Finish copies the finished canvas into a 24-bit image.
 */
#include "kit/codecs/MetafilePlayer.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kit/Bytes.h"
#include "kit/codecs/Dib.h"
#include "kit/codecs/MetafileText.h"

namespace kit::metafile {

namespace {

// Canvas coordinates are kept well inside Cairo's fixed-point range.
constexpr double kCoordLimit = 4'000'000;
// Clip operations past this count are ignored, which bounds both the list each saved context
// copies and what ApplyClip replays after a change.
constexpr size_t kMaxClipOps = 64;
constexpr size_t kMaxSavedContexts = 1024;
// Control-point distance, as a fraction of the radius, that makes a cubic curve follow a quarter
// circle: 4/3 * tan(pi/8), the same value AppendArc computes for a quarter turn.
constexpr double kKappa = 0.5522847498307936;
// Bitmaps inside a metafile are held to this many pixel bytes (or the caller's lower limit).
constexpr uint64_t kMaxEmbeddedBitmapBytes = uint64_t(64) << 20;
// Largest bitmap (or brush tile) turned into a drawing surface.
constexpr uint64_t kMaxSurfacePixels = uint64_t(16) << 20;

// Raster operations with a meaning of their own.
constexpr uint32_t kRopBlackness = 0x00000042;
constexpr uint32_t kRopWhiteness = 0x00FF0062;
constexpr uint32_t kRopPatCopy = 0x00F00021;
constexpr uint32_t kRopDstInvert = 0x00550009;
constexpr uint32_t kRopNop = 0x00AA0029;

double R(uint32_t c) { return (c & 0xFF) / 255.0; }
double G(uint32_t c) { return ((c >> 8) & 0xFF) / 255.0; }
double B(uint32_t c) { return ((c >> 16) & 0xFF) / 255.0; }

using UniqueSurface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// The image as a Cairo surface; with alpha, the alpha plane is used (premultiplied).
UniqueSurface MakeSurface(const CKitImage& image, bool alpha) {
  // The product is taken in 64 bits so that large sides cannot wrap past the limit. A 4096 x 4096
  // image is exactly 16 Mi pixels and still passes.
  if (uint64_t(image.GetWidth()) * image.GetHeight() > kMaxSurfacePixels) return nullptr;
  const int w = int(image.GetWidth()), h = int(image.GetHeight());
  UniqueSurface s(cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, w, h));
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  // Cairo requires a flush before its pixels are written directly and a mark-dirty call
  // afterwards; without them it may work from stale contents.
  cairo_surface_flush(s.get());
  unsigned char* data = cairo_image_surface_get_data(s.get());
  const int stride = cairo_image_surface_get_stride(s.get());
  const bool useAlpha = alpha && image.AlphaIsValid();
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + size_t(y) * size_t(stride));
    // Short cut for plain 24-bit rows, stored blue, green, red: the bytes go straight into Cairo's
    // pixel word without a lookup per pixel.
    if (image.GetBpp() == 24 && !useAlpha) {
      const uint8_t* src = image.GetRow(uint32_t(y));
      for (int x = 0; x < w; ++x, src += 3) row[x] = 0xFF000000u | uint32_t(src[2]) << 16 | uint32_t(src[1]) << 8 | src[0];
      continue;
    }
    for (int x = 0; x < w; ++x) {
      const RGBQuad c = image.GetPixelColor(x, y, false);
      // Without a usable alpha plane each pixel is opaque. Cairo wants colours premultiplied: red
      // 200 at alpha 128 is stored as 200 * 128 / 255 = 100.
      const uint32_t a = useAlpha ? image.AlphaGet(x, y) : 255;
      row[x] = a << 24 | (uint32_t(c.r) * a / 255) << 16 | (uint32_t(c.g) * a / 255) << 8 | (uint32_t(c.b) * a / 255);
    }
  }
  cairo_surface_mark_dirty(s.get());
  return s;
}

// An 8 x 8 hatch tile: lines in the brush colour over the background (or clear).
UniqueSurface MakeHatch(uint32_t hatch, uint32_t color, bool opaque, uint32_t bk) {
  UniqueSurface s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8));
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_surface_flush(s.get());
  unsigned char* data = cairo_image_surface_get_data(s.get());
  const int stride = cairo_image_surface_get_stride(s.get());
  // Cairo's pixel word has red above blue, the reverse of the metafile colour, so the outer bytes
  // trade places: 0x0000FF becomes 0xFFFF0000.
  auto argb = [](uint32_t c) { return 0xFF000000u | (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF); };
  for (int y = 0; y < 8; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + size_t(y) * size_t(stride));
    for (int x = 0; x < 8; ++x) {
      bool on = false;
      switch (hatch) {
        case 0: on = y == 4; break;                       // horizontal
        case 1: on = x == 4; break;                       // vertical
        case 2: on = x == y; break;                       // forward diagonal
        case 3: on = x == 7 - y; break;                   // backward diagonal
        case 4: on = x == 4 || y == 4; break;             // cross
        default: on = x == y || x == 7 - y; break;        // diagonal cross
      }
      // Between the lines a transparent background leaves the pixel 0, which is fully clear, so
      // what lies underneath shows through.
      row[x] = on ? argb(color) : opaque ? argb(bk) : 0;
    }
  }
  cairo_surface_mark_dirty(s.get());
  return s;
}

// Adds the path to Cairo's current one. The points are canvas pixels already, so this has to run
// while the context has no transform of its own, and after cairo_new_path when nothing older
// should be included.
void Replay(cairo_t* cr, const Path& path) {
  for (const PathOp& op : path) {
    switch (op.kind) {
      case PathOp::Move: cairo_move_to(cr, op.p[0].x, op.p[0].y); break;
      case PathOp::Line: cairo_line_to(cr, op.p[0].x, op.p[0].y); break;
      case PathOp::Curve:
        cairo_curve_to(cr, op.p[0].x, op.p[0].y, op.p[1].x, op.p[1].y, op.p[2].x, op.p[2].y);
        break;
      case PathOp::Close: cairo_close_path(cr); break;
    }
  }
}

// Starts with a Move, so several polygons can follow each other in one path. With n of 0 nothing
// is added, not even the Close.
void AppendPolygon(Path& path, const Pt* pts, size_t n, bool close) {
  for (size_t i = 0; i < n; ++i) path.push_back({i == 0 ? PathOp::Move : PathOp::Line, {pts[i]}});
  if (close && n) path.push_back({PathOp::Close, {}});
}

// A repeating brush tile from an image; null for an empty image.
SurfacePtr MakePattern(const CKitImage& image) {
  if (!image.IsValid()) return nullptr;
  // Ownership passes from the unique handle to the one brushes carry, so copies of a brush in the
  // dc, in saved contexts and in object slots refer to one tile. A surface that could not be made
  // gives a null pattern.
  return SurfacePtr(MakeSurface(image, false).release(), SurfaceDeleter{});
}

// Bits that follow the header directly (packed DIBs) come with an empty bits span.
CKitImage DecodeDib(Bytes bmi, Bytes bits, uint64_t maxPixelBytes) {
  // Each failure below returns an empty image, which callers recognise with IsValid.
  CKitImage image;
  ByteReader r(bmi);
  dib::InfoHeader h;
  if (!dib::ReadInfoHeader(r, h).ok()) return image;
  std::vector<RGBQuad> palette;
  // A palette declared longer than the data is cut to what fits: 256 entries of 4 bytes with 400
  // bytes left become 100 entries.
  const uint32_t entries = std::min<uint64_t>(dib::DeclaredPaletteEntries(h), r.remaining() / dib::PaletteEntryBytes(h));
  if (!dib::ReadPalette(r, entries, dib::PaletteEntryBytes(h), palette)) return image;
  // This must follow the palette read, because only then does the reader stand on the first byte
  // of the packed pixels.
  if (bits.empty()) bits = bmi.subspan(r.pos());
  if (!dib::DecodePixels(h, palette, bits, maxPixelBytes, image).ok()) image.Destroy();
  return image;
}

}  // namespace

void SurfaceDeleter::operator()(cairo_surface_t* s) const {
  if (s) cairo_surface_destroy(s);
}

// The result applies f first and this transform second. Scaling by 2 after a move by (3, 0) gives
// x0 = 2 * 3 = 6, so x ends up at 2 * (x + 3).
Affine Affine::After(const Affine& f) const {
  return {xx * f.xx + xy * f.yx, yx * f.xx + yy * f.yx, xx * f.xy + xy * f.yy,
          yx * f.xy + yy * f.yy, xx * f.x0 + xy * f.y0 + x0, yx * f.x0 + yy * f.y0 + y0};
}

// Style 1 paints nothing and 2 is a hatch; other values become solid, so a style not handled here
// still fills with its colour. The mask drops the top byte, which is not part of the colour.
Brush LogBrush(uint32_t style, uint32_t color, uint32_t hatch) {
  Brush b;
  b.color = color & 0xFFFFFF;
  b.hatch = hatch;
  b.style = style == 1 ? Brush::Null : style == 2 ? Brush::Hatched : Brush::Solid;
  return b;
}

// The grey is what SetSourceBrush falls back to when no tile could be made, either because the
// image is empty or because it exceeds the surface limit.
Brush PatternBrush(const CKitImage& image) {
  Brush b;
  b.style = Brush::Pattern;
  b.color = 0x808080;
  b.pattern = MakePattern(image);
  return b;
}

// A maxPixelBytes of 0 means the caller sets no limit; the 64 MiB cap holds in either case. A
// decoded 1000 x 1000 bitmap is charged 1000000 / 4 + 16 = 250016 units, and the constant part
// makes even failed decodes cost something.
CKitImage Player::DecodeBitmap(Bytes bmi, Bytes bits, uint64_t maxPixelBytes) {
  const uint64_t limit = maxPixelBytes ? std::min(maxPixelBytes, kMaxEmbeddedBitmapBytes) : kMaxEmbeddedBitmapBytes;
  CKitImage image = DecodeDib(bmi, bits, limit);
  Spend(int64_t(image.GetWidth()) * image.GetHeight() / 4 + 16);
  return image;
}

Player::Player(uint32_t width, uint32_t height, bool measure) : width_(width), height_(height), measure_(measure) {
  // Measuring still lays text out, on a one-pixel surface.
  surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, measure ? 1 : int(width), measure ? 1 : int(height));
  // Cairo reports failure through an error object, not a null pointer. Leaving here keeps ok_
  // false, which makes Finish fail, and the destructor still releases whatever was created.
  if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) return;
  cr_ = cairo_create(surface_);
  if (cairo_status(cr_) != CAIRO_STATUS_SUCCESS) return;
  // The canvas starts white, so parts of the picture that no record touches come out white.
  cairo_set_source_rgb(cr_, 1, 1, 1);
  cairo_paint(cr_);
  ok_ = true;
}

Player::~Player() {
  if (cr_) cairo_destroy(cr_);
  if (surface_) cairo_surface_destroy(surface_);
}

// A measuring player has just a one-pixel surface and therefore no picture to give, so it fails
// the same way as a player whose surface could not be set up.
Status Player::Finish(CKitImage& image) {
  if (!ok_ || measure_) return Status::Fail(StatusCode::Corrupt, "Metafile could not be drawn");
  cairo_surface_flush(surface_);
  if (!image.Create(width_, height_, 24)) return image.GetLastStatus();
  const unsigned char* data = cairo_image_surface_get_data(surface_);
  const int stride = cairo_image_surface_get_stride(surface_);
  for (uint32_t y = 0; y < height_; ++y) {
    const auto* src = reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride));
    uint8_t* dst = image.GetRow(y);
    for (uint32_t x = 0; x < width_; ++x) {
      // The low byte of Cairo's pixel word is blue, so the bytes land in the image in blue, green,
      // red order; the unused top byte is dropped.
      dst[3 * x] = uint8_t(src[x]);
      dst[3 * x + 1] = uint8_t(src[x] >> 8);
      dst[3 * x + 2] = uint8_t(src[x] >> 16);
    }
  }
  return Status::Ok();
}

// Returns false and leaves the outputs untouched when nothing has been measured, so an empty
// drawing is not mistaken for one at the origin.
bool Player::Bounds(double& x0, double& y0, double& x1, double& y1) const {
  if (!haveBounds_) return false;
  x0 = bx0_, y0 = by0_, x1 = bx1_, y1 = by1_;
  return true;
}

// Charges the box around the path's points, widened by pad for the pen. Control points count too:
// a curve lies within the box of its four points, so the box may be too large but not too small.
// An empty path costs nothing.
void Player::SpendArea(const Path& path, double pad) {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool first = true;
  for (const PathOp& op : path) {
    // A curve carries three points, a Close none and the other kinds one; reading further entries
    // would pull unused points into the box.
    for (int i = 0; i < (op.kind == PathOp::Curve ? 3 : op.kind == PathOp::Close ? 0 : 1); ++i) {
      const Pt q = op.p[i];
      if (first) x0 = x1 = q.x, y0 = y1 = q.y, first = false;
      x0 = std::min(x0, q.x), x1 = std::max(x1, q.x), y0 = std::min(y0, q.y), y1 = std::max(y1, q.y);
    }
  }
  if (!first) SpendArea(x0 - pad, y0 - pad, x1 + pad, y1 + pad);
}

// Only the part on the canvas counts. On an 800 x 600 canvas a box from (-100, 0) to (400, 300)
// covers 400 x 300 pixels and costs 120000 / 256 = 468; a box wholly outside clamps to no width or
// height and is free.
void Player::SpendArea(double x0, double y0, double x1, double y1) {
  // Rasterising costs about the covered part of the canvas.
  const double w = std::clamp(x1, 0.0, double(width_)) - std::clamp(x0, 0.0, double(width_));
  const double h = std::clamp(y1, 0.0, double(height_)) - std::clamp(y0, 0.0, double(height_));
  if (w > 0 && h > 0) Spend(int64_t(w * h / 256));
}

// The first point sets both corners. Starting from zeros instead would stretch the box to the
// origin.
void Player::Grow(Pt p) {
  if (!haveBounds_) {
    bx0_ = bx1_ = p.x;
    by0_ = by1_ = p.y;
    haveBounds_ = true;
    return;
  }
  bx0_ = std::min(bx0_, p.x), bx1_ = std::max(bx1_, p.x);
  by0_ = std::min(by0_, p.y), by1_ = std::max(by1_, p.y);
}

// Infinities and NaN become 0 rather than a limit; std::clamp alone would let a NaN through to
// Cairo.
double Player::Clamp(double v) {
  if (!std::isfinite(v)) return 0;
  return std::clamp(v, -kCoordLimit, kCoordLimit);
}

// --- state ----------------------------------------------------------------------------

void Player::SaveDC() {
  // The copy covers the dc only: the object table and an open path are outside it and survive a
  // restore unchanged. Saves beyond the limit are ignored.
  if (saved_.size() < kMaxSavedContexts) saved_.push_back(dc);
}

void Player::RestoreDC(int relative) {
  const int64_t size = int64_t(saved_.size());
  // Negative values count back from the latest save, positive ones name a level from 1. With three
  // saved contexts, -1 picks index 2 and both -3 and 1 pick index 0; 0 gives -1 and is ignored.
  const int64_t target = relative < 0 ? size + relative : int64_t(relative) - 1;
  if (target < 0 || target >= size) return;
  // The context is moved out before the resize, which discards it together with the levels saved
  // after it.
  dc = std::move(saved_[size_t(target)]);
  saved_.resize(size_t(target));
  // The restored clip list may differ from what Cairo holds, so it has to be applied again before
  // the next drawing.
  clipDirty_ = true;
}

// Builds the mapping from logical to canvas coordinates out of the current dc: first the world
// transform, then the window or mapping mode, then deviceToCanvas. Zero or non-finite extents
// count as 1, which avoids dividing by zero.
Affine Player::Transform() const {
  auto safe = [](double v) { return v == 0 || !std::isfinite(v) ? 1.0 : v; };
  if (windowToCanvas) {
    // Here the window fills the whole canvas, and mapping mode and viewport play no part. With a
    // canvas 400 wide, winOrg.x 100 and winExt.x 2000, sx is 0.2 and x = 600 lands on (600 - 100)
    // * 0.2 = 100. A negative extent mirrors the axis.
    const double sx = width_ / safe(dc.winExt.x), sy = height_ / safe(dc.winExt.y);
    return deviceToCanvas.After(Affine{sx, 0, 0, sy, -dc.winOrg.x * sx, -dc.winOrg.y * sy}.After(dc.world));
  }
  double sx = 1, sy = 1;
  switch (dc.mapMode) {
    case MapMode::Text: break;
    // The fixed-unit modes have y pointing up, hence the negative sy. Their factors are the unit
    // in millimetres: 0.1 here, 0.254 for a hundredth of an inch. At 96 / 25.4 pixels per
    // millimetre, 1440 twips come to 96 pixels.
    case MapMode::LoMetric: sx = devPerMmX * 0.1, sy = -devPerMmY * 0.1; break;
    case MapMode::HiMetric: sx = devPerMmX * 0.01, sy = -devPerMmY * 0.01; break;
    case MapMode::LoEnglish: sx = devPerMmX * 0.254, sy = -devPerMmY * 0.254; break;
    case MapMode::HiEnglish: sx = devPerMmX * 0.0254, sy = -devPerMmY * 0.0254; break;
    case MapMode::Twips: sx = devPerMmX * 25.4 / 1440, sy = -devPerMmY * 25.4 / 1440; break;
    case MapMode::Isotropic:
    case MapMode::Anisotropic:
      sx = safe(dc.vpExt.x) / safe(dc.winExt.x);
      sy = safe(dc.vpExt.y) / safe(dc.winExt.y);
      if (dc.mapMode == MapMode::Isotropic) {
        // Both axes take the smaller scale but keep their own direction: scales of 2 and -1 become
        // 1 and -1.
        const double m = std::min(std::fabs(sx), std::fabs(sy));
        sx = std::copysign(m, sx), sy = std::copysign(m, sy);
      }
      break;
  }
  // The offsets put the window origin exactly on the viewport origin, whatever the scale.
  const Affine map{sx, 0, 0, sy, dc.vpOrg.x - dc.winOrg.x * sx, dc.vpOrg.y - dc.winOrg.y * sy};
  return deviceToCanvas.After(map.After(dc.world));
}

// The transform is worked out anew for each point, so a change to the dc takes effect with the
// next point, while points already in a path stay where they were.
Pt Player::Map(double x, double y) const {
  const Pt p = Transform().Apply({x, y});
  return {Clamp(p.x), Clamp(p.y)};
}

// --- objects --------------------------------------------------------------------------

void Player::AddObject(Object o) {
  // The object takes the lowest free slot, since later records refer to it by that index. The
  // table does not grow here: when no slot is free the object is dropped.
  for (auto& slot : objects_) {
    if (!slot) {
      slot = std::move(o);
      return;
    }
  }
}

void Player::SetObject(uint32_t index, Object o) {
  // The table grows to the index the record names, so this limit bounds the memory one record can
  // claim.
  if (index >= 65536) return;
  if (index >= objects_.size()) objects_.resize(index + 1);
  objects_[index] = std::move(o);
}

// The object is copied into the dc, so deleting or replacing its slot later does not disturb the
// current selection. An empty or out-of-range slot leaves the dc as it was.
void Player::SelectObject(uint32_t index) {
  if (index >= objects_.size() || !objects_[index]) return;
  const Object& o = *objects_[index];
  if (auto* p = std::get_if<Pen>(&o)) dc.pen = *p;
  else if (auto* b = std::get_if<Brush>(&o)) dc.brush = *b;
  else if (auto* f = std::get_if<Font>(&o)) dc.font = *f;
}

std::optional<Brush> Player::BrushAt(uint32_t index) const {
  // The high bit marks a stock object, not a table slot: 0 to 4 are the greys from white to black
  // and 5 is the null brush. Other stock numbers, empty slots and slots holding something other
  // than a brush give no value.
  if (index & 0x80000000u) {
    static constexpr uint32_t kGreys[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000};
    const uint32_t stock = index & 0x7FFFFFFF;
    if (stock < 5) return Brush{Brush::Solid, kGreys[stock], 0, nullptr};
    if (stock == 5) return Brush{Brush::Null, 0, 0, nullptr};
    return std::nullopt;
  }
  if (index >= objects_.size() || !objects_[index]) return std::nullopt;
  if (auto* b = std::get_if<Brush>(&*objects_[index])) return *b;
  return std::nullopt;
}

void Player::SelectStock(uint32_t stock) {
  if (stock <= 5) {
    // BrushAt has a value for each number from 0 to 5, so the result can be dereferenced here.
    dc.brush = *BrushAt(0x80000000u | stock);
  } else if (stock == 6 || stock == 7) {
    dc.pen = Pen{0, 0, true, stock == 6 ? 0xFFFFFFu : 0};
  } else if (stock == 8) {
    // Pen style 5 is the one Render takes as no outline.
    dc.pen = Pen{5, 0, true, 0};
  } else if (stock >= 10 && stock <= 17) {
    dc.font = Font{};
  }
}

// Empties the slot without moving the others, so their indexes stay valid and AddObject can use
// this one again.
void Player::DeleteObject(uint32_t index) {
  if (index < objects_.size()) objects_[index].reset();
}

// --- clipping -------------------------------------------------------------------------

void Player::ClipRect(double l, double t, double r, double b, bool exclude) {
  if (dc.clip.size() >= kMaxClipOps) return;
  // The corners are mapped one by one, so under a rotation the clip is a turned quadrilateral, not
  // its bounding box. Being stored in canvas pixels, it does not move when the mapping changes
  // later.
  const Pt pts[4] = {Map(l, t), Map(r, t), Map(r, b), Map(l, b)};
  Path path;
  AppendPolygon(path, pts, 4, true);
  dc.clip.push_back(ClipOp{exclude, std::make_shared<const Path>(std::move(path))});
  clipDirty_ = true;
}

void Player::ClipRegionRects(const std::vector<std::array<double, 4>>& rects, bool replace) {
  // Resetting comes before the limit check, so a replacement finds room even when the list was
  // full.
  if (replace) ResetClip();
  if (dc.clip.size() >= kMaxClipOps) return;
  Path path;
  for (const auto& rc : rects) {
    // Ordering the sides makes the rectangles run the same way round. ApplyClip uses the winding
    // rule, under which overlapping rectangles of opposite direction would cancel out and leave
    // holes.
    const double l = std::min(rc[0], rc[2]), r = std::max(rc[0], rc[2]);
    const double t = std::min(rc[1], rc[3]), b = std::max(rc[1], rc[3]);
    Pt pts[4] = {{l, t}, {r, t}, {r, b}, {l, b}};
    // Region rectangles are in device units, so window, mapping mode and world transform are
    // skipped.
    for (Pt& p : pts) p = deviceToCanvas.Apply(p), p = {Clamp(p.x), Clamp(p.y)};
    AppendPolygon(path, pts, 4, true);
  }
  // An empty region clips everything away.
  if (path.empty()) AppendPolygon(path, std::array<Pt, 4>{}.data(), 4, true);
  Spend(int64_t(path.size()));
  dc.clip.push_back(ClipOp{false, std::make_shared<const Path>(std::move(path))});
  clipDirty_ = true;
}

void Player::ResetClip() {
  dc.clip.clear();
  clipDirty_ = true;
}

// Uses up the collected path in either case. An empty path, or a full clip list, leaves the clip
// as it was.
void Player::ClipPath() {
  if (dc.clip.size() < kMaxClipOps && !path_.empty()) {
    dc.clip.push_back(ClipOp{false, std::make_shared<const Path>(path_)});
    clipDirty_ = true;
  }
  path_.clear();
  pathOpen_ = false;
}

// Cairo can only shrink a clip, so a change means starting from no clip and intersecting the
// operations one after another. It replaces Cairo's current path, so callers run it before
// building theirs. While measuring it does nothing, and the bounds ignore clipping.
void Player::ApplyClip() {
  if (!clipDirty_ || measure_) return;
  clipDirty_ = false;
  cairo_reset_clip(cr_);
  for (const ClipOp& op : dc.clip) {
    cairo_new_path(cr_);
    if (op.exclude) {
      // Under the even-odd rule a rectangle around the whole coordinate range plus the shape
      // leaves everything but the shape. The range matches Clamp, so no mapped point lies beyond
      // it.
      cairo_rectangle(cr_, -kCoordLimit, -kCoordLimit, 2 * kCoordLimit, 2 * kCoordLimit);
      cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
    } else {
      cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
    }
    Replay(cr_, *op.path);
    Spend(int64_t(op.path->size()));
    cairo_clip(cr_);
  }
  cairo_new_path(cr_);
}

// --- paths ----------------------------------------------------------------------------

void Player::BeginPath() {
  // From here until the path is closed off, Render collects shapes instead of drawing them.
  path_.clear();
  pathOpen_ = true;
}

void Player::AbortPath() {
  path_.clear();
  pathOpen_ = false;
}

void Player::CloseFigure() {
  if (pathOpen_ && !path_.empty()) path_.push_back({PathOp::Close, {}});
}

void Player::FillPath(bool fill, bool stroke) {
  // The path must be closed off first, or Render would append the shapes to path_ again instead of
  // drawing them. The swap leaves path_ empty for the next BeginPath.
  pathOpen_ = false;
  Path p;
  p.swap(path_);
  Render(p, fill, stroke);
}

// --- drawing --------------------------------------------------------------------------

void Player::SetSourceColor(uint32_t color) { cairo_set_source_rgb(cr_, R(color), G(color), B(color)); }

// Makes the brush Cairo's source. False means there is nothing to paint, and the caller then skips
// the fill.
bool Player::SetSourceBrush(const Brush& brush) {
  switch (brush.style) {
    case Brush::Null: return false;
    case Brush::Solid: SetSourceColor(brush.color); return true;
    case Brush::Hatched:
    case Brush::Pattern: {
      // Declared outside the branch so that the tile lives until the pattern has been created,
      // which then holds its own reference.
      UniqueSurface hatch;
      cairo_surface_t* tile = brush.pattern.get();
      if (brush.style == Brush::Hatched) {
        hatch = MakeHatch(brush.hatch, brush.color, dc.bkMode == 2, dc.bkColor);
        tile = hatch.get();
      }
      // Without a tile the brush paints its plain colour, so the shape is still filled.
      if (!tile) {
        SetSourceColor(brush.color);
        return true;
      }
      cairo_pattern_t* pat = cairo_pattern_create_for_surface(tile);
      // No pattern matrix is set, so tiles are counted from the canvas origin and the pattern runs
      // on unbroken between neighbouring shapes.
      cairo_pattern_set_extend(pat, CAIRO_EXTEND_REPEAT);
      cairo_set_source(cr_, pat);
      cairo_pattern_destroy(pat);
      return true;
    }
  }
  return false;
}

double Player::PenPixels() const {
  if (dc.pen.cosmetic || dc.pen.width <= 0) return 1;
  // The square root of the determinant is the mean scale of the two axes: with scales 0.5 and
  // 0.125 it is 0.25, so a pen 10 wide is drawn 2.5 pixels wide. The result is at least 1, which
  // keeps thin lines visible.
  const double scale = std::sqrt(std::fabs(Transform().Det()));
  const double w = dc.pen.width * scale;
  if (!std::isfinite(w)) return 1;
  return std::clamp(w, 1.0, 4.0 * std::max(width_, height_));
}

// Shapes end here, with their points already in canvas pixels. The order matters: the charge comes
// first, so collected shapes are paid for too, and measuring returns before anything touches
// Cairo's state.
void Player::Render(const Path& path, bool fill, bool stroke) {
  if (path.empty()) return;
  Spend(int64_t(path.size()));
  // Fill and stroke are not looked at while collecting; FillPath decides them for the whole path.
  if (pathOpen_) {
    path_.insert(path_.end(), path.begin(), path.end());
    return;
  }
  const bool strokes = stroke && (dc.pen.style & 0xF) != 5;
  const bool fills = fill && dc.brush.style != Brush::Null;
  if (!strokes && !fills) return;
  if (measure_) {
    for (const PathOp& op : path)
      for (int i = 0; i < (op.kind == PathOp::Curve ? 3 : op.kind == PathOp::Close ? 0 : 1); ++i) Grow(op.p[i]);
    return;
  }
  if (dc.rop2 == 11) return;  // R2_NOP
  SpendArea(path, strokes ? PenPixels() : 0);
  ApplyClip();
  cairo_new_path(cr_);
  Replay(cr_, path);
  if (fills) {
    cairo_set_fill_rule(cr_, dc.polyFillMode == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    // The path is preserved because the outline below strokes the same one. Filling first lets the
    // outline lie on top.
    if (SetSourceBrush(dc.brush)) cairo_fill_preserve(cr_);
  }
  if (strokes) {
    const double lw = PenPixels();
    cairo_set_line_width(cr_, lw);
    // Cap and join sit in their own bits of the pen style; values without a case, 0 among them,
    // are round.
    const uint32_t cap = dc.pen.style & 0xF00, join = dc.pen.style & 0xF000;
    cairo_set_line_cap(cr_, cap == 0x100 ? CAIRO_LINE_CAP_SQUARE : cap == 0x200 ? CAIRO_LINE_CAP_BUTT : CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr_, join == 0x1000 ? CAIRO_LINE_JOIN_BEVEL
                             : join == 0x2000 ? CAIRO_LINE_JOIN_MITER
                                              : CAIRO_LINE_JOIN_ROUND);
    std::vector<double> dashes;
    // Dash lengths are in pen widths and are scaled below, so a dashed pen 2 pixels wide draws 36
    // on and 12 off.
    switch (dc.pen.style & 0xF) {
      case 1: dashes = {18, 6}; break;
      case 2: dashes = {3, 3}; break;
      case 3: dashes = {9, 6, 3, 6}; break;
      case 4: dashes = {9, 3, 3, 3, 3, 3}; break;
      default: break;
    }
    if (!dashes.empty()) {
      // Dashes over a huge extent would cost millions of steps; such lines stay solid.
      double length = 0;
      Pt last{};
      for (const PathOp& op : path) {
        const Pt end = op.kind == PathOp::Curve ? op.p[2] : op.p[0];
        // A quick estimate: horizontal plus vertical distance between end points, with curves
        // taken as their chords. At a pen width of 1, a path of 300000 pixels exceeds the limit of
        // 200000 and is drawn solid.
        if (op.kind == PathOp::Line || op.kind == PathOp::Curve) length += std::fabs(end.x - last.x) + std::fabs(end.y - last.y);
        if (op.kind != PathOp::Close) last = end;
      }
      const double unit = std::max(1.0, lw);
      if (length / unit > 200000) dashes.clear();
      for (double& d : dashes) d *= unit;
    }
    // Set for solid lines as well: a count of 0 switches dashing off, which would otherwise linger
    // in the context from an earlier pen.
    cairo_set_dash(cr_, dashes.data(), int(dashes.size()), 0);
    // Modes 1 and 16 are black and white whatever the pen; the others draw in the pen's colour.
    const uint32_t color = dc.rop2 == 1 ? 0 : dc.rop2 == 16 ? 0xFFFFFF : dc.pen.color;
    SetSourceColor(color);
    cairo_stroke_preserve(cr_);
  }
  cairo_new_path(cr_);
}

void Player::MoveTo(double x, double y) {
  // The current position is kept in logical units, so a mapping change before the next line also
  // moves that line's start.
  dc.cur = {x, y};
  if (pathOpen_) path_.push_back({PathOp::Move, {Map(x, y)}});
}

void Player::LineTo(double x, double y) {
  if (pathOpen_) {
    // The first line of a path needs a start point; later ones continue from the path's end.
    if (path_.empty()) path_.push_back({PathOp::Move, {Map(dc.cur.x, dc.cur.y)}});
    path_.push_back({PathOp::Line, {Map(x, y)}});
    Spend(1);
  } else {
    Path p{{PathOp::Move, {Map(dc.cur.x, dc.cur.y)}}, {PathOp::Line, {Map(x, y)}}};
    Render(p, false, true);
  }
  dc.cur = {x, y};
}

void Player::Poly(const std::vector<Pt>& pts, bool closed, bool fromCurrent) {
  if (pts.empty()) return;
  Path p;
  if (fromCurrent) {
    // In an open path that already has points, the Move is left out so that the lines join the
    // current figure instead of starting a new one.
    if (!pathOpen_ || path_.empty()) p.push_back({PathOp::Move, {Map(dc.cur.x, dc.cur.y)}});
    for (const Pt& q : pts) p.push_back({PathOp::Line, {Map(q.x, q.y)}});
    dc.cur = pts.back();
  } else {
    for (size_t i = 0; i < pts.size(); ++i) p.push_back({i == 0 ? PathOp::Move : PathOp::Line, {Map(pts[i].x, pts[i].y)}});
    if (closed) p.push_back({PathOp::Close, {}});
  }
  // Only closed shapes are filled; an open polyline gets just its outline.
  Render(p, closed, true);
}

void Player::PolyBezier(const std::vector<Pt>& pts, bool fromCurrent) {
  Path p;
  size_t i = 0;
  if (fromCurrent) {
    if (!pathOpen_ || path_.empty()) p.push_back({PathOp::Move, {Map(dc.cur.x, dc.cur.y)}});
  } else {
    if (pts.empty()) return;
    p.push_back({PathOp::Move, {Map(pts[0].x, pts[0].y)}});
    i = 1;
  }
  // Each curve takes three points after its start, and one or two left over are ignored: of 8
  // points with their own start, 1 + 2 * 3 are used and the last is not.
  for (; i + 3 <= pts.size(); i += 3) {
    p.push_back({PathOp::Curve, {Map(pts[i].x, pts[i].y), Map(pts[i + 1].x, pts[i + 1].y), Map(pts[i + 2].x, pts[i + 2].y)}});
    dc.cur = pts[i + 2];
  }
  Render(p, false, true);
}

// The polygons share one path so that the fill rule sees them together; under even-odd, a ring
// inside another becomes a hole.
void Player::PolyPolygon(const std::vector<std::vector<Pt>>& polys, bool closed) {
  Path p;
  for (const auto& poly : polys) {
    for (size_t i = 0; i < poly.size(); ++i)
      p.push_back({i == 0 ? PathOp::Move : PathOp::Line, {Map(poly[i].x, poly[i].y)}});
    if (closed && !poly.empty()) p.push_back({PathOp::Close, {}});
  }
  Render(p, closed, true);
}

void Player::Rectangle(double l, double t, double r, double b) {
  const Pt pts[4] = {Map(l, t), Map(r, t), Map(r, b), Map(l, b)};
  Path p;
  AppendPolygon(p, pts, 4, true);
  Render(p, true, true);
}

// Four quarter curves starting at the right-hand end. The control points are worked out in logical
// units and then mapped, which holds for rotated and skewed mappings too because an affine map
// carries a Bezier curve along with its points.
void Player::AppendEllipse(Path& path, double l, double t, double r, double b) const {
  const double cx = (l + r) / 2, cy = (t + b) / 2, rx = (r - l) / 2, ry = (b - t) / 2;
  const double kx = rx * kKappa, ky = ry * kKappa;
  const Affine m = Transform();
  auto P = [&](double x, double y) {
    const Pt q = m.Apply({x, y});
    return Pt{Clamp(q.x), Clamp(q.y)};
  };
  path.push_back({PathOp::Move, {P(cx + rx, cy)}});
  path.push_back({PathOp::Curve, {P(cx + rx, cy + ky), P(cx + kx, cy + ry), P(cx, cy + ry)}});
  path.push_back({PathOp::Curve, {P(cx - kx, cy + ry), P(cx - rx, cy + ky), P(cx - rx, cy)}});
  path.push_back({PathOp::Curve, {P(cx - rx, cy - ky), P(cx - kx, cy - ry), P(cx, cy - ry)}});
  path.push_back({PathOp::Curve, {P(cx + kx, cy - ry), P(cx + rx, cy - ky), P(cx + rx, cy)}});
  path.push_back({PathOp::Close, {}});
}

// Elliptic arc of the box from angle a0 to a1 (radians; positive angles run
// counterclockwise on a y-down page, that is towards smaller y).
void Player::AppendArc(Path& path, double l, double t, double r, double b, double a0, double a1,
                       bool lineToStart) const {
  const double cx = (l + r) / 2, cy = (t + b) / 2, rx = std::fabs(r - l) / 2, ry = std::fabs(b - t) / 2;
  const Affine m = Transform();
  auto P = [&](double x, double y) {
    const Pt q = m.Apply({x, y});
    return Pt{Clamp(q.x), Clamp(q.y)};
  };
  auto at = [&](double a) { return Pt{cx + rx * std::cos(a), cy - ry * std::sin(a)}; };
  // The derivative of at() by the angle, that is the tangent along which the control points are
  // placed.
  auto d = [&](double a) { return Pt{-rx * std::sin(a), -ry * std::cos(a)}; };
  const Pt s = at(a0);
  path.push_back({lineToStart ? PathOp::Line : PathOp::Move, {P(s.x, s.y)}});
  // One curve covers at most a quarter turn: a sweep of 1.5 pi takes three. The small amount
  // subtracted keeps an exact quarter from being rounded up to two pieces.
  const int pieces = std::max(1, int(std::ceil(std::fabs(a1 - a0) / (std::numbers::pi / 2) - 1e-9)));
  const double step = (a1 - a0) / pieces;
  for (int i = 0; i < pieces && i < 8; ++i) {
    const double u = a0 + step * i, v = u + step;
    // Generalises kKappa to any step. For a clockwise arc the step is negative and so is k, which
    // turns the control points to the other side.
    const double k = 4.0 / 3.0 * std::tan(step / 4);
    const Pt p0 = at(u), p3 = at(v), d0 = d(u), d3 = d(v);
    path.push_back({PathOp::Curve,
                    {P(p0.x + k * d0.x, p0.y + k * d0.y), P(p3.x - k * d3.x, p3.y - k * d3.y), P(p3.x, p3.y)}});
  }
}

void Player::RoundRect(double l, double t, double r, double b, double w, double h) {
  if (l > r) std::swap(l, r);
  if (t > b) std::swap(t, b);
  // The corner radii stop at half the side, so opposite corners meet but do not cross: in a 100 x
  // 40 box, corners of 60 x 60 get rx = 30 and ry = 20.
  const double rx = std::min(std::fabs(w) / 2, (r - l) / 2), ry = std::min(std::fabs(h) / 2, (b - t) / 2);
  const double pi = std::numbers::pi;
  Path p;
  // The corners follow counterclockwise from the top right. The later arcs begin with a Line,
  // which draws the straight edge from the corner before.
  AppendArc(p, r - 2 * rx, t, r, t + 2 * ry, 0, pi / 2, false);
  AppendArc(p, l, t, l + 2 * rx, t + 2 * ry, pi / 2, pi, true);
  AppendArc(p, l, b - 2 * ry, l + 2 * rx, b, pi, 1.5 * pi, true);
  AppendArc(p, r - 2 * rx, b - 2 * ry, r, b, 1.5 * pi, 2 * pi, true);
  p.push_back({PathOp::Close, {}});
  Render(p, true, true);
}

void Player::Ellipse(double l, double t, double r, double b) {
  Path p;
  AppendEllipse(p, l, t, r, b);
  Render(p, true, true);
}

void Player::Arc(double l, double t, double r, double b, Pt start, Pt end, ArcKind kind) {
  const double cx = (l + r) / 2, cy = (t + b) / 2;
  const double rx = std::fabs(r - l) / 2, ry = std::fabs(b - t) / 2;
  // A flat box has no arc, and the angles below divide by both radii.
  if (rx == 0 || ry == 0) return;
  // The given points need not lie on the ellipse: dividing by the radii finds where the ray from
  // the centre through them crosses it. The minus sign is there because y runs downwards.
  auto angle = [&](Pt q) { return std::atan2(-(q.y - cy) / ry, (q.x - cx) / rx); };
  double a0 = angle(start), a1 = angle(end);
  const double two = 2 * std::numbers::pi;
  // The end is moved by whole turns until it lies past the start in the drawing direction. From 90
  // to 0 degrees the arc sweeps 270 counterclockwise or 90 clockwise; equal angles give a full
  // ellipse.
  if (!dc.clockwise) {
    while (a1 <= a0) a1 += two;
  } else {
    while (a1 >= a0) a1 -= two;
  }
  Path p;
  if (kind == ArcKind::Pie) p.push_back({PathOp::Move, {Map(cx, cy)}});
  if (kind == ArcKind::ArcTo) p.push_back({PathOp::Move, {Map(dc.cur.x, dc.cur.y)}});
  AppendArc(p, l, t, r, b, a0, a1, kind == ArcKind::Pie || kind == ArcKind::ArcTo);
  const bool closed = kind == ArcKind::Chord || kind == ArcKind::Pie;
  if (closed) p.push_back({PathOp::Close, {}});
  // Updated only after the Move above has used the old position as the start of the connecting
  // line.
  if (kind == ArcKind::ArcTo) dc.cur = {cx + rx * std::cos(a1), cy - ry * std::sin(a1)};
  Render(p, closed, true);
}

// Draws a line from the current position to the arc's start, then the arc, and leaves the position
// at its end. Positive sweeps run counterclockwise, and a sweep is held to one full turn.
void Player::AngleArc(double cx, double cy, double radius, double startDeg, double sweepDeg) {
  const double a0 = startDeg * std::numbers::pi / 180;
  const double sweep = std::clamp(sweepDeg, -360.0, 360.0) * std::numbers::pi / 180;
  Path p{{PathOp::Move, {Map(dc.cur.x, dc.cur.y)}}};
  AppendArc(p, cx - radius, cy - radius, cx + radius, cy + radius, a0, a0 + sweep, true);
  dc.cur = {cx + radius * std::cos(a0 + sweep), cy - radius * std::sin(a0 + sweep)};
  Render(p, false, true);
}

void Player::SetPixel(double x, double y, uint32_t color) {
  const Pt p = Map(x, y);
  Spend(1);
  // Does not go through Render, so the pixel is neither collected by an open path nor affected by
  // the brush.
  if (measure_) return Grow(p);
  ApplyClip();
  SetSourceColor(color);
  cairo_rectangle(cr_, std::floor(p.x), std::floor(p.y), 1, 1);
  cairo_fill(cr_);
}

void Player::FillRects(const std::vector<std::array<double, 4>>& rects, const Brush& brush) {
  Path p;
  for (const auto& rc : rects) {
    const Pt pts[4] = {Map(rc[0], rc[1]), Map(rc[2], rc[1]), Map(rc[2], rc[3]), Map(rc[0], rc[3])};
    AppendPolygon(p, pts, 4, true);
  }
  // Render takes brush and fill mode from the dc, so both are lent for this call and put back. The
  // winding rule keeps overlapping rectangles with the same corner order filled, where even-odd
  // would leave their overlap blank.
  const Brush saved = dc.brush;
  const int fillMode = dc.polyFillMode;
  dc.brush = brush;
  dc.polyFillMode = 2;
  Render(p, true, false);
  dc.brush = saved;
  dc.polyFillMode = fillMode;
}

void Player::Text(double x, double y, const std::u32string& text, const std::vector<double>& dx, uint32_t options,
                  const double* rect) {
  // With this bit set the text starts at the current position, and the record's own coordinates
  // are ignored.
  const bool updateCp = dc.textAlign & 1;
  if (updateCp) x = dc.cur.x, y = dc.cur.y;
  const Affine m = Transform();
  const Pt origin = Map(x, y);
  // Sizes: the font height along the page's vertical axis, advances along its horizontal.
  const double scaleY = std::hypot(m.xy, m.yy), scaleX = std::hypot(m.xx, m.yx);
  double size = dc.font.height == 0 ? 16 : std::fabs(dc.font.height) * scaleY;
  // A negative height is already the character height: at scale 0.5, -20 gives 10 pixels and +20
  // gives about 8.7.
  if (dc.font.height > 0) size /= 1.15;  // cell height to character height
  if (!std::isfinite(size)) return;
  size = std::min(size, measure_ ? kCoordLimit : 4.0 * std::max(width_, height_));
  Spend(int64_t(text.size()) + 16);

  double total = 0;
  for (double d : dx) total += d * scaleX;
  // Text under half a pixel is not drawn, but its opaque rectangle still has to be.
  if (size < 0.5 && !(options & 2)) return;
  // Before cairo_save, because the matching restore would otherwise undo the clip while clipDirty_
  // already says it is in place.
  ApplyClip();
  cairo_save(cr_);
  // Option 4 clips to the rectangle and option 2 fills it with the background colour. The clip
  // lies within the save, so it ends with this text.
  if (rect && (options & 4) && !measure_) {
    const Pt pts[4] = {Map(rect[0], rect[1]), Map(rect[2], rect[1]), Map(rect[2], rect[3]), Map(rect[0], rect[3])};
    Path p;
    AppendPolygon(p, pts, 4, true);
    cairo_new_path(cr_);
    Replay(cr_, p);
    cairo_clip(cr_);
  }
  if (rect && (options & 2) && !measure_) {
    const Pt pts[4] = {Map(rect[0], rect[1]), Map(rect[2], rect[1]), Map(rect[2], rect[3]), Map(rect[0], rect[3])};
    Path p;
    AppendPolygon(p, pts, 4, true);
    cairo_new_path(cr_);
    Replay(cr_, p);
    SetSourceColor(dc.bkColor);
    cairo_fill(cr_);
  }
  if (size >= 0.5 && !text.empty()) {
    const char* family = GenericFamily(dc.font.face, dc.font.pitchFamily);
    const bool bold = dc.font.weight >= 600;
    cairo_select_font_face(cr_, family, dc.font.italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    // Glyph width: a font that gives its average character width is stretched to it.
    // Otherwise the stand-in face, which runs wider than the faces writers name, is
    // narrowed to their proportions: text laid out for those faces would collide.
    const double average = averageWidths_.Get(cr_, family, dc.font.italic, bold) * size;
    double stretch = 1;
    if (dc.font.width != 0) stretch = std::fabs(dc.font.width) * scaleX / average;
    else stretch = std::min(1.0, NamedFaceWidth(family) * size / average);
    // An average width of 0 would make the division non-finite; the glyphs then keep their natural
    // width.
    if (!std::isfinite(stretch)) stretch = 1;
    stretch = std::clamp(stretch, 0.1, 10.0);
    cairo_matrix_t fm;
    cairo_matrix_init_scale(&fm, size * stretch, size);
    cairo_set_font_matrix(cr_, &fm);
    std::u32string shown = text;
    // Symbol fonts use their own codes, converted here one for one, so the characters still match
    // the entries of dx by index.
    if (dc.font.charset == 2 || dc.font.face == "Symbol")
      for (char32_t& c : shown) c = FromSymbolEncoding(c);
    const std::string utf8 = Utf8(shown);
    cairo_text_extents_t te;
    cairo_text_extents(cr_, utf8.c_str(), &te);
    cairo_font_extents_t fe;
    cairo_font_extents(cr_, &fe);
    // The record's advances, when given, decide the width used for alignment, background,
    // underline and the new position.
    const double advance = dx.empty() ? te.x_advance : total;
    // Advances written for a narrower face than the one drawn: glyphs are narrowed to fit.
    if (!dx.empty() && total > 0 && te.x_advance > total * 1.02) {
      // Text 120 wide with advances for 90 is narrowed by 0.75. The factor stops at 0.5 so that
      // glyphs stay recognisable.
      cairo_matrix_init_scale(&fm, size * stretch * std::max(0.5, total / te.x_advance), size);
      cairo_set_font_matrix(cr_, &fm);
    }
    if (!measure_) SpendArea(origin.x - size, origin.y - size, origin.x + std::fabs(advance) + size, origin.y + size);
    // Text runs along the page's x axis; a mirrored page does not mirror the glyphs.
    double angle = -dc.font.escapement / 10.0 * std::numbers::pi / 180;
    if (m.xx < 0) angle += std::numbers::pi;
    cairo_translate(cr_, origin.x, origin.y);
    // Escapement is in tenths of a degree, counterclockwise, while Cairo turns clockwise on a
    // y-down canvas: 900 becomes -90 degrees and the text runs upwards.
    cairo_rotate(cr_, angle);
    double ox = 0, oy = 0;
    // Offsets along the rotated baseline: 6 centres the text, so an advance of 80 starts at -40,
    // and 2 ends it at the origin.
    switch (dc.textAlign & 6) {
      case 6: ox = -advance / 2; break;
      case 2: ox = -advance; break;
      default: break;
    }
    // Cairo places text by its baseline. 24 asks for just that, 8 puts the bottom of the cell at
    // the origin, and otherwise the top goes there, with the baseline one ascent below.
    switch (dc.textAlign & 24) {
      case 24: break;
      case 8: oy = -fe.descent; break;
      default: oy = fe.ascent; break;
    }
    if (measure_) {
      if (measureText)
        for (Pt c : {Pt{ox, oy - fe.ascent}, Pt{ox + advance, oy - fe.ascent}, Pt{ox, oy + fe.descent},
                     Pt{ox + advance, oy + fe.descent}}) {
          // Takes the corner back through the rotation and move, since the bounds are kept in
          // canvas pixels.
          cairo_user_to_device(cr_, &c.x, &c.y);
          Grow(c);
        }
    } else if (dc.bkMode == 2 && !(options & 2)) {
      SetSourceColor(dc.bkColor);
      cairo_rectangle(cr_, ox, oy - fe.ascent, advance, fe.ascent + fe.descent);
      cairo_fill(cr_);
    }
    SetSourceColor(dc.textColor);
    if (measure_) {
      // Measuring needs only the box above.
    } else if (dx.empty()) {
      cairo_move_to(cr_, ox, oy);
      cairo_show_text(cr_, utf8.c_str());
    } else {
      double pen = ox;
      // Characters are placed one at a time so that each lands where the record's advances put it;
      // those past the end of dx no longer move the pen.
      for (size_t i = 0; i < text.size(); ++i) {
        const std::string one = Utf8(std::u32string(1, shown[i]));
        cairo_move_to(cr_, pen, oy);
        cairo_show_text(cr_, one.c_str());
        pen += i < dx.size() ? dx[i] * scaleX : 0;
      }
    }
    const double thick = std::max(1.0, size / 14);
    if (dc.font.underline) cairo_rectangle(cr_, ox, oy + thick, advance, thick);
    if (dc.font.strikeout) cairo_rectangle(cr_, ox, oy - size * 0.3, advance, thick);
    // While measuring, the lines are dropped from the path without being drawn.
    if (dc.font.underline || dc.font.strikeout) measure_ ? cairo_new_path(cr_) : cairo_fill(cr_);
    // The advance is in canvas pixels and the position in logical units, hence the division; the
    // small floor avoids dividing by zero. Right-aligned text moves the position to the left.
    if (updateCp) dc.cur.x += (dc.textAlign & 6) == 2 ? -advance / std::max(scaleX, 1e-9) : advance / std::max(scaleX, 1e-9);
  }
  cairo_restore(cr_);
  cairo_new_path(cr_);
}

// Black and white operations bring their own solid brush, and the other codes paint with the dc's.
// The dc is changed only for the Render call and then restored.
void Player::PatBlt(double x, double y, double w, double h, uint32_t rop) {
  if (rop == kRopNop || rop == kRopDstInvert) return;
  const Brush saved = dc.brush;
  const Pen pen = dc.pen;
  if (rop == kRopBlackness || rop == kRopWhiteness) dc.brush = Brush{Brush::Solid, rop == kRopBlackness ? 0u : 0xFFFFFFu, 0, nullptr};
  dc.pen.style = 5;
  const Pt pts[4] = {Map(x, y), Map(x + w, y), Map(x + w, y + h), Map(x, y + h)};
  Path p;
  AppendPolygon(p, pts, 4, true);
  Render(p, true, false);
  dc.brush = saved;
  dc.pen = pen;
}

void Player::Bitmap(double x, double y, double w, double h, const CKitImage& image, double sx, double sy, double sw,
                    double sh, uint32_t rop, bool alpha) {
  // These operations take nothing from the bitmap, so they go ahead of the validity check and work
  // without an image.
  if (rop == kRopBlackness || rop == kRopWhiteness || rop == kRopPatCopy || rop == kRopNop || rop == kRopDstInvert)
    return PatBlt(x, y, w, h, rop);
  if (!image.IsValid() || sw == 0 || sh == 0) return;
  Spend(16);
  const Pt p0 = Map(x, y), px = Map(x + w, y), py = Map(x, y + h);
  if (measure_) {
    // The fourth corner follows from the other three because the mapping turns a rectangle into a
    // parallelogram.
    Grow(p0), Grow(px), Grow(py), Grow({px.x + py.x - p0.x, px.y + py.y - p0.y});
    return;
  }
  cairo_matrix_t mat;
  // Canvas distance per source pixel along each image axis: 50 source pixels across 200 canvas
  // pixels give ax = 4. The offsets in the matrix then put the source corner (sx, sy) on p0.
  const double ax = (px.x - p0.x) / sw, ay = (px.y - p0.y) / sw, bx = (py.x - p0.x) / sh, by = (py.y - p0.y) / sh;
  cairo_matrix_init(&mat, ax, ay, bx, by, p0.x - ax * sx - bx * sy, p0.y - ay * sx - by * sy);
  const double det = ax * by - ay * bx;
  // A matrix that flattens the image cannot be inverted; Cairo would put the context into an error
  // state, and later drawing would have no effect.
  if (!std::isfinite(det) || std::fabs(det) < 1e-9 || !std::isfinite(mat.x0) || !std::isfinite(mat.y0)) return;
  UniqueSurface surf = MakeSurface(image, alpha);
  if (!surf) return;
  SpendArea(Path{{PathOp::Move, {p0}}, {PathOp::Line, {px}}, {PathOp::Line, {py}},
                 {PathOp::Line, {{px.x + py.x - p0.x, px.y + py.y - p0.y}}}},
            0);
  ApplyClip();
  cairo_save(cr_);
  cairo_transform(cr_, &mat);
  cairo_set_source_surface(cr_, surf.get(), 0, 0);
  cairo_pattern_t* pat = cairo_get_source(cr_);
  // Padding repeats the border pixels, so filtering at the edges does not blend in clear pixels
  // from outside the image.
  cairo_pattern_set_extend(pat, CAIRO_EXTEND_PAD);
  // Enlarged bitmaps keep hard pixel edges, while shrunken ones are filtered so that fine detail
  // is averaged instead of skipped.
  cairo_pattern_set_filter(pat, std::fabs(det) >= 1 ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
  cairo_new_path(cr_);
  // In source pixels, since the transform is already set: this paints only the chosen part of the
  // image.
  cairo_rectangle(cr_, sx, sy, sw, sh);
  cairo_fill(cr_);
  cairo_restore(cr_);
}

}  // namespace kit::metafile
