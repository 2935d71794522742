#include "formats/ImageFormats.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/KitImage.h"

namespace {
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}
}  // namespace

int ImageTypeFromPath(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return kTypeUnknown;
  const std::string ext = Lower(path.substr(dot + 1));
  if (ext.empty()) return kTypeUnknown;
  if (ext == "bmp") return kTypeBmp;
  if (ext == "jpg" || ext == "jpeg") return kTypeJpeg;
  if (ext == "gif") return kTypeGif;
  if (ext == "png") return kTypePng;
  if (ext == "ico") return kTypeIco;
  if (ext == "tiff" || ext == "tif") return kTypeTiff;
  if (ext == "tga") return kTypeTga;
  if (ext == "pcx") return kTypePcx;
  if (ext == "wbmp") return kTypeWbmp;
  if (ext == "wmf" || ext == "emf") return kTypeWmf;
  return kTypeUnknown;
}

int TargetFormatIndexFromExtension(std::string_view ext) {
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  const std::string want = Lower(ext);
  for (size_t i = 0; i < kTargetFormats.size(); ++i)
    if (kTargetFormats[i].extension.substr(1) == want) return int(i);
  // Common spellings of the same targets.
  if (want == "jpeg") return 1;
  if (want == "tiff") return 4;
  return -1;
}

int BrowsableKindFromPath(std::string_view path) {
  const size_t dot = path.rfind('.');
  // A name without a dot yields the whole name, which never matches.
  const std::string ext = Lower(dot == std::string_view::npos ? path : path.substr(dot));
  if (ext == ".bmp") return kBrowsableBmp;
  if (ext == ".jpg" || ext == ".jpeg") return kBrowsableJpeg;
  if (ext == ".gif") return kBrowsableGif;
  if (ext == ".tif" || ext == ".tiff") return kBrowsableTiff;
  if (ext == ".pcx") return kBrowsablePcx;
  if (ext == ".wmf") return kBrowsableWmf;
  return kBrowsableNone;
}

std::string CtimeText(int64_t seconds) {
  const time_t t = time_t(seconds);
  char buf[64];
  // ctime_r needs 26 bytes; it fails for years it cannot print in four digits.
  if (!ctime_r(&t, buf)) return {};
  return buf;
}

namespace {

// Size and creation time of an open file: the birth time where the file system keeps
// one, else the change time.
bool FileStatus(int fd, int64_t& size, int64_t& created) {
#ifdef STATX_BTIME
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_SIZE | STATX_BTIME | STATX_CTIME, &sx) == 0) {
    size = int64_t(sx.stx_size);
    created = (sx.stx_mask & STATX_BTIME) ? int64_t(sx.stx_btime.tv_sec) : int64_t(sx.stx_ctime.tv_sec);
    return true;
  }
  if (errno != ENOSYS && errno != EINVAL) return false;
#endif
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  size = int64_t(st.st_size);
  created = int64_t(st.st_ctime);
  return true;
}

}  // namespace

bool ReadImageFileInfo(const std::string& path, ImageFileInfo* info) {
  if (!info) return false;
  {
    CKitImage image;
    image.Load(path, ImageTypeFromPath(path));  // a failed load leaves zero facts
    info->width = int(image.GetWidth());
    info->height = int(image.GetHeight());
    info->bitsPerPixel = uint8_t(image.GetBpp());
  }
  // Non-blocking, so that a FIFO named like an image cannot stall the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int64_t size = 0, created = 0;
  const bool ok = FileStatus(fd, size, created);
  ::close(fd);
  if (!ok) return false;
  info->fileSize = size;
  info->created = created;
  info->createdText = CtimeText(created);
  info->valid = 1;
  return true;
}
