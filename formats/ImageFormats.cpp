#include "formats/ImageFormats.h"

#include <ctime>

#include "kit/FileIo.h"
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
  if (ext == "webp") return kTypeWebp;
  if (ext == "avif") return kTypeAvif;
  if (ext == "heic" || ext == "heif") return kTypeHeic;
  if (ext == "jxl") return kTypeJxl;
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

int BrowsableKindFromPath(std::string_view path, bool allKinds) {
  const size_t dot = path.rfind('.');
  // A name without a dot yields the whole name, which never matches.
  const std::string ext = Lower(dot == std::string_view::npos ? path : path.substr(dot));
  if (ext == ".bmp") return kBrowsableBmp;
  if (ext == ".jpg" || ext == ".jpeg") return kBrowsableJpeg;
  if (ext == ".gif") return kBrowsableGif;
  if (ext == ".tif" || ext == ".tiff") return kBrowsableTiff;
  if (ext == ".pcx") return kBrowsablePcx;
  if (ext == ".wmf") return kBrowsableWmf;
  if (!allKinds || dot == std::string_view::npos || ext.size() < 2) return kBrowsableNone;
  for (const kit::Codec* codec : kit::Codecs())
    if (ExtensionListHas(codec->extensions, std::string_view(ext).substr(1))) return kBrowsableOther;
  return kBrowsableNone;
}

std::string CtimeText(int64_t seconds) {
  const time_t t = time_t(seconds);
  char buf[64];
  // ctime_r needs 26 bytes; it fails for years it cannot print in four digits.
  if (!ctime_r(&t, buf)) return {};
  return buf;
}

bool SetStatusFacts(const kit::FileStatus& status, ImageFileInfo& info) {
  if (!status.known) return false;
  info.fileSize = int64_t(status.size);
  info.created = status.created;
  info.createdText = CtimeText(status.created);
  info.valid = 1;
  return true;
}

void SetHeaderFacts(const kit::ImageInfo& header, ImageFileInfo& info) {
  info.width = int(header.width);
  info.height = int(header.height);
  info.bitsPerPixel = uint8_t(header.bpp);
}

bool ReadImageFileInfo(const std::string& path, ImageFileInfo* info) {
  HeaderFacts header;
  return ReadImageFileInfo(path, info, header);
}

bool ReadImageFileInfo(const std::string& path, ImageFileInfo* info, HeaderFacts& header) {
  header = {};
  if (!info) return false;
  // One open gives the status and the bytes; a FIFO or device named like an image is
  // never read, so it cannot stall the caller. Header facts only: no pixel is decoded. A
  // file whose header is sound shows its facts even when its pixels are damaged; one that
  // cannot be read or probed shows zeros.
  kit::InputFile file;
  kit::FileStatus status;
  header.read = file.Open(path, kit::MaxFileBytes(0), &status, kit::InputUse::Header).ok() &&
                file.Verify(kit::ProbeData(file.bytes(), ImageTypeFromPath(path), header.info)).ok();
  if (!header.read) header.info = {};
  SetHeaderFacts(header.info, *info);
  return SetStatusFacts(status, *info);
}
