// tarnwell-cli: the command-line front end.
//
//   tarnwell-cli convert -f FORMAT -o DIR [options] FILE...
//   tarnwell-cli extract --frames all|A-B|a,b,c -f FORMAT -o DIR [options] FILE
//   tarnwell-cli info [--frame K] FILE...
//   tarnwell-cli thumbnail -o DIR [--size WxH] [--canvas #RRGGBB] FILE...
//   tarnwell-cli presets
//
// Exit status 0 when every file was written, 1 when any was not, 2 on a usage error or an
// unusable output folder.
#include <cstdio>
#include <string>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/Options.h"
#include "conversion/LargeBuffers.h"
#include "kit/MemoryBudget.h"

int main(int argc, char** argv) {
  using namespace cli;
  const std::string first = argc >= 2 ? argv[1] : "";
  if (first == "--help" || first == "-h" || first == "help") {
    const std::string topic = first == "help" && argc >= 3 ? argv[2] : "";
    std::fputs(HelpText(topic).c_str(), stdout);
    return 0;
  }
  if (first == "--version" || first == "-V") {
    std::printf("tarnwell-cli %s\n", TARNWELL_VERSION);
    return 0;
  }
  // Not listed: the build asks it for the words of the bash completion.
  if (first == "completion-words" && argc == 2) {
    std::fputs(CompletionWords().c_str(), stdout);
    return 0;
  }
  if (first.empty()) return Usage("no command given");
  if (first == "presets") {
    if (argc > 2 && (std::string(argv[2]) == "--help" || std::string(argv[2]) == "-h")) {
      std::fputs(HelpText(first).c_str(), stdout);
      return 0;
    }
    return argc > 2 ? Usage("presets takes no arguments", first) : RunPresets();
  }
  if (first != "convert" && first != "extract" && first != "info" && first != "thumbnail" && first != "watch")
    return Usage("unknown command '" + first + "'");
  Options o;
  const std::string problem = ParseArgs(argc, argv, o);
  if (o.help) {
    std::fputs(HelpText(o.command).c_str(), stdout);
    return 0;
  }
  if (!problem.empty()) return Usage(problem, o.command);
  if (const std::string misplaced = MisplacedOption(o); !misplaced.empty())
    return Usage(misplaced + " does not apply to " + o.command, o.command);
  if (o.storedSettings && !o.preset.empty()) return Usage("--settings and --preset cannot be used together", o.command);
  if (o.memoryLimit) kit::SetMemoryLimit(o.memoryLimit);
  conversion::KeepLargeBuffersInTheHeap();
  if (!o.retry.empty() && (!o.files.empty() || o.stdinAt))
    return Usage("--retry takes its files from the report; give no files", o.command);
  if (o.files.empty() && !o.stdinAt && o.retry.empty() && o.savePreset.empty()) return Usage("no files given", o.command);
  if (o.command == "info") return RunInfo(o);
  if (o.command == "thumbnail") return RunThumbnail(o);
  if (o.command == "watch") return RunWatch(o);
  if (o.command == "convert") return RunConvert(o);
  if (o.frames.empty()) return Usage("extract needs --frames all, N, A-B or a,b,c", o.command);
  return RunExtract(o);
}
