// The image browser: the thumbnail view's listing, labels, tips, placeholder and pictures,
// the loader's order, window and stops, the pictures kept near the view and charged to
// the memory budget, Select All, the folder tree's reading rules, and drops
// and start paths in the main window.
#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>

#include "app/MainDlg.h"
#include "browser/ShellTree.h"
#include "browser/ThumbnailView.h"
#include "controls/FsPath.h"
#include "controls/SharedImages.h"
#include "kit/KitImage.h"
#include "kit/MemoryBudget.h"
#include "profile/Profile.h"

namespace fs = std::filesystem;

namespace {


// Writes a w x h BMP whose colour tells the files apart.
void WriteBmp(const std::string& path, int w, int h, uint8_t red = 200) {
  CKitImage image;
  QVERIFY(image.Create(uint32_t(w), uint32_t(h), 24));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.SetPixelColor(x, y, MakeRGB(red, uint8_t(x), uint8_t(y)));
  QVERIFY(image.Save(path, kTypeBmp));
}

// A thumbnail function that holds the calls for paths under `holds` until opened (or, when
// obeyCancel, until the loader cancels them), and records every call in order.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  bool obeyCancel = true;
  std::vector<std::string> holds;  // paths starting with one of these wait
  std::vector<std::string> calls;
  int held = 0;

  ThumbnailMaker Maker() {
    return [this](const std::string& path, const conversion::ThumbnailRequest& request, CKitImage& out,
                  ImageFileInfo* facts) {
      {
        std::unique_lock lock(m);
        calls.push_back(path);
        if (std::any_of(holds.begin(), holds.end(), [&](const std::string& h) { return path.rfind(h, 0) == 0; })) {
          ++held;
          while (!open && !(obeyCancel && request.cancel && request.cancel->load()))
            cv.wait_for(lock, std::chrono::milliseconds(5));
          --held;
        }
      }
      return conversion::MakeThumbnail(path, request, out, facts);
    };
  }
  void Open() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  int Held() {
    std::lock_guard lock(m);
    return held;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(m);
    return calls;
  }
};

ThumbnailLoader::Options With(Gate& gate, int workers) {
  ThumbnailLoader::Options options;
  options.workers = workers;
  options.make = gate.Maker();
  // The gate counts the decodes: none is served from the shared cache.
  options.cacheFolder = "";
  return options;
}

// The view at a size that shows four columns and two to three rows, on the screen.
bool Shown(CThumbnailView& view) {
  view.resize(560, 230);
  view.show();
  return QTest::qWaitForWindowExposed(&view);
}

QString Label(const CThumbnailView& view, int row) { return view.table().index(row).data().toString(); }
QString Tip(const CThumbnailView& view, int row) { return view.table().index(row).data(Qt::ToolTipRole).toString(); }

void Drop(QWidget* target, const QString& path) {
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(path)});
  const QPointF at = target->rect().center();
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  QVERIFY(enter.isAccepted());
  QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  QVERIFY(drop.isAccepted());
}

}  // namespace

class BrowserTest : public QObject {
  Q_OBJECT

 private slots:
  void placeholderIsFramedLoadingArt() {
    const QImage art(QString::fromLatin1(kLoadingImage));
    QCOMPARE(art.size(), QSize(64, 56));
    const QImage p = PlaceholderImage();
    QCOMPARE(p.size(), QSize(100, 80));
    for (QPoint light : {QPoint(0, 0), QPoint(50, 0), QPoint(0, 40), QPoint(0, 78)}) QCOMPARE(p.pixel(light), qRgb(240, 240, 240));
    for (QPoint dark : {QPoint(99, 79), QPoint(50, 79), QPoint(99, 40), QPoint(99, 1)}) QCOMPARE(p.pixel(dark), qRgb(100, 100, 100));
    for (QPoint white : {QPoint(1, 1), QPoint(98, 78), QPoint(17, 40), QPoint(82, 40)}) QCOMPARE(p.pixel(white), qRgb(255, 255, 255));
    for (QPoint inArt : {QPoint(0, 0), QPoint(20, 30), QPoint(63, 55), QPoint(32, 12)})
      QCOMPARE(p.pixel(inArt + QPoint(18, 12)), art.pixel(inArt));
  }

  // The view lists the browsable files with placeholders, cut labels and empty tips, then
  // fills in pictures and facts; a file that does not decode shows the "cannot be read"
  // picture with the reason in its tip; a file removed while the first one is being made
  // leaves the view and is never tried, and the one being made is not made twice.
  void listsThenLoads() {
    QTemporaryDir dir;
    const std::string folder = ToFsPath(dir.path());
    WriteBmp(folder + "/a.bmp", 300, 150);
    WriteBmp(folder + "/a long picture name.bmp", 40, 30);
    WriteBmp(folder + "/gone.bmp", 40, 30);
    WriteBmp(folder + "/.hidden.bmp", 40, 30);
    WriteBmp(folder + "/shown.png", 40, 30);
    std::ofstream(folder + "/broken.jpg") << "not a picture at all";
    Gate gate;
    gate.holds = {folder};
    CThumbnailView view(nullptr, With(gate, 1));
    QVERIFY(Shown(view));
    QSignalSpy loaded(&view, &CThumbnailView::windowLoaded);

    QVERIFY(view.ShowFolder(folder));
    QCOMPARE(view.table().size(), 4);
    QCOMPARE(Label(view, 0), QStringLiteral("a long pic..."));
    QCOMPARE(Label(view, 1), QStringLiteral("a.bmp"));
    QCOMPARE(Label(view, 2), QStringLiteral("broken.jpg"));
    QCOMPARE(Label(view, 3), QStringLiteral("gone.bmp"));
    QCOMPARE(Tip(view, 1), QStringLiteral("FileName:\ta.bmp\nWidth:\t0\nHeight:\t0\nDate-Time:\t\nFileSize:\t0 Bytes\n"));
    QCOMPARE(view.table().index(0).data(Qt::ForegroundRole).value<QColor>(), QColor(255, 0, 0));
    for (int row = 0; row < 4; ++row) QVERIFY(!view.table().HasPicture(row));
    QCOMPARE(view.table().index(0).data(Qt::DecorationRole).value<QPixmap>().toImage().convertToFormat(QImage::Format_RGB32),
             PlaceholderImage());

    QTRY_COMPARE(gate.Held(), 1);
    QVERIFY(fs::remove(folder + "/gone.bmp"));
    QTRY_COMPARE(view.table().size(), 3);
    gate.Open();
    QVERIFY(loaded.wait(10000));
    QVERIFY(view.table().HasPicture(1));
    const QImage picture = view.table().Picture(1).toImage();
    QCOMPARE(picture.size(), QSize(100, 80));
    QCOMPARE(picture.pixel(0, 0), qRgb(200, 200, 200));  // the canvas above a 100 x 50 fit
    QVERIFY(Tip(view, 1).startsWith(QStringLiteral("FileName:\ta.bmp\nWidth:\t300\nHeight:\t150\nDate-Time:\t")));
    QVERIFY(Tip(view, 1).endsWith(QStringLiteral("\n\nFileSize:\t%1 Bytes\n").arg(fs::file_size(folder + "/a.bmp"))));
    QVERIFY(view.table().HasPicture(0));
    QVERIFY(!view.table().HasPicture(2));
    QCOMPARE(view.table().Record(2).valid, 1);
    QVERIFY(view.table().Record(2).fileSize > 0);
    QCOMPARE(view.table().index(2).data(Qt::DecorationRole).value<QPixmap>().toImage().convertToFormat(QImage::Format_RGB32),
             UnreadableImage());
    QVERIFY(!view.table().Failure(2).empty());
    QVERIFY2(Tip(view, 2).endsWith(QStringLiteral("Cannot be read: ") + QString::fromStdString(view.table().Failure(2))),
             qPrintable(Tip(view, 2)));
    QVERIFY(!view.LoaderRunning());
    const std::vector<std::string> calls = gate.Calls();
    QCOMPARE(calls.size(), size_t(3));
    QCOMPARE(std::count(calls.begin(), calls.end(), folder + "/gone.bmp"), 0);

    // A folder that cannot be read shows nothing.
    QVERIFY(!view.ShowFolder(folder + "/missing"));
    QCOMPARE(view.table().size(), 0);
    QVERIFY(!view.LoaderRunning());
  }

  // Loading follows the view: after the items in hand, the items in view, then the margin
  // nearest first, and nothing further; pictures are kept only near the view, so after
  // scrolling from the bottom to the top the bottom's are gone and the top's (dropped while
  // the view was away) are made again. With one worker and with two.
  void loadsAndKeepsOnlyNearTheView_data() {
    QTest::addColumn<int>("workers");
    QTest::newRow("one worker") << 1;
    QTest::newRow("two workers") << 2;
  }
  void loadsAndKeepsOnlyNearTheView() {
    QFETCH(int, workers);
    QTemporaryDir dir;
    const std::string folder = ToFsPath(dir.path());
    constexpr int kItems = 400;
    auto name = [&](int i) { return folder + "/img" + std::to_string(1000 + i) + ".bmp"; };
    for (int i = 0; i < kItems; ++i) WriteBmp(name(i), 8, 8);
    Gate gate;
    for (int i = 0; i < workers; ++i) gate.holds.push_back(name(i));
    CThumbnailView view(nullptr, With(gate, workers));
    QVERIFY(Shown(view));
    view.ShowFolder(folder);
    QTRY_COMPARE(gate.Held(), workers);
    view.scrollToBottom();
    QTRY_COMPARE(view.VisibleRange().second, kItems - 1);
    const auto [from, to] = view.VisibleRange();
    const int screen = to - from + 1;
    QVERIFY2(from > 300 && screen < 20, qPrintable(QStringLiteral("%1..%2").arg(from).arg(to)));
    gate.Open();
    QTRY_VERIFY(!view.LoaderRunning());

    auto items = [&] {
      std::vector<int> order;
      for (const std::string& path : gate.Calls()) order.push_back(std::stoi(path.substr(folder.size() + 4, 4)) - 1000);
      return order;
    };
    std::vector<int> order = items();
    // The held items were called first, then the view and the margin before it (the view is
    // at the bottom), each item once.
    std::vector<int> first(order.begin(), order.begin() + workers);
    std::sort(first.begin(), first.end());
    std::vector<int> held(static_cast<size_t>(workers));
    std::iota(held.begin(), held.end(), 0);
    QCOMPARE(first, held);
    std::vector<int> rest(order.begin() + workers, order.end());
    std::sort(rest.begin(), rest.end());
    std::vector<int> window(static_cast<size_t>(2 * screen));
    std::iota(window.begin(), window.end(), from - screen);
    QCOMPARE(rest, window);
    // Nearest first: an item's distance from the view (0 in view). Workers take items in
    // turn but may call in either order, so an item may come before as many nearer ones as
    // there are other workers, never more.
    auto distance = [&](int item) { return item >= from ? 0 : from - item; };
    for (size_t p = size_t(workers); p < order.size(); ++p) {
      const long nearer = std::count_if(order.begin() + long(p), order.end(),
                                        [&](int later) { return distance(later) < distance(order[p]); });
      QVERIFY2(nearer <= workers - 1, qPrintable(QStringLiteral("item %1 before %2 nearer items").arg(order[p]).arg(nearer)));
    }
    for (int row = from; row <= to; ++row) QVERIFY(view.table().HasPicture(row));
    QVERIFY(!view.table().HasPicture(0));  // made for the top, arrived at the bottom
    QCOMPARE(view.table().PictureCount(), 2 * screen);

    view.scrollToTop();
    QTRY_COMPARE(view.VisibleRange().first, 0);
    QTRY_VERIFY(!view.LoaderRunning());
    const int top = view.VisibleRange().second;
    for (int row = 0; row <= top + screen; ++row) QVERIFY(view.table().HasPicture(row));
    QVERIFY(!view.table().HasPicture(top + screen + 1));
    for (int row = from - screen; row < kItems; ++row) QVERIFY(!view.table().HasPicture(row));
    QCOMPARE(view.table().PictureCount(), top + 1 + screen);
    order = items();
    QCOMPARE(std::count(order.begin(), order.end(), 0), 2);
    QCOMPARE(*std::max_element(order.begin() + 2 * screen + workers, order.end()), top + screen);
  }

  // A picture the memory budget has no room for is not kept, and nothing else happens:
  // its item shows the placeholder and its facts, and the picture comes once memory frees.
  // Kept pictures hold their charge until they are dropped.
  void pictureRefusedByTheBudgetComesLater() {
    QTemporaryDir dir;
    const std::string folder = ToFsPath(dir.path());
    for (int i = 0; i < 80; ++i) WriteBmp(folder + "/img" + std::to_string(100 + i) + ".bmp", 8, 8);
    const uint64_t limit = kit::MemoryLimit(), before = kit::MemoryCharged();
    kit::SetMemoryLimit(before + (uint64_t(1) << 20));  // room for about 32 pictures
    {
      CThumbnailView view;
      view.resize(900, 560);  // about 40 items in view
      view.show();
      QVERIFY(QTest::qWaitForWindowExposed(&view));
      view.ShowFolder(folder);
      QTRY_VERIFY(view.VisibleRange().second >= 0);
      QTRY_VERIFY(!view.LoaderRunning());
      const auto [from, to] = view.VisibleRange();
      QVERIFY(to - from + 1 > 32);
      const int kept = view.table().PictureCount();
      QVERIFY2(kept > 0 && kept < to - from + 1, qPrintable(QString::number(kept)));
      int without = -1;
      for (int row = from; row <= to && without < 0; ++row)
        if (!view.table().HasPicture(row)) without = row;
      QVERIFY(without >= 0);
      QCOMPARE(view.table().Record(without).width, 8);
      QVERIFY(kit::MemoryCharged() >= before + uint64_t(kept) * 100 * 80 * 3);

      kit::SetMemoryLimit(limit);
      QTRY_VERIFY_WITH_TIMEOUT(view.table().HasPicture(without), 10000);
      QTRY_VERIFY(!view.LoaderRunning());
      for (int row = from; row <= to; ++row) QVERIFY(view.table().HasPicture(row));
    }
    QCOMPARE(kit::MemoryCharged(), before);
  }

  // Another folder while the loader is inside a file: the new listing shows and loads at
  // once while the old worker is still held; what the old worker makes never lands. A
  // stop also cancels a decode in progress.
  void folderChangeDoesNotWaitForTheLoader() {
    QTemporaryDir a, b;
    const std::string folderA = ToFsPath(a.path()), folderB = ToFsPath(b.path());
    for (int i = 0; i < 6; ++i) WriteBmp(folderA + "/a" + std::to_string(i) + ".bmp", 40, 30);
    for (int i = 0; i < 3; ++i) WriteBmp(folderB + "/b" + std::to_string(i) + ".bmp", 64, 48);
    Gate gate;
    gate.holds = {folderA};
    gate.obeyCancel = false;
    CThumbnailView view(nullptr, With(gate, 2));
    QVERIFY(Shown(view));
    QSignalSpy loaded(&view, &CThumbnailView::windowLoaded);

    view.ShowFolder(folderA);
    QTRY_COMPARE(gate.Held(), 2);
    view.ShowFolder(folderB);  // would hang here if it waited for the held workers
    QCOMPARE(view.table().size(), 3);
    QCOMPARE(view.StoppingWorkers(), 2);
    QVERIFY(loaded.wait(10000));
    QCOMPARE(gate.Held(), 2);
    gate.Open();
    QTRY_COMPARE(view.StoppingWorkers(), 0);
    QCoreApplication::processEvents();
    for (int row = 0; row < 3; ++row) {
      QVERIFY(view.table().Record(row).path.starts_with(folderB));
      QCOMPARE(view.table().Record(row).width, 64);
    }
    QCOMPARE(loaded.count(), 1);

    // Held again, and this time the stop's cancel flag frees the workers.
    Gate cancelling;
    cancelling.holds = {folderA};
    CThumbnailView second(nullptr, With(cancelling, 2));
    QVERIFY(Shown(second));
    second.ShowFolder(folderA);
    QTRY_COMPARE(cancelling.Held(), 2);
    second.StopLoader();
    QVERIFY(!second.LoaderRunning());
    QTRY_COMPARE(second.StoppingWorkers(), 0);
    QCOMPARE(cancelling.Calls().size(), size_t(2));
  }

  void selectAllAndSelectedPaths() {
    QTemporaryDir dir;
    const std::string folder = ToFsPath(dir.path());
    for (const char* name : {"c.bmp", "a.bmp", "b.bmp", "d.bmp"}) WriteBmp(folder + "/" + name, 8, 8);
    CThumbnailView view;
    view.resize(560, 230);
    view.show();
    QVERIFY(QTest::qWaitForWindowActive(&view));
    view.ShowFolder(folder);
    view.clearFocus();
    view.SelectAll();
    QCOMPARE(view.SelectedIndices(), (std::vector<int>{0, 1, 2, 3}));
    QVERIFY(view.hasFocus());
    view.selectionModel()->clearSelection();
    for (int row : {3, 1}) view.selectionModel()->select(view.table().index(row), QItemSelectionModel::Select);
    QCOMPARE(view.SelectedPaths(), (std::vector<std::string>{folder + "/b.bmp", folder + "/d.bmp"}));
    QVERIFY(view.SelectFile(folder + "/c.bmp"));
    QCOMPARE(view.SelectedIndices(), std::vector<int>{2});
  }

  // Children are read at the first expansion or selection, and again when a node read
  // before is expanded; hidden folders and files are not nodes; a node without a path
  // changes nothing; SelectPath walks down.
  void treeReadsChildrenWhenNeeded() {
    QTemporaryDir dir;
    const std::string root = ToFsPath(dir.path());
    for (const char* sub : {"/B", "/A/x", "/.hidden"}) fs::create_directories(root + sub);
    std::ofstream(root + "/f.jpg") << "x";
    CShellTree tree;
    tree.Fill({{QStringLiteral("Temp"), root, {}}, {QStringLiteral("Nowhere"), "", {}}});
    std::vector<std::string> shown;
    connect(&tree, &CShellTree::folderSelected, [&](const std::string& path) { shown.push_back(path); });
    QTreeWidgetItem* top = tree.topLevelItem(0);
    QVERIFY(!CShellTree::ChildrenRead(top));
    QCOMPARE(top->childCount(), 0);

    tree.SelectFirst();
    QCOMPARE(shown, std::vector<std::string>{root});
    QCOMPARE(top->childCount(), 2);
    QCOMPARE(top->child(0)->text(0), QStringLiteral("A"));
    QCOMPARE(top->child(1)->text(0), QStringLiteral("B"));

    QTreeWidgetItem* a = top->child(0);
    tree.setCurrentItem(a);
    QCOMPARE(shown.back(), root + "/A");
    QVERIFY(CShellTree::ChildrenRead(a));
    QVERIFY(!a->isExpanded());
    QCOMPARE(a->childCount(), 1);
    fs::create_directory(root + "/A/y");
    a->setExpanded(true);
    QCOMPARE(a->childCount(), 2);

    tree.setCurrentItem(tree.topLevelItem(1));
    QCOMPARE(shown.size(), size_t(2));
    QCOMPARE(tree.SelectedPath(), std::string());

    QVERIFY(tree.SelectPath(root + "/B/"));
    QCOMPARE(tree.SelectedPath(), root + "/B");
    QVERIFY(tree.SelectPath(root + "/A/x"));
    QCOMPARE(shown.back(), root + "/A/x");
    QVERIFY(tree.SelectPath(root + "/A/x"));  // already selected: shown again
    QCOMPARE(shown.size(), size_t(5));
    QVERIFY(!tree.SelectPath(root + "/.hidden"));
    QVERIFY(!tree.SelectPath(root + "/missing"));
    QVERIFY(!tree.SelectPath("/elsewhere"));
    QCOMPARE(tree.SelectedPath(), root + "/A/x");
  }

  // The window shows the start folder through the tree; a folder dropped on the view and
  // a file dropped on the tree show their folders; Select All selects every thumbnail; F5
  // reads the folder and the tree again; closing the window stops the loader.
  void windowStartPathDropsAndSelectAll() {
    QTemporaryDir start, other, third;
    WriteBmp(ToFsPath(start.path()) + "/s.bmp", 8, 8);
    for (const char* name : {"o1.bmp", "o2.bmp"}) WriteBmp(ToFsPath(other.path()) + "/" + name, 8, 8);
    for (const char* name : {"t1.bmp", "t2.bmp", "t3.bmp"}) WriteBmp(ToFsPath(third.path()) + "/" + name, 8, 8);
    MemoryProfile profile;
    CMainDlg dlg(profile, QString(), false);
    dlg.setStartPath(start.path());
    dlg.show();
    CThumbnailView* view = dlg.thumbnails();
    CShellTree* tree = dlg.folderTree();
    QCOMPARE(dlg.Control(MainIds::kThumbnails), static_cast<QWidget*>(view));
    QCOMPARE(dlg.Control(MainIds::kFolderTree), static_cast<QWidget*>(tree));
    QTRY_COMPARE(view->folder(), ToFsPath(start.path()));
    QCOMPARE(tree->SelectedPath(), ToFsPath(start.path()));
    QCOMPARE(view->table().size(), 1);

    // Drops, like clicks, wait for the start-up timer.
    QTRY_VERIFY_WITH_TIMEOUT(dlg.isEnabled(), 5000);
    Drop(view->viewport(), other.path());
    QCOMPARE(view->folder(), ToFsPath(other.path()));
    QCOMPARE(tree->SelectedPath(), ToFsPath(other.path()));
    QCOMPARE(view->table().size(), 2);

    Drop(tree->viewport(), third.filePath(QStringLiteral("t2.bmp")));
    QCOMPARE(tree->SelectedPath(), ToFsPath(third.path()));
    QCOMPARE(view->table().size(), 3);
    QCOMPARE(view->SelectedIndices(), std::vector<int>{1});

    qobject_cast<QPushButton*>(dlg.Control(MainIds::kSelectAll))->click();
    QCOMPARE(view->SelectedIndices(), (std::vector<int>{0, 1, 2}));

    // F5 in the window reads the folder and the tree again at once, the watch not waited for.
    WriteBmp(ToFsPath(third.path()) + "/t4.bmp", 8, 8);
    QVERIFY(QDir(third.path()).mkdir(QStringLiteral("made")));
    QTest::keyClick(view, Qt::Key_F5);
    QCOMPARE(view->table().size(), 4);
    QCOMPARE(tree->currentItem()->childCount(), 1);

    view->ShowFolder(ToFsPath(third.path()));
    dlg.reject();
    QVERIFY(!view->LoaderRunning());
  }

  // A file named on the command line: its folder, with the file selected.
  void startPathOfAFile() {
    QTemporaryDir dir;
    for (const char* name : {"p1.bmp", "p2.bmp"}) WriteBmp(ToFsPath(dir.path()) + "/" + name, 8, 8);
    MemoryProfile profile;
    CMainDlg dlg(profile, QString(), false);
    dlg.setStartPath(dir.filePath(QStringLiteral("p2.bmp")));
    QTRY_COMPARE(dlg.thumbnails()->folder(), ToFsPath(dir.path()));
    QCOMPARE(dlg.thumbnails()->SelectedPaths(), std::vector<std::string>{ToFsPath(dir.path()) + "/p2.bmp"});
  }

  // The folder shown is watched: files that come and go show without leaving the folder,
  // the selection and the pictures of the files that stay are kept, and the new files get
  // theirs. A few changes move rows stretch by stretch; one of many stretches resets the
  // model and brings the selection back.
  void viewFollowsTheFolder_data() {
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("add");
    QTest::addColumn<QStringList>("remove");
    QTest::addColumn<bool>("reset");
    QTest::newRow("a few") << QStringList{"a", "c", "e", "f"} << QStringList{"b", "d"} << QStringList{"e"} << false;
    QStringList even, odd;
    for (int i = 0; i < 80; i += 2) {
      even << QStringLiteral("n%1").arg(i, 3, 10, QLatin1Char('0'));
      odd << QStringLiteral("n%1").arg(i + 1, 3, 10, QLatin1Char('0'));
    }
    QTest::newRow("many stretches") << even << odd << QStringList{"n000"} << true;
  }
  void viewFollowsTheFolder() {
    QFETCH(QStringList, before);
    QFETCH(QStringList, add);
    QFETCH(QStringList, remove);
    QFETCH(bool, reset);
    QTemporaryDir dir;
    const std::string folder = ToFsPath(dir.path());
    auto file = [&](const QString& name) { return folder + "/" + name.toStdString() + ".bmp"; };
    for (const QString& name : before) WriteBmp(file(name), 8, 8);
    CThumbnailView view;
    view.resize(1200, 900);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QVERIFY(view.ShowFolder(folder));
    QTRY_COMPARE(view.table().PictureCount(), int(before.size()));
    const std::string chosen = file(before[1]);
    QVERIFY(view.SelectFile(chosen));
    QSignalSpy resets(&view.table(), &QAbstractItemModel::modelReset);

    for (const QString& name : add) WriteBmp(file(name), 8, 8);
    for (const QString& name : remove) QVERIFY(fs::remove(file(name)));
    QStringList expected = before + add;
    for (const QString& name : remove) expected.removeAll(name);
    std::sort(expected.begin(), expected.end());
    auto labels = [&] {
      QStringList out;
      for (int row = 0; row < view.table().size(); ++row) out << Label(view, row).chopped(4);
      return out;
    };
    QTRY_COMPARE(labels(), expected);
    QCOMPARE(!resets.isEmpty(), reset);
    QCOMPARE(view.SelectedPaths(), std::vector<std::string>{chosen});
    QCOMPARE(view.currentIndex().row(), view.table().RowOf(chosen));
    QTRY_COMPARE(view.table().PictureCount(), int(expected.size()));
  }

  // Refresh (F5) takes a change at once, without waiting for the watch; a stopped view
  // watches nothing.
  void refreshTakesAChangeAtOnce() {
    QTemporaryDir dir;
    const std::string folder = ToFsPath(dir.path());
    WriteBmp(folder + "/a.bmp", 8, 8);
    CThumbnailView view;
    QVERIFY(Shown(view));
    QVERIFY(view.ShowFolder(folder));
    WriteBmp(folder + "/b.bmp", 8, 8);
    QVERIFY(view.Refresh());
    QCOMPARE(view.table().size(), 2);
    QCOMPARE(view.table().RowOf(folder + "/b.bmp"), 1);
    view.StopLoader();
    WriteBmp(folder + "/c.bmp", 8, 8);
    QTest::qWait(700);
    QCOMPARE(view.table().size(), 2);
  }

  // An item being made when the list changes lands on its row by its path and is made
  // once; a file that could not be read is tried again after a change and shows once it
  // can be read; a file replaced under its name is made again.
  void itemsBeingMadeFindTheirRowAfterAChange() {
    QTemporaryDir dir;
    const std::string folder = ToFsPath(dir.path());
    WriteBmp(folder + "/m.bmp", 30, 20);
    std::ofstream(folder + "/z.bmp") << "BM broken";
    Gate gate;
    gate.holds = {folder + "/m.bmp"};
    CThumbnailView view(nullptr, With(gate, 1));
    QVERIFY(Shown(view));
    QVERIFY(view.ShowFolder(folder));
    QTRY_COMPARE(gate.Held(), 1);
    WriteBmp(folder + "/a.bmp", 8, 8);
    QVERIFY(view.Refresh());
    QCOMPARE(view.table().RowOf(folder + "/m.bmp"), 1);
    gate.Open();
    QTRY_VERIFY(view.table().HasPicture(0) && view.table().HasPicture(1));
    QTRY_VERIFY(!view.table().Failure(2).empty());
    const std::vector<std::string> calls = gate.Calls();
    QCOMPARE(std::count(calls.begin(), calls.end(), folder + "/m.bmp"), 1);
    // Put right by a rename into place, as a writer finishing its file does.
    WriteBmp(folder + "/.z.tmp.bmp", 8, 8);
    fs::rename(folder + "/.z.tmp.bmp", folder + "/z.bmp");
    QTRY_VERIFY(view.table().HasPicture(2));
    QVERIFY(view.table().Failure(2).empty());
    // A file shown with its picture and replaced the same way gets a new one.
    auto red = [&] { return qRed(view.table().Picture(1).toImage().pixel(50, 40)); };
    QCOMPARE(red(), 200);
    WriteBmp(folder + "/.m.tmp.bmp", 30, 20, 10);
    fs::rename(folder + "/.m.tmp.bmp", folder + "/m.bmp");
    QTRY_VERIFY(view.table().HasPicture(1) && red() == 10);
  }

  // The tree watches the expanded nodes and the selected one: folders made and removed
  // there show, children that stay keep their nodes; a removed selected folder gives the
  // selection to its parent; a collapsed node is not watched; Refresh takes a change at once.
  void treeFollowsFolders() {
    QTemporaryDir dir;
    const std::string root = ToFsPath(dir.path());
    fs::create_directories(root + "/B/inner");
    CShellTree tree;
    tree.Fill({{QStringLiteral("Temp"), root, {}}});
    std::vector<std::string> shown;
    connect(&tree, &CShellTree::folderSelected, [&](const std::string& path) { shown.push_back(path); });
    tree.SelectFirst();
    QTreeWidgetItem* top = tree.topLevelItem(0);
    QTreeWidgetItem* b = top->child(0);
    QCOMPARE(tree.WatchedFolders(), QStringList{dir.path()});

    fs::create_directory(root + "/A");
    fs::create_directory(root + "/C");
    QTRY_COMPARE(top->childCount(), 3);
    QCOMPARE(top->child(0)->text(0), QStringLiteral("A"));
    QCOMPARE(top->child(1), b);
    QCOMPARE(top->child(2)->text(0), QStringLiteral("C"));

    b->setExpanded(true);
    QVERIFY(tree.WatchedFolders().contains(dir.path() + QStringLiteral("/B")));
    QVERIFY(tree.SelectPath(root + "/B/inner"));
    fs::create_directory(root + "/B/inner/deep");
    QTRY_COMPARE(b->child(0)->childCount(), 1);
    shown.clear();
    fs::remove_all(root + "/B/inner");
    QTRY_COMPARE(b->childCount(), 0);
    QCOMPARE(tree.currentItem(), b);
    QCOMPARE(shown, std::vector<std::string>{root + "/B"});
    QVERIFY(!tree.WatchedFolders().contains(dir.path() + QStringLiteral("/B/inner")));

    tree.setCurrentItem(top);
    b->setExpanded(false);
    QVERIFY(!tree.WatchedFolders().contains(dir.path() + QStringLiteral("/B")));
    fs::create_directory(root + "/D");
    tree.Refresh();
    QCOMPARE(top->childCount(), 4);
    QCOMPARE(top->child(3)->text(0), QStringLiteral("D"));
  }

  // Folders made above the rows in view do not move them.
  void treeKeepsItsPlace() {
    QTemporaryDir dir;
    const std::string root = ToFsPath(dir.path());
    for (int i = 0; i < 60; ++i) fs::create_directory(root + "/m" + std::to_string(10 + i));
    CShellTree tree;
    tree.resize(200, 200);
    tree.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tree));
    tree.Fill({{QStringLiteral("Temp"), root, {}}});
    tree.SelectFirst();
    QTreeWidgetItem* top = tree.topLevelItem(0);
    tree.scrollToItem(top->child(30), QAbstractItemView::PositionAtTop);
    QCOMPARE(tree.itemAt(0, 0)->text(0), QStringLiteral("m40"));
    for (const char* name : {"/a1", "/a2", "/a3", "/a4", "/a5"}) fs::create_directory(root + name);
    QTRY_COMPARE(top->childCount(), 65);
    QCOMPARE(tree.itemAt(0, 0)->text(0), QStringLiteral("m40"));
  }
};

QTEST_MAIN(BrowserTest)
#include "BrowserTest.moc"
