#include "controls/ColorPickerButton.h"

#include <fontconfig/fontconfig.h>

#include <QApplication>
#include <QColorDialog>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <algorithm>

namespace {

constexpr QRgb kStripGrey = qRgb(192, 192, 192);
// Rows 0..119 of the window (the border row and the 12 cell rows) hold the cells; the
// status strip is below.
constexpr int kCellAreaBottom = 120;
// Status strip pieces, in client coordinates.
constexpr QRect kSampleFrame(4, 124, 36, 19);
constexpr QRect kSample(5, 125, 34, 17);
constexpr QPoint kStatusText(80, 127);
constexpr QRect kStatusPart(0, 120, 149, 24);  // repainted when the current colour changes
constexpr QRect kMoreColors(167, 126, 16, 16);

// The pipette, 16 x 16, as two planes (most significant bit leftmost): mask 1 with image
// 0 is transparent, mask 0 shows the image bit (0 black, 1 white).
constexpr uint16_t kEyedropperMask[16] = {0xFFF1, 0xFFE0, 0xFFC0, 0xFF00, 0xFF81, 0xFF03, 0xFE07, 0xFC17,
                                          0xF83F, 0xF07F, 0xE0FF, 0xC1FF, 0x83FF, 0x87FF, 0x0FFF, 0x3FFF};
constexpr uint16_t kEyedropperImage[16] = {0x0000, 0x000C, 0x0008, 0x0010, 0x0000, 0x0040, 0x00E0, 0x01C0,
                                           0x0380, 0x0700, 0x0E00, 0x1C00, 0x3800, 0x3000, 0x4000, 0x0000};

// The single open palette: it is a popup holding the pointer, so a second cannot open.
QPointer<CColorPalette> g_palette;

void HLine(QPainter& p, int x0, int x1, int y, const QColor& c) { p.fillRect(x0, y, x1 - x0 + 1, 1, c); }
void VLine(QPainter& p, int x, int y0, int y1, const QColor& c) { p.fillRect(x, y0, 1, y1 - y0 + 1, c); }

// The more-colours button: flat grey with a one-pixel edge that sinks when pressed, and
// three overlapping colour squares.
class CMoreColorsButton : public QPushButton {
 public:
  explicit CMoreColorsButton(QWidget* parent) : QPushButton(parent) {
    setObjectName(QStringLiteral("100"));
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    setToolTip(QStringLiteral("More Colors..."));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QColor light = Qt::white, dark = Qt::black;
    const bool down = isDown();
    p.fillRect(rect(), QColor(kStripGrey));
    const int w = width(), h = height();
    HLine(p, 0, w - 1, 0, down ? dark : light);
    VLine(p, 0, 0, h - 1, down ? dark : light);
    HLine(p, 0, w - 1, h - 1, down ? light : dark);
    VLine(p, w - 1, 0, h - 1, down ? light : dark);
    const int shift = down ? 1 : 0;
    const QColor frame = palette().color(QPalette::Shadow);
    const struct {
      int at;
      QColor fill;
    } squares[] = {{3, QColor(255, 0, 0)}, {5, QColor(0, 255, 0)}, {7, QColor(255, 255, 0)}};
    for (const auto& s : squares) {
      const QRect r(s.at + shift, s.at + shift, 5, 5);
      p.fillRect(r, frame);
      p.fillRect(r.adjusted(1, 1, -1, -1), s.fill);
    }
  }
};

}  // namespace

QColor ColorFromRef(uint32_t c) { return QColor(int(c & 0xFF), int(c >> 8 & 0xFF), int(c >> 16 & 0xFF)); }

uint32_t RefFromColor(const QColor& colour) {
  const QRgb rgb = colour.rgb();
  return uint32_t(qRed(rgb)) | uint32_t(qGreen(rgb)) << 8 | uint32_t(qBlue(rgb)) << 16;
}

QString ColorHexText(uint32_t c) {
  return QStringLiteral("#%1%2%3")
      .arg(c & 0xFF, 2, 16, QLatin1Char('0'))
      .arg(c >> 8 & 0xFF, 2, 16, QLatin1Char('0'))
      .arg(c >> 16 & 0xFF, 2, 16, QLatin1Char('0'))
      .toUpper();
}

QPoint PalettePosition(const QRect& button, const QRect& screen) {
  const int buttonBottom = button.y() + button.height();  // first row below the button
  int left = button.x();
  int top = buttonBottom - 1;
  const int screenRight = screen.x() + screen.width();
  const int screenBottom = screen.y() + screen.height();
  if (left > screenRight - kPaletteWidth)
    left = screenRight - kPaletteWidth;
  else if (left < screen.x())
    left = screen.x();
  if (top > screenBottom - kPaletteHeight) top = buttonBottom - 1 - kPaletteHeight;
  return {left, top};
}

QImage EyedropperImage(QSize size) {
  if (size.width() < 16 || size.width() > 99 || size.height() < 16 || size.height() > 99) return {};
  QImage image(size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const int bit = 15 - x;
      if (kEyedropperMask[y] >> bit & 1) continue;  // transparent
      image.setPixel(x, y, (kEyedropperImage[y] >> bit & 1) ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    }
  }
  return image;
}

QSize SystemCursorSize() {
  // Xcursor's size setting where the desktop exports it; the X default otherwise.
  static const QSize size = [] {
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("XCURSOR_SIZE", &ok);
    return ok && n > 0 ? QSize(n, n) : QSize(32, 32);
  }();
  return size;
}

QString StatusFontFamily() {
  static const QString family = [] {
    QString found;
    if (FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=zh-cn"))) {
      FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
      FcDefaultSubstitute(pattern);
      FcResult result = FcResultNoMatch;
      if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
        // The best match may still lack Chinese (no such face installed): then the
        // default face serves, as it would have anyway.
        FcLangSet* langs = nullptr;
        FcChar8* name = nullptr;
        if (FcPatternGetLangSet(match, FC_LANG, 0, &langs) == FcResultMatch &&
            FcLangSetHasLang(langs, reinterpret_cast<const FcChar8*>("zh-cn")) != FcLangDifferentLang &&
            FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch)
          found = QString::fromUtf8(reinterpret_cast<const char*>(name));
        FcPatternDestroy(match);
      }
      FcPatternDestroy(pattern);
    }
    return found.isEmpty() ? QFontDatabase::systemFont(QFontDatabase::GeneralFont).family() : found;
  }();
  return family;
}

// ---- The button ----

CColorPickerButton::CColorPickerButton(QWidget* parent) : QPushButton(parent) {
  color_ = RefFromColor(palette().color(QPalette::Button));
  // Enter in a dialog must not "click" the colour: clicked() means a new colour here.
  setAutoDefault(false);
  setDefault(false);
  const QImage cursor = EyedropperImage(SystemCursorSize());
  if (!cursor.isNull())
    eyedropper_ = QCursor(QPixmap::fromImage(cursor), kEyedropperHotSpot.x(), kEyedropperHotSpot.y());
}

CColorPickerButton::~CColorPickerButton() = default;

uint32_t CColorPickerButton::GetColor() const { return color_; }

void CColorPickerButton::SetColor(uint32_t colorref) {
  color_ = colorref & 0x00FFFFFF;
  update();
}

CColorPalette* CColorPickerButton::paletteWindow() const {
  return g_palette && g_palette->owner_ == this ? g_palette.data() : nullptr;
}

void CColorPickerButton::OpenPalette() {
  if (g_palette) return;
  auto* palette = new CColorPalette(this);
  const QScreen* screen = this->screen();
  const QRect global(mapToGlobal(QPoint(0, 0)), size());
  palette->move(PalettePosition(global, screen ? screen->geometry() : QRect(global.topLeft(), QSize(1 << 20, 1 << 20))));
  palette->SetStartColor(color_);
  g_palette = palette;
  palette->show();
  update();  // the face loses its frame while open
}

void CColorPickerButton::ClosePalette() {
  if (CColorPalette* open = paletteWindow()) {
    open->finished_ = true;
    open->hide();
    open->deleteLater();  // we may be inside one of its event handlers
    g_palette = nullptr;
  }
  update();
}

void CColorPickerButton::PaletteFinished(std::optional<uint32_t> picked) {
  ClosePalette();
  if (picked) Choose(*picked);
}

void CColorPickerButton::MoreColors() {
  ClosePalette();
  if (const auto chosen = AskFullColor()) Choose(*chosen);
}

void CColorPickerButton::Choose(uint32_t colorref) {
  colorref &= 0x00FFFFFF;
  if (colorref == color_) return;
  SetColor(colorref);
  emit clicked(false);
}

std::optional<uint32_t> CColorPickerButton::AskFullColor() {
  QColorDialog dialog(this);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return RefFromColor(dialog.selectedColor());
}

QCursor CColorPickerButton::PointerFor(bool arrow) const {
  if (!arrow && isPaletteOpen() && eyedropper_) return *eyedropper_;
  return QCursor(Qt::ArrowCursor);
}

void CColorPickerButton::mousePressEvent(QMouseEvent* event) {
  // The press only opens the palette; the push button's own click machinery stays out,
  // so that clicked() keeps its meaning.
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  setFocus(Qt::MouseFocusReason);
  OpenPalette();
  if (CColorPalette* open = paletteWindow()) open->OwnerPressed(event->globalPosition().toPoint());
}

void CColorPickerButton::mouseReleaseEvent(QMouseEvent* event) { QWidget::mouseReleaseEvent(event); }
void CColorPickerButton::mouseMoveEvent(QMouseEvent* event) { QWidget::mouseMoveEvent(event); }

void CColorPickerButton::keyPressEvent(QKeyEvent* event) {
  // Space (or Alt+Down, F4, as for a drop-down list) opens the palette for a pick by
  // clicking or by the arrow keys; Escape closes it again.
  const bool dropDown = event->key() == Qt::Key_F4 || (event->key() == Qt::Key_Down && event->modifiers() == Qt::AltModifier);
  if ((event->key() == Qt::Key_Space && !event->isAutoRepeat()) || dropDown) {
    OpenPalette();
    return;
  }
  QWidget::keyPressEvent(event);
}

void CColorPickerButton::keyReleaseEvent(QKeyEvent* event) { QWidget::keyReleaseEvent(event); }

void CColorPickerButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QColor face = QPushButton::palette().color(QPalette::Button);
  const QColor shadow = QPushButton::palette().color(QPalette::Shadow);
  const QColor white = Qt::white;
  const int w = width(), h = height();
  p.fillRect(rect(), face);
  if (!isPaletteOpen()) {
    HLine(p, 0, w - 1, 0, white);
    VLine(p, 0, 0, h - 1, white);
    HLine(p, 0, w - 1, h - 1, shadow);
    VLine(p, w - 1, 0, h - 1, shadow);
    // the button-face ring inside is the fill already
  }
  const QRect swatch(3, 3, w - 6, h - 6);
  if (swatch.isEmpty()) return;
  // A disabled button shows its colour faded into the face, and a grey triangle.
  const bool enabled = isEnabled();
  QColor colour = ColorFromRef(color_);
  if (!enabled)
    colour = QColor((colour.red() + 2 * face.red()) / 3, (colour.green() + 2 * face.green()) / 3,
                    (colour.blue() + 2 * face.blue()) / 3);
  const QColor mark = enabled ? QColor(Qt::black) : shadow;
  p.fillRect(swatch, colour);
  // L, T: one left of and above the swatch; R, B: the first column and row past it.
  const int L = 2, T = 2, R = w - 3, B = h - 3;
  HLine(p, L + 1, R - 1, T, shadow);
  VLine(p, L, T, B - 1, shadow);
  HLine(p, L, R - 7, B, white);
  VLine(p, R - 6, B - 3, B, white);
  HLine(p, R - 6, R - 1, B - 4, white);
  VLine(p, R, T, B - 4, white);
  // The notch with its drop-down triangle.
  p.fillRect(QRect(QPoint(R - 5, B - 3), QPoint(R - 1, B - 1)), face);
  HLine(p, R - 4, R, B - 2, mark);
  HLine(p, R - 3, R - 1, B - 1, mark);
  HLine(p, R - 2, R - 2, B, mark);
  // The keyboard's focus: dots between the bevel and the swatch's frame.
  if (hasFocus() && !isPaletteOpen()) {
    for (int x = 1; x < w - 1; x += 2) {
      p.fillRect(x, 1, 1, 1, Qt::black);
      p.fillRect(x, h - 2, 1, 1, Qt::black);
    }
    for (int y = 3; y < h - 2; y += 2) {
      p.fillRect(1, y, 1, 1, Qt::black);
      p.fillRect(w - 2, y, 1, 1, Qt::black);
    }
  }
}

// ---- The palette ----

CColorPalette::CColorPalette(CColorPickerButton* owner) : QWidget(owner, Qt::Popup), owner_(owner) {
  setObjectName(QStringLiteral("ColorPalette"));
  setWindowTitle(QStringLiteral("Palatte"));  // the title as the program has always had it; a popup never shows it
  setFixedSize(kPaletteWidth, kPaletteHeight);
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
  current_ = start_ = RefFromColor(owner->QPushButton::palette().color(QPalette::Button));
  statusFont_ = QFont(StatusFontFamily());
  statusFont_.setPixelSize(12);
  statusFont_.setWeight(QFont::Normal);
  statusFont_.setStyleStrategy(QFont::NoAntialias);
  statusFont_.setFixedPitch(false);
  more_ = new CMoreColorsButton(this);
  more_->setGeometry(kMoreColors.translated(kClient));
  connect(more_, &QPushButton::clicked, this, [this] {
    finished_ = true;
    if (owner_) owner_->MoreColors();
  });
}

CColorPalette::~CColorPalette() = default;

CColorPalette* CColorPalette::Current() { return g_palette.data(); }

void CColorPalette::SetStartColor(uint32_t colorref) {
  start_ = current_ = colorref;
  update();
}

void CColorPalette::OwnerPressed(QPoint global) {
  pressPoint_ = global;
  pressedHere_ = false;
  moved_ = false;
  update(kSample.translated(kClient));
}

QRect CColorPalette::CellRect(int index) {
  const int n = index % kPaletteColumns, m = index / kPaletteColumns;
  return QRect(10 * n, 10 * m, 10, 10).translated(kClient);
}

int CColorPalette::CellAt(QPoint window) {
  const int u = window.x(), v = window.y();
  if (u <= 0 || v <= 0 || v >= kCellAreaBottom || u >= kPaletteWidth - 1) return -1;
  if (u % 10 == 0 || v % 10 == 0) return -1;  // a grid line
  return u / 10 + kPaletteColumns * (v / 10);
}

std::optional<uint32_t> CColorPalette::ScreenColorAt(QPoint global) const {
  QScreen* screen = QGuiApplication::screenAt(global);
  if (!screen) return std::nullopt;
  // Wayland lets no client read the screen; elsewhere the screen grab covers every
  // window, ours or not.
  if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
    const QPoint at = global - screen->geometry().topLeft();
    const QPixmap pixel = screen->grabWindow(0, at.x(), at.y(), 1, 1);
    if (!pixel.isNull()) return RefFromColor(pixel.toImage().pixelColor(0, 0));
  }
  // Our own windows we can always render.
  if (QWidget* under = QApplication::widgetAt(global)) {
    QWidget* top = under->window();
    const QPixmap pixel = top->grab(QRect(top->mapFromGlobal(global), QSize(1, 1)));
    if (!pixel.isNull()) return RefFromColor(pixel.toImage().pixelColor(0, 0));
  }
  return std::nullopt;
}

void CColorPalette::mousePressEvent(QMouseEvent* event) {
  // Not the base class: it would close the popup on a press outside it, where a click
  // picks the eyedropper's colour.
  if (event->button() != Qt::LeftButton) return;
  pressPoint_ = event->globalPosition().toPoint();
  pressedHere_ = true;
  moved_ = false;
  update(kSample.translated(kClient));
}

void CColorPalette::mouseMoveEvent(QMouseEvent* event) {
  const QPoint global = event->globalPosition().toPoint();
  const QPoint pos = event->position().toPoint();
  const auto want = [this](bool arrow) {
    if (owner_) setCursor(owner_->PointerFor(arrow));
  };
  if (global == pressPoint_) return want(false);
  moved_ = true;
  if (!QGuiApplication::screenAt(global)) return want(false);

  int cell = -1;
  bool arrow = false;
  if (!rect().contains(pos)) {
    if (const auto under = ScreenColorAt(global)) current_ = *under;
    update(kStatusPart.translated(kClient));
    // Leaving drops the hot cell, so that coming back to it takes its colour again.
  } else if (pos.y() < kCellAreaBottom) {
    // A grid line or the border (-1) keeps the colour of the cell just left.
    cell = CellAt(pos);
  } else {
    // The status strip stands for the colour the palette opened with.
    current_ = start_;
    update(kStatusPart.translated(kClient));
    arrow = true;
  }
  if (cell != hot_) {
    if (hot_ >= 0) update(CellRect(hot_));
    if (cell >= 0) {
      // The cell's own colour, not the screen's: the screen may dither or be covered.
      current_ = kPaletteColors[size_t(cell)];
      update(CellRect(cell));
    }
    update(kStatusPart.translated(kClient));
    hot_ = cell;
  }
  want(arrow);
}

void CColorPalette::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // A release reaching us over the more-colours button is one whose press it did not
  // see (a drag from the owner): stay open so that it can be clicked.
  if (childAt(event->position().toPoint()) == more_) return;
  const QPoint global = event->globalPosition().toPoint();
  // A release after motion picks; so does a click without motion on the palette or the
  // screen. The owner's own press and release without motion leave the palette open.
  if (moved_ || (pressedHere_ && global == pressPoint_)) Finish(current_);
}

void CColorPalette::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape: return Finish(std::nullopt);
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space: return Finish(current_);
    case Qt::Key_Left: return MoveHot(-1, 0);
    case Qt::Key_Right: return MoveHot(1, 0);
    case Qt::Key_Up: return MoveHot(0, -1);
    case Qt::Key_Down: return MoveHot(0, 1);
    default: break;
  }
  event->ignore();
}

void CColorPalette::MoveHot(int dx, int dy) {
  int cell = hot_;
  if (cell < 0) {
    // The first arrow starts from the cell of the colour the palette opened with, or
    // lands on the first cell when that colour is not one of the palette's.
    const auto* at = std::find(kPaletteColors.begin(), kPaletteColors.end(), start_);
    if (at == kPaletteColors.end()) {
      cell = 0;
      dx = dy = 0;
    } else {
      cell = int(at - kPaletteColors.begin());
    }
  }
  const int n = std::clamp(cell % kPaletteColumns + dx, 0, kPaletteColumns - 1);
  const int m = std::clamp(cell / kPaletteColumns + dy, 0, kPaletteRows - 1);
  cell = n + kPaletteColumns * m;
  if (hot_ >= 0) update(CellRect(hot_));
  hot_ = cell;
  current_ = kPaletteColors[size_t(cell)];
  update(CellRect(cell));
  update(kStatusPart.translated(kClient));
}

void CColorPalette::closeEvent(QCloseEvent* event) {
  // Qt closes popups itself when another window becomes active: a pick already pointed
  // at counts, as a release would.
  if (!finished_) Finish(moved_ ? std::optional<uint32_t>(current_) : std::nullopt);
  event->accept();
}

void CColorPalette::Finish(std::optional<uint32_t> picked) {
  if (finished_) return;
  finished_ = true;
  if (owner_) {
    owner_->PaletteFinished(picked);
  } else {
    hide();
    deleteLater();
  }
}

void CColorPalette::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The thin border of the window.
  p.fillRect(rect(), Qt::black);
  p.translate(kClient);
  const QRect client(0, 0, kPaletteWidth - 2, kPaletteHeight - 2);
  p.setClipRect(client);
  p.fillRect(client, Qt::white);
  for (int x = 9; x <= 179; x += 10) VLine(p, x, 0, 119, Qt::black);
  for (int y = 9; y <= 119; y += 10) HLine(p, 0, client.width() - 1, y, Qt::black);
  for (int i = 0; i < kPaletteCells; ++i) {
    const int n = i % kPaletteColumns, m = i / kPaletteColumns;
    p.fillRect(10 * n, 10 * m, 9, 9, ColorFromRef(kPaletteColors[size_t(i)]));
  }
  p.fillRect(QRect(0, 120, client.width(), client.height() - 120), QColor(kStripGrey));
  p.fillRect(kSampleFrame, Qt::black);
  p.fillRect(kSample, ColorFromRef(current_));
  p.setFont(statusFont_);
  p.setPen(Qt::black);
  p.drawText(QRect(kStatusText, QSize(80, 18)), Qt::AlignLeft | Qt::AlignTop, ColorHexText(current_));
  if (hot_ >= 0) {
    // A dotted focus ring over the hot cell's edge, drawn inverting as focus rings are.
    const QRect ring = CellRect(hot_).translated(-kClient).adjusted(0, 0, -1, -1);
    p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    const auto dot = [&p](int x, int y) {
      if ((x + y) % 2 == 0) p.fillRect(x, y, 1, 1, Qt::white);
    };
    for (int x = ring.left(); x <= ring.right(); ++x) {
      dot(x, ring.top());
      dot(x, ring.bottom());
    }
    for (int y = ring.top() + 1; y < ring.bottom(); ++y) {
      dot(ring.left(), y);
      dot(ring.right(), y);
    }
  }
}
