// What the command line may write, run through the built tarnwell-cli as a hostile user or
// two users sharing one folder would: nothing outside the output folder, nothing replaced
// that is not a regular file of ours, collision rules that hold while another run writes
// into the same folder, lists from standard input within bounds, and names that never
// reach the terminal raw.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "conversion/BatchReport.h"
#include "kit/KitImage.h"
#include "tests/support/CliRunner.h"
#include "tests/support/TestSupport.h"

using testsupport::CliResult;
using testsupport::FileNames;
using testsupport::Quote;
using testsupport::RunCli;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

void MakeImage(const fs::path& path, uint8_t shade = 90) {
  fs::create_directories(path.parent_path());
  CKitImage img;
  ASSERT_TRUE(img.Create(8, 6, 24));
  img.SetPixelColor(0, 0, MakeRGB(shade, 20, 200));
  ASSERT_TRUE(img.Save(path.string(), kTypePng)) << img.GetLastError();
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

conversion::BatchReport ReadReport(const fs::path& path) {
  conversion::BatchReport report;
  std::string error;
  EXPECT_TRUE(conversion::ParseReportJson(Slurp(path), report, error)) << error;
  return report;
}

// A report as a retry reads it, one failed record per output.
void WriteRetryReport(const fs::path& path, const std::string& source, const std::vector<std::string>& outputs) {
  conversion::BatchReport report;
  for (const std::string& output : outputs) report.files.push_back({source, output, "skipped", "stopped", 0, 0});
  std::ofstream(path) << conversion::ReportJson(report);
}

// What a writer sends through a FIFO, read until the writer closes it; gives up after a
// while, so a program that never opens the FIFO fails the test instead of hanging it.
std::string ReadFifo(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return {};
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, size_t(n));
    else if (p.revents & POLLHUP) break;  // the writer has been and gone
  }
  ::close(fd);
  return got;
}

bool IsFifo(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

// A crafted report names outputs that climb out of the output folder: by "..", as an
// absolute path, and through a link to a folder elsewhere. None of them is written, each
// is reported with its reason, and the run (and its dry run, and a shard of it) says so in
// its exit status; the entry inside the folder is converted.
TEST(CliPaths, RetryWritesOnlyInsideTheOutputFolder) {
  TempDir dir;
  const fs::path root = dir.path();
  MakeImage(root / "in" / "a.png");
  fs::create_directories(root / "home");
  fs::create_directories(root / "out");
  fs::create_directory_symlink("../home", root / "out" / "link");
  const std::vector<std::string> outputs = {"out/../home/.bashrc", (root / "home" / "profile").string(),
                                            "out/link/.bashrc", "out/sub/../../home/x.bmp", "out/a.bmp"};
  WriteRetryReport(root / "bad.json", "in/a.png", outputs);

  const struct {
    const char* extra;
    bool dry;
  } runs[] = {{"", false}, {" --dry-run", true}, {" --shard 1/1", false}};
  for (const auto& [extra, dry] : runs) {
    const CliResult r =
        RunCli(root, root, std::string("convert -f bmp -o out --retry bad.json --report new.json") + extra);
    EXPECT_EQ(r.status, 1) << extra << ": " << r.output;
    for (size_t i = 0; i + 1 < outputs.size(); ++i)
      EXPECT_NE(r.output.find(outputs[i] + ": " + (dry ? "would not be converted" : "not converted") +
                              ": outside the output folder"),
                std::string::npos)
          << extra << ": " << r.output;
    EXPECT_TRUE(FileNames(root / "home").empty()) << extra << ": nothing may land outside the output folder";
    const conversion::BatchReport report = ReadReport(root / "new.json");
    ASSERT_EQ(report.files.size(), outputs.size());
    for (size_t i = 0; i + 1 < outputs.size(); ++i) {
      EXPECT_EQ(report.files[i].status, "refused") << outputs[i];
      EXPECT_EQ(report.files[i].reason, "outside the output folder") << outputs[i];
    }
    EXPECT_EQ(report.files.back().status, dry ? "planned" : "written") << extra;
  }
  EXPECT_TRUE(fs::exists(root / "out" / "a.bmp"));
}

// A prefix becomes part of every sequence name: one that climbs, names another folder or
// holds a control character is refused before anything is read or made, from the command
// line, a preset and the stored settings alike.
TEST(CliPaths, PrefixThatIsNotANamePartIsRefused) {
  TempDir dir;
  const fs::path root = dir.path();
  MakeImage(root / "in" / "a.png");
  // (printf makes the control characters: the tests' shell has no $'...'.)
  for (const std::string& prefix :
       {Quote("../up"), Quote("a/b"), Quote("a\\b"), Quote(".."), std::string("\"$(printf 'a\\033[2Jb')\""),
        std::string("\"$(printf 'tab\\there')\"")}) {
    const CliResult r =
        RunCli(root, root, "convert -f bmp -o out --naming sequence --prefix " + prefix + " in/a.png");
    EXPECT_EQ(r.status, 2) << prefix << ": " << r.output;
    EXPECT_NE(r.output.find("cannot be part of a file name"), std::string::npos) << prefix << ": " << r.output;
    EXPECT_EQ(r.output.find('\033'), std::string::npos) << "the message quotes the prefix";
    EXPECT_FALSE(fs::exists(root / "out")) << prefix;
  }
  EXPECT_FALSE(fs::exists(root / "up0001.bmp"));

  // A preset and the stored settings carry a prefix edited by hand.
  CliResult r = RunCli(root, root, "convert -f bmp -o out --naming sequence --save-preset web");
  ASSERT_EQ(r.status, 0) << r.output;
  const fs::path conf = root / "Halvardsoft" / "Tarnwell.conf";
  std::string text = Slurp(conf);
  for (size_t at = 0; (at = text.find("Prefix=", at)) != std::string::npos; at += 7) {
    const size_t end = text.find('\n', at);
    text.replace(at + 7, end - at - 7, "../../escape");
  }
  text += "\n[Conversion Options]\nFile Name Option=2\nPrefix=../../escape\nDirectory=out\n";
  std::ofstream(conf) << text;
  for (const char* how : {"--preset web", "--settings"}) {
    r = RunCli(root, root, std::string("convert ") + how + " in/a.png");
    EXPECT_EQ(r.status, 2) << how << ": " << r.output;
    EXPECT_NE(r.output.find("prefix ../../escape cannot be part of a file name: it holds a '/'"), std::string::npos)
        << how << ": " << r.output;
  }
  EXPECT_FALSE(fs::exists(root / "escape0001.bmp"));
  EXPECT_FALSE(fs::exists(root.parent_path() / "escape0001.bmp"));
}

// --report goes where a shell redirection would put it: into a FIFO as a stream, through a
// link to its target (the link stays), onto standard output after the listing; a report
// that cannot be written makes the exit status 1.
TEST(CliPaths, ReportIsWrittenTheWayARedirectionIs) {
  TempDir dir;
  const fs::path root = dir.path();
  MakeImage(root / "in" / "a.png");

  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  std::string streamed;
  std::thread reader([&] { streamed = ReadFifo(root / "fifo"); });
  CliResult r = RunCli(root, root, "convert -f bmp -o out in/a.png --report fifo");
  reader.join();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(IsFifo(root / "fifo"));
  EXPECT_NE(streamed.find("\"status\": \"written\""), std::string::npos) << streamed;

  std::ofstream(root / "kept.json") << "old";
  fs::create_symlink("kept.json", root / "link.json");
  r = RunCli(root, root, "convert -f bmp -o out in/a.png --report link.json");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(fs::is_symlink(root / "link.json"));
  EXPECT_NE(Slurp(root / "kept.json").find("\"files\""), std::string::npos);

  // Standard output redirected to a file: the listing stays and the report follows it.
  // (/dev/fd/1 is /dev/stdout by another name that a broken writer could not replace.)
  r = RunCli(root, root, "convert -f bmp -o out in/a.png --report /dev/fd/1 > both.txt");
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string both = Slurp(root / "both.txt");
  EXPECT_NE(both.find("in/a.png -> out/a.bmp"), std::string::npos) << both;
  EXPECT_NE(both.find("\"report\": \"tarnwell-cli batch\""), std::string::npos) << both;
  EXPECT_LT(both.find("in/a.png -> out/a.bmp"), both.find("\"report\"")) << both;

  r = RunCli(root, root, "convert -f bmp -o out in/a.png --report no/such/folder/r.json");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("cannot write the report"), std::string::npos) << r.output;
}

// An output name held by a FIFO (or a device, where the test may make one) is not replaced:
// the file is reported and the exit status is 1. A link under the name is replaced by the
// new file and its target stays as it was.
TEST(CliPaths, OutputNeverReplacesWhatIsNotARegularFile) {
  TempDir dir;
  const fs::path root = dir.path();
  MakeImage(root / "in" / "a.png");
  MakeImage(root / "in" / "b.png");
  MakeImage(root / "in" / "c.png");
  fs::create_directories(root / "out");
  ASSERT_EQ(::mkfifo((root / "out" / "a.bmp").c_str(), 0600), 0);
  const bool device = ::mknod((root / "out" / "b.bmp").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  std::ofstream(root / "target.bmp") << "target";
  fs::create_symlink("../target.bmp", root / "out" / "c.bmp");

  const CliResult r = RunCli(root, root, "convert -f bmp -o out in");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("in/a.png: not written: Not a regular file"), std::string::npos) << r.output;
  EXPECT_TRUE(IsFifo(root / "out" / "a.bmp"));
  if (device) {
    struct stat st {};
    ASSERT_EQ(::lstat((root / "out" / "b.bmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node stays";
    EXPECT_NE(r.output.find("in/b.png: not written: Not a regular file"), std::string::npos) << r.output;
  }
  EXPECT_FALSE(fs::is_symlink(root / "out" / "c.bmp"));
  EXPECT_TRUE(fs::is_regular_file(root / "out" / "c.bmp"));
  EXPECT_EQ(Slurp(root / "target.bmp"), "target");
}

// Two runs with --on-exists rename into one empty folder at the same time plan the same
// names; each final link that finds its name taken takes the next free one, so every
// output of both runs is left. A hand-made file named like a temporary file stays too.
TEST(CliPaths, ConcurrentRenameRunsKeepEveryOutput) {
  TempDir dir;
  const fs::path root = dir.path();
  constexpr int kFiles = 24;
  for (int i = 0; i < kFiles; ++i) MakeImage(root / "in" / ("p" + std::to_string(i) + ".png"), uint8_t(i));
  fs::create_directories(root / "out");
  const std::string lookalike = ".tarnwell-12345-abcdef";
  std::ofstream(root / "out" / lookalike) << "mine";
  const std::string run = Quote(TARNWELL_CLI) + " convert -f bmp -o out -j2 --on-exists rename in";
  std::vector<uint8_t> out;
  testsupport::RunCapture("cd " + Quote(root.string()) + " && export XDG_CONFIG_HOME=. && (" + run + " > a.log 2>&1 & " +
                              run + " > b.log 2>&1; wait)",
                          out);
  size_t bmps = 0;
  for (const std::string& name : FileNames(root / "out")) bmps += name.ends_with(".bmp");
  EXPECT_EQ(bmps, size_t(2 * kFiles)) << Slurp(root / "a.log") << Slurp(root / "b.log");
  EXPECT_EQ(Slurp(root / "out" / lookalike), "mine");
}

// Paths from standard input: an endless input of separators and a path longer than the
// system takes end with a clear error, whether the run plans first or streams.
TEST(CliPaths, StandardInputListHasBounds) {
  TempDir dir;
  const fs::path root = dir.path();
  MakeImage(root / "in" / "a.png");
  std::ofstream(root / "long") << std::string(5000, 'x') << '\0';
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {"/dev/zero", "standard input: the list of paths is larger than the memory limit"},
      {"long", "standard input: a path in the list is longer than 4095 bytes"},
  };
  for (const Case& c : cases)
    for (const char* mode : {"", " --on-exists skip"}) {
      const CliResult r = RunCli(root, root,
                                 std::string("convert -f bmp -o out --memory-limit 16M --stdin0") + mode + " < " + c.input);
      EXPECT_EQ(r.status, 2) << c.input << mode << ": " << r.output;
      EXPECT_NE(r.output.find(c.message), std::string::npos) << c.input << mode << ": " << r.output;
    }
}

// A plain --stdin0 run converts the paths as they arrive: the first file is written while
// standard input is still open.
TEST(CliPaths, StandardInputIsConvertedAsItArrives) {
  TempDir dir;
  const fs::path root = dir.path();
  MakeImage(root / "in" / "a.png");
  MakeImage(root / "in" / "b.png");
  ASSERT_EQ(::mkfifo((root / "paths").c_str(), 0600), 0);
  std::thread cli([&] { (void)RunCli(root, root, "convert -f bmp -o out --stdin0 < paths > log.txt 2>&1"); });
  const int fd = ::open((root / "paths").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "in/a.png", 9), 9);
  bool early = false;
  for (int i = 0; i < 200 && !early; ++i) {
    early = fs::exists(root / "out" / "a.bmp");
    if (!early) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(::write(fd, "in/b.png", 9), 9);
  ::close(fd);
  cli.join();
  EXPECT_TRUE(early) << "a.bmp was not written before standard input ended";
  EXPECT_EQ(FileNames(root / "out"), (std::vector<std::string>{"a.bmp", "b.bmp"})) << Slurp(root / "log.txt");
}

// A streamed list never overwrites a file it names later: an output whose name a file
// holds waits for the end of the list, then the batch's own files are protected as in a
// planned run.
TEST(CliPaths, StreamedListProtectsFilesNamedLater) {
  TempDir dir;
  const fs::path root = dir.path();
  MakeImage(root / "in" / "x.png", 10);
  // A file of the list that is not read (not a picture) is not converted onto itself.
  std::ofstream(root / "in" / "x.bmp") << "notes, not a picture";
  const std::string before = Slurp(root / "in" / "x.bmp");
  std::ofstream(root / "list", std::ios::binary) << std::string("in/x.png\0in/x.bmp\0", 18);
  const CliResult r = RunCli(root, root, "convert -f bmp -o in --stdin0 < list");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("in/x.png: not written: in/x.bmp is another file of this batch and is kept"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(Slurp(root / "in" / "x.bmp"), before);
}

// The progress line quotes the file in hand as the listing does: an escape sequence in a
// name never reaches the terminal.
TEST(CliPaths, ProgressQuotesNames) {
  if (!testsupport::HaveProgram("script")) GTEST_SKIP() << "script (util-linux) gives the run a terminal";
  TempDir dir;
  const fs::path root = dir.path();
  const std::string hostile = "a\033]0;pwned\007\033[2J.png";
  MakeImage(root / "in" / hostile);
  MakeImage(root / "in" / "b\xc2\x9b" "31m.png");
  const std::string command = Quote(TARNWELL_CLI) + " convert -f bmp -o out --progress in";
  std::vector<uint8_t> out;
  testsupport::RunCapture("cd " + Quote(root.string()) + " && XDG_CONFIG_HOME=. script -qec " + Quote(command) +
                              " /dev/null 2>&1",
                          out);
  const std::string shown(out.begin(), out.end());
  EXPECT_NE(shown.find("written"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\033]0;"), std::string::npos) << "a raw escape sequence of a name reached the terminal";
  EXPECT_EQ(shown.find("\033[2J"), std::string::npos);
  EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos) << "a C1 control reached the terminal";
  EXPECT_NE(shown.find("\\x1b]0;pwned"), std::string::npos) << shown;
}
