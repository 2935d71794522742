#include "conversion/ConversionRun.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "conversion/BatchPlan.h"
#include "formats/ImageFormats.h"
#include "kit/FileIo.h"
#include "kit/KitImage.h"
#include "kit/Probe.h"
#include "kit/codecs/Codec.h"
#include "kit/codecs/Metadata.h"

namespace conversion {

const char* SkipWhy(const FileResult& r) {
  if (r.reason != SkipReason::NotDecodable || r.code == kit::StatusCode::Ok) return SkipReasonText(r.reason);
  return r.code == kit::StatusCode::IoError ? "not read" : kit::StatusCodeName(r.code);
}

// --- the engine ----------------------------------------------------------------------

namespace {

void Count(RunSummary& summary, const FileResult& r) {
  switch (r.outcome) {
    case FileOutcome::Written:
      ++summary.written;
      if (!r.warning.empty()) ++summary.withWarnings;
      break;
    case FileOutcome::Skipped:
      ++(r.reason == SkipReason::Taken ? summary.kept : summary.skipped);
      break;
    case FileOutcome::Refused: ++summary.refused; break;
    case FileOutcome::Protected: ++summary.protectedFiles; break;
    case FileOutcome::Replaced: ++summary.replaced; break;
  }
}

// The output of a list position: the planned one, else the naming rule's.
std::string OutputName(const RunSettings& s, size_t position, const std::string& source, int number) {
  return position < s.plannedOutputs.size() ? s.plannedOutputs[position] : MakeOutputPath(s.naming, source, number);
}

// Writes a file's output under its output name by the run's rule for a name taken at that
// moment; output becomes the name written (Rename). The rename tries the numbers after the
// planned one; a folder that fills up with taken names ends the tries.
template <class Write>
kit::Status WriteOutput(const RunSettings& s, size_t position, const Write& write, std::string& output) {
  if (s.whenTaken == WhenTaken::Replace) return write(output, kit::Replace::Allowed);
  kit::Status saved = write(output, kit::Replace::Never);
  if (s.whenTaken != WhenTaken::Rename) return saved;
  const bool known = position < s.renameFrom.size() && !s.renameFrom[position].unnumbered.empty();
  const std::string unnumbered = known ? s.renameFrom[position].unnumbered : output;
  for (int n = known ? s.renameFrom[position].number : 0; saved.code == kit::StatusCode::Exists && n < 100000;) {
    output = NumberedName(unnumbered, ++n);
    saved = write(output, kit::Replace::Never);
  }
  return saved;
}

}  // namespace

struct ConversionEngine::Run {
  RunId id = 0;
  RunSettings settings;
  std::vector<std::string> paths;  // conversion: the list (under m once workers run)
  std::string source;              // extraction: the file
  FrameSelection frames;           // extraction: frame per position
  size_t count = 0;                // under m
  size_t next = 0;                 // the next position to hand out, under m
  // An open list (StartOpenRun) grows by AddToList until CloseList; under m. Files whose
  // output name is held by a file not written by this run wait in deferred for the end of
  // the list, when every file of the batch is known and none can be overwritten unseen.
  bool open = false;
  bool openList = false;  // the run began with an open list (set before it starts)
  bool dropRest = false;  // EndList: the files not yet started are not started
  std::set<size_t> deferred;
  size_t shownCount = 0;  // the progress range last reported, under m

  // Taking new files; cleared by a stop and at the end.
  std::atomic<bool> running{true};
  // Raised by a stop: the files in hand are abandoned.
  std::atomic<bool> cancel{false};
  // The pause around the close question.
  std::atomic<bool> pauseRequested{false};
  std::mutex pauseMutex;
  std::condition_variable pauseCv;
  bool pauseSignalled = true;

  RunObserver* observer = nullptr;
  std::mutex observerMutex;  // serialises the observer calls of this run
  int progress = 0;          // moved only under observerMutex

  std::mutex m;
  std::condition_variable cv;
  // Plain runs number only the images that loaded, in list order: each load outcome is
  // recorded, and numbers are handed out along the list as far as outcomes are known.
  std::vector<int8_t> loaded;  // -1 not yet known, 0 failed, 1 loaded
  std::vector<int> numbers;
  size_t numbered = 0;
  int lastNumber = 0;
  // Writes to one output path happen in list order, so the last file of the list wins as
  // in a single-worker run.
  struct PathSlot {
    long long last = -1;  // highest position written
    bool busy = false;
  };
  std::map<std::string, PathSlot> outputs;
  // The batch's own files (the plan's rule, BatchPlan.h): an output that would land on
  // another of them is not written. Under m once workers run.
  PosixBatchFileSystem fs;
  BatchOwnFiles own{fs};
  // The outputs of each file: one, or one per preset (StartRun with several settings), the
  // first by settings and the others by more. Files whose output name a later file of the
  // list shares: their result waits for those later files, which may replace the output.
  // later[p] counts the ones not yet done.
  std::vector<RunSettings> more;
  struct Lane {
    const RunSettings* settings = nullptr;
    std::vector<std::string> plannedOutput;
    std::vector<size_t> later;
    std::vector<std::unique_ptr<FileResult>> held;
    bool Makes(size_t p) const { return settings->madeAt.empty() || (p < settings->madeAt.size() && settings->madeAt[p]); }
  };
  std::vector<Lane> lanes;
  RunSummary summary;

  // Extraction reads its source once and keeps one reader for the run. Frames are read
  // through it one at a time in selection order (readTurn is the position whose turn it
  // is), so a selection in increasing order continues from the frame read last instead of
  // decoding from the start for every frame; encoding and writing stay parallel.
  kit::InputFile sourceFile;  // outlives the reader over its bytes
  std::unique_ptr<kit::ImageReader> reader;
  kit::ImageMetadata sourceMetadata;  // read once, before the workers start
  const kit::Codec* codec = nullptr;
  std::mutex readMutex;
  std::condition_variable readCv;
  size_t readTurn = 0;
};

ConversionEngine::~ConversionEngine() {
  StopRun();
  if (current_) {
    std::lock_guard lock(current_->pauseMutex);
    current_->pauseSignalled = true;
    current_->pauseCv.notify_all();
  }
  Wait();
}

void ConversionEngine::Wait() {
  if (thread_.joinable()) thread_.join();
}

void ConversionEngine::Notify(Run& run, const std::function<void(RunObserver&)>& call) {
  std::lock_guard lock(run.observerMutex);
  if (run.observer) call(*run.observer);
}

RunId ConversionEngine::Start(std::shared_ptr<Run> run) {
  const RunSettings& s = run->settings;
  if ((current_ && current_->running.load()) || (s.naming.directory.empty() && s.plannedOutputs.empty())) return 0;
  for (const RunSettings& other : run->more)
    if (other.naming.directory.empty() && other.plannedOutputs.empty()) return 0;
  run->lanes.resize(1 + run->more.size());
  run->lanes[0].settings = &run->settings;
  for (size_t v = 0; v < run->more.size(); ++v) run->lanes[v + 1].settings = &run->more[v];
  run->id = ++lastId_;
  current_ = run;
  ++active_;
  // The run before, if it was stopped, may still be letting go of its file: the new
  // coordinator waits for it, the caller does not.
  std::thread previous = std::move(thread_);
  thread_ = std::thread([this, run, previous = std::move(previous)]() mutable {
    if (previous.joinable()) previous.join();
    Coordinator(run);
  });
  return run->id;
}

RunId ConversionEngine::StartRun(const RunSettings& settings, std::vector<std::string> paths,
                                 RunObserver* observer) {
  auto run = std::make_shared<Run>();
  run->settings = settings;
  if (run->settings.kind == RunKind::Extract) run->settings.kind = RunKind::Plain;
  run->paths = std::move(paths);
  run->count = run->paths.size();
  run->observer = observer;
  return Start(run);
}

RunId ConversionEngine::StartRun(std::vector<RunSettings> outputs, std::vector<std::string> paths,
                                 RunObserver* observer) {
  if (outputs.empty()) return 0;
  for (const RunSettings& s : outputs)
    if (s.kind != RunKind::Plain && s.kind != RunKind::Resize) return 0;
  auto run = std::make_shared<Run>();
  run->settings = std::move(outputs.front());
  run->more.assign(std::make_move_iterator(outputs.begin() + 1), std::make_move_iterator(outputs.end()));
  run->paths = std::move(paths);
  run->count = run->paths.size();
  run->observer = observer;
  return Start(run);
}

RunId ConversionEngine::StartOpenRun(const RunSettings& settings, RunObserver* observer) {
  auto run = std::make_shared<Run>();
  run->settings = settings;
  if (run->settings.kind == RunKind::Extract || run->settings.kind == RunKind::Thumbnail) return 0;
  // Names fixed before the run need the whole list.
  run->settings.plannedOutputs.clear();
  run->settings.renameFrom.clear();
  run->open = run->openList = true;
  run->observer = observer;
  return Start(run);
}

void ConversionEngine::AddToList(RunId id, const std::vector<std::string>& paths) {
  const std::shared_ptr<Run> run = current_;
  if (!run || run->id != id || paths.empty()) return;
  // The names and identities are read before the lock; the workers only wait for it briefly.
  std::vector<BatchOwnFiles::Key> keys;
  for (const std::string& path : paths) keys.push_back(run->own.KeyOf(path));
  {
    std::lock_guard lock(run->m);
    if (!run->open) return;
    for (size_t i = 0; i < paths.size(); ++i) {
      const size_t p = run->count++;
      run->paths.push_back(paths[i]);
      run->loaded.push_back(-1);
      run->numbers.push_back(0);
      run->lanes[0].held.emplace_back();
      run->lanes[0].later.push_back(0);
      run->own.Add(keys[i], paths[i], p);
    }
  }
  run->cv.notify_all();
}

void ConversionEngine::CloseList(RunId id) {
  const std::shared_ptr<Run> run = current_;
  if (!run || run->id != id) return;
  {
    std::lock_guard lock(run->m);
    run->open = false;
  }
  run->cv.notify_all();
}

void ConversionEngine::EndList(RunId id) {
  const std::shared_ptr<Run> run = current_;
  if (!run || run->id != id) return;
  {
    std::lock_guard lock(run->m);
    run->open = false;
    run->dropRest = true;
  }
  run->cv.notify_all();
}

RunId ConversionEngine::StartExtract(const RunSettings& settings, std::string source, FrameSelection frames,
                                     RunObserver* observer) {
  auto run = std::make_shared<Run>();
  run->settings = settings;
  run->settings.kind = RunKind::Extract;
  run->source = std::move(source);
  run->frames = std::move(frames);
  run->observer = observer;
  return Start(run);
}

void ConversionEngine::StopRun() {
  if (!current_) return;
  current_->running = false;
  current_->cancel = true;
  // Workers waiting for an open list's next file see the stop.
  { std::lock_guard lock(current_->m); }
  current_->cv.notify_all();
}

bool ConversionEngine::ConfirmStopOnClose(const std::function<bool()>& askStop) {
  const std::shared_ptr<Run> run = current_;
  if (!run || !run->running.load()) return true;
  {
    std::lock_guard lock(run->pauseMutex);
    run->pauseSignalled = false;
  }
  run->pauseRequested = true;
  const bool stop = askStop();
  if (stop) StopRun();
  {
    std::lock_guard lock(run->pauseMutex);
    run->pauseSignalled = true;
  }
  run->pauseRequested = false;
  run->pauseCv.notify_all();
  return stop;
}

bool ConversionEngine::IsRunning() const { return current_ && current_->running.load(); }

void ConversionEngine::Coordinator(const std::shared_ptr<Run>& runPtr) {
  Run& run = *runPtr;
  const bool extract = run.settings.kind == RunKind::Extract;
  {
    std::lock_guard lock(run.pauseMutex);
    run.pauseSignalled = false;  // the pause event starts non-signalled
  }
  if (extract) {
    // A source that cannot be opened here is left to each frame's own load, which then
    // fails with the load's message.
    if (run.sourceFile.Open(run.source, kit::MaxFileBytes(0)).ok()) {
      kit::ReadRequest request;
      request.maxPixelBytes = CKitImage().GetMaxPixelBytes();
      request.cancel = &run.cancel;
      request.keepOrientation = run.settings.keepOrientation;
      if (!kit::OpenImage(run.sourceFile.bytes(), ImageTypeFromPath(run.source), request, run.reader, &run.codec).ok())
        run.reader.reset();
      else
        run.reader->Metadata(run.sourceMetadata);  // the profile matters even when stripped
    }
    const bool all = run.frames.size() == 1 && run.frames[0] == -1;
    if (all) {
      // Header facts count the frames; nothing is decoded for that. The kit reads no frame
      // past its cap.
      const int frames = run.reader ? std::min(run.reader->Info().frames, kit::kMaxFrames) : 0;
      run.frames.clear();
      for (int f = 0; f < frames; ++f) run.frames.push_back(f);
    }
    run.count = run.frames.size();
  }
  // An open list's entries grow with it (AddToList), which may already have begun.
  const bool open = run.openList;
  if (!open) {
    run.loaded.assign(run.count, -1);
    run.numbers.assign(run.count, 0);
    for (Run::Lane& lane : run.lanes) {
      lane.held.resize(run.count);
      lane.later.assign(run.count, 0);
    }
  }
  if (!extract && !open) {
    for (size_t p = 0; p < run.count; ++p) run.own.Add(run.paths[p], p);
    // Names that depend only on the source (title and name naming) are known now; files
    // sharing one wait for the later ones before their result is final. Sequence names
    // differ by their numbers.
    for (Run::Lane& lane : run.lanes) {
      lane.plannedOutput.resize(run.count);
      std::map<std::string, size_t> seen;
      for (size_t p = run.count; p-- > 0;) {
        if (!lane.Makes(p)) continue;
        lane.plannedOutput[p] = OutputName(*lane.settings, p, run.paths[p], int(p) + 1);
        auto [it, fresh] = seen.emplace(lane.plannedOutput[p], 0);
        lane.later[p] = it->second++;
      }
    }
  }
  run.summary = {};

  size_t count;
  {
    std::lock_guard lock(run.m);
    count = run.shownCount = run.count;
  }
  const int upper = int(std::min<size_t>(count, INT_MAX));
  Notify(run, [&](RunObserver& o) {
    o.StateChanged(run.id, extract ? EngineState::Extracting : EngineState::Running);
    o.ProgressRange(run.id, upper);
  });

  unsigned jobs = run.settings.jobs ? run.settings.jobs : std::max(1u, std::thread::hardware_concurrency());
  if (!open) jobs = unsigned(std::min<size_t>(jobs, std::max<size_t>(count, 1)));
  std::vector<std::thread> helpers;
  for (unsigned j = 1; j < jobs; ++j) helpers.emplace_back([this, &run] { Worker(run); });
  Worker(run);
  for (std::thread& t : helpers) t.join();

  // Results still waiting for a later file that never ran are final now.
  {
    std::lock_guard lock(run.m);
    run.summary.stopped = run.next < run.count || !run.deferred.empty() || run.cancel.load();
    count = run.count;
  }
  for (size_t p = 0; p < count; ++p)
    for (Run::Lane& lane : run.lanes)
      if (lane.held[p]) {
        const FileResult result = *lane.held[p];
        lane.held[p].reset();
        Count(run.summary, result);
        Notify(run, [&](RunObserver& o) { o.FileDone(run.id, result); });
      }
  run.running = false;
  {
    std::lock_guard lock(run.pauseMutex);
    run.pauseSignalled = true;
  }
  --active_;
  Notify(run, [&](RunObserver& o) {
    o.StateChanged(run.id, EngineState::Ended);
    o.RunEnded(run.id, run.summary);
  });
}

void ConversionEngine::Worker(Run& run) {
  for (;;) {
    if (run.pauseRequested.load()) {
      std::unique_lock lock(run.pauseMutex);
      run.pauseCv.wait(lock, [&] { return run.pauseSignalled; });
    }
    if (!run.running.load()) return;
    size_t position = 0, shown = 0;
    bool grown = false;
    {
      std::unique_lock lock(run.m);
      // An open list waits for more files; its deferred files go once it is closed.
      run.cv.wait(lock, [&] { return !run.running.load() || run.next < run.count || !run.open; });
      if (!run.running.load()) return;
      if (run.dropRest) {
        return;
      } else if (run.next < run.count) {
        position = run.next++;
      } else if (!run.deferred.empty()) {
        // In list order, so writes to one name keep the order of the list.
        position = *run.deferred.begin();
        run.deferred.erase(run.deferred.begin());
      } else {
        return;
      }
      grown = run.count != run.shownCount;
      run.shownCount = run.count;
      shown = run.count;
    }
    if (grown) {
      const int upper = int(std::min<size_t>(shown, INT_MAX));
      Notify(run, [&](RunObserver& o) { o.ProgressRange(run.id, upper); });
    }
    ProcessItem(run, position);
  }
}

bool ConversionEngine::ReadFrameInTurn(Run& run, size_t position, int frame, CKitImage& image) {
  if (!run.reader) return false;
  bool ok = false;
  {
    std::unique_lock lock(run.readMutex);
    run.readCv.wait(lock, [&] { return run.readTurn == position; });
    // A frame of a source that changed meanwhile goes through a load of its own instead.
    ok = kit::LoadFrame(*run.reader, *run.codec, frame, image).ok() && !run.sourceFile.changed();
    ++run.readTurn;
  }
  run.readCv.notify_all();
  return ok;
}

// A file's output: encoded into a new file in the output folder that is named when its turn
// comes, or (where that file could not be made) held in memory and written then.
struct ConversionEngine::Output {
  kit::PendingFile file;
  std::vector<uint8_t> bytes;
  bool made = false;
  uint64_t size = 0;  // of the encoded file
};

namespace {

// What a conversion made, into the file's result and output.
bool TakeConverted(ConvertedFile made, FileResult& result, kit::PendingFile& file, std::vector<uint8_t>& bytes,
                   bool& encoded, uint64_t& size) {
  result.warning = std::move(made.warning);
  if (made.reason == SkipReason::NotDecodable || made.reason == SkipReason::ResampleFailed) {
    result.message = made.status.message;
    result.code = made.status.code;
  }
  result.reason = made.reason;
  if (made.refused) {
    result.outcome = FileOutcome::Refused;
    result.message = made.status.message;
    result.code = made.status.code;
  }
  bytes = std::move(made.bytes);
  encoded = made.encoded;
  size = file.IsOpen() ? file.Size() : bytes.size();
  if (!made.encoded) file.Discard();
  return made.loaded;
}

}  // namespace

// Everything of one file that needs its pixels: load, stamp, fit, resize, encode, for each
// of the run's outputs. It runs as one job of the memory budget and holds no picture when it
// returns, so the waits that follow (for earlier files' numbers and writes) never hold
// memory another file needs: the encoder writes into the output's new file, which holds no
// memory either. A run of several outputs decodes the file once and makes each output from
// a copy of the picture, the last from the picture itself.
bool ConversionEngine::MakeOutputs(Run& run, size_t position, int frame, bool exclusive,
                                   std::vector<FileResult>& results, std::vector<Output>& outputs, bool& contended) {
  const bool extract = run.settings.kind == RunKind::Extract;
  // The folder is the naming rule's whatever the number; the name comes later.
  const int provisional = int(position) + 1;
  for (size_t v = 0; v < run.lanes.size(); ++v)
    if (run.lanes[v].Makes(position))
      (void)outputs[v].file.Open(extract ? MakeOutputPath(run.settings.naming, results[v].source, provisional)
                                         : OutputName(*run.lanes[v].settings, position, results[v].source, provisional));
  kit::BudgetJob job(&run.cancel, exclusive);
  bool loaded = false;
  if (run.lanes.size() == 1) {
    PictureSource preloaded;
    if (extract)
      preloaded = [&](CKitImage& image, kit::ImageMetadata& metadata) {
        if (!ReadFrameInTurn(run, position, frame, image)) return false;
        metadata = run.sourceMetadata;
        return true;
      };
    Output& out = outputs[0];
    loaded = TakeConverted(ConvertFile(run.settings, results[0].source, frame, &run.cancel, preloaded,
                                       out.file.IsOpen() ? &out.file.Sink() : nullptr, provisional),
                           results[0], out.file, out.bytes, out.made, out.size);
  } else {
    std::vector<const RunSettings*> made;
    size_t last = 0;
    for (size_t v = 0; v < run.lanes.size(); ++v)
      if (run.lanes[v].Makes(position)) {
        made.push_back(run.lanes[v].settings);
        last = v;
      }
    SharedPicture picture;
    loaded = LoadShared(made, results[0].source, frame, &run.cancel, picture);
    for (size_t v = 0; v < run.lanes.size(); ++v) {
      if (!run.lanes[v].Makes(position)) continue;
      Output& out = outputs[v];
      TakeConverted(ConvertShared(*run.lanes[v].settings, picture, results[v].source, frame, &run.cancel,
                                  out.file.IsOpen() ? &out.file.Sink() : nullptr, v == last, provisional),
                    results[v], out.file, out.bytes, out.made, out.size);
    }
  }
  contended = job.contended();
  return loaded;
}

void ConversionEngine::ProcessItem(Run& run, size_t position) {
  const RunSettings& s = run.settings;
  const bool extract = s.kind == RunKind::Extract;
  FileResult result;
  result.position = position;
  if (extract) {
    result.source = run.source;
  } else {
    std::lock_guard lock(run.m);
    result.source = run.paths[position];
  }
  if (extract) result.frame = run.frames[position];
  const int frame = extract ? result.frame : s.frame;
  const auto started = std::chrono::steady_clock::now();
  const RunItem item{position, result.source, result.frame};
  Notify(run, [&](RunObserver& o) { o.ItemStarted(run.id, item); });

  const size_t lanes = run.lanes.size();
  auto fresh = [&] {
    std::vector<FileResult> results(lanes, result);
    for (size_t v = 0; v < lanes; ++v) results[v].variant = v;
    return results;
  };
  std::vector<FileResult> results = fresh();
  std::vector<Output> outs(lanes);
  bool contended = false;
  bool loaded = MakeOutputs(run, position, frame, false, results, outs, contended);
  if (contended && !run.cancel.load()) {
    // Other files held the memory this one needed: it runs again alone.
    for (Output& out : outs) out.file.Discard();
    outs = std::vector<Output>(lanes);
    results = fresh();
    loaded = MakeOutputs(run, position, frame, true, results, outs, contended);
  }

  // The number this item saves under: plain runs number the images that load.
  int number = int(position) + 1;
  bool numbersLoaded = false;
  for (const Run::Lane& lane : run.lanes) numbersLoaded = numbersLoaded || lane.settings->kind == RunKind::Plain;
  if (numbersLoaded) {
    std::unique_lock lock(run.m);
    run.loaded[position] = loaded ? 1 : 0;
    while (run.numbered < run.count && run.loaded[run.numbered] >= 0) {
      if (run.loaded[run.numbered]) run.numbers[run.numbered] = ++run.lastNumber;
      ++run.numbered;
    }
    run.cv.notify_all();
    run.cv.wait(lock, [&] { return run.numbered > position; });
    number = run.numbers[position];
  }

  std::vector<bool> settled(lanes, false);
  for (size_t v = 0; v < lanes; ++v) {
    if (!run.lanes[v].Makes(position)) continue;
    const int own = run.lanes[v].settings->kind == RunKind::Plain ? number : int(position) + 1;
    // A file of a growing list whose name is held waits for the end of the list.
    if (!Settle(run, v, position, loaded, own, results[v], outs[v])) return;
    settled[v] = true;
  }

  // Plain runs count only the images that loaded. The count moves under the observer's
  // lock so that positions reach the front end in increasing order.
  const int64_t milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  const bool counts = s.kind != RunKind::Plain || loaded;
  Notify(run, [&](RunObserver& o) {
    if (counts) o.ProgressPos(run.id, ++run.progress);
  });
  for (size_t v = 0; v < lanes; ++v)
    if (settled[v]) {
      results[v].milliseconds = milliseconds;
      Finish(run, v, position, std::move(results[v]));
    }
}

// One output of a file after its pixels: its name, the protection of the batch's files, and
// the write in list order by the output's rule for taken names. False when the file waits
// for the end of a growing list (it goes through again then).
bool ConversionEngine::Settle(Run& run, size_t variant, size_t position, bool loaded, int number, FileResult& result,
                              Output& out) {
  const RunSettings& s = *run.lanes[variant].settings;
  const bool extract = s.kind == RunKind::Extract;
  if (loaded && result.reason == SkipReason::None) {
    result.output = extract ? MakeOutputPath(s.naming, result.source, number)
                            : OutputName(s, position, result.source, number);
    // Never over another file of the batch: a file converted onto itself is the user's
    // choice, one converted onto its neighbour would destroy it.
    if (result.outcome != FileOutcome::Refused && !extract) {
      const BatchOwnFiles::Key key = run.own.KeyOf(result.output);
      std::lock_guard lock(run.m);
      const size_t input = run.own.Find(key);
      // A thumbnail is never written over a file of the batch, not even its own source.
      const bool found = input != std::string::npos;
      const bool ontoItself = found && (input == position || run.own.NameAt(input) == run.own.NameAt(position));
      if (found && (!ontoItself || s.kind == RunKind::Thumbnail)) {
        result.outcome = FileOutcome::Protected;
        result.message = run.paths[input];
      } else if (run.open && !s.outputsNeverListed && !ontoItself && !key.identity.empty() &&
                 run.outputs[result.output].last < 0) {
        // The list is still growing: a file already under this name may be one it names
        // later. The file waits for the end of the list and goes through again then.
        run.deferred.insert(position);
        return false;
      }
    }
  }

  if (out.made && result.outcome == FileOutcome::Skipped && result.reason == SkipReason::None) {
    // Writes to one path go in list order.
    bool write = true;
    long long writer = -1, before = -1;
    {
      std::unique_lock lock(run.m);
      Run::PathSlot& slot = run.outputs[result.output];
      run.cv.wait(lock, [&] { return !slot.busy; });
      if (slot.last > (long long)position) {
        write = false;  // a later file already wrote it
        writer = slot.last;
        result.message = run.paths[size_t(writer)];
      } else {
        slot.busy = true;
        before = slot.last;
      }
    }
    kit::Status saved;
    if (write) {
      const std::string planned = result.output;
      if (run.cancel.load()) {
        saved = kit::CancelledStatus();
      } else {
        saved = WriteOutput(
            s, position,
            [&](const std::string& name, kit::Replace replace) {
              return out.file.IsOpen() ? out.file.Commit(name, replace) : kit::WriteFileAtomic(name, out.bytes, replace);
            },
            result.output);
        result.renamed = result.output != planned;
      }
      std::lock_guard lock(run.m);
      Run::PathSlot& slot = run.outputs[planned];
      slot.busy = false;
      if (saved.ok()) slot.last = (long long)position;
      run.cv.notify_all();
    }
    if (!write) {
      result.outcome = FileOutcome::Replaced;
    } else if (saved.ok()) {
      result.outcome = FileOutcome::Written;
      result.bytes = out.size;
      // An open list cannot hold an earlier file's result back for the later files that
      // share its name: the later one says whose output it replaced.
      if (run.openList && before >= 0 && !result.renamed) {
        std::lock_guard lock(run.m);
        result.replacedSource = run.paths[size_t(before)];
      }
      // The date is the source's as it is now; a failure leaves the file as written.
      if (s.keepDates && !extract) CopyModificationTime(result.source, result.output);
    } else if (saved.code == kit::StatusCode::Cancelled) {
      result.reason = SkipReason::Stopped;
    } else if (saved.code == kit::StatusCode::Exists && s.whenTaken == WhenTaken::Skip) {
      result.reason = SkipReason::Taken;
    } else {
      result.outcome = FileOutcome::Refused;
      result.message = saved.message;
      result.code = saved.code;
    }
  }
  return true;
}

// Settles the result of one file: a file whose output a later file of the list may still
// replace waits for it; a file that replaces earlier outputs makes their results final.
void ConversionEngine::Finish(Run& run, size_t variant, size_t position, FileResult result) {
  std::vector<FileResult> ready;
  {
    std::lock_guard lock(run.m);
    Run::Lane& lane = run.lanes[variant];
    if (!lane.plannedOutput.empty()) {
      const std::string& name = lane.plannedOutput[position];
      for (size_t e = 0; e < position; ++e) {
        if (!lane.held[e] || lane.plannedOutput[e] != name) continue;
        FileResult& earlier = *lane.held[e];
        if (result.outcome == FileOutcome::Written && earlier.outcome == FileOutcome::Written &&
            earlier.output == result.output) {
          earlier.outcome = FileOutcome::Replaced;
          earlier.message = result.source;
        }
        if (--lane.later[e] == 0) {
          ready.push_back(std::move(earlier));
          lane.held[e].reset();
        }
      }
    }
    if (!lane.plannedOutput.empty() && lane.later[position] > 0)
      lane.held[position] = std::make_unique<FileResult>(std::move(result));
    else
      ready.push_back(std::move(result));
    for (const FileResult& r : ready) {
      Count(run.summary, r);
      if (!r.replacedSource.empty()) {
        // The earlier file's output is gone: it counts as replaced, not written.
        --run.summary.written;
        ++run.summary.replaced;
      }
    }
  }
  for (const FileResult& r : ready) Notify(run, [&](RunObserver& o) { o.FileDone(run.id, r); });
}

}  // namespace conversion
