// Batch plans against a fake file system: what a list expands to, the names it plans,
// the shards it splits into, and the report that records it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "conversion/BatchPlan.h"
#include "conversion/BatchReport.h"
#include "conversion/ConversionRun.h"
#include "tests/conversion/FakeBatchFs.h"

using namespace conversion;
using batchtest::FakeFs;

namespace {

// The tests run the batch code against an in-memory FakeFs, following a batch in its working
// order. ExpandInputs turns arguments into BatchSource entries, PlanOutputs answers with one
// PlannedFile per entry in the same order, and ReportEntryOf turns a plan or a run's result into a
// report line, whose status word NeedsRetry reads to choose the files of a retry. ShardPositions
// divides list positions, not names, so shards agree because they share one plan. Paths flattens
// sources to "path @tree", so a single vector comparison checks order and sub-folder together.
std::vector<std::string> Paths(const std::vector<BatchSource>& sources) {
  std::vector<std::string> out;
  for (const BatchSource& s : sources) out.push_back(s.tree.empty() ? s.path : s.path + " @" + s.tree);
  return out;
}

// A small photo tree: in/{b.png, a10.jpg, a2.jpg, notes.txt, scan (no extension, image),
// .hidden.png, fifo.png (a pipe)}, in/sub/{c.gif, deep/d.bmp}.
FakeFs Tree() {
  FakeFs fs;
  fs.Folder("in");
  for (const char* f : {"in/b.png", "in/a10.jpg", "in/a2.jpg", "in/.hidden.png", "in/sub/c.gif", "in/sub/deep/d.bmp"})
    fs.File(f);
  // The false marks content that is not an image. Together with the extensionless in/scan, which
  // is listed, it shows that content decides and not the name's ending.
  fs.File("in/notes.txt", false);
  fs.File("in/scan");
  fs.Pipe("in/fifo.png");
  fs.Folder("in/sub");
  fs.Folder("in/sub/deep");
  return fs;
}

}  // namespace

TEST(BatchInputs, FoldersFilesAndRecursion) {
  const FakeFs fs = Tree();
  struct Case {
    std::vector<std::string> args;
    bool recursive;
    // Written as Paths prints it. The tree is relative to the folder named in args, not to the
    // top: d.bmp is "@sub/deep" when reached from in/, but "@deep" when in/sub itself was given.
    std::vector<std::string> expected;
  } cases[] = {
      // Name order with numbers by value; text files, hidden names and pipes left out.
      {{"in"}, false, {"in/a2.jpg", "in/a10.jpg", "in/b.png", "in/scan"}},
      {{"in/"}, true,
       {"in/a2.jpg", "in/a10.jpg", "in/b.png", "in/scan", "in/sub/c.gif @sub", "in/sub/deep/d.bmp @sub/deep"}},
      // Files stay as given, missing ones too (the run reports them), between folders.
      {{"x.png", "in/sub", "missing.jpg"}, true, {"x.png", "in/sub/c.gif", "in/sub/deep/d.bmp @deep", "missing.jpg"}},
  };
  for (const Case& c : cases) {
    std::vector<BatchSource> out;
    std::vector<std::string> problems;
    ExpandOptions options;
    options.recursive = c.recursive;
    ExpandInputs(fs, c.args, options, out, problems);
    EXPECT_EQ(Paths(out), c.expected) << c.args[0];
    // A file that does not exist, such as missing.jpg, is no problem at this stage; it stays in
    // the list.
    EXPECT_TRUE(problems.empty());
  }
}

TEST(BatchInputs, LoopsExcludedFoldersAndUnreadableFolders) {
  FakeFs fs = Tree();
  // Following this link would reach in/sub again, and from there the link once more, without end.
  // The expected list therefore holds no path through in/sub/up.
  fs.Folder("in/sub/up", "in");  // a link back to the top
  fs.Folder("in/out");
  fs.File("in/out/a2.jpg");
  fs.Unreadable("in/sub/deep");
  std::vector<BatchSource> out;
  std::vector<std::string> problems;
  ExpandOptions options;
  options.recursive = true;
  options.exclude = {"in/out"};
  std::vector<std::string> empty;
  // The exclusion also holds for a folder named outright, so in/out adds nothing. The second "in"
  // finds its files already listed and adds nothing either, and the unreadable folder is still
  // reported just once.
  ExpandInputs(fs, {"in", "in/out", "in"}, options, out, problems, &empty);
  EXPECT_EQ(Paths(out), (std::vector<std::string>{"in/a2.jpg", "in/a10.jpg", "in/b.png", "in/scan", "in/sub/c.gif @sub"}));
  EXPECT_EQ(problems, std::vector<std::string>{"in/sub/deep: Permission denied"});
  EXPECT_EQ(empty, (std::vector<std::string>{"in/out", "in"})) << "folders that added nothing are named";
}

TEST(BatchInputs, ListsSplitByLinesOrNuls) {
  // A carriage return before the line feed is dropped and blank lines vanish, but a leading space
  // belongs to the name and stays.
  EXPECT_EQ(SplitPathList("a.png\r\nb c.png\n\n d.png\n", false), (std::vector<std::string>{"a.png", "b c.png", " d.png"}));
  // The explicit length of 7 is needed because a plain literal would end at its first NUL. With
  // NULs as separators a line feed is part of a name, and the doubled NUL at the end makes no
  // empty entry.
  EXPECT_EQ(SplitPathList(std::string_view("a\nb\0c\0\0", 7), true), (std::vector<std::string>{"a\nb", "c"}));
  EXPECT_TRUE(SplitPathList("", false).empty());
}

TEST(BatchPlan, NamesByRuleInListOrder) {
  FakeFs fs;
  fs.Folder("out");
  fs.File("out/old.jpg");
  fs.File("in/old.png");
  fs.File("in/a.png");
  fs.File("in/a.gif");
  fs.File("in/b.png");
  fs.File("in/t/a.png");
  // in/b.png -> out/b.jpg is free; in/a.png and in/a.gif share out/a.jpg; old.jpg is on disk.
  const std::vector<BatchSource> list = {
      {"in/a.png", {}, {}}, {"in/old.png", {}, {}}, {"in/a.gif", {}, {}}, {"in/t/a.png", "t", {}}, {"in/b.png", {}, {}}};
  struct Case {
    OnExists rule;
    bool keepTree;
    // With overwrite, every entry that shares an output is marked, the first included, while a
    // file merely on disk gets no mark. With skip and rename the first entry keeps the plain name
    // and later ones give way. Keeping the tree moves in/t/a.png to out/t, so it needs no number.
    std::vector<std::string> expected;  // output and a mark per entry
  } cases[] = {
      {OnExists::Overwrite, false,
       {"out/a.jpg collision", "out/old.jpg", "out/a.jpg collision", "out/a.jpg collision", "out/b.jpg"}},
      {OnExists::Skip, false, {"out/a.jpg", "out/old.jpg exists", "out/a.jpg taken", "out/a.jpg taken", "out/b.jpg"}},
      {OnExists::Rename, false,
       {"out/a.jpg", "out/old-1.jpg renamed", "out/a-1.jpg renamed", "out/a-2.jpg renamed", "out/b.jpg"}},
      {OnExists::Rename, true, {"out/a.jpg", "out/old-1.jpg renamed", "out/a-1.jpg renamed", "out/t/a.jpg", "out/b.jpg"}},
  };
  for (const Case& c : cases) {
    PlanOptions options;
    options.naming = {"out", NamingMode::OriginalTitle, "", 4, ".jpg"};
    options.onExists = c.rule;
    options.keepTree = c.keepTree;
    const std::vector<PlannedFile> plan = PlanOutputs(fs, list, options);
    std::vector<std::string> got;
    for (const PlannedFile& p : plan)
      got.push_back(p.output + (p.status == PlanStatus::Exists      ? " exists"
                                : p.status == PlanStatus::Taken     ? " taken"
                                : p.status == PlanStatus::Protected ? " protected"
                                : p.renamed                         ? " renamed"
                                : p.collision                       ? " collision"
                                                                    : ""));
    EXPECT_EQ(got, c.expected) << OnExistsWord(c.rule) << (c.keepTree ? " keep-tree" : "");
    // A part of the list is named as in the whole: the plan of any prefix agrees.
    const std::vector<BatchSource> head(list.begin(), list.begin() + 3);
    // Names are handed out in list order, so later entries must not change earlier ones: under
    // rename in/a.gif is out/a-1.jpg whether or not in/t/a.png follows it.
    const std::vector<PlannedFile> part = PlanOutputs(fs, head, options);
    for (size_t i = 0; i < part.size(); ++i) EXPECT_EQ(part[i].output, plan[i].output);
  }
}

TEST(BatchPlan, OutputsNeverLandOnOtherFilesOfTheList) {
  FakeFs fs;
  fs.Folder("d");
  fs.File("d/a.bmp");
  fs.File("d/a.png");
  fs.File("d/self.png");
  PlanOptions options;
  options.naming = {"d", NamingMode::OriginalTitle, "", 4, ".png"};
  const std::vector<BatchSource> list = {{"d/a.bmp", {}, {}}, {"d/a.png", {}, {}}, {"d/self.png", {}, {}}};
  for (OnExists rule : {OnExists::Overwrite, OnExists::Skip}) {
    options.onExists = rule;
    const std::vector<PlannedFile> plan = PlanOutputs(fs, list, options);
    // d/a.bmp would become d/a.png, which is itself a source waiting in the list. Writing it could
    // destroy that input before it is read, so even overwrite does not allow it, and under skip
    // this status comes before the plain "exists".
    EXPECT_EQ(plan[0].status, PlanStatus::Protected) << OnExistsWord(rule);
    EXPECT_EQ(plan[0].other, "d/a.png");
  }
  // Onto itself: the user's choice with overwrite, kept with skip, a new name with rename.
  options.onExists = OnExists::Overwrite;
  // d/self.png maps onto its own source, which is not another file of the list, so the protection
  // does not apply.
  EXPECT_EQ(PlanOutputs(fs, list, options)[2].status, PlanStatus::Convert);
  options.onExists = OnExists::Rename;
  const std::vector<PlannedFile> renamed = PlanOutputs(fs, list, options);
  EXPECT_EQ(renamed[0].output, "d/a-1.png");
  EXPECT_EQ(renamed[2].output, "d/self-1.png");
}

TEST(BatchPlan, SequenceNumbersAreListPositionsAndRecordedNamesStay) {
  FakeFs fs;
  PlanOptions options;
  options.naming = {"o/", NamingMode::Sequence, "img", 3, ".png"};
  options.keepTree = true;
  // The fields are path, tree, recorded output and list number. A number of 0 means the entry's
  // own position counts, from 1; a recorded output overrides the naming rule.
  const std::vector<BatchSource> list = {
      {"x/a.bmp", {}, {}, 0}, {"x/s/b.bmp", "s", {}, 0}, {"c.bmp", {}, "o/kept-1.png", 0}, {"d.bmp", {}, {}, 9}};
  const std::vector<PlannedFile> plan = PlanOutputs(fs, list, options);
  EXPECT_EQ(plan[0].output, "o/img001.png");
  // The count runs through the whole list and does not restart in a sub-folder.
  EXPECT_EQ(plan[1].output, "o/s/img002.png");
  EXPECT_EQ(plan[2].output, "o/kept-1.png");
  EXPECT_EQ(plan[3].output, "o/img009.png") << "a retry keeps the first list's number";
}

TEST(BatchPlan, NumberedNames) {
  EXPECT_EQ(NumberedName("out/photo.jpg", 2), "out/photo-2.jpg");
  // The number goes before the last extension. A dot in a folder's name does not count, nor does
  // one that opens the file name, so out/.jpg is a name without extension and gets its number at
  // the end.
  EXPECT_EQ(NumberedName("out/photo.bmp.jpg", 1), "out/photo.bmp-1.jpg");
  EXPECT_EQ(NumberedName("out.d/photo", 1), "out.d/photo-1");
  EXPECT_EQ(NumberedName("out/.jpg", 1), "out/.jpg-1");
}

TEST(BatchShards, CoverTheListExactlyOnce) {
  for (size_t count : {0u, 1u, 7u, 100u})
    for (int n : {1, 2, 3, 8}) {
      std::vector<int> seen(count, 0);
      for (int k = 1; k <= n; ++k) {
        const std::vector<size_t> part = ShardPositions(count, k, n);
        EXPECT_TRUE(std::is_sorted(part.begin(), part.end()));
        for (size_t p : part) ++seen[p];
      }
      // Counting the positions seen exactly once catches gaps and overlaps alike. One file in 8
      // shards leaves seven of them empty, which is valid.
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), std::ptrdiff_t(count)) << count << " in " << n;
    }
  int k = 0, n = 0;
  // A shard is "k/n" with k from 1 to n. Trailing text is refused, and so is an n as large as
  // 200000.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"1/1", true}, {"3/4", true}, {"0/4", false}, {"5/4", false},   {"1/0", false},
               {"1", false},  {"a/b", false}, {"-1/2", false}, {"1/200000", false}, {"1/2/3", false}};
  for (const Case& c : cases) EXPECT_EQ(ParseShard(c.text, k, n), c.ok) << c.text;
}

TEST(BatchReport, RoundTripKeepsEveryName) {
  BatchReport report;
  report.files = {
      {"in/a.png", "out/a.jpg", "written", "", 5123, 12},
      {"in/caf\xc3\xa9 \"q\"\\.png", "", "skipped", "not read: No such file", 0, 0},
      // A name that is not UTF-8, with a control character.
      {std::string("in/\xff\xfe\x01.gif", 9), "out/x.jpg", "refused", "line\nbreak", 0, 3},
  };
  const std::string json = ReportJson(report);
  BatchReport back;
  std::string error;
  ASSERT_TRUE(ParseReportJson(json, back, error)) << error << "\n" << json;
  // Stops here on a wrong size, since the loop below indexes three entries.
  ASSERT_EQ(back.files.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back.files[i].source, report.files[i].source);
    EXPECT_EQ(back.files[i].output, report.files[i].output);
    EXPECT_EQ(back.files[i].status, report.files[i].status);
    EXPECT_EQ(back.files[i].reason, report.files[i].reason);
    EXPECT_EQ(back.files[i].bytes, report.files[i].bytes);
    EXPECT_EQ(back.files[i].milliseconds, report.files[i].milliseconds);
  }
  EXPECT_NE(json.find("\\udcff\\udcfe\\u0001"), std::string::npos) << json;
}

TEST(BatchReport, ForeignMembersAreIgnoredAndBadTextIsRefused) {
  BatchReport r;
  std::string error;
  EXPECT_TRUE(ParseReportJson(R"({"x": [1, {"y": null}], "files": [{"source": "a", "extra": true}]})", r, error))
      << error;
  ASSERT_EQ(r.files.size(), 1u);
  for (const char* bad : {"", "[]", R"({"files": [{"status": "written"}]})", R"({"files": [{"source": "a)",
                          R"({"files": []} x)", R"({"files": [{"source": "\ud800"}]})"}) {
    EXPECT_FALSE(ParseReportJson(bad, r, error)) << bad;
    EXPECT_NE(error.find("line "), std::string::npos);
  }
  // The arrays sit under a foreign member, so the refusal has to come while skipping a value that
  // is otherwise ignored.
  EXPECT_FALSE(ParseReportJson(std::string(200, '[').insert(0, "{\"a\":"), r, error)) << "nesting is bounded";
}

TEST(BatchReport, RetryTakesTheFilesNotWritten) {
  for (const char* status : {"skipped", "refused", "exists", "taken", "planned"})
    EXPECT_TRUE(NeedsRetry({"a", "b", status, "", 0, 0})) << status;
  // A replaced file gave up its output to another entry, and a protected one would meet the same
  // source again, so repeating either brings nothing new.
  for (const char* status : {"written", "replaced", "protected"}) EXPECT_FALSE(NeedsRetry({"a", "b", status, "", 0, 0})) << status;
}

TEST(BatchReport, StatusWordsOfResultsAndPlans) {
  struct Case {
    FileOutcome outcome;
    SkipReason reason;
    const char* status;
    bool retried;
  } cases[] = {
      {FileOutcome::Written, SkipReason::None, "written", false},
      {FileOutcome::Replaced, SkipReason::None, "replaced", false},
      {FileOutcome::Protected, SkipReason::None, "protected", false},
      {FileOutcome::Refused, SkipReason::None, "refused", true},
      {FileOutcome::Skipped, SkipReason::NotDecodable, "skipped", true},
      {FileOutcome::Skipped, SkipReason::Stopped, "skipped", true},
  };
  for (const Case& c : cases) {
    FileResult r;
    r.source = "a.png";
    r.output = "out/a.jpg";
    r.outcome = c.outcome;
    r.reason = c.reason;
    r.bytes = 12;
    // Skipped files share one status word whatever the reason, so a damaged file and one not
    // reached before a stop are both retried.
    const ReportEntry e = ReportEntryOf(r);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(NeedsRetry(e), c.retried) << c.status;
    EXPECT_EQ(e.bytes, 12u);
  }
  PlannedFile p{"a.png", "out/a.jpg", PlanStatus::Convert, false, false, {}, {}, 0};
  // The flag tells a dry run from a real one. It matters for files due to be converted; a plan
  // settled as Exists keeps its own word, as checked below with false.
  EXPECT_EQ(ReportEntryOf(p, true).status, "planned");
  EXPECT_TRUE(NeedsRetry(ReportEntryOf(p, false))) << "a file the run never reached is retried";
  p.status = PlanStatus::Exists;
  EXPECT_EQ(ReportEntryOf(p, false).status, "exists");
}
