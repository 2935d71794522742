// The WebP and AVIF frame writers: frames written and read back through the kit's readers
// (count, delays, loop count, pixels exact for lossless WebP and close otherwise), the WebP
// files also through libwebp's own animation decoder and the AVIF files through libavif's
// frame count; refusals of frames that do not fit the canvas.
#include <gtest/gtest.h>

#include <avif/avif.h>
#include <webp/demux.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"

namespace {

// Writes short synthetic animations into memory and checks what comes back. Write feeds numbered
// pictures from Frame through a frame writer in the order open, add, finish; the readers then take
// the bytes, and the expected pixels come from calling Frame again with the same number, so Frame
// must stay deterministic. One parameterised test reads back through the kit, two others hand the
// bytes to libwebp and libavif directly, and the last drives the writer itself to provoke
// refusals.
constexpr uint32_t kW = 48, kH = 32;

// A frame that differs from the next in a moving block, with alpha when asked.
CKitImage Frame(int n, bool alpha) {
  CKitImage img;
  EXPECT_TRUE(img.Create(kW, kH, 24));
  if (alpha) {
    EXPECT_TRUE(img.AlphaCreate());
  }
  for (uint32_t y = 0; y < kH; ++y) {
    uint8_t* row = img.GetRow(y);
    for (uint32_t x = 0; x < kW; ++x) {
      // The block is 12 wide and moves 8 a frame, so neighbours overlap by 4 columns: frame 1
      // covers x 8 to 19, frame 2 x 16 to 27. From frame 5 on it would run past the right edge.
      const bool block = x >= uint32_t(n) * 8 && x < uint32_t(n) * 8 + 12 && y >= 8 && y < 20;
      row[3 * x] = block ? 20 : uint8_t(x * 5);
      row[3 * x + 1] = block ? 200 : uint8_t(y * 7);
      // This sample shifts by 30 a frame outside the block, so the whole background changes too.
      // It wraps at n = 6, where 280 becomes 24.
      row[3 * x + 2] = block ? 230 : uint8_t(100 + n * 30);
      // Alpha stays within 128 to 255, so no pixel is fully transparent and its colour still
      // counts in a comparison.
      if (alpha) img.AlphaSet(long(x), long(y), uint8_t(128 + (x + y + n) % 128));
    }
  }
  return img;
}

std::vector<uint8_t> Write(int type, const kit::EncodeOptions& options, int loop, const std::vector<uint32_t>& delays,
                           bool alpha) {
  std::vector<uint8_t> bytes;
  kit::MemorySink sink(bytes);
  std::unique_ptr<kit::FrameWriter> writer;
  const kit::Codec& codec = *kit::CodecForType(type);
  EXPECT_TRUE(codec.Has(kit::kEncodesFrames));
  kit::Status st = kit::OpenFrameWriter(codec, sink, options, {kW, kH, loop, int(delays.size())}, writer);
  EXPECT_TRUE(st.ok()) << st.message;
  // The ASSERT macros cannot be used in a function that returns a value, so a failed open leaves
  // here by hand, before the null writer is used. Callers see an empty vector.
  if (!st.ok()) return {};
  for (size_t k = 0; k < delays.size(); ++k) {
    st = writer->AddFrame(Frame(int(k), alpha), delays[k]);
    EXPECT_TRUE(st.ok()) << st.message;
  }
  st = writer->Finish();
  EXPECT_TRUE(st.ok()) << st.message;
  return bytes;
}

// The largest difference of a sample (colour, and alpha when both have it), or with mean
// the average one.
double Diff(const CKitImage& a, const CKitImage& b, bool mean) {
  int worst = 0;
  double sum = 0;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const auto pa = a.GetPixelColor(long(x), long(y), true), pb = b.GetPixelColor(long(x), long(y), true);
      // The fourth slot is 0 unless both images have alpha, yet the mean still divides by four:
      // colour differences of 4, 4 and 4 on opaque images average to 3.
      const int d[4] = {std::abs(pa.r - pb.r), std::abs(pa.g - pb.g), std::abs(pa.b - pb.b),
                        a.AlphaIsValid() && b.AlphaIsValid() ? std::abs(int(a.AlphaGet(long(x), long(y))) - b.AlphaGet(long(x), long(y))) : 0};
      for (const int v : d) {
        worst = std::max(worst, v);
        sum += v;
      }
    }
  return mean ? sum / (kW * kH * 4.0) : worst;
}

struct Case {
  // Becomes the test's suffix, so it must be unique and hold only letters, digits and underscores.
  const char* name;
  int type;
  bool lossless;
  int quality;
  bool alpha;
  int loop;
  double meanTolerance;  // 0: every sample exact
};

class AnimatedPhotoWriter : public ::testing::TestWithParam<Case> {};

TEST_P(AnimatedPhotoWriter, FramesReadBackWithDelaysAndLoop) {
  const Case& c = GetParam();
  kit::EncodeOptions options;
  options.lossless = c.lossless;
  options.quality = c.quality;
  // All four differ, so a delay attached to the wrong frame shows up.
  const std::vector<uint32_t> delays = {100, 40, 250, 70};
  const std::vector<uint8_t> bytes = Write(c.type, options, c.loop, delays, c.alpha);
  ASSERT_FALSE(bytes.empty());
  std::unique_ptr<kit::ImageReader> reader;
  kit::Status st = kit::OpenCodec(*kit::CodecForType(c.type), bytes, {}, reader);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(reader->Info().frames, int(delays.size()));
  // Only WebP is expected to give the loop count back; for AVIF the reader must report 0 whatever
  // was asked.
  EXPECT_EQ(reader->Info().loopCount, c.type == kTypeWebp ? c.loop : 0);
  // The animation encoder flags alpha in every animation.
  if (c.alpha) {
    EXPECT_TRUE(reader->Info().alpha);
  }
  for (size_t k = 0; k < delays.size(); ++k) {
    CKitImage img;
    st = reader->ReadFrame(int(k), img);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(img.GetFrameDelay(), delays[k]) << k;
    // A tolerance of 0 selects the worst sample, which must then be 0; a positive one, such as 3,
    // bounds the average and lets single samples stray further.
    EXPECT_LE(Diff(img, Frame(int(k), c.alpha), c.meanTolerance > 0), c.meanTolerance) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AnimatedPhotoWriter,
                         ::testing::Values(Case{"WebpLossless", kTypeWebp, true, 90, false, 3, 0},
                                           Case{"WebpLosslessAlpha", kTypeWebp, true, 90, true, 0, 0},
                                           Case{"WebpLossy", kTypeWebp, false, 90, false, 0, 3},
                                           Case{"WebpLossyAlpha", kTypeWebp, false, 90, true, 7, 3},
                                           Case{"Avif444", kTypeAvif, false, 95, false, 0, 3},
                                           Case{"Avif420Alpha", kTypeAvif, false, 60, true, 0, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// libwebp's own animation decoder composes the frames we wrote, with their timestamps.
TEST(AnimatedPhotoWriterLibraries, WebpDecodesInTheLibrarysAnimationDecoder) {
  kit::EncodeOptions options;
  options.lossless = true;
  const std::vector<uint32_t> delays = {100, 40, 250};
  const std::vector<uint8_t> bytes = Write(kTypeWebp, options, 2, delays, false);
  // WebPData only points at the bytes, so the vector has to outlive the decoder.
  const WebPData data{bytes.data(), bytes.size()};
  WebPAnimDecoderOptions opts;
  ASSERT_TRUE(WebPAnimDecoderOptionsInit(&opts));
  opts.color_mode = MODE_RGBA;
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> dec(WebPAnimDecoderNew(&data, &opts), WebPAnimDecoderDelete);
  ASSERT_TRUE(dec);
  WebPAnimInfo info;
  ASSERT_TRUE(WebPAnimDecoderGetInfo(dec.get(), &info));
  EXPECT_EQ(info.frame_count, delays.size());
  EXPECT_EQ(info.loop_count, 2u);
  int timestamp = 0, k = 0, expected = 0;
  uint8_t* rgba = nullptr;
  // The timestamp is the time a frame ends, so the delays add up: 100, 140, 390. The pixel buffer
  // belongs to the decoder and holds only until the next call.
  while (WebPAnimDecoderGetNext(dec.get(), &rgba, &timestamp)) {
    expected += int(delays[size_t(k)]);
    EXPECT_EQ(timestamp, expected);
    const CKitImage want = Frame(k, false);
    int worst = 0;
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x) {
        // Rows are packed at four bytes a pixel without padding: x = 2, y = 1 starts at byte (48 +
        // 2) * 4 = 200.
        const uint8_t* p = rgba + (size_t(y) * kW + x) * 4;
        const auto c = want.GetPixelColor(long(x), long(y));
        worst = std::max({worst, std::abs(p[0] - c.r), std::abs(p[1] - c.g), std::abs(p[2] - c.b)});
      }
    EXPECT_EQ(worst, 0) << k;
    ++k;
  }
  // The loop also ends on a decoding error, so the count shows whether it got through all the
  // frames.
  EXPECT_EQ(k, int(delays.size()));
}

// Parses the container only; no pixels are decoded here.
TEST(AnimatedPhotoWriterLibraries, AvifHasEveryFrameForLibavif) {
  const std::vector<uint32_t> delays = {100, 40, 250, 70, 30};
  const std::vector<uint8_t> bytes = Write(kTypeAvif, {}, 0, delays, false);
  std::unique_ptr<avifDecoder, void (*)(avifDecoder*)> dec(avifDecoderCreate(), avifDecoderDestroy);
  // libavif reads from this memory without copying it; the vector is declared before the decoder
  // and so is destroyed after it.
  ASSERT_EQ(avifDecoderSetIOMemory(dec.get(), bytes.data(), bytes.size()), AVIF_RESULT_OK);
  ASSERT_EQ(avifDecoderParse(dec.get()), AVIF_RESULT_OK);
  EXPECT_EQ(dec->imageCount, int(delays.size()));
  // At 1000 ticks a second, one tick is a millisecond, the unit of the delays.
  EXPECT_EQ(dec->timescale, 1000u);
}

// Frames that do not fit the canvas, and a file of no frames, are refused; after a refusal
// the writer takes nothing more.
TEST(AnimatedPhotoWriterLibraries, RefusesFramesOffTheCanvas) {
  for (const int type : {kTypeWebp, kTypeAvif}) {
    SCOPED_TRACE(type);
    std::vector<uint8_t> bytes;
    kit::MemorySink sink(bytes);
    std::unique_ptr<kit::FrameWriter> writer;
    // Opening with a frame count of 0 is accepted; the refusal comes only at Finish, when no frame
    // was added.
    ASSERT_TRUE(kit::OpenFrameWriter(*kit::CodecForType(type), sink, {}, {kW, kH, 0, 0}, writer).ok());
    EXPECT_EQ(writer->Finish().code, kit::StatusCode::Refused);
    ASSERT_TRUE(kit::OpenFrameWriter(*kit::CodecForType(type), sink, {}, {kW, kH, 0, 0}, writer).ok());
    CKitImage small;
    ASSERT_TRUE(small.Create(kW / 2, kH, 24));
    EXPECT_EQ(writer->AddFrame(small, 10).code, kit::StatusCode::Refused);
    // This frame does fit the canvas, so its failure comes from the earlier refusal, which sticks
    // to the writer.
    EXPECT_FALSE(writer->AddFrame(Frame(0, false), 10).ok());
    EXPECT_FALSE(writer->Finish().ok());
    // Both writers shared this sink, so neither refused file left a single byte behind.
    EXPECT_TRUE(bytes.empty());
    EXPECT_FALSE(kit::OpenFrameWriter(*kit::CodecForType(type), sink, {}, {0, kH, 0, 0}, writer).ok());
  }
  std::vector<uint8_t> bytes;
  kit::MemorySink sink(bytes);
  std::unique_ptr<kit::FrameWriter> writer;
  // WebP allows at most 16383 pixels a side, so this width is one too many and is refused at
  // opening.
  EXPECT_FALSE(kit::OpenFrameWriter(*kit::CodecForType(kTypeWebp), sink, {}, {16384, 8, 0, 0}, writer).ok());
}

}  // namespace
