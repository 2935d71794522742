// Whole-file reading and atomic writing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kit/Status.h"

namespace kit {

// The largest input file read for a decode whose pixel budget is maxPixelBytes (0: the
// kit default): four times the budget, as no image file the budget admits is larger than
// its pixels by more, and a multi-page file gets room for several pages.
uint64_t MaxFileBytes(uint64_t maxPixelBytes);

// The status of a file as its facts need it.
struct FileStatus {
  bool known = false;   // the file could be opened and its status read
  uint64_t size = 0;
  int64_t created = 0;  // seconds since 1970: the birth time where the file system keeps one, else the change time
  bool regular = false;
};

// Reads a whole regular file of at most maxBytes bytes. A file that is not regular (a FIFO,
// a device, a folder) is refused before anything is read from it, so it cannot block;
// a larger file is refused with TooLarge. Other failures are IoError, with a short text.
// status (when given) receives the file's status, also when the file is then refused;
// its `known` is false when the file could not be opened or its status not read.
Status ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, uint64_t maxBytes,
                     FileStatus* status = nullptr);

// Writes data to an anonymous file in the destination's folder (O_TMPFILE) and gives it
// its name only when complete; where the file system has no anonymous files, to a
// temporary ".tarnwell-<pid>-XXXXXX" renamed over path. An existing file is flushed before
// it is replaced. On any failure the temporary file is removed, the destination is left as it
// was, and the status says why (IoError). A new file gets the permissions the process's
// umask allows, as any file the program creates; a replaced file keeps its mode. No
// process-wide state is touched, so saves may run on several threads at once.
Status WriteFileAtomic(const std::string& path, std::span<const uint8_t> data);

// Removes, from dir, the temporary files WriteFileAtomic's named way left when its process
// was killed: those whose process is gone. Returns how many were removed.
int RemoveStaleTemporaries(const std::string& dir);

}  // namespace kit
