// Batches on the command line, run through the built tarnwell-cli over small generated
// trees: folders, collisions, lists, plans, reports and retries, presets (several in one
// run too), size rules, dates and shards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "conversion/BatchReport.h"
#include "conversion/ConversionSettings.h"
#include "kit/KitImage.h"
#include "kit/Probe.h"
#include "tests/support/CliRunner.h"
#include "tests/support/MultiFrameFixtures.h"
#include "tests/support/TestSupport.h"

using testsupport::CliResult;
using testsupport::FileNames;
using testsupport::Quote;
using testsupport::RunCli;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

void MakeImage(const fs::path& path, uint32_t w = 8, uint32_t h = 6, ImageType type = kTypePng, uint8_t shade = 90) {
  fs::create_directories(path.parent_path());
  CKitImage img;
  ASSERT_TRUE(img.Create(w, h, 24));
  img.SetPixelColor(0, 0, MakeRGB(shade, 20, 200));
  ASSERT_TRUE(img.Save(path.string(), type)) << img.GetLastError();
}

// in/{a.png, b.bmp, notes.txt, sub/c.png, sub/deep/d.bmp}
void MakeTree(const fs::path& dir) {
  MakeImage(dir / "in" / "a.png");
  MakeImage(dir / "in" / "b.bmp", 8, 6, kTypeBmp);
  MakeImage(dir / "in" / "sub" / "c.png");
  MakeImage(dir / "in" / "sub" / "deep" / "d.bmp", 8, 6, kTypeBmp);
  std::ofstream(dir / "in" / "notes.txt") << "not a picture";
}

// Every file under dir, as paths relative to it.
std::set<std::string> Tree(const fs::path& dir) {
  std::set<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) files.insert(fs::relative(e.path(), dir).string());
  return files;
}

conversion::BatchReport ReadReport(const fs::path& path) {
  const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(path);
  conversion::BatchReport report;
  std::string error;
  EXPECT_TRUE(conversion::ParseReportJson(std::string(bytes.begin(), bytes.end()), report, error)) << error;
  return report;
}

}  // namespace

TEST(CliBatch, FoldersRecursionAndKeptTrees) {
  TempDir dir;
  MakeTree(dir.path());
  struct Case {
    const char* args;
    std::set<std::string> outputs;
  } cases[] = {
      {"in", {"a.png", "b.png"}},
      {"-r in", {"a.png", "b.png", "c.png", "d.png"}},
      {"-r --keep-tree in", {"a.png", "b.png", "sub/c.png", "sub/deep/d.png"}},
      {"--keep-tree in/sub in/a.png", {"c.png", "a.png"}},
  };
  int run = 0;
  for (const Case& c : cases) {
    const std::string out = "out" + std::to_string(run++);
    const CliResult r = RunCli(dir.path(), dir.path(), "convert -f png -o " + out + " " + c.args);
    EXPECT_EQ(r.status, 0) << c.args << ": " << r.output;
    EXPECT_EQ(Tree(dir.path() / out), c.outputs) << c.args << ": " << r.output;
  }
  // A sub-folder that cannot be made (a file in the way) fails its files before they are
  // read; the others are written.
  fs::create_directories(dir.path() / "blocked");
  std::ofstream(dir.path() / "blocked" / "sub") << "a file";
  CliResult blocked = RunCli(dir.path(), dir.path(), "convert -f png -o blocked -r --keep-tree in");
  EXPECT_EQ(blocked.status, 1) << blocked.output;
  EXPECT_NE(blocked.output.find("in/sub/c.png: not written: cannot create the folder blocked/sub"), std::string::npos)
      << blocked.output;
  EXPECT_NE(blocked.output.find("2 written, 0 skipped, 2 not written"), std::string::npos) << blocked.output;

  // An output folder inside the input is not read back as input on the next run.
  CliResult r = RunCli(dir.path(), dir.path(), "convert -f png -o in/conv -r in");
  r = RunCli(dir.path(), dir.path(), "convert -f png -o in/conv -r in");
  EXPECT_NE(r.output.find("4 written"), std::string::npos) << r.output;
}

// A folder that is also the output folder is converted in place from the files it held
// before the run; a folder without images is not a success; files there before the run
// that a run replaces are counted.
TEST(CliBatch, FolderInPlaceEmptyFoldersAndReplacedFiles) {
  TempDir dir;
  for (const char* name : {"p1.jpg", "p2.jpg", "p3.jpg", "p4.jpg"}) MakeImage(dir.path() / "D" / name, 300, 200, kTypeJpeg);
  MakeImage(dir.path() / "D" / "g1.png", 200, 300);
  MakeImage(dir.path() / "D" / "g2.png", 250, 250);
  CliResult r = RunCli(dir.path(), dir.path(), "convert -f jpg -o D --long-edge 100 D");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Tree(dir.path() / "D"), (std::set<std::string>{"g1.jpg", "g1.png", "g2.jpg", "g2.png", "p1.jpg", "p2.jpg",
                                                           "p3.jpg", "p4.jpg"}));
  for (const char* name : {"p1.jpg", "p2.jpg", "p3.jpg", "p4.jpg", "g1.jpg", "g2.jpg"}) {
    CKitImage out;
    ASSERT_TRUE(out.Load((dir.path() / "D" / name).string())) << name;
    EXPECT_EQ(std::max(out.GetWidth(), out.GetHeight()), 100u) << name;
  }
  EXPECT_NE(r.output.find("4 existing files replaced"), std::string::npos) << r.output;
  r = RunCli(dir.path(), dir.path(), "convert -f png -o D --dry-run D/g1.png D/p1.jpg");
  EXPECT_NE(r.output.find("D/g1.png -> D/g1.png (replaces an existing file)"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("D/p1.jpg -> D/p1.png\n"), std::string::npos) << r.output;

  fs::create_directories(dir.path() / "E");
  for (const char* args : {"E", "E D/g1.png"}) {
    r = RunCli(dir.path(), dir.path(), std::string("convert -f png -o out ") + args);
    EXPECT_EQ(r.status, 1) << args << ": " << r.output;
    EXPECT_NE(r.output.find("E: a folder without image files"), std::string::npos) << r.output;
  }
}

// thumbnail takes folders, -r, lists and standard input as convert does; extract takes
// several files, each file's frames under its own title.
TEST(CliBatch, ThumbnailAndExtractTakeWhatConvertTakes) {
  TempDir dir;
  MakeTree(dir.path());
  CliResult r = RunCli(dir.path(), dir.path(), "thumbnail -r -o th in");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Tree(dir.path() / "th"), (std::set<std::string>{"a.png", "b.png", "c.png", "d.png"})) << r.output;
  r = RunCli(dir.path(), dir.path(), "thumbnail -o th2 in");
  EXPECT_EQ(Tree(dir.path() / "th2"), (std::set<std::string>{"a.png", "b.png"})) << r.output;
  std::ofstream(dir.path() / "list.txt") << "in/sub/c.png\n";
  r = RunCli(dir.path(), dir.path(), "thumbnail -o th3 @list.txt");
  EXPECT_EQ(Tree(dir.path() / "th3"), (std::set<std::string>{"c.png"})) << r.output;
  fs::create_directories(dir.path() / "none");
  r = RunCli(dir.path(), dir.path(), "thumbnail -o th4 none");
  EXPECT_EQ(r.status, 1) << r.output;

  fs::create_directories(dir.path() / "g1");
  fs::create_directories(dir.path() / "g2");
  const std::string g1 = testsupport::WriteAnimation(dir.path() / "g1", 3);
  const std::string g2 = testsupport::WriteAnimation(dir.path() / "g2", 2);
  fs::rename(g1, dir.path() / "g1.gif");
  fs::rename(g2, dir.path() / "g2.gif");
  r = RunCli(dir.path(), dir.path(), "extract --frames all -f png -o fr g1.gif g2.gif");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Tree(dir.path() / "fr"), (std::set<std::string>{"g1_frame_0001.png", "g1_frame_0002.png", "g1_frame_0003.png",
                                                            "g2_frame_0001.png", "g2_frame_0002.png"}))
      << r.output;
  r = RunCli(dir.path(), dir.path(), "extract --frames all -f png -o fr2 g1.gif in/a.png g2.gif");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(fs::exists(dir.path() / "fr2" / "g2_frame_0002.png")) << "a file's problem ends only that file";
  r = RunCli(dir.path(), dir.path(), "extract --frames all -f png -o fr3 --prefix x g1.gif g2.gif");
  EXPECT_EQ(r.status, 2) << r.output;
}

// watch: the images already there, then those copied in and one written slowly (taken
// only once it is closed, so whole), until SIGTERM ends it with status 0; the report gets
// a line per file and nothing temporary is left. The output folder must not be the
// watched one.
TEST(CliBatch, WatchedFolder) {
  TempDir dir;
  MakeImage(dir.path() / "in" / "first.png", 64, 48);
  MakeImage(dir.path() / "src" / "copied.png", 64, 48);
  MakeImage(dir.path() / "src" / "slow.bmp", 300, 200, kTypeBmp);
  const std::string script =
      "cd " + testsupport::Quote(dir.path().string()) + " || exit 1; XDG_CONFIG_HOME=. " + testsupport::Quote(TARNWELL_CLI) +
      " watch -f png -o out --report rep.jsonl in >log 2>&1 & pid=$!; "
      "for i in $(seq 100); do grep -q watching log 2>/dev/null && break; sleep 0.1; done; "
      "cp src/copied.png in/; "
      "(head -c 1000 src/slow.bmp; sleep 0.6; tail -c +1001 src/slow.bmp) > in/slow.bmp; "
      "for i in $(seq 100); do [ -f out/slow.png ] && [ -f out/copied.png ] && break; sleep 0.1; done; "
      "kill -TERM $pid; wait $pid; echo status=$?; cat log; ls -A out";
  std::vector<uint8_t> out;
  testsupport::RunCapture(script, out);
  const std::string said(out.begin(), out.end());
  EXPECT_NE(said.find("status=0"), std::string::npos) << said;
  EXPECT_EQ(FileNames(dir.path() / "out"), (std::vector<std::string>{"copied.png", "first.png", "slow.png"})) << said;
  CKitImage slow;
  ASSERT_TRUE(slow.Load((dir.path() / "out" / "slow.png").string()));
  EXPECT_EQ(slow.GetWidth(), 300u);
  EXPECT_TRUE(slow.GetWarning().empty());
  const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(dir.path() / "rep.jsonl");
  const std::string report(bytes.begin(), bytes.end());
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 3) << report;
  size_t written = 0;
  for (size_t at = report.find("\"status\": \"written\""); at != std::string::npos;
       at = report.find("\"status\": \"written\"", at + 1))
    ++written;
  EXPECT_EQ(written, 3u) << report;
  EXPECT_NE(report.find("in/slow.bmp"), std::string::npos) << report;
  const CliResult same = RunCli(dir.path(), dir.path(), "watch -f png -o in in");
  EXPECT_EQ(same.status, 2) << same.output;
}

TEST(CliBatch, OnExistsGivesTheSameNamesForOneJobAndMany) {
  TempDir dir;
  // Three files with one title, and an output already there.
  MakeImage(dir.path() / "in" / "x.png");
  MakeImage(dir.path() / "in" / "x.bmp", 8, 6, kTypeBmp);
  MakeImage(dir.path() / "in" / "x.pcx", 8, 6, kTypePcx);
  struct Case {
    const char* mode;
    int status;
    std::vector<std::string> names;
    bool oldKept;
  } cases[] = {
      {"overwrite", 1, {"x.tga"}, false},  // the later files replace the earlier outputs
      {"skip", 0, {"x.tga"}, true},
      {"rename", 0, {"x-1.tga", "x-2.tga", "x-3.tga", "x.tga"}, true},
  };
  for (const Case& c : cases)
    for (const char* jobs : {"-j1", "-j4"}) {
      const std::string out = std::string("out-") + c.mode + jobs;
      fs::create_directories(dir.path() / out);
      std::ofstream(dir.path() / out / "x.tga") << "old";
      const CliResult r = RunCli(dir.path(), dir.path(),
                                 std::string("convert -f tga -o ") + out + " " + jobs + " --on-exists " + c.mode + " in");
      EXPECT_EQ(r.status, c.status) << c.mode << jobs << ": " << r.output;
      EXPECT_EQ(FileNames(dir.path() / out), c.names) << c.mode << jobs << ": " << r.output;
      EXPECT_EQ(testsupport::ReadFileBytes(dir.path() / out / "x.tga").size() == 3, c.oldKept) << c.mode << jobs;
    }
  // Which file got which name is the same too: list order.
  for (const char* name : {"x-1.tga", "x-2.tga", "x-3.tga"})
    EXPECT_EQ(testsupport::ReadFileBytes(dir.path() / "out-rename-j1" / name),
              testsupport::ReadFileBytes(dir.path() / "out-rename-j4" / name))
        << name;
}

// --settings takes the stored rule for taken names (the window's "On Exists"); an
// --on-exists given wins.
TEST(CliBatch, StoredOnExistsHoldsUnlessOneIsGiven) {
  TempDir dir;
  MakeImage(dir.path() / "in" / "x.png");
  fs::create_directories(dir.path() / "Halvardsoft");
  std::ofstream(dir.path() / "Halvardsoft" / "Tarnwell.conf")
      << "[Conversion Options]\nFormat=1\nDirectory=" << (dir.path() / "out").string() << "\nOn Exists=2\n";
  fs::create_directories(dir.path() / "out");
  std::ofstream(dir.path() / "out" / "x.jpg") << "old";
  CliResult r = RunCli(dir.path(), dir.path(), "convert --settings in/x.png");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(FileNames(dir.path() / "out"), (std::vector<std::string>{"x-1.jpg", "x.jpg"}));
  r = RunCli(dir.path(), dir.path(), "convert --settings --on-exists overwrite in/x.png");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(FileNames(dir.path() / "out"), (std::vector<std::string>{"x-1.jpg", "x.jpg"}));
  EXPECT_GT(testsupport::ReadFileBytes(dir.path() / "out" / "x.jpg").size(), 3u) << "overwritten";
}

TEST(CliBatch, ListsFromAFileAndFromStandardInput) {
  TempDir dir;
  MakeTree(dir.path());
  MakeImage(dir.path() / "in" / "odd\nname.png");
  std::ofstream(dir.path() / "list.txt") << "in/a.png\r\n\nin/sub\n";
  std::ofstream(dir.path() / "list0", std::ios::binary) << std::string("in/odd\nname.png\0in/b.bmp\0", 25);
  CliResult r = RunCli(dir.path(), dir.path(), "convert -f png -o o1 @list.txt");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(FileNames(dir.path() / "o1"), (std::vector<std::string>{"a.png", "c.png"})) << r.output;
  r = RunCli(dir.path(), dir.path(), "convert -f png -o o2 in/sub/c.png --stdin0 < list0");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(FileNames(dir.path() / "o2"), (std::vector<std::string>{"b.png", "c.png", "odd\nname.png"})) << r.output;
  r = RunCli(dir.path(), dir.path(), "convert -f png -o o3 @missing.txt");
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("cannot read the list missing.txt"), std::string::npos) << r.output;
}

TEST(CliBatch, DryRunPrintsThePlanAndWritesNothing) {
  TempDir dir;
  MakeImage(dir.path() / "in" / "a.png");
  MakeImage(dir.path() / "in" / "a.bmp", 8, 6, kTypeBmp);
  MakeImage(dir.path() / "in" / "b.png");
  fs::create_directories(dir.path() / "out");
  std::ofstream(dir.path() / "out" / "b.png") << "old";
  struct Case {
    const char* args;
    std::vector<const char*> lines;
  } cases[] = {
      {"--on-exists overwrite",
       {"in/a.bmp -> out/a.png (collision with in/a.png)", "in/a.png -> out/a.png (collision with in/a.bmp)",
        "in/b.png -> out/b.png (replaces an existing file)\n", "1 replacing existing files"}},
      {"--on-exists skip", {"in/a.png -> out/a.png: would be skipped (the output of in/a.bmp)",
                            "in/b.png -> out/b.png: would be skipped (the file is there and is kept)"}},
      {"--on-exists rename", {"in/a.png -> out/a-1.png (renamed", "in/b.png -> out/b-1.png (renamed"}},
      {"-o out/new/deeper", {"in/a.bmp -> out/new/deeper/a.png"}},
  };
  for (const Case& c : cases) {
    const CliResult r = RunCli(dir.path(), dir.path(), std::string("convert -f png -o out --dry-run ") + c.args + " in");
    EXPECT_EQ(r.status, 0) << c.args << ": " << r.output;
    for (const char* line : c.lines) EXPECT_NE(r.output.find(line), std::string::npos) << c.args << ": " << r.output;
    EXPECT_NE(r.output.find("nothing written"), std::string::npos) << r.output;
    EXPECT_EQ(FileNames(dir.path() / "out"), std::vector<std::string>{"b.png"}) << "no file, no folder: " << c.args;
  }
}

TEST(CliBatch, ReportThenRetryConvertsOnlyWhatWasNotWritten) {
  TempDir dir;
  MakeImage(dir.path() / "in" / "a.png");
  MakeImage(dir.path() / "in" / "b.png");
  MakeImage(dir.path() / "in" / "c.png");
  MakeImage(dir.path() / "in" / "c.bmp", 8, 6, kTypeBmp);  // renamed to c-1.png
  std::ofstream(dir.path() / "in" / "b.png", std::ios::trunc) << "damaged";
  CliResult r = RunCli(dir.path(), dir.path(), "convert -f png -o out --on-exists rename --report r.json in");
  EXPECT_EQ(r.status, 1) << r.output;
  conversion::BatchReport report = ReadReport(dir.path() / "r.json");
  ASSERT_EQ(report.files.size(), 4u);
  const conversion::ReportEntry& a = report.files[0];
  EXPECT_EQ(a.source, "in/a.png");
  EXPECT_EQ(a.output, "out/a.png");
  EXPECT_EQ(a.status, "written");
  EXPECT_EQ(a.bytes, fs::file_size(dir.path() / "out" / "a.png"));
  EXPECT_EQ(report.files[1].status, "skipped");
  EXPECT_NE(report.files[1].reason.find("unknown format"), std::string::npos) << report.files[1].reason;
  EXPECT_EQ(report.files[2].output, "out/c.png");  // c.bmp comes first in name order
  EXPECT_EQ(report.files[3].output, "out/c-1.png");

  // Mend the file and lose an output: the retry converts the one file the report says was
  // not written, under its planned name, and the report is whole again.
  MakeImage(dir.path() / "in" / "b.png");
  fs::remove(dir.path() / "out" / "c-1.png");
  r = RunCli(dir.path(), dir.path(), "convert -f png -o out --on-exists rename --retry r.json --report r.json");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("in/b.png -> out/b.png"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("1 written"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(dir.path() / "out" / "c-1.png")) << "a written file is not retried";
  report = ReadReport(dir.path() / "r.json");
  ASSERT_EQ(report.files.size(), 4u);
  for (size_t i : {0, 1, 2, 3}) EXPECT_EQ(report.files[i].status, "written") << i;

  r = RunCli(dir.path(), dir.path(), "convert -f png -o out --retry r.json");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("nothing to retry"), std::string::npos) << r.output;

  // Sequence names in a reported run are list positions, so the retry of the second file
  // takes its own number and never one a written file has.
  std::ofstream(dir.path() / "in" / "b.png", std::ios::trunc) << "damaged";
  r = RunCli(dir.path(), dir.path(), "convert -f png -o seq --naming sequence --report s.json in");
  EXPECT_EQ(FileNames(dir.path() / "seq"),
            (std::vector<std::string>{"NewImage0001.png", "NewImage0003.png", "NewImage0004.png"}))
      << r.output;
  MakeImage(dir.path() / "in" / "b.png", 8, 6, kTypePng, 7);
  r = RunCli(dir.path(), dir.path(), "convert -f png -o seq --naming sequence --retry s.json");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("in/b.png -> seq/NewImage0002.png"), std::string::npos) << r.output;
  for (const char* args : {"--retry r.json in/a.png", "--retry nothere.json"}) {
    r = RunCli(dir.path(), dir.path(), std::string("convert -f png -o out ") + args);
    EXPECT_EQ(r.status, 2) << args << ": " << r.output;
  }
}

TEST(CliBatch, PresetsSaveListLoadAndGiveWayToOptions) {
  TempDir dir;
  MakeImage(dir.path() / "in" / "a.png", 40, 20);
  CliResult r = RunCli(dir.path(), dir.path(), "convert --save-preset 'small web' -f jpg --fit 10x10 --quality 80 -o out");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("preset small web saved"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(dir.path() / "out")) << "saving converts nothing";
  r = RunCli(dir.path(), dir.path(), "presets");
  EXPECT_EQ(r.output, "small web\tjpg\tfit 10x10\n");

  // From another folder: the preset's folder is whole.
  fs::create_directories(dir.path() / "elsewhere");
  r = RunCli(dir.path() / "elsewhere", dir.path(), "convert --preset 'small web' ../in/a.png");
  EXPECT_EQ(r.status, 0) << r.output;
  CKitImage img;
  ASSERT_TRUE(img.Load((dir.path() / "out" / "a.jpg").string())) << r.output;
  EXPECT_EQ(img.GetWidth(), 10u);
  EXPECT_EQ(img.GetHeight(), 5u);
  r = RunCli(dir.path(), dir.path(), "convert --preset 'small web' -f png --long-edge 8 -o out2 in/a.png");
  EXPECT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(img.Load((dir.path() / "out2" / "a.png").string())) << r.output;
  EXPECT_EQ(img.GetWidth(), 8u);

  for (const char* args : {"--preset nosuch in/a.png", "--preset 'small web' --settings in/a.png", "--save-preset a/b"}) {
    r = RunCli(dir.path(), dir.path(), std::string("convert ") + args);
    EXPECT_EQ(r.status, 2) << args << ": " << r.output;
  }
}

TEST(CliBatch, SizeRules) {
  TempDir dir;
  MakeImage(dir.path() / "wide.png", 40, 20);
  struct Case {
    const char* args;
    uint32_t w, h;
  } cases[] = {
      {"--fit 10x10", 10, 5},   {"--fit 100x100", 40, 20}, {"--resize 50%", 20, 10}, {"--long-edge 8", 8, 4},
      {"--resize 10x10", 10, 5}, {"--resize 10x10 --keep-by height", 20, 10}, {"--fit 10x10 --pad '#000000'", 10, 10},
  };
  int run = 0;
  for (const Case& c : cases) {
    const std::string out = "o" + std::to_string(run++);
    const CliResult r = RunCli(dir.path(), dir.path(), "convert -f png -o " + out + " " + c.args + " wide.png");
    ASSERT_EQ(r.status, 0) << c.args << ": " << r.output;
    CKitImage img;
    ASSERT_TRUE(img.Load((dir.path() / out / "wide.png").string())) << c.args;
    EXPECT_EQ(img.GetWidth(), c.w) << c.args;
    EXPECT_EQ(img.GetHeight(), c.h) << c.args;
  }
  for (const char* bad : {"--resize 0%", "--resize 150%", "--long-edge 0", "--fit 10", "--long-edge 9 --pad '#000000'"}) {
    const CliResult r = RunCli(dir.path(), dir.path(), std::string("convert -f png -o bad ") + bad + " wide.png");
    EXPECT_EQ(r.status, 2) << bad << ": " << r.output;
  }
}

// An animation stays one into a target that holds frames; --frame K and --first-frame
// make stills as asked, and a still nobody asked for says what it left out.
TEST(CliBatch, AnimationsKeepTheirFramesUnlessAStillIsAsked) {
  TempDir dir;
  ASSERT_FALSE(testsupport::WriteAnimation(dir.path(), 5).empty());
  struct Case {
    const char* args;
    const char* output;
    int frames;  // as the written file's header counts them (0: a single image)
    bool warned;
  } cases[] = {
      {"-f gif", "anim.gif", 5, false},
      {"-f webp --resize 12x12", "anim.webp", 5, false},
      {"-f gif --first-frame", "anim.gif", 1, false},
      {"-f gif --frame 3", "anim.gif", 1, false},
      {"-f png", "anim.png", 0, true},
  };
  int run = 0;
  for (const Case& c : cases) {
    const std::string out = "o" + std::to_string(run++);
    const CliResult r = RunCli(dir.path(), dir.path(), "convert -o " + out + " " + c.args + " anim.gif");
    ASSERT_EQ(r.status, 0) << c.args << ": " << r.output;
    EXPECT_EQ(r.output.find("1 of 5 frames kept") != std::string::npos, c.warned) << c.args << ": " << r.output;
    kit::ImageInfo info;
    ASSERT_TRUE(kit::ProbeFile((dir.path() / out / c.output).string(), 0, info).ok()) << c.args;
    EXPECT_EQ(info.frames, c.frames) << c.args;
  }
}

// The encoder's choices of the command line reach the files: each lossy format's own
// default quality (what --quality of that number writes), --quality for all, the JPEG
// chroma subsampling and GIF dithering.
TEST(CliBatch, EncoderChoicesReachTheFiles) {
  TempDir dir;
  CKitImage photo;
  ASSERT_TRUE(photo.Create(64, 48, 24));
  for (uint32_t y = 0; y < 48; ++y)
    for (uint32_t x = 0; x < 64; ++x) photo.SetPixelColor(x, y, MakeRGB(uint8_t(x * 4), uint8_t(y * 5), uint8_t(x * y)));
  ASSERT_TRUE(photo.Save((dir.path() / "photo.png").string(), kTypePng));
  int run = 0;
  auto convert = [&](const std::string& args, const char* output) {
    const std::string out = "o" + std::to_string(run++);
    const CliResult r = RunCli(dir.path(), dir.path(), "convert -j1 -o " + out + " " + args + " photo.png");
    EXPECT_EQ(r.status, 0) << args << ": " << r.output;
    return testsupport::ReadFileBytes(dir.path() / out / output);
  };
  const struct {
    const char* format;
    const char* output;
    ImageType type;
  } lossy[] = {{"webp", "photo.webp", kTypeWebp}, {"avif", "photo.avif", kTypeAvif}, {"heic", "photo.heic", kTypeHeic},
               {"jxl", "photo.jxl", kTypeJxl}, {"jpg", "photo.jpg", kTypeJpeg}};
  for (const auto& f : lossy) {
    ConversionSettings none;
    const int q = QualityFor(none, f.type);
    const auto byDefault = convert(std::string("-f ") + f.format, f.output);
    ASSERT_FALSE(byDefault.empty()) << f.format;
    EXPECT_EQ(byDefault, convert(std::string("-f ") + f.format + " --quality " + std::to_string(q), f.output))
        << f.format << " at " << q;
    EXPECT_NE(byDefault, convert(std::string("-f ") + f.format + " --quality " + std::to_string(q > 50 ? q - 30 : q + 30),
                                 f.output))
        << f.format;
  }
  // The luma's sampling factors in the JPEG frame header.
  auto lumaFactors = [](const std::vector<uint8_t>& jpg) {
    for (size_t i = 0; i + 11 < jpg.size(); ++i)
      if (jpg[i] == 0xFF && jpg[i + 1] == 0xC0) return int(jpg[i + 11]);
    return 0;
  };
  EXPECT_EQ(lumaFactors(convert("-f jpg", "photo.jpg")), 0x22);
  EXPECT_EQ(lumaFactors(convert("-f jpg --subsampling 422", "photo.jpg")), 0x21);
  EXPECT_EQ(lumaFactors(convert("-f jpg --subsampling 444", "photo.jpg")), 0x11);
  EXPECT_NE(convert("-f gif", "photo.gif"), convert("-f gif --dither", "photo.gif"));
  for (const char* bad : {"--subsampling 411", "--subsampling", "--subsampling 4:4:4"}) {
    const CliResult r = RunCli(dir.path(), dir.path(), std::string("convert -f jpg -o bad ") + bad + " photo.png");
    EXPECT_EQ(r.status, 2) << bad << ": " << r.output;
  }
}

// --max-bytes: each lossy output within its budget at the highest quality that fits (close
// under it), a budget below quality 1's file written at it with a warning, lossless
// targets refused before any file is read; the stored budget taken by --settings.
TEST(CliBatch, SizeBudgetPerFile) {
  TempDir dir;
  CKitImage photo;
  ASSERT_TRUE(photo.Create(400, 300, 24));
  uint32_t seed = 12345;
  for (uint32_t y = 0; y < 300; ++y)
    for (uint32_t x = 0; x < 400; ++x) {
      seed = seed * 1103515245u + 12345u;
      const uint8_t noise = uint8_t(seed >> 26);
      photo.SetPixelColor(x, y, MakeRGB(uint8_t(x / 2 + noise), uint8_t(y / 2 + noise), uint8_t((x + y) / 4)));
    }
  ASSERT_TRUE(photo.Save((dir.path() / "photo.png").string(), kTypePng));
  for (const char* format : {"jpg", "webp"}) {
    SCOPED_TRACE(format);
    const std::string out = std::string("o-") + format;
    const CliResult r =
        RunCli(dir.path(), dir.path(), std::string("convert -j1 --max-bytes 20K -f ") + format + " -o " + out + " photo.png");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
    const size_t size = testsupport::ReadFileBytes(dir.path() / out / (std::string("photo.") + format)).size();
    EXPECT_LE(size, 20u * 1024);
    EXPECT_GE(size, 14u * 1024);
  }
  const CliResult tiny = RunCli(dir.path(), dir.path(), "convert -j1 --max-bytes 1K -f jpg -o tiny photo.png");
  EXPECT_EQ(tiny.status, 0) << tiny.output;
  EXPECT_NE(tiny.output.find("does not fit in 1 KiB even at quality 1"), std::string::npos) << tiny.output;
  EXPECT_TRUE(fs::exists(dir.path() / "tiny" / "photo.jpg"));
  for (const char* refused : {"-f png", "-f jxl --lossless", "-f tif --compression lzw", "-f jpg --max-bytes 10"}) {
    const CliResult r = RunCli(dir.path(), dir.path(), std::string("convert --max-bytes 20K -o no ") + refused + " photo.png");
    EXPECT_EQ(r.status, 2) << refused << ": " << r.output;
    EXPECT_FALSE(fs::exists(dir.path() / "no")) << refused;
  }
  // The window's stored budget ("Max Bytes") is read by --settings, for a lossy target only.
  fs::create_directories(dir.path() / "Halvardsoft");
  for (const auto& [format, bounded] : {std::pair{1, true}, std::pair{3, false}}) {
    std::ofstream(dir.path() / "Halvardsoft" / "Tarnwell.conf")
        << "[Conversion Options]\nFormat=" << format << "\nQuality=100\nDirectory=" << (dir.path() / "stored").string()
        << "\nMax Bytes=20480\n";
    const CliResult r = RunCli(dir.path(), dir.path(), "convert -j1 --settings photo.png");
    ASSERT_EQ(r.status, 0) << r.output;
    const size_t size =
        testsupport::ReadFileBytes(dir.path() / "stored" / (bounded ? "photo.jpg" : "photo.png")).size();
    EXPECT_GT(size, 0u) << format;
    EXPECT_EQ(size <= 20u * 1024, bounded) << format << ": " << size;
  }
}

TEST(CliBatch, KeepDatesCarriesTheModificationTime) {
  TempDir dir;
  MakeImage(dir.path() / "a.png");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 3);
  fs::last_write_time(dir.path() / "a.png", old);
  CliResult r = RunCli(dir.path(), dir.path(), "convert -f bmp -o kept --keep-dates a.png");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(fs::last_write_time(dir.path() / "kept" / "a.bmp"), old);
  r = RunCli(dir.path(), dir.path(), "convert -f bmp -o fresh a.png");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_GT(fs::last_write_time(dir.path() / "fresh" / "a.bmp"), old + std::chrono::hours(24 * 365));
}

// The count of the summary line ("4 written, ...").
size_t Written(const std::string& output) {
  std::smatch m;
  return std::regex_search(output, m, std::regex("(\\d+) written, ")) ? size_t(std::stoul(m[1])) : 0;
}

// Shards run one after another into one folder give exactly the files of one run, with
// the names and contents of one run, each file written by one shard only: sequence
// names, a name two files share (the later one's output stays), and renamed collisions
// through one plan that every shard follows.
TEST(CliBatch, ShardsCoverTheListOnceWithTheNamesOfOneRun) {
  TempDir dir;
  MakeTree(dir.path());
  MakeImage(dir.path() / "in" / "sub" / "a.bmp", 8, 6, kTypeBmp, 250);  // the same title as in/a.png
  struct Case {
    const char* options;
    const char* plan;  // made once before the shards, when given
    size_t written;
  } cases[] = {
      {"--naming sequence", nullptr, 5},
      {"--naming title", nullptr, 4},
      {"--naming title --on-exists rename", "--naming title --on-exists rename", 5},
  };
  for (const Case& c : cases) {
    const std::string common = std::string("convert -f png -r in ") + c.options + " -o ";
    const CliResult whole = RunCli(dir.path(), dir.path(), common + "whole");
    EXPECT_EQ(Written(whole.output), c.written) << whole.output;
    fs::remove_all(dir.path() / "parts");
    std::string shardArgs = "-r in";
    if (c.plan) {
      const CliResult r = RunCli(dir.path(), dir.path(),
                                 std::string("convert -f png -r in -o parts --dry-run --report plan.json ") + c.plan);
      ASSERT_EQ(r.status, 0) << r.output;
      shardArgs = "--retry plan.json";
    }
    size_t written = 0;
    for (int k = 1; k <= 3; ++k) {
      const CliResult r = RunCli(dir.path(), dir.path(),
                                 std::string("convert -f png ") + c.options + " -o parts --shard " + std::to_string(k) +
                                     "/3 " + shardArgs);
      written += Written(r.output);
    }
    EXPECT_EQ(written, c.written) << c.options;
    const std::set<std::string> files = Tree(dir.path() / "whole");
    EXPECT_EQ(Tree(dir.path() / "parts"), files) << c.options;
    for (const std::string& f : files)
      EXPECT_EQ(testsupport::ReadFileBytes(dir.path() / "parts" / f), testsupport::ReadFileBytes(dir.path() / "whole" / f))
          << c.options << ": " << f;
    fs::remove_all(dir.path() / "whole");
  }
  // Without one plan the shards would each settle names against the others' files.
  const CliResult r = RunCli(dir.path(), dir.path(), "convert -f png -r in -o x --on-exists rename --shard 1/2");
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("--retry PLAN.json"), std::string::npos) << r.output;
}

TEST(CliBatch, TwoShardsThroughGnuParallel) {
  if (!testsupport::HaveProgram("parallel")) GTEST_SKIP() << "GNU parallel is not installed";
  TempDir dir;
  MakeTree(dir.path());
  const CliResult whole = RunCli(dir.path(), dir.path(), "convert -q -f png -r --keep-tree in -o whole");
  ASSERT_EQ(whole.status, 0) << whole.output;
  std::vector<uint8_t> out;
  const std::string command = "cd " + Quote(dir.path().string()) + " && XDG_CONFIG_HOME=. parallel --will-cite -j2 " +
                              Quote(TARNWELL_CLI) + " convert -q -f png -r --keep-tree in -o parts --shard {}/2 ::: 1 2 2>&1";
  EXPECT_TRUE(testsupport::RunCapture(command, out)) << std::string(out.begin(), out.end());
  EXPECT_EQ(Tree(dir.path() / "parts"), Tree(dir.path() / "whole"));
}

// The bash completion asks the program for its formats and presets.
TEST(CliBatch, BashCompletionOffersCommandsOptionsFormatsAndPresets) {
  if (!testsupport::HaveProgram("bash")) GTEST_SKIP() << "bash is not installed";
  TempDir dir;
  ASSERT_EQ(RunCli(dir.path(), dir.path(), "convert --save-preset 'my web' -f jpg -o out").status, 0);
  struct Case {
    const char* words;  // the line so far; the last word is the one completed
    const char* offers;
  } cases[] = {
      {"tarnwell-cli pre", "presets"},
      {"tarnwell-cli convert --on", "--on-exists"},
      {"tarnwell-cli convert -f p", "png pcx pnm pgx"},
      {"tarnwell-cli convert --on-exists r", "rename"},
      {"tarnwell-cli convert --preset my", "my web"},
  };
  for (const Case& c : cases) {
    const std::string script = "source " + Quote(TARNWELL_COMPLETION) + "; COMP_WORDS=(" + c.words +
                               "); COMP_WORDS[0]=" + Quote(TARNWELL_CLI) +
                               "; COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tarnwell_cli; "
                               "IFS=' '; echo \"${COMPREPLY[*]}\"";
    std::vector<uint8_t> out;
    EXPECT_TRUE(testsupport::RunCapture("cd " + Quote(dir.path().string()) + " && XDG_CONFIG_HOME=. bash -c " +
                                            Quote(script),
                                        out));
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string(c.offers) + "\n") << c.words;
  }
}

// --- several presets in one convert: every preset's outputs from one read of each file,
// each preset planned as its own batch (folder, names, rule for taken names), one report.

namespace {

// The counting library of the parse test, built only without the sanitizers.
#ifdef TARNWELL_PARSE_COUNT
constexpr const char* kParseCount = TARNWELL_PARSE_COUNT;
#else
constexpr const char* kParseCount = nullptr;
#endif

// A 400 x 300 photo-like JPEG: gradients and a little noise, varied by seed.
void MakePhoto(const fs::path& path, uint32_t seed) {
  fs::create_directories(path.parent_path());
  CKitImage img;
  ASSERT_TRUE(img.Create(400, 300, 24));
  for (uint32_t y = 0; y < 300; ++y) {
    uint8_t* row = img.GetRow(y);
    for (uint32_t x = 0; x < 400; ++x) {
      row[3 * x] = uint8_t(x * 255 / 400 + seed * 50);
      row[3 * x + 1] = uint8_t(y * 255 / 300 + ((x * 7919u + y * 104729u + seed) >> 4 & 15));
      row[3 * x + 2] = uint8_t((x + y) % 64 < 32 ? 60 : 200);
    }
  }
  ASSERT_TRUE(img.Save(path.string(), kTypeJpeg)) << img.GetLastError();
}

// in/p1.jpg .. p3.jpg and the presets web (JPEG, long edge 200, into web) and thumb (PNG,
// long edge 120, into thumb): neither shrinks four times, so every decode is full size and
// the outputs of one run and of separate runs are the same bytes.
void MakePhotosAndPresets(const TempDir& dir, const std::string& webExtra = {}) {
  for (uint32_t i = 1; i <= 3; ++i) MakePhoto(dir.path() / "in" / ("p" + std::to_string(i) + ".jpg"), i);
  CliResult r = RunCli(dir.path(), dir.path(),
                       "convert --save-preset web -f jpg --long-edge 200 --quality 85 -o web " + webExtra);
  ASSERT_EQ(r.status, 0) << r.output;
  r = RunCli(dir.path(), dir.path(), "convert --save-preset thumb -f png --long-edge 120 -o thumb");
  ASSERT_EQ(r.status, 0) << r.output;
}

}  // namespace

TEST(CliPresets, TwoPresetsWriteWhatTwoRunsWriteFromOneReadOfEachFile) {
  TempDir dir;
  MakePhotosAndPresets(dir);
  CliResult r = RunCli(dir.path(), dir.path(), "convert --preset web --preset thumb --report run.json in");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::vector<std::string> jpegs{"p1.jpg", "p2.jpg", "p3.jpg"}, pngs{"p1.png", "p2.png", "p3.png"};
  EXPECT_EQ(FileNames(dir.path() / "web"), jpegs);
  EXPECT_EQ(FileNames(dir.path() / "thumb"), pngs);
  // Each file's outputs follow each other, in the order of the presets.
  const std::string web = (dir.path() / "web").string(), thumb = (dir.path() / "thumb").string();
  EXPECT_NE(r.output.find("in/p1.jpg -> " + web + "/p1.jpg\nin/p1.jpg -> " + thumb + "/p1.png\nin/p2.jpg -> " + web),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("6 written"), std::string::npos) << r.output;
  const conversion::BatchReport report = ReadReport(dir.path() / "run.json");
  ASSERT_EQ(report.files.size(), 6u);
  for (const conversion::ReportEntry& e : report.files) EXPECT_EQ(e.status, "written") << e.output;

  // The same presets one at a time, at full size as the shared read is (web needs it; thumb
  // alone would be decoded reduced).
  for (const char* preset : {"web", "thumb"}) {
    r = RunCli(dir.path(), dir.path(),
               std::string("convert --full-decode --preset ") + preset + " -o alone/" + preset + " in");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  for (const auto& [folder, names] : {std::pair{"web", jpegs}, std::pair{"thumb", pngs}})
    for (const std::string& name : names)
      EXPECT_EQ(testsupport::ReadFileBytes(dir.path() / folder / name),
                testsupport::ReadFileBytes(dir.path() / "alone" / folder / name))
          << folder << "/" << name;

  if (!kParseCount) GTEST_SKIP() << "the counting library is preloaded into a child, which sanitizer builds do not allow";
  const std::string counts = (dir.path() / "counts").string();
  std::vector<uint8_t> output;
  ASSERT_TRUE(testsupport::RunCapture("cd " + Quote(dir.path().string()) + " && XDG_CONFIG_HOME=" +
                                          Quote(dir.path().string()) + " LD_PRELOAD=" + Quote(kParseCount) +
                                          " PARSECOUNT_OUT=" + Quote(counts) + " " + Quote(TARNWELL_CLI) +
                                          " convert -q --preset web --preset thumb in 2>&1",
                                      output))
      << std::string(output.begin(), output.end());
  std::ifstream in(counts);
  std::map<std::string, int> parses;
  std::string name;
  int n = 0;
  while (in >> name >> n) parses[name] += n;
  EXPECT_EQ(parses, (std::map<std::string, int>{{"jpeg_read_header", 3}}));
}

// Each preset is its own batch: a preset that keeps existing files leaves one out while the
// other converts it; the options given apply to every preset; what needs one preset says so.
TEST(CliPresets, EachPresetItsOwnBatchAndOptionsForAll) {
  TempDir dir;
  MakePhotosAndPresets(dir, "--on-exists skip");
  fs::create_directories(dir.path() / "web");
  std::ofstream(dir.path() / "web" / "p2.jpg") << "kept";
  CliResult r = RunCli(dir.path(), dir.path(), "convert --preset web --preset thumb --report run.json in");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(testsupport::ReadFileBytes(dir.path() / "web" / "p2.jpg").size(), 4u) << "kept";
  EXPECT_EQ(FileNames(dir.path() / "thumb"), (std::vector<std::string>{"p1.png", "p2.png", "p3.png"}));
  std::map<std::string, std::string> status;
  // A preset keeps its folder whole: the report's outputs are under the test's folder.
  for (const conversion::ReportEntry& e : ReadReport(dir.path() / "run.json").files)
    status[fs::path(e.output).lexically_relative(dir.path()).string()] = e.status;
  EXPECT_EQ(status.size(), 6u);
  EXPECT_EQ(status["web/p2.jpg"], "exists");
  EXPECT_EQ(status["thumb/p2.png"], "written");

  // An option beside the presets: every output is the size it says.
  r = RunCli(dir.path(), dir.path(),
             "convert --preset web --preset thumb --long-edge 40 --on-exists overwrite in/p1.jpg");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* out : {"web/p1.jpg", "thumb/p1.png"}) {
    CKitImage img;
    ASSERT_TRUE(img.Load((dir.path() / out).string())) << out;
    EXPECT_EQ(img.GetWidth(), 40u) << out;
  }

  for (const char* args : {"convert --preset web --preset nosuch in", "convert --preset web --preset thumb --retry run.json",
                           "convert --preset web --preset thumb --save-preset both in",
                           "watch --preset web --preset thumb in"}) {
    r = RunCli(dir.path(), dir.path(), args);
    EXPECT_EQ(r.status, 2) << args << ": " << r.output;
  }
}
