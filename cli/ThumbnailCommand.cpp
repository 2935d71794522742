// thumbnail: each file's thumbnail as PNG, through the same engine as convert: jobs, the
// order of same-named outputs, the batch's files kept, atomic writes and Ctrl-C are the
// engine's.
#include <cstdio>
#include <iterator>
#include <utility>
#include <vector>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "conversion/Batch.h"
#include "conversion/RunSetup.h"
#include "kit/MemoryBudget.h"

namespace cli {

int RunThumbnail(const Options& o) {
  if (o.outDir.empty()) return Usage("thumbnail needs -o DIR", o.command);
  const std::string folder = conversion::FromWorkingFolder(o.outDir);
  if (!UsableOutputFolder(folder, o.outDir)) return 2;
  const auto [width, height] = o.size.value_or(std::pair<int, int>(100, 80));
  // Files, folders, lists and standard input as convert takes them.
  std::vector<std::string> args = o.files;
  if (o.stdinAt) {
    std::vector<std::string> listed;
    std::string why;
    if (!ReadPathList({}, true, listed, why, kit::MemoryLimit())) {
      std::fprintf(stderr, "tarnwell-cli: %s\n", ListedName(why).c_str());
      return 2;
    }
    args.insert(args.begin() + std::ptrdiff_t(*o.stdinAt), std::make_move_iterator(listed.begin()),
                std::make_move_iterator(listed.end()));
  }
  conversion::BatchOptions batch;
  batch.recursive = o.choices.recursive;
  batch.settings.directory = o.outDir;
  std::vector<std::string> paths;
  const bool listed = ExpandArguments(batch, args, paths);
  if (paths.empty()) {
    std::fprintf(stderr, "tarnwell-cli: no image files to thumbnail\n");
    return 1;
  }
  const conversion::RunSettings rs =
      conversion::MakeThumbnailRunSettings(o.outDir, width, height, o.canvas.value_or(0xC8C8C8), o.jobs);
  const int status = RunAndReport(o, paths.size(), [&](conversion::ConversionEngine& engine, ConsoleObserver& observer) {
    return engine.StartRun(rs, paths, &observer);
  });
  return status == 0 && !listed ? 1 : status;
}

}  // namespace cli
