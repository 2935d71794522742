/*
 * Turns window-template measures into pixels. A font is chosen first and shrunk if the screen is
 * small, then a DialogUnits built from it measures the font once and scales every coordinate from
 * that. Label mnemonics are paired separately, purely by the order in which controls are fed in.
 */
#include "controls/DialogUnits.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QWidget>

#include <algorithm>

QFont DialogFont() {
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(11);
  return font;
}

QFont DialogFontFitting(int width, int height, const QWidget* on) {
  QFont font = DialogFont();
  const QScreen* screen = on && on->screen() ? on->screen() : QGuiApplication::primaryScreen();
  if (!screen) return font;
  // A window frame and its caption.
  constexpr int kFrame = 48;
  const QSize room = screen->availableGeometry().size() - QSize(kFrame / 2, kFrame);
  // Tries 11, 10, 9, then 8 pixels and stops at the first that fits; if none does, 8 is kept.
  for (int px = font.pixelSize(); px > 7; --px) {
    font.setPixelSize(px);
    const DialogUnits du(font);
    if (du.X(width) <= room.width() && du.Y(height) <= room.height()) break;
  }
  return font;
}

namespace {

// a * b / c rounded to nearest, as dialog-unit conversion rounds.
int MulDivRound(int a, int b, int c) {
  const long long p = static_cast<long long>(a) * b;
  // Division truncates towards zero, so half of c is added away from zero: 30 / 4 gives 8 and -30
  // / 4 gives -8.
  return static_cast<int>(p >= 0 ? (p + c / 2) / c : (p - c / 2) / c);
}

}  // namespace

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetrics fm(font);
  // The average width of the 52 letters, rounded the way the templates' own system
  // computes it.
  const int letters = fm.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  baseX_ = std::max(1, (letters / 26 + 1) / 2);
  baseY_ = std::max(1, fm.height());
}

int DialogUnits::X(int units) const { return MulDivRound(units, baseX_, 4); }
int DialogUnits::Y(int units) const { return MulDivRound(units, baseY_, 8); }

QRect DialogUnits::Rect(int x, int y, int w, int h) const {
  const int left = X(x), top = Y(y);
  // With baseX 6, x = 1 and w = 1 give edges 2 and 3, so width 1, though X(1) is 2; neighbours
  // thus meet without a gap.
  return QRect(left, top, X(x + w) - left, Y(y + h) - top);
}

void MnemonicBuddies::Add(QWidget* control) {
  if (auto* label = qobject_cast<QLabel*>(control); label && label->text().contains(QLatin1Char('&'))) {
    pending_ = label;
  } else if (pending_) {
    pending_->setBuddy(control);
    pending_ = nullptr;
  }
}
