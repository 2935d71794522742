/*
 * Holds the rows of the conversion list, filters the paths to be added and builds each row from a
 * file's header. An add passes its candidates through NewPaths, reads each file with
 * ReadConversionRow and hands the row to RowInfoTable::Append. The table keeps a vector for order
 * and a set for lookup, and the two must change together.
 */
#include "conversion/ConversionRows.h"

#include <algorithm>
#include <system_error>

#include "formats/PathStyle.h"
#include "kit/codecs/Codec.h"

namespace conversion {

bool RowInfoTable::Contains(std::string_view path) const { return paths_.count(std::string(path)) != 0; }

bool RowInfoTable::Append(ConversionRow row) {
  // The set insert doubles as the duplicate test, and it copies the path before the row is moved
  // away below.
  if (!paths_.insert(row.info.path).second) return false;
  rows_.push_back(std::move(row));
  return true;
}

void RowInfoTable::RemoveRange(size_t first, size_t count) {
  if (first >= rows_.size()) return;
  const size_t last = std::min(rows_.size(), first + count);
  // The paths are erased first, while the rows still hold them; a path left behind would block
  // that file from being added again.
  for (size_t i = first; i < last; ++i) paths_.erase(rows_[i].info.path);
  rows_.erase(rows_.begin() + std::ptrdiff_t(first), rows_.begin() + std::ptrdiff_t(last));
}

std::vector<std::string> RowInfoTable::Paths() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const ConversionRow& row : rows_) out.push_back(row.info.path);
  return out;
}

std::vector<std::string> NewPaths(const std::vector<std::string>& candidates, const RowInfoTable& table,
                                  const std::unordered_set<std::string>& pending) {
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  // The insert into taken comes last, so it runs only for paths that pass the other tests; its
  // result drops repeats among the candidates. For a, b, a with b pending, only a is returned,
  // once.
  for (const std::string& path : candidates)
    if (!table.Contains(path) && !pending.count(path) && taken.insert(path).second) out.push_back(path);
  return out;
}

std::optional<ConversionRow> ReadConversionRow(const std::string& path) {
  ConversionRow row;
  HeaderFacts header;
  ReadImageFileInfo(path, &row.info, header);
  const kit::Codec* codec = kit::CodecForType(ImageTypeFromPath(path));
  // Only formats whose frames are listed depend on the header; for others a failed read still
  // gives a row with one frame.
  if (codec && codec->Has(kit::kFramesListed)) {
    if (!header.read) return std::nullopt;
    // A header that reports zero frames still counts as one.
    row.frames = std::max(1, header.info.frames);
    row.moreFrames = header.info.moreFrames;
  }
  row.info.path = path;
  row.info.name = RowName(path);
  return row;
}

std::string RowName(std::string_view path) {
  if (path.find('/') == std::string_view::npos) return "Unknow";
  return std::string(FileNamePart(PathStyle{}, path));
}

std::string InfoTipText(const ImageFileInfo& info) {
  return "FileName:\t" + info.name + "\nWidth:\t\t" + std::to_string(info.width) + " Pixels\nHeight:\t\t" +
         std::to_string(info.height) + " Pixels\nDate-Time:\t" + info.createdText + "\nFileSize:\t" +
         std::to_string(info.fileSize) + " Bytes\n";
}

namespace {

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The extensions (lower case, without "*.") that the filter's entries name, "All Files"
// left out.
const std::unordered_set<std::string>& FilterExtensions() {
  static const std::unordered_set<std::string> exts = [] {
    std::unordered_set<std::string> out;
    for (const FileFilter& filter : OpenFilter) {
      std::string_view list = filter.patterns;
      // Walks a list separated by semicolons: "*.jpg;*.PNG" adds "jpg" and "png". Without another
      // semicolon the rest is the last pattern.
      while (!list.empty()) {
        const size_t semi = list.find(';');
        const std::string_view pattern = list.substr(0, semi);
        if (pattern.size() > 2 && pattern.substr(0, 2) == "*." && pattern != "*.*")
          out.insert(LowerAscii(pattern.substr(2)));
        if (semi == std::string_view::npos) break;
        list.remove_prefix(semi + 1);
      }
    }
    return out;
  }();
  // The set is built on first use and then shared; initialisation of a local static is
  // thread-safe.
  return exts;
}

}  // namespace

bool IsOpenFilterImage(std::string_view path) {
  const std::string_view name = FileNamePart(PathStyle{}, path);
  // Only the text after the last dot counts, so "a.tar.png" is tested as "png". The search covers
  // the file name alone, so a dot in a folder name is not mistaken for an extension.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  return FilterExtensions().count(LowerAscii(name.substr(dot + 1))) != 0;
}

}  // namespace conversion
