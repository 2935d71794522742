// The option table against what the built program shows: each command's --help (and so
// the manual page made from it) and the generated bash completion list the same options.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>

#include "cli/Options.h"
#include "tests/support/CliRunner.h"
#include "tests/support/TestSupport.h"

using testsupport::Quote;
using testsupport::TempDir;

namespace {

// Whether the text names the option: the spelling, not followed by more of a name
// ("--frame" is not in "--frames SEL").
bool Names(const std::string& text, const std::string& spelling) {
  for (size_t at = text.find(spelling); at != std::string::npos; at = text.find(spelling, at + 1)) {
    const char next = at + spelling.size() < text.size() ? text[at + spelling.size()] : ' ';
    if (!(std::isalnum(static_cast<unsigned char>(next)) || next == '-')) return true;
  }
  return false;
}

// What the completion offers for "tarnwell-cli COMMAND -".
std::set<std::string> Offered(const TempDir& dir, const std::string& command) {
  const std::string script = "source " + Quote(TARNWELL_COMPLETION) + "; COMP_WORDS=(tarnwell-cli " + command +
                             " -); COMP_WORDS[0]=" + Quote(TARNWELL_CLI) +
                             "; COMP_CWORD=2; _tarnwell_cli; printf '%s\\n' \"${COMPREPLY[@]}\"";
  std::vector<uint8_t> out;
  EXPECT_TRUE(testsupport::RunCapture("cd " + Quote(dir.path().string()) + " && XDG_CONFIG_HOME=. bash -c " +
                                          Quote(script),
                                      out));
  std::set<std::string> words;
  std::istringstream lines(std::string(out.begin(), out.end()));
  for (std::string w; std::getline(lines, w);)
    if (!w.empty()) words.insert(w);
  return words;
}

}  // namespace

TEST(CliOptions, HelpAndCompletionListEveryOptionOfTheTable) {
  if (!testsupport::HaveProgram("bash")) GTEST_SKIP() << "bash is not installed";
  TempDir dir;
  const std::vector<cli::OptionInfo> options = cli::OptionList();
  for (const std::string& command : cli::CommandNames()) {
    const unsigned bit = cli::CommandOf(command);
    const testsupport::CliResult help = testsupport::RunCli(dir.path(), dir.path(), "help " + command);
    ASSERT_EQ(help.status, 0) << command;
    std::set<std::string> expected;
    for (const cli::OptionInfo& o : options) {
      if (o.helped & bit) {
        EXPECT_TRUE(Names(help.output, o.name) || (!o.shortName.empty() && Names(help.output, o.shortName)))
            << command << " --help lacks " << o.name;
      }
      if (o.listed & bit) {
        expected.insert(o.name);
        if (!o.shortName.empty()) expected.insert(o.shortName);
      }
      // Only --help goes without a line of help: what the completion offers, help explains.
      if (o.name != "--help") {
        EXPECT_EQ(o.listed, o.helped) << o.name;
      }
      EXPECT_EQ(o.helped & ~o.commands, 0u) << o.name << " is described where it does not apply";
    }
    EXPECT_TRUE(expected.count("--help")) << command;
    EXPECT_EQ(Offered(dir, command), expected) << command;
  }
}
