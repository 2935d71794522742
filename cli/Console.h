// What the command line says: names as the listing shows them, usage errors, the run on
// the terminal (one line per file, a progress bar, the summary), and the lines of a batch
// plan. Every word the program prints about files and runs is here or in a command's
// usage problems; the core reports states and data.
//
// Output goes to stdout (files written, dry-run plans, summaries) and stderr (everything
// not written, problems, the progress bar).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/Options.h"
#include "conversion/Batch.h"
#include "conversion/BatchReport.h"
#include "conversion/ConversionRun.h"

namespace cli {

// A name as the listing shows it: as it is, or $'...' with C escapes (as ls quotes names)
// when it holds a control character (C1 controls too), a byte that is not UTF-8, a quote,
// a backslash or " -> ". No byte of a name reaches the terminal as a control sequence.
std::string ListedName(const std::string& name);

// A usage error: one line and where to look, never the whole help. Returns 2.
int Usage(const std::string& problem, const std::string& command = {});

// Shows the run on the terminal: a progress bar when asked, one line per written file
// unless quiet, and every file that was not written. Observer calls come from the run's
// threads; WaitForEnd is called on the main thread.
class ConsoleObserver : public conversion::RunObserver {
 public:
  ConsoleObserver(bool progress, bool quiet);
  void StateChanged(conversion::RunId, conversion::EngineState state) override;
  void ProgressRange(conversion::RunId, int upper) override;
  void ProgressPos(conversion::RunId, int pos) override;
  void ItemStarted(conversion::RunId, const conversion::RunItem& item) override;
  // Results arrive as the jobs finish them; they are printed in list order.
  void FileDone(conversion::RunId, const conversion::FileResult& r) override;
  void RunEnded(conversion::RunId, const conversion::RunSummary& s) override;
  // Waits for the end of the run, passing Ctrl-C on as a stop unless told not to.
  conversion::RunSummary WaitForEnd(conversion::ConversionEngine& engine, bool stopOnInterrupt = true);

 private:
  void Print(conversion::FileResult r);
  void DrawBar();

  bool progress_, quiet_;
  bool barShown_ = false;
  int upper_ = 0;
  int pos_ = 0;
  std::string current_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::mutex m_;
  std::condition_variable cv_;
  bool ended_ = false;
  conversion::RunSummary summary_;
  std::map<size_t, conversion::FileResult> pending_;
  size_t nextPosition_ = 0;
};

// Collects each result for the report as the console shows it.
class BatchObserver final : public ConsoleObserver {
 public:
  BatchObserver(bool progress, bool quiet, size_t count) : ConsoleObserver(progress, quiet), results_(count) {}
  void FileDone(conversion::RunId id, const conversion::FileResult& r) override;
  // Read once the run has ended.
  const std::vector<std::optional<conversion::FileResult>>& Results() const { return results_; }

 private:
  std::vector<std::optional<conversion::FileResult>> results_;
};

// Starts a run through start(engine, observer), shows it on the terminal until it ends
// (Ctrl-C, termination and a closed terminal stop it) and returns the exit status.
// total: the files the run should write, 0 for all the run reports; planned: the files a
// batch plan settled before the run, which the summary counts too. afterEnd (when given)
// runs once the run has ended, before the engine goes.
// Ctrl-C, termination or a closed terminal asked the runs to stop (once CatchInterrupts
// has set them to ask it; RunAndReport does).
bool Interrupted();
void CatchInterrupts();

int RunAndReport(const Options& o, size_t total,
                 const std::function<bool(conversion::ConversionEngine&, ConsoleObserver&)>& start,
                 ConsoleObserver* shown = nullptr, const conversion::BatchCounts& planned = {},
                 const std::function<void()>& afterEnd = {});

// Checks and creates the output folder before any file is read or written; false after
// saying why. `shown` is the folder as the user gave it.
bool UsableOutputFolder(const std::string& folder, const std::string& shown);

// The report, written where a shell redirection would put it; false after saying why not.
bool WriteReport(const std::string& path, const conversion::BatchReport& report);

// The problems of expanding arguments: folders not read, folders without image files.
void PrintExpandProblems(const std::vector<std::string>& unread, const std::vector<std::string>& empty,
                         bool recursive);
// The paths of files, folders (their images, with batch.recursive their sub-folders' too,
// never the output folder unless it is an argument itself) in order, each problem said;
// false when a folder could not be read or held no image. With emptyIsFine a folder without
// images is neither said nor a problem (a watched folder that fills later).
bool ExpandArguments(const conversion::BatchOptions& batch, const std::vector<std::string>& args,
                     std::vector<std::string>& paths, bool emptyIsFine = false);

// The line of a batch file the plan settles, or of every file a dry run shows.
void PrintSettled(const conversion::Batch& batch, const conversion::BatchEntry& entry, bool dryRun, bool quiet);

// The last lines of a dry run: what the run would do.
void PrintDryRunSummary(const conversion::BatchCounts& counts, size_t files);

}  // namespace cli
