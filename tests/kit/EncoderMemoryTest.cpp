// The encoding libraries' working memory is charged to the memory budget before they
// start: an encode that cannot have it fails as too large without running the library, and
// one whose memory another job holds waits for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "kit/ByteSink.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/MemoryBudget.h"
#include "kit/codecs/Codec.h"

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

CKitImage Picture(uint32_t w, uint32_t h) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, 24));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) img.SetPixelColor(x, y, {uint8_t(x), uint8_t(y), uint8_t(x ^ y), 0});
  return img;
}

class EncoderMemory : public ::testing::Test {
 protected:
  void TearDown() override { kit::SetMemoryLimit(kit::kDefaultMemoryLimit); }
};

// A 256 x 256 picture takes 192 KiB; every library's estimate for it is above 2 MiB (a fixed
// part, or the per-pixel part of lossless coding), so under that limit each encode fails
// at once and leaves nothing charged, where the default limit writes it.
TEST_F(EncoderMemory, AnEncodeOverTheLimitFailsAsTooLargeBeforeTheLibraryRuns) {
  const CKitImage picture = Picture(256, 256);
  struct Case {
    ImageType type;
    bool lossless;
  };
  for (const Case c : {Case{kTypeWebp, false}, Case{kTypeWebp, true}, Case{kTypeAvif, false}, Case{kTypeHeic, false},
                       Case{kTypeJxl, false}, Case{kTypeJxl, true}, Case{kTypeJp2, false}}) {
    SCOPED_TRACE(std::string(kit::CodecForType(c.type)->name) + (c.lossless ? " lossless" : ""));
    kit::EncodeOptions options;
    options.lossless = c.lossless;
    kit::SetMemoryLimit(2 * kMiB);
    {
      kit::BudgetJob job;
      std::vector<uint8_t> out;
      CKitImage copy;
      ASSERT_TRUE(copy.Copy(picture));
      const uint64_t held = kit::MemoryCharged();
      kit::ResetMemoryChargedPeak();
      EXPECT_FALSE(copy.Encode(out, c.type, options));
      EXPECT_EQ(copy.GetLastStatus().code, kit::StatusCode::TooLarge) << copy.GetLastError();
      EXPECT_NE(copy.GetLastError().find("over the memory limit of 2 MiB"), std::string::npos) << copy.GetLastError();
      EXPECT_TRUE(out.empty());
      EXPECT_LT(kit::MemoryChargedPeak() - held, uint64_t(64) << 10);
      EXPECT_EQ(kit::MemoryCharged(), held);
    }
    kit::SetMemoryLimit(kit::kDefaultMemoryLimit);
    kit::BudgetJob job;
    std::vector<uint8_t> out;
    CKitImage copy;
    ASSERT_TRUE(copy.Copy(picture));
    EXPECT_TRUE(copy.Encode(out, c.type, options)) << copy.GetLastError();
    EXPECT_FALSE(out.empty());
  }
}

// Another job holds most of the limit: the encode waits for it rather than start the
// library next to it, and goes on once that memory is released.
TEST_F(EncoderMemory, AnEncodeWaitsForMemoryAnotherJobHolds) {
  kit::SetMemoryLimit(64 * kMiB);
  std::promise<void> holds, release;
  std::atomic<bool> released{false};
  std::thread other([&] {
    kit::BudgetJob job;
    kit::BudgetCharge c;
    ASSERT_TRUE(kit::ChargeWorkingMemory(50 * kMiB, c).ok());
    holds.set_value();
    release.get_future().wait();
    released = true;
    c.Release();
  });
  holds.get_future().wait();
  auto encode = std::async(std::launch::async, [&] {
    kit::BudgetJob job;
    CKitImage picture = Picture(256, 256);
    std::vector<uint8_t> out;
    const bool ok = picture.Encode(out, kTypeAvif);
    // Its working memory could only have been had after the other job let go.
    return std::make_pair(ok && !out.empty(), released.load());
  });
  EXPECT_EQ(encode.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release.set_value();
  const auto [ok, afterRelease] = encode.get();
  other.join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(afterRelease);
  EXPECT_EQ(kit::MemoryCharged(), 0u);
}

// An animation announces its frames: one whose encoded frames cannot fit the limit is
// refused before its first frame is encoded, where a short one is written.
TEST_F(EncoderMemory, AnAnimationTooLongForTheLimitIsRefusedBeforeItsFirstFrame) {
  const CKitImage picture = Picture(256, 256);
  const uint64_t held = kit::MemoryCharged();
  for (const ImageType type : {kTypeWebp, kTypeAvif}) {
    SCOPED_TRACE(kit::CodecForType(type)->name);
    for (const int frames : {20000, 2}) {
      kit::SetMemoryLimit(128 * kMiB);
      kit::BudgetJob job;
      std::vector<uint8_t> out;
      kit::MemorySink sink(out);
      std::unique_ptr<kit::FrameWriter> writer;
      kit::Status st = kit::OpenFrameWriter(*kit::CodecForType(type), sink, {}, {256, 256, 0, frames}, writer);
      for (int k = 0; st.ok() && k < std::min(frames, 2); ++k) st = writer->AddFrame(picture, 50);
      if (st.ok()) st = writer->Finish();
      if (frames > 2) {
        EXPECT_EQ(st.code, kit::StatusCode::TooLarge) << st.message;
        EXPECT_TRUE(out.empty());
      } else {
        EXPECT_TRUE(st.ok()) << st.message;
      }
      writer.reset();
      EXPECT_EQ(kit::MemoryCharged(), held);
    }
  }
}

}  // namespace
