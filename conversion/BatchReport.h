// The JSON report of a batch: one record per file of the list, for people and scripts to
// act on, and for a retry to convert again the files that were not written.
//
//   {"report": "tarnwell-cli batch", "version": 1,
//    "files": [{"source": "in/a.png", "output": "out/a.jpg", "status": "written",
//               "reason": "", "bytes": 5123, "milliseconds": 12}, ...]}
//
// Status words: written, replaced (written, then replaced by a later file of the list with
// the same name), exists (kept: --on-exists skip), taken (the name is an earlier file's,
// skip), protected (the output is another file of the list), skipped (not read, damaged,
// stopped ...: reason says), refused (the encoder or the save refused: reason says), and
// planned (a dry run). Names are the file system's bytes: valid UTF-8 is written as it is,
// any other byte b as the escape \udcXX (XX = b), which ReadReportJson turns back into b,
// so every name survives the round trip.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace conversion {

struct FileResult;
struct PlannedFile;

struct ReportEntry {
  std::string source;
  std::string output;  // empty when no name was made (sequence naming of a file not read)
  std::string status;
  std::string reason;
  uint64_t bytes = 0;
  int64_t milliseconds = 0;
};

struct BatchReport {
  std::vector<ReportEntry> files;
};

// The report as JSON text, one file a line.
std::string ReportJson(const BatchReport& report);
// One file's line of it: a JSON object on one line (a watched folder's report is these).
std::string ReportEntryJson(const ReportEntry& entry);

// Parses a report; false with error set ("line L: what") when the text is not one.
// Members other than the ones above are ignored, so later versions can add some.
bool ParseReportJson(std::string_view text, BatchReport& report, std::string& error);

// The record of one engine result (its status and reason in the report's words).
ReportEntry ReportEntryOf(const FileResult& result);
// The record of a file as planned: Convert is "planned" in a dry run and "skipped: not
// reached (stopped)" until the run reports it; Exists, Taken and Protected say why the
// file is not converted.
ReportEntry ReportEntryOf(const PlannedFile& planned, bool dryRun);

// The reason of a recorded output that lies outside the run's output folder.
inline constexpr const char* kOutsideTheOutputFolder = "outside the output folder";

// Whether a retry converts the file again: every status but written, replaced and
// protected (the last two come from the names, which a retry keeps, so they would come
// out the same).
bool NeedsRetry(const ReportEntry& entry);

}  // namespace conversion
