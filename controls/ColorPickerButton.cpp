/*
 * Shows a stored colour as a swatch on a push button and opens the colour dialog when a click
 * completes. Mouse and space-key releases go to the base class with signals blocked, then Choose
 * runs the dialog and emits clicked() only if the colour changed.
 */
#include "controls/ColorPickerButton.h"

#include <QColorDialog>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSignalBlocker>
#include <QPainter>

namespace {

// Red sits in the low byte, so 0x0000FF is pure red and 0xFF0000 pure blue.
QColor FromColorRef(uint32_t c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }
uint32_t ToColorRef(const QColor& c) {
  return uint32_t(c.red()) | (uint32_t(c.green()) << 8) | (uint32_t(c.blue()) << 16);
}

}  // namespace

CColorPickerButton::CColorPickerButton(QWidget* parent) : QPushButton(parent) {
  setAutoDefault(false);
}

uint32_t CColorPickerButton::GetColor() const { return color_; }

void CColorPickerButton::SetColor(uint32_t colorref) {
  color_ = colorref & 0x00FFFFFF;
  update();
}

void CColorPickerButton::paintEvent(QPaintEvent* event) {
  QPushButton::paintEvent(event);
  QPainter p(this);
  // drawRect reaches one pixel past the rectangle on the right and bottom, so the 5 there leaves
  // the same 4-pixel margin as on the other sides.
  const QRect swatch = rect().adjusted(4, 4, -5, -5);
  p.fillRect(swatch, isEnabled() ? FromColorRef(color_) : palette().color(QPalette::Disabled, QPalette::Button));
  p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
  p.drawRect(swatch);
}

void CColorPickerButton::Choose() {
  const QColor chosen = QColorDialog::getColor(FromColorRef(color_), this);
  if (!chosen.isValid() || ToColorRef(chosen) == color_) return;
  SetColor(ToColorRef(chosen));
  emit clicked();
}

// The button's own click opens the chooser; clicked() reaches the owner only for a change.
void CColorPickerButton::mouseReleaseEvent(QMouseEvent* event) {
  // Read before the base handler runs, because that handler releases the button and isDown() would
  // then be false.
  const bool choose = isDown() && hitButton(event->position().toPoint());
  {
    const QSignalBlocker quiet(this);
    QPushButton::mouseReleaseEvent(event);
  }
  if (choose) Choose();
}

void CColorPickerButton::keyReleaseEvent(QKeyEvent* event) {
  const bool choose = isDown() && event->key() == Qt::Key_Space && !event->isAutoRepeat();
  {
    const QSignalBlocker quiet(this);
    QPushButton::keyReleaseEvent(event);
  }
  if (choose) Choose();
}
