// The conversion engine: conversion runs (plain and resizing) and frame extraction.
//
// A run takes a snapshot of its settings at StartRun and works through its list on one or
// more worker threads, each file through the steps of Pipeline.h. The engine keeps what
// sits between those steps: numbering, pause and stop, the order of writes to one path,
// and the protection of the batch's own files. A front end (Convert dialog, command line)
// sees a run only through a RunObserver; it owns every word shown (captions, status
// texts), the engine reports states and facts.
//
// Protocol:
//  - StartRun / StartExtract start a run and return its id (1, 2, 3 ...), or 0 when a run
//    is still running (not stopped) or the settings name no output (no planned outputs and
//    no naming folder). A run that was stopped does not block the next one: the new run
//    starts as soon as the old one has let go of its file, without the caller waiting.
//  - Every output comes from the run's plan of outputs (RunSettings::plannedOutputs and
//    naming): the engine numbers the files, it never asks a front end for a name.
//  - StopRun stops the current run: no new file is started, and the files in hand are
//    abandoned within a fraction of a second (decoding, resampling and stamping poll a
//    cancel flag between bands of rows); an abandoned file leaves nothing behind. It never
//    calls the observer.
//  - ConfirmStopOnClose pauses the run before its next file while the front end asks the
//    user, then continues or stops by the answer.
//  - The destructor stops the run and waits for its threads.
//  - An output never lands on another file of the batch (Protected). A conversion may
//    write a file onto itself, as the user's choice; a thumbnail run never does, since
//    the thumbnail would replace the picture it shows.
// Threads: StartRun, StartExtract, StopRun, ConfirmStopOnClose, Wait and the destructor
// are called from one (the front end's) thread. Observer calls come from the run's
// threads, one at a time (the engine serialises them), never on the caller's thread and
// never while the engine holds a lock the caller could be waiting for. The settings'
// hook (stamp) runs on the worker threads, several at once when jobs > 1.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conversion/FrameSelection.h"
#include "conversion/Pipeline.h"
#include "kit/Status.h"

class CKitImage;

namespace conversion {

using RunId = uint64_t;

// What the engine is doing, for the front end to put in its own words.
enum class EngineState {
  Idle,
  Running,     // a conversion run: progress shown, the run button stops
  Extracting,  // a frame extraction: likewise
  Ended,       // the run ended (list done or stopped); progress hidden
};

enum class FileOutcome {
  Written,    // the output file was written (see FileResult::warning)
  Skipped,    // nothing written; see SkipReason
  Refused,    // the encoder refused the image or the save failed; message says why
  Protected,  // not written: the output path is another file of this batch
  Replaced,   // written, then replaced by a later file of this batch with the same name
};

struct FileResult {
  size_t position = 0;      // index in the list (or in the frame selection)
  std::string source;       // source path (extraction: the source file)
  int frame = -1;           // extraction: the frame index; else -1
  std::string output;       // output path when one was made
  FileOutcome outcome = FileOutcome::Skipped;
  SkipReason reason = SkipReason::None;
  // Load error for NotDecodable, kit error for Refused, the other file for Protected and
  // Replaced.
  std::string message;
  // The kit's code for NotDecodable and Refused (too large, damaged, unsupported, refused,
  // i/o error ...), so a front end can sort failures without reading the message.
  kit::StatusCode code = kit::StatusCode::Ok;
  // Written files whose source decoded only in part (damaged data): what the decoder said.
  std::string warning;
  // Written under another name than planned: the planned one was taken at the write
  // (WhenTaken::Rename) and output is the next free one.
  bool renamed = false;
  // Open lists (StartOpenRun): the earlier file of the list whose output this one
  // replaced (same name), which was reported as written before this one was known.
  std::string replacedSource;
  // A run of several outputs: which of them (the index of its settings in StartRun).
  size_t variant = 0;
  uint64_t bytes = 0;         // the size of the written file; 0 when none was written
  int64_t milliseconds = 0;   // from the item's start to its result
};

// Why a file was skipped, in a word or two for a report: the skip reason, or for a file
// that did not load the kit's kind of failure ("not read" for one that could not be read
// at all: missing, no permission, not a regular file).
const char* SkipWhy(const FileResult& result);

struct RunSummary {
  // written: files that exist at the end (with or without warnings); withWarnings: those
  // of them whose source was damaged.
  // kept: files skipped because their name was taken when they were to be written
  // (WhenTaken::Skip): the existing file is kept, as the run was asked to; not in skipped.
  size_t written = 0, withWarnings = 0, skipped = 0, refused = 0, protectedFiles = 0, replaced = 0, kept = 0;
  bool stopped = false;  // the run was stopped before the end of its list
};

// The item a run starts on: the source, and the frame for extraction (-1 otherwise).
struct RunItem {
  size_t position = 0;
  std::string source;
  int frame = -1;
};

// What a front end shows. Calls arrive on the run's threads, serialised by the engine;
// every call names the run it belongs to, so a front end can drop what a run it no longer
// shows still says.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // Running or Extracting first (with the item count as progress range), Ended last,
  // right before RunEnded.
  virtual void StateChanged(RunId, EngineState) {}
  virtual void ProgressRange(RunId, int /*upper*/) {}
  virtual void ProgressPos(RunId, int /*pos*/) {}
  virtual void ItemStarted(RunId, const RunItem&) {}
  virtual void FileDone(RunId, const FileResult&) {}
  // The last call of a run, made once the engine can start the next run.
  virtual void RunEnded(RunId, const RunSummary&) {}
};


class ConversionEngine {
 public:
  ConversionEngine() = default;
  ~ConversionEngine();
  ConversionEngine(const ConversionEngine&) = delete;
  ConversionEngine& operator=(const ConversionEngine&) = delete;

  // Conversion run over paths (RunKind Plain, Resize or Thumbnail).
  RunId StartRun(const RunSettings& settings, std::vector<std::string> paths, RunObserver* observer);
  // A run of several outputs of each file over paths (RunKind Plain or Resize; 0 for
  // others): each file is read and decoded once (LoadShared) and every output made from it
  // (ConvertShared), the output i by outputs[i] at the positions of its madeAt, its results
  // carrying variant i. The first settings decide what the outputs share: jobs, frame and
  // orientation. Each output keeps its own names, rule for taken names and results held for
  // later files of the same name; outputs are protected from landing on the list's files
  // as in a run of one.
  RunId StartRun(std::vector<RunSettings> outputs, std::vector<std::string> paths, RunObserver* observer);
  // Conversion run over a list that grows while it runs (paths read from a pipe): it
  // starts with no file, takes the files AddToList adds as they come, and ends once
  // CloseList is called and they are done (or when stopped). Names are made as the files
  // go (plannedOutputs is ignored). An output whose name a file holds that this run did
  // not write waits for CloseList, so that no file the list names later is overwritten
  // before it is read; then the whole batch is known and the protection above holds. A
  // later file that replaces an earlier one's output (same name) says so in its result
  // (replacedSource), since the earlier result was already reported. Plain and Resize runs
  // only; 0 for other kinds.
  RunId StartOpenRun(const RunSettings& settings, RunObserver* observer);
  // Adds files to the open run `id` (ignored once its list is closed or for another run).
  // AddToList and CloseList may be called from another thread than the front end's, one at
  // a time; the caller keeps the engine alive until they return.
  void AddToList(RunId id, const std::vector<std::string>& paths);
  void CloseList(RunId id);
  // Closes the open list and starts none of its files not yet started: the files in hand
  // are finished and written, and the run ends (a watched folder told to stop).
  void EndList(RunId id);
  // Frame extraction of one source (settings.kind is taken as Extract).
  RunId StartExtract(const RunSettings& settings, std::string source, FrameSelection frames,
                     RunObserver* observer);
  void StopRun();
  // The pause protocol around a question: pauses the workers before their next file,
  // calls askStop (true = stop), resumes them, and stops the run on true. Returns the
  // answer; without a running run it returns true without asking.
  bool ConfirmStopOnClose(const std::function<bool()>& askStop);

  // True while the current run takes new files (false once stopped or ended).
  bool IsRunning() const;
  // True while a run's threads have not yet ended.
  bool IsActive() const { return active_.load() > 0; }
  // Waits for every run's threads to end.
  void Wait();

 private:
  struct Run;
  RunId Start(std::shared_ptr<Run> run);
  void Coordinator(const std::shared_ptr<Run>& run);
  void Worker(Run& run);
  void ProcessItem(Run& run, size_t position);
  struct Output;
  bool MakeOutputs(Run& run, size_t position, int frame, bool exclusive, std::vector<FileResult>& results,
                   std::vector<Output>& outputs, bool& contended);
  bool Settle(Run& run, size_t variant, size_t position, bool loaded, int number, FileResult& result, Output& out);
  bool ReadFrameInTurn(Run& run, size_t position, int frame, CKitImage& image);
  void Finish(Run& run, size_t variant, size_t position, FileResult result);
  void Notify(Run& run, const std::function<void(RunObserver&)>& call);

  std::atomic<int> active_{0};  // runs whose threads have not ended
  RunId lastId_ = 0;
  std::shared_ptr<Run> current_;
  std::thread thread_;  // the newest run's coordinator; it joins the one before it
};

}  // namespace conversion
