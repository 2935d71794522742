// A flat push button that shows an icon, a caption or both on the button face.
//
// The face stays flat until the pointer is over it (a thin raised border) or it is held
// down (a thin sunken border; the picture moves by one pixel down and right). A button
// made as a check box keeps a pressed state of its own: a click toggles it and SetPressed
// sets it, and while it is on the face stays sunken, also under the pointer. The owner,
// not the button, makes a row of such buttons mutually exclusive. No focus rectangle is
// drawn; a disabled button greys its icon and etches its caption.
//
// Threads: the user-interface thread only.
#pragma once

#include <QPixmap>
#include <QPoint>
#include <QPushButton>
#include <QString>

class CIconButton : public QPushButton {
  Q_OBJECT

 public:
  enum class Kind {
    Push,         // an ordinary push button
    DefaultPush,  // the dialog's default button (Enter clicks it)
    CheckBox,     // keeps a pressed state
  };

  explicit CIconButton(Kind kind, QWidget* parent = nullptr);
  CIconButton(Kind kind, const QString& caption, QWidget* parent = nullptr);

  // Loads the picture at its own size (16 x 16 for the program's icons) and repaints; a
  // path that does not load clears the picture.
  void SetIconResource(const QString& path);
  void SetIconPixmap(const QPixmap& pixmap);
  const QPixmap& IconPixmap() const { return icon_; }

  // Only a check-box button keeps a pressed state; for a push button this does nothing.
  void SetPressed(bool on, bool repaint = true);
  bool Pressed() const { return isCheckBox_ && checked_; }

  bool IsCheckBox() const { return isCheckBox_; }
  bool Hover() const { return hover_; }

  // How far the picture moves while a push button is held down, and the gap before an
  // icon that precedes a caption.
  static constexpr QPoint kPressedOffset{1, 1};
  static constexpr int kMargin = 3;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void ClearHover();

  bool isCheckBox_;
  bool checked_ = false;
  bool hover_ = false;
  QPixmap icon_;
};
