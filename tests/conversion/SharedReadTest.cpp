// Several outputs of one read: the size the file is decoded at for all of them, and a run of
// several outputs that makes each at its own positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "conversion/ConversionRun.h"
#include "conversion/Pipeline.h"
#include "kit/KitImage.h"
#include "tests/support/TestSupport.h"

using namespace conversion;
using testsupport::TempDir;

namespace {

std::string MakeJpeg(const TempDir& dir, const std::string& name, uint32_t w, uint32_t h) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, 24));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) img.SetPixelColor(x, y, MakeRGB(uint8_t(x), uint8_t(y), uint8_t(x ^ y)));
  const std::string path = dir.file(name);
  EXPECT_TRUE(img.Save(path, kTypeJpeg)) << img.GetLastError();
  return path;
}

RunSettings LongEdge(int side, int target, const std::string& folder) {
  RunSettings s;
  s.kind = RunKind::Resize;
  s.resizeRule = ResizeRule::LongEdge;
  s.width = s.height = side;
  s.targetType = target;
  s.naming.directory = folder;
  s.naming.extension = target == kTypePng ? ".png" : ".jpg";
  return s;
}

struct Collect : RunObserver {
  std::mutex m;
  std::vector<FileResult> results;
  void FileDone(RunId, const FileResult& r) override {
    std::lock_guard lock(m);
    results.push_back(r);
  }
};

}  // namespace

// The picture is decoded reduced only when every output shrinks it three times and none is
// stamped; every output plans from the full size.
TEST(SharedRead, DecodedAtTheLargestSizeAnyOutputNeeds) {
  TempDir dir;
  const std::string jpeg = MakeJpeg(dir, "p.jpg", 800, 600);
  const std::string out = dir.path().string();
  RunSettings stamped = LongEdge(100, kTypePng, out);
  stamped.stamp = [](CKitImage&, const StampContext&) {};
  RunSettings plain = LongEdge(100, kTypePng, out);
  plain.kind = RunKind::Plain;
  struct Case {
    const char* what;
    RunSettings a, b;
    uint32_t decodedWidth;
  } cases[] = {
      {"both shrink four times: for the larger", LongEdge(150, kTypeJpeg, out), LongEdge(100, kTypePng, out), 400},
      {"one shrinks less", LongEdge(150, kTypeJpeg, out), LongEdge(400, kTypePng, out), 800},
      {"one is stamped", LongEdge(150, kTypeJpeg, out), stamped, 800},
      {"one keeps the size", LongEdge(150, kTypeJpeg, out), plain, 800},
  };
  for (Case& c : cases) {
    SharedPicture picture;
    ASSERT_TRUE(LoadShared({&c.a, &c.b}, jpeg, 0, nullptr, picture)) << c.what;
    EXPECT_EQ(picture.image.GetWidth(), c.decodedWidth) << c.what;
    EXPECT_EQ(picture.width, 800u) << c.what;
    EXPECT_EQ(picture.height, 600u) << c.what;
    // Each output from its own copy, the last from the picture itself.
    const ConvertedFile first = ConvertShared(c.a, picture, jpeg, 0, nullptr);
    const ConvertedFile second = ConvertShared(c.b, picture, jpeg, 0, nullptr, nullptr, true);
    ASSERT_TRUE(first.encoded && second.encoded) << c.what;
    EXPECT_FALSE(picture.image.IsValid()) << c.what;
    CKitImage written;
    ASSERT_TRUE(written.Decode(first.bytes, kTypeJpeg)) << c.what;
    EXPECT_EQ(written.GetWidth(), 150u) << c.what;
  }
  SharedPicture missing;
  const RunSettings any = LongEdge(100, kTypePng, out);
  EXPECT_FALSE(LoadShared({&any}, dir.file("nothing.jpg"), 0, nullptr, missing));
  EXPECT_EQ(ConvertShared(any, missing, dir.file("nothing.jpg"), 0, nullptr).reason, SkipReason::NotDecodable);
}

// Each output has its own positions, names and results (variant), from one load per file.
TEST(SharedRead, RunOfSeveralOutputsMakesEachAtItsPositions) {
  TempDir dir;
  const std::vector<std::string> paths{MakeJpeg(dir, "a.jpg", 64, 48), MakeJpeg(dir, "b.jpg", 64, 48)};
  std::filesystem::create_directories(dir.path() / "big");
  std::filesystem::create_directories(dir.path() / "small");
  RunSettings big = LongEdge(32, kTypeJpeg, (dir.path() / "big").string());
  RunSettings small = LongEdge(8, kTypePng, (dir.path() / "small").string());
  small.madeAt = {false, true};
  big.jobs = 2;  // the first settings' jobs: both files at once
  ConversionEngine engine;
  Collect seen;
  ASSERT_NE(engine.StartRun(std::vector<RunSettings>{big, small}, paths, &seen), 0u);
  engine.Wait();
  std::vector<std::pair<size_t, size_t>> made;
  for (const FileResult& r : seen.results) {
    EXPECT_EQ(r.outcome, FileOutcome::Written) << r.output << ": " << r.message;
    made.emplace_back(r.variant, r.position);
  }
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::pair<size_t, size_t>>{{0, 0}, {0, 1}, {1, 1}}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "small" / "b.png"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "small" / "a.png"));
  // Extraction and thumbnails make one output.
  RunSettings thumbs = big;
  thumbs.kind = RunKind::Thumbnail;
  EXPECT_EQ(engine.StartRun(std::vector<RunSettings>{big, thumbs}, paths, &seen), 0u);
}
