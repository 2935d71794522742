// Running the built tarnwell-cli from tests: the target that includes this defines
// TARNWELL_CLI as the program's path.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace testsupport {

struct CliResult {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs tarnwell-cli with the arguments (already quoted where needed; redirections may
// follow) in a folder, with XDG_CONFIG_HOME set so that no real user settings are read.
inline CliResult RunCli(const std::filesystem::path& cwd, const std::filesystem::path& config, const std::string& args) {
  const std::string command = "cd " + Quote(cwd.string()) + " && XDG_CONFIG_HOME=" + Quote(config.string()) + " " +
                              Quote(TARNWELL_CLI) + " " + args + " 2>&1; echo \"status=$?\"";
  std::vector<uint8_t> out;
  RunCapture(command, out);
  CliResult r;
  r.output.assign(out.begin(), out.end());
  const size_t at = r.output.rfind("status=");
  if (at != std::string::npos) {
    r.status = std::atoi(r.output.c_str() + at + 7);
    r.output.resize(at);
  }
  return r;
}

// The names in a folder, sorted.
inline std::vector<std::string> FileNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testsupport
