// thumbnail: each file's thumbnail as PNG, through the same engine as convert: jobs, the
// order of same-named outputs, the batch's files kept, atomic writes and Ctrl-C are the
// engine's.
#include <utility>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "conversion/Batch.h"
#include "conversion/RunSetup.h"

namespace cli {

int RunThumbnail(const Options& o) {
  if (o.outDir.empty()) return Usage("thumbnail needs -o DIR", o.command);
  const std::string folder = conversion::FromWorkingFolder(o.outDir);
  if (!UsableOutputFolder(folder, o.outDir)) return 2;
  const auto [width, height] = o.size.value_or(std::pair<int, int>(100, 80));
  const conversion::RunSettings rs =
      conversion::MakeThumbnailRunSettings(o.outDir, width, height, o.canvas.value_or(0xC8C8C8), o.jobs);
  return RunAndReport(o, o.files.size(), [&](conversion::ConversionEngine& engine, ConsoleObserver& observer) {
    return engine.StartRun(rs, o.files, &observer);
  });
}

}  // namespace cli
