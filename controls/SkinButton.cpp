/*
 * Paints buttons by hand on an owner window and passes their clicks on to hidden child controls or
 * to the window itself. The constructor copies geometry and caption from the child whose object
 * name is the command id; draw, track and click then work from that copy. The child is looked up
 * again at each use, so its enabled state is current, while later changes to its text or geometry
 * are not picked up.
 */
#include "controls/SkinButton.h"

#include <QAbstractButton>
#include <QPainter>

namespace {

// Captions are copied from their control up to this many characters.
constexpr int kMaxCaption = 100;

QFont SkinFont(bool underline) {
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(12);
  font.setWeight(QFont::ExtraBold);
  font.setUnderline(underline);
  return font;
}

constexpr int kTextFlags = Qt::TextSingleLine | Qt::TextShowMnemonic | Qt::TextDontClip;

}  // namespace

QFont CSkinButton::PlainFont() { return SkinFont(false); }
QFont CSkinButton::UnderlinedFont() { return SkinFont(true); }

CSkinButton::CSkinButton(QWidget* owner, int commandId, const QRect& rect)
    : owner_(owner), commandId_(commandId), rect_(rect) {
  if (QWidget* c = control()) {
    rect_ = c->geometry();
    if (auto* button = qobject_cast<QAbstractButton*>(c)) caption_ = button->text().left(kMaxCaption);
    c->hide();
  }
}

QWidget* CSkinButton::control() const {
  if (!owner_) return nullptr;
  return owner_->findChild<QWidget*>(QString::number(commandId_), Qt::FindDirectChildrenOnly);
}

bool CSkinButton::disabled() const {
  const QWidget* c = control();
  // The control's own state counts, not the owner's: while the whole window is disabled
  // its buttons still paint as they will be once it is enabled.
  return c && !c->isEnabledTo(owner_);
}

void CSkinButton::SetImages(const QImage& normal, const QImage& hover) {
  normal_ = normal;
  hoverImage_ = hover;
}

void CSkinButton::draw(QPainter& painter) {
  // Taken by reference so that the scaled copy replaces the stored image; a later size change
  // starts from that copy until SetImages supplies a new one.
  QImage& image = hover_ ? hoverImage_ : normal_;
  if (image.isNull()) return;
  // Scale the stored image itself, so that it is resampled once and not at every paint.
  if (image.size() != rect_.size())
    image = image.scaled(rect_.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  painter.drawImage(rect_.topLeft(), image);
  painter.setFont(hover_ ? UnderlinedFont() : PlainFont());
  painter.setPen(disabled() ? QColor(120, 120, 120) : QColor(Qt::black));
  painter.drawText(rect_, Qt::AlignCenter | kTextFlags, caption_);
}

bool CSkinButton::track(int x, int y) {
  if (disabled()) return false;
  const bool inside = rect_.contains(x, y);
  if (inside && owner_) owner_->setCursor(Qt::PointingHandCursor);
  if (inside != hover_) {
    hover_ = inside;
    // The repaint covers five pixels around the rectangle as well, since the caption is drawn with
    // TextDontClip and can reach past it.
    if (owner_) owner_->update(rect_.adjusted(-5, -5, 5, 5));
  }
  return inside;
}

void CSkinButton::click(int x, int y) {
  if (!rect_.contains(x, y) || !owner_ || disabled()) return;
  owner_->setCursor(Qt::PointingHandCursor);
  // System commands are matched first, so a child control carrying one of these ids is not
  // clicked.
  switch (commandId_) {
    case kScMinimize: owner_->showMinimized(); return;
    case kScMaximize: owner_->showMaximized(); return;
    case kScClose: owner_->close(); return;
    default: break;
  }
  if (auto* button = qobject_cast<QAbstractButton*>(control())) button->click();
}

void CSkinLinkButton::draw(QPainter& painter) {
  const QImage& image = hover_ ? hoverImage_ : normal_;
  if (image.isNull()) return;
  painter.drawImage(rect_.topLeft(), image);
  QRect text = rect_;
  // The caption starts one and a half image widths in: a 16-pixel image puts it 24 pixels from the
  // left edge.
  text.setLeft(rect_.left() + image.width() * 3 / 2);
  painter.setFont(UnderlinedFont());
  painter.setPen(hover_ ? QColor(255, 125, 125) : QColor(Qt::white));
  painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | kTextFlags, caption_);
}
