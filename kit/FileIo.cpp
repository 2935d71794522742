#include "kit/FileIo.h"

#include "kit/KitImage.h"

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

Status ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, uint64_t maxBytes, FileStatus* status) {
  out.clear();
  if (status) *status = {};
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // The common reasons in plain words; the rest with the system's text.
    if (errno == ENOENT || errno == ENOTDIR) return Status::Fail(StatusCode::IoError, "File not found");
    if (errno == EACCES || errno == EPERM) return Status::Fail(StatusCode::IoError, "No permission to read the file");
    return Status::Fail(StatusCode::IoError, ErrnoText("Can't open file"));
  }
  FileStatus st;
  if (!StatusOf(fd, st)) {
    const Status failed = Status::Fail(StatusCode::IoError, ErrnoText("Can't read the file's status"));
    ::close(fd);
    return failed;
  }
  st.known = true;
  if (status) *status = st;
  if (!st.regular) {
    ::close(fd);
    return Status::Fail(StatusCode::IoError, "Not a regular file");
  }
  if (st.size > maxBytes) {
    ::close(fd);
    return Status::Fail(StatusCode::TooLarge, "File too large (over " + std::to_string(maxBytes >> 20) + " MiB)");
  }
  try {
    out.resize(size_t(st.size));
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
  out.resize(got);  // a file that shrank while read is taken as it was read
  return Status::Ok();
}

namespace {

// A temporary name beside the destination: "." + name + "." + six random characters, or
// ".tarnwell." + six when the name is too long to take eight bytes more (a file system
// allows 255 bytes a name); created exclusively with mode 0666 so that the umask applies
// as for any new file.
constexpr char kTempPrefix[] = ".tarnwell-";

// ".tarnwell-<pid>-<6 random>": short whatever the output's name, and naming the process,
// so that a later run can tell a leftover of a killed run from a file being written.
std::string TemporaryName(const std::string& dir) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}() ^ uint64_t(::getpid()) << 32 ^
                                   uint64_t(reinterpret_cast<uintptr_t>(&rng))};
  std::string suffix(6, 'x');
  for (char& c : suffix) c = kChars[rng() % (sizeof kChars - 1)];
  return dir + "/" + kTempPrefix + std::to_string(::getpid()) + "-" + suffix;
}

int CreateTemporary(const std::string& dir, std::string& tmp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = TemporaryName(dir);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Writes, and flushes when an existing file is to be replaced: that rename is what could
// otherwise leave neither the old nor the new contents after a crash.
bool WriteContents(int fd, std::span<const uint8_t> data, bool replacing, std::string& error) {
  if (!WriteAll(fd, data.data(), data.size()) || (replacing && ::fsync(fd) != 0)) {
    error = ErrnoText("Can't write file");
    return false;
  }
  return true;
}

// Gives an anonymous file (O_TMPFILE) its name: directly when the name is free, else
// under a temporary name renamed over the old file.
bool LinkAnonymous(int fd, const std::string& dir, const std::string& path, bool replacing, std::string& error) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (!replacing && ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (!replacing && errno != EEXIST) {
    error = ErrnoText("Can't create file");
    return false;
  }
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = TemporaryName(dir);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    if (errno != EEXIST || attempt == 100) {
      error = ErrnoText("Can't create file");
      return false;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    error = ErrnoText("Can't replace file");
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::span<const uint8_t> data) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return Status::Fail(StatusCode::IoError, "Invalid file name");
  struct stat st{};
  const bool replacing = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  std::string error;

  // First an anonymous file: it has no name until it is complete, so a run killed while
  // writing leaves nothing behind. File systems without O_TMPFILE take the named way.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    // A replaced file keeps its mode; on failure the new one keeps the umask's, still usable.
    if (replacing) (void)::fchmod(fd, st.st_mode & 07777);
    bool ok = WriteContents(fd, data, replacing, error) && LinkAnonymous(fd, dir, path, replacing, error);
    if (::close(fd) != 0 && ok) {
      error = ErrnoText("Can't write file");
      ok = false;
    }
    return ok ? Status::Ok() : Status::Fail(StatusCode::IoError, error);
  }

  std::string tmp;
  fd = CreateTemporary(dir, tmp);
  if (fd < 0) return Status::Fail(StatusCode::IoError, ErrnoText("Can't create file"));
  if (replacing) (void)::fchmod(fd, st.st_mode & 07777);
  bool ok = WriteContents(fd, data, replacing, error);
  if (::close(fd) != 0 && ok) {
    error = ErrnoText("Can't write file");
    ok = false;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    error = ErrnoText("Can't replace file");
    ok = false;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return Status::Fail(StatusCode::IoError, error);
  }
  return Status::Ok();
}

int RemoveStaleTemporaries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  const std::string prefix = kTempPrefix;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t dash = name.find('-', prefix.size());
    if (dash == std::string::npos || dash == prefix.size() || name.size() != dash + 7) continue;
    const std::string digits = name.substr(prefix.size(), dash - prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    const pid_t pid = pid_t(std::stol(digits));
    // Only a writer that is gone: a live process (ours, another run, or a stranger that
    // reuses the number) keeps its files.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d), name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace kit
