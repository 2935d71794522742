#include "cli/Console.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <span>

#include "formats/OutputFolders.h"
#include "kit/FileIo.h"
#include "kit/Status.h"

namespace cli {

namespace {

// The length of the valid UTF-8 sequence at s[i] that is not a C1 control (U+0080 to
// U+009F, which some terminals read as escape codes), or 0.
size_t PrintableSequence(const std::string& s, size_t i) {
  const unsigned char c = s[i];
  const size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t cp = c & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    const unsigned char t = s[i + k];
    if ((t & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (t & 0x3f);
  }
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp <= 0x9f) return 0;
  return n;
}

// Ctrl-C, termination and a closed terminal (SIGHUP) ask the run to stop.
std::atomic<bool> gInterrupted{false};
extern "C" void OnInterrupt(int) { gInterrupted = true; }

// The summary line: what exists at the end, then each kind of file that was not.
int Finish(bool quiet, conversion::RunSummary sum, size_t total, const conversion::BatchCounts& planned) {
  sum.protectedFiles += planned.protectedFiles;
  sum.replaced += planned.replaced;
  sum.refused += planned.refused;
  if (!quiet) {
    std::string line = std::to_string(sum.written) + " written";
    if (sum.withWarnings) line += " (" + std::to_string(sum.withWarnings) + " with warnings)";
    line += ", " + std::to_string(sum.skipped) + " skipped, " + std::to_string(sum.refused) + " not written";
    if (planned.kept + sum.kept) line += ", " + std::to_string(planned.kept + sum.kept) + " kept (name taken)";
    if (sum.protectedFiles) line += ", " + std::to_string(sum.protectedFiles) + " kept from overwriting the batch";
    if (sum.replaced) line += ", " + std::to_string(sum.replaced) + " replaced by a later file";
    if (sum.stopped) line += " (stopped)";
    std::printf("%s\n", line.c_str());
  }
  return sum.written + sum.kept == total && !sum.stopped && !planned.protectedFiles && !planned.refused ? 0 : 1;
}

}  // namespace

bool Interrupted() { return gInterrupted.load(); }

void CatchInterrupts() {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  std::signal(SIGHUP, OnInterrupt);
  // A listing piped into a reader that goes away (| head) must not end the batch: the
  // files are still converted and the exit status still tells.
  std::signal(SIGPIPE, SIG_IGN);
}

std::string ListedName(const std::string& name) {
  bool plain = name.find(" -> ") == std::string::npos;
  for (size_t i = 0; plain && i < name.size(); ++i) {
    const unsigned char c = name[i];
    if (c >= 0x80) {
      const size_t n = PrintableSequence(name, i);
      plain = n > 0;
      i += n ? n - 1 : 0;
    } else {
      plain = c >= 0x20 && c != 0x7f && c != '\'' && c != '\\';
    }
  }
  if (plain) return name;
  std::string out = "$'";
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = name[i];
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (const size_t n = c >= 0x80 ? PrintableSequence(name, i) : 0; n > 0) {
          out.append(name, i, n);
          i += n - 1;
        } else if (c < 0x20 || c >= 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += char(c);
        }
    }
  }
  return out + "'";
}

int Usage(const std::string& problem, const std::string& command) {
  std::fprintf(stderr, "tarnwell-cli: %s\nTry 'tarnwell-cli %s--help' for more information.\n", problem.c_str(),
               command.empty() ? "" : (command + " ").c_str());
  return 2;
}

// --- the run on the terminal ----------------------------------------------------------------

ConsoleObserver::ConsoleObserver(bool progress, bool quiet) : progress_(progress && isatty(2)), quiet_(quiet) {}

void ConsoleObserver::StateChanged(conversion::RunId, conversion::EngineState state) {
  if (state == conversion::EngineState::Ended && barShown_) std::fputs("\r\033[K", stderr);
}

// An open list's range grows as its paths arrive; the pace counts from the first.
void ConsoleObserver::ProgressRange(conversion::RunId, int upper) {
  if (upper_ == 0) start_ = std::chrono::steady_clock::now();
  upper_ = upper;
}

// done/total, percent, the file in hand and the time left at the pace so far.
void ConsoleObserver::ProgressPos(conversion::RunId, int pos) {
  pos_ = pos;
  DrawBar();
}

void ConsoleObserver::ItemStarted(conversion::RunId, const conversion::RunItem& item) {
  current_ = item.frame >= 0 ? "frame " + std::to_string(item.frame + 1) : item.source;
  DrawBar();
}

void ConsoleObserver::FileDone(conversion::RunId, const conversion::FileResult& r) {
  pending_.emplace(r.position, r);
  for (auto it = pending_.begin(); it != pending_.end() && it->first == nextPosition_; it = pending_.erase(it)) {
    Print(it->second);
    ++nextPosition_;
  }
}

void ConsoleObserver::Print(conversion::FileResult r) {
  // Names with control characters or quotes, or with " -> " in them, are quoted so that
  // every line reads one way.
  r.source = ListedName(r.source);
  r.output = ListedName(r.output);
  // The message is another file's name for these two; otherwise it is the kit's text.
  if (r.outcome == conversion::FileOutcome::Protected || r.outcome == conversion::FileOutcome::Replaced)
    r.message = ListedName(r.message);
  const std::string what = r.frame >= 0 ? r.source + " frame " + std::to_string(r.frame + 1) : r.source;
  // The kit names the limit; the way to raise it is ours to say.
  if (r.code == kit::StatusCode::TooLarge && r.message.starts_with("Image needs ")) r.message += " (see --memory-limit)";
  if (barShown_) std::fputs("\r\033[K", stderr);
  switch (r.outcome) {
    case conversion::FileOutcome::Written:
      if (!r.warning.empty())
        std::fprintf(stderr, "%s -> %s: written with warnings: %s\n", what.c_str(), r.output.c_str(), r.warning.c_str());
      else if (!quiet_ && r.renamed)
        std::printf("%s -> %s (renamed: the name was taken during the run)\n", what.c_str(), r.output.c_str());
      else if (!quiet_)
        std::printf("%s -> %s\n", what.c_str(), r.output.c_str());
      break;
    case conversion::FileOutcome::Protected:
      if (r.message == r.source)
        std::fprintf(stderr, "%s: not written: %s is the file itself and is kept\n", what.c_str(), r.output.c_str());
      else
        std::fprintf(stderr, "%s: not written: %s is another file of this batch and is kept\n", what.c_str(),
                     r.output.c_str());
      break;
    case conversion::FileOutcome::Replaced:
      std::fprintf(stderr, "%s -> %s: replaced by the output of %s (same name)\n", what.c_str(), r.output.c_str(),
                   r.message.c_str());
      break;
    case conversion::FileOutcome::Skipped: {
      if (r.reason == conversion::SkipReason::Taken) {
        std::fprintf(stderr, "%s -> %s: skipped (the name was taken during the run; the file there is kept)\n",
                     what.c_str(), r.output.c_str());
        break;
      }
      // A file that did not load says why in a word: not read (missing, no permission, not
      // a regular file), unknown format, damaged, truncated, too large, unsupported.
      const char* why = conversion::SkipWhy(r);
      std::fprintf(stderr, "%s: skipped (%s)%s%s\n", what.c_str(), why, r.message.empty() ? "" : ": ", r.message.c_str());
      break;
    }
    case conversion::FileOutcome::Refused:
      std::fprintf(stderr, "%s: not written: %s\n", what.c_str(), r.message.c_str());
      break;
  }
  std::fflush(stdout);
}

void ConsoleObserver::RunEnded(conversion::RunId, const conversion::RunSummary& s) {
  // A stopped run leaves gaps: print what is left in order.
  for (auto& [position, result] : pending_) Print(result);
  pending_.clear();
  std::lock_guard lock(m_);
  summary_ = s;
  ended_ = true;
  cv_.notify_all();
}

conversion::RunSummary ConsoleObserver::WaitForEnd(conversion::ConversionEngine& engine, bool stopOnInterrupt) {
  std::unique_lock lock(m_);
  while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return ended_; }))
    if (stopOnInterrupt && gInterrupted.load()) engine.StopRun();
  return summary_;
}

void ConsoleObserver::DrawBar() {
  if (!progress_ || upper_ <= 0) return;
  const int width = 30, filled = int(int64_t(pos_) * width / upper_);
  std::string eta = "--:--";
  if (pos_ > 0) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const long left = long(elapsed / pos_ * (upper_ - pos_) + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", left / 60, left % 60);
    eta = buf;
  }
  // The file name's tail, so the line fits a terminal of 100 columns.
  // The tail is quoted like the listing, so no byte of a name reaches the terminal raw.
  std::string name = current_.substr(current_.find_last_of('/') == std::string::npos ? 0 : current_.find_last_of('/') + 1);
  name = ListedName(name);
  if (name.size() > 28) name = "..." + name.substr(name.size() - 25);
  std::fprintf(stderr, "\r\033[K[%.*s%*s] %d/%d %3d%% ETA %s %s", filled, "##############################",
               width - filled, "", pos_, upper_, int(int64_t(pos_) * 100 / upper_), eta.c_str(), name.c_str());
  barShown_ = true;
}

void BatchObserver::FileDone(conversion::RunId id, const conversion::FileResult& r) {
  if (r.position < results_.size()) results_[r.position] = r;
  ConsoleObserver::FileDone(id, r);
}

int RunAndReport(const Options& o, size_t total,
                 const std::function<bool(conversion::ConversionEngine&, ConsoleObserver&)>& start,
                 ConsoleObserver* shown, const conversion::BatchCounts& planned, const std::function<void()>& afterEnd) {
  CatchInterrupts();
  ConsoleObserver own(o.progress, o.quiet);
  ConsoleObserver& observer = shown ? *shown : own;
  conversion::ConversionEngine engine;
  if (!start(engine, observer)) {
    std::fprintf(stderr, "tarnwell-cli: the run could not start\n");
    return 1;
  }
  const conversion::RunSummary sum = observer.WaitForEnd(engine);
  if (afterEnd) afterEnd();
  engine.Wait();
  return Finish(o.quiet, sum, total ? total : sum.written + sum.skipped + sum.refused + sum.kept, planned);
}

// --- folders and reports --------------------------------------------------------------------

bool UsableOutputFolder(const std::string& folder, const std::string& shown) {
  if (!EnsureDirectory(folder)) {
    std::fprintf(stderr, "tarnwell-cli: invalid output folder: %s\n", ListedName(shown).c_str());
    return false;
  }
  // A folder that exists but takes no files (read-only mount, no permission) is found now,
  // not after every file has been decoded and encoded.
  if (const std::string why = conversion::PosixBatchFileSystem().RefusesFiles(folder); !why.empty()) {
    std::fprintf(stderr, "tarnwell-cli: cannot write into the output folder %s: %s\n", ListedName(shown).c_str(),
                 why.c_str());
    return false;
  }
  // Files an earlier run was killed in the middle of writing (where the file system has no
  // anonymous files) go now.
  kit::RemoveStaleTemporaries(folder);
  return true;
}

// The report goes where a shell redirection would put it: into a pipe or a device as a
// stream (--report /dev/stdout follows the listing), through a link to its target, over a
// regular file atomically.
bool WriteReport(const std::string& path, const conversion::BatchReport& report) {
  const std::string json = conversion::ReportJson(report);
  std::fflush(stdout);
  const kit::Status st = kit::WriteFileLikeRedirection(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  if (!st.ok())
    std::fprintf(stderr, "tarnwell-cli: cannot write the report %s: %s\n", ListedName(path).c_str(), st.message.c_str());
  return st.ok();
}

// --- batch plans ----------------------------------------------------------------------------

void PrintExpandProblems(const std::vector<std::string>& unread, const std::vector<std::string>& empty,
                         bool recursive) {
  for (const std::string& problem : unread) std::fprintf(stderr, "%s: folder not read\n", ListedName(problem).c_str());
  for (const std::string& folder : empty)
    std::fprintf(stderr, "%s: a folder without image files%s\n", ListedName(folder).c_str(),
                 recursive ? "" : " (-r takes its sub-folders too)");
}

bool ExpandArguments(const conversion::BatchOptions& batch, const std::vector<std::string>& args,
                     std::vector<std::string>& paths, bool emptyIsFine) {
  std::vector<conversion::BatchSource> sources;
  std::vector<std::string> unread, empty;
  const bool read = conversion::ExpandBatchInputs(conversion::PosixBatchFileSystem(), batch, args, sources, unread, empty);
  if (emptyIsFine) empty.clear();
  PrintExpandProblems(unread, empty, batch.recursive);
  for (conversion::BatchSource& src : sources) paths.push_back(std::move(src.path));
  return read && empty.empty();
}

void PrintSettled(const conversion::Batch& batch, const conversion::BatchEntry& entry, bool dryRun, bool quiet) {
  const conversion::PlannedFile& p = batch.plan[entry.position];
  const std::string source = ListedName(p.source), output = ListedName(p.output), other = ListedName(p.other);
  FILE* const kept = dryRun ? stdout : stderr;
  switch (entry.settled) {
    case conversion::Settled::Convert:
      if (!dryRun || quiet) return;
      if (p.renamed)
        std::printf("%s -> %s (renamed: the name was taken)\n", source.c_str(), output.c_str());
      else if (p.collision)
        std::printf("%s -> %s (collision with %s)\n", source.c_str(), output.c_str(), other.c_str());
      else if (p.replacesExisting)
        std::printf("%s -> %s (replaces an existing file)\n", source.c_str(), output.c_str());
      else
        std::printf("%s -> %s\n", source.c_str(), output.c_str());
      return;
    case conversion::Settled::Exists:
      std::fprintf(kept, "%s -> %s: %s (the file is there and is kept)\n", source.c_str(), output.c_str(),
                   dryRun ? "would be skipped" : "skipped");
      return;
    case conversion::Settled::Taken:
      std::fprintf(kept, "%s -> %s: %s (the output of %s)\n", source.c_str(), output.c_str(),
                   dryRun ? "would be skipped" : "skipped", other.c_str());
      return;
    case conversion::Settled::Protected:
      std::fprintf(kept, "%s: %s: %s is another file of this batch and is kept\n", source.c_str(),
                   dryRun ? "would not be written" : "not written", output.c_str());
      return;
    case conversion::Settled::Outside:
      std::fprintf(kept, "%s -> %s: %s: %s\n", source.c_str(), output.c_str(),
                   dryRun ? "would not be converted" : "not converted", conversion::kOutsideTheOutputFolder);
      return;
    case conversion::Settled::ReplacedByAnotherShard:
      std::fprintf(kept, "%s -> %s: %s by the output of %s (same name, another shard)\n", source.c_str(),
                   output.c_str(), dryRun ? "would be replaced" : "replaced", ListedName(entry.other).c_str());
      return;
    case conversion::Settled::FolderRefused:
      std::fprintf(stderr, "%s: not written: %s\n", source.c_str(), ListedName(entry.reason).c_str());
      return;
  }
}

void PrintDryRunSummary(const conversion::BatchCounts& counts, size_t files) {
  std::printf("dry run: %zu files, %zu to convert (%zu renamed, %zu in collisions, %zu replacing existing files), "
              "%zu skipped, %zu kept from overwriting the batch; nothing written\n",
              files, counts.convert, counts.renamed, counts.collisions, counts.replacingExisting, counts.kept,
              counts.protectedFiles);
  if (counts.refused)
    std::printf("dry run: %zu files of the report would not be converted (%s)\n", counts.refused,
                conversion::kOutsideTheOutputFolder);
}

}  // namespace cli
