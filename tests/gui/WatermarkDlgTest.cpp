// The Watermark dialog: the enabling rules, the slider labels, the offsets reset by a new
// picture, the mark reader that is never waited for, dragging the preview, Cancel and OK
// against the profile, the font exchange, the preview against the renderer's preview
// variant, and the placement by anchor, the relative sizes, the margin, the text's opacity
// and the token tip.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "controls/IconButton.h"
#include "controls/KitQImage.h"
#include "controls/LogFontMapping.h"
#include "controls/SharedImages.h"
#include "kit/KitImage.h"
#include "profile/Profile.h"
#include "watermark/WatermarkRenderer.h"
#include "watermark/ui/WatermarkDlg.h"

using namespace WatermarkIds;

namespace {

struct Fixture {
  MemoryProfile profile;
  WatermarkSettings settings;
  QStringList messages;
  QString chosenFile;
  std::optional<QFont> chosenFont;
  std::unique_ptr<CWatermarkDlg> dlg;

  CWatermarkDlg& Open() {
    dlg = std::make_unique<CWatermarkDlg>(settings, profile);
    dlg->SetMessageShower([this](QWidget*, const QString& text) { messages << text; });
    dlg->SetFileChooser([this](QWidget*) { return chosenFile; });
    dlg->SetFontChooser([this](QWidget*, const QFont&) { return chosenFont; });
    dlg->show();
    return *dlg;
  }
  QWidget* at(int id) { return dlg->Control(id); }
  QLineEdit* edit(int id) { return qobject_cast<QLineEdit*>(at(id)); }
  QCheckBox* check(int id) { return qobject_cast<QCheckBox*>(at(id)); }
  void click(int id) { qobject_cast<QAbstractButton*>(at(id))->click(); }
  QSpinBox* spin(int id) { return qobject_cast<QSpinBox*>(at(id)); }
  bool checked(int id) { return qobject_cast<QAbstractButton*>(at(id))->isChecked(); }
};

// Sends a mouse event to the dialog at a point of its client area.
void Mouse(QWidget& w, QEvent::Type type, QPoint pos) {
  // On a release Qt reports the buttons still down afterwards, so the left button is no longer
  // among them.
  const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent event(type, QPointF(pos), w.mapToGlobal(QPointF(pos)), Qt::LeftButton, held, Qt::NoModifier);
  // sendEvent delivers before it returns, so a test can check the settings on the next line, and
  // the event may live on the stack.
  QApplication::sendEvent(&w, &event);
}

// Compares size and colour and leaves the alpha byte out. pixel() gives the same 32-bit form
// whatever the image format, so a screen grab can be held against a converted CKitImage.
bool SameImages(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return false;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if ((a.pixel(x, y) & 0xFFFFFF) != (b.pixel(x, y) & 0xFFFFFF)) return false;
  return true;
}

// Decodes the built-in photo separately from the dialog, as the base of an expected preview.
// Errors are not reported here; the caller's checks for 317 by 396 pixels at 8 bits would show
// them.
CKitImage SamplePhoto() {
  QFile file(QString::fromLatin1(kSamplePhotoImage));
  file.open(QIODevice::ReadOnly);
  const QByteArray bytes = file.readAll();
  CKitImage image;
  image.Decode(std::span(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())), kTypePng);
  return image;
}

std::string WriteMark(const QTemporaryDir& dir, uint32_t w, uint32_t h, const char* name = "mark.bmp") {
  CKitImage mark;
  mark.Create(w, h, 24);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) mark.SetPixelColor(long(x), long(y), RGBQuad{uint8_t(x * 7), 40, uint8_t(y * 5), 0});
  const std::string path = dir.filePath(QString::fromLatin1(name)).toStdString();
  mark.Save(path, kTypeBmp);
  return path;
}

// A mark reader that holds each read until the test lets one read of that file through.
// It ignores the cancel flag, so a dialog that waited for a read it had cancelled would
// hang; a read the test did not expect waits for good.
struct MarkGate {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> admitted;
  int finished = 0;

  watermark::LoadedMark Load(const std::string& path) {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return admitted[path] > 0; });
      --admitted[path];
    }
    watermark::LoadedMark mark = watermark::LoadMark(path);
    std::lock_guard lock(mutex);
    ++finished;
    changed.notify_all();
    return mark;
  }
  void Let(const std::string& path) {
    std::lock_guard lock(mutex);
    ++admitted[path];
    changed.notify_all();
  }
  bool Finished(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return finished >= count; });
  }
};

}  // namespace

class WatermarkDlgTest : public QObject {
  Q_OBJECT

 private slots:
  void enablingRules() {
    Fixture f;
    f.settings.hasText = false;
    f.settings.hasShadow = true;
    f.settings.hasBackground = false;
    f.Open();
    // At opening the shadow group follows its own box although the text layer is off.
    QVERIFY(!f.at(kText)->isEnabled());
    QVERIFY(!f.at(kHasShadow)->isEnabled());
    QVERIFY(f.at(kShadowX)->isEnabled());
    QVERIFY(!f.at(kBackOpacity)->isEnabled());
    QVERIFY(!f.at(kFileName)->isEnabled());

    f.click(kHasText);  // on: the groups follow their boxes
    QVERIFY(f.settings.hasText);
    for (int id : {kText, kFont, kTextColor, kTop, kRight, kHasShadow, kHasBackground, kShadowX, kShadowColor})
      QVERIFY2(f.at(id)->isEnabled(), qPrintable(QString::number(id)));
    QVERIFY(!f.at(kBackColor)->isEnabled());
    f.click(kHasBackground);
    QVERIFY(f.settings.hasBackground);
    QVERIFY(f.at(kBackColor)->isEnabled() && f.at(kBackOpacityText)->isEnabled());

    f.click(kHasText);  // off: the whole text group
    // Both the shadow and the background box are on by now, so the disabled controls show that the
    // text box overrules them.
    for (int id : {kText, kHasShadow, kHasBackground, kShadowX, kShadowY, kShadowColor, kBackColor, kBackOpacity})
      QVERIFY2(!f.at(id)->isEnabled(), qPrintable(QString::number(id)));
    // The offsets and the up-down controls stay enabled.
    for (int id : {kTextPosX, kTextPosXSpin, kShadowXSpin, kImagePosX, kImageTop}) QVERIFY(f.at(id)->isEnabled());

    f.click(kHasImage);
    QVERIFY(f.settings.hasImage);
    for (int id : {kFileName, kBrowse, kImageOpacity, kImageOpacityText, kFileNameLabel}) QVERIFY(f.at(id)->isEnabled());
  }

  void slidersAndTheirLabels() {
    Fixture f;
    f.settings.imageOpacity = 150;  // shown as stored
    f.Open();
    QCOMPARE(qobject_cast<QLabel*>(f.at(kImageOpacityText))->text(), QStringLiteral("150%"));
    QCOMPARE(qobject_cast<QLabel*>(f.at(kBackOpacityText))->text(), QStringLiteral("40%"));
    qobject_cast<QSlider*>(f.at(kBackOpacity))->setValue(25);
    QCOMPARE(qobject_cast<QLabel*>(f.at(kBackOpacityText))->text(), QStringLiteral("25%"));
    QCOMPARE(int(f.settings.backOpacity), 25);
    qobject_cast<QSlider*>(f.at(kImageOpacity))->setValue(70);
    QCOMPARE(qobject_cast<QLabel*>(f.at(kImageOpacityText))->text(), QStringLiteral("70%"));
    QCOMPARE(int(f.settings.imageOpacity), 70);
  }

  void alignmentButtonsAndOffsetEdits() {
    Fixture f;
    f.settings.horzAlign = HorzAlign::Right;
    f.Open();
    auto pressed = [&](int id) { return qobject_cast<CIconButton*>(f.at(id))->Pressed(); };
    // One button per axis at opening.
    QVERIFY(pressed(kRight) && pressed(kTop) && !pressed(kLeft) && !pressed(kBottom));
    QVERIFY(pressed(kImageLeft) && pressed(kImageBottom));
    f.click(kBottom);
    QCOMPARE(f.settings.vertAlign, VertAlign::Bottom);
    QCOMPARE(f.settings.horzAlign, HorzAlign::Right);  // the other axis keeps its value
    // The four text buttons show the last click and not the state of both axes: Right is released
    // although horzAlign is still Right.
    QVERIFY(pressed(kBottom) && !pressed(kRight) && !pressed(kTop) && !pressed(kLeft));

    f.edit(kShadowX)->setText(QStringLiteral("-7"));
    QCOMPARE(f.settings.shadowOffsetX, -7);
    f.edit(kTextPosY)->setText(QStringLiteral("40000"));  // typed values are not range-checked
    QCOMPARE(f.settings.textPosY, 40000);
    // The up-down steps within its range.
    QTest::keyClick(f.edit(kShadowY), Qt::Key_Up);
    QCOMPARE(f.settings.shadowOffsetY, 2);
    f.edit(kShadowY)->setText(QStringLiteral("200"));
    QTest::keyClick(f.edit(kShadowY), Qt::Key_Up);
    // 200 lies beyond the up-down range; a step neither goes further nor pulls the typed value
    // back into the range.
    QCOMPARE(f.edit(kShadowY)->text(), QStringLiteral("200"));
  }

  void choosingAPictureResetsItsOffsets() {
    QTemporaryDir dir;
    Fixture f;
    f.settings.hasImage = true;
    f.settings.imagePosX = 7;
    f.settings.imagePosY = -3;
    f.chosenFile = QString::fromStdString(WriteMark(dir, 30, 20));
    f.Open();
    QCOMPARE(f.edit(kImagePosX)->text(), QStringLiteral("7"));
    f.click(kBrowse);
    QCOMPARE(QString::fromStdString(f.settings.imageMark), f.chosenFile);
    QCOMPARE(f.edit(kFileName)->text(), f.chosenFile);
    QCOMPARE(f.settings.imagePosX, 0);
    QCOMPARE(f.settings.imagePosY, 0);
    QCOMPARE(f.edit(kImagePosX)->text(), QStringLiteral("0"));
    QCOMPARE(f.edit(kImagePosY)->text(), QStringLiteral("0"));
    // A cancelled choice changes nothing.
    f.chosenFile.clear();
    // Typed between the two choices, so that a reset by the cancelled one would show as 0 instead
    // of 4.
    f.edit(kImagePosX)->setText(QStringLiteral("4"));
    f.click(kBrowse);
    QCOMPARE(f.settings.imagePosX, 4);
    QVERIFY(!f.settings.imageMark.empty());
  }

  // The dialog never waits for a mark read: another file cancels the read in hand, whose
  // picture is dropped should it still arrive, and closing during a read returns at once.
  void markReadsAreLetGo() {
    QTemporaryDir dir;
    const std::string first = WriteMark(dir, 30, 20, "first.bmp"), second = WriteMark(dir, 40, 25, "second.bmp");
    auto gate = std::make_shared<MarkGate>();
    Fixture f;
    f.settings.hasText = false;
    f.settings.hasImage = true;
    CWatermarkDlg& dlg = f.Open();
    dlg.SetMarkLoader([gate](const std::string& path, const std::atomic<bool>*) { return gate->Load(path); });
    f.chosenFile = QString::fromStdString(first);
    f.click(kBrowse);
    f.chosenFile = QString::fromStdString(second);
    f.click(kBrowse);
    QVERIFY(dlg.MarkPending());
    gate->Let(second);
    QTRY_VERIFY(!dlg.MarkPending());
    // The overtaken read ends last; its picture does not replace the wanted one (which the
    // dialog would then read again, past the gate).
    gate->Let(first);
    QVERIFY(gate->Finished(2));
    QTest::qWait(50);
    QVERIFY(!dlg.MarkPending());
    CKitImage expected = SamplePhoto();
    watermark::StampWatermarkPreview(&expected, f.settings, 317, 396);
    QVERIFY(SameImages(ToQImage(dlg.PreviewCanvas()), ToQImage(expected)));

    const std::string third = WriteMark(dir, 10, 10, "third.bmp");
    f.chosenFile = QString::fromStdString(third);
    f.click(kBrowse);
    f.dlg.reset();
    gate->Let(third);
    QVERIFY(gate->Finished(3));
    QTest::qWait(50);  // a result queued for the dialog that is gone would run now
  }

  // Right and bottom anchors count inward: dragging towards them lowers the offset. On
  // the white canvas one pointer pixel is one pixel of offset; the sample photo is scaled
  // into the area and the layer follows the pointer in the photo's pixels.
  void draggingMovesTheLayerByItsAnchors() {
    // dx and dy are pointer pixels on the screen; sample tells whether the scaled photo or the
    // unscaled white canvas lies under the layer.
    struct Case {
      HorzAlign horz;
      VertAlign vert;
      bool sample;
      int dx, dy;
    };
    const Case cases[] = {
        {HorzAlign::Right, VertAlign::Top, false, 12, 5},
        {HorzAlign::Left, VertAlign::Bottom, false, 12, 5},
        {HorzAlign::Right, VertAlign::Bottom, true, -40, -30},
    };
    for (const Case& c : cases) {
      Fixture f;
      f.settings.text = "Drag me";
      f.settings.horzAlign = c.horz;
      f.settings.vertAlign = c.vert;
      f.settings.textPosX = 30;
      f.settings.textPosY = 20;
      CWatermarkDlg& dlg = f.Open();
      if (!c.sample) f.click(kShowSample);
      const QRect a = dlg.PreviewArea();
      // Screen pixels per canvas pixel. The white canvas has the size of the area, so both factors
      // are 1 there; the photo is scaled, which the check below makes sure of.
      const double sx = a.width() / double(dlg.PreviewCanvas().GetWidth());
      const double sy = a.height() / double(dlg.PreviewCanvas().GetHeight());
      QCOMPARE(sx == 1.0 && sy == 1.0, !c.sample);
      // Measured after the opening, because the dialog fills in a default font and the size of the
      // text depends on it.
      const watermark::PreparedWatermark measured(f.settings);
      const long w = measured.MeasuredWidth(), h = measured.MeasuredHeight();
      const long cW = long(dlg.PreviewCanvas().GetWidth()), cH = long(dlg.PreviewCanvas().GetHeight());
      // A right anchor puts the layer's left edge at canvas width minus offset minus layer width:
      // 400 - 30 - 100 = 270 for a text 100 wide on a canvas of 400. The bottom anchor works the
      // same way with heights.
      const long x = c.horz == HorzAlign::Right ? cW - 30 - w : 30;
      const long y = c.vert == VertAlign::Bottom ? cH - 20 - h : 20;
      // The drag starts in the middle of the layer, converted from canvas to screen pixels,
      // because a press has to hit the layer to take hold of it.
      const QPoint start(a.x() + int((x + w / 2) * sx), a.y() + int((y + h / 2) * sy));
      Mouse(dlg, QEvent::MouseButtonPress, start);
      Mouse(dlg, QEvent::MouseMove, start + QPoint(c.dx, c.dy));
      // A move outside the preview is ignored.
      Mouse(dlg, QEvent::MouseMove, QPoint(a.x() - 50, a.y() + 10));
      Mouse(dlg, QEvent::MouseButtonRelease, start + QPoint(c.dx, c.dy));
      // Pointer pixels are turned back into canvas pixels: at a scale of 0.5 a move of -40 is -80
      // in the photo.
      const int movedX = int(std::lround(c.dx / sx)), movedY = int(std::lround(c.dy / sy));
      // The sign turns with the anchor. In the first case 12 to the right lowers the right offset
      // from 30 to 18, and 5 down raises the top offset from 20 to 25; in the second case the
      // results are 42 and 15.
      const int wantX = c.horz == HorzAlign::Right ? 30 - movedX : 30 + movedX;
      const int wantY = c.vert == VertAlign::Bottom ? 20 - movedY : 20 + movedY;
      QCOMPARE(f.settings.textPosX, wantX);
      QCOMPARE(f.settings.textPosY, wantY);
      QCOMPARE(f.edit(kTextPosX)->text(), QString::number(wantX));
      // After the release a move drags nothing.
      Mouse(dlg, QEvent::MouseMove, start);
      QCOMPARE(f.settings.textPosX, wantX);
    }
  }

  void draggingTheMark() {
    QTemporaryDir dir;
    Fixture f;
    f.settings.hasText = false;
    f.settings.hasImage = true;
    f.settings.imageMark = WriteMark(dir, 30, 20);
    f.settings.imageHorzAlign = HorzAlign::Left;
    f.settings.imageVertAlign = VertAlign::Top;
    CWatermarkDlg& dlg = f.Open();
    f.click(kShowSample);  // one pointer pixel, one pixel of offset
    // Anchored left and top without an offset, the 30 by 20 mark covers this point; (100, 100)
    // below lies well outside it even after the move by (3, 4).
    const QPoint inside = dlg.PreviewArea().topLeft() + QPoint(10, 10);
    Mouse(dlg, QEvent::MouseButtonPress, inside);
    Mouse(dlg, QEvent::MouseMove, inside + QPoint(3, 4));
    Mouse(dlg, QEvent::MouseButtonRelease, inside + QPoint(3, 4));
    QCOMPARE(f.settings.imagePosX, 3);
    QCOMPARE(f.settings.imagePosY, 4);
    // Outside the mark nothing moves.
    const QPoint outside = dlg.PreviewArea().topLeft() + QPoint(100, 100);
    Mouse(dlg, QEvent::MouseButtonPress, outside);
    Mouse(dlg, QEvent::MouseMove, outside + QPoint(3, 4));
    QCOMPARE(f.settings.imagePosX, 3);
  }

  void cancelKeepsTheEditsWithoutSaving() {
    Fixture f;
    f.Open();
    qobject_cast<QPlainTextEdit*>(f.at(kText))->setPlainText(QStringLiteral("Mine\nTwo"));
    f.edit(kTextPosX)->setText(QStringLiteral("12"));
    // The edit control separates lines with a line feed, the settings with CR LF. The text is
    // converted as it is edited and back again at the next opening.
    QCOMPARE(f.settings.text, std::string("Mine\r\nTwo"));
    f.click(kCancel);
    QCOMPARE(f.dlg->result(), int(QDialog::Rejected));
    QVERIFY(f.profile.Keys(kWatermarkSection).empty());

    // The next opening shows the edits, not what is stored.
    f.profile.WriteString(kWatermarkSection, "text", "Stored");
    // settings still holds the edits of the cancelled dialog. If opening read the section again,
    // this different text would show up in the control.
    f.Open();
    QCOMPARE(qobject_cast<QPlainTextEdit*>(f.at(kText))->toPlainText(), QStringLiteral("Mine\nTwo"));
    QCOMPARE(f.edit(kTextPosX)->text(), QStringLiteral("12"));
  }

  void okWritesTheKeysOfTheSection() {
    Fixture f;
    CWatermarkDlg& dlg = f.Open();
    // The default-font rule: the dialog's own face at a 22-pixel cell height.
    QVERIFY(!FaceName(f.settings.font).empty());
    QCOMPARE(f.settings.font.lfHeight, 22);
    f.click(kOk);
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    const std::vector<std::string> want = {
        "hasText", "horz align", "vert align", "font name", "font height", "font bold", "font italic",
        "font underline", "font strikeout", "text color", "text", "hasBackground", "opacity", "back color",
        "has shadow", "shadow offset x", "shadow offset y", "shadow color", "text pos x", "text pos y", "has image",
        "image horz align", "image vert align", "image opacity", "image pos x", "image pos y", "image mark",
        "text anchor", "image anchor", "margin percent", "text size percent", "image size percent", "text opacity"};
    QCOMPARE(f.profile.Keys(kWatermarkSection), want);
    auto stored = [&](const char* key) { return f.profile.ReadInt(kWatermarkSection, key, -999); };
    QCOMPARE(stored("font height"), 22);
    QCOMPARE(stored("text color"), int(0x00A032FF));
    QCOMPARE(f.profile.ReadString(kWatermarkSection, "text", ""), std::string("Copyright"));
  }

  void okRefusesAnOffsetThatIsNoNumber() {
    Fixture f;
    CWatermarkDlg& dlg = f.Open();
    f.edit(kTextPosX)->setText(QStringLiteral("5"));
    f.edit(kTextPosX)->setText(QStringLiteral("-"));  // while typing: the last number stays
    QCOMPARE(f.settings.textPosX, 5);
    QVERIFY(f.messages.isEmpty());
    f.click(kOk);
    // The check comes with OK and not while typing: one message, and the dialog stays open until
    // the offset is a number.
    QCOMPARE(f.messages, QStringList{CWatermarkDlg::IntegerMessage()});
    QVERIFY(dlg.isVisible());
    f.edit(kTextPosX)->setText(QStringLiteral("-4"));
    f.click(kOk);
    QVERIFY(!dlg.isVisible());
    QCOMPARE(f.profile.ReadInt(kWatermarkSection, "text pos x", 0), -4);
  }

  void fontsTravelBothWays() {
    LOGFONT font{};
    SetFaceName(font, "DejaVu Sans");
    font.lfHeight = -22;
    font.lfWeight = 700;
    font.lfItalic = font.lfUnderline = font.lfStrikeOut = 1;
    LOGFONT back{};
    LogFontFromQFont(QFontFromLogFont(font), back);
    QCOMPARE(FaceName(back), std::string("DejaVu Sans"));
    QCOMPARE(back.lfHeight, -22);
    QCOMPARE(back.lfWeight, 700);
    QVERIFY(back.lfItalic && back.lfUnderline && back.lfStrikeOut);
    // A cell height becomes a smaller character height.
    font.lfHeight = 22;
    LogFontFromQFont(QFontFromLogFont(font), back);
    // The cell includes the internal leading and the character height does not, so the height
    // comes back negative and smaller than 22 in size. The exact number depends on the font.
    QVERIFY2(back.lfHeight < 0 && back.lfHeight > -22, qPrintable(QString::number(back.lfHeight)));

    Fixture f;
    QFont chosen(QStringLiteral("DejaVu Serif"));
    chosen.setPointSize(18);
    chosen.setWeight(QFont::Bold);
    f.chosenFont = chosen;
    f.Open();
    f.click(kFont);
    QCOMPARE(FaceName(f.settings.font), std::string("DejaVu Serif"));
    // 18 * 96 / 72 = 24, negative because the point size measures the character height.
    QCOMPARE(f.settings.font.lfHeight, -24);  // 18 points at 96 dots per inch
    QCOMPARE(f.settings.font.lfWeight, 700);
    f.chosenFont.reset();  // a cancelled choice changes nothing
    f.click(kFont);
    QCOMPARE(f.settings.font.lfHeight, -24);
  }

  // The placement and sizes show what the record holds, edits go into it, OK stores them,
  // and a later process reads them back into the same controls.
  void placeAndSizesStoredAndReadBack() {
    Fixture f;
    f.settings.hasImage = true;
    f.settings.textAnchor = WatermarkAnchor::BottomRight;
    f.settings.textSizePercent = 6;
    f.settings.marginPercent = 3;
    f.settings.textOpacity = 70;
    f.Open();
    QVERIFY(f.checked(AnchorId(kTextAnchorGrid, WatermarkAnchor::BottomRight)));
    QVERIFY(!f.checked(kTextCorner));
    QVERIFY(f.checked(kImageCorner));  // the default
    QVERIFY(f.checked(kTextScale) && !f.checked(kImageScale));
    QCOMPARE(f.spin(kTextSize)->value(), 6);
    QCOMPARE(f.spin(kImageSize)->value(), 20);  // shown while the picture keeps its own size
    QCOMPARE(f.spin(kMargin)->value(), 3);
    QCOMPARE(qobject_cast<QSlider*>(f.at(kTextOpacity))->value(), 70);
    QCOMPARE(qobject_cast<QLabel*>(f.at(kTextOpacityText))->text(), QStringLiteral("70%"));

    // A size box's value counts only while its box is checked.
    f.spin(kImageSize)->setValue(30);
    QCOMPARE(f.settings.imageSizePercent, 0);
    f.click(kImageScale);
    QCOMPARE(f.settings.imageSizePercent, 30);
    f.spin(kImageSize)->setValue(25);
    QCOMPARE(f.settings.imageSizePercent, 25);
    f.click(kTextScale);
    QCOMPARE(f.settings.textSizePercent, 0);
    f.click(kTextScale);
    QCOMPARE(f.settings.textSizePercent, 6);
    // One button of a layer's ten is checked; the other layer's stay as they are.
    f.click(AnchorId(kImageAnchorGrid, WatermarkAnchor::Top));
    QCOMPARE(f.settings.imageAnchor, WatermarkAnchor::Top);
    QVERIFY(!f.checked(kImageCorner));
    QVERIFY(f.checked(AnchorId(kTextAnchorGrid, WatermarkAnchor::BottomRight)));
    f.click(AnchorId(kTextAnchorGrid, WatermarkAnchor::Center));
    QVERIFY(!f.checked(AnchorId(kTextAnchorGrid, WatermarkAnchor::BottomRight)));
    f.click(kTextCorner);
    QCOMPARE(f.settings.textAnchor, WatermarkAnchor::Corner);
    f.spin(kMargin)->setValue(60);  // at most 50
    QCOMPARE(f.settings.marginPercent, 50);
    qobject_cast<QSlider*>(f.at(kTextOpacity))->setValue(40);
    QCOMPARE(int(f.settings.textOpacity), 40);
    f.click(AnchorId(kTextAnchorGrid, WatermarkAnchor::BottomLeft));
    f.click(kOk);

    auto stored = [&](const char* key) { return f.profile.ReadInt(kWatermarkSection, key, -999); };
    QCOMPARE(stored("text anchor"), int(WatermarkAnchor::BottomLeft));
    QCOMPARE(stored("image anchor"), int(WatermarkAnchor::Top));
    QCOMPARE(stored("margin percent"), 50);
    QCOMPARE(stored("text size percent"), 6);
    QCOMPARE(stored("image size percent"), 25);
    QCOMPARE(stored("text opacity"), 40);

    // The next process starts from the start values and reads the section.
    f.settings = WatermarkSettings{};
    f.Open();
    QCOMPARE(f.settings.imageAnchor, WatermarkAnchor::Top);
    QVERIFY(f.checked(AnchorId(kTextAnchorGrid, WatermarkAnchor::BottomLeft)));
    QVERIFY(f.checked(AnchorId(kImageAnchorGrid, WatermarkAnchor::Top)));
    QVERIFY(f.checked(kTextScale) && f.checked(kImageScale));
    QCOMPARE(f.spin(kImageSize)->value(), 25);
    QCOMPARE(f.spin(kMargin)->value(), 50);
    QCOMPARE(qobject_cast<QSlider*>(f.at(kTextOpacity))->value(), 40);
  }

  // Corner and offset keep their buttons and edits; an anchor turns them off (and dragging
  // with them), a size box only its checked layer's value on, the margin a shown anchored
  // layer.
  void placementEnablingRules() {
    const std::vector<int> textCorner = {kTop, kBottom, kLeft, kRight, kTextPosX, kTextPosXSpin, kTextPosY, kTextXLabel};
    const std::vector<int> imageCorner = {kImageTop, kImageRight, kImagePosX, kImagePosYSpin, kImageYLabel};
    auto all = [](Fixture& f, const std::vector<int>& ids, bool on) {
      for (int id : ids)
        if (f.at(id)->isEnabled() != on) return false;
      return true;
    };
    Fixture f;
    f.settings.hasImage = true;
    f.settings.text = "Anchored";
    CWatermarkDlg& dlg = f.Open();
    QVERIFY(all(f, textCorner, true) && all(f, imageCorner, true));
    QVERIFY(all(f, {kTextSize, kTextSizeLabel, kImageSize, kMargin, kMarginLabel}, false));
    QVERIFY(all(f, {kTextScale, kImageScale, AnchorId(kTextAnchorGrid, WatermarkAnchor::Top)}, true));

    f.click(AnchorId(kTextAnchorGrid, WatermarkAnchor::TopLeft));
    QVERIFY(all(f, textCorner, false) && all(f, imageCorner, true));
    QVERIFY(all(f, {kMargin, kMarginLabel}, true));
    // The text sits at the top left as corner and offset would put it, but is not dragged.
    f.click(kShowSample);
    const QPoint inside = dlg.PreviewArea().topLeft() + QPoint(8, 8);
    Mouse(dlg, QEvent::MouseButtonPress, inside);
    Mouse(dlg, QEvent::MouseMove, inside + QPoint(5, 5));
    Mouse(dlg, QEvent::MouseButtonRelease, inside + QPoint(5, 5));
    QCOMPARE(f.settings.textPosX, 0);

    f.click(kHasText);  // an anchored layer that is off needs no margin
    QVERIFY(all(f, {kMargin, AnchorId(kTextAnchorGrid, WatermarkAnchor::Top), kTextCorner, kTextScale}, false));
    QVERIFY(all(f, {kTop, kRight}, false));
    QVERIFY(all(f, {kTextPosX, kTextPosXSpin}, false));  // still anchored
    f.click(AnchorId(kImageAnchorGrid, WatermarkAnchor::Bottom));
    QVERIFY(all(f, imageCorner, false) && all(f, {kMargin}, true));
    f.click(kImageScale);
    QVERIFY(all(f, {kImageSize, kImageSizeLabel}, true));
    f.click(kHasImage);
    QVERIFY(all(f, {kImageSize, kImageScale, kMargin, kImageCorner}, false));
    f.click(kHasText);
    f.click(kTextCorner);
    QVERIFY(all(f, textCorner, true) && all(f, {kMargin}, false));
  }

  // The text's tip lists every token; OK refuses a text the renderer could not fill in.
  void tokensInTheText() {
    Fixture f;
    CWatermarkDlg& dlg = f.Open();
    const QString tip = f.at(kText)->toolTip();
    for (const char* token : {"{title}", "{name}", "{n}", "{n:4}", "{date}", "{date:FORMAT}", "{camera}", "{width}",
                              "{height}", "{{", "}}"})
      QVERIFY2(tip.contains(QLatin1String(token)), token);
    qobject_cast<QPlainTextEdit*>(f.at(kText))->setPlainText(QStringLiteral("{titel} {n:4}"));
    f.click(kOk);
    QCOMPARE(f.messages.size(), 1);
    QVERIFY2(f.messages[0].contains(QStringLiteral("{titel}")), qPrintable(f.messages[0]));
    QVERIFY(dlg.isVisible());
    // Off, the text layer's text is not looked at.
    f.click(kHasText);
    f.click(kOk);
    QVERIFY(!dlg.isVisible());
    f.settings.hasText = true;
    f.settings.text = "{camera} {date:%Y} {{x}}";
    f.Open();
    f.click(kOk);
    QCOMPARE(f.messages.size(), 1);
  }

  // Chosen through the controls, anchors and relative sizes reach the preview, which is
  // then what a run stamps onto a picture of the sample's size: the relative layers after
  // the resize, the fixed ones before it. Tokens show the sample's made-up values.
  void previewIsTheRenderersOutput() {
    QTemporaryDir dir;
    Fixture f;
    f.settings.text = "Anchored";
    f.settings.hasImage = true;
    f.settings.imageMark = WriteMark(dir, 40, 25);
    CWatermarkDlg& dlg = f.Open();
    QTRY_VERIFY(!dlg.MarkPending());
    const QImage atCorner = ToQImage(dlg.PreviewCanvas());

    struct Case {
      WatermarkAnchor text, image;
      int textPercent, imagePercent;  // 0: the layer's own size
      watermark::LayerPass pass;
    };
    const Case cases[] = {
        {WatermarkAnchor::BottomRight, WatermarkAnchor::Center, 6, 30, watermark::LayerPass::Relative},
        {WatermarkAnchor::Top, WatermarkAnchor::BottomLeft, 0, 0, watermark::LayerPass::Fixed},
    };
    for (const Case& c : cases) {
      f.click(AnchorId(kTextAnchorGrid, c.text));
      f.click(AnchorId(kImageAnchorGrid, c.image));
      for (auto [scale, size, percent] : {std::tuple{kTextScale, kTextSize, c.textPercent},
                                          {kImageScale, kImageSize, c.imagePercent}}) {
        if (percent) f.spin(size)->setValue(percent);
        if (f.checked(scale) != (percent > 0)) f.click(scale);
      }
      f.spin(kMargin)->setValue(4);
      QCOMPARE(f.settings.textSizePercent, c.textPercent);
      QCOMPARE(f.settings.imageAnchor, c.image);
      CKitImage expected = SamplePhoto();
      QVERIFY(watermark::PreparedWatermark(f.settings).Stamp(expected, c.pass));
      const QImage preview = ToQImage(dlg.PreviewCanvas());
      QVERIFY(SameImages(preview, ToQImage(expected)));
      QVERIFY(!SameImages(preview, atCorner));  // the layers moved
    }

    f.click(kHasImage);
    qobject_cast<QPlainTextEdit*>(f.at(kText))->setPlainText(QStringLiteral("{title} {n:3}"));
    WatermarkSettings filled = f.settings;
    filled.text = "sample 001";
    CKitImage expected = SamplePhoto();
    QVERIFY(watermark::PreparedWatermark(filled).Stamp(expected));
    QVERIFY(SameImages(ToQImage(dlg.PreviewCanvas()), ToQImage(expected)));
  }

  // A text scaled with the picture is taken where it is drawn, beyond the box of the
  // font's own size.
  void draggingAScaledText() {
    Fixture f;
    f.settings.text = "Scaled with the picture";
    f.settings.horzAlign = HorzAlign::Right;
    f.settings.vertAlign = VertAlign::Bottom;
    f.settings.textSizePercent = 12;
    CWatermarkDlg& dlg = f.Open();
    f.click(kShowSample);  // one pointer pixel, one canvas pixel
    WatermarkSettings own = f.settings;
    own.textSizePercent = 0;
    const long ownWidth = watermark::PreparedWatermark(own).MeasuredWidth();
    const QRect a = dlg.PreviewArea();
    const QPoint start = a.topLeft() + QPoint(a.width() - int(ownWidth) - 15, a.height() - 20);
    Mouse(dlg, QEvent::MouseButtonPress, start);
    Mouse(dlg, QEvent::MouseMove, start - QPoint(6, 4));
    Mouse(dlg, QEvent::MouseButtonRelease, start - QPoint(6, 4));
    QCOMPARE(f.settings.textPosX, 6);
    QCOMPARE(f.settings.textPosY, 4);
  }

  // With the sample off the canvas has the area's size and is shown unscaled: the screen
  // equals the renderer's preview variant pixel for pixel.
  void previewIsTheRenderersPreview() {
    QTemporaryDir dir;
    Fixture f;
    f.settings.text = "Preview\r\nsecond line";
    f.settings.hasBackground = true;
    f.settings.horzAlign = HorzAlign::Right;
    f.settings.vertAlign = VertAlign::Bottom;
    f.settings.textPosX = 15;
    f.settings.textPosY = 9;
    f.settings.hasImage = true;
    f.settings.imageMark = WriteMark(dir, 40, 25);
    f.settings.imageHorzAlign = HorzAlign::Right;
    CWatermarkDlg& dlg = f.Open();
    // QTRY_VERIFY keeps the event loop running until the mark is no longer pending; a comparison
    // made earlier could find a preview without it.
    QTRY_VERIFY(!dlg.MarkPending());
    const QRect a = dlg.PreviewArea();

    // The sample photo.
    CKitImage expected = SamplePhoto();
    QCOMPARE(expected.GetWidth(), 317u);
    QCOMPARE(expected.GetHeight(), 396u);
    QCOMPARE(expected.GetBpp(), 8u);
    // The photo is stamped at its own size, and the dialog's canvas is compared instead of the
    // screen, because the screen shows the photo scaled.
    watermark::StampWatermarkPreview(&expected, f.settings, 317, 396);
    QVERIFY(SameImages(ToQImage(dlg.PreviewCanvas()), ToQImage(expected)));

    // A white canvas of the area's size, compared on the screen.
    f.click(kShowSample);
    CKitImage white;
    white.Create(uint32_t(a.width()), uint32_t(a.height()), 24);
    for (uint32_t y = 0; y < white.GetHeight(); ++y) std::fill_n(white.GetRow(y), size_t(a.width()) * 3, uint8_t(255));
    // The copy is taken before the stamping; otherwise the last check would compare the preview
    // with itself.
    CKitImage blank;
    blank.Copy(white);
    watermark::StampWatermarkPreview(&white, f.settings, a.width(), a.height());
    const QImage screen = dlg.grab(a).toImage();
    QVERIFY(SameImages(screen, ToQImage(white)));
    QVERIFY(!SameImages(screen, ToQImage(blank)));  // something was drawn
  }
};

QTEST_MAIN(WatermarkDlgTest)
#include "WatermarkDlgTest.moc"
