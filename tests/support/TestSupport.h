// Helpers shared by the tests: the shared test-image corpus, temporary folders, pixel
// comparison and an independent reader of the PNM files that outside decoders write.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/KitImage.h"

namespace testsupport {

namespace fs = std::filesystem;

// Root of the shared corpus (TARNWELL_TESTDATA, else the folder beside the project), or
// nullopt when it is absent.
std::optional<fs::path> TestDataRoot();

// Skips the current test when the corpus (or the given suite folder in it) is absent.
#define REQUIRE_TESTDATA(var, suite)                                               \
  auto var##_root = ::testsupport::TestDataRoot();                                 \
  if (!var##_root || !std::filesystem::exists(*var##_root / (suite)))              \
    GTEST_SKIP() << "shared test data absent: " << (suite);                        \
  const std::filesystem::path var = *var##_root / (suite)

// A fresh empty folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Every file under dir (recursively) whose extension (lower case, without dot) is one of exts.
std::vector<fs::path> FilesWithExtensions(const fs::path& dir, const std::vector<std::string>& exts);

// Pixels as 8-bit RGBA, row-major, top row first.
struct Rgba {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> px;  // 4 bytes per pixel
  const uint8_t* at(uint32_t x, uint32_t y) const { return px.data() + (size_t(y) * width + x) * 4; }
};

// The image as RGBA: palette colours looked up; alpha from the alpha plane, else 0 for the
// transparent index or colour, else 255.
Rgba ToRgba(const CKitImage& img);

// Largest per-channel difference over RGB (and alpha when compareAlpha); -1 on size mismatch.
// Pixels that are fully transparent in both images count as equal when ignoreHiddenColour.
int MaxDifference(const Rgba& a, const Rgba& b, bool compareAlpha = true, bool ignoreHiddenColour = true);

// The whole content of a file; empty when it cannot be read.
std::vector<uint8_t> ReadFileBytes(const fs::path& path);

// Reads a binary PNM (P4, P5, P6, maxval <= 255) as written by outside tools; alpha 255.
std::optional<Rgba> ReadPnm(const std::vector<uint8_t>& data);

// The text as one single-quoted shell word, for the commands of RunCapture.
inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a command with its standard output captured; true on exit status 0.
bool RunCapture(const std::string& command, std::vector<uint8_t>& out);
// True when a program is on the PATH.
bool HaveProgram(const std::string& name);

// A 24-bit picture of one colour.
CKitImage FilledImage(uint32_t w, uint32_t h, RGBQuad colour);
// The bounding box and count of the pixels `picks` chooses (count 0: none).
struct PixelBox {
  long minX = 1 << 30, maxX = -1, minY = 1 << 30, maxY = -1;
  long count = 0;
};
PixelBox BoxOf(const CKitImage& image, const std::function<bool(RGBQuad)>& picks);

}  // namespace testsupport
