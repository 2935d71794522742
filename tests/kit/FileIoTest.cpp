#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kit/FileIo.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::TempDir;
namespace fs = std::filesystem;
using kit::Replace;
using kit::detail::NameClaim;

// The ways WriteFileAtomic gives a file its name: O_TMPFILE (the temporary folder's file
// system has it) and the named way with each of its no-replace steps.
struct Way {
  const char* label;
  bool named;
  NameClaim claim;
};
constexpr Way kWays[] = {{"anonymous", false, NameClaim::HardLink},
                         {"named, hard link", true, NameClaim::HardLink},
                         {"named, rename without replacing", true, NameClaim::RenameNoReplace},
                         {"named, exclusive claim", true, NameClaim::Exclusive}};

kit::Status Write(const Way& way, const std::string& path, const std::vector<uint8_t>& data,
                  Replace replace = Replace::Allowed) {
  return way.named ? kit::detail::WriteFileAtomicNamed(path, data, replace, way.claim)
                   : kit::WriteFileAtomic(path, data, replace);
}

std::vector<std::string> Names(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t KindOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// --- InputFile ------------------------------------------------------------------------

// A file of the given size: its bytes count up from the start, whatever follows the first
// MiB is a hole.
std::string MakeInput(const TempDir& dir, const std::string& name, uint64_t size) {
  const std::string path = dir.file(name);
  std::vector<uint8_t> head(size_t(std::min<uint64_t>(size, 1 << 20)));
  for (size_t i = 0; i < head.size(); ++i) head[i] = uint8_t(i * 7 + 1);
  EXPECT_TRUE(kit::WriteFileAtomic(path, head).ok());
  fs::resize_file(path, size);
  return path;
}

TEST(InputFile, ReadsSmallFilesAndMapsLargeOnes) {
  TempDir dir;
  struct Case {
    uint64_t size;
    bool mapped;
  };
  for (const Case c : {Case{0, false}, Case{1000, false}, Case{kit::InputFile::kReadLimit, false},
                       Case{kit::InputFile::kReadLimit + 1, true}}) {
    SCOPED_TRACE(c.size);
    const std::string path = MakeInput(dir, "in" + std::to_string(c.size), c.size);
    std::vector<uint8_t> whole;
    ASSERT_TRUE(kit::ReadWholeFile(path, whole, c.size).ok());
    kit::BudgetJob job;
    kit::InputFile file;
    kit::FileStatus status;
    ASSERT_TRUE(file.Open(path, c.size, &status).ok());
    EXPECT_TRUE(status.known && status.regular);
    EXPECT_EQ(status.size, c.size);
    EXPECT_EQ(file.mapped(), c.mapped);
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), file.bytes().begin(), file.bytes().end()));
    // Only bytes held in memory are charged; a mapping is the system's to page in and out.
    EXPECT_EQ(job.charged(), c.mapped || c.size < kit::kBudgetThreshold ? 0 : c.size);
    kit::InputFile moved = std::move(file);
    EXPECT_TRUE(file.bytes().empty());
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), moved.bytes().begin(), moved.bytes().end()));
    moved.Close();
    EXPECT_EQ(job.charged(), 0u);
    EXPECT_TRUE(moved.Verify().ok());
  }
}

// The refusals, their messages and the status are ReadWholeFile's; a FIFO does not block.
TEST(InputFile, RefusesWhatReadWholeFileRefuses) {
  TempDir dir;
  const std::string fifo = dir.file("pipe.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string large = MakeInput(dir, "large.png", 2 * kit::InputFile::kReadLimit);
  for (const std::string& path : {dir.file("missing.png"), dir.path().string(), fifo, large}) {
    SCOPED_TRACE(path);
    std::vector<uint8_t> whole;
    kit::FileStatus wholeStatus, status;
    const kit::Status expected = kit::ReadWholeFile(path, whole, kit::InputFile::kReadLimit, &wholeStatus);
    kit::InputFile file;
    const kit::Status st = file.Open(path, kit::InputFile::kReadLimit, &status);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.code, expected.code);
    EXPECT_EQ(st.message, expected.message);
    EXPECT_EQ(status.known, wholeStatus.known);
    EXPECT_EQ(status.size, wholeStatus.size);
    EXPECT_TRUE(file.bytes().empty());
  }
}

// Another process truncating a mapped file: the pages past the new end read as zeros
// instead of ending the process with SIGBUS, and the file says it changed.
TEST(InputFile, TruncatedWhileMappedReadsZerosAndReportsTheChange) {
  TempDir dir;
  const uint64_t size = 3 * kit::InputFile::kReadLimit;
  const std::string path = MakeInput(dir, "shrinks.bin", size);
  const std::string other = MakeInput(dir, "stays.bin", size);
  kit::InputFile file, untouched;
  ASSERT_TRUE(file.Open(path, size).ok());
  ASSERT_TRUE(untouched.Open(other, size).ok());
  ASSERT_TRUE(file.mapped());
  const volatile uint8_t* bytes = file.bytes().data();
  EXPECT_EQ(bytes[100], uint8_t(100 * 7 + 1));
  ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
  EXPECT_EQ(bytes[100], uint8_t(100 * 7 + 1));  // within the new end: still the file
  EXPECT_FALSE(file.changed());
  unsigned sum = 0;
  for (size_t at = 8192; at < size; at += 4096) sum += bytes[at];
  EXPECT_EQ(sum, 0u);
  EXPECT_TRUE(file.changed());
  EXPECT_FALSE(untouched.changed());
  const kit::Status st = file.Verify();
  EXPECT_EQ(st.code, kit::StatusCode::IoError);
  EXPECT_EQ(st.message, "The file changed while it was read");
  // A decoder's failure over the zeros is the change too.
  EXPECT_EQ(file.Verify(kit::Status::Fail(kit::StatusCode::Failed, "Bad header")).message, st.message);
  // A mapping that goes and its table entry used again start unchanged.
  ASSERT_TRUE(file.Open(other, size).ok());
  EXPECT_FALSE(file.changed());
}

// A fault in a mapping that is not an input file's takes the default action.
// Resident KiB of the mapping that starts at begin, from /proc/self/smaps.
long ResidentKiB(const void* begin) {
  std::ifstream smaps("/proc/self/smaps");
  char start[32];
  std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(begin));
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.starts_with(start)) inside = true;
    else if (inside && line.starts_with("Rss:")) return std::atol(line.c_str() + 4);
  }
  return -1;
}

TEST(InputFile, ConsumedPagesOfAMappedFileAreGivenBack) {
  TempDir dir;
  kit::InputFile file;
  ASSERT_TRUE(file.Open(MakeInput(dir, "big", 64 << 20), uint64_t(1) << 30).ok());
  ASSERT_TRUE(file.mapped());
  const auto bytes = file.bytes();
  unsigned sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 4096) sum += bytes[i];
  const long touched = ResidentKiB(bytes.data());
  EXPECT_GE(touched, 60 << 10) << sum;
  // A step too small to be worth a call gives nothing back; the rows read so far do.
  kit::ReleaseConsumed(bytes, 1 << 20);
  EXPECT_EQ(ResidentKiB(bytes.data()), touched);
  kit::ReleaseConsumed(bytes, 48 << 20);
  EXPECT_LE(ResidentKiB(bytes.data()), touched - (40 << 10));
  // The bytes are still there, read from the file again.
  EXPECT_EQ(bytes[12345], uint8_t(12345 * 7 + 1));
  // Memory that is not a mapped input is left alone.
  std::vector<uint8_t> plain(1 << 20, 1);
  kit::ReleaseConsumed(plain, plain.size());
  EXPECT_EQ(plain[4096], 1);
}

TEST(InputFileDeathTest, FaultsOutsideInputFilesStillEndTheProcess) {
  TempDir dir;
  const uint64_t size = 2 * kit::InputFile::kReadLimit;
  const std::string guarded = MakeInput(dir, "guarded.bin", size);
  const std::string bare = MakeInput(dir, "bare.bin", size);
  const auto fault = [&] {
    kit::InputFile file;
    if (!file.Open(guarded, size).ok()) std::exit(3);
    const int fd = ::open(bare.c_str(), O_RDONLY);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED || ::truncate(bare.c_str(), 0) != 0) std::exit(4);
    std::exit(static_cast<const volatile uint8_t*>(map)[size - 1]);
  };
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's own handler was there before ours: it reports the fault and exits.
  EXPECT_EXIT(fault(), ::testing::ExitedWithCode(1), "AddressSanitizer");
#else
  EXPECT_EXIT(fault(), ::testing::KilledBySignal(SIGBUS), "");
#endif
}

// --- WriteFileAtomic ------------------------------------------------------------------

TEST(WriteFileAtomic, ReplacesAndFailsCleanly) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.label);
    TempDir dir;
    const std::string path = dir.file("out.bin");
    ASSERT_TRUE(Write(way, path, {1, 2, 3}).ok());
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    ASSERT_TRUE(Write(way, path, {4, 5}).ok());
    EXPECT_EQ(ReadFileBytes(path), std::vector<uint8_t>({4, 5}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode_t(0604));  // a replaced file keeps its mode
    // A name of 255 bytes, the most a file system takes, is written too.
    const std::string longName = std::string(251, 'n') + ".bin";
    ASSERT_TRUE(Write(way, dir.file(longName), {1}).ok());
    EXPECT_EQ(ReadFileBytes(dir.file(longName)), std::vector<uint8_t>({1}));
    const kit::Status st2 = Write(way, dir.file("no/such/folder/x.bin"), {1});
    EXPECT_EQ(st2.code, kit::StatusCode::IoError);
    EXPECT_EQ(st2.message, "Can't create file: No such file or directory");
    // Nothing else is left in the folder: no temporary file of any of these writes.
    EXPECT_EQ(Names(dir), std::vector<std::string>({longName, "out.bin"}));
  }
}

// Contents made by a producer: a failure part way (a producer's error, a full disk) fails
// the write with that status and leaves the destination and the folder as they were.
TEST(WriteFileAtomic, ProducerFailureLeavesNothing) {
  TempDir dir;
  const std::string path = dir.file("out.bin");
  ASSERT_TRUE(kit::WriteFileAtomic(path, Bytes("old")).ok());
  const std::vector<uint8_t> block(3 << 20, 7);  // larger than the sink's buffer
  const kit::Status failed = kit::WriteFileAtomic(path, [&](kit::ByteSink& out) {
    out.Write(block);
    return kit::Status::Fail(kit::StatusCode::Refused, "Refused half way");
  });
  EXPECT_EQ(failed.message, "Refused half way");
  EXPECT_EQ(ReadFileBytes(path), Bytes("old"));
  EXPECT_EQ(Names(dir), std::vector<std::string>({"out.bin"}));
  // The contents stream through the sink in any pieces.
  ASSERT_TRUE(kit::WriteFileAtomic(path, [&](kit::ByteSink& out) {
                for (size_t at = 0; at < block.size(); at += 1000) out.Write(block.data() + at, std::min<size_t>(1000, block.size() - at));
                return out.status();
              }).ok());
  EXPECT_EQ(ReadFileBytes(path), block);
  EXPECT_EQ(Names(dir), std::vector<std::string>({"out.bin"}));
}

// A pending file takes its name when it is given one: a taken name leaves it for the next,
// and one never named goes without a trace, by either way of making it.
TEST(PendingFile, TakesTheFirstFreeNameOrLeavesNothing) {
  for (const bool anonymous : {true, false}) {
    SCOPED_TRACE(anonymous ? "anonymous" : "named");
    TempDir dir;
    ASSERT_TRUE(kit::WriteFileAtomic(dir.file("a.bin"), Bytes("taken")).ok());
    {
      kit::PendingFile file;
      ASSERT_TRUE(file.Open(dir.file("a.bin"), anonymous).ok());
      file.Sink().Write(Bytes("new").data(), 3);
      EXPECT_EQ(file.Commit(dir.file("a.bin"), Replace::Never).code, kit::StatusCode::Exists);
      EXPECT_TRUE(file.Commit(dir.file("b.bin"), Replace::Never).ok());
      EXPECT_FALSE(file.IsOpen());
      kit::PendingFile dropped;
      ASSERT_TRUE(dropped.Open(dir.file("c.bin"), anonymous).ok());
      dropped.Sink().Write(Bytes("gone").data(), 4);
    }
    EXPECT_EQ(ReadFileBytes(dir.file("a.bin")), Bytes("taken"));
    EXPECT_EQ(ReadFileBytes(dir.file("b.bin")), Bytes("new"));
    // A name in another folder gets a copy.
    fs::create_directory(dir.file("sub"));
    kit::PendingFile moved;
    ASSERT_TRUE(moved.Open(dir.file("d.bin"), anonymous).ok());
    moved.Sink().Write(Bytes("moved").data(), 5);
    EXPECT_TRUE(moved.Commit(dir.file("sub/d.bin"), Replace::Allowed).ok());
    EXPECT_EQ(ReadFileBytes(dir.file("sub/d.bin")), Bytes("moved"));
    EXPECT_EQ(Names(dir), std::vector<std::string>({"a.bin", "b.bin", "sub"}));
  }
}

// A folder, FIFO, socket or device under the output's name is refused and stays as it is.
TEST(WriteFileAtomic, NeverReplacesWhatIsNotARegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir.file("socket");
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  std::vector<std::string> entries{"fifo", "folder", "socket"};
  // A device node needs the privilege to make one; without it the others still count.
  if (::mknod(dir.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) entries.push_back("null");
  const std::vector<std::string> before = Names(dir);

  for (const Way& way : kWays)
    for (const std::string& name : entries) {
      SCOPED_TRACE(std::string(way.label) + ": " + name);
      const mode_t kind = KindOf(dir.file(name));
      const kit::Status st = Write(way, dir.file(name), {1, 2, 3});
      EXPECT_EQ(st.code, kit::StatusCode::IoError);
      EXPECT_EQ(st.message, "Not a regular file");
      EXPECT_EQ(KindOf(dir.file(name)), kind);
      // With Never the name is simply taken.
      EXPECT_EQ(Write(way, dir.file(name), {1}, Replace::Never).code, kit::StatusCode::Exists);
      EXPECT_EQ(KindOf(dir.file(name)), kind);
    }
  EXPECT_EQ(Names(dir), before);
  EXPECT_TRUE(fs::is_empty(dir.file("folder")));
  ::close(sock);
}

// A symbolic link under the name is replaced itself; the file it names is not touched.
TEST(WriteFileAtomic, ReplacesALinkNotTheFileItNames) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.label);
    TempDir dir;
    std::ofstream(dir.file("target")) << "kept";
    ASSERT_EQ(::symlink("target", dir.file("out").c_str()), 0);
    ASSERT_EQ(::symlink("missing", dir.file("dangling").c_str()), 0);
    ASSERT_TRUE(Write(way, dir.file("out"), Bytes("new")).ok());
    ASSERT_TRUE(Write(way, dir.file("dangling"), Bytes("new")).ok());
    for (const char* name : {"out", "dangling"}) {
      EXPECT_EQ(KindOf(dir.file(name)), mode_t(S_IFREG)) << name;
      EXPECT_EQ(ReadFileBytes(dir.file(name)), Bytes("new")) << name;
    }
    EXPECT_EQ(ReadFileBytes(dir.file("target")), Bytes("kept"));
    EXPECT_EQ(Names(dir), std::vector<std::string>({"dangling", "out", "target"}));
  }
}

// With Never any entry under the name fails the write as Exists, and nothing is left.
TEST(WriteFileAtomic, NeverFailsOnATakenName) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.label);
    TempDir dir;
    ASSERT_TRUE(Write(way, dir.file("free"), Bytes("mine"), Replace::Never).ok());
    EXPECT_EQ(ReadFileBytes(dir.file("free")), Bytes("mine"));
    std::ofstream(dir.file("file")) << "theirs";
    ASSERT_EQ(::symlink("missing", dir.file("dangling").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    for (const char* name : {"free", "file", "dangling", "folder"}) {
      const kit::Status st = Write(way, dir.file(name), Bytes("new"), Replace::Never);
      EXPECT_EQ(st.code, kit::StatusCode::Exists) << name;
      EXPECT_EQ(st.message, "File exists") << name;
    }
    EXPECT_EQ(ReadFileBytes(dir.file("free")), Bytes("mine"));
    EXPECT_EQ(ReadFileBytes(dir.file("file")), Bytes("theirs"));
    EXPECT_EQ(fs::read_symlink(dir.file("dangling")), "missing");
    EXPECT_EQ(Names(dir), std::vector<std::string>({"dangling", "file", "folder", "free"}));
  }
}

// Writers racing for one name with Never: each passes the first look while the name is
// free, so only the last step can keep all but one of them from replacing the winner.
TEST(WriteFileAtomic, NeverLetsOnlyOneOfRacingWritersHaveTheName) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.label);
    TempDir dir;
    for (int round = 0; round < 20; ++round) {
      const std::string path = dir.file("race" + std::to_string(round));
      std::atomic<int> ready{0};
      std::atomic<int> winners{0}, taken{0};
      std::atomic<uint8_t> winner{0};
      std::vector<std::thread> threads;
      for (uint8_t t = 1; t <= 4; ++t)
        threads.emplace_back([&, t] {
          ++ready;
          while (ready < 4) std::this_thread::yield();
          const kit::Status st = Write(way, path, std::vector<uint8_t>(4096, t), Replace::Never);
          if (st.ok()) {
            ++winners;
            winner = t;
          } else if (st.code == kit::StatusCode::Exists) {
            ++taken;
          }
        });
      for (std::thread& t : threads) t.join();
      ASSERT_EQ(winners, 1);
      ASSERT_EQ(taken, 3);
      ASSERT_EQ(ReadFileBytes(path), std::vector<uint8_t>(4096, winner));
    }
    EXPECT_EQ(Names(dir).size(), 20u);  // no temporaries
  }
}

// --- temporary files and their clean-up -----------------------------------------------

// Field 22 of /proc/<pid>/stat, the start time, read here independently of the kit.
std::string StartTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return field;
}

// The fields of a temporary name: ".tarnwell", key, pid, start, suffix.
std::vector<std::string> Fields(const std::string& name) {
  std::vector<std::string> out;
  std::istringstream in(name);
  for (std::string f; std::getline(in, f, '-');) out.push_back(f);
  return out;
}

std::string Joined(const std::vector<std::string>& fields) {
  std::string name;
  for (const std::string& f : fields) name += (name.empty() ? "" : "-") + f;
  return name;
}

// A forked process that creates a temporary file of its own in dir and lives until it
// is released.
struct Writer {
  pid_t pid = -1;
  std::string name;
  std::string start;  // read while it runs
  int release = -1;

  explicit Writer(const TempDir& dir) {
    int out[2], hold[2];
    if (::pipe(out) != 0 || ::pipe(hold) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      ::close(hold[1]);
      const std::string n = kit::TemporaryFileName() + "\n";
      const int fd = ::open(dir.file(n.substr(0, n.size() - 1)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0 || ::write(out[1], n.data(), n.size()) != ssize_t(n.size())) ::_exit(1);
      char c;
      while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(out[1]);
    ::close(hold[0]);
    release = hold[1];
    char buf[256];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
      name.append(buf, size_t(n));
      if (name.back() == '\n') break;
    }
    ::close(out[0]);
    if (!name.empty()) name.pop_back();
    start = StartTimeOf(pid);
  }
  void Stop() {
    if (release >= 0) ::close(release);
    release = -1;
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Writer() { Stop(); }
};

TEST(TemporaryFiles, NamesIdentifyTheirProcess) {
  const std::string name = kit::TemporaryFileName();
  const std::regex form(R"(\.tarnwell-[0-9a-f]{16}-[1-9][0-9]*-(0|[1-9][0-9]*)-[A-Za-z0-9]{6})");
  EXPECT_TRUE(std::regex_match(name, form)) << name;
  const std::vector<std::string> fields = Fields(name);
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[2], std::to_string(::getpid()));
  EXPECT_EQ(fields[3], StartTimeOf(::getpid()));
  const std::vector<std::string> again = Fields(kit::TemporaryFileName());
  EXPECT_EQ(std::vector<std::string>(again.begin(), again.end() - 1),
            std::vector<std::string>(fields.begin(), fields.end() - 1));
  EXPECT_NE(again.back(), fields.back());
  // A forked child names itself, not its parent.
  TempDir dir;
  Writer child(dir);
  const std::vector<std::string> theirs = Fields(child.name);
  ASSERT_EQ(theirs.size(), 5u);
  EXPECT_EQ(theirs[1], fields[1]);
  EXPECT_EQ(theirs[2], std::to_string(child.pid));
  EXPECT_EQ(theirs[3], child.start);
}

TEST(TemporaryFiles, OnlyLeftoversOfMakersProvablyGoneAreRemoved) {
  TempDir dir;
  Writer dead(dir);
  ASSERT_FALSE(dead.name.empty());
  const std::string deadPid = std::to_string(dead.pid);
  dead.Stop();
  Writer live(dir);
  ASSERT_FALSE(live.name.empty());

  const std::string own = kit::TemporaryFileName();
  std::vector<std::string> reused = Fields(own);  // our pid, but an earlier process's start
  reused[3] = std::to_string(std::stoull(reused[3]) + 1);
  const std::vector<std::string> d = Fields(dead.name);
  ASSERT_EQ(d.size(), 5u);
  std::vector<std::string> otherKey = d;
  otherKey[1][0] = otherKey[1][0] == '0' ? '1' : '0';
  std::string upperKey = d[1];
  std::transform(upperKey.begin(), upperKey.end(), upperKey.begin(), ::toupper);
  if (upperKey == d[1]) upperKey[0] = 'A';  // a key of digits only: 'A' is no lowercase hex

  // Look-alikes of the dead writer's name, each kept for its form alone.
  const std::vector<std::string> kept = {
      live.name,
      own,
      Joined(otherKey),
      Joined({d[0], upperKey, d[2], d[3], d[4]}),
      Joined({d[0], d[1], "0" + d[2], d[3], d[4]}),
      Joined({d[0], d[1], d[2], "0" + d[3], d[4]}),
      Joined({d[0], d[1], d[2], d[3], d[4].substr(1)}),
      Joined({d[0], d[1], d[2], d[3], d[4] + "x"}),
      Joined({d[0], d[1], d[2], d[3], d[4].substr(1) + "_"}),
      Joined({d[0], d[1], d[2], d[3], "x", d[4]}),
      Joined({d[0], d[1], d[2], d[4]}),
      dead.name + ".png",
      ".tarnwell-" + deadPid + "-abcdef",  // the older form, of a dead writer too
      ".tarnwell-99999-abcdef",
      "photo.png",
  };
  for (const std::string& name : kept)
    if (!fs::exists(dir.file(name))) std::ofstream(dir.file(name)) << "partial";
  std::vector<std::string> d2 = d, d3 = d, d4 = d;
  d2[4] = "link00";
  d3[4] = "fold00";
  d4[4] = "their0";
  // In the right form, of the dead writer, but a link, a folder, another user's file.
  ASSERT_EQ(::symlink("photo.png", dir.file(Joined(d2)).c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file(Joined(d3)).c_str(), 0755), 0);
  std::ofstream(dir.file(Joined(d4))) << "partial";
  const bool chowned = ::chown(dir.file(Joined(d4)).c_str(), ::geteuid() + 1, ::getegid()) == 0;
  if (!chowned) ::unlink(dir.file(Joined(d4)).c_str());  // only root gives a file away
  std::ofstream(dir.file(Joined(reused))) << "partial";

  EXPECT_EQ(kit::RemoveStaleTemporaries(dir.path().string()), 2);
  EXPECT_FALSE(fs::exists(dir.file(dead.name)));
  EXPECT_FALSE(fs::exists(dir.file(Joined(reused))));
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir.file(name))) << name;
  EXPECT_TRUE(fs::is_symlink(dir.file(Joined(d2))));
  EXPECT_TRUE(fs::is_directory(dir.file(Joined(d3))));
  if (chowned) {
    EXPECT_TRUE(fs::exists(dir.file(Joined(d4))));
  }
  live.Stop();
}

// A writer in another PID namespace is alive, under a pid that may be free here: the key
// tells its files from ours, so they stay. The holder gets a pid no process has outside.
TEST(TemporaryFiles, LiveWriterInAnotherPidNamespaceKeepsItsFiles) {
  if (std::system("unshare --pid --fork --mount-proc /bin/true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "unshare --pid is not permitted here (needs root or user namespaces)";
  TempDir dir;
  pid_t freeHere = 1000;
  while (::kill(freeHere, 0) == 0 || errno != ESRCH) ++freeHere;
  // The namespace's first process is its init; the holder is forked from it with the pid
  // chosen, where the kernel lets it be set, else just the next one.
  const std::string script =
      "{ echo " + std::to_string(freeHere - 1) + " >/proc/sys/kernel/ns_last_pid; } 2>/dev/null; \"$0\" \"$1\" & wait";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);  // one group, so that one kill ends the holder in the namespace too
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("unshare", "unshare", "--pid", "--fork", "--mount-proc", "sh", "-c", script.c_str(), TARNWELL_TEMP_HOLDER,
             dir.path().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(out[1]);
  std::string name;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (name.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    name.append(buf, size_t(n));
  }
  ::close(out[0]);
  if (!name.empty() && name.back() == '\n') name.pop_back();

  const std::vector<std::string> fields = Fields(name);
  const bool started = fields.size() == 5 && fs::exists(dir.file(name));
  const bool aliveHere = started && !(::kill(pid_t(std::stol(fields[2])), 0) != 0 && errno == ESRCH);
  const int removed = started ? kit::RemoveStaleTemporaries(dir.path().string()) : -1;
  const bool keptFile = started && fs::exists(dir.file(name));
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  ASSERT_TRUE(started) << "the holder wrote no file: '" << name << "'";
  EXPECT_NE(fields[1], Fields(kit::TemporaryFileName())[1]);  // another namespace, another key
  // Where the namespace's next pid cannot be set, the holder's may be taken here as well:
  // the file must stay all the same, only a rule of pids alone would keep it too.
  if (aliveHere) std::printf("note: pid %s is alive outside the namespace too\n", fields[2].c_str());
  EXPECT_EQ(removed, 0);
  EXPECT_TRUE(keptFile);
}

// --- WriteFileLikeRedirection ---------------------------------------------------------

// Reads a FIFO until its writer closes it (or, with `upTo`, until that many bytes came),
// giving up after a while so that a broken writer fails the test instead of hanging it.
std::vector<uint8_t> ReadFifo(const std::string& path, std::promise<void>& opened, size_t upTo = SIZE_MAX) {
  std::vector<uint8_t> got;
  // Opened without waiting for a writer; poll reports no hang-up before one has come.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  opened.set_value();
  if (fd < 0) return got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < upTo && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    uint8_t buf[65536];
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, upTo - got.size()));
    if (n == 0) break;
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  ::close(fd);
  return got;
}

TEST(WriteFileLikeRedirection, WritesAFifoAsAStream) {
  TempDir dir;
  const std::string fifo = dir.file("report.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::vector<uint8_t> data(300000);  // more than a pipe holds, so it must be streamed
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  {
    std::promise<void> opened;
    auto reader = std::async(std::launch::async, [&] { return ReadFifo(fifo, opened); });
    opened.get_future().wait();
    EXPECT_TRUE(kit::WriteFileLikeRedirection(fifo, data).ok());
    EXPECT_EQ(reader.get(), data);
  }
  EXPECT_EQ(KindOf(fifo), mode_t(S_IFIFO));
  // A reader that leaves early fails the write; the process goes on.
  std::promise<void> opened;
  auto reader = std::async(std::launch::async, [&] { return ReadFifo(fifo, opened, 10); });
  opened.get_future().wait();
  std::vector<uint8_t> big(4 << 20);
  const kit::Status st = kit::WriteFileLikeRedirection(fifo, big);
  EXPECT_EQ(reader.get().size(), 10u);
  EXPECT_EQ(st.code, kit::StatusCode::IoError);
  EXPECT_EQ(st.message, "Can't write file: Broken pipe");
  EXPECT_EQ(KindOf(fifo), mode_t(S_IFIFO));
}

TEST(WriteFileLikeRedirection, WritesADeviceInPlace) {
  TempDir dir;
  const std::string node = dir.file("null");
  if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "making a device node is not permitted here";
  const int probe = ::open(node.c_str(), O_WRONLY);
  if (probe < 0) GTEST_SKIP() << "the temporary folder's file system does not open devices";
  ::close(probe);
  EXPECT_TRUE(kit::WriteFileLikeRedirection(node, Bytes("report")).ok());
  struct stat st {};
  ASSERT_EQ(::lstat(node.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  EXPECT_EQ(Names(dir), std::vector<std::string>({"null"}));
}

// Links stay links; the file the chain ends in is written (created when it is missing).
// A relative target counts from its own link's folder.
TEST(WriteFileLikeRedirection, FollowsLinksToTheFileTheyName) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("out").c_str(), 0755), 0);
  std::ofstream(dir.file("out/final.txt")) << "old";
  ASSERT_EQ(::symlink("out/mid", dir.file("report").c_str()), 0);
  ASSERT_EQ(::symlink("final.txt", dir.file("out/mid").c_str()), 0);
  ASSERT_EQ(::symlink("out/new.txt", dir.file("dangling").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("out/absolute.txt").c_str(), dir.file("absolute").c_str()), 0);

  ASSERT_TRUE(kit::WriteFileLikeRedirection(dir.file("report"), Bytes("one")).ok());
  ASSERT_TRUE(kit::WriteFileLikeRedirection(dir.file("dangling"), Bytes("two")).ok());
  ASSERT_TRUE(kit::WriteFileLikeRedirection(dir.file("absolute"), Bytes("three")).ok());
  EXPECT_EQ(ReadFileBytes(dir.file("out/final.txt")), Bytes("one"));
  EXPECT_EQ(ReadFileBytes(dir.file("out/new.txt")), Bytes("two"));
  EXPECT_EQ(ReadFileBytes(dir.file("out/absolute.txt")), Bytes("three"));
  EXPECT_EQ(fs::read_symlink(dir.file("report")), "out/mid");
  EXPECT_EQ(fs::read_symlink(dir.file("out/mid")), "final.txt");
  EXPECT_EQ(fs::read_symlink(dir.file("dangling")), "out/new.txt");
  EXPECT_EQ(Names(dir), std::vector<std::string>({"absolute", "dangling", "out", "report"}));
}

// A regular file is swapped for the complete new one: a reader of the old one still reads
// the old contents, never a truncated or half-written file.
TEST(WriteFileLikeRedirection, ReplacesARegularFileAtomically) {
  TempDir dir;
  const std::string path = dir.file("report.json");
  std::ofstream(path) << "old report";
  const int old = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(old, 0);
  ASSERT_TRUE(kit::WriteFileLikeRedirection(path, Bytes("new")).ok());
  EXPECT_EQ(ReadFileBytes(path), Bytes("new"));
  char buf[32] = {};
  EXPECT_EQ(::pread(old, buf, sizeof buf, 0), 10);
  EXPECT_STREQ(buf, "old report");
  ::close(old);
  EXPECT_EQ(Names(dir), std::vector<std::string>({"report.json"}));
}

// A regular file reached through a name of the system's (as /dev/stdout is when the
// output goes to a file) is appended to, in place. Here: /proc/self/fd/N of a file of ours.
TEST(WriteFileLikeRedirection, AppendsToAFileBehindASystemName) {
  TempDir dir;
  const std::string path = dir.file("log.txt");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "started\n", 8), 8);
  struct stat before {};
  ASSERT_EQ(::fstat(fd, &before), 0);
  const kit::Status st = kit::WriteFileLikeRedirection("/proc/self/fd/" + std::to_string(fd), Bytes("report\n"));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ::close(fd);
  EXPECT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFileBytes(path), Bytes("started\nreport\n"));
}

TEST(WriteFileLikeRedirection, FailuresSayWhy) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("loop2", dir.file("loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", dir.file("loop2").c_str()), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, dir.file("socket").c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const std::vector<std::string> before = Names(dir);

  const struct {
    const char* name;
    const char* message;
  } cases[] = {
      {"no/such/report.json", "Can't create file: No such file or directory"},
      {"folder", "Is a folder"},
      {"loop1", "Too many levels of symbolic links"},
      {"socket", "Can't write to a socket"},
  };
  for (const auto& c : cases) {
    const kit::Status st = kit::WriteFileLikeRedirection(dir.file(c.name), Bytes("report"));
    EXPECT_EQ(st.code, kit::StatusCode::IoError) << c.name;
    EXPECT_EQ(st.message, c.message) << c.name;
  }
  EXPECT_EQ(Names(dir), before);
  EXPECT_TRUE(fs::is_empty(dir.file("folder")));
  ::close(sock);
}

}  // namespace
