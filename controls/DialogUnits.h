// Dialog units: the layout measure of the window templates.
//
// A horizontal dialog unit is a quarter of the dialog font's average character width, a
// vertical one an eighth of its height. Every window places its controls at the
// template's dialog-unit rectangles through this one converter, so that layouts keep
// their proportions whatever font the desktop substitutes.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

// The templates' font, 8-point "MS Sans Serif", at the 96 dpi that dialog units assume
// (11 pixels). Where that face is missing the desktop's sans-serif face stands in.
QFont DialogFont();
// DialogFont, made smaller where a template of width x height dialog units in it would not
// fit the free area of the screen the widget is on (with room for a window frame), so that
// a dialog laid out in dialog units fits a small or scaled screen whole.
QFont DialogFontFitting(int width, int height, const QWidget* on);

// One control of a window's template table: its id, its kind (the window's own enum), its
// text and its place in dialog units. Each window converts its table through DialogUnits.
template <class Kind>
struct ControlTemplate {
  int id;  // 0: a control nothing refers to
  Kind kind;
  const char* text;
  int x, y, w, h;  // dialog units
};

class QLabel;
class QWidget;

// Template order gives a label's mnemonic ("&Width:") its control: feed every control of
// a template to Add in order, and each label with a mnemonic moves the focus to the
// control after it.
class MnemonicBuddies {
 public:
  void Add(QWidget* control);

 private:
  QLabel* pending_ = nullptr;
};

class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);
  // Base units from explicit character metrics (average width, height in pixels).
  DialogUnits(int baseX, int baseY) : baseX_(baseX), baseY_(baseY) {}

  int X(int units) const;
  int Y(int units) const;
  // A control at (x, y) of size w x h dialog units; its right and bottom edges are
  // converted on their own, as the template's rectangles are.
  QRect Rect(int x, int y, int w, int h) const;
  QSize Size(int w, int h) const { return {X(w), Y(h)}; }

  int baseX() const { return baseX_; }
  int baseY() const { return baseY_; }

 private:
  int baseX_;
  int baseY_;
};
