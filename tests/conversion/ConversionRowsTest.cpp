// The conversion list's records and rules: duplicates, removal, frame counting, the tip,
// what a drop adds, and the add-loader's protocol (order, skipped files, stop, and a
// destructor that never waits for a worker still in its file).
#include "conversion/ConversionRows.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "conversion/AddLoader.h"
#include "kit/ByteSink.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "tests/support/MultiFrameFixtures.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace conversion;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Only the path and the name are filled in, so the table tests need no file on disk; the other
// fields keep their defaults.
ConversionRow RowFor(const std::string& path) {
  ConversionRow row;
  row.info.path = path;
  row.info.name = RowName(path);
  return row;
}

// Saves a blank 24-bit picture. EXPECT is used because a function that returns a value cannot hold
// gtest's ASSERT, so a failed save is reported and the path still comes back.
std::string WriteJpeg(const TempDir& dir, const std::string& name, uint32_t w = 20, uint32_t h = 10) {
  CKitImage img;
  img.Create(w, h, 24);
  const std::string path = dir.file(name);
  EXPECT_TRUE(img.Save(path, kTypeJpeg)) << img.GetLastError();
  return path;
}

std::string WriteText(const TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.file(name);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its path is handed out.
  std::ofstream(path) << text;
  return path;
}

TEST(NewPaths, ExactPathsEachOnceAndNothingListedOrPending) {
  RowInfoTable table;
  ASSERT_TRUE(table.Append(RowFor("/p/Photo.jpg")));
  const std::unordered_set<std::string> pending{"/p/queued.jpg"};
  // Of these seven, /p/Photo.jpg is dropped as listed, /p/queued.jpg as pending and the second
  // /p/a.jpg as a repeat; the four left keep the order in which they were given.
  const std::vector<std::string> candidates{"/p/photo.jpg", "/p/Photo.jpg", "/p/a.jpg", "/p/queued.jpg",
                                            "/p/a.jpg",     "/p/PHOTO.JPG", "/p/b.gif"};
  // Letter case makes another file on Linux: photo.jpg and PHOTO.JPG are both new.
  EXPECT_EQ(NewPaths(candidates, table, pending),
            (std::vector<std::string>{"/p/photo.jpg", "/p/a.jpg", "/p/PHOTO.JPG", "/p/b.gif"}));
}

TEST(RowInfoTable, RemovingKeepsRowsAndRecordsTogether) {
  RowInfoTable table;
  for (const char* p : {"/f/1.jpg", "/f/2.jpg", "/f/3.jpg", "/f/4.jpg", "/f/5.jpg"})
    ASSERT_TRUE(table.Append(RowFor(p)));
  // Append refuses a path the table already holds and says so with false.
  EXPECT_FALSE(table.Append(RowFor("/f/3.jpg")));
  // The higher index goes first: taking out index 1 first would move /f/4.jpg from index 3 to 2,
  // and the second call would hit /f/5.jpg.
  table.RemoveRange(3, 1);
  table.RemoveRange(1, 1);
  EXPECT_EQ(table.Paths(), (std::vector<std::string>{"/f/1.jpg", "/f/3.jpg", "/f/5.jpg"}));
  // After both removals index 1 must be /f/3.jpg's own record; a name of 2.jpg here would mean
  // that paths and records had drifted apart.
  EXPECT_EQ(table[1].info.name, "3.jpg");
  // A removed path may come back; a range past the end changes nothing.
  EXPECT_FALSE(table.Contains("/f/2.jpg"));
  EXPECT_TRUE(table.Append(RowFor("/f/2.jpg")));
  table.RemoveRange(9, 2);
  EXPECT_EQ(table.size(), 4u);
}

TEST(ReadConversionRow, FramesFromTheHeaderAndWhatIsLeftOut) {
  TempDir dir;
  const std::string gif = testsupport::WriteAnimation(dir.path(), 12);
  const std::string tif = testsupport::WriteMultiPageTiff(dir.path(), 3);
  ASSERT_FALSE(gif.empty());
  ASSERT_FALSE(tif.empty());
  struct Case {
    std::string path;
    bool listed;
    int frames;
  };
  // An animated WebP and AVIF sequence, written by the kit's frame writers.
  auto animation = [&](ImageType type, const char* name) {
    std::vector<uint8_t> bytes;
    // The sink refers to bytes, which therefore is declared first and outlives both the sink and
    // the writer.
    kit::MemorySink sink(bytes);
    std::unique_ptr<kit::FrameWriter> writer;
    EXPECT_TRUE(kit::OpenFrameWriter(*kit::CodecForType(type), sink, {}, kit::AnimationInfo{16, 8, 0, 4}, writer).ok());
    // The check of writer keeps a failed open from turning into a null call; the failure itself is
    // already reported above.
    for (int i = 0; i < 4 && writer; ++i) {
      CKitImage frame;
      EXPECT_TRUE(frame.Create(16, 8, 24));
      // The red pixel moves one column with each frame, so no two neighbouring frames are equal.
      frame.SetPixelColor(i, 2, MakeRGB(250, 10, 10));
      EXPECT_TRUE(writer->AddFrame(frame, 100).ok());
    }
    EXPECT_TRUE(writer && writer->Finish().ok());
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  };
  const Case cases[] = {
      {gif, true, 12},
      {tif, true, 3},
      {animation(kTypeWebp, "anim.webp"), true, 4},
      {animation(kTypeAvif, "anim.avif"), true, 4},
      {WriteJpeg(dir, "photo.jpg"), true, 1},
      // A damaged GIF or TIFF is left out; any other file is listed, also when it cannot
      // be read.
      {WriteText(dir, "damaged.gif", "GIF89a\x10"), false, 0},
      {WriteText(dir, "damaged.tif", "II*\0garbage"), false, 0},
      {dir.file("missing.gif"), false, 0},
      {WriteText(dir, "damaged.jpg", "not a jpeg"), true, 1},
      {dir.file("missing.png"), true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<ConversionRow> row = ReadConversionRow(c.path);
    // ASSERT leaves the test on a mismatch, so below it a row exists exactly when the case is
    // listed.
    ASSERT_EQ(row.has_value(), c.listed);
    if (!row) continue;
    EXPECT_EQ(row->frames, c.frames);
    EXPECT_EQ(row->info.path, c.path);
    EXPECT_EQ(row->info.name, fs::path(c.path).filename().string());
  }
  // The loop has already asserted that this file gives a row, which is what allows the optional to
  // be dereferenced unchecked here and for missing.png.
  const ConversionRow jpeg = *ReadConversionRow(dir.file("photo.jpg"));
  EXPECT_EQ(jpeg.info.width, 20);
  EXPECT_EQ(jpeg.info.height, 10);
  EXPECT_EQ(jpeg.info.valid, 1);
  const ConversionRow missing = *ReadConversionRow(dir.file("missing.png"));
  EXPECT_EQ(missing.info.width, 0);
  EXPECT_EQ(missing.info.fileSize, 0);
  EXPECT_EQ(missing.info.createdText, "");
}

TEST(InfoTipText, TheTipsFormAndTheNameOfAPathWithoutFolder) {
  ImageFileInfo info;
  // A path without a folder gives the name "Unknow", which the tip then shows as it is.
  info.name = RowName("photo.jpg");
  info.width = 640;
  info.height = 480;
  info.createdText = "Wed Jun 30 21:49:08 1993\n";
  info.fileSize = 5'000'000'000;  // beyond 32 bits
  // The date text brings its own line break, and the FileSize line begins with another, hence the
  // empty line between them.
  EXPECT_EQ(InfoTipText(info),
            "FileName:\tUnknow\nWidth:\t\t640 Pixels\nHeight:\t\t480 Pixels\nDate-Time:\tWed Jun 30 21:49:08 1993\n"
            "\nFileSize:\t5000000000 Bytes\n");
  EXPECT_EQ(RowName("/home/me/a b.jpg"), "a b.jpg");
  EXPECT_EQ(RowName("/"), "");
}

TEST(IsOpenFilterImage, ByTheFiltersExtensionsInAnyCase) {
  EXPECT_TRUE(IsOpenFilterImage("/x/y.TIFF"));
  EXPECT_TRUE(IsOpenFilterImage("/x/y.ico"));
  // Only the end of the path counts; a dot in a folder's name is no extension.
  EXPECT_FALSE(IsOpenFilterImage("/x.jpg/y"));
}

// Records the loader's calls; FileDone can be held at a gate, so that a test decides
// when the worker may go on.
struct Recorder : AddObserver {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> done;
  std::vector<int> frames;
  bool finished = false, stopped = false;
  // A test that wants the worker held must clear this before it creates the loader, since the
  // worker may report at once.
  bool gateOpen = true;

  // The result is recorded and announced before the wait, so a test can see the count rise while
  // the worker is still held here.
  void FileDone(const std::string& path, std::optional<ConversionRow> row) override {
    std::unique_lock lock(m);
    done.emplace_back(path, row.has_value());
    frames.push_back(row ? row->frames : 0);
    cv.notify_all();
    // The wait gives up the mutex, so WaitFor and Open can take it while the worker is held.
    cv.wait(lock, [&] { return gateOpen; });
  }
  void Finished(bool wasStopped) override {
    std::lock_guard lock(m);
    finished = true;
    stopped = wasStopped;
    cv.notify_all();
  }
  void Open() {
    std::lock_guard lock(m);
    gateOpen = true;
    cv.notify_all();
  }
  template <class Pred>
  void WaitFor(Pred pred) {
    std::unique_lock lock(m);
    // The limit turns a hang into a failure. ASSERT leaves only WaitFor, and the calling test goes
    // on.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), pred));
  }
};

TEST(AddLoader, ReportsEveryFileInOrderThenFinishes) {
  TempDir dir;
  const std::string gif = testsupport::WriteAnimation(dir.path(), 12);
  const std::vector<std::string> batch{WriteJpeg(dir, "a.jpg"), WriteText(dir, "bad.gif", "GIF89a"), gif};
  // Shared ownership lets a worker that outlives its loader go on calling the recorder.
  auto rec = std::make_shared<Recorder>();
  AddLoader loader(batch, rec);
  rec->WaitFor([&] { return rec->finished; });
  EXPECT_FALSE(rec->stopped);
  ASSERT_EQ(rec->done.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(rec->done[i].first, batch[i]);
  EXPECT_EQ(rec->done[1].second, false);
  // The damaged GIF is reported without a row, which the recorder notes as 0 frames.
  EXPECT_EQ(rec->frames, (std::vector<int>{1, 0, 12}));
}

TEST(AddLoader, StopEndsBeforeTheNextFile) {
  TempDir dir;
  const std::vector<std::string> batch{dir.file("1.jpg"), dir.file("2.jpg"), dir.file("3.jpg")};
  auto rec = std::make_shared<Recorder>();
  rec->gateOpen = false;
  AddLoader loader(batch, rec);
  rec->WaitFor([&] { return rec->done.size() == 1; });
  // The worker is still held in the first file's FileDone, so the stop is certain to come before
  // the second file.
  loader.Stop();
  rec->Open();
  rec->WaitFor([&] { return rec->finished; });
  EXPECT_TRUE(rec->stopped);
  EXPECT_EQ(rec->done.size(), 1u);
}

TEST(AddLoader, DestructorLeavesAWorkerInItsFileWithoutWaiting) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  rec->gateOpen = false;
  {
    // Leaving this block destroys the loader while the gate is shut; Open comes only after it.
    AddLoader loader({dir.file("1.jpg"), dir.file("2.jpg")}, rec);
    rec->WaitFor([&] { return rec->done.size() == 1; });
    // The worker is held inside its file: a destructor that waited would never return.
  }
  rec->Open();
  rec->WaitFor([&] { return rec->finished; });
  // Destroying the loader counts as a stop: the second file is not reported, but Finished still
  // arrives.
  EXPECT_TRUE(rec->stopped);
  EXPECT_EQ(rec->done.size(), 1u);
}

}  // namespace
