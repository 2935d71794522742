#include "controls/IconButton.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

CIconButton::CIconButton(Kind kind, QWidget* parent) : CIconButton(kind, QString(), parent) {}

CIconButton::CIconButton(Kind kind, const QString& caption, QWidget* parent)
    : QPushButton(caption, parent), isCheckBox_(kind == Kind::CheckBox) {
  // The pressed state is ours rather than QAbstractButton's checked state: that one
  // would also toggle on the keyboard and emit toggled() when the owner sets it, and a
  // push button here must never keep it.
  setDefault(kind == Kind::DefaultPush);
  setAutoDefault(kind == Kind::DefaultPush);
  setFlat(true);
  setMouseTracking(true);  // hover follows the pointer also in an inactive window
  // Connected first, so the owner's handlers already see the new state; covers the
  // mouse, the space key and click() alike.
  connect(this, &QAbstractButton::clicked, this, [this] { SetPressed(!checked_); });
}

void CIconButton::SetIconResource(const QString& path) { SetIconPixmap(QPixmap(path)); }

void CIconButton::SetIconPixmap(const QPixmap& pixmap) {
  icon_ = pixmap;
  update();
}

void CIconButton::SetPressed(bool on, bool repaint) {
  if (!isCheckBox_) return;
  checked_ = on;
  if (repaint) update();
}

void CIconButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QPalette& pal = palette();
  const QRect face = rect();
  const bool held = isDown();
  const bool pressed = held || (isCheckBox_ && checked_);

  p.fillRect(face, pal.color(QPalette::Button));

  if (pressed || hover_) {
    const QColor topLeft = pal.color(pressed ? QPalette::Dark : QPalette::Light);
    const QColor bottomRight = pal.color(pressed ? QPalette::Light : QPalette::Dark);
    const int r = face.right(), b = face.bottom();
    p.fillRect(QRect(0, 0, face.width(), 1), topLeft);
    p.fillRect(QRect(0, 0, 1, face.height()), topLeft);
    p.fillRect(QRect(0, b, face.width(), 1), bottomRight);
    p.fillRect(QRect(r, 0, 1, face.height()), bottomRight);
  }

  // A check-box button shows its state by the border alone; only a push button held
  // down moves its picture.
  const QPoint shift = (held && !isCheckBox_) ? kPressedOffset : QPoint();
  const QString caption = text();

  if (!icon_.isNull()) {
    const QSize size = icon_.deviceIndependentSize().toSize();
    const int y = (face.height() - size.height()) / 2;
    const int x = caption.isEmpty() ? (face.width() - size.width()) / 2 : kMargin;
    QPixmap shown = icon_;
    if (!isEnabled()) {
      QStyleOption option;
      option.initFrom(this);
      shown = style()->generatedIconPixmap(QIcon::Disabled, icon_, &option);
    }
    p.drawPixmap(QPoint(x, y) + shift, shown);
  }

  if (!caption.isEmpty()) {
    constexpr int flags = Qt::AlignCenter | Qt::TextWordWrap | Qt::TextShowMnemonic;
    const QRect block = p.fontMetrics().boundingRect(face, flags, caption);
    QRect at(QPoint(), block.size());
    at.moveCenter(face.center());
    at.translate(shift);
    if (isEnabled()) {
      p.setPen(pal.color(QPalette::ButtonText));
      p.drawText(at, flags, caption);
    } else {
      p.setPen(pal.color(QPalette::Light));
      p.drawText(at.translated(1, 1), flags, caption);
      p.setPen(pal.color(QPalette::Dark));
      p.drawText(at, flags, caption);
    }
  }
  // No focus rectangle: the face is the whole button.
}

void CIconButton::mouseMoveEvent(QMouseEvent* event) {
  if (!hover_ && isEnabled() && rect().contains(event->position().toPoint()) &&
      !(event->buttons() & Qt::LeftButton)) {
    hover_ = true;
    update();
  }
  QPushButton::mouseMoveEvent(event);
}

void CIconButton::ClearHover() {
  if (!hover_) return;
  hover_ = false;
  update();
}

void CIconButton::leaveEvent(QEvent* event) {
  ClearHover();
  QPushButton::leaveEvent(event);
}

void CIconButton::focusOutEvent(QFocusEvent* event) {
  ClearHover();
  QPushButton::focusOutEvent(event);
}

void CIconButton::changeEvent(QEvent* event) {
  switch (event->type()) {
    case QEvent::EnabledChange:
      // Qt moves the focus on to the next control itself when a focused widget is
      // disabled.
      if (!isEnabled()) ClearHover();
      break;
    case QEvent::ActivationChange:
      if (!isActiveWindow()) ClearHover();
      break;
    case QEvent::PaletteChange:
      update();
      break;
    default:
      break;
  }
  QPushButton::changeEvent(event);
}
