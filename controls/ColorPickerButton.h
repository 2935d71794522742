// The colour button: a push button whose face shows a colour and drops down a palette
// window of 228 fixed colours to change it.
//
// Picking: press on the button, drag to a cell and release; or press and release without
// moving (the palette stays open), then click a cell. Outside the palette the pointer is
// an eyedropper and takes the colour of the screen pixel under it; over the status strip
// it stands for the colour the palette opened with. The palette's "more colours" button
// opens QColorDialog. From the keyboard: Space opens the palette, the arrow keys move
// the hot cell (from the colour it opened with), Return picks it and Escape cancels.
//
// Notification: clicked() means "the user changed the colour"; the parent reads
// GetColor(). Picking the colour already shown closes the palette without it, and the
// button's own press never clicks (it only opens the palette).
//
// Threads: the user-interface thread only. One palette is open in the process at a time:
// it is a popup, and a second button pressed meanwhile does not open another.
#pragma once

#include <QCursor>
#include <QFont>
#include <QImage>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>

class CColorPalette;

// The palette's cells: 19 columns x 12 rows; the index of column n, row m is n + 19m.
// Column 0 holds twelve greys, columns 1..18 the 216 colours of the 0/51/.../255 cube.
inline constexpr int kPaletteColumns = 19;
inline constexpr int kPaletteRows = 12;
inline constexpr int kPaletteCells = kPaletteColumns * kPaletteRows;
inline constexpr std::array<uint32_t, kPaletteCells> kPaletteColors = [] {
  constexpr int greys[kPaletteRows] = {255, 232, 209, 186, 163, 140, 117, 94, 71, 48, 23, 0};
  std::array<uint32_t, kPaletteCells> table{};
  for (int m = 0; m < kPaletteRows; ++m) {
    const uint32_t g = uint32_t(greys[m]);
    table[size_t(kPaletteColumns * m)] = g | g << 8 | g << 16;
    for (int n = 1; n < kPaletteColumns; ++n) {
      // Blue grows down a band of six rows, green across six columns, red every six
      // columns and again in the lower band.
      const int k = (n - 1) + 18 * (m / 6);
      const uint32_t r = uint32_t(51 * (k / 6)), gr = uint32_t(51 * (k % 6)), b = uint32_t(51 * (m % 6));
      table[size_t(n + kPaletteColumns * m)] = r | gr << 8 | b << 16;
    }
  }
  return table;
}();

// Palette window size, one-pixel border included; the client area is 2 pixels smaller.
inline constexpr int kPaletteWidth = 191;
inline constexpr int kPaletteHeight = 150;

// Colour words (0x00BBGGRR) and Qt colours.
QColor ColorFromRef(uint32_t colorref);
uint32_t RefFromColor(const QColor& colour);
// "#RRGGBB", upper-case hexadecimal: the palette's status text.
QString ColorHexText(uint32_t colorref);

// Where the palette's top-left corner goes for a button at `button` (global
// coordinates) on a screen with geometry `screen`: under the button, overlapping its
// bottom row; kept inside the screen horizontally; above the button's bottom when there
// is no room below.
QPoint PalettePosition(const QRect& button, const QRect& screen);

// The eyedropper cursor: a `cursorSize` image, transparent but for a 16 x 16 pipette in
// its top-left corner, hot spot at the pipette's tip (0, 15). Cursor sizes outside 16..99
// give none (the arrow is used instead).
inline constexpr QPoint kEyedropperHotSpot{0, 15};
QImage EyedropperImage(QSize cursorSize);
// The desktop's cursor size (XCURSOR_SIZE where set, else 32), read once.
QSize SystemCursorSize();

// The face for the status text: a sans face from fontconfig that covers Chinese, else
// the desktop's default sans face.
QString StatusFontFamily();

class CColorPickerButton : public QPushButton {
  Q_OBJECT
 public:
  explicit CColorPickerButton(QWidget* parent = nullptr);
  ~CColorPickerButton() override;
  uint32_t GetColor() const;          // 0x00BBGGRR, as the stored settings keep colours
  void SetColor(uint32_t colorref);   // repaints; never emits
  // When the user changes the colour the button emits QPushButton::clicked() (the
  // ordinary button-click notification); no emission when the colour did not change.

  // The open palette of this button, or null.
  CColorPalette* paletteWindow() const;
  bool isPaletteOpen() const { return paletteWindow() != nullptr; }
  // The eyedropper, or nullopt when the cursor size rules it out.
  const std::optional<QCursor>& eyedropper() const { return eyedropper_; }

 protected:
  // The full colour dialog; nullopt on Cancel. Tests replace it.
  virtual std::optional<uint32_t> AskFullColor();

  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;

 private:
  friend class CColorPalette;
  void OpenPalette();
  void ClosePalette();
  // The palette's answers: a finished pick (nullopt: closed without one), closing it.
  void PaletteFinished(std::optional<uint32_t> picked);
  // The palette's more-colours button: closes it, then the full colour dialog.
  void MoreColors();
  // The pointer the palette shows: the arrow, or the eyedropper where there is one.
  QCursor PointerFor(bool arrow) const;
  void Choose(uint32_t colorref);

  uint32_t color_ = 0;
  std::optional<QCursor> eyedropper_;
};

// The palette window (a popup). Public for tests, which drive it with mouse events.
class CColorPalette : public QWidget {
  Q_OBJECT
 public:
  explicit CColorPalette(CColorPickerButton* owner);
  ~CColorPalette() override;

  // The one open palette in the process, or null.
  static CColorPalette* Current();

  void SetStartColor(uint32_t colorref);
  // The opening press on the owner, in global coordinates.
  void OwnerPressed(QPoint global);

  uint32_t currentColor() const { return current_; }
  uint32_t startColor() const { return start_; }
  int hotCell() const { return hot_; }  // -1: none
  QPushButton* moreColorsButton() const { return more_; }
  // Client-area origin inside the window (the border is one pixel).
  static constexpr QPoint kClient{1, 1};
  // The rectangle of cell `index` in window coordinates.
  static QRect CellRect(int index);
  // The cell under a window point, -1 for a grid line, the border or the status strip.
  static int CellAt(QPoint window);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  friend class CColorPickerButton;
  void Finish(std::optional<uint32_t> picked);
  // The arrow keys: the hot cell that many columns and rows on, kept inside the grid.
  void MoveHot(int dx, int dy);
  // The colour of the screen pixel at `global`, or nullopt when none can be read.
  std::optional<uint32_t> ScreenColorAt(QPoint global) const;

  QPointer<CColorPickerButton> owner_;
  uint32_t current_ = 0;
  uint32_t start_ = 0;
  int hot_ = -1;
  QPoint pressPoint_;       // global
  bool pressedHere_ = false;  // the last press was on the palette, not the owner
  bool moved_ = false;
  bool finished_ = false;
  QFont statusFont_;
  QPushButton* more_ = nullptr;
};
