// Draws the program's artwork into a resource folder: the skin pieces of the main window,
// the program icon in every size, the about picture, the tip bulb, the menu icons, the
// thumbnails' "Loading.." art, the small icons of the watermark buttons and the
// Watermark dialog's sample photo (a generated scene, no outside picture).
//
//   tarnwell-make-artwork RES_DIR
//
// Every image the program ships is drawn here, so the whole set can be redrawn after a
// change of colours or shapes. Runs without a display.
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <tuple>

#include "conversion/OctreeQuantizer.h"
#include "kit/KitImage.h"

namespace {

// The palette: a blue-violet band, a light body, an orange accent.
const QColor kBandTop(0x63, 0x5b, 0xf2);
const QColor kBandBottom(0x3c, 0x2f, 0xbf);
const QColor kFootTop(0x3a, 0x2f, 0xb6);
const QColor kFootBottom(0x2a, 0x20, 0x8f);
const QColor kIndigo(0x43, 0x38, 0xca);
const QColor kViolet(0x8b, 0x3c, 0xf0);
const QColor kAccent(0xff, 0x8c, 0x1a);
const QColor kInk(0x2a, 0x27, 0x66);

constexpr double kCornerRadius = 18.5;  // the window's 37 x 37 corner ellipses
constexpr int kTitleH = 80;
constexpr int kTitleOpaque = 76;  // rows below this are the shadow over the body
constexpr int kFootH = 37;

QString g_outDir;
bool g_failed = false;

QImage NewImage(int w, int h, QColor fill = Qt::transparent) {
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(fill);
  return image;
}

void Save(const QImage& image, const QString& name) {
  const QString path = g_outDir + QLatin1Char('/') + name;
  QDir().mkpath(QFileInfo(path).absolutePath());
  if (!image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32).save(path, "PNG")) {
    std::fprintf(stderr, "make_artwork: cannot write %s\n", qPrintable(path));
    g_failed = true;
    return;
  }
  std::printf("%s (%d x %d)\n", qPrintable(name), image.width(), image.height());
}

QFont Font(const char* family, double pixelSize, int weight = QFont::Normal) {
  QFont font(QString::fromLatin1(family));
  // Images paint at 96 dots per inch.
  font.setPointSizeF(pixelSize * 72.0 / 96.0);
  font.setWeight(static_cast<QFont::Weight>(weight));
  font.setHintingPreference(QFont::PreferNoHinting);
  return font;
}

// --- bands ------------------------------------------------------------------------------

// The title band's look in one column; every title piece is made of this column, so
// the pieces meet without a seam and the middle tiles.
void PaintTitleColumns(QPainter& p, int w) {
  QLinearGradient g(0, 0, 0, kTitleOpaque);
  g.setColorAt(0, kBandTop);
  g.setColorAt(1, kBandBottom);
  p.fillRect(QRectF(0, 0, w, kTitleOpaque), g);
  // Glass: a soft light over the upper half.
  QLinearGradient glass(0, 0, 0, 40);
  glass.setColorAt(0, QColor(255, 255, 255, 46));
  glass.setColorAt(1, QColor(255, 255, 255, 0));
  p.fillRect(QRectF(0, 0, w, 40), glass);
  p.fillRect(QRectF(0, 0, w, 1), QColor(255, 255, 255, 70));
  // A fine light edge, then the shadow that the band casts on the body.
  p.fillRect(QRectF(0, kTitleOpaque - 2, w, 1), QColor(0x2a, 0x1f, 0x95));
  p.fillRect(QRectF(0, kTitleOpaque - 1, w, 1), QColor(0x8f, 0x86, 0xff));
  QLinearGradient shadow(0, kTitleOpaque, 0, kTitleH);
  shadow.setColorAt(0, QColor(20, 16, 70, 70));
  shadow.setColorAt(1, QColor(20, 16, 70, 0));
  p.fillRect(QRectF(0, kTitleOpaque, w, kTitleH - kTitleOpaque), shadow);
}

void PaintFootColumns(QPainter& p, int w) {
  QLinearGradient g(0, 0, 0, kFootH);
  g.setColorAt(0, kFootTop);
  g.setColorAt(1, kFootBottom);
  p.fillRect(QRectF(0, 0, w, kFootH), g);
  p.fillRect(QRectF(0, 0, w, 1), QColor(0x25, 0x1c, 0x86));
  p.fillRect(QRectF(0, 1, w, 1), QColor(0x7d, 0x73, 0xf5));
}

// Clears what lies outside a rounded corner: `left` picks the side, `top` the edge.
void CutCorner(QImage& image, bool left, bool top) {
  const double r = kCornerRadius;
  const double cx = left ? r : image.width() - r;
  const double cy = top ? r : image.height() - r;
  QPainterPath outside;
  outside.addRect(left ? 0 : cx, top ? 0 : cy, r, r);
  // The window's shape cuts the corner hard; the picture reaches a little beyond that
  // edge so that no pixel inside the shape is left see-through.
  QPainterPath circle;
  circle.addEllipse(QPointF(cx, cy), r + 0.8, r + 0.8);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  p.fillPath(outside.subtracted(circle), Qt::transparent);
}

QImage TitlePiece(int w) {
  QImage image = NewImage(w, kTitleH);
  QPainter p(&image);
  PaintTitleColumns(p, w);
  return image;
}

void PaintLogo(QPainter& p, const QRectF& box);

QImage TitleLeft() {
  QImage image = TitlePiece(81);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    PaintLogo(p, QRectF(22, 20, 40, 40));
    // The middle piece is drawn over this last column; leave its shadow to that piece,
    // so the see-through rows are not darkened twice.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.fillRect(QRect(80, kTitleOpaque, 1, kTitleH - kTitleOpaque), Qt::transparent);
  }
  CutCorner(image, true, true);
  return image;
}

QImage TitleRight() {
  QImage image = TitlePiece(80);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Minimise at x 36..52 and close at x 54..70, rows 10..26: the window's hot areas.
    const QPointF minimise(44, 18), close(62, 18);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 40));
    p.drawEllipse(minimise, 8, 8);
    p.setBrush(QColor(255, 96, 112, 200));
    p.drawEllipse(close, 8, 8);
    QPen pen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.drawLine(QPointF(40.5, 18.5), QPointF(47.5, 18.5));
    p.drawLine(close + QPointF(-3.2, -3.2), close + QPointF(3.2, 3.2));
    p.drawLine(close + QPointF(-3.2, 3.2), close + QPointF(3.2, -3.2));
  }
  CutCorner(image, false, true);
  return image;
}

QImage FootPiece(int w) {
  QImage image = NewImage(w, kFootH);
  QPainter p(&image);
  PaintFootColumns(p, w);
  return image;
}

QImage FootLeft() {
  QImage image = FootPiece(81);
  CutCorner(image, true, false);
  return image;
}

QImage FootRight() {
  QImage image = FootPiece(80);
  CutCorner(image, false, false);
  return image;
}

// A light body with a fine dot grid; 56 x 35 repeats the 7-pixel grid exactly.
QImage BodyPattern() {
  QImage image = NewImage(56, 35, QColor(0xee, 0xf0, 0xf7));
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x5a, 0x62, 0x9a, 34));
  for (int y = 0; y < 35; y += 7)
    for (int x = 0; x < 56; x += 7) p.drawEllipse(QPointF(x + 3.5, y + 3.5), 0.9, 0.9);
  return image.convertToFormat(QImage::Format_RGB32);
}

// --- buttons and links -----------------------------------------------------------------

QImage ButtonFace(bool hover) {
  QImage image = NewImage(158, 50);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF face(3, 2.5, 152, 43);
  const double radius = 14;
  // Soft shadow under the face.
  for (int i = 3; i >= 1; --i) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(30, 30, 90, 16 + (3 - i) * 8));
    p.drawRoundedRect(face.translated(0, i * 0.8).adjusted(-i * 0.5, 0, i * 0.5, i * 0.4), radius, radius);
  }
  QLinearGradient g(face.topLeft(), face.bottomLeft());
  g.setColorAt(0, hover ? QColor(0xfb, 0xfd, 0xff) : QColor(0xf3, 0xf8, 0xff));
  g.setColorAt(0.5, hover ? QColor(0xe9, 0xf2, 0xff) : QColor(0xe2, 0xee, 0xff));
  g.setColorAt(1, hover ? QColor(0xd7, 0xe6, 0xfd) : QColor(0xc9, 0xdc, 0xfb));
  p.setBrush(g);
  p.setPen(QPen(QColor(0x93, 0xae, 0xe0), 1.2));
  p.drawRoundedRect(face, radius, radius);
  // Inner highlight along the top edge.
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(255, 255, 255, 200), 1.2));
  p.drawRoundedRect(face.adjusted(1.4, 1.4, -1.4, -1.4), radius - 1.4, radius - 1.4);
  if (hover) {
    p.setPen(QPen(QColor(kAccent.red(), kAccent.green(), kAccent.blue(), 70), 4.5));
    p.drawRoundedRect(face.adjusted(-0.5, -0.5, 0.5, 0.5), radius, radius);
    p.setPen(QPen(kAccent, 2.4));
    p.drawRoundedRect(face.adjusted(0.6, 0.6, -0.6, -0.6), radius - 0.6, radius - 0.6);
  }
  return image;
}

// A white round badge for the links of the bottom band; the glyph draws into it.
QImage LinkBadge(const std::function<void(QPainter&, QPointF, double)>& glyph) {
  QImage image = NewImage(18, 29);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c(9, 11);
  const double r = 8.2;
  QRadialGradient shadow(QPointF(9, 22.5), 7);
  shadow.setColorAt(0, QColor(8, 4, 40, 90));
  shadow.setColorAt(1, QColor(8, 4, 40, 0));
  p.setPen(Qt::NoPen);
  p.setBrush(shadow);
  p.drawEllipse(QPointF(9, 22.5), 7, 3);
  QLinearGradient g(0, c.y() - r, 0, c.y() + r);
  g.setColorAt(0, QColor(255, 255, 255));
  g.setColorAt(1, QColor(0xdc, 0xe0, 0xff));
  p.setBrush(g);
  p.drawEllipse(c, r, r);
  glyph(p, c, r);
  return image;
}

QImage HelpLink() {
  return LinkBadge([](QPainter& p, QPointF c, double r) {
    p.setPen(kIndigo);
    p.setFont(Font("DejaVu Sans", 12.5, QFont::Black));
    p.drawText(QRectF(c.x() - r, c.y() - r + 0.3, 2 * r, 2 * r), Qt::AlignCenter, QStringLiteral("?"));
  });
}

QImage WebLink() {
  return LinkBadge([](QPainter& p, QPointF c, double) {
    const double g = 5.6;  // globe radius
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kIndigo, 1.25));
    p.drawEllipse(c, g, g);
    p.drawEllipse(c, g * 0.45, g);
    p.drawLine(QPointF(c.x() - g, c.y()), QPointF(c.x() + g, c.y()));
    p.drawLine(QPointF(c.x(), c.y() - g), QPointF(c.x(), c.y() + g));
    const double dy = g * 0.5, dx = g * std::sqrt(1 - 0.25);
    p.drawLine(QPointF(c.x() - dx, c.y() - dy), QPointF(c.x() + dx, c.y() - dy));
    p.drawLine(QPointF(c.x() - dx, c.y() + dy), QPointF(c.x() + dx, c.y() + dy));
  });
}

// --- logo and icon ---------------------------------------------------------------------

// The program's mark in a square box: two photo cards and a round arrow badge, on a
// rounded indigo-violet tile when `tile` is set.
void PaintMark(QPainter& p, const QRectF& box, bool tile) {
  p.save();
  p.translate(box.topLeft());
  p.scale(box.width() / 256.0, box.height() / 256.0);
  p.setPen(Qt::NoPen);
  if (tile) {
    QLinearGradient g(0, 0, 256, 256);
    g.setColorAt(0, QColor(0x5b, 0x6c, 0xff));
    g.setColorAt(1, kViolet);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(8, 8, 240, 240), 56, 56);
    QLinearGradient gloss(0, 8, 0, 128);
    gloss.setColorAt(0, QColor(255, 255, 255, 60));
    gloss.setColorAt(1, QColor(255, 255, 255, 0));
    p.setBrush(gloss);
    p.drawRoundedRect(QRectF(8, 8, 240, 240), 56, 56);
  }
  // Back card, tilted.
  p.save();
  p.translate(120, 122);
  p.rotate(-12);
  p.setBrush(QColor(20, 10, 80, 50));
  p.drawRoundedRect(QRectF(-76, -56, 148, 118), 14, 14);
  p.setBrush(QColor(0xe4, 0xe6, 0xff));
  p.drawRoundedRect(QRectF(-78, -62, 148, 118), 14, 14);
  p.restore();
  // Front card with a landscape.
  p.save();
  p.translate(136, 140);
  p.rotate(6);
  p.setBrush(QColor(20, 10, 80, 60));
  p.drawRoundedRect(QRectF(-74, -54, 152, 120), 14, 14);
  const QRectF card(-76, -60, 152, 120);
  p.setBrush(Qt::white);
  p.drawRoundedRect(card, 14, 14);
  const QRectF photo = card.adjusted(10, 10, -10, -10);
  QPainterPath clip;
  clip.addRoundedRect(photo, 8, 8);
  p.setClipPath(clip);
  QLinearGradient sky(photo.topLeft(), photo.bottomLeft());
  sky.setColorAt(0, QColor(0x7d, 0xd3, 0xfc));
  sky.setColorAt(1, QColor(0xc7, 0xd2, 0xfe));
  p.fillRect(photo, sky);
  p.setBrush(QColor(0xff, 0xc8, 0x3d));
  p.drawEllipse(QPointF(photo.right() - 30, photo.top() + 26), 13, 13);
  QPainterPath far;
  far.moveTo(photo.left(), photo.bottom());
  far.lineTo(photo.left(), photo.bottom() - 30);
  far.lineTo(photo.left() + 44, photo.top() + 38);
  far.lineTo(photo.left() + 84, photo.bottom() - 28);
  far.lineTo(photo.right(), photo.bottom() - 44);
  far.lineTo(photo.right(), photo.bottom());
  p.setBrush(QColor(0x63, 0x66, 0xf1));
  p.drawPath(far);
  QPainterPath near;
  near.moveTo(photo.left(), photo.bottom());
  near.lineTo(photo.left() + 50, photo.bottom() - 26);
  near.lineTo(photo.left() + 92, photo.bottom() - 8);
  near.lineTo(photo.right(), photo.bottom() - 30);
  near.lineTo(photo.right(), photo.bottom());
  p.setBrush(QColor(0x31, 0x2e, 0x81));
  p.drawPath(near);
  p.setClipping(false);
  p.restore();
  // The badge: two arrows chasing round, for conversion.
  const QPointF bc(190, 188);
  p.setBrush(QColor(20, 10, 60, 70));
  p.drawEllipse(bc + QPointF(0, 4), 46, 46);
  QLinearGradient orange(bc.x(), bc.y() - 44, bc.x(), bc.y() + 44);
  orange.setColorAt(0, QColor(0xff, 0xb0, 0x3b));
  orange.setColorAt(1, QColor(0xf9, 0x73, 0x16));
  p.setBrush(orange);
  p.setPen(QPen(Qt::white, 6));
  p.drawEllipse(bc, 44, 44);
  QPen arrow(Qt::white, 9, Qt::SolidLine, Qt::RoundCap);
  p.setPen(arrow);
  p.setBrush(Qt::NoBrush);
  const QRectF ring(bc.x() - 22, bc.y() - 22, 44, 44);
  p.drawArc(ring, 30 * 16, 130 * 16);
  p.drawArc(ring, 210 * 16, 130 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  auto head = [&](double angleDeg) {
    const double a = angleDeg * M_PI / 180.0;
    const QPointF tip(bc.x() + 22 * std::cos(a), bc.y() - 22 * std::sin(a));
    // The arrow runs clockwise, so its head points along the clockwise tangent.
    const QPointF dir(std::sin(a), std::cos(a));
    const QPointF normal(-dir.y(), dir.x());
    QPolygonF tri;
    tri << tip + dir * 11 << tip - normal * 10 - dir * 2 << tip + normal * 10 - dir * 2;
    p.drawPolygon(tri);
  };
  head(30);
  head(210);
  p.restore();
}

void PaintLogo(QPainter& p, const QRectF& box) { PaintMark(p, box, true); }

QImage Icon(int size) {
  QImage image = NewImage(size, size);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (size >= 64) {
    PaintMark(p, QRectF(0, 0, size, size), true);
  } else {
    // Small sizes: drawn large and scaled down, which keeps the shapes crisp.
    QImage big = NewImage(256, 256);
    {
      QPainter bp(&big);
      bp.setRenderHint(QPainter::Antialiasing);
      PaintMark(bp, QRectF(0, 0, 256, 256), true);
    }
    p.drawImage(QRect(0, 0, size, size), big.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  }
  return image;
}

// --- about picture ---------------------------------------------------------------------

QImage AboutPicture() {
  QImage image = NewImage(500, 205, Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  // A soft wave of the band colours along the lower right; the lower left stays white
  // for the box's text.
  QPainterPath wave;
  wave.moveTo(500, 120);
  wave.cubicTo(440, 140, 400, 210, 300, 205);
  wave.lineTo(500, 205);
  wave.closeSubpath();
  QLinearGradient wg(300, 205, 500, 120);
  wg.setColorAt(0, QColor(0x5b, 0x6c, 0xff, 60));
  wg.setColorAt(1, QColor(0x8b, 0x3c, 0xf0, 200));
  p.setPen(Qt::NoPen);
  p.setBrush(wg);
  p.drawPath(wave);
  QPainterPath wave2;
  wave2.moveTo(500, 155);
  wave2.cubicTo(460, 165, 430, 205, 380, 205);
  wave2.lineTo(500, 205);
  wave2.closeSubpath();
  QLinearGradient og(380, 205, 500, 155);
  og.setColorAt(0, QColor(0xff, 0xb0, 0x3b, 80));
  og.setColorAt(1, QColor(0xf9, 0x73, 0x16, 220));
  p.setBrush(og);
  p.drawPath(wave2);

  PaintMark(p, QRectF(24, 18, 124, 124), true);

  QFont title = Font("DejaVu Sans", 50, QFont::Bold);
  title.setLetterSpacing(QFont::PercentageSpacing, 96);
  QPainterPath name;
  name.addText(QPointF(166, 80), title, QStringLiteral("Tarnwell"));
  QLinearGradient ng(166, 30, 440, 80);
  ng.setColorAt(0, kIndigo);
  ng.setColorAt(1, kViolet);
  p.setBrush(ng);
  p.drawPath(name);

  p.setPen(QColor(0x5d, 0x61, 0x7e));
  p.setFont(Font("DejaVu Sans", 16));
  p.drawText(QPointF(170, 110), QStringLiteral("Batch image converter"));

  // The formats it writes, as small chips.
  p.setFont(Font("DejaVu Sans", 10.5, QFont::DemiBold));
  double x = 170;
  for (const char* f : {"JPEG", "PNG", "GIF", "TIFF", "BMP", "TGA"}) {
    const QString label = QString::fromLatin1(f);
    const double w = p.fontMetrics().horizontalAdvance(label) + 14;
    const QRectF chip(x, 124, w, 19);
    p.setPen(QPen(QColor(0xc7, 0xcb, 0xf7), 1));
    p.setBrush(QColor(0xf1, 0xf2, 0xff));
    p.drawRoundedRect(chip, 9.5, 9.5);
    p.setPen(kIndigo);
    p.drawText(chip, Qt::AlignCenter, label);
    x += w + 5;
  }
  p.setPen(QPen(QColor(0xe3, 0xe5, 0xf2), 1));
  p.drawLine(QPointF(25, 152.5), QPointF(300, 152.5));
  return image.convertToFormat(QImage::Format_RGB32);
}

// --- tip bulb and menu icons -----------------------------------------------------------

void PaintBulb(QPainter& p, double s) {
  p.save();
  p.scale(s, s);
  p.setPen(Qt::NoPen);
  QRadialGradient glass(QPointF(11, 8), 12);
  glass.setColorAt(0, QColor(0xff, 0xf3, 0xb0));
  glass.setColorAt(0.6, QColor(0xff, 0xd1, 0x3a));
  glass.setColorAt(1, QColor(0xf5, 0x9e, 0x0b));
  QPainterPath bulb;
  bulb.addEllipse(QPointF(13, 10.5), 9.5, 9.5);
  QPainterPath neck;
  neck.moveTo(7.2, 16);
  neck.cubicTo(8.5, 18.5, 9, 20, 9, 22.5);
  neck.lineTo(17, 22.5);
  neck.cubicTo(17, 20, 17.5, 18.5, 18.8, 16);
  neck.closeSubpath();
  p.setBrush(glass);
  p.drawPath(bulb.united(neck));
  p.setPen(QPen(QColor(0xb4, 0x6a, 0x00), 0.9));
  p.setBrush(Qt::NoBrush);
  p.drawPath(bulb.united(neck));
  // Filament and glint.
  p.setPen(QPen(QColor(0xc2, 0x41, 0x0c), 1.0, Qt::SolidLine, Qt::RoundCap));
  p.drawPolyline(QPolygonF{QPointF(10.5, 17), QPointF(10.5, 12.5), QPointF(12, 10.5), QPointF(13, 12.5),
                           QPointF(14, 10.5), QPointF(15.5, 12.5), QPointF(15.5, 17)});
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xff, 0xfd, 0xe8));
  p.drawEllipse(QPointF(9.2, 6.8), 2.2, 3.0);
  // The screw base.
  QLinearGradient metal(8, 0, 18, 0);
  metal.setColorAt(0, QColor(0x8a, 0x90, 0xa2));
  metal.setColorAt(0.5, QColor(0xd5, 0xd9, 0xe3));
  metal.setColorAt(1, QColor(0x7a, 0x80, 0x92));
  p.setBrush(metal);
  p.drawRoundedRect(QRectF(8.6, 22.3, 8.8, 6.4), 1.6, 1.6);
  p.setPen(QPen(QColor(0x6b, 0x71, 0x84), 0.8));
  p.drawLine(QPointF(8.8, 24.4), QPointF(17.2, 24.4));
  p.drawLine(QPointF(8.8, 26.6), QPointF(17.2, 26.6));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x4b, 0x50, 0x60));
  p.drawRoundedRect(QRectF(10.8, 28.4, 4.4, 2.4), 1.2, 1.2);
  p.restore();
}

// The tip bulb on a white ground: the dialog floods the white from the top-left pixel
// with its shadow colour, so the edge pixels are blended over a mid grey, never over
// white, and leave no light fringe.
QImage TipBulb() {
  QImage art = NewImage(26, 32);
  {
    QPainter p(&art);
    p.setRenderHint(QPainter::Antialiasing);
    PaintBulb(p, 1.0);
  }
  QImage out(26, 32, QImage::Format_RGB32);
  out.fill(Qt::white);
  const QImage src = art.convertToFormat(QImage::Format_ARGB32);
  const QColor grey(0xa0, 0xa0, 0xa0);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 26; ++x) {
      const QColor c = src.pixelColor(x, y);
      if (c.alpha() < 40) continue;
      const double a = c.alphaF();
      out.setPixelColor(x, y, QColor::fromRgbF(c.redF() * a + grey.redF() * (1 - a),
                                               c.greenF() * a + grey.greenF() * (1 - a),
                                               c.blueF() * a + grey.blueF() * (1 - a)));
    }
  return out;
}

QImage MenuIcon(const std::function<void(QPainter&)>& paint) {
  QImage image = NewImage(32, 32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  paint(p);
  return image;
}

void Disc(QPainter& p) {
  QLinearGradient g(0, 2, 0, 30);
  g.setColorAt(0, QColor(0x6d, 0x6a, 0xff));
  g.setColorAt(1, kIndigo);
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawEllipse(QRectF(2, 2, 28, 28));
  p.setPen(Qt::white);
}

// --- thumbnail placeholder ---------------------------------------------------------------

// "Loading.." in coloured letters on white, 64 x 56: the thumbnail view centres it in the
// frame of a thumbnail that is not made yet.
QImage LoadingArt() {
  QImage image = NewImage(64, 56, Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QFont font = Font("DejaVu Sans", 11, QFont::Bold);
  p.setFont(font);
  const QString word = QStringLiteral("Loading..");
  const QColor colours[] = {kIndigo, kViolet, kAccent, QColor(0x16, 0xa3, 0x4a), QColor(0x0e, 0x8f, 0xd6),
                            kIndigo, kViolet, kAccent, kAccent};
  const QFontMetricsF metrics(font);
  double x = (64 - metrics.horizontalAdvance(word)) / 2;
  const double baseline = 38;
  for (int i = 0; i < word.size(); ++i) {
    p.setPen(colours[i % 9]);
    p.drawText(QPointF(x, baseline), word.mid(i, 1));
    x += metrics.horizontalAdvance(word.mid(i, 1));
  }
  // A small picture above the word says what is coming.
  p.setPen(QPen(QColor(0xc7, 0xcb, 0xf7), 1.2));
  p.setBrush(QColor(0xf1, 0xf2, 0xff));
  p.drawRoundedRect(QRectF(22.5, 6.5, 19, 14), 2, 2);
  p.setPen(Qt::NoPen);
  p.setBrush(kAccent);
  p.drawEllipse(QPointF(36.5, 10.5), 2, 2);
  p.setBrush(kIndigo);
  p.drawPolygon(QPolygonF{QPointF(24, 19), QPointF(30, 12), QPointF(35, 19)});
  return image.convertToFormat(QImage::Format_RGB32);
}

// --- watermark alignment and font icons --------------------------------------------------

// 16 x 16: two arrows pointing at a bar along the top edge; the other edges are this
// picture turned by a quarter turn at a time.
QImage AlignIcon(int quarterTurns) {
  QImage image = NewImage(16, 16);
  QPainter p(&image);
  p.translate(8, 8);
  p.rotate(90.0 * quarterTurns);
  p.translate(-8, -8);
  p.fillRect(QRect(1, 1, 14, 2), kIndigo);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(kInk);
  for (double cx : {4.5, 11.5}) {
    p.drawPolygon(QPolygonF{QPointF(cx, 4), QPointF(cx + 3.5, 8.5), QPointF(cx - 3.5, 8.5)});
    p.drawRect(QRectF(cx - 1, 8.5, 2, 6));
  }
  return image;
}

// 16 x 16: a letter A for the font button.
QImage FontIcon() {
  QImage image = NewImage(16, 16);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(Font("DejaVu Serif", 15, QFont::Bold));
  p.setPen(kInk);
  p.drawText(QRectF(0, 0, 16, 16), Qt::AlignCenter, QStringLiteral("A"));
  return image;
}

// 317 x 396, 8-bit palette: the Watermark dialog's sample photo. A lake under mountains
// at dusk, drawn with soft gradients and a little grain so that it reads as a photograph,
// then reduced to 256 colours by the converter's own quantizer.
QImage SamplePhoto() {
  constexpr int w = 317, h = 396;
  QImage image = NewImage(w, h, Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const int horizon = 232;
  QLinearGradient sky(0, 0, 0, horizon);
  sky.setColorAt(0.0, QColor(0x2b, 0x4c, 0x8c));
  sky.setColorAt(0.55, QColor(0xc7, 0x8f, 0xa8));
  sky.setColorAt(1.0, QColor(0xf6, 0xc2, 0x7a));
  p.fillRect(QRect(0, 0, w, horizon), sky);
  QRadialGradient sun(QPointF(212, 176), 70);
  sun.setColorAt(0.0, QColor(255, 246, 214, 255));
  sun.setColorAt(0.18, QColor(255, 230, 170, 230));
  sun.setColorAt(1.0, QColor(255, 200, 120, 0));
  p.fillRect(QRect(0, 0, w, horizon), sun);
  // Three ranges of mountains, farther ones paler.
  const QColor ranges[] = {QColor(0x8a, 0x74, 0x9a), QColor(0x5b, 0x4d, 0x78), QColor(0x2f, 0x3a, 0x4f)};
  for (int r = 0; r < 3; ++r) {
    QPainterPath ridge;
    ridge.moveTo(0, horizon);
    for (int x = 0; x <= w; x += 4) {
      const double y = horizon - 40 - 25 * r + 30 * std::sin(x * (0.021 + 0.009 * r) + r * 1.7) +
                       12 * std::sin(x * (0.083 + 0.02 * r) + r) + 5 * std::sin(x * 0.31 + r * 2.3);
      ridge.lineTo(x, r == 2 ? y + 45 : y + 10 * r);
    }
    ridge.lineTo(w, horizon);
    ridge.closeSubpath();
    p.fillPath(ridge, ranges[r]);
  }
  // The lake: the sky mirrored and darkened, with ripples.
  QImage upper = image.copy(0, horizon - (h - horizon), w, h - horizon).mirrored(false, true);
  p.drawImage(0, horizon, upper);
  p.fillRect(QRect(0, horizon, w, h - horizon), QColor(10, 30, 60, 110));
  p.setPen(QPen(QColor(255, 236, 200, 90), 1));
  for (int y = horizon + 4; y < h; y += 5)
    for (int x = (y * 37) % 23; x < w; x += 31 + (y % 17)) p.drawLine(x, y, x + 6 + (x + y) % 14, y);
  // A dark shore with pines in the foreground.
  QPainterPath shore;
  shore.moveTo(0, h);
  shore.lineTo(0, 330);
  shore.cubicTo(70, 318, 120, 352, 170, 372);
  shore.cubicTo(210, 388, 260, 392, w, 396);
  shore.lineTo(w, h);
  shore.closeSubpath();
  p.fillPath(shore, QColor(0x1c, 0x24, 0x1c));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x14, 0x1d, 0x17));
  for (auto [x, base, height] : {std::tuple{18.0, 334.0, 120.0}, {46.0, 328.0, 92.0}, {74.0, 336.0, 70.0}, {103.0, 346.0, 58.0}}) {
    for (int tier = 0; tier < 5; ++tier) {
      const double top = base - height + tier * height / 6, bottom = top + height / 3, half = 6 + tier * 4.5;
      p.drawPolygon(QPolygonF{QPointF(x, top), QPointF(x + half, bottom), QPointF(x - half, bottom)});
    }
    p.drawRect(QRectF(x - 1.5, base - 8, 3, 12));
  }
  p.end();
  // Grain, as a sensor leaves it.
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int n = int(seed >> 28) - 8;
      auto grain = [n](int c) { return std::clamp(c + n / 2, 0, 255); };
      row[x] = qRgb(grain(qRed(row[x])), grain(qGreen(row[x])), grain(qBlue(row[x])));
    }
  }
  return image;
}

// Saves a picture as an 8-bit palette PNG through the converter's quantizer and encoder.
void SavePalettePng(const QImage& picture, const QString& name) {
  const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
  CKitImage image;
  if (!image.Create(uint32_t(rgb.width()), uint32_t(rgb.height()), 24)) {
    g_failed = true;
    return;
  }
  for (int y = 0; y < rgb.height(); ++y) {
    const auto* src = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
    uint8_t* dst = image.GetRow(uint32_t(y));
    for (int x = 0; x < rgb.width(); ++x) {
      dst[x * 3] = uint8_t(qBlue(src[x]));
      dst[x * 3 + 1] = uint8_t(qGreen(src[x]));
      dst[x * 3 + 2] = uint8_t(qRed(src[x]));
    }
  }
  COctreeQuantizer quantizer(256, 8);
  std::array<RGBQuad, 256> table{};
  const QString path = g_outDir + QLatin1Char('/') + name;
  if (!quantizer.InsertImage(image) || (quantizer.WritePalette(table.data()), !image.DecreaseBpp(8, true, table.data(), 256)) ||
      !image.Save(path.toStdString(), kTypePng)) {
    std::fprintf(stderr, "make_artwork: cannot write %s\n", qPrintable(path));
    g_failed = true;
    return;
  }
  std::printf("%s (%d x %d, 8-bit palette)\n", qPrintable(name), rgb.width(), rgb.height());
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarnwell-make-artwork RES_DIR\n");
    return 2;
  }
  g_outDir = QString::fromLocal8Bit(argv[1]);

  Save(TitleLeft(), QStringLiteral("skin/title-left.png"));
  Save(TitlePiece(179), QStringLiteral("skin/title-middle.png"));
  Save(TitleRight(), QStringLiteral("skin/title-right.png"));
  Save(FootLeft(), QStringLiteral("skin/bottom-left.png"));
  Save(FootPiece(179), QStringLiteral("skin/bottom-middle.png"));
  Save(FootRight(), QStringLiteral("skin/bottom-right.png"));
  Save(BodyPattern(), QStringLiteral("skin/body-pattern.png"));
  Save(ButtonFace(false), QStringLiteral("skin/button.png"));
  Save(ButtonFace(true), QStringLiteral("skin/button-hover.png"));
  Save(HelpLink(), QStringLiteral("skin/link-help.png"));
  Save(WebLink(), QStringLiteral("skin/link-web.png"));
  for (int size : {16, 24, 32, 48, 64, 128, 256}) Save(Icon(size), QStringLiteral("icons/tarnwell-%1.png").arg(size));
  Save(Icon(64), QStringLiteral("help/icon.png"));
  Save(AboutPicture(), QStringLiteral("about.png"));
  Save(TipBulb(), QStringLiteral("tip-bulb.png"));
  Save(LoadingArt(), QStringLiteral("loading.png"));
  Save(MenuIcon([](QPainter& p) {
         Disc(p);
         p.setFont(Font("DejaVu Sans", 20, QFont::Black));
         p.drawText(QRectF(2, 2, 28, 28), Qt::AlignCenter, QStringLiteral("?"));
       }),
       QStringLiteral("menu-help.png"));
  Save(MenuIcon([](QPainter& p) {
         p.translate(3, 0);
         PaintBulb(p, 1.0);
       }),
       QStringLiteral("menu-tip.png"));
  Save(MenuIcon([](QPainter& p) {
         Disc(p);
         p.setFont(Font("DejaVu Serif", 21, QFont::Bold));
         p.drawText(QRectF(2, 2, 28, 28), Qt::AlignCenter, QStringLiteral("i"));
       }),
       QStringLiteral("menu-about.png"));
  Save(AlignIcon(0), QStringLiteral("align-top.png"));
  Save(AlignIcon(1), QStringLiteral("align-right.png"));
  Save(AlignIcon(2), QStringLiteral("align-bottom.png"));
  Save(AlignIcon(3), QStringLiteral("align-left.png"));
  Save(FontIcon(), QStringLiteral("font.png"));
  SavePalettePng(SamplePhoto(), QStringLiteral("sample-photo.png"));
  return g_failed ? 1 : 0;
}
