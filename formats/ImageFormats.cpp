#include "formats/ImageFormats.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/KitImage.h"
#include "kit/Probe.h"
#include "kit/codecs/Codec.h"

namespace {
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}
// True when the space-separated list names ext.
bool ExtensionListHas(std::string_view list, std::string_view ext) {
  while (!list.empty()) {
    const size_t space = list.find(' ');
    if (list.substr(0, space) == ext) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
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
  // Other extensions of a target's format (jpeg, tiff, pbm ...) name the same row.
  for (const kit::Codec* codec : kit::Codecs()) {
    if (!ExtensionListHas(codec->extensions, want)) continue;
    for (size_t i = 0; i < kTargetFormats.size(); ++i)
      if (kTargetFormats[i].type == codec->type) return int(i);
  }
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

struct FileFacts {
  int64_t size = 0;
  int64_t created = 0;
  bool regular = false;
};

// Size, kind and creation time of an open file: the birth time where the file system
// keeps one, else the change time.
bool FileStatus(int fd, FileFacts& facts) {
#ifdef STATX_BTIME
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_BTIME | STATX_CTIME, &sx) == 0) {
    facts.size = int64_t(sx.stx_size);
    facts.created = (sx.stx_mask & STATX_BTIME) ? int64_t(sx.stx_btime.tv_sec) : int64_t(sx.stx_ctime.tv_sec);
    facts.regular = S_ISREG(sx.stx_mode);
    return true;
  }
  if (errno != ENOSYS && errno != EINVAL) return false;
#endif
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  facts.size = int64_t(st.st_size);
  facts.created = int64_t(st.st_ctime);
  facts.regular = S_ISREG(st.st_mode);
  return true;
}

}  // namespace

bool ReadImageFileInfo(const std::string& path, ImageFileInfo* info) {
  HeaderFacts header;
  return ReadImageFileInfo(path, info, header);
}

bool ReadImageFileInfo(const std::string& path, ImageFileInfo* info, HeaderFacts& header) {
  header = {};
  if (!info) return false;
  // The status comes first, non-blocking, so that a FIFO or device named like an image
  // is never opened for reading by the load and cannot stall the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  FileFacts facts;
  const bool ok = fd >= 0 && FileStatus(fd, facts);
  if (fd >= 0) ::close(fd);

  // Header facts only: no pixel is decoded. A file whose header is sound shows its facts
  // even when its pixels are damaged; one that cannot be probed shows zeros.
  header.read = facts.regular && kit::ProbeFile(path, ImageTypeFromPath(path), header.info).ok();
  if (!header.read) header.info = {};
  info->width = int(header.info.width);
  info->height = int(header.info.height);
  info->bitsPerPixel = uint8_t(header.info.bpp);
  if (!ok) return false;
  info->fileSize = facts.size;
  info->created = facts.created;
  info->createdText = CtimeText(facts.created);
  info->valid = 1;
  return true;
}
