// The process's memory budget: jobs share one limit, wait for each other rather than
// exceed it, give way when they would deadlock, and a file that alone needs more than the
// limit is refused at once with a message that names it.
#include "kit/MemoryBudget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "conversion/ConversionRun.h"
#include "conversion/LargeBuffers.h"
#include "formats/ImageFormats.h"
#include "kit/KitImage.h"
#include "tests/support/TestSupport.h"
#include "tools/Bombs.h"

namespace {

using namespace conversion;
using testsupport::TempDir;
namespace fs = std::filesystem;
constexpr uint64_t kMiB = uint64_t(1) << 20;

// Every test runs under its own limit and leaves the default behind.
class Budget : public ::testing::Test {
 protected:
  void SetLimit(uint64_t bytes) { kit::SetMemoryLimit(bytes); }
  void TearDown() override { kit::SetMemoryLimit(kit::kDefaultMemoryLimit); }
};

TEST_F(Budget, AChargeBeyondTheLimitFailsAtOnceNamingIt) {
  SetLimit(64 * kMiB);
  kit::BudgetJob job;
  kit::BudgetCharge held;
  ASSERT_TRUE(kit::ChargeWorkingMemory(40 * kMiB, held).ok());
  kit::BudgetCharge more;
  const kit::Status st = kit::ChargeWorkingMemory(30 * kMiB, more);
  EXPECT_EQ(st.code, kit::StatusCode::TooLarge);
  // What the job would hold, against the limit.
  EXPECT_EQ(st.message, "Image needs 70 MiB, over the memory limit of 64 MiB");
  EXPECT_FALSE(job.contended());
  EXPECT_EQ(kit::MemoryCharged(), 40 * kMiB);

  // Pictures draw from the same budget through their buffers.
  CKitImage big;
  EXPECT_FALSE(big.Create(5000, 2000, 24));  // 30 MB more
  EXPECT_EQ(big.GetLastStatus().code, kit::StatusCode::TooLarge);
  EXPECT_NE(big.GetLastError().find("over the memory limit of 64 MiB"), std::string::npos) << big.GetLastError();
  held.Release();
  EXPECT_TRUE(big.Create(5000, 2000, 24));
  EXPECT_GE(kit::MemoryCharged(), 30000000u);
  big.Destroy();
  EXPECT_EQ(kit::MemoryCharged(), 0u);
}

TEST_F(Budget, ASecondJobWaitsUntilTheFirstReleases) {
  SetLimit(64 * kMiB);
  std::promise<void> firstHolds, releaseFirst;
  std::atomic<bool> firstReleased{false};
  std::thread first([&] {
    kit::BudgetJob job;
    kit::BudgetCharge c;
    ASSERT_TRUE(kit::ChargeWorkingMemory(40 * kMiB, c).ok());
    firstHolds.set_value();
    releaseFirst.get_future().wait();
    firstReleased = true;
    c.Release();
  });
  firstHolds.get_future().wait();
  kit::ResetMemoryChargedPeak();
  auto second = std::async(std::launch::async, [&] {
    kit::BudgetJob job;
    kit::BudgetCharge c;
    const kit::Status st = kit::ChargeWorkingMemory(40 * kMiB, c);
    // It can only have got the memory after the first let go of it.
    return std::make_pair(st.ok(), firstReleased.load());
  });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  releaseFirst.set_value();
  const auto [ok, afterRelease] = second.get();
  first.join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(afterRelease);
  EXPECT_LE(kit::MemoryChargedPeak(), 64 * kMiB);
}

TEST_F(Budget, JobsThatWouldWaitForEachOtherGiveWayYoungestFirst) {
  SetLimit(64 * kMiB);
  std::promise<void> olderHolds, youngerHolds;
  auto older = std::async(std::launch::async, [&] {
    kit::BudgetJob job;
    kit::BudgetCharge a, b;
    EXPECT_TRUE(kit::ChargeWorkingMemory(30 * kMiB, a).ok());
    olderHolds.set_value();
    youngerHolds.get_future().wait();
    const bool ok = kit::ChargeWorkingMemory(30 * kMiB, b).ok();
    return std::make_pair(ok, job.contended());
  });
  olderHolds.get_future().wait();
  auto younger = std::async(std::launch::async, [&] {
    kit::BudgetJob job;
    kit::BudgetCharge a, b;
    EXPECT_TRUE(kit::ChargeWorkingMemory(20 * kMiB, a).ok());
    youngerHolds.set_value();
    const kit::Status st = kit::ChargeWorkingMemory(30 * kMiB, b);
    return std::make_pair(st.ok(), job.contended());
  });
  const auto [youngerOk, youngerContended] = younger.get();
  const auto [olderOk, olderContended] = older.get();
  EXPECT_FALSE(youngerOk);
  EXPECT_TRUE(youngerContended);
  EXPECT_TRUE(olderOk);
  EXPECT_FALSE(olderContended);
}

// Files run again alone take turns: two exclusive jobs that start together would each find
// the other in the way with nobody left to give way, and be refused as "too large" for a
// size well under the limit.
TEST_F(Budget, ExclusiveJobsTakeTurns) {
  SetLimit(64 * kMiB);
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::atomic<int> started{0};
  auto rerun = [&] {
    start.wait();
    kit::BudgetJob job(nullptr, true);
    // Give the other one a moment to start as well, as two files contended at once would.
    ++started;
    for (int i = 0; i < 40 && started.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kit::BudgetCharge a, b;
    const bool first = kit::ChargeWorkingMemory(30 * kMiB, a).ok();
    // Together they would hold 60 MiB of 64 before either asks for its last 20.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return first && kit::ChargeWorkingMemory(20 * kMiB, b).ok();
  };
  auto one = std::async(std::launch::async, rerun), two = std::async(std::launch::async, rerun);
  go.set_value();
  EXPECT_TRUE(one.get());
  EXPECT_TRUE(two.get());
  EXPECT_EQ(kit::MemoryCharged(), 0u);
}

TEST_F(Budget, AWaitEndsWhenTheJobIsCancelled) {
  SetLimit(64 * kMiB);
  kit::BudgetJob holder;
  kit::BudgetCharge held;
  ASSERT_TRUE(kit::ChargeWorkingMemory(60 * kMiB, held).ok());
  std::atomic<bool> cancel{false};
  auto waiter = std::async(std::launch::async, [&] {
    kit::BudgetJob job(&cancel);
    kit::BudgetCharge c;
    return kit::ChargeWorkingMemory(30 * kMiB, c).code;
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  cancel = true;
  EXPECT_EQ(waiter.get(), kit::StatusCode::Cancelled);
}

// --- runs ------------------------------------------------------------------------------

struct Collect : RunObserver {
  std::mutex m;
  std::vector<FileResult> results;
  std::promise<RunSummary> ended;
  void StateChanged(RunId, EngineState) override {}
  void ProgressRange(RunId, int) override {}
  void ProgressPos(RunId, int) override {}
  void ItemStarted(RunId, const RunItem&) override {}
  void FileDone(RunId, const FileResult& r) override {
    std::lock_guard lock(m);
    results.push_back(r);
  }
  void RunEnded(RunId, const RunSummary& s) override { ended.set_value(s); }
};

std::vector<FileResult> RunFiles(const std::vector<std::string>& paths, const fs::path& out, int target, unsigned jobs) {
  RunSettings s;
  s.targetType = target;
  s.jobs = jobs;
  std::string ext;
  for (const auto& f : kTargetFormats)
    if (f.type == target) ext = std::string(f.extension);
  s.naming = NamingRecord{out.string(), NamingMode::OriginalTitle, "", 4, ext};
  fs::create_directories(out);
  ConversionEngine engine;
  Collect obs;
  auto ended = obs.ended.get_future();
  EXPECT_TRUE(engine.StartRun(s, paths, &obs));
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  engine.Wait();
  std::sort(obs.results.begin(), obs.results.end(), [](auto& a, auto& b) { return a.position < b.position; });
  return obs.results;
}

// The bomb corpus scaled to a 4 MiB limit (1 GiB / 256, as its areas are): files declared
// under the limit convert, the rest are refused naming the limit or as too short, with one
// job and with two.
TEST_F(Budget, CraftedFilesConvertUnderTheLimitAndAreRefusedOverIt) {
  TempDir in, out;
  std::vector<std::string> paths;
  std::vector<std::string> names;
  for (const bombs::Bomb& b : bombs::Corpus(16)) {
    const std::string path = in.file(b.name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.bytes.data()), std::streamsize(b.bytes.size()));
    paths.push_back(path);
    names.push_back(b.name);
  }
  SetLimit(4 * kMiB);
  for (unsigned jobs : {1u, 2u}) {
    SCOPED_TRACE(jobs);
    kit::ResetMemoryChargedPeak();
    const std::vector<FileResult> results = RunFiles(paths, out.path() / std::to_string(jobs), kTypePng, jobs);
    ASSERT_EQ(results.size(), paths.size());
    for (size_t i = 0; i < results.size(); ++i) {
      const FileResult& r = results[i];
      const std::string& name = names[i];
      SCOPED_TRACE(name + ": " + r.message);
      const bool under = name.find("under") != std::string::npos || name == "many-frames.gif";
      if (name == "siz-under.j2k") {
        EXPECT_EQ(r.code, kit::StatusCode::Corrupt);  // no tile data: it fits, then fails
      } else if (under) {
        EXPECT_EQ(r.outcome, FileOutcome::Written);
      } else if (name == "interlaced-16bit.png" || name == "short-progressive.jpg") {
        EXPECT_NE(r.outcome, FileOutcome::Written);
        EXPECT_TRUE(r.code == kit::StatusCode::Truncated || r.code == kit::StatusCode::TooLarge);
      } else {
        EXPECT_EQ(r.code, kit::StatusCode::TooLarge);
        EXPECT_NE(r.message.find("over the memory limit of 4 MiB"), std::string::npos);
      }
    }
    EXPECT_LE(kit::MemoryChargedPeak(), 4 * kMiB);
    EXPECT_EQ(kit::MemoryCharged(), 0u);
  }
}

// Raising the depth for the target draws from the budget too: an 8-bit colour picture
// that fits is written as PNG, which keeps its palette, and refused as JPEG, which needs
// three times the bytes; two pictures that fit one at a time are both written with two jobs.
TEST_F(Budget, DepthRaisingAndTwoJobsStayWithinTheLimit) {
  TempDir in, out;
  CKitImage grey;
  ASSERT_TRUE(grey.Create(2000, 1500, 8));
  std::vector<RGBQuad> ramp(256);
  for (int i = 0; i < 256; ++i) ramp[size_t(i)] = MakeRGB(uint8_t(i), uint8_t(255 - i), uint8_t(i / 2));
  grey.SetPalette(ramp);
  for (uint32_t y = 0; y < 1500; ++y)
    for (uint32_t x = 0; x < 2000; ++x) grey.SetPixelIndex(x, y, uint8_t((x + y) & 0xFF));
  const std::string a = in.file("a.bmp"), b = in.file("b.bmp");
  ASSERT_TRUE(grey.Save(a, kTypeBmp));
  ASSERT_TRUE(grey.Save(b, kTypeBmp));
  grey.Destroy();

  SetLimit(8 * kMiB);  // 3 MB a picture and 3 MB of file bytes; 9 MB as 24 bits
  auto jpeg = RunFiles({a}, out.path() / "jpeg", kTypeJpeg, 1);
  ASSERT_EQ(jpeg.size(), 1u);
  EXPECT_EQ(jpeg[0].outcome, FileOutcome::Refused);
  EXPECT_NE(jpeg[0].message.find("over the memory limit of 8 MiB"), std::string::npos) << jpeg[0].message;

  kit::ResetMemoryChargedPeak();
  auto png = RunFiles({a, b}, out.path() / "png", kTypePng, 2);
  ASSERT_EQ(png.size(), 2u);
  for (const FileResult& r : png) EXPECT_EQ(r.outcome, FileOutcome::Written) << r.message;
  EXPECT_LE(kit::MemoryChargedPeak(), 8 * kMiB);
  CKitImage back;
  ASSERT_TRUE(back.Load((out.path() / "png" / "b.png").string()));
  EXPECT_EQ(back.GetWidth(), 2000u);
}

}  // namespace

namespace {

// The process's resident memory, KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

// A freed large picture does not stay resident beside the budget, even where the heap
// keeps large buffers and something allocated after it keeps it from the heap's top.
TEST_F(Budget, AFreedLargePictureGoesBackToTheSystem) {
  SetLimit(256 * kMiB);
  KeepLargeBuffersInTheHeap();
  const long before = ResidentKiB();
  // Rows of 16 MiB come from the heap; freed, they make one free block below a block that
  // stays, which a picture then takes.
  std::vector<std::vector<uint8_t>*> rows;
  for (int i = 0; i < 8; ++i) rows.push_back(new std::vector<uint8_t>(size_t(16 * kMiB), 1));
  std::vector<uint8_t> after(size_t(1) << 20, 2);
  for (auto* row : rows) delete row;
  auto* picture = new kit::BudgetVector<uint8_t>(size_t(120 * kMiB), 1);
  EXPECT_GE(ResidentKiB() - before, long(110 << 10));
  delete picture;
  EXPECT_LT(ResidentKiB() - before, long(48 << 10)) << "the heap keeps an eighth of the limit at most";
  EXPECT_EQ(after[100], 2);
}
