// The conversion list in the main window: duplicates, Remove keeping rows and records
// together, the rules of Remove, Extract, Convert and Watermark, the progress bar, the
// open dialog, files and folders dropped from a file manager, Add Folder... with and
// without sub-folders in the command line's order with each row's root, the files named
// at start, and stopping a long add.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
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
#include <algorithm>
#include <fstream>

#include "app/ConverterApp.h"
#include "app/MainDlg.h"
#include "browser/ConversionListController.h"
#include "browser/ThumbnailView.h"
#include "controls/FsPath.h"
#include "controls/ImageFileDialog.h"
#include "conversion/Batch.h"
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

// The sources the command line takes from these arguments.
std::vector<std::string> CommandLineOrder(const std::vector<std::string>& args, bool recursive) {
  conversion::BatchOptions options;
  options.recursive = recursive;
  std::vector<conversion::BatchSource> sources;
  std::vector<std::string> unread, empty;
  conversion::ExpandBatchInputs(conversion::PosixBatchFileSystem(), options, args, sources, unread, empty);
  std::vector<std::string> out;
  for (const auto& s : sources) out.push_back(s.path);
  return out;
}

void Drop(QWidget* target, const QList<QUrl>& urls) {
  QMimeData mime;
  mime.setUrls(urls);
  const QPoint at = target->rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
}

// The rows' paths.
std::vector<std::string> Rows(Window& w) { return w.list().Paths(); }

// An album whose names sort differently by bytes and by the browser's order, with a
// picture without an extension, a hidden one, a text file and two levels of sub-folders.
std::string Album(Window& w) {
  QDir(w.dir.path()).mkpath(QStringLiteral("album/Sub/deeper"));
  for (const char* name : {"album/img10.jpg", "album/img2.jpg", "album/B.jpg", "album/Sub/c.jpg",
                           "album/Sub/deeper/d.jpg", "album/noext", "album/.hidden.jpg"})
    w.Jpeg(QString::fromLatin1(name));
  w.Text("album/notes.txt", "not a picture");
  return w.path(QStringLiteral("album"));
}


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

  // Without sub-folders the folder's own image files, with them the whole tree in place,
  // both in the command line's order; every row's root is the folder chosen, a file added
  // by name has none. The chooser opens in the folder shown and keeps the last choice.
  void addFolderWithAndWithoutSubfolders() {
    Window w;
    const std::string album = Album(w);
    const std::string loose = w.Jpeg(QStringLiteral("loose.jpg"));
    QVERIFY(w.dlg->thumbnailView().ShowFolder(w.path(QString())));
    std::string askedStart;
    bool askedSubfolders = false;
    std::optional<FolderChoice> answer;
    w.list().setFolderChooser([&](const std::string& start, bool subfolders) {
      askedStart = start;
      askedSubfolders = subfolders;
      return answer;
    });

    answer = std::nullopt;  // Cancel
    QTest::keyClick(w.dlg.get(), Qt::Key_F, Qt::AltModifier);
    QCOMPARE(askedStart, ToFsPath(w.dir.path()));
    QVERIFY(!askedSubfolders);
    QVERIFY(!w.list().loading());
    QVERIFY(Rows(w).empty());

    answer = FolderChoice{album, false};
    QTest::keyClick(w.dlg.get(), Qt::Key_F, Qt::AltModifier);
    QVERIFY(w.Settled());
    const std::vector<std::string> top = {album + "/B.jpg", album + "/img2.jpg", album + "/img10.jpg",
                                          album + "/noext"};
    QCOMPARE(Rows(w), top);
    QCOMPARE(Rows(w), CommandLineOrder({album}, false));
    for (size_t r = 0; r < Rows(w).size(); ++r) QCOMPARE(w.list().RootOf(r), album);

    // Again with sub-folders: the files listed already stay where they are, the rest
    // follow in the command line's order.
    w.list().Add({loose});
    answer = FolderChoice{album, true};
    qobject_cast<QAbstractButton*>(w.dlg->Control(kAddFolder))->click();
    QVERIFY(w.Settled());
    std::vector<std::string> expected = top;
    expected.push_back(loose);
    for (const std::string& p : CommandLineOrder({album}, true))
      if (std::find(top.begin(), top.end(), p) == top.end()) expected.push_back(p);
    QCOMPARE(Rows(w), expected);
    QCOMPARE(Rows(w).size(), size_t(7));
    QCOMPARE(w.list().Roots(), (std::vector<std::string>{album, album, album, album, "", album, album}));
    QCOMPARE(w.list().RootOf(99), std::string());

    // The choice is offered again next time.
    answer = std::nullopt;
    QTest::keyClick(w.dlg.get(), Qt::Key_F, Qt::AltModifier);
    QVERIFY(askedSubfolders);
  }

  // The real dialog: opens in the start folder, picks folders only, carries the box.
  void folderDialog() {
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("pick")));
    QString openedIn;
    bool boxShown = false;
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog) qFatal("no folder dialog");
      openedIn = dialog->directory().absolutePath();
      auto* box = dialog->findChild<QCheckBox*>(QStringLiteral("subfolders"));
      boxShown = box && box->isChecked() && dialog->fileMode() == QFileDialog::Directory;
      if (box) box->setChecked(false);
      dialog->selectFile(QDir(dir.path()).filePath(QStringLiteral("pick")));
      QDialog* asDialog = dialog;
      asDialog->accept();
    });
    const std::optional<FolderChoice> choice = ChooseFolderToAdd(nullptr, ToFsPath(dir.path()), true);
    QCOMPARE(openedIn, QDir(dir.path()).absolutePath());
    QVERIFY(boxShown);
    QVERIFY(choice);
    QCOMPARE(choice->folder, ToFsPath(QDir(dir.path()).filePath(QStringLiteral("pick"))));
    QVERIFY(!choice->subfolders);
  }

  // A dropped folder adds its own files as Add Folder... does without sub-folders, its
  // trailing "/" left off the root; a dropped file keeps no root.
  void droppedFolderKeepsItsRoot() {
    Window w;
    const std::string album = Album(w);
    const std::string loose = w.Jpeg(QStringLiteral("loose.jpg"));
    Drop(w.dlg->conversionList().viewport(),
         {QUrl::fromLocalFile(FromFsPath(album) + QStringLiteral("/")), QUrl::fromLocalFile(FromFsPath(loose))});
    QVERIFY(w.Settled());
    std::vector<std::string> expected = CommandLineOrder({album}, false);
    expected.push_back(loose);
    QCOMPARE(Rows(w), expected);
    QCOMPARE(w.list().RootOf(0), album);
    QCOMPARE(w.list().RootOf(expected.size() - 1), std::string());
  }

  // Escape stops a long add: the listing or the reading ends, the rows read stay, no
  // more arrive, and the window stays.
  void escapeStopsALongAdd() {
    Window w;
    QVERIFY(QDir(w.dir.path()).mkpath(QStringLiteral("many")));
    for (int i = 0; i < 400; ++i) w.Jpeg(QStringLiteral("many/%1.jpg").arg(i));
    const std::string many = w.path(QStringLiteral("many"));
    auto* progress = qobject_cast<QProgressBar*>(w.dlg->Control(kProgress));
    // Once at once, in the listing; once as the first row comes in, while the rest are
    // being read.
    for (const size_t stopAt : {size_t(0), size_t(1)}) {
      QMetaObject::Connection onRow;
      if (stopAt)
        onRow = connect(w.dlg->conversionList().model(), &QAbstractItemModel::rowsInserted, this, [&] {
          QVERIFY(w.list().loading());
          QTest::keyClick(w.dlg.get(), Qt::Key_Escape);
        });
      w.list().AddFolders({many}, false);
      QVERIFY(w.list().loading());
      QVERIFY(progress->isVisible());
      if (!stopAt) QTest::keyClick(w.dlg.get(), Qt::Key_Escape);
      QVERIFY(QTest::qWaitFor([&] { return !w.list().loading(); }, 30000));
      disconnect(onRow);
      QVERIFY(!progress->isVisible());
      QCOMPARE(Rows(w).size(), stopAt);
      QTest::qWait(200);
      QCOMPARE(Rows(w).size(), stopAt);
      QVERIFY(w.dlg->isVisible());
    }
    // Added again, the rest follows.
    w.list().AddFolders({many}, false);
    QVERIFY(w.Settled());
    QCOMPARE(Rows(w).size(), size_t(400));
  }

  // The command line: files go to the list (missing ones left out), one folder is shown,
  // two are refused; with --convert the Convert dialog opens once the files are in.
  void filesGivenAtStart() {
    QTemporaryDir dir;
    const QString a = dir.filePath(QStringLiteral("a.jpg")), b = dir.filePath(QStringLiteral("b.jpg"));
    for (const QString& p : {a, b}) {
      CKitImage img;
      img.Create(8, 8, 24);
      QVERIFY(img.Save(ToFsPath(p), kTypeJpeg));
    }
    const ParsedCommandLine parsed =
        ParseCommandLine({"tarnwell", "--convert", b, a, dir.filePath(QStringLiteral("gone.jpg"))});
    QVERIFY(parsed.options);
    QCOMPARE(parsed.options->startFiles.size(), 3);
    QCOMPARE(parsed.options->startPath, b);
    QVERIFY(parsed.options->convertAtStart);
    const ParsedCommandLine folder = ParseCommandLine({"tarnwell", dir.path()});
    QVERIFY(folder.options && folder.options->startFiles.isEmpty() && !folder.options->convertAtStart);
    QCOMPARE(folder.options->startPath, QDir(dir.path()).absolutePath());

    MemoryProfile profile;
    profile.WriteInt("Tip", "StartUp", 0);
    CMainDlg dlg(profile, dir.path(), false);
    std::vector<std::string> files;
    for (const QString& f : parsed.options->startFiles) files.push_back(ToFsPath(f));
    dlg.setStartPath(parsed.options->startPath);
    dlg.setStartFiles(files, true);
    QSignalSpy convert(&dlg.conversionListController(), &CConversionListController::convertRequested);
    dlg.show();
    QVERIFY(QTest::qWaitFor([&] { return convert.count() == 1; }, 30000));
    QCOMPARE(dlg.conversionListController().Paths(), (std::vector<std::string>{ToFsPath(b), ToFsPath(a)}));
    QCOMPARE(dlg.conversionListController().RootOf(0), std::string());
    // The folder of the first file is shown.
    QCOMPARE(dlg.thumbnailView().folder(), ToFsPath(QDir(dir.path()).absolutePath()));
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* convertDlg = qobject_cast<CConvertDlg*>(top)) convertDlg->close();
  }
};

QTEST_MAIN(ConversionListTest)
#include "ConversionListTest.moc"
