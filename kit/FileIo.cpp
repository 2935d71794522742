#include "kit/FileIo.h"

#include <cerrno>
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
}  // namespace

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = ErrnoText("Can't open file");
    return false;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "Not a regular file";
    ::close(fd);
    return false;
  }
  try {
    out.resize(size_t(st.st_size));
  } catch (...) {
    error = "File too large";
    ::close(fd);
    return false;
  }
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  ::close(fd);
  out.resize(got);  // a file that shrank while read is taken as it was read
  return true;
}

bool WriteFileAtomic(const std::string& path, const std::vector<uint8_t>& data, std::string& error) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) {
    error = "Invalid file name";
    return false;
  }
  std::string tmpl = dir + "/." + base + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) {
    error = ErrnoText("Can't create file");
    return false;
  }
  const std::string tmp(buf.data());
  // mkstemp makes the file 0600; give it what a plain create would have given.
  mode_t mask = ::umask(0);
  ::umask(mask);
  mode_t mode = 0666 & ~mask;
  struct stat st{};
  const bool replacing = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (replacing) mode = st.st_mode & 07777;
  (void)::fchmod(fd, mode);  // on failure the file stays private, which is still usable
  bool ok = WriteAll(fd, data.data(), data.size());
  if (!ok) error = ErrnoText("Can't write file");
  // Only a replaced file needs its data on disk before the rename: that rename is what
  // could otherwise leave neither the old nor the new contents after a crash.
  if (ok && replacing && ::fsync(fd) != 0) {
    error = ErrnoText("Can't write file");
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    error = ErrnoText("Can't write file");
    ok = false;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    error = ErrnoText("Can't replace file");
    ok = false;
  }
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace kit
