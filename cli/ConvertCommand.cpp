// convert: presets, the batch service's plan, a dry run or a run, and the report; or, for
// paths from standard input that need no plan, a run that takes them as they arrive.
#include <atomic>
#include <cstdio>
#include <iterator>
#include <thread>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "conversion/Batch.h"
#include "kit/MemoryBudget.h"
#include "profile/QSettingsProfile.h"

namespace cli {

namespace {

conversion::BatchOptions BatchOptionsOf(const Options& o) {
  conversion::BatchOptions b;
  b.files = o.files;
  b.retry = o.retry;
  b.recursive = o.choices.recursive;
  b.keepTree = o.choices.keepTree;
  b.onExists = o.choices.onExists.value_or(conversion::OnExists::Overwrite);
  b.shardK = o.shardK;
  b.shardN = o.shardN;
  b.dryRun = o.dryRun;
  b.reportWanted = !o.report.empty();
  return b;
}

// convert --stdin0 without a plan: the run starts at once and takes the paths of standard
// input as they arrive (after the files given before --stdin0, before those after it).
// The reader polls, so a stop or the end of the run never waits for input that does not
// come; an input that breaks the list's limits ends the list with its reason (exit 2). A
// folder not read or without images makes the exit status 1.
int RunOpenList(const Options& o, const conversion::BatchOptions& batch) {
  const ConversionSettings& settings = batch.settings;
  const std::string folder = conversion::FromWorkingFolder(settings.directory);
  if (!UsableOutputFolder(folder, settings.directory)) return 2;
  const conversion::RunSettings rs = EngineSettings(o, settings);
  std::atomic<bool> done{false}, listProblems{false};
  std::string inputError;
  std::thread reader;
  auto add = [&](conversion::ConversionEngine& engine, conversion::RunId id, const std::vector<std::string>& args) {
    std::vector<std::string> paths;
    if (!ExpandArguments(batch, args, paths)) listProblems = true;
    engine.AddToList(id, paths);
  };
  const int status = RunAndReport(
      o, 0,
      [&](conversion::ConversionEngine& engine, ConsoleObserver& observer) {
        const conversion::RunId id = engine.StartOpenRun(rs, &observer);
        if (id == 0) return false;
        const size_t at = *o.stdinAt;
        add(engine, id, std::vector<std::string>(o.files.begin(), o.files.begin() + std::ptrdiff_t(at)));
        reader = std::thread([&, id, at] {
          std::string why;
          const conversion::StreamEnd end = conversion::ReadStreamedPaths(
              0, kit::MemoryLimit(), done, [&](const std::vector<std::string>& paths) { add(engine, id, paths); }, why);
          if (end == conversion::StreamEnd::ReadFailed) inputError = "cannot read standard input: " + why;
          if (end == conversion::StreamEnd::ListRefused) inputError = "standard input: " + why;
          if (end == conversion::StreamEnd::Closed && !done.load())
            add(engine, id, std::vector<std::string>(o.files.begin() + std::ptrdiff_t(at), o.files.end()));
          engine.CloseList(id);
        });
        return true;
      },
      nullptr, {}, [&] {
        done = true;
        if (reader.joinable()) reader.join();
      });
  if (!inputError.empty()) {
    std::fprintf(stderr, "tarnwell-cli: %s\n", ListedName(inputError).c_str());
    return 2;
  }
  return status == 0 && listProblems.load() ? 1 : status;
}

// The paths of standard input (--stdin0) in their place among the files; false after saying
// why they could not be read.
bool TakeStandardInput(const Options& o, std::vector<std::string>& files) {
  std::vector<std::string> listed;
  std::string why;
  if (!ReadPathList({}, true, listed, why, kit::MemoryLimit())) {
    std::fprintf(stderr, "tarnwell-cli: %s\n", ListedName(why).c_str());
    return false;
  }
  files.insert(files.begin() + std::ptrdiff_t(*o.stdinAt), std::make_move_iterator(listed.begin()),
               std::make_move_iterator(listed.end()));
  return true;
}

// The batch of one preset (none: the options alone): the preset merged into the options,
// the settings in effect checked. 0 to go on, else the exit status.
int BatchOf(Options& o, const std::string& presetName, conversion::BatchOptions& batch) {
  std::optional<Preset> preset;
  if (!presetName.empty()) {
    QSettingsProfile profile;
    Preset p;
    if (!LoadPreset(profile, presetName, p))
      return Usage("no preset named '" + presetName + "' (tarnwell-cli presets lists them)", o.command);
    conversion::MergePreset(p, !o.format.empty(), o.choices);
    preset = p;
  }
  batch = BatchOptionsOf(o);
  if (const std::string problem = ConvertSettings(o, batch.settings, preset ? &*preset : nullptr); !problem.empty())
    return Usage(o.presets.size() > 1 ? "preset " + presetName + ": " + problem : problem, o.command);
  // The stored options' rule for taken names, unless one is given.
  if (o.storedSettings && !o.choices.onExists) {
    o.choices.onExists = batch.settings.onExists;
    batch.onExists = batch.settings.onExists;
  }
  if (conversion::NeedsOnePlan(batch))
    return Usage("--shard with --on-exists " + std::string(conversion::OnExistsWord(batch.onExists)) +
                     " needs one plan for all shards: make it with --dry-run --report PLAN.json, then run each "
                     "shard with --retry PLAN.json (see docs/scaling.md)",
                 o.command);
  return 0;
}

// Step 1 of a batch; 0 to go on, else the exit status after saying why.
int PlanOf(const Options& o, const conversion::BatchOptions& batch, conversion::Batch& plan) {
  conversion::PosixBatchFileSystem fs;
  std::string why;
  switch (conversion::PlanBatch(fs, batch, plan, why)) {
    case conversion::BatchProblem::None: return 0;
    case conversion::BatchProblem::NotAReport: why = "not a report: " + why; [[fallthrough]];
    case conversion::BatchProblem::ReportNotRead:
      std::fprintf(stderr, "tarnwell-cli: --retry %s: %s\n", ListedName(o.retry).c_str(), ListedName(why).c_str());
      return 2;
  }
  return 2;
}

// The output folder of a batch checked, and the folders of its tree made (each refusal said).
bool ReadyFolders(const Options& o, const conversion::BatchOptions& batch, conversion::Batch& plan) {
  const ConversionSettings& settings = batch.settings;
  const std::string folder = o.outDir.empty() ? settings.directory : conversion::FromWorkingFolder(settings.directory);
  if (!UsableOutputFolder(folder, settings.directory)) return false;
  conversion::PosixBatchFileSystem fs;
  for (size_t refused : conversion::MakeTreeFolders(fs, plan))
    PrintSettled(plan, plan.entries[refused], false, o.quiet);
  return true;
}

void Add(conversion::BatchCounts& sum, const conversion::BatchCounts& c) {
  sum.convert += c.convert;
  sum.renamed += c.renamed;
  sum.collisions += c.collisions;
  sum.replacingExisting += c.replacingExisting;
  sum.kept += c.kept;
  sum.protectedFiles += c.protectedFiles;
  sum.replaced += c.replaced;
  sum.refused += c.refused;
}

// The results of a run of several presets: kept by preset and file for the reports, shown
// file by file, each file's outputs in the order of the presets.
class SharedObserver final : public ConsoleObserver {
 public:
  SharedObserver(bool progress, bool quiet, const std::vector<conversion::RunSettings>& rs, size_t count)
      : ConsoleObserver(progress, quiet), results_(rs.size(), std::vector<std::optional<conversion::FileResult>>(count)),
        shown_(rs.size(), std::vector<size_t>(count)) {
    for (size_t k = 0; k < count; ++k)
      for (size_t b = 0; b < rs.size(); ++b)
        if (rs[b].madeAt[k]) shown_[b][k] = outputs_++;
  }
  void FileDone(conversion::RunId id, const conversion::FileResult& r) override {
    if (r.variant >= results_.size() || r.position >= results_[r.variant].size()) return;
    results_[r.variant][r.position] = r;
    conversion::FileResult shown = r;
    shown.position = shown_[r.variant][r.position];
    ConsoleObserver::FileDone(id, shown);
  }
  size_t Outputs() const { return outputs_; }
  const std::vector<std::vector<std::optional<conversion::FileResult>>>& Results() const { return results_; }

 private:
  std::vector<std::vector<std::optional<conversion::FileResult>>> results_;
  std::vector<std::vector<size_t>> shown_;
  size_t outputs_ = 0;
};

// convert with --preset given more than once: each preset is planned as its own batch over
// the same list (its folder, names and rule for taken names; the options given apply to
// every one), then one run reads each file once and makes every preset's output of it, and
// one report lists every output.
int RunPresets(Options o) {
  if (!o.retry.empty()) return Usage("--retry takes one --preset (the report names each file's one output)", o.command);
  if (!o.savePreset.empty()) return Usage("--save-preset saves one preset: give --preset once", o.command);
  if (o.stdinAt) {
    if (!TakeStandardInput(o, o.files)) return 2;
    o.stdinAt.reset();
  }
  std::vector<Options> each;
  std::vector<conversion::BatchOptions> options;
  std::vector<conversion::Batch> plans(o.presets.size());
  for (const std::string& name : o.presets) {
    each.push_back(o);
    options.emplace_back();
    if (const int status = BatchOf(each.back(), name, options.back())) return status;
  }
  for (size_t b = 0; b < plans.size(); ++b)
    if (const int status = PlanOf(each[b], options[b], plans[b])) return status;
  // Every plan expands the same arguments: their problems are said once.
  PrintExpandProblems(plans[0].unreadFolders, plans[0].emptyFolders, options[0].recursive);
  const bool listProblems = !plans[0].unreadFolders.empty() || !plans[0].emptyFolders.empty();
  conversion::BatchCounts planned;
  size_t entries = 0;
  for (const conversion::Batch& plan : plans) {
    Add(planned, conversion::CountEntries(plan));
    entries += plan.entries.size();
  }
  if (entries == 0) {
    std::fprintf(stderr, "tarnwell-cli: no image files to convert\n");
    return 1;
  }
  for (const conversion::Batch& plan : plans)
    for (const conversion::BatchEntry& entry : plan.entries) PrintSettled(plan, entry, o.dryRun, o.quiet);
  conversion::BatchReport report;
  auto joined = [&] {
    report.files.clear();
    for (const conversion::Batch& plan : plans)
      report.files.insert(report.files.end(), plan.report.files.begin(), plan.report.files.end());
    return report;
  };
  if (o.dryRun) {
    if (!o.quiet) PrintDryRunSummary(planned, entries);
    if (!o.report.empty() && !WriteReport(o.report, joined())) return 1;
    return planned.refused ? 1 : 0;
  }

  for (size_t b = 0; b < plans.size(); ++b)
    if (!ReadyFolders(each[b], options[b], plans[b])) return 2;
  std::vector<conversion::RunSettings> rs;
  for (size_t b = 0; b < plans.size(); ++b) rs.push_back(EngineSettings(each[b], options[b].settings));
  const conversion::SharedRun run = conversion::PrepareSharedRun(plans, rs);
  SharedObserver observer(o.progress, o.quiet, rs, run.paths.size());
  const int status = RunAndReport(
      o, observer.Outputs(),
      [&](conversion::ConversionEngine& engine, ConsoleObserver& shown) {
        return engine.StartRun(rs, run.paths, &shown) != 0;
      },
      &observer, planned);
  conversion::TakeSharedResults(plans, run, observer.Results());
  size_t replaced = 0;
  for (const conversion::Batch& plan : plans) replaced += conversion::ExistingFilesReplaced(plan);
  if (replaced && !o.quiet) std::printf("%zu existing file%s replaced\n", replaced, replaced == 1 ? "" : "s");
  if (!o.report.empty() && !WriteReport(o.report, joined())) return 1;
  return status == 0 && listProblems ? 1 : status;
}

}  // namespace

// Expand the arguments, plan the names, then a dry run prints the plan and a run converts
// the files the plan gives it (this shard's), reporting each file.
int RunConvert(Options o) {
  if (o.presets.size() > 1) return RunPresets(std::move(o));
  conversion::BatchOptions batch;
  if (const int status = BatchOf(o, o.preset, batch)) return status;
  const ConversionSettings& settings = batch.settings;
  if (!o.savePreset.empty()) {
    QSettingsProfile profile;
    if (!SavePreset(profile, o.savePreset, conversion::PresetOf(settings, o.choices))) {
      std::fprintf(stderr, "tarnwell-cli: cannot save the preset in %s\n", profile.FileName().c_str());
      return 1;
    }
    if (!o.quiet) std::printf("preset %s saved\n", o.savePreset.c_str());
    if (o.files.empty() && !o.stdinAt && o.retry.empty()) return 0;
  }
  // Paths from standard input: a run that plans nothing converts them as they come; the
  // others need the whole list first, held within the memory limit.
  if (o.stdinAt) {
    if (!conversion::PlansFirst(batch)) return RunOpenList(o, batch);
    if (!TakeStandardInput(o, batch.files)) return 2;
  }

  conversion::Batch plan;
  if (const int status = PlanOf(o, batch, plan)) return status;
  PrintExpandProblems(plan.unreadFolders, plan.emptyFolders, batch.recursive);
  // A folder that could not be read, or that holds no image, is not a success: the user
  // asked for pictures that are not there.
  const bool listProblems = !plan.unreadFolders.empty() || !plan.emptyFolders.empty();
  if (plan.entries.empty()) {
    if (!o.retry.empty()) {
      if (!o.quiet) std::printf("nothing to retry: every file of the report was written\n");
      return listProblems ? 1 : 0;
    }
    std::fprintf(stderr, "tarnwell-cli: no image files to convert\n");
    return 1;
  }
  for (const conversion::BatchEntry& entry : plan.entries) PrintSettled(plan, entry, o.dryRun, o.quiet);

  if (o.dryRun) {
    if (!o.quiet) PrintDryRunSummary(conversion::CountEntries(plan), plan.entries.size());
    if (!o.report.empty() && !WriteReport(o.report, plan.report)) return 1;
    return conversion::CountEntries(plan).refused ? 1 : 0;
  }

  if (!ReadyFolders(o, batch, plan)) return 2;
  conversion::RunSettings rs = EngineSettings(o, settings);
  const std::vector<std::string> paths = conversion::PrepareRun(plan, rs);
  BatchObserver observer(o.progress, o.quiet, paths.size());
  const int status = RunAndReport(
      o, paths.size(),
      [&](conversion::ConversionEngine& engine, ConsoleObserver& shown) { return engine.StartRun(rs, paths, &shown); },
      &observer, conversion::CountEntries(plan));
  conversion::TakeResults(plan, observer.Results());
  if (const size_t replaced = conversion::ExistingFilesReplaced(plan); replaced && !o.quiet)
    std::printf("%zu existing file%s replaced\n", replaced, replaced == 1 ? "" : "s");
  if (!o.report.empty() && !WriteReport(o.report, plan.report)) return 1;
  return status == 0 && listProblems ? 1 : status;
}

}  // namespace cli
