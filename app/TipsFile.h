// The tips file: one tip per line, read in turn from a stored position.
//
// Lines are read as units of at most 999 characters (UTF-8 code points; a longer line
// goes on as the next unit). A unit that is empty or starts with a blank, a tab or ";" is
// skipped; every other unit is one tip, shown as it stands (without its line break).
// After the last tip reading starts again at the top of the file.
//
// No Qt here: the Tip of the Day dialog uses it, and it is plain file logic.
// Threads: one thread at a time. Errors: by return value; nothing is printed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class TipsFile {
 public:
  // Longest unit read as one tip.
  static constexpr int kMaxUnit = 999;

  TipsFile() = default;
  // Opens the file for reading; false when it cannot be opened (OpenError says why).
  bool Open(const std::string& path);
  // Why the last Open failed ("No such file or directory", "not a regular file"); empty
  // after one that succeeded.
  const std::string& OpenError() const { return openError_; }
  bool IsOpen() const { return file_ != nullptr; }
  void Close() { file_.reset(); }

  // Moves the read position; false when the offset cannot be sought (a negative offset,
  // for one). An offset past the end is allowed: the next search wraps to the top.
  bool Seek(int64_t offset);
  // The current read position in bytes, or -1 when the file is not open.
  int64_t Tell() const;

  enum class Found { Tip, NoTip, SeekFailed };
  // Reads on from the current position to the next tip and stores it in `tip`. At the
  // end of the file the reading goes back to the top once; a file without any tip line
  // ends with NoTip and an empty tip. SeekFailed: going back to the top failed.
  Found Next(std::string& tip);

  // The file's time stamp as "Www Mmm dd hh:mm:ss yyyy" in local time (24 characters for
  // years 1000..9999), or an empty string when the file cannot be examined. The stamp is
  // the later of the file's birth time, where the file system records one, and its last
  // modification, so that a replaced or rewritten file never keeps an old stamp.
  static std::string TimeStamp(const std::string& path);

 private:
  // Reads one unit; false at the end of the file.
  bool ReadUnit(std::string& unit);

  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file_;
  std::string openError_;
};
