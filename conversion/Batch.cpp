/*
 * Plans a batch, hands its files to the engine and folds the results back into the report.
 * PlanBatch fills the Batch that the later functions share: each entry points by index into the
 * plan (the whole list) and into the report. MakeTreeFolders may still turn Convert entries into
 * refused ones, so it has to run before PrepareRun. PrepareRun and TakeResults match paths to
 * results only by counting Convert entries in order, so no entry may change its settled state
 * between the two. The shared variants translate that count to positions in one merged path list.
 * ReadStreamedPaths stands apart and uses no Batch.
 */
#include "conversion/Batch.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>

#include "conversion/RunSetup.h"
#include "formats/PathStyle.h"

namespace conversion {

// --- presets ----------------------------------------------------------------------------

void MergePreset(const Preset& preset, bool formatGiven, BatchChoices& c) {
  if (!c.compression && !formatGiven) c.compression = preset.compression;
  c.watermark = c.watermark || preset.watermark;
  c.fullDecode = c.fullDecode || preset.fullDecode;
  // The optional tells an explicit choice from none: Overwrite given on purpose still wins over a
  // preset that says Skip.
  if (!c.onExists) c.onExists = preset.onExists;
  c.recursive = c.recursive || preset.recursive;
  c.keepTree = c.keepTree || preset.keepTree;
  c.keepDates = c.keepDates || preset.keepDates;
}

Preset PresetOf(const ConversionSettings& s, const BatchChoices& c) {
  Preset p;
  p.settings = s;
  // A "~" folder is left alone, as absolute would turn "~/out" into a folder named "~" under the
  // working directory.
  if (!s.directory.empty() && s.directory[0] != '/' && s.directory[0] != '~') {
    std::error_code ec;
    const std::filesystem::path whole = std::filesystem::absolute(s.directory, ec);
    // From /work, "../out" becomes "/work/../out" and then "/out". The ".." is removed from the
    // text alone, without following links. When absolute fails, the folder stays relative as
    // given.
    if (!ec) p.settings.directory = whole.lexically_normal().string();
  }
  // Quality 0 means not given, so the qualities that the settings hold per format stay as they
  // are.
  if (c.quality) SetEveryQuality(p.settings, c.quality);
  p.compression = c.compression;
  p.watermark = c.watermark;
  p.fullDecode = c.fullDecode;
  p.onExists = c.onExists.value_or(OnExists::Overwrite);
  p.recursive = c.recursive;
  p.keepTree = c.keepTree;
  p.keepDates = c.keepDates;
  return p;
}

// --- a batch ----------------------------------------------------------------------------

namespace {

bool Retries(const BatchOptions& o) { return !o.retry.empty() || o.retryReport; }

// The folder part of a path: "" for a bare name, "/" for a file at the top.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The folder's place under root ("" at root itself); nullopt when root does not hold it.
std::optional<std::string> TreeUnder(const std::string& root, const std::string& folder) {
  if (folder == root) return std::string();
  // folder[0] exists here: an empty folder with an empty root has already returned above. An empty
  // root stands for the working directory, so it holds relative folders only.
  if (root.empty()) return folder[0] == '/' ? std::nullopt : std::optional<std::string>(folder);
  // The closing slash makes the match end at a whole folder: "/a/b" holds "/a/b/c" but not
  // "/a/bc". The root "/" already ends in one.
  const std::string prefix = root == "/" ? root : root + "/";
  if (folder.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return folder.substr(prefix.size());
}

}  // namespace

// Works in two passes, because the common folder is known only after every file without a usable
// root has been seen. A root that does not hold its file counts as no root, and that file joins
// the others under the common folder.
std::vector<BatchSource> ListedSources(const std::vector<std::string>& paths, const std::vector<std::string>& roots) {
  auto rootOf = [&](size_t i) -> std::string {
    if (i >= roots.size() || roots[i].empty()) return {};
    // ParentOf gives folders without a closing slash, so "/pics/" has to become "/pics" to compare
    // equal. A root of "/" is kept.
    std::string root = roots[i];
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return TreeUnder(root, ParentOf(paths[i])) ? root : std::string();
  };
  // The folder the files without a root of their own share, cut at whole folders.
  std::optional<std::string> common;
  // For /a/b/1.png and /a/c/2.png the common folder starts as "/a/b", does not hold "/a/c", and is
  // cut to "/a". The trees are then "b" and "c".
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!rootOf(i).empty()) continue;
    const std::string parent = ParentOf(paths[i]);
    if (!common) common = parent;
    // Up to "/" then "", which holds every relative folder and no absolute one.
    while (!common->empty() && !TreeUnder(*common, parent)) {
      // ParentOf("/") is "/" again, so the step from there to "" is made by hand; without it the
      // loop would not end for an absolute folder followed by a relative one.
      const std::string up = ParentOf(*common);
      *common = up == *common ? std::string() : up;
    }
  }
  std::vector<BatchSource> sources;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string root = rootOf(i);
    if (root.empty()) root = common.value_or(std::string());
    // When absolute and relative files are mixed, the common folder is "". The relative files then
    // keep their whole folder as tree, and the absolute ones get an empty tree.
    sources.push_back({paths[i], TreeUnder(root, ParentOf(paths[i])).value_or(std::string()), {}, 0});
  }
  return sources;
}

bool PlansFirst(const BatchOptions& o) {
  return o.dryRun || o.reportWanted || o.shardN || o.keepTree || o.onExists != OnExists::Overwrite ||
         o.settings.namingMode == NamingMode::Pattern;
}

// Under Overwrite the shards need no shared plan: PlanBatch finds the files that another shard
// replaces from the whole list. A retry from a report file already brings recorded names.
bool NeedsOnePlan(const BatchOptions& o) {
  return o.shardN && o.retry.empty() && o.onExists != OnExists::Overwrite;
}

std::string FromWorkingFolder(const std::string& folder) {
  if (folder.empty() || folder[0] == '/' || folder[0] == '~') return folder;
  return "./" + folder;
}

bool ExpandBatchInputs(const BatchFileSystem& fs, const BatchOptions& options, const std::vector<std::string>& args,
                       std::vector<BatchSource>& sources, std::vector<std::string>& unread,
                       std::vector<std::string>& empty) {
  ExpandOptions expand;
  expand.recursive = options.recursive;
  // The output folder is not entered, so that a second run does not pick up the first
  // one's outputs, unless it is itself a folder argument: its pictures, as they are before
  // the run, are then converted in place (outputs are never read back, as the list is made
  // first).
  const std::string output = OutputFolderPath(ProgramPathStyle(), options.settings.directory);
  // Folders are compared by identity, so two spellings of one folder match. An empty identity must
  // match nothing, or two folders without one would pass for the same.
  const std::string outputId = fs.Identity(output);
  bool outputGiven = false;
  for (const std::string& arg : args)
    outputGiven = outputGiven || (!outputId.empty() && fs.KindOf(arg) == BatchFileSystem::Kind::Folder &&
                                  fs.Identity(arg) == outputId);
  if (!outputGiven) expand.exclude.push_back(output);
  // The caller's list may already hold entries, so the result tells only whether this call added
  // any.
  const size_t before = unread.size();
  ExpandInputs(fs, args, expand, sources, unread, &empty);
  return unread.size() == before;
}

namespace {

bool ReadReport(const BatchFileSystem& fs, const std::string& path, BatchReport& report, BatchProblem& problem,
                std::string& why) {
  std::vector<uint8_t> bytes;
  if (!fs.ReadFile(path, uint64_t(1) << 31, bytes, why)) {
    problem = BatchProblem::ReportNotRead;
    return false;
  }
  if (!ParseReportJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), report, why)) {
    problem = BatchProblem::NotAReport;
    return false;
  }
  return true;
}

}  // namespace

BatchProblem PlanBatch(const BatchFileSystem& fs, const BatchOptions& options, Batch& batch, std::string& why) {
  // The batch is cleared before the options are read, so options.retryReport must not point at
  // this batch's own report.
  batch = Batch();
  std::vector<BatchSource> sources;
  std::vector<size_t> retried;  // report index of each source of a retry
  if (Retries(options)) {
    BatchProblem problem = BatchProblem::None;
    if (options.retryReport) {
      // A copy is taken, so the caller's report stays as it was while the retried entries are
      // rewritten here.
      batch.report = *options.retryReport;
    } else if (!ReadReport(fs, options.retry, batch.report, problem, why)) {
      // A failed parse may have filled part of the report, so it is cleared again to keep the
      // promise of an empty batch.
      batch = Batch();
      return problem;
    }
    for (size_t i = 0; i < batch.report.files.size(); ++i)
      if (NeedsRetry(batch.report.files[i])) {
        // The last value is the file's place in the whole report, counted from 1, and not its
        // place among the retried files: report index 4 gives 5 even when it is the first to be
        // retried.
        sources.push_back({batch.report.files[i].source, {}, batch.report.files[i].output, (long long)(i) + 1});
        retried.push_back(i);
      }
  } else if (!options.sources.empty()) {
    sources = options.sources;
  } else {
    // The result is not needed: folders that could not be read are recorded in the batch, and
    // planning goes on with the files that were found.
    ExpandBatchInputs(fs, options, options.files, sources, batch.unreadFolders, batch.emptyFolders);
  }

  const ConversionSettings& s = options.settings;
  PlanOptions planOptions;
  planOptions.naming = NamingOf(s);
  planOptions.naming.extension = s.extension;
  planOptions.keepTree = options.keepTree;
  planOptions.onExists = options.onExists;
  if (s.resize) {
    // The size a resizing run gives the picture, for {width} and {height}.
    const RunSettings rs = MakeRunSettings(s, nullptr, RunOptions());
    // rs is captured by copy because it ends with this block, while PlanOutputs calls the function
    // later.
    planOptions.outputSize = [rs](uint32_t& width, uint32_t& height) {
      const ResizePlan resize = PlanResize(rs, width, height);
      // A skipped resize leaves width and height as they came in, so the name carries the
      // picture's own size. The same holds when the picture is neither expanded nor resampled.
      if (resize.skip != SkipReason::None) return;
      if (resize.expand) {
        width = uint32_t(rs.width);
        height = uint32_t(rs.height);
      } else if (resize.resample) {
        width = uint32_t(resize.width);
        height = uint32_t(resize.height);
      }
    };
  }
  // The whole list is planned before the shard's part is picked, so names and collisions are
  // worked out over every shard's files. The code below relies on plan[p] belonging to sources[p].
  batch.plan = PlanOutputs(fs, sources, planOptions);
  batch.onExists = options.onExists;
  // A report is a planned feature too: a retry must know each file's name, or it would
  // number afresh over the first run's.
  batch.fixedNames = !(s.namingMode == NamingMode::Sequence && !s.resize) || options.shardN || Retries(options) || options.reportWanted || options.keepTree ||
                     options.onExists != OnExists::Overwrite;

  std::vector<size_t> mine;
  if (options.shardN) {
    mine = ShardPositions(batch.plan.size(), options.shardK, options.shardN);
  } else {
    for (size_t p = 0; p < batch.plan.size(); ++p) mine.push_back(p);
  }
  // Runs parallel to mine: replacedBy[i] is the plan position of the file whose output stays, or
  // SIZE_MAX when there is none.
  const std::vector<size_t> replacedBy = ReplacedByOtherShards(batch.plan, mine);
  for (size_t i = 0; i < mine.size(); ++i) {
    const PlannedFile& planned = batch.plan[mine[i]];
    BatchEntry e;
    e.position = mine[i];
    if (!Retries(options)) {
      // A first run's report holds only this shard's files: plan positions 4 and 9 would become
      // report entries 0 and 1.
      e.report = batch.report.files.size();
      batch.report.files.emplace_back();
    } else {
      // A retry writes over the file's old entry. If report entries 2 and 7 are retried, plan
      // position 1 leads back to entry 7, and the entries not retried keep their earlier state.
      e.report = retried[mine[i]];
    }
    // The reference is taken after emplace_back, which can move the entries in memory.
    ReportEntry& recorded = batch.report.files[e.report];
    recorded = ReportEntryOf(planned, options.dryRun);
    if (replacedBy[i] != SIZE_MAX) {
      // A single run would leave the other file's output, so this shard need not write.
      e.settled = Settled::ReplacedByAnotherShard;
      e.other = batch.plan[replacedBy[i]].source;
      recorded.status = "replaced";
      recorded.reason = "replaced by the output of " + e.other + " (same name, another shard)";
    } else {
      switch (planned.status) {
        case PlanStatus::Convert: e.settled = Settled::Convert; break;
        case PlanStatus::Exists: e.settled = Settled::Exists; break;
        case PlanStatus::Taken: e.settled = Settled::Taken; break;
        case PlanStatus::Protected: e.settled = Settled::Protected; break;
        case PlanStatus::Outside: e.settled = Settled::Outside; break;
      }
    }
    batch.entries.push_back(std::move(e));
  }
  return BatchProblem::None;
}

// Each entry falls into exactly one of convert, kept, protectedFiles, replaced and refused, so
// these five add up to the number of entries. The other three count subsets of convert.
BatchCounts CountEntries(const Batch& batch) {
  BatchCounts n;
  for (const BatchEntry& e : batch.entries) switch (e.settled) {
      case Settled::Convert:
        ++n.convert;
        n.renamed += batch.plan[e.position].renamed;
        n.collisions += batch.plan[e.position].collision;
        n.replacingExisting += batch.plan[e.position].replacesExisting;
        break;
      case Settled::Exists:
      case Settled::Taken: ++n.kept; break;
      case Settled::Protected: ++n.protectedFiles; break;
      case Settled::ReplacedByAnotherShard: ++n.replaced; break;
      case Settled::Outside:
      case Settled::FolderRefused: ++n.refused; break;
    }
  return n;
}

// Asks the report for "written", so a replacement that was planned but failed is not counted.
size_t ExistingFilesReplaced(const Batch& batch) {
  size_t n = 0;
  for (const BatchEntry& e : batch.entries)
    n += e.settled == Settled::Convert && batch.plan[e.position].replacesExisting &&
         batch.report.files[e.report].status == "written";
  return n;
}

std::vector<size_t> MakeTreeFolders(BatchFileSystem& fs, Batch& batch) {
  // An empty reason means that the folder can be used. Later files of the same folder read the
  // stored answer, so 200 files going into one folder cause one MakeFolder call.
  std::map<std::string, std::string> folderProblem;  // folder -> why its files are refused
  std::vector<size_t> refused;
  for (size_t i = 0; i < batch.entries.size(); ++i) {
    BatchEntry& e = batch.entries[i];
    if (e.settled != Settled::Convert) continue;
    const std::string& output = batch.plan[e.position].output;
    const size_t slash = output.rfind('/');
    const std::string sub = slash == std::string::npos ? "." : output.substr(0, slash);
    auto [it, fresh] = folderProblem.emplace(sub, std::string());
    // Outputs with no folder part are filed under ".", which is neither made nor tried here.
    if (fresh && sub != ".") {
      const std::string there = FromWorkingFolder(sub);
      if (!fs.MakeFolder(there)) {
        // The reason is the nearest existing folder's: it refused the new one.
        std::string parent = there;
        // Cuts one folder at a time until an existing one is met: "./out/a/b" goes to "./out/a",
        // then "./out", then ".". The "./" in front gives a relative path that last stop, and cut
        // > 0 ends the walk at the top of an absolute one.
        for (size_t cut; fs.KindOf(parent) != BatchFileSystem::Kind::Folder &&
                         (cut = parent.find_last_of('/')) != std::string::npos && cut > 0;)
          parent.erase(cut);
        const std::string why =
            fs.KindOf(parent) == BatchFileSystem::Kind::Folder ? fs.RefusesFiles(parent) : std::string();
        it->second = "cannot create the folder " + sub + (why.empty() ? "" : ": " + why);
      } else if (const std::string why = fs.RefusesFiles(there); !why.empty()) {
        it->second = "cannot write into the folder " + sub + ": " + why;
      }
    }
    if (it->second.empty()) continue;
    e.settled = Settled::FolderRefused;
    e.reason = it->second;
    // Only status and reason change, so the entry keeps the rest of what the plan recorded.
    ReportEntry& recorded = batch.report.files[e.report];
    recorded.status = "refused";
    recorded.reason = e.reason;
    refused.push_back(i);
  }
  return refused;
}

// The lists are appended to, so rs must come in with plannedOutputs and renameFrom empty;
// otherwise their indexes no longer match the returned paths.
std::vector<std::string> PrepareRun(const Batch& batch, RunSettings& rs) {
  // Names taken while the run goes on (another program, another run into the folder) are
  // settled at the write by the same rule as the plan's.
  if (batch.onExists == OnExists::Skip) rs.whenTaken = WhenTaken::Skip;
  if (batch.onExists == OnExists::Rename) rs.whenTaken = WhenTaken::Rename;
  std::vector<std::string> paths;
  for (const BatchEntry& e : batch.entries) {
    if (e.settled != Settled::Convert) continue;
    const PlannedFile& p = batch.plan[e.position];
    paths.push_back(p.source);
    // Without fixed names the list stays empty and the planned names are not passed on.
    if (batch.fixedNames) rs.plannedOutputs.push_back(p.output);
    rs.renameFrom.push_back({p.unnumbered, p.number});
  }
  return paths;
}

void TakeResults(Batch& batch, const std::vector<std::optional<FileResult>>& results) {
  size_t i = 0;
  for (const BatchEntry& e : batch.entries) {
    if (e.settled != Settled::Convert) continue;
    // A file that was not reached keeps the entry PlanBatch gave it.
    if (i < results.size() && results[i]) {
      ReportEntry& recorded = batch.report.files[e.report];
      recorded = ReportEntryOf(*results[i]);
      if (recorded.output.empty() && batch.fixedNames) recorded.output = batch.plan[e.position].output;
    }
    // Counts missing results too. With results A, none, C, the third Convert entry must still get
    // C.
    ++i;
  }
}

SharedRun PrepareSharedRun(const std::vector<Batch>& batches, std::vector<RunSettings>& rs) {
  SharedRun run;
  run.at.resize(batches.size());
  std::map<std::string, size_t> index;
  // PrepareRun fills its lists in the batch's own order, so it works on copies; the second loop
  // spreads them over the shared positions.
  std::vector<RunSettings> own(batches.size());
  for (size_t b = 0; b < batches.size(); ++b) {
    own[b] = rs[b];
    for (const std::string& path : PrepareRun(batches[b], own[b])) {
      // If batch 0 converts a and b, and batch 1 converts b and c, paths becomes a, b, c, with
      // at[0] = 0, 1 and at[1] = 1, 2.
      const auto [it, added] = index.emplace(path, run.paths.size());
      if (added) run.paths.push_back(path);
      run.at[b].push_back(it->second);
    }
  }
  // Each batch's names and rename bases move to the shared positions.
  for (size_t b = 0; b < batches.size(); ++b) {
    RunSettings& s = rs[b];
    s.whenTaken = own[b].whenTaken;
    // Has to wait for the loop above, since the lists take the final length of paths. An empty
    // list stays empty, which keeps names that are not fixed apart from positions the batch does
    // not convert.
    s.plannedOutputs.assign(own[b].plannedOutputs.empty() ? 0 : run.paths.size(), std::string());
    s.renameFrom.assign(run.paths.size(), {});
    s.madeAt.assign(run.paths.size(), false);
    for (size_t i = 0; i < run.at[b].size(); ++i) {
      const size_t k = run.at[b][i];
      if (!s.plannedOutputs.empty()) s.plannedOutputs[k] = own[b].plannedOutputs[i];
      s.renameFrom[k] = own[b].renameFrom[i];
      // In the example above, batch 1 ends with madeAt false, true, true.
      s.madeAt[k] = true;
    }
  }
  return run;
}

void TakeSharedResults(std::vector<Batch>& batches, const SharedRun& run,
                       const std::vector<std::vector<std::optional<FileResult>>>& results) {
  for (size_t b = 0; b < batches.size() && b < results.size(); ++b) {
    std::vector<std::optional<FileResult>> own;
    // Puts the results back into the batch's own order, as TakeResults counts them. A position
    // beyond the results becomes nullopt rather than being dropped, so the later ones do not
    // shift.
    for (const size_t k : run.at[b]) own.push_back(k < results[b].size() ? results[b][k] : std::nullopt);
    TakeResults(batches[b], own);
  }
}

// --- lists that arrive while the run goes on ---------------------------------------------

StreamEnd ReadStreamedPaths(int fd, uint64_t maxBytes, const std::atomic<bool>& stop,
                            const std::function<void(const std::vector<std::string>&)>& take, std::string& why) {
  // Lives across the reads, because a piece can end in the middle of a path.
  PathListSplitter split(true, maxBytes);
  char buf[65536];
  while (!stop.load()) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 100);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    // When poll fails, read is not called, so errno still holds poll's error for the checks below.
    const ssize_t n = ready < 0 ? -1 : ::read(fd, buf, sizeof buf);
    // A descriptor that does not block can have nothing to read even after poll, so EAGAIN means
    // wait again and is no failure.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      why = std::strerror(errno);
      return StreamEnd::ReadFailed;
    }
    std::vector<std::string> paths;
    // A read of 0 bytes is the end of input. Finish closes the list, and it too can hand over
    // paths or refuse.
    const bool ok = n == 0 ? split.Finish(paths, why) : split.Feed(std::string_view(buf, size_t(n)), paths, why);
    // The paths a refused piece completed before the limit still go.
    if (!paths.empty()) take(paths);
    // Tested before the end of input, so a list refused by Finish is not reported as Closed.
    if (!ok) return StreamEnd::ListRefused;
    if (n == 0) return StreamEnd::Closed;
  }
  // A path only partly read when stop is set is not handed over.
  return StreamEnd::Stopped;
}

}  // namespace conversion
