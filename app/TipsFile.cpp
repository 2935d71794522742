#include "app/TipsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

bool TipsFile::Open(const std::string& path) {
  file_.reset();
  openError_.clear();
  // Opened without waiting, so that a FIFO in the file's place cannot stall the caller;
  // only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    openError_ = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    openError_ = S_ISDIR(st.st_mode) ? "a folder, not a file" : "not a regular file";
    ::close(fd);
    return false;
  }
  file_.reset(fdopen(fd, "rb"));
  if (!file_) {
    openError_ = std::strerror(errno);
    ::close(fd);
  }
  return IsOpen();
}

bool TipsFile::Seek(int64_t offset) {
  if (!file_ || offset < 0) return false;
  return fseeko(file_.get(), static_cast<off_t>(offset), SEEK_SET) == 0;
}

int64_t TipsFile::Tell() const {
  if (!file_) return -1;
  return static_cast<int64_t>(ftello(file_.get()));
}

bool TipsFile::ReadUnit(std::string& unit) {
  unit.clear();
  std::FILE* f = file_.get();
  const bool atTop = ftello(f) == 0;
  int chars = 0;
  int c;
  while ((c = std::getc(f)) != EOF) {
    const bool startsChar = (c & 0xC0) != 0x80;
    if (startsChar && chars == kMaxUnit) {
      // The unit is full; this character starts the next one.
      std::ungetc(c, f);
      break;
    }
    if (startsChar) ++chars;
    unit.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  // A byte-order mark at the top of the file is not part of the first tip.
  if (atTop && unit.compare(0, 3, "\xEF\xBB\xBF") == 0) unit.erase(0, 3);
  return !unit.empty() || c != EOF;
}

TipsFile::Found TipsFile::Next(std::string& tip) {
  tip.clear();
  if (!file_) return Found::NoTip;
  bool wrapped = false;
  std::string unit;
  for (;;) {
    if (!ReadUnit(unit)) {
      // End of the file: once back to the top; a second end means there is no tip.
      if (wrapped) return Found::NoTip;
      if (std::fseek(file_.get(), 0, SEEK_SET) != 0) return Found::SeekFailed;
      wrapped = true;
      continue;
    }
    while (!unit.empty() && (unit.back() == '\n' || unit.back() == '\r')) unit.pop_back();
    if (unit.empty() || unit[0] == ' ' || unit[0] == '\t' || unit[0] == ';') continue;
    tip = std::move(unit);
    return Found::Tip;
  }
}

std::string TipsFile::TimeStamp(const std::string& path) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_BTIME, &sx) != 0) return {};
  int64_t seconds = sx.stx_mtime.tv_sec;
  if ((sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec > seconds) seconds = sx.stx_btime.tv_sec;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local {};
  if (!localtime_r(&t, &local)) return {};
  // English names whatever the locale, as ctime writes them; the day is padded with a
  // blank.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 || local.tm_mon > 11) return {};
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", kDays[local.tm_wday],
                              kMonths[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min,
                              local.tm_sec, local.tm_year + 1900);
  if (n <= 0 || n >= int(sizeof text)) return {};
  std::string stamp(text, size_t(n));
  while (!stamp.empty() && (stamp.back() == ' ' || stamp.back() == '\t' || stamp.back() == '\n'))
    stamp.pop_back();
  return stamp;
}
