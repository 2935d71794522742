#include "controls/LogFontMapping.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QStringList>
#include <algorithm>
#include <cmath>

namespace {
// Desktop font dialogs measure in points at 96 dots per inch.
constexpr double kPixelsPerPoint = 96.0 / 72.0;
}  // namespace

QFont QFontFromLogFont(const LOGFONT& font) {
  QFont q(QString::fromStdString(FaceName(font)));
  q.setWeight(QFont::Weight(std::clamp(font.lfWeight == 0 ? 400 : int(font.lfWeight), 1, 1000)));
  q.setItalic(font.lfItalic != 0);
  q.setUnderline(font.lfUnderline != 0);
  q.setStrikeOut(font.lfStrikeOut != 0);
  double em = 16;  // the renderer's default size
  if (font.lfHeight < 0) {
    em = -double(font.lfHeight);
  } else if (font.lfHeight > 0) {
    // A cell height: the em that gives that ascent + descent in this face.
    QFont probe = q;
    probe.setPixelSize(100);
    const double cell = QFontMetricsF(probe).height();
    em = cell > 0 ? font.lfHeight * 100.0 / cell : font.lfHeight;
  }
  q.setPointSizeF(std::max(1.0, em / kPixelsPerPoint));
  // The face's own name for that weight and slant ("Book", "Bold Oblique" ...), so that a
  // font dialog opens on it; the plainest such style where several match.
  const QString family = q.family();
  QString best;
  for (const QString& style : QFontDatabase::styles(family)) {
    if (QFontDatabase::weight(family, style) != q.weight() || QFontDatabase::italic(family, style) != q.italic())
      continue;
    if (best.isEmpty() || style.size() < best.size()) best = style;
  }
  if (!best.isEmpty()) q.setStyleName(best);
  return q;
}

void LogFontFromQFont(const QFont& qfont, LOGFONT& font) {
  SetFaceName(font, qfont.family().toStdString());
  const double pixels = qfont.pixelSize() > 0 ? qfont.pixelSize() : qfont.pointSizeF() * kPixelsPerPoint;
  font.lfHeight = -std::max(1, int(std::lround(pixels)));
  font.lfWidth = 0;
  font.lfEscapement = font.lfOrientation = 0;
  font.lfWeight = int32_t(qfont.weight());
  font.lfItalic = qfont.italic() ? 1 : 0;
  font.lfUnderline = qfont.underline() ? 1 : 0;
  font.lfStrikeOut = qfont.strikeOut() ? 1 : 0;
}

LOGFONT LogFontOf(const QFont& qfont) {
  LOGFONT font{};
  QFont resolved = qfont;
  resolved.setFamily(QFontInfo(qfont).family());
  LogFontFromQFont(resolved, font);
  return font;
}
