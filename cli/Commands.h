// The commands of tarnwell-cli, each run from parsed options (ParseArgs, MisplacedOption
// and the checks of main have passed), each returning the exit status: 0 when every file
// was written, 1 when any was not, 2 on a usage error or an unusable output folder.
// Called on the main thread, one per process.
#pragma once

#include <string>

#include "cli/Options.h"
#include "conversion/ConversionRun.h"
#include "conversion/ConversionSettings.h"
#include "conversion/Presets.h"

namespace cli {

int RunConvert(Options o);
int RunExtract(const Options& o);
int RunInfo(const Options& o);
int RunThumbnail(const Options& o);
int RunWatch(const Options& o);
int RunPresets();

// --- what convert and extract share ---------------------------------------------------------

// The settings of a convert or extract command: the stored ones (--settings), or the
// preset's, or the start values, then the options given, checked by ValidateSettings.
// Returns an empty string on success, else the problem in the command line's words.
std::string ConvertSettings(const Options& o, ConversionSettings& s, const Preset* preset = nullptr);

// The engine's settings for the command: the mapping of MakeRunSettings with the options'
// jobs, quality, compression, frame and switches, and the stored watermark (with the
// options' text and picture) when asked. A watermark picture that cannot be used is said
// once; the text is still stamped.
conversion::RunSettings EngineSettings(const Options& o, const ConversionSettings& s);

}  // namespace cli
