// The batch service: one batch of conversions as every front end runs it. It turns the
// options of a batch into the list of sources, their planned names, this shard's part,
// the files settled before the run and the report, hands the engine what it needs, and
// folds the engine's results into the report. It prints nothing and says nothing: every
// state is data (a code, a path, a report reason), and the front end words it.
//
// Call order for one batch:
//  1. PlanBatch: expands the arguments (or takes the files of a retry's report that were
//     not written), plans the names (BatchPlan.h), picks this shard's files and settles
//     those the plan decides: kept (--on-exists skip), protected, outside the output
//     folder, replaced by another shard's file. A dry run ends here.
//  2. The front end makes sure the output folder can take files.
//  3. MakeTreeFolders: makes the folders the outputs go into (the mirrored sub-folders of
//     keepTree), before any file is read; the files of a folder that cannot be made or
//     takes no files are settled as refused.
//  4. PrepareRun: the paths, planned names and rename bases for ConversionEngine::StartRun.
//  5. TakeResults: the engine's results into the report.
//
// The file system is reached through BatchFileSystem, so the rules are tested against a
// fake one. Functions keep no state of their own; a Batch is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "conversion/BatchPlan.h"
#include "conversion/BatchReport.h"
#include "conversion/ConversionRun.h"
#include "conversion/ConversionSettings.h"
#include "conversion/Presets.h"

namespace conversion {

// --- presets ----------------------------------------------------------------------------

// What a front end's options say of the things a preset keeps besides its settings; 0 and
// unset mean "not given".
struct BatchChoices {
  int quality = 0;
  uint32_t compression = 0;  // TIFF compression tag
  bool watermark = false;
  bool fullDecode = false;
  std::optional<OnExists> onExists;
  bool recursive = false;
  bool keepTree = false;
  bool keepDates = false;
};

// Brings a preset into the choices: the options given win, switches add to the preset's.
// The preset's compression belongs to its format, so it applies only when no other format
// was given (formatGiven false). Its qualities, one per format, are in its settings.
void MergePreset(const Preset& preset, bool formatGiven, BatchChoices& choices);

// The preset that saves these settings and choices (a quality given is every format's).
// A relative output folder is stored whole (against the working directory), so the preset
// means the same from anywhere.
Preset PresetOf(const ConversionSettings& settings, const BatchChoices& choices);

// --- a batch ----------------------------------------------------------------------------

struct BatchOptions {
  // Files, folders and the paths of lists, in order; unused by a retry.
  std::vector<std::string> files;
  // The sources as a window's list holds them (each with its tree), taken as they are
  // instead of files when not empty: nothing is expanded.
  std::vector<BatchSource> sources;
  // A retry: the report file whose files that were not written are converted again,
  // under the names it gives them. Empty: the files above.
  std::string retry;
  // A retry of a report held in memory (the window's last run), read from no file; it
  // outlives PlanBatch. Null: none.
  const BatchReport* retryReport = nullptr;
  bool recursive = false;
  bool keepTree = false;
  OnExists onExists = OnExists::Overwrite;
  int shardK = 0, shardN = 0;  // shard K of N; N = 0: the whole list
  bool dryRun = false;
  bool reportWanted = false;  // a report is written
  // The settings in effect (stored, preset and options merged), passed by
  // ValidateSettings, with their extension set.
  ConversionSettings settings;
};

// The sources of a list of files, each with its tree under the folder it was added from
// (roots[i], when roots has an entry for it that is not empty and holds the file); the
// others are placed under the folder all of them share (their common parent).
std::vector<BatchSource> ListedSources(const std::vector<std::string>& paths, const std::vector<std::string>& roots = {});

// Whether the batch needs its whole list before it starts (a plan: dry run, report,
// shards, mirrored tree, skip or rename, pattern names, whose folders are made first);
// otherwise files may be converted as they arrive (ConversionEngine::StartOpenRun).
bool PlansFirst(const BatchOptions& options);

// Shards that settled taken names each against the folder would see each other's files:
// skip and rename over shards need one plan for all (a dry run's report) that each shard
// retries. True when the options ask for shards without such a plan.
bool NeedsOnePlan(const BatchOptions& options);

// A relative folder taken from the working directory ("out" -> "./out"), as the folder
// rules of OutputFolders.h take it; absolute and "~" folders stay as they are.
std::string FromWorkingFolder(const std::string& folder);

// The sources of arguments as a batch takes them: ExpandInputs with the output folder
// left out (so a second run does not pick up the first one's outputs), unless the output
// folder is itself one of the folder arguments (a folder converted in place). unread: the
// folders that could not be read ("FOLDER: why"); empty: the folder arguments that added
// no file. False when a folder could not be read.
bool ExpandBatchInputs(const BatchFileSystem& fs, const BatchOptions& options, const std::vector<std::string>& args,
                       std::vector<BatchSource>& sources, std::vector<std::string>& unread,
                       std::vector<std::string>& empty);

// What became of a file of this shard before the run.
enum class Settled {
  Convert,                 // handed to the engine
  Exists,                  // kept: its output is there (--on-exists skip)
  Taken,                   // kept: an earlier file of the list has the name (skip)
  Protected,               // its output is another file of the list, which is kept
  Outside,                 // a retry's recorded output outside the output folder
  ReplacedByAnotherShard,  // a later file of another shard writes the same name
  FolderRefused,           // the folder of its output cannot be made or takes no files
};

struct BatchEntry {
  size_t position = 0;  // index in Batch::plan
  size_t report = 0;    // index in Batch::report.files
  Settled settled = Settled::Convert;
  std::string other;   // ReplacedByAnotherShard: the source whose output stays
  std::string reason;  // FolderRefused: why, as the report gives it
};

struct Batch {
  std::vector<PlannedFile> plan;    // the whole list (every shard)
  std::vector<BatchEntry> entries;  // this shard's files, in list order
  // The report the batch writes: this shard's files, or for a retry the whole earlier
  // report with its retried files brought up to date.
  BatchReport report;
  // Names fixed before the run: planned features (shards, retries, reports, trees, skip
  // and rename) number sequence names by list position; a plain run numbers only the
  // images that load, as a resizing run in the window does.
  bool fixedNames = true;
  OnExists onExists = OnExists::Overwrite;
  std::vector<std::string> unreadFolders;  // as ExpandBatchInputs gives them
  std::vector<std::string> emptyFolders;
};

enum class BatchProblem {
  None,
  ReportNotRead,  // the retry's report could not be read; why: the system's words
  NotAReport,     // the file is not a report; why: ParseReportJson's "line L: what"
};

// Step 1. A problem leaves the batch empty.
BatchProblem PlanBatch(const BatchFileSystem& fs, const BatchOptions& options, Batch& batch, std::string& why);

// The files of a batch by what became of them.
struct BatchCounts {
  size_t convert = 0;         // Convert
  size_t renamed = 0;         // of them, renamed by the plan (rename)
  size_t collisions = 0;      // of them, sharing a name with another (overwrite)
  size_t replacingExisting = 0;  // of them, replacing a file that was there before (overwrite)
  size_t kept = 0;            // Exists, Taken
  size_t protectedFiles = 0;  // Protected
  size_t replaced = 0;        // ReplacedByAnotherShard
  size_t refused = 0;         // Outside, FolderRefused
};
BatchCounts CountEntries(const Batch& batch);
// After step 5: the files there before the batch that its outputs replaced.
size_t ExistingFilesReplaced(const Batch& batch);

// Step 3. Each folder is made and tried once. Returns the entries refused, in order.
std::vector<size_t> MakeTreeFolders(BatchFileSystem& fs, Batch& batch);

// Step 4: the paths to convert (the Convert entries, in order), with the planned outputs
// (names fixed), the rename bases and the rule for names taken during the run set in rs.
std::vector<std::string> PrepareRun(const Batch& batch, RunSettings& rs);

// Step 5: results[i] is the engine's result for the i-th path of PrepareRun, nullopt for
// one not reached. A file not read keeps its planned name, so a retry gives it the same.
void TakeResults(Batch& batch, const std::vector<std::optional<FileResult>>& results);

// --- several presets over one list -------------------------------------------------------

// Several batches over the same list (one per preset, each planned by PlanBatch with its
// own folder, names and rule for taken names) run as one run that reads each file once
// (ConversionEngine::StartRun with several settings).
struct SharedRun {
  std::vector<std::string> paths;        // every batch's files to convert, in the order first listed
  std::vector<std::vector<size_t>> at;   // at[b][i]: where batch b's i-th file of PrepareRun is in paths
};

// Step 4 for several batches: rs[b] holds batch b's run settings on entry and gets its planned
// outputs, rename bases and rule for taken names (PrepareRun) over the shared paths, with
// madeAt naming the files the batch converts.
SharedRun PrepareSharedRun(const std::vector<Batch>& batches, std::vector<RunSettings>& rs);

// Step 5 for several: results[b][k] is the engine's result for variant b at shared position
// k (nullopt for one not reached).
void TakeSharedResults(std::vector<Batch>& batches, const SharedRun& run,
                       const std::vector<std::vector<std::optional<FileResult>>>& results);

// --- lists that arrive while the run goes on ---------------------------------------------

enum class StreamEnd {
  Closed,       // the input ended and every path was handed over
  Stopped,      // stop was set
  ReadFailed,   // why: the system's words
  ListRefused,  // the paths broke the list's limits (PathListSplitter); why says which
};

// Reads NUL-separated paths from the descriptor until it ends, handing the paths each
// piece completes to take. The descriptor is polled, so stop is seen within a tenth of a
// second even while no input comes. Runs on the caller's thread; take is called on it.
StreamEnd ReadStreamedPaths(int fd, uint64_t maxBytes, const std::atomic<bool>& stop,
                            const std::function<void(const std::vector<std::string>&)>& take, std::string& why);

}  // namespace conversion
