// The colour button and its palette: the colour table and its drawing, the status text,
// the ways to pick (drag, click, eyedropper, more colours), when clicked() is emitted,
// placement on the screen and the eyedropper cursor.
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include "controls/ColorPickerButton.h"

namespace {

// A button whose full colour dialog answers from the test.
class TestPickerButton : public CColorPickerButton {
 public:
  using CColorPickerButton::CColorPickerButton;
  // Empty stands for a cancelled dialog, and it is the default, so a test that wants a colour back
  // must set this before it triggers the dialog.
  std::optional<uint32_t> answer;
  int asked = 0;

 protected:
  // Stands in for the modal dialog, which would block the test, and counts the calls so a test can
  // prove the dialog was or was not asked for.
  std::optional<uint32_t> AskFullColor() override {
    ++asked;
    return answer;
  }
};

// Window point at the centre of a cell.
QPoint CellCentre(int index) { return CColorPalette::CellRect(index).topLeft() + QPoint(4, 4); }

// Turns a 0x00BBGGRR value into the opaque QRgb that QImage::pixel returns: 0x000099CC becomes
// 0xFFCC9900.
QRgb Rgb(uint32_t colorref) { return ColorFromRef(colorref).rgb(); }

constexpr uint32_t kCell1 = 0x00000000;  // column 1, row 0: the cube's black
constexpr int kOrangeCell = 19 * 6 + 10;  // k = 9 + 18: red 204, green 153, blue 0

}  // namespace

// Qt Test runs each private slot as a test, and a slot named with _data feeds rows to its partner.
// init() and cleanup() surround every row, not just every function, so click counts and the dialog
// answer start fresh each time.
class ColorPickerTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    host_ = std::make_unique<QWidget>();
    host_->setGeometry(100, 100, 300, 200);
    // The host owns the button as its child; button_ is only a borrowed pointer and dangles from
    // cleanup() until the next init().
    button_ = new TestPickerButton(host_.get());
    button_->setGeometry(20, 30, 40, 22);
    host_->show();
    QVERIFY(QTest::qWaitForWindowExposed(host_.get()));
    clicked_ = std::make_unique<QSignalSpy>(button_, &QAbstractButton::clicked);
  }
  void cleanup() {
    clicked_.reset();
    host_.reset();
    // Runs after the button is gone, so even a test that stopped early with its palette open must
    // not leave one registered for the next test.
    QVERIFY(!CColorPalette::Current());
  }

  void cellColours_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<uint32_t>("colour");  // 0x00BBGGRR
    QTest::newRow("grey top") << 0 << 0x00FFFFFFu;
    // Eleven even steps from 255 down to 0 are about 23.2 each, so the row above black holds 23,
    // or 0x17.
    QTest::newRow("grey 10") << 19 * 10 << 0x00171717u;  // 23
    QTest::newRow("grey bottom") << 19 * 11 << 0x00000000u;
    QTest::newRow("cube first") << 1 << kCell1;
    // Across the top rows green climbs by 51 within each group of six columns and red by 51 from
    // group to group. Column 18 is the last of the third group: red 2 * 51 = 102, green 5 * 51 =
    // 255.
    QTest::newRow("top right") << 18 << 0x0000FF66u;        // red 102, green 255
    QTest::newRow("blue grows down") << 19 * 5 + 1 << 0x00FF0000u;
    // Row 6 starts the cube's second half: blue begins again at 0 while red carries on from 3 * 51
    // = 153.
    QTest::newRow("lower band") << 19 * 6 + 1 << 0x00000099u;  // red 153
    QTest::newRow("mid") << 19 * 2 + 3 << 0x00666600u;       // green 102, blue 102
    QTest::newRow("orange") << kOrangeCell << 0x000099CCu;
    QTest::newRow("bottom right") << 227 << 0x00FFFFFFu;
  }
  void cellColours() {
    QFETCH(int, index);
    QFETCH(uint32_t, colour);
    QCOMPARE(kPaletteColors[size_t(index)], colour);
  }

  void cubeHoldsEachColourOnce() {
    QSet<uint32_t> seen;
    // Column 0 is the grey ramp, whose white and black also occur in the cube. The other 18
    // columns by 12 rows make 216 cells, so a set of 216 leaves no room for a duplicate.
    for (int i = 0; i < kPaletteCells; ++i)
      if (i % kPaletteColumns != 0) seen.insert(kPaletteColors[size_t(i)]);
    QCOMPARE(seen.size(), 216);
  }

  void hexText() {
    // The low byte is red, so the text reverses the byte order: 0x000080FF has red FF, green 80,
    // blue 00.
    QCOMPARE(ColorHexText(0x000080FF), QStringLiteral("#FF8000"));
    QCOMPARE(ColorHexText(0x00ABCDEF), QStringLiteral("#EFCDAB"));
    QCOMPARE(ColorHexText(0), QStringLiteral("#000000"));
    QCOMPARE(RefFromColor(ColorFromRef(0x00123456)), 0x00123456u);
  }

  void paletteDrawsCellsGridAndStrip() {
    // This start colour differs from the orange cell, so the sample checked below can only match
    // if it follows the hot cell.
    button_->SetColor(0x000080FF);
    CColorPalette* palette = Open();
    QTest::mouseMove(palette, CellCentre(kOrangeCell));
    const QImage image = palette->grab().toImage();
    // 19 columns at a pitch of 10, less the grid line after the last, give 189 pixels, and 12 rows
    // of 10 plus a 28 pixel strip give 148. The one-pixel border adds 2 each way.
    QCOMPARE(image.size(), QSize(191, 150));
    for (int index : {0, 1, 18, 19 * 7 + 5, kOrangeCell + 1, 227})
      QCOMPARE(image.pixel(CellCentre(index)), Rgb(kPaletteColors[size_t(index)]));
    const QPoint c(1, 1);  // client origin
    QCOMPARE(image.pixel(QPoint(0, 0)), qRgb(0, 0, 0));             // border
    QCOMPARE(image.pixel(c + QPoint(9, 3)), qRgb(0, 0, 0));         // vertical grid line
    QCOMPARE(image.pixel(c + QPoint(3, 119)), qRgb(0, 0, 0));       // last horizontal one
    // Column 18 covers client x 180 to 188, so its colour reaches the right edge with no grid line
    // after it.
    QCOMPARE(image.pixel(c + QPoint(189 - 1, 3)), Rgb(kPaletteColors[18]));
    QCOMPARE(image.pixel(c + QPoint(60, 140)), qRgb(192, 192, 192));  // status strip
    QCOMPARE(image.pixel(c + QPoint(4, 124)), qRgb(0, 0, 0));        // sample frame
    QCOMPARE(image.pixel(c + QPoint(20, 133)), Rgb(0x000099CC));     // sample: the hot cell
    // The hot cell's focus ring inverts every other pixel of the cell's edge.
    const QRect hot = CColorPalette::CellRect(kOrangeCell);
    // The ring starts inverted at the corner: 204, 153, 0 turns into 51, 102, 255, and the next
    // pixel along keeps the cell's colour.
    QCOMPARE(image.pixel(hot.topLeft()), qRgb(255 - 204, 255 - 153, 255));
    QCOMPARE(image.pixel(hot.topLeft() + QPoint(1, 0)), Rgb(0x000099CC));
    // Text is drawn at (80, 127) in black.
    bool ink = false;
    // One pure black pixel anywhere in the box is enough, which keeps the check independent of the
    // font and the exact glyphs.
    for (int y = 127; y < 142 && !ink; ++y)
      for (int x = 80; x < 140 && !ink; ++x) ink = image.pixel(c + QPoint(x, y)) == qRgb(0, 0, 0);
    QVERIFY(ink);
    QVERIFY(palette->moreColorsButton()->geometry() == QRect(c + QPoint(167, 126), QSize(16, 16)));
    QTest::keyClick(palette, Qt::Key_Escape);
    QVERIFY(!button_->isPaletteOpen());
    QCOMPARE(clicked_->count(), 0);
  }

  // A disabled button shows its colour faded into the face, so it reads as disabled.
  void disabledButtonLooksDisabled() {
    // Black makes the fade measurable: any mixing with a grey face lifts all three channels
    // equally above 0.
    button_->SetColor(0x00000000);
    const QPoint middle(button_->width() / 2, button_->height() / 2);
    QCOMPARE(button_->grab().toImage().pixel(middle), qRgb(0, 0, 0));
    button_->setEnabled(false);
    const QColor faded = button_->grab().toImage().pixelColor(middle);
    QVERIFY(faded.red() > 64 && faded.red() == faded.green() && faded.green() == faded.blue());
    button_->setEnabled(true);
  }

  // The other tests rely on this: they set a start colour and then expect exact click counts.
  void setColorNeverNotifies() {
    button_->SetColor(0x00112233);
    QCOMPARE(button_->GetColor(), 0x00112233u);
    QCOMPARE(clicked_->count(), 0);
  }

  // Press on the button, drag to a cell, release there.
  void dragToPick_data() {
    QTest::addColumn<uint32_t>("before");
    QTest::addColumn<int>("clicks");
    // 0x00FFFFFE is one step off white and matches no palette cell, so picking any cell from it is
    // a real change.
    QTest::newRow("new colour") << 0x00FFFFFEu << 1;
    QTest::newRow("same colour") << 0x000099CCu << 0;
  }
  void dragToPick() {
    QFETCH(uint32_t, before);
    QFETCH(int, clicks);
    button_->SetColor(before);
    CColorPalette* palette = Open();
    QCOMPARE(palette->startColor(), before);
    // The press went to the button in Open(), but the move and release go to the palette, as they
    // would once the popup has taken the mouse.
    QTest::mouseMove(palette, CellCentre(kOrangeCell));
    QCOMPARE(palette->hotCell(), kOrangeCell);
    QTest::mouseRelease(palette, Qt::LeftButton, {}, CellCentre(kOrangeCell));
    QVERIFY(!button_->isPaletteOpen());
    QCOMPARE(button_->GetColor(), 0x000099CCu);
    QCOMPARE(clicked_->count(), clicks);
  }

  // Press and release on the button leaves the palette open; a click on a cell picks.
  void clickToPick() {
    button_->SetColor(0x00FFFFFE);
    CColorPalette* palette = Open();
    QTest::mouseRelease(button_, Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(button_->isPaletteOpen());
    QTest::mouseMove(palette, CellCentre(1));
    QTRY_COMPARE(palette->hotCell(), 1);  // a move without buttons may warp the real pointer
    QTest::mouseClick(palette, Qt::LeftButton, {}, CellCentre(1));
    QVERIFY(!button_->isPaletteOpen());
    QCOMPARE(button_->GetColor(), kCell1);
    QCOMPARE(clicked_->count(), 1);
  }

  // From the keyboard: Space opens, the arrows move from the opening colour's cell (or
  // the first cell) and stop at the edges, Return picks, Escape cancels.
  void keysPick_data() {
    QTest::addColumn<uint32_t>("before");
    QTest::addColumn<QString>("keys");  // R L U D, then Return (or E for Escape)
    QTest::addColumn<int>("cell");      // the cell picked; -1: the colour stays
    // Orange is cell 124; Right leads to 125 and Down adds a row of 19, giving 144.
    QTest::newRow("from the opening colour") << 0x000099CCu << "RD" << kOrangeCell + 1 + 19;
    // With no matching cell the first arrow only lands on cell 0; it does not also move down to
    // cell 19.
    QTest::newRow("not in the palette: first cell") << 0x00FFFFFEu << "D" << 0;
    // Left lands on cell 0, both Ups are stopped by the top edge, and Right then reaches cell 1.
    QTest::newRow("kept inside the grid") << 0x00FFFFFEu << "LUUR" << 1;
    QTest::newRow("Return without a move") << 0x00FFFFFEu << "" << -1;
    // Right has already moved to another cell, so this shows that Escape drops the move and does
    // not pick it.
    QTest::newRow("Escape") << 0x000099CCu << "RE" << -1;
  }
  void keysPick() {
    QFETCH(uint32_t, before);
    QFETCH(QString, keys);
    QFETCH(int, cell);
    button_->SetColor(before);
    // The focused button shows it.
    button_->clearFocus();
    // Checked without focus first, so the black pixel found afterwards is known to come from the
    // focus mark.
    QVERIFY(button_->grab().toImage().pixel(1, 1) != qRgb(0, 0, 0));
    button_->setFocus();
    QCOMPARE(button_->grab().toImage().pixel(1, 1), qRgb(0, 0, 0));
    QTest::keyClick(button_, Qt::Key_Space);
    CColorPalette* palette = button_->paletteWindow();
    QVERIFY(palette);
    bool escaped = false;
    for (QChar k : keys) {
      const Qt::Key key = k == 'R' ? Qt::Key_Right : k == 'L' ? Qt::Key_Left : k == 'U' ? Qt::Key_Up : k == 'D' ? Qt::Key_Down : Qt::Key_Escape;
      // Each key overwrites the flag, so an E only works as the last letter of the string.
      escaped = key == Qt::Key_Escape;
      QTest::keyClick(palette, key);
    }
    // Escape has already closed the palette, so Return must not be sent to it as well.
    if (!escaped) QTest::keyClick(palette, Qt::Key_Return);
    QVERIFY(!button_->isPaletteOpen());
    QCOMPARE(button_->GetColor(), cell < 0 ? before : kPaletteColors[size_t(cell)]);
    QCOMPARE(clicked_->count(), cell < 0 ? 0 : 1);
  }

  void gridLineKeepsColourAndStripRestoresStart() {
    button_->SetColor(0x00FFFFFE);
    CColorPalette* palette = Open();
    QTest::mouseMove(palette, CellCentre(kOrangeCell));
    // A cell is 9 pixels wide, offsets 0 to 8, so offset 9 is the grid line to its right. No cell
    // is hot there, yet the last colour stays, so crossing a line does not make it flicker.
    QTest::mouseMove(palette, CColorPalette::CellRect(kOrangeCell).topLeft() + QPoint(9, 4));
    QCOMPARE(palette->hotCell(), -1);
    QCOMPARE(palette->currentColor(), 0x000099CCu);
    // The strip counts as leaving the cells: the colour goes back to the one at opening, and a
    // release here closes the palette without a change or a click.
    QTest::mouseMove(palette, QPoint(120, 140));  // status strip
    QCOMPARE(palette->currentColor(), 0x00FFFFFEu);
    QCOMPARE(palette->cursor().shape(), Qt::ArrowCursor);
    QTest::mouseRelease(palette, Qt::LeftButton, {}, QPoint(120, 140));
    QVERIFY(!button_->isPaletteOpen());
    QCOMPARE(button_->GetColor(), 0x00FFFFFEu);
    QCOMPARE(clicked_->count(), 0);
  }

  void eyedropperReadsOurOwnWindows() {
    QWidget swatch;
    swatch.setAutoFillBackground(true);
    QPalette colours = swatch.palette();
    // None of these channels is a multiple of 51 and they are not equal, so no palette cell has
    // this colour and a match must come from the swatch on screen.
    colours.setColor(QPalette::Window, QColor(10, 200, 30));
    swatch.setPalette(colours);
    swatch.setGeometry(500, 400, 60, 60);
    swatch.show();
    QVERIFY(QTest::qWaitForWindowExposed(&swatch));
    CColorPalette* palette = Open();
    // Makes a cell hot first, so the later -1 proves that leaving the palette clears it.
    QTest::mouseMove(palette, CellCentre(kOrangeCell));
    // The point is the middle of the swatch, outside the palette, so it is passed in palette
    // coordinates that lie beyond its edges.
    QTest::mouseMove(palette, palette->mapFromGlobal(QPoint(530, 430)));
    QCOMPARE(palette->currentColor(), RefFromColor(QColor(10, 200, 30)));
    QCOMPARE(palette->hotCell(), -1);
    if (button_->eyedropper()) QCOMPARE(palette->cursor().hotSpot(), kEyedropperHotSpot);
    QTest::mouseRelease(palette, Qt::LeftButton, {}, palette->mapFromGlobal(QPoint(530, 430)));
    QCOMPARE(button_->GetColor(), RefFromColor(QColor(10, 200, 30)));
    QCOMPARE(clicked_->count(), 1);
  }

  void moreColors_data() {
    QTest::addColumn<std::optional<uint32_t>>("answer");
    QTest::addColumn<int>("clicks");
    QTest::newRow("new colour") << std::optional<uint32_t>(0x00345678) << 1;
    // An accepted dialog with the unchanged colour is as silent as a cancel; both still close the
    // palette.
    QTest::newRow("same colour") << std::optional<uint32_t>(0x00ABCDEF) << 0;
    QTest::newRow("cancel") << std::optional<uint32_t>() << 0;
  }
  void moreColors() {
    QFETCH(std::optional<uint32_t>, answer);
    QFETCH(int, clicks);
    button_->SetColor(0x00ABCDEF);
    button_->answer = answer;
    CColorPalette* palette = Open();
    // Ends the opening press on the button, which leaves the palette open, so the small button
    // then gets a full press and release of its own.
    QTest::mouseRelease(button_, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseClick(palette->moreColorsButton(), Qt::LeftButton);
    QCOMPARE(button_->asked, 1);
    QVERIFY(!button_->isPaletteOpen());
    QCOMPARE(button_->GetColor(), answer.value_or(0x00ABCDEF));
    QCOMPARE(clicked_->count(), clicks);
  }

  // Unlike the click in moreColors(), the press here began on the colour button, so a release over
  // the small button neither asks for a colour nor picks one.
  void dragReleasedOnMoreColorsKeepsPaletteOpen() {
    CColorPalette* palette = Open();
    const QPoint more = palette->moreColorsButton()->geometry().center();
    QTest::mouseMove(palette, more);
    QTest::mouseRelease(palette, Qt::LeftButton, {}, more);
    QVERIFY(button_->isPaletteOpen());
    QCOMPARE(button_->asked, 0);
    QTest::keyClick(palette, Qt::Key_Escape);
  }

  void onePaletteAtATime() {
    auto* other = new TestPickerButton(host_.get());
    other->setGeometry(100, 30, 40, 22);
    // A child added after its parent was shown stays hidden until it is shown itself.
    other->show();
    Open();
    // The popup takes the press; a direct one to the other button opens nothing more.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), other->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                      Qt::LeftButton, {});
    // sendEvent() hands the press straight to the widget, past the popup's hold on the mouse, so
    // the refusal must come from the button's own handling.
    QApplication::sendEvent(other, &press);
    QVERIFY(!other->isPaletteOpen());
    QVERIFY(button_->isPaletteOpen());
    QTest::keyClick(CColorPalette::Current(), Qt::Key_Escape);
  }

  void placement_data() {
    QTest::addColumn<QRect>("button");
    QTest::addColumn<QPoint>("topLeft");
    const QRect screen(0, 0, 800, 600);
    // The button's bottom row is 50 + 20 - 1 = 69, and the palette starts on that row.
    QTest::newRow("below, overlapping the bottom row") << QRect(100, 50, 40, 20) << QPoint(100, 69);
    // Starting at 700, a palette 191 wide would end at 891, so it moves left until it touches the
    // edge at 800.
    QTest::newRow("right edge: flush") << QRect(700, 50, 40, 20) << QPoint(800 - 191, 69);
    QTest::newRow("left of the screen") << QRect(-10, 50, 40, 20) << QPoint(0, 69);
    // No room below: the palette's bottom lies one pixel above the button's bottom.
    QTest::newRow("bottom edge: upward") << QRect(100, 500, 40, 20) << QPoint(100, 520 - 151);
  }
  void placement() {
    QFETCH(QRect, button);
    QFETCH(QPoint, topLeft);
    QCOMPARE(PalettePosition(button, QRect(0, 0, 800, 600)), topLeft);
  }

  void eyedropperCursor() {
    const QImage image = EyedropperImage(QSize(32, 32));
    QCOMPARE(image.size(), QSize(32, 32));
    QCOMPARE(kEyedropperHotSpot, QPoint(0, 15));
    const QRgb black = qRgb(0, 0, 0), white = qRgb(255, 255, 255);
    QCOMPARE(image.pixel(0, 15), black);   // the tip
    QCOMPARE(qAlpha(image.pixel(2, 15)), 0);
    QCOMPARE(image.pixel(0, 14), black);
    QCOMPARE(image.pixel(1, 14), white);
    QCOMPARE(image.pixel(12, 0), black);
    QCOMPARE(qAlpha(image.pixel(11, 0)), 0);
    // The leftmost pixel is the top bit, so 0x000C sets columns 12 and 13.
    QCOMPARE(image.pixel(12, 1), white);   // image bits 0x000C
    // A clear mask bit makes a pixel opaque: 0xFC17 is clear at columns 6 to 10 and at 12. 0x01C0
    // whitens columns 7 to 9, which leaves 6 and 10 black and 11 transparent.
    QCOMPARE(image.pixel(6, 7), black);    // mask 0xFC17, image 0x01C0: black, three white, black
    QCOMPARE(image.pixel(9, 7), white);
    QCOMPARE(image.pixel(10, 7), black);
    QCOMPARE(qAlpha(image.pixel(11, 7)), 0);
    QCOMPARE(qAlpha(image.pixel(20, 20)), 0);  // beyond the picture
    // A size too narrow for the 16 pixel picture gives a null image, and so does a height of 100,
    // while 99 by 16 is still accepted.
    QVERIFY(EyedropperImage(QSize(15, 32)).isNull());
    QVERIFY(EyedropperImage(QSize(32, 100)).isNull());
    QVERIFY(!EyedropperImage(QSize(99, 16)).isNull());
  }

  void faceShowsColourAndLosesFrameWhileOpen() {
    button_->SetColor(0x00FF0000);  // blue
    QImage face = button_->grab().toImage();
    QCOMPARE(face.pixel(10, 10), qRgb(0, 0, 255));
    QCOMPARE(face.pixel(0, 0), qRgb(255, 255, 255));
    const QRgb shadow = button_->QPushButton::palette().color(QPalette::Shadow).rgb();
    QCOMPARE(face.pixel(39, 21), shadow);
    // The arrow is placed from the bottom right corner, 3 pixels in: for a 40 by 22 button R is 37
    // and B is 19, so the tip is at (35, 19).
    const int R = 40 - 3, B = 22 - 3;
    QCOMPARE(face.pixel(R - 2, B), qRgb(0, 0, 0));  // the triangle's tip
    Open();
    face = button_->grab().toImage();
    QVERIFY(face.pixel(0, 0) != qRgb(255, 255, 255));
    QTest::keyClick(CColorPalette::Current(), Qt::Key_Escape);
    QCOMPARE(clicked_->count(), 0);
  }

 private:
  // Presses without releasing, so the caller continues a drag from the button, or must send the
  // release itself to get a palette that stays open for clicks. Returns null if no palette opened.
  CColorPalette* Open() {
    QTest::mousePress(button_, Qt::LeftButton, {}, QPoint(5, 5));
    CColorPalette* palette = CColorPalette::Current();
    if (palette) (void)QTest::qWaitForWindowExposed(palette);  // offscreen may not report it
    return palette;
  }

  std::unique_ptr<QWidget> host_;
  TestPickerButton* button_ = nullptr;
  std::unique_ptr<QSignalSpy> clicked_;
};

// Supplies main() with an application object and runs the slots. The moc include after it is
// needed because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(ColorPickerTest)
#include "ColorPickerTest.moc"
