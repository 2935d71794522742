/*
 * Paints buttons onto an owner window and hands each press to a hidden child button or, for three
 * system command ids, to the window itself. The child is looked up by object name whenever it is
 * needed, so its enabled state is read live. The mouse arrives from the owner through track and
 * click, the keyboard through an invisible focus child or a shortcut, and all of these end in
 * press. Hover picks the image, and focus adds a ring.
 */
#include "controls/SkinButton.h"

#include <QAbstractButton>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QShortcut>
#include <QStringList>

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

// The keyboard's hold on a painted button: an invisible child of the owner over the
// button, in the Tab chain while the button's control is enabled. It paints nothing (the
// owner paints the ring) and lets the mouse through to the owner.
class SkinFocusProxy final : public QWidget {
 public:
  SkinFocusProxy(CSkinButton* button, QWidget* owner, QWidget* control) : QWidget(owner), button_(button) {
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName(QStringLiteral("focus%1").arg(button->commandId()));
    setGeometry(button->rect());
    if (control) {
      control_ = control;
      // A hidden control still receives EnabledChange, so watching it keeps this proxy's enabled
      // state, and with it the Tab chain, in step.
      control->installEventFilter(this);
      setEnabled(control->isEnabledTo(owner));
    }
    show();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Disabling the owner sends this event too. Measuring only up to the owner leaves the proxy's
    // own flag set then, so it comes back together with the owner.
    if (watched == control_ && event->type() == QEvent::EnabledChange) setEnabled(control_->isEnabledTo(parentWidget()));
    return false;
  }
  void focusInEvent(QFocusEvent*) override { Repaint(); }
  void focusOutEvent(QFocusEvent*) override { Repaint(); }
  void keyPressEvent(QKeyEvent* event) override {
    const int key = event->key();
    // Repeats of a held Space fall through to QWidget, so holding it presses once; a held Return
    // presses again at each repeat.
    if (event->modifiers() == Qt::NoModifier &&
        ((key == Qt::Key_Space && !event->isAutoRepeat()) || key == Qt::Key_Return || key == Qt::Key_Enter)) {
      button_->press();
      return;
    }
    QWidget::keyPressEvent(event);
  }

 private:
  void Repaint() {
    if (parentWidget()) parentWidget()->update(button_->rect().adjusted(-5, -5, 5, 5));
  }

  CSkinButton* button_;
  QPointer<QWidget> control_;
};

}  // namespace

QFont CSkinButton::PlainFont() { return SkinFont(false); }
QFont CSkinButton::UnderlinedFont() { return SkinFont(true); }

CSkinButton::CSkinButton(QWidget* owner, int commandId, const QRect& rect)
    : owner_(owner), commandId_(commandId), rect_(rect) {
  // Geometry and caption are copied once. Later moves or renames of the control do not reach this
  // button; setRect is the way to move it.
  if (QWidget* c = control()) {
    rect_ = c->geometry();
    if (auto* button = qobject_cast<QAbstractButton*>(c)) caption_ = button->text().left(kMaxCaption);
    c->hide();
  }
}

CSkinButton::~CSkinButton() {
  // If the owner died first, it has deleted these children and the pointers read null, so delete
  // does nothing. While it lives they must go here, because both keep a raw pointer to this
  // button.
  delete focus_.data();
  delete shortcutObject_.data();
}

QWidget* CSkinButton::control() const {
  if (!owner_) return nullptr;
  // Searches direct children only, so a nested widget with the same name is not taken. The result
  // is null for a plain hot area.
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
  // A reference, not a copy: the scaled result below replaces the member, and normalImage or
  // hoverImage returns it from then on.
  QImage& image = hover_ ? hoverImage_ : normal_;
  if (image.isNull()) return;
  // Scale the stored image itself, so that it is resampled once and not at every paint.
  if (image.size() != rect_.size())
    image = image.scaled(rect_.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  painter.drawImage(rect_.topLeft(), image);
  painter.setFont(hover_ ? UnderlinedFont() : PlainFont());
  painter.setPen(disabled() ? QColor(120, 120, 120) : QColor(Qt::black));
  painter.drawText(rect_, Qt::AlignCenter | kTextFlags, caption_);
  // Inside the face's rounded edge, in the blue of the window's bands.
  if (hasFocus()) drawFocusRing(painter, rect_.adjusted(6, 4, -6, -4), QColor(40, 32, 150));
}

void CSkinButton::drawFocusRing(QPainter& painter, const QRect& r, const QColor& colour) {
  painter.save();
  QPen pen(colour, 1, Qt::DotLine);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.setRenderHint(QPainter::Antialiasing, false);
  // A one-pixel outline covers one pixel more than the rectangle's width and height, so both
  // shrink by one to stay within r.
  painter.drawRoundedRect(r.adjusted(0, 0, -1, -1), 3, 3);
  painter.restore();
}

bool CSkinButton::track(int x, int y) {
  if (disabled()) return false;
  const bool inside = rect_.contains(x, y);
  if (inside && owner_) owner_->setCursor(Qt::PointingHandCursor);
  // Repaints only when the hover state flips, so moves within the button cost nothing. The area
  // reaches 5 pixels past the edge, as it does on focus changes.
  if (inside != hover_) {
    hover_ = inside;
    if (owner_) owner_->update(rect_.adjusted(-5, -5, 5, 5));
  }
  return inside;
}

void CSkinButton::click(int x, int y) {
  if (!rect_.contains(x, y) || !owner_ || disabled()) return;
  owner_->setCursor(Qt::PointingHandCursor);
  press();
}

void CSkinButton::press() {
  // The owner is checked on its own because disabled() ignores the owner's state.
  if (!owner_ || !owner_->isEnabled() || disabled()) return;
  switch (commandId_) {
    case kScMinimize: owner_->showMinimized(); return;
    case kScMaximize: owner_->showMaximized(); return;
    case kScClose: owner_->close(); return;
    default: break;
  }
  // QAbstractButton::click also works on a hidden button, so handlers connected to the control run
  // as for a real click.
  if (auto* button = qobject_cast<QAbstractButton*>(control())) button->click();
}

void CSkinButton::SetFocusable() {
  // A second call changes nothing. New widgets join the end of Qt's focus chain, so the order of
  // these calls sets the Tab order unless it is rearranged later.
  if (focus_ || !owner_) return;
  focus_ = new SkinFocusProxy(this, owner_, control());
  focus_->setToolTip(toolTip());
}

QWidget* CSkinButton::focusWidget() const { return focus_; }

void CSkinButton::setRect(const QRect& rect) {
  rect_ = rect;
  if (focus_) focus_->setGeometry(rect);
}

bool CSkinButton::hasFocus() const { return focus_ && focus_->hasFocus(); }

void CSkinButton::SetShortcut(const QKeySequence& key, const QString& note) {
  if (!owner_) return;
  key_ = key;
  keyNote_ = note;
  // The old shortcut must go first: two with the same key in one window are ambiguous, and Qt then
  // does not emit activated for either.
  delete shortcutObject_.data();
  shortcutObject_ = new QShortcut(key, owner_);
  QObject::connect(shortcutObject_, &QShortcut::activated, shortcutObject_, [this] { press(); });
  // SetFocusable reads the tooltip itself, so the two calls may come in either order.
  if (focus_) focus_->setToolTip(toolTip());
}

QString CSkinButton::toolTip() const {
  QString text = caption_;
  text.remove(QLatin1Char('&'));
  QStringList keys;
  if (!key_.isEmpty()) keys << key_.toString(QKeySequence::NativeText);
  if (!keyNote_.isEmpty()) keys << keyNote_;
  // A caption "&Add" with Alt+D and the note "Delete in the list" gives "Add (Alt+D, Delete in the
  // list)".
  return keys.isEmpty() ? text : QStringLiteral("%1 (%2)").arg(text, keys.join(QStringLiteral(", ")));
}

void CSkinLinkButton::draw(QPainter& painter) {
  const QImage& image = hover_ ? hoverImage_ : normal_;
  if (image.isNull()) return;
  painter.drawImage(rect_.topLeft(), image);
  QRect text = rect_;
  // Leaves a gap of half the image width: a 16-pixel image puts the text 24 pixels from the left
  // edge. setLeft keeps the right edge, so the text area narrows.
  text.setLeft(rect_.left() + image.width() * 3 / 2);
  painter.setFont(UnderlinedFont());
  painter.setPen(hover_ ? QColor(255, 125, 125) : QColor(Qt::white));
  painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | kTextFlags, caption_);
  if (hasFocus()) {
    // The ring follows the measured caption, since the text may be much shorter than the button's
    // rectangle.
    const QRect used = painter.boundingRect(text, Qt::AlignLeft | Qt::AlignVCenter | kTextFlags, caption_);
    drawFocusRing(painter, used.adjusted(-2, -1, 2, 1), QColor(Qt::white));
  }
}
