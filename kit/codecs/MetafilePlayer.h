// Metafile player: the device-context state machine and the drawing that the WMF and EMF
// record loops share. Records are interpreted by MetafileWmf.cpp and MetafileEmf.cpp, text
// encodings and stand-in faces live in MetafileText.h; this file knows about
// pens, brushes, fonts, mapping modes, clipping, paths and bitmaps, and paints with Cairo
// onto a white 24-bit canvas the size of the picture frame.
//
// Coordinates: a record's logical point goes through the world transform (EMF only), the
// mapping mode (window and viewport), and the device-to-canvas mapping of the picture
// frame. Every point is clamped to a range Cairo handles, so absurd coordinates only draw
// off the canvas. A work budget (path segments, bitmap pixels, text runs) stops playback
// of hostile files early; what was drawn so far stays.
//
// No global state; one player per decode.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "kit/codecs/MetafileText.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace kit::metafile {

struct Pt {
  double x = 0, y = 0;
};

// x' = xx * x + xy * y + x0;  y' = yx * x + yy * y + y0.
struct Affine {
  double xx = 1, yx = 0, xy = 0, yy = 1, x0 = 0, y0 = 0;
  Pt Apply(Pt p) const { return {xx * p.x + xy * p.y + x0, yx * p.x + yy * p.y + y0}; }
  // this after first: first applied, then this.
  Affine After(const Affine& first) const;
  double Det() const { return xx * yy - xy * yx; }
};

struct PathOp {
  enum Kind { Move, Line, Curve, Close } kind = Move;
  Pt p[3];
};
using Path = std::vector<PathOp>;

struct Pen {
  uint32_t style = 0;  // low nibble: solid, dash, dot, dash-dot, dash-dot-dot, null, inside frame
  double width = 0;    // logical units; 0 draws one pixel wide
  bool cosmetic = false;
  uint32_t color = 0;  // 0x00BBGGRR
};

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const;
};
using SurfacePtr = std::shared_ptr<cairo_surface_t>;

struct Brush {
  enum Style { Solid, Null, Hatched, Pattern } style = Solid;
  uint32_t color = 0xFFFFFF;
  uint32_t hatch = 0;
  SurfacePtr pattern;  // Pattern brushes
};

struct Font {
  double height = 0;  // logical units: negative is the character height, positive the cell
  double width = 0;   // logical units: the average character width; 0 for the face's own
  double escapement = 0;  // tenths of a degree, counterclockwise
  int weight = 400;
  bool italic = false, underline = false, strikeout = false;
  uint8_t charset = 0;
  uint8_t pitchFamily = 0;
  std::string face;  // UTF-8
};

// Objects of the object table; monostate stands for palettes, regions and anything else
// that occupies a slot without drawing.
using Object = std::variant<std::monostate, Pen, Brush, Font>;

enum class MapMode { Text = 1, LoMetric, HiMetric, LoEnglish, HiEnglish, Twips, Isotropic, Anisotropic };

struct ClipOp {
  bool exclude = false;
  std::shared_ptr<const Path> path;  // canvas pixels; shared by saved contexts
};

struct DeviceContext {
  MapMode mapMode = MapMode::Text;
  Pt winOrg{0, 0}, winExt{1, 1}, vpOrg{0, 0}, vpExt{1, 1};
  Affine world;
  Pen pen{0, 0, true, 0};
  Brush brush;
  Font font;
  uint32_t textColor = 0, bkColor = 0xFFFFFF;
  int bkMode = 2;        // 1 transparent, 2 opaque
  int polyFillMode = 1;  // 1 alternate, 2 winding
  uint32_t textAlign = 0;
  int rop2 = 13;
  bool clockwise = false;  // arc direction
  Pt cur{0, 0};
  std::vector<ClipOp> clip;
};

// A brush from a logical brush: style 1 is null, 2 hatched, anything else solid.
Brush LogBrush(uint32_t style, uint32_t color, uint32_t hatch);
// A brush tiled with the image; without an image it paints grey.
Brush PatternBrush(const CKitImage& image);

class Player {
 public:
  // A player for a canvas of width x height pixels (checked by the caller). With measure
  // set, nothing is painted: drawing only grows Bounds() (canvas space).
  Player(uint32_t width, uint32_t height, bool measure);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  bool ok() const { return ok_; }
  // False once the work budget is spent; the record loops stop then.
  bool HasBudget() const { return budget_ > 0; }
  // A bitmap embedded in a record: the DIB header and palette in bmi, the bits in bits
  // (empty when they follow the palette, as in packed DIBs). Colour indices become palette
  // colours. Held to 64 MiB of pixels or the caller's lower limit (maxPixelBytes; 0 for
  // none); its pixels are charged to the work budget. Empty when it cannot be decoded.
  CKitImage DecodeBitmap(Bytes bmi, Bytes bits, uint64_t maxPixelBytes);
  // Copies the canvas into a 24-bit image.
  Status Finish(CKitImage& image);
  // Bounding box of what would have been drawn, in canvas pixels (measure mode).
  bool Bounds(double& x0, double& y0, double& x1, double& y1) const;

  DeviceContext dc;
  // Device pixels to canvas (the picture frame). WMF: the window maps onto the whole
  // canvas, and this only moves the result.
  Affine deviceToCanvas;
  // Device pixels per millimetre for the metric mapping modes.
  double devPerMmX = 96 / 25.4, devPerMmY = 96 / 25.4;
  // WMF: the mapping is always window to the whole canvas.
  bool windowToCanvas = false;
  // Measure mode: whether text boxes grow the bounds.
  bool measureText = true;

  // --- state ------------------------------------------------------------------------
  void SaveDC();
  void RestoreDC(int relative);
  Affine Transform() const;  // logical -> canvas
  Pt Map(double x, double y) const;

  // --- objects ----------------------------------------------------------------------
  void SetTableSize(size_t n) { objects_.assign(n, std::nullopt); }
  // Puts an object into the lowest free slot (WMF) or the given slot (EMF).
  void AddObject(Object o);
  void SetObject(uint32_t index, Object o);
  void SelectObject(uint32_t index);
  void SelectStock(uint32_t stock);
  void DeleteObject(uint32_t index);

  // --- clipping ---------------------------------------------------------------------
  void ClipRect(double l, double t, double r, double b, bool exclude);
  void ClipRegionRects(const std::vector<std::array<double, 4>>& rects, bool replace);  // device units
  void ResetClip();
  void ClipPath();  // current path bracket, intersected

  // --- paths ------------------------------------------------------------------------
  void BeginPath();
  void EndPath() { pathOpen_ = false; }
  void AbortPath();
  void CloseFigure();
  void FillPath(bool fill, bool stroke);

  // --- drawing (logical coordinates) ------------------------------------------------
  void MoveTo(double x, double y);
  void LineTo(double x, double y);
  void Poly(const std::vector<Pt>& pts, bool closed, bool fromCurrent);
  void PolyBezier(const std::vector<Pt>& pts, bool fromCurrent);
  void PolyPolygon(const std::vector<std::vector<Pt>>& polys, bool closed);
  void Rectangle(double l, double t, double r, double b);
  void RoundRect(double l, double t, double r, double b, double w, double h);
  void Ellipse(double l, double t, double r, double b);
  enum class ArcKind { Arc, ArcTo, Chord, Pie };
  void Arc(double l, double t, double r, double b, Pt start, Pt end, ArcKind kind);
  void AngleArc(double cx, double cy, double radius, double startDeg, double sweepDeg);
  void SetPixel(double x, double y, uint32_t color);
  void FillRects(const std::vector<std::array<double, 4>>& rects, const Brush& brush);  // logical units
  // Text at a logical point; dx holds per-character advances in logical units (may be
  // empty). options: 2 opaque, 4 clipped, with rect (logical) when given.
  void Text(double x, double y, const std::u32string& text, const std::vector<double>& dx, uint32_t options,
            const double* rect);
  // Bitmap into the logical rectangle (x, y, w, h) from the source rectangle of image
  // (pixels, top-down). rop is the raster operation; alpha blends with per-pixel alpha.
  void Bitmap(double x, double y, double w, double h, const CKitImage& image, double sx, double sy, double sw,
              double sh, uint32_t rop, bool alpha);
  // Raster operation with the current brush and no source.
  void PatBlt(double x, double y, double w, double h, uint32_t rop);

  const Brush& CurrentBrush() const { return dc.brush; }
  std::optional<Brush> BrushAt(uint32_t index) const;

 private:
  void Spend(int64_t n) { budget_ -= n; }
  void Render(const Path& path, bool fill, bool stroke);
  // Charges the canvas area a path's box covers (widened by pad pixels).
  void SpendArea(const Path& path, double pad);
  void SpendArea(double x0, double y0, double x1, double y1);
  void ApplyClip();
  void SetSourceColor(uint32_t color);
  bool SetSourceBrush(const Brush& brush);
  double PenPixels() const;
  void Grow(Pt p);
  void AppendEllipse(Path& path, double l, double t, double r, double b) const;
  void AppendArc(Path& path, double l, double t, double r, double b, double a0, double a1, bool lineToStart) const;
  static double Clamp(double v);

  uint32_t width_, height_;
  bool measure_;
  bool ok_ = false;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  std::vector<std::optional<Object>> objects_;
  std::vector<DeviceContext> saved_;
  AverageWidths averageWidths_;
  Path path_;
  bool pathOpen_ = false;
  bool clipDirty_ = true;
  int64_t budget_ = 8'000'000;
  bool haveBounds_ = false;
  double bx0_ = 0, by0_ = 0, bx1_ = 0, by1_ = 0;
};

}  // namespace kit::metafile
