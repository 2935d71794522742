// The conversion list's records and rules, without any GUI: the table of rows, which
// paths an add takes and what one file's row says (frames, facts, tip).
//
// Paths compare byte for byte: on Linux "Photo.jpg" and "photo.jpg" are two files, and a
// rule blind to case would leave one of them out.
//
// Threads: RowInfoTable belongs to one thread (the window's). ReadConversionRow touches
// only the files it is given and may run on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "formats/ImageFormats.h"

namespace conversion {

// One row of the conversion list: the file's facts (for the tip) and its frame count.
struct ConversionRow {
  ImageFileInfo info;  // path and name set, facts as ReadImageFileInfo found them
  int frames = 1;      // frames or pages of a GIF or TIFF, 1 for every other file
  bool moreFrames = false;  // the file holds more than `frames`, which is the kit's cap
  std::string root;         // the folder it was added from (Add Folder..., a drop); empty for a file added by name
};

// The rows in list order: row i of the list is record i here at all times, because rows
// are only ever appended at the end or removed, both through this table.
class RowInfoTable {
 public:
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const ConversionRow& operator[](size_t i) const { return rows_[i]; }

  // True when some row's path equals path exactly.
  bool Contains(std::string_view path) const;
  // Appends the row; false (and nothing changes) when its path is already listed.
  bool Append(ConversionRow row);
  // Removes rows first .. first + count - 1 (clipped to the table).
  void RemoveRange(size_t first, size_t count);
  // The paths of all rows in row order: what a conversion run works through.
  std::vector<std::string> Paths() const;

 private:
  std::vector<ConversionRow> rows_;
  std::unordered_set<std::string> paths_;  // the rows' paths, for Contains
};

// The candidates an add takes, in the order given: each path once, and none that is
// already listed or still pending (held by an add that runs or waits).
std::vector<std::string> NewPaths(const std::vector<std::string>& candidates, const RowInfoTable& table,
                                  const std::unordered_set<std::string>& pending);

// The row of one file, or nullopt when it is a GIF or TIFF (by its extension) whose header
// cannot be read: such a file is left out. Every other file gets a row, with zero facts
// when it cannot be read. frames comes from the header, never from decoding pixels.
std::optional<ConversionRow> ReadConversionRow(const std::string& path);

// The name a row's tip shows: the text after the path's last "/", or "Unknow" when the
// path has none.
std::string RowName(std::string_view path);

// The row's info tip: "FileName:\t...\nWidth:\t\t... Pixels\nHeight:\t\t... Pixels\n
// Date-Time:\t...\nFileSize:\t... Bytes\n". The date text ends with its own newline, so
// an empty line follows it.
std::string InfoTipText(const ImageFileInfo& info);

// True when the file's extension is one the open dialog's filter names (any entry but
// "All Files"), compared without regard to ASCII case.
bool IsOpenFilterImage(std::string_view path);

}  // namespace conversion
