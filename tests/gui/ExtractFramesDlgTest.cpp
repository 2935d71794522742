// The Extract Frames dialog: its controls, which edit each radio enables, the messages
// that keep it open, the selections it returns, and the main window's Extract command
// that opens it for a multi-frame row of the conversion list.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/MainDlg.h"
#include "browser/ConversionListController.h"
#include "browser/ConversionListView.h"
#include "controls/DialogUnits.h"
#include "controls/FsPath.h"
#include "conversion/ui/ExtractFramesDlg.h"
#include "kit/KitImage.h"
#include "profile/Profile.h"
#include "tests/support/MultiFrameFixtures.h"

Q_DECLARE_METATYPE(std::string)

using namespace ExtractIds;
using conversion::FrameSelection;

namespace {

// A shown dialog whose messages are collected instead of shown in a modal box.
struct Dialog {
  CExtractFramesDlg dlg;
  QStringList messages;

  explicit Dialog(int frames) : dlg(frames) {
    dlg.setMessageHook([this](QWidget*, const QString& text) { messages << text; });
    dlg.show();
  }
  QRadioButton* radio(int id) { return qobject_cast<QRadioButton*>(dlg.Control(id)); }
  QLineEdit* edit(int id) { return qobject_cast<QLineEdit*>(dlg.Control(id)); }
  // Checks the radio by a click, types the text into its edit and presses OK.
  void Choose(int radioId, const QString& text) {
    QTest::mouseClick(radio(radioId), Qt::LeftButton);
    if (radioId != kAllFrames) edit(radioId + 1)->setText(text);
    qobject_cast<QAbstractButton*>(dlg.Control(kOk))->click();
  }
  bool Accepted() { return dlg.isHidden() && dlg.result() == QDialog::Accepted; }
};

// Runs f on the next modal dialog once it is up (exec() does not return before f ends it).
template <class F>
void WhenModal(F f) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, f] {
    if (auto* modal = qobject_cast<CExtractFramesDlg*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      f(*modal);
    }
  });
  timer->start(10);
}

const QString kInvalid = QStringLiteral("Invalid Range!\nPlease try again.");
const QString kNoFrames = QStringLiteral("No Frames Selected!\nThe file has 8 frames. Please try again.");

}  // namespace

class ExtractFramesDlgTest : public QObject {
  Q_OBJECT

 private slots:
  void controlsAtTheirPlaces() {
    Dialog d(12);
    QCOMPARE(d.dlg.windowTitle(), QStringLiteral("Extract Frames"));
    const DialogUnits du(DialogFont());
    QCOMPARE(d.dlg.size(), du.Size(228, 119));
    struct Place {
      int id;
      const char* text;
      QRect rect;
    };
    const Place places[] = {
        {kAllFrames, "All Frames", du.Rect(19, 20, 56, 10)}, {kFrameCount, "(12) Frames", du.Rect(87, 20, 102, 8)},
        {kRange, "Range ", du.Rect(19, 43, 40, 10)},         {kRangeEdit, "", du.Rect(70, 42, 71, 14)},
        {kList, "Frame(s)", du.Rect(19, 66, 48, 10)},        {kListEdit, "", du.Rect(69, 65, 72, 14)},
        {kOk, "OK", du.Rect(117, 98, 50, 14)},               {kCancel, "Cancel", du.Rect(171, 98, 50, 14)},
    };
    for (const Place& p : places) {
      QWidget* w = d.dlg.Control(p.id);
      QVERIFY2(w, qPrintable(QString::number(p.id)));
      QCOMPARE(w->geometry(), p.rect);
      QString text;
      if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
      if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
      if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
      QCOMPARE(text, QString::fromLatin1(p.text));
    }
    QVERIFY(qobject_cast<QPushButton*>(d.dlg.Control(kOk))->isDefault());
    QVERIFY(!qobject_cast<QPushButton*>(d.dlg.Control(kCancel))->isDefault());
    QStringList examples;
    for (QLabel* l : d.dlg.findChildren<QLabel*>()) examples << l->text();
    QVERIFY(examples.contains(QStringLiteral("Example: 1-8")) && examples.contains(QStringLiteral("Example: 1,2,5,8")));
  }

  // Each radio checks itself, unchecks the others and enables only its own edit; an edit
  // keeps its text while disabled.
  void radiosEnableTheirEdit() {
    Dialog d(8);
    QVERIFY(d.radio(kAllFrames)->isChecked());
    QVERIFY(!d.edit(kRangeEdit)->isEnabled() && !d.edit(kListEdit)->isEnabled());
    struct Case {
      int radio;
      bool range, list;
    };
    for (const Case c : {Case{kRange, true, false}, Case{kList, false, true}, Case{kAllFrames, false, false},
                         Case{kList, false, true}, Case{kList, false, true}, Case{kRange, true, false}}) {
      QTest::mouseClick(d.radio(c.radio), Qt::LeftButton);
      for (int id : {kAllFrames, kRange, kList}) QCOMPARE(d.radio(id)->isChecked(), id == c.radio);
      QCOMPARE(d.edit(kRangeEdit)->isEnabled(), c.range);
      QCOMPARE(d.edit(kListEdit)->isEnabled(), c.list);
      if (c.range) d.edit(kRangeEdit)->setText(QStringLiteral("2-3"));
    }
    QCOMPARE(d.edit(kRangeEdit)->text(), QStringLiteral("2-3"));
  }

  // A range without a dash, a list without a comma, or a text naming no frame of the
  // file: the message, the dialog stays open with the text, nothing is selected.
  void badInputKeepsTheDialogOpen() {
    struct Case {
      int radio;
      const char* text;
      QString message;
    };
    const Case cases[] = {
        {kRange, "7", kInvalid},   {kRange, "", kInvalid},         {kList, "3", kInvalid},
        {kList, " 3 ", kInvalid},  {kRange, "5-3", kNoFrames},     {kRange, "9-12", kNoFrames},
        {kList, "0,9", kNoFrames}, {kList, ",", kNoFrames},
    };
    for (const Case& c : cases) {
      Dialog d(8);
      d.Choose(c.radio, QString::fromLatin1(c.text));
      QCOMPARE(d.messages, QStringList{c.message});
      QVERIFY2(d.dlg.isVisible(), c.text);
      QVERIFY(d.dlg.Selection().empty());
      QCOMPARE(d.edit(c.radio + 1)->text(), QString::fromLatin1(c.text));
      // Put right, the same dialog closes with the selection.
      d.Choose(c.radio, QStringLiteral("2-3,"));
      QVERIFY(d.Accepted());
      QCOMPARE(d.dlg.Selection(), (c.radio == kRange ? FrameSelection{1, 2} : FrameSelection{1}));
    }
  }

  void goodInputReturnsTheSelection() {
    struct Case {
      int radio;
      const char* text;
      FrameSelection frames;
    };
    const Case cases[] = {
        {kAllFrames, "", {-1}},
        {kRange, "1-8", {0, 1, 2, 3, 4, 5, 6, 7}},
        {kRange, "3-3", {2}},
        {kRange, "0-2", {0, 1}},
        {kRange, " 2 - 5 ", {1, 2, 3, 4}},
        {kRange, "6-99999999999", {5, 6, 7}},
        {kList, "1,2,5,8", {0, 1, 4, 7}},
        {kList, "5,2", {4, 1}},
        {kList, "2,2,5", {1, 4}},
        {kList, "3,", {2}},
        {kList, "1, 4", {0, 3}},
        {kList, "1,12", {0}},
    };
    for (const Case& c : cases) {
      Dialog d(8);
      d.Choose(c.radio, QString::fromLatin1(c.text));
      QVERIFY2(d.Accepted(), c.text);
      QVERIFY(d.messages.isEmpty());
      QCOMPARE(d.dlg.Selection(), c.frames);
    }
    // The edit of an unchecked radio does not count; Enter in an edit is OK.
    Dialog d(8);
    QTest::mouseClick(d.radio(kList), Qt::LeftButton);
    d.edit(kListEdit)->setText(QStringLiteral("4,6"));
    QTest::mouseClick(d.radio(kRange), Qt::LeftButton);
    d.edit(kRangeEdit)->setText(QStringLiteral("7-8"));
    QTest::keyClick(d.edit(kRangeEdit), Qt::Key_Return);
    QVERIFY(d.Accepted());
    QCOMPARE(d.dlg.Selection(), (FrameSelection{6, 7}));
  }

  void cancelSelectsNothing() {
    Dialog d(8);
    QTest::mouseClick(d.radio(kRange), Qt::LeftButton);
    d.edit(kRangeEdit)->setText(QStringLiteral("1-2"));
    QTest::keyClick(&d.dlg, Qt::Key_Escape);
    QVERIFY(d.dlg.isHidden() && d.dlg.result() == QDialog::Rejected);
    QVERIFY(d.dlg.Selection().empty() && d.messages.isEmpty());
  }

  // Extract opens the dialog for the first selected row when it has frames to choose;
  // OK hands the path and the frames on once the dialog is gone, Cancel hands nothing.
  void extractCommandOpensTheDialog() {
    MemoryProfile profile;
    QTemporaryDir dir;
    CMainDlg window(profile, dir.path(), false);
    window.show();
    QVERIFY(QTest::qWaitFor([&] { return window.isEnabled(); }, 5000));
    const std::string gif = testsupport::WriteAnimation(ToFsPath(dir.path()), 12);
    QVERIFY(!gif.empty());
    CKitImage still;
    still.Create(16, 8, 24);
    const std::string jpeg = ToFsPath(dir.filePath(QStringLiteral("still.jpg")));
    QVERIFY(still.Save(jpeg, kTypeJpeg));
    window.setSelectedPathsSource([&] { return std::vector<std::string>{jpeg, gif}; });
    qobject_cast<QAbstractButton*>(window.Control(MainIds::kAdd))->click();
    QVERIFY(QTest::qWaitFor([&] { return !window.conversionListController().loading(); }, 60000));
    CConversionListView& view = window.conversionList();
    auto select = [&](int row) {
      view.clearSelection();
      view.selectionModel()->select(view.model()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    };

    std::vector<std::pair<std::string, FrameSelection>> opened;
    bool dialogGone = false;
    window.setExtractRunOpener([&](const std::string& source, FrameSelection frames) {
      dialogGone = window.findChildren<CExtractFramesDlg*>().isEmpty();
      opened.emplace_back(source, std::move(frames));
    });
    auto* extract = qobject_cast<QAbstractButton*>(window.Control(MainIds::kExtract));
    select(1);
    QVERIFY(extract->isEnabled());
    int frameCount = 0;
    WhenModal([&](CExtractFramesDlg& dlg) {
      frameCount = dlg.frameCount();
      QTest::mouseClick(dlg.Control(kRange), Qt::LeftButton);
      qobject_cast<QLineEdit*>(dlg.Control(kRangeEdit))->setText(QStringLiteral("2-4"));
      qobject_cast<QAbstractButton*>(dlg.Control(kOk))->click();
    });
    extract->click();
    QCOMPARE(frameCount, 12);
    QCOMPARE(opened.size(), size_t(1));
    QCOMPARE(opened[0].first, gif);
    QCOMPARE(opened[0].second, (FrameSelection{1, 2, 3}));
    QVERIFY(dialogGone);

    WhenModal([](CExtractFramesDlg& dlg) { qobject_cast<QAbstractButton*>(dlg.Control(kCancel))->click(); });
    extract->click();
    QCOMPARE(opened.size(), size_t(1));

    // A single image has nothing to choose from: the command does nothing for it.
    select(0);
    QVERIFY(!extract->isEnabled());
    QSignalSpy requests(&window.conversionListController(), &CConversionListController::extractRequested);
    window.conversionListController().Extract();
    QCOMPARE(requests.count(), 0);
    QVERIFY(!QApplication::activeModalWidget());
  }
};

QTEST_MAIN(ExtractFramesDlgTest)
#include "ExtractFramesDlgTest.moc"
