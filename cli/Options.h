// The command line's options: one table (name, short form, argument, the commands that
// take it, its help), from which the parser, the check of misplaced options, each
// command's --help (and so the manual page, which help2man makes from it) and the words
// of the bash completion are all made.
//
// Plain logic; parsing reads the files of @LIST arguments and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conversion/Batch.h"
#include "conversion/CarriedMetadata.h"
#include "conversion/ConversionSettings.h"
#include "formats/OutputNaming.h"
#include "watermark/WatermarkSettings.h"

namespace cli {

// The commands, as bits of an option's command set.
enum Command : unsigned {
  kConvert = 1,
  kExtract = 2,
  kInfo = 4,
  kThumbnail = 8,
  kPresets = 16,
  kWatch = 32,
};

// The command of a name ("convert" -> kConvert), or 0.
unsigned CommandOf(const std::string& name);
// The command names in the order the help lists them.
const std::vector<std::string>& CommandNames();

struct Options {
  std::string command;
  std::string format;
  std::string outDir;
  int frame = 0;
  bool frameGiven = false;  // --frame was given
  bool firstFrame = false;  // --first-frame
  std::optional<NamingMode> naming;
  std::optional<std::string> prefix;
  std::optional<std::string> pattern;  // --pattern: names from tokens (pattern naming)
  std::optional<int> digits;
  bool storedSettings = false;
  std::optional<std::pair<int, int>> resize;
  std::optional<ResizeRule> resizeRule;  // with resize (the box; LongEdge: N x N) or percent
  int percent = 100;
  std::optional<bool> keepByWidth;
  std::optional<uint32_t> pad;  // colour word 0x00BBGGRR
  unsigned jobs = 0;            // 0: one per core
  uint64_t memoryLimit = 0;     // bytes; 0: the kit's default
  uint64_t maxBytes = 0;        // the size budget of each output; 0: none
  bool lossless = false;
  std::optional<int> subsampling;  // 444, 422 or 420
  bool dither = false;
  std::optional<conversion::MetadataPolicy> metadata;
  bool keepOrientation = false;
  bool progress = false;
  bool quiet = false;
  std::string frames;
  std::optional<std::string> watermarkText;
  std::optional<std::string> watermarkImage;
  bool storedWatermark = false;  // --watermark: the stored layers besides the text and picture given
  std::optional<WatermarkAnchor> watermarkPosition;
  std::optional<int> watermarkSize;     // percent of the output
  std::optional<uint32_t> watermarkColour;  // 0x00BBGGRR
  std::optional<int> watermarkOpacity;  // how solid, 0..100
  std::optional<int> watermarkMargin;   // percent, 0..50
  std::optional<std::string> watermarkFont;
  std::optional<std::pair<int, int>> size;  // thumbnail box
  std::optional<uint32_t> canvas;           // thumbnail canvas, 0x00BBGGRR
  std::vector<std::string> given;           // the options given, as spelt
  std::vector<std::string> files;
  bool help = false;
  // What a preset keeps besides the settings: quality (0: the kit's default), TIFF
  // compression tag (0: the kit's default), watermark, full decode and the batch switches.
  conversion::BatchChoices choices;
  // Batches.
  bool dryRun = false;
  bool newOnly = false;   // watch: only images that appear after the start
  std::string report;
  std::string retry;
  int shardK = 0, shardN = 0;  // 0: the whole list
  std::string preset;                // the first --preset
  std::vector<std::string> presets;  // every --preset, in order
  std::string savePreset;
  // --stdin0: where in files the paths of standard input go.
  std::optional<size_t> stdinAt;
};

// Parses the command (argv[1]) and its arguments into o. Returns an empty string on
// success, else the problem; o.help is set when --help came before any problem.
std::string ParseArgs(int argc, char** argv, Options& o);

// The first option given that the command does not take, or "".
std::string MisplacedOption(const Options& o);

// The help of a command ("" for the overview: the synopsis and every command's help),
// with the target list filled in.
std::string HelpText(const std::string& command);

// An option as the table gives it.
struct OptionInfo {
  std::string name;       // "--format"
  std::string shortName;  // "-f"; empty: none
  bool takesValue = false;
  unsigned commands = 0;  // the commands that take it
  unsigned helped = 0;    // the commands whose help describes it
  unsigned listed = 0;    // the commands whose completion offers it (helped, and --help everywhere)
};
std::vector<OptionInfo> OptionList();

// The words of the bash completion, one set a line: "commands" and the command names;
// each command and the options it lists; "values" and the options that take a value,
// separated by "|" (a bash case pattern).
std::string CompletionWords();

// The paths of a list file (@LIST) or of standard input (file empty: --stdin0, NULs
// between them), appended to out; false with why. The input is split as it arrives, so
// an endless or absurd input (a path longer than the system takes, more paths than
// maxBytes holds) ends with a reason instead of filling the memory.
bool ReadPathList(const std::string& file, bool nulSeparated, std::vector<std::string>& out, std::string& why,
                  uint64_t maxBytes = uint64_t(1) << 31);

}  // namespace cli
