// The cancel flag of a read request, for every codec that decodes one long image: a flag
// raised before the decode stops it with StatusCode::Cancelled and an empty image, one
// raised while it runs either stops it the same way or lets it finish whole, and an
// unraised flag changes nothing.
#include <atomic>
#include <chrono>
#include <map>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"

namespace {

// Large enough to take many bands of rows, small enough to encode quickly.
constexpr uint32_t kWidth = 640, kHeight = 480;

// Smooth gradients with a little noise, so that every encoder has something to compress.
CKitImage Photo() {
  CKitImage img;
  EXPECT_TRUE(img.Create(kWidth, kHeight, 24));
  for (uint32_t y = 0; y < kHeight; ++y) {
    uint8_t* row = img.GetRow(y);
    for (uint32_t x = 0; x < kWidth; ++x) {
      const uint32_t noise = (x * 7919u + y * 104729u) >> 7 & 7;
      row[3 * x] = uint8_t(x / 3 + noise);
      row[3 * x + 1] = uint8_t(y / 2 + noise);
      row[3 * x + 2] = uint8_t((x + y) / 5);
    }
  }
  return img;
}

kit::ReadRequest WithFlag(const std::atomic<bool>& flag) {
  kit::ReadRequest request;
  request.cancel = &flag;
  return request;
}

class Cancel : public testing::TestWithParam<int> {
 protected:
  const kit::Codec& Codec() const { return *kit::CodecForType(GetParam()); }
  // The test image in this test's format, encoded once per format.
  const std::vector<uint8_t>& File() {
    static std::map<int, std::vector<uint8_t>> files;
    std::vector<uint8_t>& file = files[GetParam()];
    if (file.empty()) {
      CKitImage img = Photo();
      EXPECT_TRUE(img.Encode(file, GetParam())) << img.GetLastError();
    }
    return file;
  }
};

TEST_P(Cancel, RaisedFlagStopsTheDecode) {
  const std::vector<uint8_t>& file = File();
  ASSERT_FALSE(file.empty());
  std::atomic<bool> flag{true};
  const kit::ReadRequest request = WithFlag(flag);

  CKitImage img;
  ASSERT_TRUE(img.Create(4, 4, 8));  // whatever the image held before goes
  const kit::Status st = kit::DecodeFrame(Codec(), file, request, img);
  EXPECT_EQ(st.code, kit::StatusCode::Cancelled) << st.message;
  EXPECT_FALSE(img.IsValid());

  // Through the kit: no other decoder is tried, and the code reaches the caller.
  CKitImage loaded;
  EXPECT_FALSE(loaded.Decode(file, GetParam(), request));
  EXPECT_EQ(loaded.GetLastStatus().code, kit::StatusCode::Cancelled);
  EXPECT_FALSE(loaded.IsValid());
}

TEST_P(Cancel, UnraisedFlagDecodesNormally) {
  const std::vector<uint8_t>& file = File();
  ASSERT_FALSE(file.empty());
  std::atomic<bool> flag{false};
  const kit::ReadRequest request = WithFlag(flag);
  CKitImage img;
  const kit::Status st = kit::DecodeFrame(Codec(), file, request, img);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(img.GetWidth(), kWidth);
  EXPECT_EQ(img.GetHeight(), kHeight);
}

// Where the flag lands in the decode depends on timing; whatever the moment, the decode
// ends in exactly one of two ways, never with another error or a partial image.
TEST_P(Cancel, FlagRaisedDuringTheDecodeEndsItCleanly) {
  const std::vector<uint8_t>& file = File();
  ASSERT_FALSE(file.empty());
  for (int delayUs : {0, 200, 1000, 5000}) {
    std::atomic<bool> flag{false};
    const kit::ReadRequest request = WithFlag(flag);
    std::thread raiser([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
      flag = true;
    });
    CKitImage img;
    const kit::Status st = kit::DecodeFrame(Codec(), file, request, img);
    raiser.join();
    if (st.ok()) {
      EXPECT_EQ(img.GetWidth(), kWidth) << delayUs;
      EXPECT_EQ(img.GetHeight(), kHeight) << delayUs;
    } else {
      EXPECT_EQ(st.code, kit::StatusCode::Cancelled) << delayUs << ": " << st.message;
      EXPECT_FALSE(img.IsValid()) << delayUs;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LongDecoders, Cancel,
                         testing::Values(kTypePng, kTypeBmp, kTypeTga, kTypePnm, kTypePcx, kTypeRas, kTypeJp2,
                                         kTypeJpc, kTypeJpeg, kTypeWebp, kTypeAvif, kTypeHeic, kTypeJxl),
                         [](const testing::TestParamInfo<int>& info) {
                           std::string name = kit::CodecForType(info.param)->name;
                           std::erase(name, ' ');  // "JPEG XL"
                           return name;
                         });

}  // namespace
