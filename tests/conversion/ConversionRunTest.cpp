/*
 * Runs the conversion engine on small pictures made in temporary folders and checks the files
 * written, the summary and the calls the observer gets. Most tests build their settings with
 * Settings, start a run through RunAndWait or ExtractAndWait, and then read the recorder and the
 * output folder. Tests of stopping, pausing and open lists start the engine directly, because they
 * must act while a run is in progress. An observer serves one run, since its promise can be
 * fulfilled once, and it must outlive the engine's calls to it. The last tests call the per-file
 * steps without an engine.
 */
#include "conversion/ConversionRun.h"
#include "conversion/RunSetup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "formats/ImageFormats.h"
#include "kit/FileIo.h"
#include "kit/codecs/Codec.h"
#include "kit/KitImage.h"
#include "tests/support/MultiFrameFixtures.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace conversion;
using testsupport::TempDir;
using testsupport::WriteAnimation;
using testsupport::WriteMultiPageTiff;
namespace fs = std::filesystem;

// Records what the engine reports, put in the Convert dialog's words as a front end puts
// them (the captions and status texts); the engine serialises the calls.
struct RecordingObserver : RunObserver {
  // Guards what a test may read while the run goes on, such as captions and statuses. The progress
  // fields are written without it and are read only after the run has ended.
  std::mutex m;
  std::vector<std::string> captions, statuses;
  std::vector<int> positions;
  int rangeUpper = -1;
  bool visible = false;
  // Remembers which kind of run was started, because the Ended state alone does not tell whether
  // the button goes back to "Extract!" or "Convert!".
  bool extracting = false;
  std::vector<FileResult> results;
  std::set<RunId> runs;  // the runs that called
  // Carries the summary to the waiting test. A promise takes one value and gives out one future,
  // so each run needs a fresh observer.
  std::promise<RunSummary> ended;

  void StateChanged(RunId run, EngineState state) override {
    std::lock_guard lock(m);
    runs.insert(run);
    if (state == EngineState::Running || state == EngineState::Extracting) {
      extracting = state == EngineState::Extracting;
      visible = true;
      captions.push_back("Stop!");
    } else if (state == EngineState::Ended) {
      visible = false;
      captions.push_back(extracting ? "Extract!" : "Convert!");
    }
  }
  void ProgressRange(RunId, int upper) override { rangeUpper = upper; }
  void ProgressPos(RunId, int pos) override { positions.push_back(pos); }
  void ItemStarted(RunId, const RunItem& item) override {
    std::lock_guard lock(m);
    // Extracted frames are counted from 0 and shown from 1, so frame 0 reads "Frame 1"; an item
    // with a negative frame is shown by its source path.
    statuses.push_back(item.frame >= 0 ? "Frame " + std::to_string(item.frame + 1) : item.source);
  }
  void FileDone(RunId run, const FileResult& r) override {
    std::lock_guard lock(m);
    runs.insert(run);
    results.push_back(r);
  }
  void RunEnded(RunId, const RunSummary& s) override { ended.set_value(s); }
  size_t StatusCount() {
    std::lock_guard lock(m);
    return statuses.size();
  }
  // Parallel jobs may finish in any order; sorting by position makes index i the i-th file of the
  // list.
  std::vector<FileResult> SortedResults() {
    std::lock_guard lock(m);
    auto r = results;
    std::sort(r.begin(), r.end(), [](auto& a, auto& b) { return a.position < b.position; });
    return r;
  }
};

// A pattern computed from the coordinates, with each channel wrapping at 256. The seed shifts red
// and green: pixel (0, 0) is (31, 1, 0) for seed 1 and (62, 2, 0) for seed 2, so pictures of one
// size still differ.
CKitImage Photo(uint32_t w, uint32_t h, uint32_t seed = 1) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, 24));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      img.SetPixelColor(x, y, MakeRGB(uint8_t(x * 7 + seed * 31), uint8_t(y * 5 + seed), uint8_t((x ^ y) * 3)));
  return img;
}

std::string Write(const TempDir& dir, const std::string& name, CKitImage img, int type = kTypeBmp) {
  const std::string path = dir.file(name);
  EXPECT_TRUE(img.Save(path, type)) << name << ": " << img.GetLastError();
  return path;
}

std::string WriteCorrupt(const TempDir& dir, const std::string& name) {
  const std::string path = dir.file(name);
  std::ofstream(path) << "this is not an image at all";
  return path;
}

RunSettings Settings(const fs::path& outDir, int targetType, RunKind kind = RunKind::Plain) {
  RunSettings s;
  s.kind = kind;
  s.targetType = targetType;
  // Stays empty when the target is not in the table of formats.
  std::string ext;
  for (const auto& f : kTargetFormats)
    if (f.type == targetType) ext = std::string(f.extension);
  // img0001.ext, img0002.ext ...
  s.naming = NamingRecord{outDir.string(), NamingMode::Sequence, "img", 4, ext};
  return s;
}

// Starts a run over a finished list and blocks until it is over. The future is taken before the
// start, and the observer must be one that has not been used.
RunSummary RunAndWait(ConversionEngine& engine, const RunSettings& s, std::vector<std::string> paths,
                      RecordingObserver& obs) {
  auto ended = obs.ended.get_future();
  EXPECT_TRUE(engine.StartRun(s, std::move(paths), &obs));
  // The limit reports a run that never ends as a failure of this line.
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // RunEnded is called from within the run, so the summary can be there before the engine is done.
  // Waiting here keeps the caller from destroying its observer too early.
  engine.Wait();
  return ended.get();
}

// The same steps as RunAndWait for the frames of one source; a selection of {-1} stands for all
// frames.
RunSummary ExtractAndWait(ConversionEngine& engine, const RunSettings& s, const std::string& source,
                          FrameSelection frames, RecordingObserver& obs) {
  auto ended = obs.ended.get_future();
  EXPECT_TRUE(engine.StartExtract(s, source, std::move(frames), &obs));
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  engine.Wait();
  return ended.get();
}

// Extracts with the given number of jobs into `out`, emptied first.
RunSummary ExtractIntoEmptyFolder(const fs::path& out, RunSettings s, unsigned jobs, const std::string& source,
                                  FrameSelection frames, RecordingObserver& obs) {
  // Without this, files from an earlier round with another number of jobs could pass for the
  // output of this one.
  fs::remove_all(out);
  fs::create_directories(out);
  ConversionEngine engine;
  s.jobs = jobs;
  return ExtractAndWait(engine, s, source, std::move(frames), obs);
}

// A directory is listed in no set order, so the names are sorted before a test compares them.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

CKitImage LoadBack(const std::string& path) {
  CKitImage img;
  EXPECT_TRUE(img.Load(path)) << path << ": " << img.GetLastError();
  return img;
}

// --- numbering, progress and skips ---------------------------------------------------

TEST(ConversionRun, CorruptFileUsesNoNumberInPlainRunsButOneInResizeRuns) {
  TempDir in;
  const std::vector<std::string> list{Write(in, "a.bmp", Photo(40, 30)), WriteCorrupt(in, "b.bmp"),
                                      Write(in, "c.bmp", Photo(40, 30, 2))};
  // One job and three jobs must number the files alike, although three may finish them in another
  // order.
  for (unsigned jobs : {1u, 3u}) {
    SCOPED_TRACE(jobs);
    {
      TempDir out;
      ConversionEngine engine;
      RecordingObserver obs;
      RunSettings s = Settings(out.path(), kTypeJpeg);
      s.jobs = jobs;
      const RunSummary sum = RunAndWait(engine, s, list, obs);
      // In a plain run only a file that decodes takes a number: a.bmp gets 1, b.bmp none and c.bmp
      // 2.
      EXPECT_EQ(Names(out.path()), (std::vector<std::string>{"img0001.jpg", "img0002.jpg"}));
      EXPECT_EQ(obs.rangeUpper, 3);
      // The skipped file does not move the progress either, so it ends at 2 in a range of 3.
      EXPECT_EQ(obs.positions.back(), 2);
      EXPECT_EQ(sum.written, 2u);
      EXPECT_EQ(sum.skipped, 1u);
      // Index 1 is b.bmp, the corrupt file; the kit's own error code must come along with the
      // reason.
      EXPECT_EQ(obs.SortedResults()[1].reason, SkipReason::NotDecodable);
      EXPECT_NE(obs.SortedResults()[1].code, kit::StatusCode::Ok);
      EXPECT_FALSE(obs.visible);
      EXPECT_EQ(obs.captions.back(), "Convert!");
      EXPECT_FALSE(engine.IsRunning());
    }
    {
      TempDir out;
      ConversionEngine engine;
      RecordingObserver obs;
      RunSettings s = Settings(out.path(), kTypeJpeg, RunKind::Resize);
      s.width = s.height = 120;
      s.jobs = jobs;
      RunAndWait(engine, s, list, obs);
      // In a resize run the number is the place in the list, so the corrupt second file leaves a
      // gap and c.bmp gets 3.
      EXPECT_EQ(Names(out.path()), (std::vector<std::string>{"img0001.jpg", "img0003.jpg"}));
      // Here the skipped file counts as progress too, and the end of the range is reached.
      EXPECT_EQ(obs.positions.back(), 3);
    }
  }
}

// One source size with the resize options to try, and the size the output must have.
struct ResizeCase {
  const char* name;
  uint32_t w, h;
  bool useBack, byWidth;
  uint32_t outW, outH;  // 0: skipped
};

TEST(ConversionRun, ResizeRules) {
  // The box is 120 x 120. By width, 640 x 480 gives 480 * 120 / 640 = 90 rows. A height of 1 would
  // shrink to 0.19 rows, which skips the file without a background; with one, the thin picture
  // keeps a row and is padded. Smaller pictures are not enlarged.
  const ResizeCase cases[] = {
      {"by width shrinks", 640, 480, false, true, 120, 90},
      {"by height shrinks", 480, 640, false, false, 90, 120},
      {"smaller image kept", 100, 50, false, true, 100, 50},
      {"one pixel high is skipped", 640, 1, false, true, 0, 0},
      {"background fits and pads", 640, 480, true, true, 120, 120},
      {"background pads small image", 60, 40, true, true, 120, 120},
      {"background thin image keeps a row", 1000, 1, true, true, 120, 120},
  };
  for (const ResizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir in, out;
    CKitImage src = Photo(c.w, c.h);
    ConversionEngine engine;
    RecordingObserver obs;
    RunSettings s = Settings(out.path(), kTypeBmp, RunKind::Resize);
    s.width = s.height = 120;
    s.useBackColor = c.useBack;
    s.backColor = 0x00FF0000;  // blue
    s.keepByWidth = c.byWidth;
    RunAndWait(engine, s, {Write(in, "src.bmp", src)}, obs);
    if (c.outW == 0) {
      EXPECT_TRUE(Names(out.path()).empty());
      // The reason comes from the resampling step, unlike SizeBelowOne, which a requested width of
      // 0 gives.
      EXPECT_EQ(obs.SortedResults()[0].reason, SkipReason::ResampleFailed);
      continue;
    }
    CKitImage got = LoadBack((out.path() / "img0001.bmp").string());
    EXPECT_EQ(got.GetWidth(), c.outW);
    EXPECT_EQ(got.GetHeight(), c.outH);
  }
}

TEST(ConversionRun, BackgroundPaddingCentresTheFittedImage) {
  TempDir in, out;
  ConversionEngine engine;
  RecordingObserver obs;
  RunSettings s = Settings(out.path(), kTypeBmp, RunKind::Resize);
  s.width = s.height = 120;
  s.useBackColor = true;
  s.backColor = 0x00FF0000;  // 0x00BBGGRR: blue
  RunAndWait(engine, s, {Write(in, "src.bmp", Photo(640, 480))}, obs);
  CKitImage got = LoadBack((out.path() / "img0001.bmp").string());
  const RGBQuad blue = MakeRGB(0, 0, 255);
  // 640 x 480 fits as 120 x 90, which leaves 30 rows, 15 on each side. Rows 0 to 14 and 105 to 119
  // are background, and the picture fills 15 to 104. The rows tested lie on both sides of each
  // edge, so an offset of one row fails.
  for (uint32_t y : {0u, 14u, 105u, 119u}) EXPECT_EQ(got.GetPixelColor(60, y, false), blue) << y;
  for (uint32_t y : {15u, 104u}) EXPECT_NE(got.GetPixelColor(60, y, false), blue) << y;
}

TEST(ConversionRun, ZeroSizeWithBackgroundIsSkipped) {
  TempDir in, out;
  ConversionEngine engine;
  RecordingObserver obs;
  RunSettings s = Settings(out.path(), kTypeBmp, RunKind::Resize);
  // A zero in one direction is enough to skip the file, even though the background could fill a
  // canvas.
  s.width = 0;
  s.height = 120;
  s.useBackColor = true;
  RunAndWait(engine, s, {Write(in, "src.bmp", Photo(20, 20))}, obs);
  EXPECT_TRUE(Names(out.path()).empty());
  EXPECT_EQ(obs.SortedResults()[0].reason, SkipReason::SizeBelowOne);
  // The skipped file still moves the progress, as in any resize run.
  EXPECT_EQ(obs.positions.back(), 1);
}

TEST(ConversionRun, WatermarkHookRunsOnTheFullSizeImage) {
  TempDir in, out;
  ConversionEngine engine;
  RecordingObserver obs;
  RunSettings s = Settings(out.path(), kTypeBmp, RunKind::Resize);
  s.width = s.height = 60;
  uint32_t seenWidth = 0;
  // Written on the engine's thread and read below only after RunAndWait has returned.
  s.stamp = [&](CKitImage& img, const StampContext&) { seenWidth = img.GetWidth(); };
  RunAndWait(engine, s, {Write(in, "src.bmp", Photo(300, 200))}, obs);
  EXPECT_EQ(seenWidth, 300u);
  // The output is 60 wide although the hook saw 300, so the stamp came before the shrinking.
  EXPECT_EQ(LoadBack((out.path() / "img0001.bmp").string()).GetWidth(), 60u);
}

// The hook after the resize sees the output's picture; both are told the source, its number
// in the list and the output's size (the one before from the plan).
TEST(ConversionRun, ResizedWatermarkHookSeesTheOutput) {
  TempDir in, out;
  ConversionEngine engine;
  RecordingObserver obs;
  RunSettings s = Settings(out.path(), kTypeBmp, RunKind::Resize);
  s.width = s.height = 60;
  // With one job the hooks run one after another, which the expected order needs and which lets
  // them append to seen without a lock.
  s.jobs = 1;
  std::vector<std::string> seen;
  auto record = [&](const char* pass) {
    // The returned hook keeps its own copy of pass but refers to seen, which must live until the
    // run is over.
    return [&seen, pass](CKitImage& img, const StampContext& c) {
      seen.push_back(std::string(pass) + " " + std::to_string(img.GetWidth()) + " " + std::to_string(c.outputWidth) +
                     "x" + std::to_string(c.outputHeight) + " #" + std::to_string(c.number) + " " +
                     fs::path(c.source).filename().string() + (c.metadata ? "" : " no metadata"));
    };
  };
  s.stamp = record("before");
  s.stampResized = record("after");
  RunAndWait(engine, s, {Write(in, "a.bmp", Photo(300, 200)), Write(in, "b.bmp", Photo(120, 120))}, obs);
  // 300 x 200 in a box of 60 gives 60 x 40, and 120 x 120 gives 60 x 60. The first hook already
  // knows that size while its image is still 300 or 120 wide. An entry would end in "no metadata"
  // if a hook got none.
  EXPECT_EQ(seen, (std::vector<std::string>{"before 300 60x40 #1 a.bmp", "after 60 60x40 #1 a.bmp",
                                            "before 120 60x60 #2 b.bmp", "after 60 60x60 #2 b.bmp"}));
}

// --- depth for the target -------------------------------------------------------------

CKitImage ColourPalette4() {
  // Four upright bands of five pixels: red at x 0 to 4, green at 5 to 9, blue at 10 to 14 and near
  // white at 15 to 19. Tests pick x = 0, 5, 10 and 15 to hit one band each.
  CKitImage img;
  EXPECT_TRUE(img.Create(20, 10, 4));
  // Only these four of the sixteen possible colours are set; the pixels use no index above 3.
  img.SetPalette({MakeRGB(255, 0, 0), MakeRGB(0, 255, 0), MakeRGB(0, 0, 255), MakeRGB(250, 250, 250)});
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 20; ++x) img.SetPixelIndex(x, y, uint8_t((x / 5) % 4));
  return img;
}

CKitImage OneBit(uint32_t w, uint32_t h) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, 1));
  img.SetPalette({MakeRGB(0, 0, 0), MakeRGB(255, 255, 255)});
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) img.SetPixelIndex(x, y, uint8_t((x + y) & 1));
  // A checkerboard: neighbours differ, as the index is the lowest bit of x + y.
  return img;
}

// A picture, a target format and either the depth to read back or the text of the refusal.
struct DepthCase {
  const char* name;
  std::function<CKitImage()> make;
  int target;
  bool written;
  uint32_t bpp;            // depth read back when written
  const char* refusal;     // kit text when not written
};

TEST(ConversionRun, EveryTargetGetsAStorableImageOrAReportedRefusal) {
  // The two WBMP photos show that size decides: 100 x 60 is stored, 300 x 20 is refused. The
  // pictures made here reach the engine as BMP files, whatever their depth.
  const DepthCase cases[] = {
      {"1-bit to JPEG raised", [] { return OneBit(16, 16); }, kTypeJpeg, true, 24, ""},
      {"photo to GIF quantized", [] { return Photo(64, 64); }, kTypeGif, true, 8, ""},
      {"colour palette to PNM", ColourPalette4, kTypePnm, true, 24, ""},
      {"colour palette to RAS", ColourPalette4, kTypeRas, true, 24, ""},
      {"1-bit to TGA", [] { return OneBit(16, 16); }, kTypeTga, true, 8, ""},
      {"photo to PGX grey", [] { return Photo(16, 16); }, kTypePgx, true, 8, ""},
      {"photo to WBMP thresholded", [] { return Photo(100, 60); }, kTypeWbmp, true, 1, ""},
      {"large photo to WBMP refused", [] { return Photo(300, 20); }, kTypeWbmp, false, 0,
       "Can't save this image as WBMP"},
      {"anything to WMF refused", [] { return Photo(8, 8); }, kTypeWmf, false, 0, "Save WMF not supported"},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Even a format that cannot be saved has a codec, so the refusal tested below comes from
    // trying to save and not from a failed lookup.
    ASSERT_NE(kit::CodecForType(c.target), nullptr);
    TempDir in, out;
    ConversionEngine engine;
    RecordingObserver obs;
    const RunSummary sum = RunAndWait(engine, Settings(out.path(), c.target), {Write(in, "src.bmp", c.make())}, obs);
    // With at, a run that reported no file ends in an exception and not in a read past the end.
    const FileResult r = obs.SortedResults().at(0);
    if (c.written) {
      ASSERT_EQ(r.outcome, FileOutcome::Written) << r.message;
      EXPECT_EQ(LoadBack(r.output).GetBpp(), c.bpp);
    } else {
      // A refusal is an outcome of its own, counted apart from skipped files: the source was
      // readable, but the target cannot hold it.
      EXPECT_EQ(r.outcome, FileOutcome::Refused);
      EXPECT_EQ(r.message, c.refusal);
      EXPECT_EQ(r.code, kit::StatusCode::Refused);
      EXPECT_EQ(sum.refused, 1u);
      EXPECT_TRUE(Names(out.path()).empty());
    }
  }
}

TEST(ConversionRun, PgxAndWbmpConversionsKeepTheLightAndDarkParts) {
  CKitImage img = ColourPalette4();  // red, green, blue, near white columns
  PrepareForTarget(img, kTypePgx);
  // Grey is 0.299 red + 0.587 green + 0.114 blue: 0.299 * 255 rounds to 76 and 0.587 * 255 to 150.
  // Near white has three equal channels and stays 250.
  EXPECT_EQ(img.GetPixelColor(0, 0).r, 76);    // red's luminance
  EXPECT_EQ(img.GetPixelColor(5, 0).r, 150);   // green's
  EXPECT_EQ(img.GetPixelColor(15, 0).r, 250);
  CKitImage bw = ColourPalette4();
  PrepareForTarget(bw, kTypeWbmp);
  ASSERT_EQ(bw.GetBpp(), 1u);
  // The same greys are cut to black or white. Red at 76 and blue at about 29 turn black, green at
  // 150 turns white, so the limit lies between 76 and 150 here.
  EXPECT_EQ(bw.GetPixelColor(0, 0, false), MakeRGB(0, 0, 0));
  EXPECT_EQ(bw.GetPixelColor(5, 0, false), MakeRGB(255, 255, 255));
  EXPECT_EQ(bw.GetPixelColor(10, 0, false), MakeRGB(0, 0, 0));
}

// --- stop and pause ------------------------------------------------------------------

// A watermark hook that holds the first file until released.
struct Gate {
  // The worker sets entered when it is inside the hook; the test sets release to let it go on.
  // Each may be set once, so a gate serves one run.
  std::promise<void> entered, release;
  // Built from release, which must therefore be declared before it, as members are initialised in
  // that order.
  std::shared_future<void> released{release.get_future().share()};
  // Atomic because several jobs may call the hook; only the first call is held, later ones pass
  // straight through.
  std::atomic<int> calls{0};
  void operator()(CKitImage&, const StampContext&) {
    if (calls++ == 0) {
      entered.set_value();
      released.wait();
    }
  }
};

// Three good files of one size; the seeds give them different pixels.
std::vector<std::string> ThreeFiles(const TempDir& in) {
  return {Write(in, "a.bmp", Photo(20, 20)), Write(in, "b.bmp", Photo(20, 20, 2)), Write(in, "c.bmp", Photo(20, 20, 3))};
}

// Stop abandons the file in hand (it leaves nothing behind) and never calls the observer
// on the caller's thread; a new run can be started at once, before the old one has let go
// of its file, and every call says which run it belongs to.
TEST(ConversionRun, StopAbandonsTheFileInHandAndTheNextRunStartsAtOnce) {
  TempDir in, out, out2;
  ConversionEngine engine;
  RecordingObserver obs, obs2;
  Gate gate;
  RunSettings s = Settings(out.path(), kTypeBmp);
  // A gate holds promises and cannot be copied, so the hook gets a reference to it. The gate must
  // outlive the run.
  s.stamp = std::ref(gate);
  auto ended = obs.ended.get_future();
  const RunId first = engine.StartRun(s, ThreeFiles(in), &obs);
  ASSERT_NE(first, 0u);
  // A refused start returns 0, which reads as false, and obs2 stays unused for the real second
  // run.
  EXPECT_FALSE(engine.StartRun(s, ThreeFiles(in), &obs2)) << "a running run is not replaced";
  // From here on the worker is known to be inside the hook with its first file.
  gate.entered.get_future().wait();
  engine.StopRun();
  EXPECT_FALSE(engine.IsRunning());
  {
    std::lock_guard lock(obs.m);
    // The end is not reported by StopRun itself; that happens on the worker once it is released.
    // The lock is needed because the first run is still alive.
    EXPECT_EQ(obs.captions, std::vector<std::string>{"Stop!"}) << "no call on the caller's thread";
  }
  // IsRunning turns false at the stop, while IsActive stays true as long as a stopped worker still
  // holds its file.
  EXPECT_TRUE(engine.IsActive());
  auto ended2 = obs2.ended.get_future();
  // These settings have no hook, so the second run is not held by the gate.
  const RunId second = engine.StartRun(Settings(out2.path(), kTypeBmp), ThreeFiles(in), &obs2);
  EXPECT_GT(second, first);
  // Released only after the second start, which proves that the start did not wait for the first
  // run's worker.
  gate.release.set_value();
  const RunSummary sum = ended.get();
  EXPECT_TRUE(sum.stopped);
  EXPECT_EQ(sum.written, 0u);
  // The file in hand is reported as skipped with its own reason, so a stop can be told from a
  // damaged file.
  EXPECT_EQ(obs.SortedResults().at(0).reason, SkipReason::Stopped);
  EXPECT_TRUE(Names(out.path()).empty()) << "the abandoned file left nothing";
  EXPECT_FALSE(obs.visible);
  EXPECT_EQ(ended2.get().written, 3u);
  // The observers and the gate are declared after the engine and so are destroyed before it; no
  // worker may still be using them by then.
  engine.Wait();
  EXPECT_EQ(Names(out2.path()).size(), 3u);
  // Both runs overlapped, yet each observer saw only its own id.
  EXPECT_EQ(obs.runs, std::set<RunId>{first});
  EXPECT_EQ(obs2.runs, std::set<RunId>{second});
}

TEST(ConversionRun, CloseQuestionPausesBeforeTheNextFile) {
  for (bool answerStop : {false, true}) {
    SCOPED_TRACE(answerStop);
    TempDir in, out;
    ConversionEngine engine;
    RecordingObserver obs;
    Gate gate;
    RunSettings s = Settings(out.path(), kTypeBmp);
    s.stamp = std::ref(gate);
    auto ended = obs.ended.get_future();
    ASSERT_TRUE(engine.StartRun(s, ThreeFiles(in), &obs));
    gate.entered.get_future().wait();
    size_t statusesWhileAsking = 0;
    // The callable stands for the question to the user: the run is paused while it executes, and
    // its answer decides whether the run stops.
    const bool stopped = engine.ConfirmStopOnClose([&] {
      // Released inside the question, so that the first file finishes while the pause is in force.
      gate.release.set_value();
      // The file in hand completes; the next one must not start while the question shows.
      for (int i = 0; i < 2000 && fs::is_empty(out.path()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Gives a second file that wrongly started time to show up in the count.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      statusesWhileAsking = obs.StatusCount();
      return answerStop;
    });
    EXPECT_EQ(stopped, answerStop);
    // Only a.bmp has been started by the end of the question.
    EXPECT_EQ(statusesWhileAsking, 1u);
    ended.get();
    engine.Wait();
    // Stopping after the question keeps the file that was completed meanwhile; going on converts
    // the other two as well.
    EXPECT_EQ(Names(out.path()).size(), answerStop ? 1u : 3u);
  }
}

TEST(ConversionRun, EmptyListEndsAtOnce) {
  TempDir out;
  ConversionEngine engine;
  RecordingObserver obs;
  const RunSummary sum = RunAndWait(engine, Settings(out.path(), kTypeBmp), {}, obs);
  EXPECT_EQ(sum.written + sum.skipped + sum.refused, 0u);
  // A run without files still reports its start and its end, so a front end returns to its idle
  // state.
  EXPECT_EQ(obs.captions, (std::vector<std::string>{"Stop!", "Convert!"}));
  EXPECT_FALSE(obs.visible);
}

// --- parallel runs -------------------------------------------------------------------

std::map<std::string, std::vector<uint8_t>> Contents(const fs::path& dir) {
  // Keyed by file name, so comparing two maps compares the names and every byte.
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::vector<uint8_t> bytes;
    const kit::Status st = kit::ReadWholeFile(e.path().string(), bytes, kit::MaxFileBytes(0));
    EXPECT_TRUE(st.ok()) << st.message;
    files[e.path().filename().string()] = std::move(bytes);
  }
  return files;
}

TEST(ConversionRun, ParallelJobsWriteTheSameFilesAsOneJob) {
  TempDir in;
  std::vector<std::string> list;
  for (int i = 0; i < 14; ++i) {
    // i = 2, 7 and 12 are corrupt, which leaves 11 good files of 14. The good ones grow with i,
    // from 50 x 40 to 141 x 79.
    if (i % 5 == 2) list.push_back(WriteCorrupt(in, "bad" + std::to_string(i) + ".bmp"));
    else list.push_back(Write(in, "f" + std::to_string(i) + ".bmp", Photo(50 + i * 7, 40 + i * 3, i)));
  }
  for (RunKind kind : {RunKind::Plain, RunKind::Resize}) {
    for (int target : {kTypeGif, kTypeJpeg, kTypePng}) {
      SCOPED_TRACE(target);
      std::map<std::string, std::vector<uint8_t>> reference;
      std::vector<int> referencePositions;
      // One job must come first: it fills the reference that the round with four jobs is compared
      // with.
      for (unsigned jobs : {1u, 4u}) {
        TempDir out;
        ConversionEngine engine;
        RecordingObserver obs;
        RunSettings s = Settings(out.path(), target, kind);
        s.width = s.height = 48;
        s.jobs = jobs;
        RunAndWait(engine, s, list, obs);
        if (jobs == 1) {
          reference = Contents(out.path());
          EXPECT_FALSE(reference.empty());
        } else {
          EXPECT_EQ(Contents(out.path()), reference);
          // A plain run counts the 11 files that decode, a resize run all 14.
          EXPECT_EQ(obs.positions.back(), kind == RunKind::Plain ? 11 : 14);
          // Jobs may finish out of order, but the progress must not step back.
          EXPECT_TRUE(std::is_sorted(obs.positions.begin(), obs.positions.end()));
        }
      }
    }
  }
}

TEST(ConversionRun, ParallelWritesToOneNameKeepTheLastFileOfTheList) {
  TempDir in, out;
  std::vector<std::string> list;
  for (int i = 0; i < 12; ++i) list.push_back(Write(in, std::to_string(i) + ".bmp", Photo(30 + i, 20, i)));
  ConversionEngine engine;
  RecordingObserver obs;
  RunSettings s = Settings(out.path(), kTypeBmp);
  // Every file of the list is sent to the same path, past the naming rule.
  s.plannedOutputs.assign(list.size(), out.file("same.bmp"));
  s.jobs = 4;
  const RunSummary sum = RunAndWait(engine, s, list, obs);
  // The widths run from 30 to 41, so 41 marks the last file of the list, whichever job finished
  // last.
  EXPECT_EQ(LoadBack(out.file("same.bmp")).GetWidth(), 41u);
  // Each file whose output a later one replaced is told so; written counts what exists.
  EXPECT_EQ(sum.written, 1u);
  EXPECT_EQ(sum.replaced, 11u);
  const std::vector<FileResult> results = obs.SortedResults();
  // Written as i + 1 < size because size() - 1 would wrap around for an empty list.
  for (size_t i = 0; i + 1 < results.size(); ++i) {
    EXPECT_EQ(results[i].outcome, FileOutcome::Replaced) << i;
    EXPECT_NE(results[i].message, "") << i;
  }
  EXPECT_EQ(results.back().outcome, FileOutcome::Written);
}

// Converting a folder into itself: photo.jpg -> photo.png must not destroy photo.png of
// the same batch, which is converted onto itself as the user chose; pic.bmp and pic.gif
// share an output name, and the later one's output stays.
TEST(ConversionRun, OutputsNeverDestroyAnotherFileOfTheBatch) {
  TempDir dir;
  const std::string png = Write(dir, "photo.png", Photo(10, 10, 1), kTypePng);
  const std::string jpg = Write(dir, "photo.jpg", Photo(12, 12, 2), kTypeJpeg);
  const std::string bmp = Write(dir, "pic.bmp", Photo(14, 14, 3));
  const std::string tga = Write(dir, "pic.tga", Photo(16, 16, 4), kTypeTga);
  // The second round finds pic.png left by the first. It is no file of the list, so it may be
  // overwritten, and the outcomes stay the same.
  for (unsigned jobs : {1u, 3u}) {
    SCOPED_TRACE(jobs);
    ConversionEngine engine;
    RecordingObserver obs;
    RunSettings s = Settings(dir.path(), kTypePng);
    // Each output takes its source's title with the new extension, so pic.bmp and pic.tga both
    // lead to pic.png.
    s.naming.mode = NamingMode::OriginalTitle;
    s.jobs = jobs;
    const RunSummary sum = RunAndWait(engine, s, {png, jpg, bmp, tga}, obs);
    const std::vector<FileResult> r = obs.SortedResults();
    EXPECT_EQ(r[0].outcome, FileOutcome::Written);    // photo.png onto itself
    EXPECT_EQ(r[1].outcome, FileOutcome::Protected);  // photo.jpg would destroy photo.png
    // For a protected file the message is the path that would have been destroyed.
    EXPECT_EQ(r[1].message, png);
    EXPECT_EQ(r[2].outcome, FileOutcome::Replaced);   // pic.png written, then replaced
    // For a replaced file the message is the source whose output took its place.
    EXPECT_EQ(r[2].message, tga);
    EXPECT_EQ(r[3].outcome, FileOutcome::Written);
    EXPECT_EQ(sum.written, 2u);
    EXPECT_EQ(sum.protectedFiles, 1u);
    EXPECT_EQ(sum.replaced, 1u);
    EXPECT_EQ(LoadBack(png).GetWidth(), 10u) << "photo.png is still itself";
    EXPECT_EQ(LoadBack(dir.file("pic.png")).GetWidth(), 16u);
  }
}

// A file that appears under a planned name while the run goes on (another program, another
// run into the folder) is never replaced by skip or rename: the write finds the name taken
// and skips the file, or takes the next free number; overwrite replaces it as before. The
// stamp hook runs between the load and the write, so it stands in for the other program.
TEST(ConversionRun, NamesTakenDuringTheRunHoldTheCollisionRule) {
  TempDir in;
  const std::vector<std::string> list{Write(in, "a.bmp", Photo(20, 10, 1)), Write(in, "b.bmp", Photo(22, 10, 2))};
  struct Case {
    // The rule to apply, the files expected in the folder afterwards, and the counts of outputs
    // written and of existing files kept.
    WhenTaken rule;
    std::vector<std::string> names;
    size_t written, kept;
  } cases[] = {
      {WhenTaken::Replace, {"a-1.bmp", "a-2.bmp", "b.bmp"}, 2, 0},
      {WhenTaken::Skip, {"a-1.bmp", "a-2.bmp", "b.bmp"}, 1, 1},
      {WhenTaken::Rename, {"a-1.bmp", "a-2.bmp", "a-3.bmp", "b.bmp"}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.rule));
    TempDir out;
    ConversionEngine engine;
    RecordingObserver obs;
    RunSettings s = Settings(out.path(), kTypeBmp);
    // The plan named a "a-1.bmp" (a.bmp was taken then); by the time it writes, a-1 and a-2
    // are taken too, so a rename goes on to a-3.
    s.plannedOutputs = {out.file("a-1.bmp"), out.file("b.bmp")};
    // For each file, the name it first wanted and the number its plan has reached. For a.bmp that
    // is 1, so the search goes on with a-2, finds it taken and ends at a-3. The empty entry is
    // b.bmp's, whose plan needed no number.
    s.renameFrom = {{out.file("a.bmp"), 1}, {}};
    s.whenTaken = c.rule;
    s.stamp = [&](CKitImage& img, const StampContext&) {
      // Only a.bmp is 20 wide, so b.bmp's name is left free under each rule.
      if (img.GetWidth() == 20) {
        std::ofstream(out.file("a-1.bmp")) << "theirs";
        std::ofstream(out.file("a-2.bmp")) << "theirs too";
      }
    };
    const RunSummary sum = RunAndWait(engine, s, list, obs);
    // Replace writes over a-1 and leaves a-2 alone, so no name is added; skip writes b.bmp only;
    // rename adds a-3.
    EXPECT_EQ(Names(out.path()), c.names);
    EXPECT_EQ(sum.written, c.written);
    EXPECT_EQ(sum.kept, c.kept);
    const std::vector<FileResult> r = obs.SortedResults();
    if (c.rule == WhenTaken::Replace) {
      EXPECT_EQ(LoadBack(out.file("a-1.bmp")).GetWidth(), 20u);
    } else {
      std::ifstream theirs(out.file("a-1.bmp"));
      // Under skip and rename the other program's file must keep its content, not merely its name.
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(theirs), {}), "theirs");
    }
    if (c.rule == WhenTaken::Skip) {
      EXPECT_EQ(r[0].outcome, FileOutcome::Skipped);
      EXPECT_EQ(r[0].reason, SkipReason::Taken);
    }
    if (c.rule == WhenTaken::Rename) {
      EXPECT_TRUE(r[0].renamed);
      EXPECT_EQ(r[0].output, out.file("a-3.bmp"));
      EXPECT_EQ(LoadBack(out.file("a-3.bmp")).GetWidth(), 20u);
    }
    // A collision on one file does not touch the next.
    EXPECT_EQ(r[1].outcome, FileOutcome::Written);
  }
}

// An open list (paths from a pipe) starts at once, takes files as they are added and ends
// when closed; numbers follow the list. A later file that replaces an earlier one's output
// says so, and the summary counts the earlier one as replaced.
TEST(ConversionRun, OpenListConvertsFilesAsTheyAreAdded) {
  TempDir in, out;
  fs::create_directories(in.path() / "other");
  // The widths 20, 22 and 24 tell later which source an output came from.
  const std::string a = Write(in, "a.bmp", Photo(20, 10, 1)), b = Write(in, "b.bmp", Photo(22, 10, 2));
  const std::string c = Write(in, "other/a.bmp", Photo(24, 10, 3));
  for (unsigned jobs : {1u, 3u}) {
    SCOPED_TRACE(jobs);
    fs::remove_all(out.path());
    fs::create_directories(out.path());
    ConversionEngine engine;
    RecordingObserver obs;
    RunSettings s = Settings(out.path(), kTypeBmp);
    s.jobs = jobs;
    // a and b get their own names; c (other/a.bmp) takes a's.
    s.naming.mode = NamingMode::OriginalTitle;
    auto ended = obs.ended.get_future();
    // The run starts with no paths at all; the id it returns is what AddToList and CloseList go
    // by.
    const RunId id = engine.StartOpenRun(s, &obs);
    ASSERT_NE(id, 0u);
    engine.AddToList(id, {a});
    // Waits up to four seconds for the first output, while the list is still open.
    for (int i = 0; i < 400 && !fs::exists(out.file("a.bmp")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(out.file("a.bmp"))) << "the first file is written before the list ends";
    EXPECT_NE(ended.wait_for(std::chrono::milliseconds(50)), std::future_status::ready) << "the open run waits";
    engine.AddToList(id, {b, c});
    // Without this the run would wait for more files and the future below would not become ready.
    engine.CloseList(id);
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    engine.Wait();
    const RunSummary sum = ended.get();
    EXPECT_EQ(Names(out.path()), (std::vector<std::string>{"a.bmp", "b.bmp"}));
    // Width 24 is other/a.bmp, added last, so its output stays.
    EXPECT_EQ(LoadBack(out.file("a.bmp")).GetWidth(), 24u);
    // b.bmp and other/a.bmp count as written. The first a.bmp was written too, but moved to the
    // replaced count when its output was lost.
    EXPECT_EQ(sum.written, 2u);
    EXPECT_EQ(sum.replaced, 1u);
    const std::vector<FileResult> r = obs.SortedResults();
    ASSERT_EQ(r.size(), 3u);
    // The later file names the source whose output it replaced; here the list has no planned end
    // at the time a.bmp is reported.
    EXPECT_EQ(r[2].replacedSource, a);
    // The range followed the list as it grew from one file to three.
    EXPECT_EQ(obs.rangeUpper, 3);
  }
}

// Another name of a file of the batch (a hard link) is that file while it still is: an
// output under it is kept off; once the listed name holds another file, the link is a file
// of its own and may be replaced.
TEST(ConversionRun, HardLinksOfTheBatchsFilesAreThoseFiles) {
  TempDir dir;
  const std::string a = Write(dir, "a.bmp", Photo(10, 10, 1));
  const std::string b = Write(dir, "b.bmp", Photo(12, 12, 2));
  RunSettings s = Settings(dir.path(), kTypePng);
  // a.bmp is to be written as alias.png, a name that does not occur in the list.
  s.plannedOutputs = {dir.file("alias.png"), dir.file("b-out.png")};
  // Both names now lead to the same file on disk. Comparing paths would miss that; the file's
  // identity has to be compared.
  fs::create_hard_link(b, dir.file("alias.png"));
  {
    ConversionEngine engine;
    RecordingObserver obs;
    RunAndWait(engine, s, {a, b}, obs);
    const std::vector<FileResult> r = obs.SortedResults();
    EXPECT_EQ(r[0].outcome, FileOutcome::Protected) << "alias.png is b.bmp by another name";
    EXPECT_EQ(r[0].message, b);
    // The width is still b.bmp's own 12 and not a.bmp's 10.
    EXPECT_EQ(LoadBack(b).GetWidth(), 12u);
  }
  // b.bmp is replaced by another file: alias.png is a file of its own now.
  fs::remove(b);
  // The old name was removed first, so the 12-pixel picture lives on under alias.png alone and
  // b.bmp becomes a new file.
  Write(dir, "b.bmp", Photo(14, 14, 3));
  {
    ConversionEngine engine;
    RecordingObserver obs;
    const RunSummary sum = RunAndWait(engine, s, {a, b}, obs);
    EXPECT_EQ(sum.protectedFiles, 0u);
    // Now a.bmp's picture, 10 wide, has replaced the former link.
    EXPECT_EQ(LoadBack(dir.file("alias.png")).GetWidth(), 10u);
  }
}

// Targets without alpha get transparent and half-transparent pixels on white, or on the
// background colour when one is set, never the colour hidden under them; GIF keeps its
// transparent index.
TEST(ConversionRun, TransparencyIsFlattenedOntoWhiteOrTheBackground) {
  TempDir in;
  CKitImage src;
  ASSERT_TRUE(src.Create(4, 1, 24));
  ASSERT_TRUE(src.AlphaCreate());
  // Clear, about half, opaque and clear again; the colour under them is the same, so any
  // difference in the output comes from the alpha.
  const uint8_t alphas[4] = {0, 128, 255, 0};
  for (long x = 0; x < 4; ++x) {
    src.SetPixelColor(x, 0, MakeRGB(0, 0, 0));  // black under everything
    src.AlphaSet(x, 0, alphas[x]);
  }
  const std::string path = Write(in, "clear.png", src, kTypePng);
  struct Case {
    int target;
    bool pad;
    // The colours expected at pixel 0, fully clear, and at pixel 1, half clear. Black at alpha 128
    // lets 127 of 255 of the ground through: 127 grey on white, 127 blue on blue.
    RGBQuad clear, half;
  } cases[] = {
      {kTypeBmp, false, MakeRGB(255, 255, 255), MakeRGB(127, 127, 127)},
      {kTypePnm, false, MakeRGB(255, 255, 255), MakeRGB(127, 127, 127)},
      {kTypeBmp, true, MakeRGB(0, 0, 255), MakeRGB(0, 0, 127)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    TempDir out;
    ConversionEngine engine;
    RecordingObserver obs;
    RunSettings s = Settings(out.path(), c.target);
    if (c.pad) {
      // The run is a plain one, so the colour serves only as the ground for transparency and no
      // canvas is added.
      s.useBackColor = true;
      s.backColor = 0xFF0000;  // blue
    }
    RunAndWait(engine, s, {path}, obs);
    const CKitImage back = LoadBack(obs.SortedResults().at(0).output);
    EXPECT_EQ(back.GetPixelColor(0, 0, false), c.clear);
    const RGBQuad half = back.GetPixelColor(1, 0, false);
    // One step of tolerance allows for rounding either way in the blend.
    EXPECT_NEAR(half.r, c.half.r, 1);
    EXPECT_NEAR(half.b, c.half.b, 1);
    // The opaque pixel keeps its black.
    EXPECT_EQ(back.GetPixelColor(2, 0, false), MakeRGB(0, 0, 0));
  }
  TempDir out;
  ConversionEngine engine;
  RecordingObserver obs;
  RunAndWait(engine, Settings(out.path(), kTypeGif), {path}, obs);
  const CKitImage gif = LoadBack(obs.SortedResults().at(0).output);
  // GIF can mark a pixel as clear, so nothing is flattened: the clear pixel carries the
  // transparent index and the opaque one must not.
  ASSERT_GE(gif.GetTransIndex(), 0);
  EXPECT_EQ(gif.GetPixelIndex(0, 0), gif.GetTransIndex());
  EXPECT_NE(gif.GetPixelIndex(2, 0), gif.GetTransIndex());
}

// A file that decodes only in part is written and said to be damaged.
TEST(ConversionRun, DamagedSourcesAreWrittenWithWarnings) {
  TempDir in, out;
  std::vector<uint8_t> jpeg;
  CKitImage photo = Photo(64, 64);
  ASSERT_TRUE(photo.Encode(jpeg, kTypeJpeg));
  // Two thirds of the bytes keep the header and the upper part of the picture, so the decoder has
  // something to return.
  jpeg.resize(jpeg.size() * 2 / 3);
  const std::string cut = in.file("cut.jpg");
  ASSERT_TRUE(kit::WriteFileAtomic(cut, jpeg).ok());
  const std::string whole = Write(in, "whole.bmp", Photo(8, 8));
  ConversionEngine engine;
  RecordingObserver obs;
  const RunSummary sum = RunAndWait(engine, Settings(out.path(), kTypeBmp), {cut, whole}, obs);
  EXPECT_EQ(sum.written, 2u);
  // A damaged file counts both as written and as having a warning; the whole file next to it has
  // none.
  EXPECT_EQ(sum.withWarnings, 1u);
  EXPECT_NE(obs.SortedResults().at(0).warning, "");
  EXPECT_EQ(obs.SortedResults().at(1).warning, "");
}

// --frame K picks a frame of multi-frame files; single images convert as they are.
TEST(ConversionRun, AFrameOfASingleImageIsTheImage) {
  TempDir in, out;
  ConversionEngine engine;
  RecordingObserver obs;
  RunSettings s = Settings(out.path(), kTypeBmp);
  // Counted from 0, so this is the third frame. The BMP is a single-image format and ignores it;
  // the GIF can have several frames and is held to it.
  s.frame = 2;
  const RunSummary sum = RunAndWait(engine, s, {Write(in, "one.bmp", Photo(8, 8)), Write(in, "one.gif", Photo(8, 8), kTypeGif)}, obs);
  EXPECT_EQ(sum.written, 1u);
  EXPECT_EQ(obs.SortedResults().at(0).outcome, FileOutcome::Written);
  EXPECT_EQ(obs.SortedResults().at(1).reason, SkipReason::NotDecodable) << "a GIF of one frame has no frame 3";
}

// Thumbnail runs write each file's thumbnail on the canvas, two at once; an output that
// would replace a file of the batch, the file itself included, is not written.
TEST(ConversionRun, ThumbnailRunsNeverReplaceTheirSources) {
  TempDir in;
  std::vector<std::string> paths;
  for (uint32_t i = 0; i < 6; ++i)
    paths.push_back(Write(in, "p" + std::to_string(i) + ".jpg", Photo(400, 300, i), kTypeJpeg));
  // Thumbnails are PNG files in the same folder under the source's title, so this file's thumbnail
  // would land on the file itself.
  paths.push_back(Write(in, "own.png", Photo(50, 40), kTypePng));
  // Read before the run, for a comparison byte by byte at the end.
  const std::vector<uint8_t> own = testsupport::ReadFileBytes(paths.back());
  ConversionEngine engine;
  RecordingObserver obs;
  const RunSummary sum =
      RunAndWait(engine, MakeThumbnailRunSettings(in.path().string(), 100, 80, 0x00302010, 2), paths, obs);
  // The six JPEGs give p0.png to p5.png, none of which is in the list.
  EXPECT_EQ(sum.written, 6u);
  EXPECT_EQ(sum.protectedFiles, 1u);
  for (uint32_t i = 0; i < 6; ++i) {
    const CKitImage thumb = LoadBack(in.file("p" + std::to_string(i) + ".png"));
    EXPECT_EQ(thumb.GetWidth(), 100u);
    EXPECT_EQ(thumb.GetHeight(), 80u);
    // 400 x 300 fits as 100 x 75 on the 80 rows, which leaves a margin of at least two rows above
    // it. The colour 0x00302010 is stored as blue, green, red, so its red is 0x10.
    EXPECT_EQ(thumb.GetPixelColor(50, 1, false), MakeRGB(0x10, 0x20, 0x30));  // above the 100 x 75 picture
  }
  EXPECT_EQ(obs.SortedResults().back().outcome, FileOutcome::Protected);
  EXPECT_EQ(testsupport::ReadFileBytes(paths.back()), own);
}

// --- frame selection and extraction --------------------------------------------------

struct SelectionCase {
  FrameChoice choice;
  const char* text;
  int32_t frames;
  // Whether the text has the right form. An accepted text may still select nothing.
  bool accepted;
  std::vector<int32_t> selected;  // 0-based
};

TEST(FrameSelection, ParsesRangesAndListsAsTheDialogDoes) {
  // A range needs a dash and a list a comma, so "7" and "3" are refused. Ranges are cut to the
  // frames there are: "0-2" of 8 gives 0 and 1, and "6-99999999999" gives 5 to 7. A list keeps the
  // order typed, drops repeats and passes over entries that are no frame, so "x,-1,0,3" gives just
  // 2.
  const SelectionCase cases[] = {
      {FrameChoice::AllFrames, "", 8, true, {-1}},
      {FrameChoice::Range, "1-8", 8, true, {0, 1, 2, 3, 4, 5, 6, 7}},
      {FrameChoice::Range, "3-3", 8, true, {2}},
      {FrameChoice::Range, "5-3", 8, true, {}},
      {FrameChoice::Range, "0-2", 8, true, {0, 1}},
      {FrameChoice::Range, "9-12", 8, true, {}},
      {FrameChoice::Range, " 2 - 5 ", 8, true, {1, 2, 3, 4}},
      {FrameChoice::Range, "7", 8, false, {}},
      {FrameChoice::Range, "6-99999999999", 8, true, {5, 6, 7}},
      {FrameChoice::List, "1,2,5,8", 8, true, {0, 1, 4, 7}},
      {FrameChoice::List, "5,2", 8, true, {4, 1}},
      {FrameChoice::List, "2,2,5", 8, true, {1, 4}},
      {FrameChoice::List, "3", 8, false, {}},
      {FrameChoice::List, "3,", 8, true, {2}},
      {FrameChoice::List, "1, 4", 8, true, {0, 3}},
      {FrameChoice::List, "1,12", 8, true, {0}},
      {FrameChoice::List, "x,-1,0,3", 8, true, {2}},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts with a stray entry, so that a parser which only appended, or left the selection alone
    // on refusal, would fail.
    FrameSelection sel{99};
    // The dialog has a text for the range and one for the list; the same text goes in both, and
    // the choice decides which is read.
    const bool ok = ParseFrameSelection(c.choice, c.text, c.text, c.frames, sel);
    EXPECT_EQ(ok, c.accepted);
    EXPECT_EQ(sel, c.selected);
  }
}

TEST(ExtractRun, AllFramesOfAThreePageTiff) {
  TempDir in, out;
  const std::string src = WriteMultiPageTiff(in.path(), 3);
  for (unsigned jobs : {1u, 2u}) {
    RecordingObserver obs;
    RunSettings s = Settings(out.path(), kTypePng);
    // Numbers of at least one digit, so the first page is pages_frame_1.png.
    s.naming = NamingRecord{out.path().string(), NamingMode::Sequence, "pages_frame_", 1, ".png"};
    ExtractIntoEmptyFolder(out.path(), s, jobs, src, {-1}, obs);
    EXPECT_EQ(Names(out.path()), (std::vector<std::string>{"pages_frame_1.png", "pages_frame_2.png", "pages_frame_3.png"}));
    // Page p is filled with grey 40 * (p + 1), so 40, 80 and 120 show that each page went under
    // its own number.
    for (int p = 0; p < 3; ++p)
      EXPECT_EQ(LoadBack(out.file("pages_frame_" + std::to_string(p + 1) + ".png")).GetPixelColor(0, 0).r, 40 * (p + 1));
    std::vector<std::string> statuses = obs.statuses;
    // With two jobs the frames may start in any order.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<std::string>{"Frame 1", "Frame 2", "Frame 3"}));
    EXPECT_EQ(obs.captions.back(), "Extract!");
    EXPECT_FALSE(obs.visible);
    EXPECT_EQ(obs.positions.back(), 3);
  }
}

TEST(ExtractRun, FramesMatchDecodingEachFrameOnItsOwn) {
  // Whatever the order of the selection and the number of jobs, every written file holds
  // exactly what decoding its frame alone and saving it gives.
  TempDir in, out;
  const std::string src = WriteAnimation(in.path(), 12);
  const std::vector<uint8_t> data = testsupport::ReadFileBytes(src);
  // Decodes one frame with a new image object, so nothing left from other frames can reach the
  // expected bytes.
  auto expectedFile = [&](int frame) {
    CKitImage img;
    img.SetFrame(frame);
    EXPECT_TRUE(img.Decode(data, kTypeGif));
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(img.Encode(bytes, kTypePng));
    return bytes;
  };
  std::vector<int32_t> all;
  for (int f = 0; f < 12; ++f) all.push_back(f);
  // Each selection with the frames it stands for. The orders jump back and forth, such as 7, 2, 0,
  // so frames are also asked for after later ones.
  const std::pair<FrameSelection, std::vector<int32_t>> selections[] = {
      {{-1}, all}, {{7, 2, 0}, {7, 2, 0}}, {{1, 9, 4, 5, 11, 3}, {1, 9, 4, 5, 11, 3}}};
  for (const auto& [selection, frames] : selections) {
    for (unsigned jobs : {1u, 3u}) {
      SCOPED_TRACE(testing::Message() << frames.size() << " frames, " << jobs << " jobs");
      RecordingObserver obs;
      const RunSummary sum = ExtractIntoEmptyFolder(out.path(), Settings(out.path(), kTypePng), jobs, src, selection, obs);
      EXPECT_EQ(sum.written, frames.size());
      EXPECT_EQ(Names(out.path()).size(), frames.size());
      for (size_t p = 0; p < frames.size(); ++p) {
        char name[32];
        // Files are numbered by their place in the selection, not by frame: for 7, 2, 0 the file
        // img0001.png holds frame 7.
        std::snprintf(name, sizeof name, "img%04zu.png", p + 1);
        EXPECT_EQ(testsupport::ReadFileBytes(out.path() / name), expectedFile(frames[p])) << name;
      }
    }
  }
}

TEST(ExtractRun, ChosenFramesInTheirOrderAndMissingFramesWriteNothing) {
  TempDir in, out;
  const std::string src = WriteMultiPageTiff(in.path(), 3);
  ConversionEngine engine;
  RecordingObserver obs;
  RunSettings s = Settings(out.path(), kTypeJpeg);
  // The file has pages 0 to 2, so 7 does not exist. It still uses up its number: page 2 becomes
  // img0001, page 0 becomes img0003, and img0002 is missing.
  const RunSummary sum = ExtractAndWait(engine, s, src, {2, 7, 0}, obs);
  EXPECT_EQ(Names(out.path()), (std::vector<std::string>{"img0001.jpg", "img0003.jpg"}));
  // Page 2 is grey 120; the tolerance is for the loss in JPEG.
  EXPECT_NEAR(LoadBack(out.file("img0001.jpg")).GetPixelColor(0, 0).r, 120, 2);
  // Grey pages are written as grey JPEG.
  EXPECT_EQ(LoadBack(out.file("img0001.jpg")).GetBpp(), 8u);
  EXPECT_EQ(sum.skipped, 1u);
  // The missing frame counts as progress.
  EXPECT_EQ(obs.positions.back(), 3);
}

}  // namespace

namespace {

TEST(ConversionRun, ReducedScaleJpegDecodingGivesTheSameSizeAndCloseColours) {
  TempDir in;
  // Smooth shading with soft detail, as in photographs.
  CKitImage photo;
  ASSERT_TRUE(photo.Create(1600, 1200, 24));
  // No channel wraps: red stays within 28 to 228, green within 38 to 218, and blue ends at 2798 /
  // 12 = 233. A wrap would make hard edges, where the two ways of shrinking differ most.
  for (uint32_t y = 0; y < 1200; ++y)
    for (uint32_t x = 0; x < 1600; ++x)
      photo.SetPixelColor(x, y, MakeRGB(uint8_t(128 + 100 * std::sin(x / 90.0)), uint8_t(128 + 90 * std::cos(y / 70.0)),
                                        uint8_t((x + y) / 12)));
  const std::string src = Write(in, "big.jpg", photo, kTypeJpeg);
  std::vector<testsupport::Rgba> outputs;
  for (bool fast : {false, true}) {
    TempDir out;
    ConversionEngine engine;
    RecordingObserver obs;
    RunSettings s = Settings(out.path(), kTypePng, RunKind::Resize);
    s.width = 150;
    s.height = 150;
    s.keepByWidth = true;
    // The only setting that differs between the two rounds: a full decode first, then one at a
    // reduced scale.
    s.fastJpegShrink = fast;
    RunAndWait(engine, s, {src}, obs);
    CKitImage img = LoadBack((out.path() / "img0001.png").string());
    EXPECT_EQ(img.GetWidth(), 150u);
    // 1200 * 150 / 1600 is 112.5. Both ways must round it alike, because the size is planned from
    // the full picture.
    EXPECT_EQ(img.GetHeight(), 113u);  // 112.5 rounded
    outputs.push_back(testsupport::ToRgba(img));
  }
  // The loop below indexes both arrays by the first one's size, so a mismatch must end the test
  // here.
  ASSERT_EQ(outputs[0].px.size(), outputs[1].px.size());
  double sum = 0;
  for (size_t i = 0; i < outputs[0].px.size(); ++i) sum += std::abs(int(outputs[0].px[i]) - int(outputs[1].px[i]));
  // The mean over all the values is compared, as single pixels may differ more.
  EXPECT_LT(sum / double(outputs[0].px.size()), 1.5);
}

}  // namespace

// A run's quality is its target's: stored, else the format's default, and --quality (the
// run options') for every format; subsampling and dithering come from either.
TEST(RunSetup, QualityIsTheTargetsOwnUnlessOneIsGivenForAll) {
  // The settings hold a format by its row in kTargetFormats and not by its type; -1 means that the
  // type has no row.
  auto row = [](ImageType type) {
    for (size_t i = 0; i < kTargetFormats.size(); ++i)
      if (kTargetFormats[i].type == type) return int(i);
    return -1;
  };
  ConversionSettings s;
  SetQuality(s, kTypeWebp, 55);
  s.subsampling = 422;
  // A given value of 0 means none was given. WebP then uses its stored 55, JPEG its default 90 and
  // PNG, which has no quality, 0. A given 30 wins over the stored 55 and also over the default of
  // a format with nothing stored.
  const struct {
    ImageType type;
    int given, expected;
  } cases[] = {{kTypeWebp, 0, 55}, {kTypeJpeg, 0, 90}, {kTypeAvif, 0, kFormatQualities[3].byDefault},
               {kTypeWebp, 30, 30}, {kTypeHeic, 30, 30}, {kTypePng, 0, 0}};
  for (const auto& c : cases) {
    s.formatIndex = row(c.type);
    RunOptions options;
    options.quality = c.given;
    const RunSettings rs = MakeRunSettings(s, nullptr, options);
    EXPECT_EQ(rs.targetType, c.type);
    EXPECT_EQ(rs.quality, c.expected) << c.type << " given " << c.given;
    EXPECT_EQ(rs.subsampling, 422);
    EXPECT_FALSE(rs.dither);
  }
  RunOptions dither;
  dither.dither = true;
  // The option wins over the 422 stored in the settings, which the cases above show in use when no
  // option is set.
  dither.subsampling = 444;
  const RunSettings rs = MakeRunSettings(s, nullptr, dither);
  EXPECT_TRUE(rs.dither);
  EXPECT_EQ(rs.subsampling, 444);
}

// A grey JPEG resized is still grey in every target that stores grey, whether it is
// shrunk from the full decode or from a reduced-scale one.
TEST(ConvertFile, ResizedGreyPicturesStayGrey) {
  TempDir in;
  CKitImage grey;
  ASSERT_TRUE(grey.Create(400, 300, 8));  // the identity grey ramp
  // The largest value is (399 + 598) / 4 = 249, so the index fits in a byte without wrapping and
  // gives a smooth slope.
  for (uint32_t y = 0; y < 300; ++y)
    for (uint32_t x = 0; x < 400; ++x) grey.SetPixelIndex(x, y, uint8_t((x + 2 * y) / 4));
  const std::string src = Write(in, "grey.jpg", grey, kTypeJpeg);
  for (const int type : {kTypePng, kTypeJpeg, kTypeTiff})
    for (const int width : {150, 40}) {
      SCOPED_TRACE(std::to_string(type) + " at " + std::to_string(width));
      RunSettings s = Settings(in.path(), type, RunKind::Resize);
      // 400 to 150 shrinks less than three times and starts from the full decode; 400 to 40
      // shrinks ten times and starts from a reduced one.
      s.width = width;
      // The result comes back as bytes in memory, so it is decoded from there and not looked for
      // in the folder.
      const ConvertedFile made = ConvertFile(s, src, 0, nullptr);
      ASSERT_TRUE(made.encoded) << made.status.message;
      CKitImage back;
      ASSERT_TRUE(back.Decode(made.bytes, type));
      EXPECT_EQ(back.GetWidth(), uint32_t(width));
      // Eight bits and a grey palette together: a picture raised to 24 bits for the resize and
      // left there would fail.
      EXPECT_EQ(back.GetBpp(), 8u);
      EXPECT_TRUE(back.IsGrayScale());
    }
}

namespace {

// A resizing run decodes a JPEG at the smallest of its 1/8, 1/4 and 1/2 scales that still
// leaves one and a half times the target along both sides, at full size below a shrink of
// three times, and plans from the full size either way.
TEST(Pipeline, ReducedJpegDecodeKeepsOneAndAHalfTimesTheTarget) {
  TempDir in;
  const std::string path = Write(in, "photo.jpg", Photo(1200, 800), kTypeJpeg);
  // Half scale is 600 x 400, a quarter 300 x 200 and an eighth 150 x 100. Width 399 is 266 high
  // and needs 598.5 x 399, so half will do; 201 needs 301.5 columns, too many for a quarter; 200
  // needs 300 x 199.5 and gets it. The pairs lie on both sides of each limit.
  const struct {
    long width;
    uint32_t decodedWidth;
  } cases[] = {{1000, 1200}, {401, 1200}, {400, 1200}, {399, 600}, {201, 600},
               {200, 300},   {101, 300},  {100, 300},  {99, 150},  {20, 150}};
  // 400 and 100 wide are 267 and 67 high, rounded up: half and an eighth of 800 are just
  // short of one and a half times those.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    RunSettings s;
    s.kind = RunKind::Resize;
    s.targetType = kTypeJpeg;
    s.width = c.width;
    s.height = c.width;
    s.keepByWidth = true;
    CKitImage image;
    ResizePlan plan;
    ASSERT_TRUE(LoadForRun(s, path, 0, image, plan));
    EXPECT_EQ(plan.width, c.width);
    // The sides are 3 to 2, and adding 1 before dividing by 3 rounds to the nearest: 100 gives 201
    // / 3 = 67, 99 gives 199 / 3 = 66.
    EXPECT_EQ(plan.height, (c.width * 2 + 1) / 3);
    EXPECT_EQ(image.GetWidth(), c.decodedWidth);
    // At full size the rule on one and a half times need not hold: 1000 wide is 667 high, which
    // would ask for more than 800 rows.
    if (image.GetWidth() < 1200) {
      // One and a half times, written as 2 * height >= 3 * target to stay in whole numbers.
      EXPECT_GE(2 * uint64_t(image.GetHeight()), 3 * uint64_t(plan.height));
    }
    EXPECT_EQ(ResizeForRun(s, plan, image), SkipReason::None);
    // Whatever the scale of the decode, the resize ends at the exact width of the plan.
    EXPECT_EQ(image.GetWidth(), uint32_t(c.width));
  }
}

// The per-file steps work on their own, without the engine or a thread: what a dialog's
// preview or the thumbnail loader does with one file.
TEST(Pipeline, OneFileThroughTheStepsWithoutTheEngine) {
  TempDir in;
  const std::string path = Write(in, "photo.bmp", Photo(400, 200));
  RunSettings s;
  s.kind = RunKind::Resize;
  s.targetType = kTypeGif;
  s.width = 100;
  s.height = 100;
  CKitImage image;
  ResizePlan plan;
  ASSERT_TRUE(LoadForRun(s, path, 0, image, plan));
  EXPECT_TRUE(plan.resample);
  // 400 x 200 in a box of 100 x 100 is held by its width and gets 50 rows.
  EXPECT_EQ(plan.width, 100);
  EXPECT_EQ(plan.height, 50);
  // The steps build on one another: flatten while the alpha is there, resize, then reduce the
  // depth for the target, and encode last.
  EXPECT_TRUE(FlattenForTarget(image, s.targetType, FlattenColour(s)));
  EXPECT_EQ(ResizeForRun(s, plan, image), SkipReason::None);
  PrepareForTarget(image, s.targetType);
  // GIF stores at most 256 colours, so the photo must be down to 8 bits before it is encoded.
  EXPECT_EQ(image.GetBpp(), 8u);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(EncodeForRun(s, image, bytes));
  CKitImage back;
  ASSERT_TRUE(back.Decode(bytes, kTypeGif));
  EXPECT_EQ(back.GetWidth(), 100u);
  // A raised cancel flag abandons the load.
  std::atomic<bool> cancel{true};
  CKitImage stopped;
  EXPECT_FALSE(LoadForRun(s, path, 0, stopped, plan, &cancel));
  // The status tells a cancelled load from a file that cannot be read.
  EXPECT_EQ(stopped.GetLastStatus().code, kit::StatusCode::Cancelled);
}

}  // namespace

// A file of several frames written as one picture says what it left out, unless the user
// chose the frame; an extraction chooses its own frames and says nothing.
TEST(ConvertFile, FramesLeftOutAreReportedUnlessChosen) {
  TempDir in, out;
  const std::string src = WriteAnimation(in.path(), 5);
  RunSettings s = Settings(out.path(), kTypePng);
  // One picture was taken from an animation of five frames, and nothing in the settings says that
  // the user asked for it.
  EXPECT_EQ(ConvertFile(s, src, 0, nullptr, {}).warning, "1 of 5 frames kept");
  s.frame = 2;
  // This flag silences the warning, as the frame was picked on purpose.
  s.frameChosen = true;
  const ConvertedFile chosen = ConvertFile(s, src, 2, nullptr, {});
  EXPECT_TRUE(chosen.encoded);
  EXPECT_EQ(chosen.warning, "");
  // The kind of run alone is enough here; frameChosen is left unset.
  RunSettings extract = Settings(out.path(), kTypePng, RunKind::Extract);
  EXPECT_EQ(ConvertFile(extract, src, 3, nullptr, {}).warning, "");
}
