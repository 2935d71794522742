// The batch service against a fake file system: what each shard settles before a run,
// retries of a report, the folders made before any file is read, what the engine is
// handed and how its results come back into the report; preset merging, streamed lists
// and the settings check every front end calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "conversion/Batch.h"
#include "conversion/RunSetup.h"
#include "kit/codecs/Codec.h"
#include "tests/conversion/FakeBatchFs.h"

using namespace conversion;
using batchtest::FakeFs;

namespace {

BatchOptions JpegInto(const std::string& folder, std::vector<std::string> files) {
  BatchOptions o;
  o.files = std::move(files);
  o.settings.directory = folder;
  o.settings.formatIndex = 1;
  o.settings.extension = ".jpg";
  return o;
}

// Each entry as "source settled" (and the other file or the reason where there is one).
std::vector<std::string> Settlement(const Batch& b) {
  static const char* const kWords[] = {"convert", "exists", "taken", "protected", "outside", "replaced", "refused"};
  std::vector<std::string> out;
  for (const BatchEntry& e : b.entries) {
    std::string line = b.plan[e.position].source + " " + kWords[int(e.settled)];
    if (!e.other.empty()) line += " by " + e.other;
    if (!e.reason.empty()) line += ": " + e.reason;
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> Statuses(const BatchReport& report) {
  std::vector<std::string> out;
  for (const ReportEntry& e : report.files) out.push_back(e.status);
  return out;
}

FakeFs Photos() {
  FakeFs fs;
  fs.Folder("in");
  for (const char* f : {"in/a.gif", "in/a.png", "in/b.png", "in/c.png"}) fs.File(f);
  fs.Folder("out");
  return fs;
}

}  // namespace

// in/a.gif and in/a.png both become out/a.jpg. A shard whose file another shard's later
// one replaces does not write it; each shard's report holds its own files.
TEST(Batch, ShardsSettleWhatAnotherShardWrites) {
  const FakeFs fs = Photos();
  struct Case {
    int k;
    std::vector<std::string> settled;
    std::vector<std::string> statuses;
  } cases[] = {
      {1, {"in/a.gif replaced by in/a.png", "in/b.png convert"}, {"replaced", "skipped"}},
      {2, {"in/a.png convert", "in/c.png convert"}, {"skipped", "skipped"}},
  };
  for (const Case& c : cases) {
    BatchOptions o = JpegInto("out", {"in"});
    o.shardK = c.k;
    o.shardN = 2;
    Batch b;
    std::string why;
    ASSERT_EQ(PlanBatch(fs, o, b, why), BatchProblem::None) << why;
    EXPECT_EQ(b.plan.size(), 4u) << "the plan is the whole list's";
    EXPECT_EQ(Settlement(b), c.settled) << c.k;
    EXPECT_EQ(Statuses(b.report), c.statuses) << "files not yet run stay retried if the run stops";
    const BatchCounts n = CountEntries(b);
    EXPECT_EQ(n.replaced + n.convert, 2u);
  }
}

TEST(Batch, SkipKeepsTakenAndExistingNamesAndADryRunPlansTheRest) {
  FakeFs fs = Photos();
  fs.File("out/b.jpg");
  BatchOptions o = JpegInto("out", {"in"});
  o.onExists = OnExists::Skip;
  o.dryRun = true;
  Batch b;
  std::string why;
  ASSERT_EQ(PlanBatch(fs, o, b, why), BatchProblem::None);
  EXPECT_EQ(Settlement(b), (std::vector<std::string>{"in/a.gif convert", "in/a.png taken", "in/b.png exists",
                                                     "in/c.png convert"}));
  EXPECT_EQ(Statuses(b.report), (std::vector<std::string>{"planned", "taken", "exists", "planned"}));
  const BatchCounts n = CountEntries(b);
  EXPECT_EQ(n.kept, 2u);
  EXPECT_EQ(n.convert, 2u);
  EXPECT_TRUE(b.fixedNames);
  RunSettings rs;
  EXPECT_EQ(PrepareRun(b, rs), (std::vector<std::string>{"in/a.gif", "in/c.png"}));
  EXPECT_EQ(rs.whenTaken, WhenTaken::Skip) << "names taken during the run are settled by the plan's rule";
  EXPECT_EQ(rs.plannedOutputs, (std::vector<std::string>{"out/a.jpg", "out/c.jpg"}));
}

// A retry converts the files of the report that were not written, under their recorded
// names, refuses a recorded name outside the output folder and brings the whole earlier
// report up to date.
TEST(Batch, RetryTakesTheReportsFilesAndKeepsTheirNames) {
  FakeFs fs = Photos();
  BatchReport earlier;
  earlier.files = {{"in/a.png", "out/a.jpg", "written", "", 10, 1},
                   {"in/b.png", "out/b-1.jpg", "skipped", "not reached (stopped)", 0, 0},
                   {"in/c.png", "/elsewhere/c.jpg", "skipped", "damaged", 0, 0},
                   {"in/gone.png", "", "skipped", "not read: No such file", 0, 0}};
  fs.Content("run.json", ReportJson(earlier));
  BatchOptions o = JpegInto("out", {});
  o.retry = "run.json";
  o.settings.namingMode = NamingMode::Sequence;
  Batch b;
  std::string why;
  ASSERT_EQ(PlanBatch(fs, o, b, why), BatchProblem::None) << why;
  EXPECT_EQ(Settlement(b), (std::vector<std::string>{"in/b.png convert", "in/c.png outside", "in/gone.png convert"}));
  EXPECT_EQ(b.plan[0].output, "out/b-1.jpg");
  EXPECT_EQ(b.plan[2].output, "out/NewImage0004.jpg") << "numbered by its place in the first run's list";
  EXPECT_EQ(Statuses(b.report), (std::vector<std::string>{"written", "skipped", "refused", "skipped"}));
  EXPECT_EQ(b.report.files[2].reason, kOutsideTheOutputFolder);

  RunSettings rs;
  ASSERT_EQ(PrepareRun(b, rs), (std::vector<std::string>{"in/b.png", "in/gone.png"}));
  EXPECT_EQ(rs.plannedOutputs, (std::vector<std::string>{"out/b-1.jpg", "out/NewImage0004.jpg"}));
  FileResult written;
  written.source = "in/b.png";
  written.output = "out/b-1.jpg";
  written.outcome = FileOutcome::Written;
  FileResult notRead;
  notRead.source = "in/gone.png";
  notRead.reason = SkipReason::NotDecodable;
  TakeResults(b, {written, notRead});
  EXPECT_EQ(Statuses(b.report), (std::vector<std::string>{"written", "written", "refused", "skipped"}));
  EXPECT_EQ(b.report.files[3].output, "out/NewImage0004.jpg") << "a file not read keeps its name for the next retry";

  // The window retries the report it holds: the same plan, read from no file.
  BatchOptions held = JpegInto("out", {});
  held.retryReport = &earlier;
  held.settings.namingMode = NamingMode::Sequence;
  Batch again;
  ASSERT_EQ(PlanBatch(FakeFs(Photos()), held, again, why), BatchProblem::None);
  EXPECT_EQ(Settlement(again), (std::vector<std::string>{"in/b.png convert", "in/c.png outside", "in/gone.png convert"}));

  struct Bad {
    const char* file;
    BatchProblem problem;
  } bad[] = {{"missing.json", BatchProblem::ReportNotRead}, {"notes.txt", BatchProblem::NotAReport}};
  fs.Content("notes.txt", "not json");
  for (const Bad& c : bad) {
    o.retry = c.file;
    EXPECT_EQ(PlanBatch(fs, o, b, why), c.problem) << c.file;
    EXPECT_FALSE(why.empty());
    EXPECT_TRUE(b.entries.empty() && b.report.files.empty()) << c.file;
  }
}

// A window's list: each file's tree under the folder it was added from, else under the
// folder the files share.
TEST(Batch, ListedSourcesTakeTheirTreeFromTheirRootOrTheCommonFolder) {
  struct Case {
    std::vector<std::string> paths, roots, trees;
  } cases[] = {
      {{"/p/a/x.png", "/p/a/b/y.png", "/p/c/z.png"}, {}, {"a", "a/b", "c"}},
      {{"/p/a/x.png", "/p/a/y.png"}, {}, {"", ""}},
      {{"/p/ab/x.png", "/p/a/y.png"}, {}, {"ab", "a"}},  // whole folders, never a part of a name
      {{"/x.png", "/d/y.png"}, {}, {"", "d"}},
      {{"/p/a/b/x.png", "/q/y.png"}, {"/p/a/", ""}, {"b", ""}},
      {{"/p/a/x.png"}, {"/other"}, {""}},  // a root that does not hold the file is none
      {{"a/x.png", "a/b/y.png"}, {}, {"", "b"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> trees;
    for (const BatchSource& s : ListedSources(c.paths, c.roots)) trees.push_back(s.tree);
    EXPECT_EQ(trees, c.trees) << c.paths[0];
  }
}

// Mirrored sub-folders are made before any file is read; the files of one that cannot be
// made or takes no files are refused with the reason, each folder tried once.
TEST(Batch, TreeFoldersAreMadeFirstAndTheirFilesRefusedWithTheReason) {
  FakeFs fs;
  fs.Folder("in");
  for (const char* f : {"in/a.png", "in/s/deep/b.png", "in/t/c.png", "in/t/d.png"}) fs.File(f);
  fs.Folder("in/s");
  fs.Folder("in/s/deep");
  fs.Folder("in/t");
  fs.Folder("out");
  fs.Folder("out/s");
  fs.NoNewFolders("out/s");
  fs.TakesNoFiles("out/s", "Permission denied");
  fs.TakesNoFiles("out/t", "Read-only file system");
  BatchOptions o = JpegInto("out", {"in"});
  o.recursive = o.keepTree = true;
  Batch b;
  std::string why;
  ASSERT_EQ(PlanBatch(fs, o, b, why), BatchProblem::None);
  const std::vector<size_t> refused = MakeTreeFolders(fs, b);
  EXPECT_EQ(refused, (std::vector<size_t>{1, 2, 3}));
  EXPECT_EQ(Settlement(b),
            (std::vector<std::string>{
                "in/a.png convert", "in/s/deep/b.png refused: cannot create the folder out/s/deep: Permission denied",
                "in/t/c.png refused: cannot write into the folder out/t: Read-only file system",
                "in/t/d.png refused: cannot write into the folder out/t: Read-only file system"}));
  EXPECT_EQ(fs.Made(), std::vector<std::string>{"out/t"});
  EXPECT_EQ(Statuses(b.report), (std::vector<std::string>{"skipped", "refused", "refused", "refused"}));
  EXPECT_EQ(b.report.files[2].reason, "cannot write into the folder out/t: Read-only file system");
  EXPECT_EQ(CountEntries(b).refused, 3u);
  RunSettings rs;
  EXPECT_EQ(PrepareRun(b, rs), std::vector<std::string>{"in/a.png"});
}

// A plain sequence run names only the images that load, as the window's does; every
// planned feature fixes the names first.
TEST(Batch, NamesAreFixedBeforeTheRunWhenAnythingIsPlanned) {
  const FakeFs fs = Photos();
  struct Case {
    const char* what;
    void (*set)(BatchOptions&);
    bool fixed;
  } cases[] = {
      {"plain", [](BatchOptions&) {}, false},
      {"resize", [](BatchOptions& o) { o.settings.resize = true; }, true},
      {"report", [](BatchOptions& o) { o.reportWanted = true; }, true},
      {"tree", [](BatchOptions& o) { o.keepTree = true; }, true},
      {"rename", [](BatchOptions& o) { o.onExists = OnExists::Rename; }, true},
      {"shard", [](BatchOptions& o) { o.shardK = o.shardN = 1; }, true},
  };
  for (const Case& c : cases) {
    BatchOptions o = JpegInto("out", {"in"});
    o.settings.namingMode = NamingMode::Sequence;
    c.set(o);
    Batch b;
    std::string why;
    ASSERT_EQ(PlanBatch(fs, o, b, why), BatchProblem::None);
    EXPECT_EQ(b.fixedNames, c.fixed) << c.what;
    RunSettings rs;
    EXPECT_EQ(PrepareRun(b, rs).size(), 4u);
    EXPECT_EQ(rs.plannedOutputs.size(), c.fixed ? 4u : 0u) << c.what;
    EXPECT_EQ(rs.renameFrom.size(), 4u);
    EXPECT_EQ(PlansFirst(o), c.fixed && !o.settings.resize) << c.what;
  }
  BatchOptions o = JpegInto("out", {"in"});
  o.shardN = 2;
  o.onExists = OnExists::Skip;
  EXPECT_TRUE(NeedsOnePlan(o)) << "shards cannot settle taken names each on its own";
  o.retry = "plan.json";
  EXPECT_FALSE(NeedsOnePlan(o));
}

TEST(Batch, PresetOptionsGivenWinAndSwitchesAdd) {
  Preset p;
  p.settings.quality = 70;
  p.compression = 7;
  p.watermark = p.recursive = true;
  p.onExists = OnExists::Rename;
  // The preset's qualities stay in its settings, one per format: only a quality given
  // is one for all.
  struct Case {
    BatchChoices given;
    bool formatGiven;
    int quality;
    uint32_t compression;
    OnExists onExists;
  } cases[] = {
      {{}, false, 0, 7, OnExists::Rename},
      {{.quality = 90, .compression = 5, .onExists = OnExists::Skip}, false, 90, 5, OnExists::Skip},
      // The preset's compression is its format's.
      {{}, true, 0, 0, OnExists::Rename},
  };
  for (const Case& c : cases) {
    BatchChoices merged = c.given;
    MergePreset(p, c.formatGiven, merged);
    EXPECT_EQ(merged.quality, c.quality);
    EXPECT_EQ(merged.compression, c.compression);
    EXPECT_EQ(merged.onExists, c.onExists);
    EXPECT_TRUE(merged.watermark && merged.recursive);
    EXPECT_FALSE(merged.keepTree || merged.keepDates || merged.fullDecode);
  }
  ConversionSettings s;
  s.directory = "out";
  BatchChoices given;
  given.quality = 55;
  given.keepDates = true;
  const Preset saved = PresetOf(s, given);
  for (const FormatQuality& f : kFormatQualities) EXPECT_EQ(QualityFor(saved.settings, f.type), 55) << f.key;
  EXPECT_TRUE(saved.keepDates);
  EXPECT_EQ(saved.settings.directory.front(), '/') << "a relative folder is stored whole";
  EXPECT_EQ(FromWorkingFolder("out"), "./out");
  EXPECT_EQ(FromWorkingFolder("~/out"), "~/out");
}

// Paths arrive in pieces; a piece's paths go at once, the input's end or a stop ends the
// list, and a path beyond the limits ends it with the reason.
TEST(Batch, StreamedPathsArriveAsTheyComeAndStopOrEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<std::vector<std::string>> pieces;
  std::atomic<bool> stop{false};
  std::string why;
  std::thread writer([&] {
    ASSERT_EQ(::write(fds[1], "a.png\0b", 7), 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::write(fds[1], ".png\0c.png", 10), 10);
    ::close(fds[1]);
  });
  EXPECT_EQ(ReadStreamedPaths(fds[0], 1 << 20, stop, [&](const auto& p) { pieces.push_back(p); }, why),
            StreamEnd::Closed);
  writer.join();
  ::close(fds[0]);
  std::vector<std::string> all;
  for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
  EXPECT_EQ(all, (std::vector<std::string>{"a.png", "b.png", "c.png"}));

  ASSERT_EQ(::pipe(fds), 0);
  stop = true;
  EXPECT_EQ(ReadStreamedPaths(fds[0], 1 << 20, stop, [](const auto&) {}, why), StreamEnd::Stopped)
      << "a stop never waits for input that does not come";
  stop = false;
  const std::string tooLong(kMaxListedPath + 1, 'x');
  ASSERT_EQ(::write(fds[1], tooLong.data(), tooLong.size()), ssize_t(tooLong.size()));
  EXPECT_EQ(ReadStreamedPaths(fds[0], 1 << 20, stop, [](const auto&) {}, why), StreamEnd::ListRefused);
  EXPECT_NE(why.find("longer than"), std::string::npos) << why;
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ValidateSettings, FirstProblemWithItsFieldAndLimits) {
  struct Case {
    const char* what;
    void (*set)(ConversionSettings&);
    SettingsCode code;
    SettingsField field;
  } cases[] = {
      {"start values", [](ConversionSettings&) {}, SettingsCode::Ok, SettingsField::None},
      {"prefix of a title run", [](ConversionSettings& s) { s.prefix = "../up"; }, SettingsCode::Ok,
       SettingsField::None},
      {"prefix of a sequence",
       [](ConversionSettings& s) {
         s.prefix = "a/b";
         s.namingMode = NamingMode::Sequence;
         s.digits = 0;
       },
       SettingsCode::NotANamePart, SettingsField::Prefix},
      {"digits", [](ConversionSettings& s) { s.digits = 21; }, SettingsCode::OutOfRange, SettingsField::Digits},
      {"width unused", [](ConversionSettings& s) { s.width = 0; }, SettingsCode::Ok, SettingsField::None},
      {"width",
       [](ConversionSettings& s) {
         s.resize = true;
         s.width = 30001;
       },
       SettingsCode::OutOfRange, SettingsField::Width},
      {"height",
       [](ConversionSettings& s) {
         s.resize = true;
         s.height = 0;
       },
       SettingsCode::OutOfRange, SettingsField::Height},
  };
  for (const Case& c : cases) {
    ConversionSettings s;
    c.set(s);
    const SettingsProblem p = ValidateSettings(s);
    EXPECT_EQ(p.code, c.code) << c.what;
    EXPECT_EQ(p.field, c.field) << c.what;
  }
  const SettingsProblem digits = CheckNumber(SettingsField::Digits, 4);
  EXPECT_TRUE(digits.ok());
  EXPECT_EQ(std::pair(digits.low, digits.high), std::pair(1, 20)) << "the limits are there for the words";
  EXPECT_EQ(std::pair(CheckNumber(SettingsField::Width, 0).low, CheckNumber(SettingsField::Height, 0).high),
            std::pair(1, 30000));
  EXPECT_FALSE(CheckPrefix("tab\there").why.empty());
  // A target is refused exactly when nothing can write it.
  for (size_t i = 0; i < kTargetFormats.size(); ++i) {
    ConversionSettings s;
    s.formatIndex = int(i);
    const kit::Codec* codec = kit::CodecForType(kTargetFormats[i].type);
    EXPECT_EQ(ValidateSettings(s).ok(), codec && codec->CanWrite()) << kTargetFormats[i].extension;
  }
}
