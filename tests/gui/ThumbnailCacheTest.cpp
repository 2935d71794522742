// The thumbnail view's kinds and the desktop's shared thumbnail cache: the "All image
// types" switch and its stored key, the empty view's note of other kinds, a cached
// picture shown instead of a decode, a stale one made again, the entries the view writes
// (names, text, modes, failures), and a cache that cannot be written.
#include <QApplication>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "browser/ThumbnailCache.h"
#include "browser/ThumbnailView.h"
#include "controls/FsPath.h"
#include "kit/KitImage.h"
#include "profile/Profile.h"

namespace fs = std::filesystem;

namespace {

// A w x h picture of one colour, in the format of the name's type.
void WriteImage(const std::string& path, int w, int h, RGBQuad colour, int type) {
  CKitImage image;
  QVERIFY(image.Create(uint32_t(w), uint32_t(h), 24));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.SetPixelColor(x, y, colour);
  QVERIFY(image.Save(path, type));
}

struct Stat {
  int64_t mtime = 0;
  int mode = 0;
};
Stat StatOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {int64_t(st.st_mtim.tv_sec), int(st.st_mode & 07777)};
}

// What another program names an entry: the MD5 of the file's URI, written here the plain
// way (the test folders have no byte to escape).
std::string EntryOf(const std::string& cache, const std::string& subfolder, const std::string& file) {
  const QByteArray uri = QByteArray("file://") + QByteArray::fromStdString(file);
  return cache + "/" + subfolder + "/" + QCryptographicHash::hash(uri, QCryptographicHash::Md5).toHex().toStdString() +
         ".png";
}

// Writes an entry as another program would.
void WriteEntry(const std::string& cache, const std::string& file, const QImage& picture, int64_t mtime) {
  fs::create_directories(cache + "/normal");
  QImage entry = picture;
  entry.setText(QStringLiteral("Thumb::URI"), QStringLiteral("file://") + QString::fromStdString(file));
  entry.setText(QStringLiteral("Thumb::MTime"), QString::number(mtime));
  entry.setText(QStringLiteral("Software"), QStringLiteral("another viewer"));
  QVERIFY(entry.save(QString::fromStdString(EntryOf(cache, "normal", file)), "png"));
}

bool Shown(CThumbnailView& view) {
  view.resize(560, 230);
  view.show();
  return QTest::qWaitForWindowExposed(&view);
}

QRgb Centre(const CThumbnailView& view, int row) { return view.table().Picture(row).toImage().pixel(50, 40); }

// A thumbnail function that counts its calls.
ThumbnailLoader::Options Counting(std::atomic<int>& calls) {
  ThumbnailLoader::Options options;
  options.make = [&calls](const std::string& path, const conversion::ThumbnailRequest& request, CKitImage& out,
                          ImageFileInfo* facts) {
    ++calls;
    return conversion::MakeThumbnail(path, request, out, facts);
  };
  return options;
}

}  // namespace

class ThumbnailCacheTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir home_;
  std::string cache_;

 private slots:
  void init() {
    // Each case its own cache, found as the desktop finds it.
    cache_ = ToFsPath(home_.path()) + "/" + QTest::currentTestFunction() + "/thumbnails";
    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(fs::path(cache_).parent_path().string()));
  }

  // The switch is on the view's bar and in its context menu; either lists every kind,
  // stores "All Kinds" as 1 or 0, and a profile that holds 1 lists them from the start.
  void switchListsEveryKindAndIsStored() {
    QTemporaryDir dir;
    const std::string folder = ToFsPath(dir.path());
    WriteImage(folder + "/a.bmp", 20, 10, MakeRGB(1, 2, 3), kTypeBmp);
    for (const char* name : {"b.png", "c.tga", "d.webp"}) WriteImage(folder + "/" + name, 20, 10, MakeRGB(1, 2, 3), ImageTypeFromPath(name));
    MemoryProfile profile;
    CThumbnailView view;
    view.UseProfile(profile);
    QVERIFY(Shown(view));
    QVERIFY(view.ShowFolder(folder));
    QCOMPARE(view.table().size(), 1);
    QVERIFY(view.allKindsBox()->isVisible());
    QCOMPARE(view.allKindsBox()->text(), QStringLiteral("All image types"));
    QVERIFY(!view.allKindsBox()->isChecked());
    // Under the items, inside the view.
    QVERIFY(view.allKindsBox()->mapTo(&view, QPoint(0, 0)).y() >= view.viewport()->geometry().bottom());

    QTest::mouseClick(view.allKindsBox(), Qt::LeftButton, {}, QPoint(6, view.allKindsBox()->height() / 2));
    QVERIFY(view.AllKinds());
    QCOMPARE(view.table().size(), 4);
    QCOMPARE(profile.ReadInt("Thumbnail View", "All Kinds", -1), 1);
    QVERIFY(view.allKindsAction()->isChecked());
    QTRY_VERIFY(view.table().HasPicture(1) && view.table().HasPicture(3));

    view.allKindsAction()->trigger();
    QCOMPARE(view.table().size(), 1);
    QCOMPARE(profile.ReadInt("Thumbnail View", "All Kinds", -1), 0);
    QVERIFY(!view.allKindsBox()->isChecked());

    MemoryProfile stored;
    stored.WriteInt("Thumbnail View", "All Kinds", 1);
    CThumbnailView other;
    other.UseProfile(stored);
    QVERIFY(other.allKindsBox()->isChecked());
    QVERIFY(other.ShowFolder(folder));
    QCOMPARE(other.table().size(), 4);
  }

  // A folder of images of other kinds only says how many, and its link lists them; the
  // note goes once something is listed, and a folder with nothing at all has none.
  void emptyViewNamesTheOtherKinds() {
    QTemporaryDir dir, one, none;
    const std::string folder = ToFsPath(dir.path());
    for (int i = 0; i < 12; ++i) WriteImage(folder + "/p" + std::to_string(i) + ".png", 8, 8, MakeRGB(9, 9, 9), kTypePng);
    WriteImage(ToFsPath(one.path()) + "/only.jxl", 8, 8, MakeRGB(9, 9, 9), kTypeJxl);
    std::ofstream(ToFsPath(none.path()) + "/notes.txt") << "text";
    MemoryProfile profile;
    CThumbnailView view;
    view.UseProfile(profile);
    QVERIFY(Shown(view));

    QVERIFY(view.ShowFolder(ToFsPath(one.path())));
    QVERIFY(view.emptyNote()->isVisible());
    QVERIFY(view.emptyNote()->text().startsWith(QStringLiteral("1 image of another type: ")));
    QVERIFY(view.ShowFolder(ToFsPath(none.path())));
    QVERIFY(!view.emptyNote()->isVisible());

    QVERIFY(view.ShowFolder(folder));
    QCOMPARE(view.table().size(), 0);
    QVERIFY(view.emptyNote()->isVisible());
    QVERIFY2(view.emptyNote()->text().startsWith(QStringLiteral("12 images of other types: <a")), qPrintable(view.emptyNote()->text()));
    QVERIFY(view.emptyNote()->text().contains(QStringLiteral("show all types")));
    emit view.emptyNote()->linkActivated(QStringLiteral("all"));
    QCOMPARE(view.table().size(), 12);
    QVERIFY(!view.emptyNote()->isVisible());
    QVERIFY(view.allKindsBox()->isChecked());
    QCOMPARE(profile.ReadInt("Thumbnail View", "All Kinds", -1), 1);
  }

  // Another program's entry (green) is shown for a red file, fitted to the box, and the
  // file is never decoded; its facts still come from its header. An entry whose time is
  // not the file's is stale: the file is decoded (red) and the entry written again. An
  // entry far larger than the cache's sizes is not read.
  void cachedPictureShownAndStaleOneMadeAgain() {
    QTemporaryDir dir;
    const std::string folder = ToFsPath(dir.path());
    const std::string fresh = folder + "/fresh.bmp", stale = folder + "/stale.bmp", huge = folder + "/xhuge.bmp";
    for (const std::string& file : {fresh, stale, huge}) WriteImage(file, 300, 150, MakeRGB(220, 0, 0), kTypeBmp);
    QImage green(128, 64, QImage::Format_RGB32);
    green.fill(qRgb(0, 200, 0));
    WriteEntry(cache_, fresh, green, StatOf(fresh).mtime);
    WriteEntry(cache_, stale, green, StatOf(stale).mtime - 1);
    QImage wall(4000, 2000, QImage::Format_RGB32);
    wall.fill(qRgb(0, 200, 0));
    WriteEntry(cache_, huge, wall, StatOf(huge).mtime);

    std::atomic<int> calls{0};
    CThumbnailView view(nullptr, Counting(calls));
    QVERIFY(Shown(view));
    QVERIFY(view.ShowFolder(folder));
    QTRY_VERIFY(view.table().HasPicture(0) && view.table().HasPicture(1) && view.table().HasPicture(2));
    QCOMPARE(Centre(view, 0), qRgb(0, 200, 0));
    QCOMPARE(view.table().Picture(0).toImage().pixel(50, 10), qRgb(200, 200, 200));  // 100 x 50 on the canvas
    QCOMPARE(view.table().Record(0).width, 300);
    QCOMPARE(Centre(view, 1), qRgb(220, 0, 0));
    QCOMPARE(Centre(view, 2), qRgb(220, 0, 0));
    QCOMPARE(calls.load(), 2);

    const QImage rewritten(QString::fromStdString(EntryOf(cache_, "normal", stale)));
    QCOMPARE(rewritten.text(QStringLiteral("Thumb::MTime")), QString::number(StatOf(stale).mtime));
    QVERIFY(rewritten.text(QStringLiteral("Software")).startsWith(QStringLiteral("Tarnwell")));
    QCOMPARE(rewritten.pixel(64, 32), qRgb(220, 0, 0));
  }

  // What the view makes goes into the cache: normal/ entries that fit 128 x 128 with the
  // URI, time and size, a failure under fail/tarnwell-<version>/, files of mode 0600 in
  // folders of 0700, no temporary left; a second visit decodes nothing.
  void viewWritesItsThumbnails() {
    QTemporaryDir dir;
    const std::string folder = ToFsPath(dir.path());
    const std::string wide = folder + "/wide.bmp", small = folder + "/small.bmp", broken = folder + "/broken.jpg";
    WriteImage(wide, 300, 150, MakeRGB(0, 0, 240), kTypeBmp);
    WriteImage(small, 40, 30, MakeRGB(0, 0, 240), kTypeBmp);
    std::ofstream(broken) << "not a picture at all";
    {
      std::atomic<int> calls{0};
      CThumbnailView view(nullptr, Counting(calls));
      QVERIFY(Shown(view));
      QSignalSpy loaded(&view, &CThumbnailView::windowLoaded);
      QVERIFY(view.ShowFolder(folder));
      QVERIFY(loaded.wait(10000));
      QTRY_VERIFY(!view.LoaderRunning());
      QCOMPARE(calls.load(), 3);
    }
    const QImage entry(QString::fromStdString(EntryOf(cache_, "normal", wide)));
    QCOMPARE(entry.size(), QSize(128, 64));
    QCOMPARE(entry.text(QStringLiteral("Thumb::URI")), QStringLiteral("file://") + QString::fromStdString(wide));
    QCOMPARE(entry.text(QStringLiteral("Thumb::MTime")), QString::number(StatOf(wide).mtime));
    QCOMPARE(entry.text(QStringLiteral("Thumb::Size")), QString::number(fs::file_size(wide)));
    QCOMPARE(QImage(QString::fromStdString(EntryOf(cache_, "normal", small))).size(), QSize(40, 30));
    QCOMPARE(StatOf(EntryOf(cache_, "normal", wide)).mode, 0600);
    for (const std::string& folderMade : {cache_, cache_ + "/normal"}) QCOMPARE(StatOf(folderMade).mode, 0700);
    const std::string failed = EntryOf(cache_, std::string("fail/tarnwell-") + TARNWELL_VERSION, broken);
    QVERIFY(fs::exists(failed));
    QVERIFY(!QImage(QString::fromStdString(failed)).text(QStringLiteral("Tarnwell::Failure")).isEmpty());
    for (const auto& file : fs::recursive_directory_iterator(cache_))
      QVERIFY2(file.path().filename().string()[0] != '.', file.path().c_str());

    std::atomic<int> calls{0};
    CThumbnailView again(nullptr, Counting(calls));
    QVERIFY(Shown(again));
    QVERIFY(again.ShowFolder(folder));
    QTRY_VERIFY(again.table().HasPicture(2) && again.table().HasPicture(1) && !again.table().Failure(0).empty());
    QCOMPARE(Centre(again, 2), qRgb(0, 0, 240));
    QCOMPARE(calls.load(), 0);
  }

  // A cache that cannot be written (a file where its folder should be) is ignored: the
  // thumbnails still show.
  void unwritableCacheIsIgnored() {
    fs::create_directories(fs::path(cache_).parent_path());
    std::ofstream(cache_) << "a file, not a folder";
    QTemporaryDir dir;
    const std::string folder = ToFsPath(dir.path());
    WriteImage(folder + "/a.bmp", 30, 20, MakeRGB(5, 100, 5), kTypeBmp);
    CThumbnailView view;
    QVERIFY(Shown(view));
    QVERIFY(view.ShowFolder(folder));
    QTRY_VERIFY(view.table().HasPicture(0));
    QCOMPARE(Centre(view, 0), qRgb(5, 100, 5));
    QVERIFY(fs::is_regular_file(cache_));
  }

  // URIs as the convention writes them: absolute, normalised, bytes outside the path's
  // characters escaped in upper-case hex; the entry name is the URI's MD5.
  void urisAndEntryNames() {
    QCOMPARE(ThumbnailCache::UriOf("/tmp/a b/\xC3\xA9#%?;x.png"), std::string("file:///tmp/a%20b/%C3%A9%23%25%3F%3Bx.png"));
    QCOMPARE(ThumbnailCache::UriOf("/tmp/./x/../keep!$&'()*+,-.:=@_~.jpg"), std::string("file:///tmp/keep!$&'()*+,-.:=@_~.jpg"));
    QCOMPARE(ThumbnailCache::UriOf("rel.png"), "file://" + (fs::current_path() / "rel.png").string());
    // The convention's own example.
    QCOMPARE(ThumbnailCache::EntryName("file:///home/jens/photos/me.png"), std::string("c6ee772d9e49320e97ec29a7eb5b1697.png"));
  }
};

QTEST_MAIN(ThumbnailCacheTest)
#include "ThumbnailCacheTest.moc"
