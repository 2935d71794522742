#include "kit/FileIo.h"

#include "kit/KitImage.h"
#include "kit/ByteSink.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string_view>

namespace kit {

namespace {
std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Size, kind and creation time of an open file.
bool StatusOf(int fd, FileStatus& status) {
#ifdef STATX_BTIME
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_BTIME | STATX_CTIME, &sx) == 0) {
    status.size = sx.stx_size;
    status.created = (sx.stx_mask & STATX_BTIME) ? int64_t(sx.stx_btime.tv_sec) : int64_t(sx.stx_ctime.tv_sec);
    status.regular = S_ISREG(sx.stx_mode);
    return true;
  }
  // Kernels or file systems without statx fall back to fstat; any other error stands.
  if (errno != ENOSYS && errno != EINVAL) return false;
#endif
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  status.size = uint64_t(st.st_size);
  status.created = int64_t(st.st_ctime);
  status.regular = S_ISREG(st.st_mode);
  return true;
}

}  // namespace

uint64_t MaxFileBytes(uint64_t maxPixelBytes) {
  return 4 * (maxPixelBytes ? maxPixelBytes : MemoryLimit());
}

namespace {

// Opens path for reading when it is a regular file of at most maxBytes bytes; the checks
// and messages every whole-file read shares. On success fd is open and st holds its status.
Status OpenInput(const std::string& path, uint64_t maxBytes, FileStatus* status, int& fd, FileStatus& st) {
  if (status) *status = {};
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // The common reasons in plain words; the rest with the system's text.
    if (errno == ENOENT || errno == ENOTDIR) return Status::Fail(StatusCode::IoError, "File not found");
    if (errno == EACCES || errno == EPERM) return Status::Fail(StatusCode::IoError, "No permission to read the file");
    return Status::Fail(StatusCode::IoError, ErrnoText("Can't open file"));
  }
  Status failed;
  if (!StatusOf(fd, st)) {
    failed = Status::Fail(StatusCode::IoError, ErrnoText("Can't read the file's status"));
  } else {
    st.known = true;
    if (status) *status = st;
    if (!st.regular)
      failed = Status::Fail(StatusCode::IoError, "Not a regular file");
    else if (st.size > maxBytes)
      failed = Status::Fail(StatusCode::TooLarge, "File too large (over " + std::to_string(maxBytes >> 20) + " MiB)");
    else
      return Status::Ok();
  }
  ::close(fd);
  fd = -1;
  return failed;
}

// Reads an open file of the given size into out and closes it. A file that shrank while
// read is taken as it was read.
Status ReadOpened(int fd, uint64_t size, std::vector<uint8_t>& out) {
  try {
    out.resize(size_t(size));
  } catch (...) {
    ::close(fd);
    return Status::Fail(StatusCode::TooLarge, "File too large");
  }
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) {
      const Status failed = Status::Fail(StatusCode::IoError, ErrnoText("Can't read file"));
      ::close(fd);
      out.clear();
      return failed;
    }
    if (r == 0) break;
    got += size_t(r);
  }
  ::close(fd);
  out.resize(got);
  return Status::Ok();
}

// --- mappings guarded against truncation ----------------------------------------------
//
// Reading a mapped page past the end of a file that shrank raises SIGBUS. The handler
// looks the faulting address up in a fixed table of the live mappings (atomics only, so
// that it may read them in a signal handler); inside one, it puts a zero page over the
// faulting page, marks the mapping changed and returns, so the read goes on with zeros.
// A fault anywhere else goes to the handler that was there before, or takes the default
// action.

struct MapSlot {
  std::atomic<bool> used{false};
  std::atomic<uintptr_t> begin{0};  // 0: no mapping; stored last, so end is valid once begin is
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> changed{false};
  std::atomic<uintptr_t> released{0};  // the pages below this were given back (ReleaseConsumed)
  std::atomic<uintptr_t> owner{0};     // ThreadKey() of the thread that opened the file
};

// Tells threads apart: the address of a thread-local.
uintptr_t ThreadKey() {
  static thread_local char key;
  return reinterpret_cast<uintptr_t>(&key);
}

constexpr int kMapSlots = 1024;
MapSlot gMapSlots[kMapSlots];
std::atomic<int> gMapped{0};  // slots in use: none, and no lookup looks at the table
struct sigaction gPreviousSigbus;
uintptr_t gPageSize = 4096;

// The live mapping that holds address at, with its first byte in begin; nullptr when none
// does. Atomics only, so the SIGBUS handler may use it.
MapSlot* SlotHolding(uintptr_t at, uintptr_t& begin) {
  if (gMapped.load(std::memory_order_acquire) == 0) return nullptr;
  for (MapSlot& slot : gMapSlots) {
    begin = slot.begin.load(std::memory_order_acquire);
    if (begin != 0 && at >= begin && at < slot.end.load(std::memory_order_acquire)) return &slot;
  }
  return nullptr;
}

void OnSigbus(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  uintptr_t begin = 0;
  // A fault, not a signal someone sent, inside one of our mappings.
  if (MapSlot* slot = info->si_code > 0 ? SlotHolding(at, begin) : nullptr) {
    void* page = reinterpret_cast<void*>(at & ~(gPageSize - 1));
    if (::mmap(page, gPageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      slot->changed.store(true, std::memory_order_release);
      errno = savedErrno;
      return;
    }
  }
  errno = savedErrno;
  if ((gPreviousSigbus.sa_flags & SA_SIGINFO) && gPreviousSigbus.sa_sigaction) {
    gPreviousSigbus.sa_sigaction(sig, info, context);
    return;
  }
  if (gPreviousSigbus.sa_handler != SIG_DFL && gPreviousSigbus.sa_handler != SIG_IGN) {
    gPreviousSigbus.sa_handler(sig);
    return;
  }
  // The default action: a fault happens again when the handler returns, a sent signal is
  // raised again.
  ::signal(SIGBUS, SIG_DFL);
  if (info->si_code <= 0) ::raise(SIGBUS);
}

// The budget's hook before a job waits for memory: the pages of the files this thread
// mapped go back to the system (a header read, a decode's first rows), to be read again
// once the job goes on.
// Every page of the slot's mapping goes back; the bytes are read again when touched.
void GiveBackAll(MapSlot& slot, uintptr_t begin) {
  (void)::madvise(reinterpret_cast<void*>(begin), slot.end.load(std::memory_order_acquire) - begin, MADV_DONTNEED);
  slot.released.store(begin, std::memory_order_relaxed);
}

void GiveBackThisThreadsPages() {
  const uintptr_t self = ThreadKey();
  for (MapSlot& slot : gMapSlots) {
    const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    if (begin != 0 && slot.owner.load(std::memory_order_relaxed) == self) GiveBackAll(slot, begin);
  }
}

void InstallSigbusHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    budget_detail::SetBeforeWait(GiveBackThisThreadsPages);
    gPageSize = uintptr_t(::sysconf(_SC_PAGESIZE));
    struct sigaction act {};
    act.sa_sigaction = OnSigbus;
    act.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&act.sa_mask);
    ::sigaction(SIGBUS, &act, &gPreviousSigbus);
  });
}

// The slot now guarding [begin, begin + length), or -1 when the table is full.
int RegisterMapping(const void* begin, size_t length) {
  InstallSigbusHandler();
  for (int i = 0; i < kMapSlots; ++i) {
    MapSlot& slot = gMapSlots[i];
    bool expected = false;
    if (!slot.used.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) continue;
    slot.changed.store(false, std::memory_order_relaxed);
    slot.released.store(reinterpret_cast<uintptr_t>(begin), std::memory_order_relaxed);
    slot.owner.store(ThreadKey(), std::memory_order_relaxed);
    slot.end.store(reinterpret_cast<uintptr_t>(begin) + length, std::memory_order_release);
    slot.begin.store(reinterpret_cast<uintptr_t>(begin), std::memory_order_release);
    gMapped.fetch_add(1, std::memory_order_release);
    return i;
  }
  return -1;
}

void UnregisterMapping(int i) {
  MapSlot& slot = gMapSlots[i];
  slot.begin.store(0, std::memory_order_release);
  slot.end.store(0, std::memory_order_release);
  slot.used.store(false, std::memory_order_release);
  gMapped.fetch_sub(1, std::memory_order_release);
}

}  // namespace

Status ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, uint64_t maxBytes, FileStatus* status) {
  out.clear();
  int fd = -1;
  FileStatus st;
  const Status opened = OpenInput(path, maxBytes, status, fd, st);
  if (!opened.ok()) return opened;
  return ReadOpened(fd, st.size, out);
}

// --- InputFile ------------------------------------------------------------------------

InputFile::InputFile(InputFile&& other) noexcept { *this = std::move(other); }

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this == &other) return *this;
  Close();
  buffer_ = std::move(other.buffer_);
  charge_ = std::move(other.charge_);
  data_ = other.mapLength_ ? other.data_ : buffer_.data();
  size_ = other.size_;
  mapLength_ = other.mapLength_;
  slot_ = other.slot_;
  other.data_ = nullptr;
  other.size_ = other.mapLength_ = 0;
  other.slot_ = -1;
  return *this;
}

Status InputFile::Open(const std::string& path, uint64_t maxBytes, FileStatus* status, InputUse use) {
  Close();
  int fd = -1;
  FileStatus st;
  Status result = OpenInput(path, maxBytes, status, fd, st);
  if (!result.ok()) return result;
  if (st.size > kReadLimit && st.size <= SIZE_MAX) {
    void* map = ::mmap(nullptr, size_t(st.size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      const int slot = RegisterMapping(map, size_t(st.size));
      if (slot >= 0) {
        ::close(fd);
        (void)::madvise(map, size_t(st.size), use == InputUse::Header ? MADV_RANDOM : MADV_SEQUENTIAL);
        data_ = static_cast<const uint8_t*>(map);
        size_ = mapLength_ = size_t(st.size);
        slot_ = slot;
        return Status::Ok();
      }
      // Every guard in use: the file is read instead.
      ::munmap(map, size_t(st.size));
    }
  }
  // The bytes are held while the file is decoded: they count as the picture does.
  if (st.size >= kBudgetThreshold && !(result = ChargeWorkingMemory(st.size, charge_)).ok()) {
    ::close(fd);
    return result;
  }
  result = ReadOpened(fd, st.size, buffer_);
  if (!result.ok()) {
    Close();
    return result;
  }
  data_ = buffer_.data();
  size_ = buffer_.size();
  return result;
}

void InputFile::Close() {
  if (mapLength_) {
    UnregisterMapping(slot_);
    ::munmap(const_cast<uint8_t*>(data_), mapLength_);
  }
  buffer_ = {};
  charge_.Release();
  data_ = nullptr;
  size_ = mapLength_ = 0;
  slot_ = -1;
}

bool InputFile::changed() const {
  return slot_ >= 0 && gMapSlots[slot_].changed.load(std::memory_order_acquire);
}

void ReleaseConsumed(std::span<const uint8_t> data, size_t consumed) {
  // Given back in steps of this size, so that a row loop may call this for every band.
  constexpr uintptr_t kStep = uintptr_t(8) << 20;
  const uintptr_t at = reinterpret_cast<uintptr_t>(data.data());
  const uintptr_t upTo = (at + std::min(consumed, data.size())) & ~(gPageSize - 1);
  uintptr_t begin = 0;
  MapSlot* slot = SlotHolding(at, begin);
  if (!slot) return;
  // The bytes before the span (a container's header) are left alone.
  const uintptr_t from = std::max(slot->released.load(std::memory_order_relaxed), (at + gPageSize - 1) & ~(gPageSize - 1));
  if (upTo < from + kStep) return;
  // The mapping is private and read-only: a page given back is read from the file again
  // should the decoder come back to it.
  (void)::madvise(reinterpret_cast<void*>(from), upTo - from, MADV_DONTNEED);
  slot->released.store(upTo, std::memory_order_relaxed);
}

void GiveBackPages(std::span<const uint8_t> data) {
  uintptr_t begin = 0;
  if (MapSlot* slot = SlotHolding(reinterpret_cast<uintptr_t>(data.data()), begin)) GiveBackAll(*slot, begin);
}

Status InputFile::Verify(Status result) const {
  if (!changed()) return result;
  return Status::Fail(StatusCode::IoError, "The file changed while it was read");
}

namespace {

// --- temporary names ------------------------------------------------------------------

constexpr char kTempPrefix[] = ".tarnwell-";

// The first line of a small file (an id, a stat line); empty when it cannot be read.
std::string FirstLine(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[1024];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t r = ::read(fd, buf + got, sizeof buf - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  ::close(fd);
  std::string line(buf, got);
  line.resize(std::min(line.find('\n'), line.size()));
  return line;
}

std::string LinkText(const char* path) {
  char buf[256];
  const ssize_t n = ::readlink(path, buf, sizeof buf);
  return n > 0 && size_t(n) < sizeof buf ? std::string(buf, size_t(n)) : std::string();
}

bool ParseNumber(std::string_view text, uint64_t& value, int base = 10) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// Field 22 of a /proc/<pid>/stat line: the start time in clock ticks after boot. The
// command name (field 2) may hold spaces and parentheses, so fields count from the last ')'.
bool StartTimeOf(const std::string& statPath, uint64_t& start) {
  const std::string line = FirstLine(statPath.c_str());
  size_t at = line.rfind(')');
  if (at == std::string::npos) return false;
  for (int field = 2; field < 22; ++field) {
    at = line.find(' ', at + 1);
    if (at == std::string::npos) return false;
  }
  const size_t end = line.find(' ', at + 1);
  return ParseNumber(std::string_view(line).substr(at + 1, end == std::string::npos ? end : end - at - 1), start);
}

// The process that writes temporary files, as their names record it.
struct Maker {
  uint64_t key = 0;
  pid_t pid = 0;
  uint64_t start = 0;
  bool known = false;  // boot id, PID namespace and start time were all read
};

uint64_t Fnv1a(uint64_t h, std::string_view text) {
  for (const char c : text) h = (h ^ uint8_t(c)) * 0x100000001b3ull;
  return (h ^ 0xff) * 0x100000001b3ull;  // ends each part, so "ab"+"c" differs from "a"+"bc"
}

Maker ThisProcess() {
  Maker m;
  std::string machine = FirstLine("/etc/machine-id");
  if (machine.empty()) machine = FirstLine("/var/lib/dbus/machine-id");
  if (machine.empty()) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) machine = host;
  }
  const std::string boot = FirstLine("/proc/sys/kernel/random/boot_id");
  // "pid:[4026531836]": the namespace's inode.
  const std::string ns = LinkText("/proc/self/ns/pid");
  const size_t from = ns.find('['), to = ns.find(']');
  uint64_t nsInode = 0;
  const bool nsKnown = from != std::string::npos && to != std::string::npos && to > from &&
                       ParseNumber(std::string_view(ns).substr(from + 1, to - from - 1), nsInode);
  uint64_t h = Fnv1a(Fnv1a(Fnv1a(0xcbf29ce484222325ull, machine), boot), std::to_string(nsInode));
  // FNV-1a mixes its last bytes weakly; a final avalanche spreads every input bit.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  m.key = h;
  m.pid = ::getpid();
  m.known = !boot.empty() && nsKnown && StartTimeOf("/proc/self/stat", m.start);
  return m;
}

// Read once; a child forked after that reads its own.
Maker Self() {
  static const Maker first = ThisProcess();
  return first.pid == ::getpid() ? first : ThisProcess();
}

std::string NameOf(const Maker& m, std::string_view suffix) {
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(m.key));
  std::string name = kTempPrefix;
  name += key;
  name += '-';
  name += std::to_string(m.pid);
  name += '-';
  name += std::to_string(m.start);
  name += '-';
  name += suffix;
  return name;
}

constexpr char kSuffixChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kSuffixLength = 6;

// The maker recorded in a name of exactly TemporaryFileName()'s form.
bool ParseTemporaryName(std::string_view name, Maker& m) {
  const std::string_view prefix = kTempPrefix;
  if (name.substr(0, prefix.size()) != prefix) return false;
  std::string_view fields[4];
  std::string_view rest = name.substr(prefix.size());
  for (int i = 0; i < 3; ++i) {
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return false;
    fields[i] = rest.substr(0, dash);
    rest = rest.substr(dash + 1);
  }
  fields[3] = rest;
  uint64_t pid = 0;
  if (fields[0].size() != 16 || !ParseNumber(fields[0], m.key, 16) || !ParseNumber(fields[1], pid) ||
      !ParseNumber(fields[2], m.start) || pid == 0 || pid > uint64_t(INT_MAX) || fields[3].size() != kSuffixLength ||
      fields[3].find_first_not_of(kSuffixChars) != std::string_view::npos)
    return false;
  m.pid = pid_t(pid);
  // Only the one spelling this process would write: no capitals in the key, no leading zeros.
  return NameOf(m, fields[3]) == name;
}

// Whether the process that made a leftover is gone for certain. procIsOurs: /proc shows
// this process's PID namespace, so /proc/<pid> is the process kill() reaches.
bool MakerIsGone(const Maker& m, bool procIsOurs) {
  if (::kill(m.pid, 0) != 0 && errno == ESRCH) return true;
  if (!procIsOurs) return false;
  uint64_t start = 0;
  if (StartTimeOf("/proc/" + std::to_string(m.pid) + "/stat", start)) return start != m.start;
  return ::kill(m.pid, 0) != 0 && errno == ESRCH;  // it ended between the two looks
}

int CreateTemporary(const std::string& dir, std::string& tmp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = dir + "/" + TemporaryFileName();
    // Mode 0666, so that the umask applies as for any new file.
    const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// --- writing --------------------------------------------------------------------------

Status Fail(const char* what) { return Status::Fail(StatusCode::IoError, ErrnoText(what)); }
Status Taken() { return Status::Fail(StatusCode::Exists, "File exists"); }
Status NotRegular() { return Status::Fail(StatusCode::IoError, "Not a regular file"); }

bool Replaceable(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode); }

// An entry that appeared under the name since it was first looked at, and that no write
// may replace.
bool NowUnreplaceable(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !Replaceable(st);
}

// Gives an anonymous file (O_TMPFILE) its name: directly when the name is free, else
// under a temporary name renamed over the old entry.
Status LinkAnonymous(int fd, const std::string& dir, const std::string& path, bool replacing, Replace replace) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (!replacing) {
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return Status::Ok();
    if (errno != EEXIST) return Fail("Can't create file");
    if (replace == Replace::Never) return Taken();
    // The name was taken while the data was written: replaced as any other, if it may be.
    if (NowUnreplaceable(path)) return NotRegular();
    if (::fsync(fd) != 0) return Fail("Can't write file");
  }
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = dir + "/" + TemporaryFileName();
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    if (errno != EEXIST || attempt == 100) return Fail("Can't create file");
  }
  if (NowUnreplaceable(path)) {
    ::unlink(tmp.c_str());
    return NotRegular();
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const Status failed = Fail("Can't replace file");
    ::unlink(tmp.c_str());
    return failed;
  }
  return Status::Ok();
}

bool NoHardLinks(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP || error == EMLINK; }

// Gives the complete temporary file tmp the name path only if no entry has it, in a step
// that itself fails when the name is taken. On success tmp is gone; on failure the caller
// removes it.
Status ClaimName(const std::string& tmp, const std::string& path, detail::NameClaim from) {
  using detail::NameClaim;
  if (from == NameClaim::HardLink) {
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return Status::Ok();
    }
    if (errno == EEXIST) return Taken();
    if (!NoHardLinks(errno)) return Fail("Can't create file");
    from = NameClaim::RenameNoReplace;
  }
  if (from == NameClaim::RenameNoReplace) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return Status::Ok();
    if (errno == EEXIST) return Taken();
    if (errno != EINVAL && errno != ENOSYS) return Fail("Can't create file");
  }
  // The name is taken by an empty file of ours, which the rename then replaces.
  const int claim = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (claim < 0) return errno == EEXIST ? Taken() : Fail("Can't create file");
  struct stat mine {};
  const bool identified = ::fstat(claim, &mine) == 0;
  ::close(claim);
  if (::rename(tmp.c_str(), path.c_str()) == 0) return Status::Ok();
  const Status failed = Fail("Can't create file");
  // Only the empty file claimed here goes, not one someone put there since.
  struct stat now {};
  if (identified && ::lstat(path.c_str(), &now) == 0 && now.st_dev == mine.st_dev && now.st_ino == mine.st_ino)
    ::unlink(path.c_str());
  return failed;
}

// The folder and the last name of a path.
void SplitPath(const std::string& path, std::string& dir, std::string& base) {
  const size_t slash = path.find_last_of('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  base = slash == std::string::npos ? path : path.substr(slash + 1);
}

Status WriteAtomic(const std::string& path, const FileProducer& produce, Replace replace, bool anonymous,
                   detail::NameClaim claim) {
  std::string dir, base;
  SplitPath(path, dir, base);
  if (base.empty()) return Status::Fail(StatusCode::IoError, "Invalid file name");
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists && replace == Replace::Never) return Taken();
  if (exists && !Replaceable(st)) return NotRegular();
  PendingFile file;
  Status result = file.Open(path, anonymous);
  if (!result.ok()) return result;
  result = produce(file.Sink());
  if (result.ok()) result = file.Sink().status();
  if (!result.ok()) return result;
  return file.Commit(path, replace, claim);
}

Status WriteSpan(const std::string& path, std::span<const uint8_t> data, Replace replace, bool anonymous,
                 detail::NameClaim claim) {
  return WriteAtomic(
      path,
      [&](ByteSink& out) {
        out.Write(data);
        return out.status();
      },
      replace, anonymous, claim);
}

// Writes to a stream whose reader may go away: that fails the write with EPIPE instead of
// ending the process by SIGPIPE. Only this thread's signal mask changes, and only meanwhile.
bool WriteStream(int fd, std::span<const uint8_t> data) {
  sigset_t sigpipe, old, pending;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigpipe, &old);
  const bool wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  const bool ok = WriteAll(fd, data.data(), data.size());
  const int error = errno;
  if (!ok && error == EPIPE && !wasPending) {
    // The SIGPIPE this write raised is taken off again before the mask is restored.
    const timespec now{0, 0};
    while (sigtimedwait(&sigpipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return ok;
}

// Opens a stream or a file written in place, checks it is still of the kind looked at,
// and writes.
Status WriteInPlace(const std::string& path, std::span<const uint8_t> data, int flags, mode_t kind) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | flags);
  if (fd < 0) return Fail("Can't open file");
  struct stat st {};
  Status result;
  if (::fstat(fd, &st) != 0)
    result = Fail("Can't read the file's status");
  else if ((st.st_mode & S_IFMT) != kind)
    result = Status::Fail(StatusCode::IoError, "File changed while opening");
  else if (!WriteStream(fd, data))
    result = Fail("Can't write file");
  if (::close(fd) != 0 && result.ok()) result = Fail("Can't write file");
  return result;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::string TemporaryFileName() {
  thread_local std::mt19937_64 rng{std::random_device{}() ^ uint64_t(::getpid()) << 32 ^
                                   uint64_t(reinterpret_cast<uintptr_t>(&rng))};
  char suffix[kSuffixLength];
  for (char& c : suffix) c = kSuffixChars[rng() % (sizeof kSuffixChars - 1)];
  return NameOf(Self(), std::string_view(suffix, kSuffixLength));
}

Status WriteFileAtomic(const std::string& path, std::span<const uint8_t> data, Replace replace) {
  return WriteSpan(path, data, replace, true, detail::NameClaim::HardLink);
}

Status WriteFileAtomic(const std::string& path, const FileProducer& produce, Replace replace) {
  return WriteAtomic(path, produce, replace, true, detail::NameClaim::HardLink);
}

namespace detail {
Status WriteFileAtomicNamed(const std::string& path, std::span<const uint8_t> data, Replace replace, NameClaim claim) {
  return WriteSpan(path, data, replace, false, claim);
}
}  // namespace detail

// --- a file written before it has its name ----------------------------------------------

Status PendingFile::Open(const std::string& path, bool anonymous) {
  Discard();
  std::string base;
  SplitPath(path, dir_, base);
  // First an anonymous file: it has no name until it is complete, so a run killed while
  // writing leaves nothing behind. File systems without O_TMPFILE take the named way.
  fd_ = anonymous ? ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666) : -1;
  if (fd_ < 0) {
    fd_ = CreateTemporary(dir_, tmp_);
    if (fd_ < 0) {
      const Status failed = Fail("Can't create file");
      tmp_.clear();
      return failed;
    }
  }
  sink_ = std::make_unique<FileSink>(fd_);
  return Status::Ok();
}

void PendingFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  fd_ = -1;
  tmp_.clear();
  sink_.reset();
}

Status PendingFile::Commit(const std::string& path, Replace replace) {
  return Commit(path, replace, detail::NameClaim::HardLink);
}

Status PendingFile::Commit(const std::string& path, Replace replace, detail::NameClaim claim) {
  if (!IsOpen()) return Status::Fail(StatusCode::Internal, "No file to name");
  if (fd_ >= 0 && !sink_->Flush()) return sink_->status();
  std::string dir, base;
  SplitPath(path, dir, base);
  if (base.empty()) return Status::Fail(StatusCode::IoError, "Invalid file name");
  if (dir != dir_) return CopyTo(path, replace, claim);
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists && replace == Replace::Never) return Taken();
  if (exists && !Replaceable(st)) return NotRegular();
  // A replaced file keeps its mode; through a link, the new file takes the mode of the
  // file the link names. On failure the new one keeps the umask's, still usable.
  struct stat target {};
  const bool keepMode =
      exists && (S_ISREG(st.st_mode) || (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)));
  const mode_t mode = (S_ISREG(st.st_mode) ? st.st_mode : target.st_mode) & 07777;
  if (keepMode) (void)(fd_ >= 0 ? ::fchmod(fd_, mode) : ::chmod(tmp_.c_str(), mode));
  // Flushed when an existing entry is to be replaced: that rename is what could otherwise
  // leave neither the old nor the new contents after a crash.
  if (exists && fd_ >= 0 && ::fsync(fd_) != 0) return Fail("Can't write file");

  if (tmp_.empty()) {
    Status result = LinkAnonymous(fd_, dir_, path, exists, replace);
    if (result.code == StatusCode::Exists) return result;
    if (::close(fd_) != 0 && result.ok()) result = Fail("Can't write file");
    fd_ = -1;
    Discard();
    return result;
  }
  if (fd_ >= 0) {
    const int fd = fd_;
    fd_ = -1;
    sink_.reset();
    if (::close(fd) != 0) {
      const Status failed = Fail("Can't write file");
      Discard();
      return failed;
    }
  }
  Status result;
  if (replace == Replace::Never) {
    result = ClaimName(tmp_, path, claim);
    if (result.ok()) tmp_.clear();  // the temporary name is gone or is now the file's
  } else if (NowUnreplaceable(path)) {
    result = NotRegular();
  } else if (::rename(tmp_.c_str(), path.c_str()) != 0) {
    result = Fail("Can't replace file");
  } else {
    tmp_.clear();
  }
  if (result.code != StatusCode::Exists) Discard();
  return result;
}

Status PendingFile::CopyTo(const std::string& path, Replace replace, detail::NameClaim claim) {
  const int from = fd_ >= 0 ? ::dup(fd_) : ::open(tmp_.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return Fail("Can't read file");
  std::vector<uint8_t> chunk(FileSink::kBufferBytes);
  Status result = WriteAtomic(
      path,
      [&](ByteSink& out) {
        for (off_t at = 0;;) {
          const ssize_t got = ::pread(from, chunk.data(), chunk.size(), at);
          if (got < 0 && errno == EINTR) continue;
          if (got < 0) return Fail("Can't read file");
          if (got == 0 || !out.Write(chunk.data(), size_t(got))) return out.status();
          at += got;
        }
      },
      replace, tmp_.empty(), claim);
  ::close(from);
  if (result.code != StatusCode::Exists) Discard();
  return result;
}

Status WriteFileLikeRedirection(const std::string& path, std::span<const uint8_t> data) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    const mode_t kind = st.st_mode & S_IFMT;
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return WriteInPlace(path, data, 0, kind);
    if (S_ISSOCK(st.st_mode)) return Status::Fail(StatusCode::IoError, "Can't write to a socket");
    if (S_ISDIR(st.st_mode)) return Status::Fail(StatusCode::IoError, "Is a folder");
    if (!S_ISREG(st.st_mode)) return NotRegular();
    // A file the process already writes through a name of the system's (its redirected
    // standard output): appended to, never swapped for another.
    if (path.starts_with("/dev/") || path.starts_with("/proc/")) return WriteInPlace(path, data, O_APPEND, kind);
  } else if (errno == ELOOP) {
    return Status::Fail(StatusCode::IoError, "Too many levels of symbolic links");
  } else if (errno != ENOENT) {
    return Fail("Can't open file");
  }
  // The links of the last name stay; the file they lead to, existing or not, is written.
  std::string target = path;
  for (int links = 0;; ++links) {
    struct stat entry {};
    if (::lstat(target.c_str(), &entry) != 0) {
      if (errno == ENOENT) break;
      return Fail("Can't open file");
    }
    if (!S_ISLNK(entry.st_mode)) break;
    if (links == 40) return Status::Fail(StatusCode::IoError, "Too many levels of symbolic links");
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(target.c_str(), buf, sizeof buf);
    if (n < 0) return Fail("Can't read link");
    if (n == 0 || size_t(n) == sizeof buf) return Status::Fail(StatusCode::IoError, "Can't read link");
    const std::string text(buf, size_t(n));
    target = text.front() == '/' ? text : FolderOf(target) + text;
  }
  return WriteFileAtomic(target, data);
}

int RemoveStaleTemporaries(const std::string& dir) {
  const Maker self = Self();
  if (!self.known) return 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  const bool procIsOurs = LinkText("/proc/self") == std::to_string(self.pid);
  const uid_t user = ::geteuid();
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    Maker maker;
    if (!ParseTemporaryName(e->d_name, maker) || maker.key != self.key) continue;
    if (maker.pid == self.pid && maker.start == self.start) continue;  // being written now
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != user)
      continue;
    if (MakerIsGone(maker, procIsOurs) && ::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace kit
