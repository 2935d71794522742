// The conversion list in the main window: duplicates, Remove keeping rows and records
// together, the rules of Remove, Extract, Convert and Watermark, the progress bar, the
// open dialog, and files and folders dropped from a file manager.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMimeData>
#include <QProgressBar>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <fstream>

#include "app/MainDlg.h"
#include "browser/ConversionListController.h"
#include "browser/ThumbnailView.h"
#include "controls/FsPath.h"
#include "controls/ImageFileDialog.h"
#include "conversion/ui/ConvertDlg.h"
#include "watermark/ui/WatermarkDlg.h"
#include <QPlainTextEdit>
#include "browser/ConversionListView.h"
#include "kit/KitImage.h"
#include "profile/Profile.h"
#include "tests/support/MultiFrameFixtures.h"

Q_DECLARE_METATYPE(std::vector<std::string>)
Q_DECLARE_METATYPE(std::string)

using namespace MainIds;

namespace {

// A main window with a folder of test files.
struct Window {
  MemoryProfile profile;
  QTemporaryDir dir;
  std::unique_ptr<CMainDlg> dlg;

  Window() {
    profile.WriteInt("Tip", "StartUp", 0);
    dlg = std::make_unique<CMainDlg>(profile, dir.path(), false);
    dlg->show();
    // The window takes input once its start-up timer has run.
    if (!QTest::qWaitFor([&] { return dlg->isEnabled(); }, 5000)) qFatal("the window stays disabled");
  }
  CConversionListController& list() { return dlg->conversionListController(); }
  CConversionListView& view() { return dlg->conversionList(); }
  QAbstractButton* button(int id) { return qobject_cast<QAbstractButton*>(dlg->Control(id)); }
  QProgressBar* progress() { return qobject_cast<QProgressBar*>(dlg->Control(kProgress)); }
  bool enabled(int id) { return dlg->Control(id)->isEnabled(); }

  std::string path(const QString& name) const { return ToFsPath(dir.filePath(name)); }
  std::string Jpeg(const QString& name) {
    CKitImage img;
    img.Create(16, 8, 24);
    const std::string p = path(name);
    if (!img.Save(p, kTypeJpeg)) qFatal("cannot write %s", p.c_str());
    return p;
  }
  std::string Text(const QString& name, const char* text) {
    const std::string p = path(name);
    std::ofstream(p) << text;
    return p;
  }
  std::string Animation() { return testsupport::WriteAnimation(ToFsPath(dir.path()), 12); }

  // Adds through the Add button, as from the thumbnail view's selection.
  void AddPicked(const std::vector<std::string>& paths) {
    dlg->setSelectedPathsSource([paths] { return paths; });
    button(kAdd)->click();
  }
  bool Settled() { return QTest::qWaitFor([&] { return !list().loading(); }, 60000); }
  QStringList Shown() {
    QStringList out;
    for (int r = 0; r < view().model()->rowCount(); ++r) out << view().model()->index(r, 0).data().toString();
    return out;
  }
  QString Tip(int row) { return view().model()->index(row, 0).data(Qt::ToolTipRole).toString(); }
  void Select(std::initializer_list<int> rows) {
    view().clearSelection();
    for (int r : rows)
      view().selectionModel()->select(view().model()->index(r, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
};

QString Q(const std::string& s) { return FromFsPath(s); }

}  // namespace

class ConversionListTest : public QObject {
  Q_OBJECT

 private slots:
  void columnsAndFilters() {
    Window w;
    QCOMPARE(w.view().objectName(), QStringLiteral("1000"));
    QCOMPARE(w.view().model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("FileName"));
    QCOMPARE(w.view().model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Frames"));
    QCOMPARE(w.view().columnWidth(0), 500);
    QCOMPARE(w.view().columnWidth(1), 58);
    const QStringList filters = OpenFilterNames();
    QCOMPARE(filters.size(), 19);
    QCOMPARE(filters.front(),
             QStringLiteral("All Support Image Files (*.bmp *.jpg *.jpeg *.gif *.png *.tif *.tiff *.tga *.pcx "
                            "*.wbmp *.wmf *.emf *.j2k *.jp2 *.jbg *.webp *.avif *.heic *.heif *.jxl)"));
    QCOMPARE(filters[2], QStringLiteral("JPEG Files(*.jpg,*.jpeg) (*.jpg *.jpeg)"));
  }

  // The same path twice, from the view, the open dialog's route or a drop, and while an
  // add still runs, gives one row; a name differing only in case is another file.
  void duplicatesAreLeftOut() {
    Window w;
    const std::string a = w.Jpeg("a.jpg"), upper = w.Jpeg("Photo.jpg"), lower = w.Jpeg("photo.jpg");
    w.AddPicked({a, upper, a});
    // Queued behind the add in hand: its paths are pending, not yet listed.
    QVERIFY(w.list().loading());
    w.list().AddDropped({upper, lower});
    QVERIFY(w.Settled());
    QCOMPARE(w.Shown(), (QStringList{Q(a), Q(upper), Q(lower)}));
    w.list().AddDropped({a, lower});
    w.AddPicked({upper});
    QVERIFY(w.Settled());
    QCOMPARE(w.view().model()->rowCount(), 3);
    // Nothing new still leaves Convert and Watermark as the rows want them.
    QVERIFY(w.enabled(kConvert) && w.enabled(kWatermark));
    QVERIFY(w.progress()->isHidden());
  }

  void removeKeepsRowsAndRecordsTogether() {
    Window w;
    std::vector<std::string> files;
    for (int i = 1; i <= 5; ++i) files.push_back(w.Jpeg(QStringLiteral("f%1.jpg").arg(i)));
    w.AddPicked(files);
    QVERIFY(w.Settled());
    w.Select({1, 3});
    QVERIFY(w.enabled(kRemove));
    w.button(kRemove)->click();
    QCOMPARE(w.Shown(), (QStringList{Q(files[0]), Q(files[2]), Q(files[4])}));
    QCOMPARE(w.list().rows().Paths(), (std::vector<std::string>{files[0], files[2], files[4]}));
    // The tip of the new second row shows the former third file.
    QVERIFY(w.Tip(1).contains(QStringLiteral("f3.jpg")));
    QVERIFY(w.Tip(1).contains(QStringLiteral("16 Pixels")));
    QVERIFY(!w.enabled(kRemove));
    // A name with markup in it is shown as text.
    const std::string odd = w.Jpeg(QStringLiteral("<b>bold.jpg"));
    w.AddPicked({odd});
    QVERIFY(w.Settled());
    QVERIFY(w.Tip(3).contains(QStringLiteral("&lt;b&gt;bold")));
  }

  void enablingRules() {
    Window w;
    for (int id : {kRemove, kExtract, kConvert, kWatermark}) QVERIFY(!w.enabled(id));
    for (int id : {kAdd, kAddImages, kSelectAll}) QVERIFY(w.enabled(id));
    const std::string gif = w.Animation(), jpeg = w.Jpeg("still.jpg");
    QVERIFY(!gif.empty());
    QSignalSpy converts(&w.list(), &CConversionListController::convertRequested);
    QSignalSpy extracts(&w.list(), &CConversionListController::extractRequested);
    QSignalSpy watermarks(&w.list(), &CConversionListController::watermarkRequested);

    QStringList said;
    w.list().setMessageHook([&](const QString& text) { said << text; });
    w.AddPicked({gif, jpeg});
    QVERIFY(w.enabled(kConvert) && w.enabled(kWatermark));
    // While the add runs, Convert and Watermark only say that files are still coming.
    QVERIFY(w.list().loading());
    w.button(kConvert)->click();
    w.button(kWatermark)->click();
    QVERIFY(w.Settled());
    QCOMPARE(converts.count() + watermarks.count(), 0);
    QCOMPARE(said.size(), 2);
    const QRegularExpression adding(QStringLiteral("^Files are still being added to the list \\([01] of 2 read\\)\\.\n"
                                                   "(Convert|Watermark) works once they are all in\\.$"));
    QVERIFY2(adding.match(said[0]).captured(1) == QStringLiteral("Convert"), qPrintable(said[0]));
    QVERIFY2(adding.match(said[1]).captured(1) == QStringLiteral("Watermark"), qPrintable(said[1]));
    QCOMPARE(w.view().model()->index(0, 1).data().toString(), QStringLiteral("12"));
    QCOMPARE(w.view().model()->index(1, 1).data().toString(), QStringLiteral("1"));
    QVERIFY(!w.enabled(kRemove) && !w.enabled(kExtract));

    w.Select({0});
    QVERIFY(w.enabled(kRemove) && w.enabled(kExtract));
    w.Select({1});
    QVERIFY(w.enabled(kRemove) && !w.enabled(kExtract));
    // The first selected row decides.
    w.Select({0, 1});
    QVERIFY(w.enabled(kExtract));
    // The window answers with the modal Extract Frames dialog: close it once it is up.
    QTimer::singleShot(0, [] {
      if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
    w.button(kExtract)->click();
    QCOMPARE(extracts.count(), 1);
    QCOMPARE(extracts[0][0].value<std::string>(), gif);
    QCOMPARE(extracts[0][1].toInt(), 12);
    // No selection: Remove goes off, Extract stays as it was and does nothing.
    w.view().clearSelection();
    QVERIFY(!w.enabled(kRemove) && w.enabled(kExtract));
    w.button(kExtract)->click();
    QCOMPARE(extracts.count(), 1);

    w.button(kConvert)->click();
    QCOMPARE(converts.count(), 1);
    QCOMPARE(converts[0][0].value<std::vector<std::string>>(), (std::vector<std::string>{gif, jpeg}));
    // The window answers with the modal Watermark dialog; cancelled, nothing follows.
    bool watermarkDialog = false;
    QTimer::singleShot(0, [&watermarkDialog] {
      QWidget* modal = QApplication::activeModalWidget();
      watermarkDialog = qobject_cast<CWatermarkDlg*>(modal) != nullptr;
      if (modal) modal->close();
    });
    w.button(kWatermark)->click();
    QCOMPARE(watermarks.count(), 1);
    QVERIFY(watermarkDialog);
    // With OK the Convert dialog stamps that watermark on every row.
    QTimer::singleShot(0, [] {
      if (auto* dlg = qobject_cast<CWatermarkDlg*>(QApplication::activeModalWidget())) {
        qobject_cast<QPlainTextEdit*>(dlg->Control(WatermarkIds::kText))->setPlainText(QStringLiteral("Mine"));
        dlg->accept();
      }
    });
    w.button(kWatermark)->click();
    CConvertDlg* convert = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* c = qobject_cast<CConvertDlg*>(top);
          c && c->isVisible() && c->settings().mode == ConvertDlgMode::ConvertWithWatermark)
        convert = c;
    QVERIFY(convert);
    QCOMPARE(convert->paths(), (std::vector<std::string>{gif, jpeg}));
    QCOMPARE(w.dlg->watermarkSettings().text, std::string("Mine"));
    convert->close();

    w.Select({0, 1});
    w.button(kRemove)->click();
    QVERIFY(!w.enabled(kConvert) && !w.enabled(kWatermark) && !w.enabled(kRemove));

    // An add of which nothing is listed leaves nothing to convert.
    w.AddPicked({w.Text("bad.gif", "GIF89a"), w.path("gone.tif")});
    QVERIFY(w.enabled(kConvert));
    QVERIFY(w.Settled());
    QCOMPARE(w.view().model()->rowCount(), 0);
    QVERIFY(!w.enabled(kConvert) && !w.enabled(kWatermark));
  }

  // The bar counts every file, skipped ones too, with a range wider than 16 bits.
  void progressCountsEveryFilePast16Bits() {
    Window w;
    std::vector<std::string> batch;
    const int n = 70000;
    for (int i = 0; i < n; ++i) batch.push_back(w.path(QStringLiteral("missing-%1.gif").arg(i)));
    w.AddPicked(batch);
    QVERIFY(w.progress()->isVisibleTo(w.dlg.get()));
    QCOMPARE(w.progress()->maximum(), n);
    QVERIFY(w.Settled());
    QVERIFY(w.progress()->isHidden());
    QCOMPARE(w.view().model()->rowCount(), 0);
  }

  // Closing the window in the middle of an add neither waits for the loader nor lets its
  // later reports reach the controller that is gone.
  void closingWhileAddingLeavesTheLoaderBehind() {
    auto w = std::make_unique<Window>();
    std::vector<std::string> batch;
    for (int i = 0; i < 70000; ++i) batch.push_back(w->path(QStringLiteral("gone-%1.png").arg(i)));
    w->AddPicked(batch);
    QTRY_VERIFY(w->view().model()->rowCount() > 0);
    QVERIFY(w->list().loading());
    w.reset();
    QTest::qWait(200);
  }

  void addImagesTakesSeveralFilesThroughTheOpenDialog() {
    Window w;
    const std::string a = w.Jpeg("a.jpg"), b = w.Jpeg("b.jpg");
    w.Jpeg("c.jpg");
    QStringList seenFilters;
    QString openedIn;
    bool several = false;
    // The dialog opens in the folder the window shows.
    QVERIFY(w.dlg->thumbnailView().ShowFolder(w.path(QString())));
    auto answer = [&](bool accept) {
      QTimer::singleShot(0, [&, accept] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) qFatal("no open dialog");
        seenFilters = dialog->nameFilters();
        openedIn = dialog->directory().absolutePath();
        several = dialog->fileMode() == QFileDialog::ExistingFiles;
        dialog->setDirectory(w.dir.path());
        dialog->selectFile(QStringLiteral("\"a.jpg\" \"b.jpg\""));
        QDialog* asDialog = dialog;  // QFileDialog keeps its accept protected
        accept ? asDialog->accept() : asDialog->reject();
      });
    };
    answer(false);
    w.button(kAddImages)->click();
    QVERIFY(!w.list().loading());
    QCOMPARE(w.view().model()->rowCount(), 0);
    QCOMPARE(openedIn, QDir(w.dir.path()).absolutePath());
    answer(true);
    w.button(kAddImages)->click();
    QVERIFY(w.Settled());
    QCOMPARE(seenFilters, OpenFilterNames());
    QVERIFY(several);
    QCOMPARE(w.Shown(), (QStringList{Q(a), Q(b)}));
  }

  void dropOfFilesAndAFolder() {
    Window w;
    const std::string loose = w.Jpeg("loose.jpg");
    QVERIFY(QDir(w.dir.path()).mkpath(QStringLiteral("album/deeper")));
    const std::string two = w.Jpeg("album/2.jpg"), one = w.Jpeg("album/1.gif");
    w.Jpeg("album/deeper/3.jpg");
    w.Text("album/notes.txt", "x");
    w.Text("album/.hidden.jpg", "x");

    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(Q(loose)), QUrl::fromLocalFile(w.dir.filePath(QStringLiteral("album"))),
                  QUrl(QStringLiteral("https://example.org/remote.jpg"))});
    QWidget* target = w.view().viewport();
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QVERIFY(enter.isAccepted());
    QCOMPARE(enter.dropAction(), Qt::CopyAction);
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    QVERIFY(drop.isAccepted());
    QVERIFY(w.Settled());
    // 1.gif is a JPEG inside: it is listed with one frame under its own name.
    QCOMPARE(w.Shown(), (QStringList{Q(loose), Q(one), Q(two)}));

    // Nothing local in a drag: the list refuses it.
    QMimeData remote;
    remote.setUrls({QUrl(QStringLiteral("https://example.org/remote.jpg"))});
    QDragEnterEvent refused(at, Qt::CopyAction, &remote, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &refused);
    QVERIFY(!refused.isAccepted());
  }
};

QTEST_MAIN(ConversionListTest)
#include "ConversionListTest.moc"
