#include "kit/codecs/MetafileLayout.h"

#include <algorithm>
#include <cmath>

#include "kit/Bytes.h"

namespace kit::metafile {

namespace {

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr size_t kPlaceableBytes = 22;
constexpr double kMaxSide = 4096;
constexpr double kDpi = 96;

struct Size {
  double width = 0, height = 0;
};

// Caps the long side, keeping the aspect ratio; rounds to whole pixels of at least one.
bool CanvasSize(Size s, uint32_t& w, uint32_t& h) {
  if (!std::isfinite(s.width) || !std::isfinite(s.height) || s.width <= 0 || s.height <= 0) return false;
  const double longSide = std::max(s.width, s.height);
  if (longSide > kMaxSide) s.width *= kMaxSide / longSide, s.height *= kMaxSide / longSide;
  w = uint32_t(std::max(1.0, std::round(s.width)));
  h = uint32_t(std::max(1.0, std::round(s.height)));
  return true;
}

Status EmptyFrame() { return Status::Fail(StatusCode::BadHeader, "Metafile has an empty frame"); }

bool ReadPlaceable(Bytes data, PlaceableHeader& box) {
  ByteReader r(data);
  const uint32_t key = r.U32LE();
  r.Skip(2);  // handle
  box.left = r.I16LE(), box.top = r.I16LE(), box.right = r.I16LE(), box.bottom = r.I16LE();
  box.inch = r.U16LE();
  r.Skip(6);  // reserved, checksum
  return r.ok() && key == kPlaceableKey;
}

Status EmfLayout(Bytes d, Layout& lay) {
  lay.emf = true;
  Status st = ReadEmfHeader(d, lay.emfHeader);
  if (!st.ok()) return st;
  const EmfHeader& h = lay.emfHeader;
  if (h.device[0] > 0 && h.device[1] > 0 && h.mm[0] > 0 && h.mm[1] > 0)
    lay.devPerMmX = double(h.device[0]) / h.mm[0], lay.devPerMmY = double(h.device[1]) / h.mm[1];
  // The picture rectangle in reference-device pixels.
  double x0 = h.frame[0] * lay.devPerMmX / 100, y0 = h.frame[1] * lay.devPerMmY / 100;
  double x1 = h.frame[2] * lay.devPerMmX / 100, y1 = h.frame[3] * lay.devPerMmY / 100;
  Size size = {(double(h.frame[2]) - h.frame[0]) * kDpi / 2540, (double(h.frame[3]) - h.frame[1]) * kDpi / 2540};
  if (size.width <= 0 || size.height <= 0) {
    x0 = h.bounds[0], y0 = h.bounds[1], x1 = double(h.bounds[2]) + 1, y1 = double(h.bounds[3]) + 1;
    size = {(x1 - x0) * kDpi / (lay.devPerMmX * 25.4), (y1 - y0) * kDpi / (lay.devPerMmY * 25.4)};
  }
  if (!CanvasSize(size, lay.width, lay.height)) return EmptyFrame();
  // Some writers put the drawing (and its bounds) beside the frame they declare; the
  // frame then keeps its size but moves onto the bounds.
  if (h.bounds[2] >= h.bounds[0] && h.bounds[3] >= h.bounds[1]) {
    const double bx0 = h.bounds[0], by0 = h.bounds[1], bx1 = h.bounds[2] + 1.0, by1 = h.bounds[3] + 1.0;
    const double ix = std::min(x1, bx1) - std::max(x0, bx0), iy = std::min(y1, by1) - std::max(y0, by0);
    const double overlap = ix > 0 && iy > 0 ? ix * iy : 0;
    if (overlap < 0.5 * (bx1 - bx0) * (by1 - by0)) {
      x1 += bx0 - x0, y1 += by0 - y0;
      x0 = bx0, y0 = by0;
    }
  }
  const double sx = lay.width / (x1 - x0), sy = lay.height / (y1 - y0);
  lay.deviceToCanvas = {sx, 0, 0, sy, -x0 * sx, -y0 * sy};
  return Status::Ok();
}

Status WmfLayout(Bytes d, Layout& lay, uint64_t maxPixelBytes) {
  std::optional<PlaceableHeader> placeable;
  Status st = ReadWmfHeaders(d, placeable, lay.wmf);
  if (!st.ok()) return st;
  Size size;
  if (placeable) {
    const PlaceableHeader& h = *placeable;
    const double inch = h.inch ? h.inch : 1440;
    size = {std::fabs(double(h.right) - h.left) * kDpi / inch, std::fabs(double(h.bottom) - h.top) * kDpi / inch};
    lay.winOrg = {double(h.left), double(h.top)};
    lay.winExt = {double(h.right) - h.left, double(h.bottom) - h.top};
  } else if (const WmfWindow window = FirstWindow(d, lay.wmf); window.ext) {
    // The window the records set first, one unit to the pixel.
    if (window.org) lay.winOrg = *window.org;
    lay.winExt = *window.ext;
    size = {std::fabs(lay.winExt.x), std::fabs(lay.winExt.y)};
  } else {
    // No window: measure what the records draw in page units.
    Player measure(1, 1, true);
    Layout unit = lay;
    unit.winOrg = {0, 0};
    unit.winExt = {1, 1};
    Play(d, unit, measure, maxPixelBytes);
    double x0, y0, x1, y1;
    if (!measure.Bounds(x0, y0, x1, y1)) return EmptyFrame();
    lay.winOrg = {std::floor(x0), std::floor(y0)};
    lay.winExt = {std::ceil(x1) - lay.winOrg.x + 1, std::ceil(y1) - lay.winOrg.y + 1};
    size = {lay.winExt.x, lay.winExt.y};
  }
  if (!CanvasSize(size, lay.width, lay.height)) return EmptyFrame();
  return Status::Ok();
}

}  // namespace

Status ReadWmfHeaders(Bytes data, std::optional<PlaceableHeader>& placeable, WmfHeader& h) {
  PlaceableHeader box;
  placeable.reset();
  if (ReadPlaceable(data, box)) placeable = box;
  if (ReadWmfHeader(data, placeable ? kPlaceableBytes : 0, h)) return Status::Ok();
  if (placeable) return Status::Fail(StatusCode::BadHeader, "Metafile header is invalid");
  return Status::Fail(StatusCode::BadSignature, "Not a metafile");
}

Status ComputeLayout(Bytes data, Layout& lay, uint64_t maxPixelBytes) {
  return IsEmf(data) ? EmfLayout(data, lay) : WmfLayout(data, lay, maxPixelBytes);
}

// Some writers place the whole drawing beside the window they declare: it is no larger
// than the picture but runs off one side and leaves a margin on the other. Such a drawing
// is centred on that axis. A drawing larger than the picture is left as the window crops
// it, and small overshoots (up to 2 % of the side) are left alone. Only shapes and bitmaps
// count here: text boxes depend on the faces standing in for the writer's fonts.
void CentreStrayWmfDrawing(Bytes data, Layout& lay, uint64_t maxPixelBytes) {
  Player measure(lay.width, lay.height, true);
  measure.measureText = false;
  Play(data, lay, measure, maxPixelBytes);
  double x0, y0, x1, y1;
  if (!measure.Bounds(x0, y0, x1, y1)) return;
  auto shift = [](double lo, double hi, double side) {
    const double slack = std::max(1.0, 0.02 * side);
    if (hi - lo > side || (lo >= -slack && hi <= side + slack)) return 0.0;
    return (side - lo - hi) / 2;
  };
  const double dx = shift(x0, x1, lay.width), dy = shift(y0, y1, lay.height);
  lay.deviceToCanvas = {1, 0, 0, 1, dx, dy};
}

bool Play(Bytes data, const Layout& lay, Player& p, uint64_t maxPixelBytes) {
  p.deviceToCanvas = lay.deviceToCanvas;
  if (lay.emf) {
    p.devPerMmX = lay.devPerMmX, p.devPerMmY = lay.devPerMmY;
    return PlayEmf(data, lay.emfHeader, p, maxPixelBytes);
  }
  p.windowToCanvas = true;
  p.dc.winOrg = lay.winOrg;
  p.dc.winExt = lay.winExt;
  return PlayWmf(data, lay.wmf, p, maxPixelBytes);
}

}  // namespace kit::metafile
