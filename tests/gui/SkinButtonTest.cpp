// Skin buttons: taking over their control, hover and click routing, the disabled rule,
// painting (faces, caption colours, scaling once) and buttons without images.
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include "controls/SkinButton.h"

namespace {

// A single colour in ARGB32 keeps its exact value when scaled, so painted pixels can be compared
// for equality.
QImage Solid(QSize size, QColor colour) {
  QImage image(size, QImage::Format_ARGB32);
  image.fill(colour);
  return image;
}

QImage Canvas(QColor fill = Qt::transparent) {
  // Leaves room on all sides of the control at (20, 30), so painting outside its rectangle can be
  // seen. A new QImage holds undefined pixels, hence the fill.
  QImage canvas(200, 100, QImage::Format_ARGB32);
  canvas.fill(fill);
  return canvas;
}

// Smallest red value inside the rectangle: where the darkest caption pixels are.
int MinRed(const QImage& image, const QRect& r) {
  // Starts at the highest possible red, which is also the result for an all-white area. right()
  // and bottom() of a QRect are the last pixels inside, so the loops include them.
  int least = 255;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) least = std::min(least, qRed(image.pixel(x, y)));
  return least;
}

// Compares red, green and blue and masks out alpha. The match is exact, so the blended pixels at
// the edges of letters do not count.
bool HasPixel(const QImage& image, const QRect& r, QRgb rgb) {
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if ((image.pixel(x, y) & 0xFFFFFF) == (rgb & 0xFFFFFF)) return true;
  return false;
}

}  // namespace

class SkinButtonTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs before each test, as cleanup() does after it, so each starts with a fresh owner and
  // control. The control covers x 20 to 119 and y 30 to 69, the source of the coordinates used
  // below.
  void init() {
    owner_ = std::make_unique<QWidget>();
    owner_->resize(300, 200);
    control_ = new QPushButton(QStringLiteral("WWWW"), owner_.get());
    // The object name is the command id as text; this is how a skin button finds its control.
    control_->setObjectName(QStringLiteral("1032"));
    control_->setGeometry(20, 30, 100, 40);
  }
  // Deletes the control too, as a child of the owner, so control_ must not be used again until
  // init() has set it.
  void cleanup() { owner_.reset(); }

  void takesOverItsControl() {
    // The rectangle passed in is only a fallback: with a control found, the control's geometry
    // wins.
    CSkinButton button(owner_.get(), 1032, QRect(1, 2, 3, 4));
    QCOMPARE(button.rect(), QRect(20, 30, 100, 40));
    QCOMPARE(button.caption(), QStringLiteral("WWWW"));
    QVERIFY(control_->isHidden());

    // No control with the id: a plain hot area at the given place.
    CSkinButton area(owner_.get(), kScClose, QRect(5, 6, 16, 16));
    QCOMPARE(area.rect(), QRect(5, 6, 16, 16));
    QVERIFY(area.caption().isEmpty());
    QVERIFY(!area.disabled());
  }

  void captionIsCutAt100Characters() {
    control_->setText(QString(150, QLatin1Char('x')));
    CSkinButton button(owner_.get(), 1032, QRect());
    QCOMPARE(button.caption().size(), 100);
  }

  void hoverFollowsThePointer() {
    CSkinButton button(owner_.get(), 1032, QRect());
    QVERIFY(button.track(21, 31));
    QVERIFY(button.hover());
    QCOMPARE(owner_->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(!button.track(120, 31));  // one past the right edge
    QVERIFY(!button.hover());
  }

  void disabledButtonKeepsItsStateAndIgnoresClicks() {
    CSkinButton button(owner_.get(), 1032, QRect());
    QSignalSpy clicked(control_, &QPushButton::clicked);
    control_->setEnabled(false);
    QVERIFY(button.disabled());
    // The point is inside the rectangle; track() still answers false because the control is
    // disabled.
    QVERIFY(!button.track(50, 50));
    QVERIFY(!button.hover());
    button.click(50, 50);
    QCOMPARE(clicked.count(), 0);

    // Hovered when it was disabled: the state stays until someone resets it.
    control_->setEnabled(true);
    QVERIFY(button.track(50, 50));
    control_->setEnabled(false);
    // This point is outside, yet hover() stays true: a disabled button leaves its state alone in
    // both directions.
    QVERIFY(!button.track(250, 150));
    QVERIFY(button.hover());
  }

  void disabledOwnerDoesNotGreyItsButtons() {
    // The window is disabled during start-up; its buttons keep their own state.
    CSkinButton button(owner_.get(), 1032, QRect());
    // Disabling a parent makes isEnabled() false for its children as well, so the button has to
    // judge the control's own setting.
    owner_->setEnabled(false);
    QVERIFY(!button.disabled());
  }

  void clickRunsTheControlsCommand() {
    CSkinButton button(owner_.get(), 1032, QRect());
    QSignalSpy clicked(control_, &QPushButton::clicked);
    button.click(10, 10);
    QCOMPARE(clicked.count(), 0);
    // 20 + 100 - 1 = 119 and 30 + 40 - 1 = 69. No track() came before it: click() tests the point
    // itself.
    button.click(119, 69);  // the bottom-right pixel
    QCOMPARE(clicked.count(), 1);
  }

  void systemCommandsReachTheOwner() {
    owner_->show();
    QVERIFY(QTest::qWaitForWindowExposed(owner_.get()));
    CSkinButton minimise(owner_.get(), kScMinimize, QRect(200, 10, 16, 16));
    minimise.click(205, 15);
    QTRY_VERIFY(owner_->isMinimized());
    // Restored first, so that the close below acts on a normal window.
    owner_->showNormal();
    CSkinButton close(owner_.get(), kScClose, QRect(220, 10, 16, 16));
    close.click(225, 15);
    QVERIFY(!owner_->isVisible());
  }

  void ownerGoneMakesClicksHarmless() {
    auto button = std::make_unique<CSkinButton>(owner_.get(), kScClose, QRect(0, 0, 10, 10));
    owner_.reset();
    button->click(5, 5);
    // With the owner gone, the button still answers from its own rectangle, which covers 0 to 9
    // both ways.
    QVERIFY(button->track(5, 5));
  }

  void paintsTheFaceOfItsState() {
    CSkinButton button(owner_.get(), 1032, QRect());
    button.SetImages(Solid({50, 20}, Qt::red), Solid({50, 20}, Qt::blue));
    QImage canvas = Canvas();
    {
      // The inner block ends the painter before the canvas is read or, in other tests, replaced.
      QPainter p(&canvas);
      button.draw(p);
    }
    // Sampled next to the corner, away from the caption, which would change the colour.
    QCOMPARE(canvas.pixel(21, 31), QColor(Qt::red).rgba());
    button.track(50, 50);
    {
      QPainter p(&canvas);
      button.draw(p);
    }
    QCOMPARE(canvas.pixel(21, 31), QColor(Qt::blue).rgba());
    QCOMPARE(canvas.pixel(119, 69), QColor(Qt::blue).rgba());
    QCOMPARE(canvas.pixel(120, 70), 0u);  // nothing outside the rectangle
  }

  void scalesItsImageOnceToTheRectangle() {
    CSkinButton button(owner_.get(), 1032, QRect());
    button.SetImages(Solid({158, 50}, Qt::white), Solid({158, 50}, Qt::white));
    QImage canvas = Canvas();
    QPainter p(&canvas);
    button.draw(p);
    QCOMPARE(button.normalImage().size(), QSize(100, 40));
    // A QImage gets a new cache key when it is replaced or changed, so an equal key after the
    // second draw shows that the face was not scaled again.
    const qint64 key = button.normalImage().cacheKey();
    button.draw(p);
    QCOMPARE(button.normalImage().cacheKey(), key);
    // The hover face is scaled when it is first drawn.
    QCOMPARE(button.hoverImage().size(), QSize(158, 50));
  }

  void captionIsBlackOrGreyWhenDisabled() {
    CSkinButton button(owner_.get(), 1032, QRect());
    button.SetImages(Solid({100, 40}, Qt::white), Solid({100, 40}, Qt::white));
    QImage canvas = Canvas();
    {
      QPainter p(&canvas);
      button.draw(p);
    }
    // The face is white, so anything darker comes from the caption, and the darkest pixel is one
    // that a letter covers fully. It is 0 for black and 120 for the disabled grey.
    QCOMPARE(MinRed(canvas, button.rect()), 0);
    control_->setEnabled(false);
    canvas = Canvas();
    {
      QPainter p(&canvas);
      button.draw(p);
    }
    QCOMPARE(MinRed(canvas, button.rect()), 120);
  }

  void withoutImagesPaintsNothingButStillWorks() {
    CSkinButton button(owner_.get(), 1032, QRect());
    QSignalSpy clicked(control_, &QPushButton::clicked);
    QImage canvas = Canvas();
    {
      QPainter p(&canvas);
      button.draw(p);
    }
    // Without images the caption is left out too, so the canvas equals an untouched one.
    QCOMPARE(canvas, Canvas());
    QVERIFY(button.track(50, 50));
    button.click(50, 50);
    QCOMPARE(clicked.count(), 1);
  }

  void linkCaptionIsWhiteOrLightRed() {
    // Renamed so that the link button finds this control under its own id.
    control_->setObjectName(QStringLiteral("1058"));
    CSkinLinkButton link(owner_.get(), 1058, QRect());
    link.SetImages(Solid({18, 29}, Qt::black), Solid({18, 29}, Qt::black));
    // Starts 27 pixels in, at x = 47 and past the 18-pixel icon, so only the caption is searched.
    const QRect text = link.rect().adjusted(27, 0, 0, 0);
    QImage canvas = Canvas(Qt::black);
    {
      QPainter p(&canvas);
      link.draw(p);
    }
    QVERIFY(HasPixel(canvas, text, qRgb(255, 255, 255)));
    QVERIFY(!HasPixel(canvas, text, qRgb(255, 125, 125)));
    QVERIFY(link.track(30, 40));
    // A fresh canvas is needed: white letters left from the first drawing would fail the last
    // colour check.
    canvas = Canvas(Qt::black);
    {
      QPainter p(&canvas);
      link.draw(p);
    }
    QVERIFY(HasPixel(canvas, text, qRgb(255, 125, 125)));
    QVERIFY(!HasPixel(canvas, text, qRgb(255, 255, 255)));
    // The icon keeps its own size: it is not stretched over the rectangle.
    QCOMPARE(link.normalImage().size(), QSize(18, 29));
  }

 private:
  std::unique_ptr<QWidget> owner_;
  // Owned by owner_ through Qt's parent and child link, so it is a plain pointer and is not
  // deleted here.
  QPushButton* control_ = nullptr;
};

QTEST_MAIN(SkinButtonTest)
#include "SkinButtonTest.moc"
