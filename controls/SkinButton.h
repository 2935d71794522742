// Painted buttons of the skinned main window.
//
// A CSkinButton stands in for one push button of its owner window. The push button stays
// a child of the owner, hidden, and keeps its command: the rest of the program enables,
// disables and connects to it as to any button, and the skin button follows it. The
// owner paints the skin buttons (draw) and feeds them its mouse input (track, click) in
// the owner's coordinates. A button whose command id has no child control is a plain hot
// area, used for the system commands of the caption.
//
// Keyboard: a focusable button (SetFocusable) takes a place in its owner's Tab chain as
// an invisible child over its rectangle that lets every mouse event through; while that
// child has the focus the button paints a focus ring, and Space or Return presses it. A
// shortcut (SetShortcut) presses it from anywhere in the owner's window and is named in
// its tooltip. Both follow the control: a disabled control is skipped by Tab and ignores
// its key.
//
// Threads: the user-interface thread only. The owner keeps the buttons and outlives
// none of them (a button notices an owner that is gone and then does nothing).
#pragma once

#include <QFont>
#include <QImage>
#include <QKeySequence>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

class QPainter;
class QShortcut;

// System commands a caption hot area may carry.
inline constexpr int kScMinimize = 0xF020;
inline constexpr int kScMaximize = 0xF030;
inline constexpr int kScClose = 0xF060;

class CSkinButton {
 public:
  // Takes the rectangle and caption (at most 100 characters) of the owner's child whose
  // objectName is the command id, and hides that child; without such a child the button
  // keeps `rect` and has no caption.
  CSkinButton(QWidget* owner, int commandId, const QRect& rect);
  virtual ~CSkinButton();
  CSkinButton(const CSkinButton&) = delete;
  CSkinButton& operator=(const CSkinButton&) = delete;

  // Either image may be null: a button without the image it needs paints nothing but
  // still hovers and clicks.
  void SetImages(const QImage& normal, const QImage& hover);

  virtual void draw(QPainter& painter);
  // Hover tracking for a point in the owner's coordinates; true when the point is over
  // the button. A disabled button answers false and keeps its state.
  virtual bool track(int x, int y);
  // Runs the command when the point is over an enabled button: a system command on the
  // owner (close, minimise, maximise), else a click of the hidden control.
  virtual void click(int x, int y);
  // Runs the command as a click on the button does; nothing while the button or its
  // owner is disabled.
  void press();

  // Gives the button its place in the owner's Tab chain (see the top of this file).
  void SetFocusable();
  // The child that holds the button's keyboard focus, or nullptr when not focusable.
  QWidget* focusWidget() const;
  bool hasFocus() const;
  // The key that presses the button in its owner's window; `note` names another way to
  // the command for the tooltip ("Delete in the list").
  void SetShortcut(const QKeySequence& key, const QString& note = {});
  const QKeySequence& shortcut() const { return key_; }
  // The caption, and the keys in brackets where the button has them: "Add (Alt+D)".
  QString toolTip() const;

  int commandId() const { return commandId_; }
  const QRect& rect() const { return rect_; }
  // Moves the button (and its focus widget) to rect.
  void setRect(const QRect& rect);
  const QString& caption() const { return caption_; }
  bool hover() const { return hover_; }
  void setHover(bool hover) { hover_ = hover; }
  // The owner's control with the command id and that control is disabled.
  bool disabled() const;
  const QImage& normalImage() const { return normal_; }
  const QImage& hoverImage() const { return hoverImage_; }

  static QFont PlainFont();
  static QFont UnderlinedFont();

 protected:
  QWidget* control() const;
  // The dotted ring of a focused button: `colour`, rounded, along `r`.
  static void drawFocusRing(QPainter& painter, const QRect& r, const QColor& colour);

  QPointer<QWidget> owner_;
  int commandId_;
  QRect rect_;
  QString caption_;
  QImage normal_;
  QImage hoverImage_;
  bool hover_ = false;
  QKeySequence key_;
  QString keyNote_;
  // Children of the owner, gone with it; deleted with the button while the owner lives.
  QPointer<QWidget> focus_;
  QPointer<QShortcut> shortcutObject_;
};

// The Help and Visit website links: the image at its own size, then the caption beside
// it, always underlined, white or light red under the pointer.
class CSkinLinkButton final : public CSkinButton {
 public:
  using CSkinButton::CSkinButton;
  void draw(QPainter& painter) override;
};
