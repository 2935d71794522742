// The main window from the keyboard: the commands' keys and tooltips, the Tab chain
// through the panes and the painted buttons, Return and Escape, Delete in the list, and
// the question before a close loses the conversion list.
#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/MainDlg.h"
#include "browser/ConversionListController.h"
#include "browser/ConversionListView.h"
#include "browser/ShellTree.h"
#include "browser/ThumbnailView.h"
#include "controls/FsPath.h"
#include "kit/KitImage.h"
#include "profile/Profile.h"

using namespace MainIds;

namespace {

// A window, shown, active and past its start-up timer, whose quit question records and
// answers from the test; Add takes the files written by Files().
struct Window {
  MemoryProfile profile;
  QTemporaryDir dir;
  std::vector<QString> questions;
  bool answer = false;
  std::vector<std::string> picked;
  std::unique_ptr<CMainDlg> dlg;

  Window() {
    profile.WriteInt("Tip", "StartUp", 0);
    MainDlgPrompts prompts;
    prompts.askQuit = [this](QWidget*, int files) {
      questions.push_back(QuitQuestion(files));
      return answer;
    };
    dlg = std::make_unique<CMainDlg>(profile, dir.path(), false, nullptr, prompts);
    dlg->setSelectedPathsSource([this] { return picked; });
    dlg->show();
    dlg->activateWindow();
  }
  bool Ready() {
    return QTest::qWaitForWindowActive(dlg.get()) && QTest::qWaitFor([&] { return dlg->isEnabled(); }, 5000);
  }
  // BMP files, which the thumbnail view lists.
  void Files(int n) {
    for (int i = 0; i < n; ++i) {
      CKitImage img;
      img.Create(8, 8, 24);
      const std::string p = ToFsPath(dir.filePath(QStringLiteral("f%1.bmp").arg(i)));
      if (!img.Save(p, kTypeBmp)) qFatal("cannot write %s", p.c_str());
      picked.push_back(p);
    }
  }
  // Alt+D: the picked files into the list.
  bool AddByKey(int n) {
    Files(n);
    QTest::keyClick(dlg.get(), Qt::Key_D, Qt::AltModifier);
    return QTest::qWaitFor([&] { return Rows() == n && !dlg->conversionListController().loading(); }, 30000);
  }
  int Rows() const { return dlg->conversionList().model()->rowCount(); }
  QAbstractButton* Button(int id) const { return qobject_cast<QAbstractButton*>(dlg->Control(id)); }
  const CSkinButton& Skin(int id) const {
    for (const auto& b : dlg->skinButtons())
      if (b->commandId() == id) return *b;
    qFatal("no skin button %d", id);
  }
};

}  // namespace

class MainDlgKeysTest : public QObject {
  Q_OBJECT

 private slots:
  // Every command's key presses its button, and its tooltip names the key; the key of a
  // disabled command does nothing.
  void commandKeys_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QKeySequence>("key");
    QTest::addColumn<QString>("tip");
    QTest::newRow("Select All") << kSelectAll << QKeySequence("Alt+A") << "Select All (Alt+A)";
    QTest::newRow("Add") << kAdd << QKeySequence("Alt+D") << "Add (Alt+D)";
    QTest::newRow("Add Images") << kAddImages << QKeySequence("Alt+I") << "Add Images... (Alt+I)";
    QTest::newRow("Add Folder") << kAddFolder << QKeySequence("Alt+F") << "Add Folder... (Alt+F)";
    QTest::newRow("Remove") << kRemove << QKeySequence("Alt+R") << "Remove (Alt+R, Delete in the list)";
    QTest::newRow("Convert") << kConvert << QKeySequence("Alt+C") << "Convert (Alt+C)";
    QTest::newRow("Watermark") << kWatermark << QKeySequence("Alt+W") << "Watermark (Alt+W)";
    QTest::newRow("Extract") << kExtract << QKeySequence("Alt+X") << "Extract (Alt+X)";
    QTest::newRow("Help") << kHelp << QKeySequence("F1") << "Help (F1)";
  }
  void commandKeys() {
    QFETCH(int, id);
    QFETCH(QKeySequence, key);
    QFETCH(QString, tip);
    Window w;
    QVERIFY(w.Ready());
    QCOMPARE(w.Skin(id).toolTip(), tip);
    QCOMPARE(w.Skin(id).focusWidget()->toolTip(), tip);
    QAbstractButton* button = w.Button(id);
    // The commands open dialogs and menus: here the click alone is counted.
    button->disconnect();
    QSignalSpy clicked(button, &QAbstractButton::clicked);
    button->setEnabled(false);
    QTest::keySequence(w.dlg.get(), key);
    QCOMPARE(clicked.count(), 0);
    button->setEnabled(true);
    QTest::keySequence(w.dlg.get(), key);
    QCOMPARE(clicked.count(), 1);
    QVERIFY(w.dlg->isVisible());
  }

  // F1 opens the help menu with Help highlighted, so that Return then opens the pages.
  void helpMenuOpensOnHelp() {
    Window w;
    QVERIFY(w.Ready());
    QString active;
    QTimer::singleShot(200, [&] {
      if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        if (menu->activeAction()) active = menu->activeAction()->text();
        menu->close();
      }
    });
    QTest::keyClick(w.dlg.get(), Qt::Key_F1);
    QCOMPARE(active, QString("&Help"));
  }

  // Alt+A selects every thumbnail, Alt+D adds them to the list, Delete in the list and
  // Alt+R remove the selected rows.
  void keysFillAndEmptyTheList() {
    Window w;
    w.Files(3);
    w.dlg->setSelectedPathsSource([&] { return w.dlg->thumbnails()->SelectedPaths(); });
    QVERIFY(w.Ready());
    QVERIFY(w.dlg->thumbnails()->ShowFolder(ToFsPath(w.dir.path())));
    QCOMPARE(w.dlg->thumbnails()->table().size(), 3);
    QTest::keyClick(w.dlg.get(), Qt::Key_A, Qt::AltModifier);
    QCOMPARE(w.dlg->thumbnails()->SelectedPaths().size(), size_t(3));
    QTest::keyClick(w.dlg.get(), Qt::Key_D, Qt::AltModifier);
    QVERIFY(QTest::qWaitFor([&] { return w.Rows() == 3 && !w.dlg->conversionListController().loading(); }, 30000));

    CConversionListView& list = w.dlg->conversionList();
    list.setFocus();
    list.selectRow(0);
    QTest::keyClick(&list, Qt::Key_Delete);
    QCOMPARE(w.Rows(), 2);
    list.selectAll();
    QTest::keyClick(w.dlg.get(), Qt::Key_R, Qt::AltModifier);
    QCOMPARE(w.Rows(), 0);
    // Nothing selected: Delete removes nothing.
    QVERIFY(w.AddByKey(3));
    list.clearSelection();
    QTest::keyClick(&list, Qt::Key_Delete);
    QCOMPARE(w.Rows(), 3);
  }

  // Tab: the tree, the thumbnails, the enabled painted buttons in their order on screen,
  // the list, and back to the tree; Backtab the other way. A focused button shows its
  // ring, and Space or Return presses it without ending the window.
  void tabVisitsPanesButtonsAndList() {
    Window w;
    QVERIFY(w.Ready());
    QVERIFY(w.AddByKey(2));  // rows in the list: every button is enabled
    w.dlg->folderTree()->setFocus();
    const std::vector<QWidget*> expected = {
        w.dlg->thumbnails(),
        w.Skin(kAdd).focusWidget(),
        w.Skin(kSelectAll).focusWidget(),
        w.Skin(kAddImages).focusWidget(),
        w.Skin(kAddFolder).focusWidget(),
        w.Skin(kRemove).focusWidget(),
        w.Skin(kConvert).focusWidget(),
        w.Skin(kWatermark).focusWidget(),
        w.Skin(kExtract).focusWidget(),
        w.Skin(kHelp).focusWidget(),
        w.Skin(kVisitWebsite).focusWidget(),
        &w.dlg->conversionList(),
        w.dlg->folderTree(),
    };
    // Extract is for one file of several frames: here it is enabled by hand.
    w.dlg->conversionList().selectRow(0);
    w.Button(kExtract)->setEnabled(true);
    for (QWidget* next : expected) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), next);
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), &w.dlg->conversionList());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), w.Skin(kVisitWebsite).focusWidget());

    // Disabled buttons are skipped: with an empty list Select All leads to Add Images...
    w.dlg->conversionList().selectAll();
    QTest::keyClick(w.dlg.get(), Qt::Key_R, Qt::AltModifier);
    QCOMPARE(w.Rows(), 0);
    w.Skin(kSelectAll).focusWidget()->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), w.Skin(kAddImages).focusWidget());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), w.Skin(kAddFolder).focusWidget());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), w.Skin(kHelp).focusWidget());

    // The ring: the button paints differently with the focus.
    const QRect face = w.Skin(kSelectAll).rect();
    w.dlg->folderTree()->setFocus();
    const QImage plain = w.dlg->grab(face).toImage();
    w.Skin(kSelectAll).focusWidget()->setFocus();
    QVERIFY(w.Skin(kSelectAll).hasFocus());
    QCOMPARE_NE(w.dlg->grab(face).toImage(), plain);

    QAbstractButton* selectAll = w.Button(kSelectAll);
    QSignalSpy pressed(selectAll, &QAbstractButton::clicked);
    QTest::keyClick(w.Skin(kSelectAll).focusWidget(), Qt::Key_Space);
    QTest::keyClick(w.Skin(kSelectAll).focusWidget(), Qt::Key_Return);
    QCOMPARE(pressed.count(), 2);
    QVERIFY(w.dlg->isVisible());
  }

  // Return never ends the window; Escape ends it only with an empty list.
  void returnAndEscape_data() {
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("closes");
    QTest::newRow("Return, empty list") << 0 << int(Qt::Key_Return) << false;
    QTest::newRow("Enter, empty list") << 0 << int(Qt::Key_Enter) << false;
    QTest::newRow("Escape, empty list") << 0 << int(Qt::Key_Escape) << true;
    QTest::newRow("Return, rows") << 2 << int(Qt::Key_Return) << false;
    QTest::newRow("Escape, rows") << 2 << int(Qt::Key_Escape) << false;
  }
  void returnAndEscape() {
    QFETCH(int, rows);
    QFETCH(int, key);
    QFETCH(bool, closes);
    Window w;
    w.answer = true;
    QVERIFY(w.Ready());
    if (rows) QVERIFY(w.AddByKey(rows));
    // From the window itself and from each pane.
    for (QWidget* target : {static_cast<QWidget*>(w.dlg.get()), static_cast<QWidget*>(w.dlg->folderTree()),
                            static_cast<QWidget*>(w.dlg->thumbnails()),
                            static_cast<QWidget*>(&w.dlg->conversionList())}) {
      if (!w.dlg->isVisible()) break;
      target->setFocus();
      QTest::keyClick(target, Qt::Key(key));
    }
    QCOMPARE(!w.dlg->isVisible(), closes);
    QVERIFY(w.questions.empty());
    if (closes) QCOMPARE(w.dlg->result(), int(QDialog::Rejected));
  }

  // Every way of closing asks first while the list holds files; No keeps the window, Yes
  // closes it. An empty list closes without a question.
  void closingWithFilesAsks_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("close hot area") << "hot area";
    QTest::newRow("window close (Alt+F4, window menu)") << "close";
    QTest::newRow("reject") << "reject";
  }
  void closingWithFilesAsks() {
    QFETCH(QString, how);
    Window w;
    QVERIFY(w.Ready());
    const auto close = [&] {
      if (how == "hot area") QTest::mouseClick(w.dlg.get(), Qt::LeftButton, {}, w.Skin(kScClose).rect().center());
      else if (how == "close") w.dlg->close();
      else w.dlg->reject();
    };
    QVERIFY(w.AddByKey(2));
    w.answer = false;
    close();
    QCOMPARE(w.questions, std::vector<QString>{QStringLiteral("The conversion list holds 2 files. Quit anyway?")});
    QVERIFY(w.dlg->isVisible());
    QCOMPARE(w.Rows(), 2);
    w.answer = true;
    close();
    QCOMPARE(w.questions.size(), size_t(2));
    QVERIFY(!w.dlg->isVisible());

    Window empty;
    QVERIFY(empty.Ready());
    empty.dlg->close();
    QVERIFY(!empty.dlg->isVisible());
    QVERIFY(empty.questions.empty());
  }

  void quitQuestionCountsFiles() {
    QCOMPARE(QuitQuestion(1), QStringLiteral("The conversion list holds 1 file. Quit anyway?"));
    QCOMPARE(QuitQuestion(306), QStringLiteral("The conversion list holds 306 files. Quit anyway?"));
  }
};

QTEST_MAIN(MainDlgKeysTest)
#include "MainDlgKeysTest.moc"
