#include "formats/ImageFormats.h"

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
