// extract: the chosen frames of each file, written under sequence names from its title.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "conversion/Batch.h"
#include "formats/ImageFormats.h"
#include "kit/Probe.h"
#include "kit/codecs/Codec.h"

namespace cli {

namespace {

// The chosen frames of one file, named by its own title (or the --prefix given).
int ExtractFile(const Options& o, const std::string& file) {
  ConversionSettings settings;
  const std::string problem = ConvertSettings(o, settings);
  if (!problem.empty()) return Usage(problem, o.command);
  PrepareFrameExtraction(settings, file);
  if (o.prefix) settings.prefix = *o.prefix;
  const std::string folder = o.outDir.empty() ? settings.directory : conversion::FromWorkingFolder(settings.directory);
  if (!UsableOutputFolder(folder, settings.directory)) return 2;
  conversion::RunSettings rs = EngineSettings(o, settings);
  conversion::FrameSelection frames;
  // The file's frames come from its headers; a file that cannot be read, or that holds
  // a single image, has nothing to extract.
  kit::ImageInfo info;
  const kit::Status st = kit::ProbeFile(file, ImageTypeFromPath(file), info);
  if (!st.ok()) {
    std::fprintf(stderr, "%s: %s\n", ListedName(file).c_str(), st.message.c_str());
    return 1;
  }
  if (info.frames < 1) {
    std::fprintf(stderr, "%s: a single image, no frames to extract\n", ListedName(file).c_str());
    return 1;
  }
  const std::string& sel = o.frames;
  const conversion::FrameChoice choice = sel == "all"                         ? conversion::FrameChoice::AllFrames
                                         : sel.find(',') != std::string::npos ? conversion::FrameChoice::List
                                         : sel.find('-') != std::string::npos ? conversion::FrameChoice::Range
                                                                              : conversion::FrameChoice::List;
  // A single number is the list of that one frame.
  const std::string text = choice == conversion::FrameChoice::List && sel.find(',') == std::string::npos ? sel + "," : sel;
  // Past a count that stopped at the cap, any frame may exist and is refused below (a range
  // reaches one past the cap for that, not the end it names).
  const int32_t known = !info.moreFrames                         ? info.frames
                        : choice == conversion::FrameChoice::Range ? kit::kMaxFrames + 1
                                                                   : INT32_MAX;
  if (!conversion::ParseFrameSelection(choice, text, text, known, frames)) {
    std::fputs("tarnwell-cli: Invalid Range!\nPlease try again.\n", stderr);
    return 2;
  }
  // Frames are counted from 1 here; the kit reads the first kMaxFrames and no further.
  for (const int32_t k : frames) {
    if (k < kit::kMaxFrames) continue;
    std::fprintf(stderr, "%s: %s\n", ListedName(file).c_str(), kit::FrameBeyondCap(k + 1).message.c_str());
    return 1;
  }
  if (choice == conversion::FrameChoice::AllFrames && (info.frames > kit::kMaxFrames || info.moreFrames))
    std::fprintf(stderr, "%s: %s frames, of which the first %d are read\n", ListedName(file).c_str(),
                 kit::FrameCountText(info).c_str(), kit::kMaxFrames);
  if (frames.empty()) {
    std::fprintf(stderr, "%s: no frame in '%s' (the file has %s)\n", ListedName(file).c_str(), ListedName(sel).c_str(),
                 kit::FrameCountText(info).c_str());
    return 1;
  }
  return RunAndReport(o, 0, [&](conversion::ConversionEngine& engine, ConsoleObserver& observer) {
    return engine.StartExtract(rs, file, frames, &observer);
  });
}

}  // namespace

// Each file in its order; a usage error ends the command at once, a file's own problem
// only that file (the status says so).
int RunExtract(const Options& o) {
  if (o.files.empty()) return Usage("extract needs a FILE", o.command);
  if (o.prefix && o.files.size() > 1)
    return Usage("--prefix names the frames of one file: give one file, or leave it out to name each file's "
                 "frames by its title",
                 o.command);
  int status = 0;
  for (const std::string& file : o.files) {
    if (Interrupted()) return 1;
    const int one = ExtractFile(o, file);
    if (one == 2) return 2;
    status = std::max(status, one);
  }
  return status;
}

}  // namespace cli
