// The icon button: the hover border, the sunken look of a held push button and of a
// pressed check-box button, the picture moving only for a held push button, the greyed
// disabled icon, the etched caption, no focus rectangle, and the program's icons.
#include <QApplication>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>
#include <memory>

#include "controls/IconButton.h"
#include "controls/SharedImages.h"

namespace {

const QColor kFace(200, 200, 200);
const QColor kLight(255, 255, 255);
const QColor kDark(100, 100, 100);
const QColor kInkColour(0, 0, 0);

QPixmap RedSquare() {
  QPixmap pixmap(6, 6);
  pixmap.fill(QColor(255, 0, 0));
  return pixmap;
}

// The bounding box of the pixels that satisfy `pick`.
template <typename Pick>
QRect Where(const QImage& image, Pick pick) {
  QRect box;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (pick(image.pixelColor(x, y))) box |= QRect(x, y, 1, 1);
  return box;
}

bool IsRed(const QColor& c) { return c.red() > 200 && c.green() < 60 && c.blue() < 60; }
// Caption pixels: darker than any border colour (the text is antialiased).
bool IsInk(const QColor& c) { return c.red() < 90; }

enum class Border { None, Raised, Sunken };

Border BorderOf(const QImage& face) {
  const QColor topLeft = face.pixelColor(0, 0);
  const QColor bottomRight = face.pixelColor(face.width() - 1, face.height() - 1);
  if (topLeft == kFace && bottomRight == kFace) return Border::None;
  if (topLeft == kLight && bottomRight == kDark) return Border::Raised;
  if (topLeft == kDark && bottomRight == kLight) return Border::Sunken;
  return Border(-1);
}

}  // namespace

class IconButtonTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    host_ = std::make_unique<QWidget>();
    QPalette palette = host_->palette();
    palette.setColor(QPalette::Button, kFace);
    palette.setColor(QPalette::Light, kLight);
    palette.setColor(QPalette::Dark, kDark);
    palette.setColor(QPalette::ButtonText, kInkColour);
    host_->setPalette(palette);
    host_->setGeometry(100, 100, 200, 100);
    push_ = new CIconButton(CIconButton::Kind::Push, host_.get());
    push_->setGeometry(10, 10, 30, 30);
    push_->SetIconPixmap(RedSquare());
    check_ = new CIconButton(CIconButton::Kind::CheckBox, host_.get());
    check_->setGeometry(50, 10, 30, 30);
    check_->SetIconPixmap(RedSquare());
    other_ = new QPushButton(QStringLiteral("other"), host_.get());
    other_->setGeometry(90, 10, 60, 30);
    host_->show();
    QVERIFY(QTest::qWaitForWindowExposed(host_.get()));
  }
  void cleanup() { host_.reset(); }

  void programIcons_data() {
    QTest::addColumn<QString>("path");
    for (const char* path : {kAlignTopIcon, kAlignBottomIcon, kAlignLeftIcon, kAlignRightIcon, kFontIcon})
      QTest::newRow(path) << QString::fromLatin1(path);
  }
  void programIcons() {
    QFETCH(QString, path);
    push_->SetIconResource(path);
    QCOMPARE(push_->IconPixmap().size(), QSize(16, 16));
    const QImage icon = push_->IconPixmap().toImage();
    QVERIFY(!Where(icon, [](const QColor& c) { return c.alpha() > 200; }).isEmpty());
  }

  void arrowsPointAtTheirEdge() {
    // The bar lies along the named edge: its two rows or columns are the most opaque.
    auto opaqueAt = [](const char* path, QPoint p) {
      return QImage(QString::fromLatin1(path)).pixelColor(p).alpha() > 200;
    };
    QVERIFY(opaqueAt(kAlignTopIcon, {8, 1}) && !opaqueAt(kAlignTopIcon, {8, 15}));
    QVERIFY(opaqueAt(kAlignBottomIcon, {8, 14}) && !opaqueAt(kAlignBottomIcon, {8, 0}));
    QVERIFY(opaqueAt(kAlignLeftIcon, {1, 8}) && !opaqueAt(kAlignLeftIcon, {15, 8}));
    QVERIFY(opaqueAt(kAlignRightIcon, {14, 8}) && !opaqueAt(kAlignRightIcon, {0, 8}));
  }

  void hoverBorderAppearsAndGoes() {
    QCOMPARE(BorderOf(push_->grab().toImage()), Border::None);
    Move(push_, Qt::NoButton);
    QVERIFY(push_->Hover());
    QCOMPARE(BorderOf(push_->grab().toImage()), Border::Raised);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(push_, &leave);
    QVERIFY(!push_->Hover());
    QCOMPARE(BorderOf(push_->grab().toImage()), Border::None);

    // A move with the left button held (a drag from elsewhere) raises nothing.
    Move(push_, Qt::LeftButton);
    QVERIFY(!push_->Hover());

    // Being disabled clears it, and a disabled button does not hover.
    Move(push_, Qt::NoButton);
    push_->setEnabled(false);
    QVERIFY(!push_->Hover());
    Move(push_, Qt::NoButton);
    QCOMPARE(BorderOf(push_->grab().toImage()), Border::None);
  }

  void heldPushButtonSinksAndMovesItsIcon() {
    const QRect raised = Where(push_->grab().toImage(), IsRed);
    QCOMPARE(raised, QRect(12, 12, 6, 6));  // centred
    QTest::mousePress(push_, Qt::LeftButton, {}, QPoint(15, 15));
    const QImage held = push_->grab().toImage();
    QCOMPARE(BorderOf(held), Border::Sunken);
    QCOMPARE(Where(held, IsRed), raised.translated(1, 1));
    QTest::mouseRelease(push_, Qt::LeftButton, {}, QPoint(15, 15));
    QCOMPARE(Where(push_->grab().toImage(), IsRed), raised);

    // A push button keeps no pressed state.
    push_->SetPressed(true);
    QVERIFY(!push_->Pressed());
    QCOMPARE(BorderOf(push_->grab().toImage()), Border::None);
  }

  void checkBoxButtonKeepsItsPressedState() {
    QSignalSpy clicked(check_, &QAbstractButton::clicked);
    bool seenByOwner = false;
    connect(check_, &QAbstractButton::clicked, this, [&] { seenByOwner = check_->Pressed(); });
    const QRect icon = Where(check_->grab().toImage(), IsRed);

    QTest::mouseClick(check_, Qt::LeftButton, {}, QPoint(15, 15));
    QCOMPARE(clicked.count(), 1);
    QVERIFY(check_->Pressed());
    QVERIFY(seenByOwner);  // the owner's handler already sees the new state
    QVERIFY(check_->hasFocus());
    QImage face = check_->grab().toImage();
    QCOMPARE(BorderOf(face), Border::Sunken);
    QCOMPARE(Where(face, IsRed), icon);  // a check-box button never moves its icon

    // Still sunken under the pointer, and while held down the icon stays put.
    Move(check_, Qt::NoButton);
    QVERIFY(check_->Hover());
    QCOMPARE(BorderOf(check_->grab().toImage()), Border::Sunken);
    QTest::mousePress(check_, Qt::LeftButton, {}, QPoint(15, 15));
    QCOMPARE(Where(check_->grab().toImage(), IsRed), icon);
    QTest::mouseRelease(check_, Qt::LeftButton, {}, QPoint(15, 15));

    // The second click raised it again; the owner may press it once more.
    QVERIFY(!check_->Pressed());
    QCOMPARE(BorderOf(check_->grab().toImage()), Border::Raised);  // pointer still over it
    check_->SetPressed(true);
    QCOMPARE(BorderOf(check_->grab().toImage()), Border::Sunken);

    // The space key clicks and toggles as the mouse does.
    QTest::keyClick(check_, Qt::Key_Space);
    QVERIFY(!check_->Pressed());
    QCOMPARE(clicked.count(), 3);
  }

  void disabledIconIsGreyed() {
    check_->SetPressed(true);
    for (CIconButton* button : {push_, check_}) {
      button->setEnabled(false);
      const QImage face = button->grab().toImage();
      QVERIFY(Where(face, IsRed).isEmpty());
      // Something is drawn where the icon was, in a grey.
      const QRect drawn = Where(face, [](const QColor& c) { return c != kFace && c != kLight && c != kDark; });
      QVERIFY2(drawn.intersects(QRect(12, 12, 6, 6)), qPrintable(QString::number(drawn.width())));
      const QColor c = face.pixelColor(14, 14);
      QVERIFY(qAbs(c.red() - c.green()) < 40 && qAbs(c.red() - c.blue()) < 40);
    }
    QCOMPARE(BorderOf(check_->grab().toImage()), Border::Sunken);  // the state still shows
  }

  void disabledButtonGivesUpTheFocus() {
    push_->setFocus();
    QVERIFY(push_->hasFocus());
    push_->setEnabled(false);
    QVERIFY(!push_->hasFocus());
    QTest::mouseClick(push_, Qt::LeftButton, {}, QPoint(15, 15));
    QVERIFY(!push_->hasFocus());
  }

  void noFocusRectangle() {
    other_->setFocus();
    const QImage unfocused = push_->grab().toImage();
    push_->setFocus();
    QVERIFY(push_->hasFocus());
    QCOMPARE(push_->grab().toImage(), unfocused);
  }

  void captionCentredAndMovedWhileHeld() {
    auto* dots = new CIconButton(CIconButton::Kind::Push, QStringLiteral("..."), host_.get());
    dots->setGeometry(10, 50, 34, 28);
    dots->show();
    const QRect text = Where(dots->grab().toImage(), IsInk);
    QVERIFY(!text.isEmpty());
    QVERIFY(qAbs(text.left() - (dots->width() - 1 - text.right())) <= 1);
    QTest::mousePress(dots, Qt::LeftButton, {}, QPoint(5, 5));
    QCOMPARE(Where(dots->grab().toImage(), IsInk), text.translated(1, 1));
    QTest::mouseRelease(dots, Qt::LeftButton, {}, QPoint(5, 5));

    // Disabled: etched, no ink colour left.
    dots->setEnabled(false);
    const QImage etched = dots->grab().toImage();
    QVERIFY(Where(etched, IsInk).isEmpty());
    QVERIFY(!Where(etched, [](const QColor& c) { return c.red() < 150; }).isEmpty());
  }

  void longCaptionWraps() {
    auto* wide = new CIconButton(CIconButton::Kind::Push, QStringLiteral("Choose the file"), host_.get());
    wide->setGeometry(10, 50, 60, 60);
    wide->show();
    const QRect text = Where(wide->grab().toImage(), IsInk);
    QVERIFY(!text.isEmpty());
    QVERIFY(text.height() > 1.5 * wide->fontMetrics().height());  // more than one line
  }

 private:
  static void Move(QWidget* widget, Qt::MouseButtons buttons) {
    const QPointF at(widget->width() / 2, widget->height() / 2);
    QMouseEvent move(QEvent::MouseMove, at, widget->mapToGlobal(at), Qt::NoButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
  }

  std::unique_ptr<QWidget> host_;
  CIconButton* push_ = nullptr;
  CIconButton* check_ = nullptr;
  QPushButton* other_ = nullptr;
};

QTEST_MAIN(IconButtonTest)
#include "IconButtonTest.moc"
