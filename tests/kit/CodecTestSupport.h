// Small helpers shared by the hand-written codec tests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/codecs/Codec.h"
#include "tests/support/TestSupport.h"

namespace codectest {

// The whole content of a file that the test expects to be there.
inline std::vector<uint8_t> ReadAll(const std::filesystem::path& path) {
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
  return testsupport::ReadFileBytes(path);
}

// The first kSniffBytes of every file in the corpus whose extension names a format other
// than the given ones, with its path; empty without the corpus.
inline std::vector<std::pair<std::filesystem::path, std::vector<uint8_t>>> OtherFormatHeads(
    const std::vector<std::string>& own) {
  std::vector<std::string> exts = {"bmp", "png", "gif", "jpg", "jpeg", "tif", "tiff", "tga", "pcx", "wbmp", "wmf",
                                   "emf", "jp2", "j2k", "jpc", "pgx", "pnm", "ppm", "pgm", "pbm", "ras", "ico", "cur"};
  std::erase_if(exts, [&](const std::string& e) { return std::find(own.begin(), own.end(), e) != own.end(); });
  std::vector<std::pair<std::filesystem::path, std::vector<uint8_t>>> heads;
  auto root = testsupport::TestDataRoot();
  if (!root) return heads;
  for (const auto& p : testsupport::FilesWithExtensions(*root, exts)) {
    std::ifstream f(p, std::ios::binary);
    std::vector<uint8_t> head(kit::kSniffBytes);
    f.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
    head.resize(size_t(f.gcount()));
    heads.emplace_back(p, std::move(head));
  }
  return heads;
}

}  // namespace codectest
