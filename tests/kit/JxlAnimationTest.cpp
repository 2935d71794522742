// JPEG XL animations: the frame writer's files read back frame by frame (count, durations,
// loop count, pixels exact when lossless), the header facts, frames read out of order on one
// reader, an animation another encoder made (cjxl from a GIF, against the kit's GIF reader),
// and a still picture that stays a single image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kit/ByteSink.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/Probe.h"
#include "kit/codecs/Codec.h"
#include "tests/kit/CodecTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDir;

const kit::Codec& Jxl() { return *kit::CodecForType(kTypeJxl); }

// Frame k of an animation: smooth gradients that change with k, transparent in a pattern of its own
// when alpha.
CKitImage Frame(int k, bool alpha, uint32_t w = 36, uint32_t h = 24) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, 24));
  if (alpha) {
    EXPECT_TRUE(img.AlphaCreate());
  }
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = img.GetRow(y);
    for (uint32_t x = 0; x < w; ++x) {
      row[3 * x] = uint8_t(x * 160 / w + uint32_t(k) * 30);
      row[3 * x + 1] = uint8_t(y * 160 / h + uint32_t(k) * 25);
      row[3 * x + 2] = uint8_t((x + y) * 100 / (w + h) + uint32_t(k) * 40);
      if (alpha) img.AlphaSet(long(x), long(y), uint8_t((x / 6 + y / 6 + uint32_t(k)) % 3 == 0 ? 0 : 200 - k * 40));
    }
  }
  return img;
}

struct Written {
  kit::Status status;
  std::vector<uint8_t> data;
};

Written WriteAnimation(const std::vector<CKitImage>& frames, const std::vector<uint32_t>& delays, int loops,
                       const kit::EncodeOptions& options) {
  Written out;
  kit::MemorySink sink(out.data);
  kit::AnimationInfo info{frames[0].GetWidth(), frames[0].GetHeight(), loops, int(frames.size())};
  std::unique_ptr<kit::FrameWriter> writer;
  out.status = kit::OpenFrameWriter(Jxl(), sink, options, info, writer);
  for (size_t k = 0; out.status.ok() && k < frames.size(); ++k) out.status = writer->AddFrame(frames[k], delays[k]);
  if (out.status.ok()) out.status = writer->Finish();
  return out;
}

kit::EncodeOptions Lossless() {
  kit::EncodeOptions options;
  options.lossless = true;
  options.effort = 3;
  return options;
}

TEST(JxlAnimation, RowWritesAndListsFrames) {
  EXPECT_TRUE(Jxl().Has(kit::kEncodesFrames));
  EXPECT_NE(Jxl().openWriter, nullptr);
  EXPECT_TRUE(Jxl().Has(kit::kFramesListed));
}

// Lossless with alpha and without: the facts of the header, then every frame in order, out
// of order, again, and past the end, on the one reader.
TEST(JxlAnimation, LosslessRoundTripReadsEveryFrameInAnyOrder) {
  for (bool alpha : {true, false}) {
    SCOPED_TRACE(alpha ? "alpha" : "opaque");
    std::vector<CKitImage> frames;
    for (int k = 0; k < 4; ++k) frames.push_back(Frame(k, alpha));
    // A frame of 0 ms is kept as a frame of its own (written at 1 ms).
    const std::vector<uint32_t> delays{100, 40, 0, 2500};
    const std::vector<uint32_t> readDelays{100, 40, 1, 2500};
    const Written file = WriteAnimation(frames, delays, 3, Lossless());
    ASSERT_TRUE(file.status.ok()) << file.status.message;

    kit::ImageInfo info;
    ASSERT_TRUE(kit::Probe(Jxl(), file.data, info).ok());
    EXPECT_EQ(info.frames, 4);
    EXPECT_FALSE(info.moreFrames);
    EXPECT_EQ(info.loopCount, 3);
    EXPECT_EQ(info.alpha, alpha);
    EXPECT_EQ(info.width, 36u);
    EXPECT_EQ(info.height, 24u);

    std::unique_ptr<kit::ImageReader> reader;
    ASSERT_TRUE(kit::OpenCodec(Jxl(), file.data, kit::ReadRequest{}, reader).ok());
    for (int k : {0, 1, 2, 3, 1, 2, 0, 3, 3}) {
      CKitImage img;
      ASSERT_TRUE(reader->ReadFrame(k, img).ok()) << k;
      EXPECT_EQ(img.GetNumFrames(), 4);
      EXPECT_EQ(img.GetFrameDelay(), readDelays[size_t(k)]) << k;
      EXPECT_EQ(img.AlphaIsValid(), alpha);
      EXPECT_EQ(testsupport::MaxDifference(testsupport::ToRgba(img), testsupport::ToRgba(frames[size_t(k)])), 0) << k;
    }
    // Metadata asked between frames, then the next frame.
    kit::ImageMetadata meta;
    EXPECT_TRUE(reader->Metadata(meta).ok());
    CKitImage again;
    ASSERT_TRUE(reader->ReadFrame(2, again).ok());
    EXPECT_EQ(testsupport::MaxDifference(testsupport::ToRgba(again), testsupport::ToRgba(frames[2])), 0);

    for (int k : {-1, 4}) {
      CKitImage none;
      EXPECT_EQ(reader->ReadFrame(k, none).code, kit::StatusCode::BadFrame) << k;
      EXPECT_FALSE(none.IsValid());
    }
    CKitImage capped;
    EXPECT_EQ(reader->ReadFrame(kit::kMaxFrames, capped).message, kit::FrameBeyondCap(kit::kMaxFrames).message);

    // Through the kit's façade: frame 2 of the file.
    CKitImage img;
    kit::ReadRequest request;
    request.frame = 2;
    ASSERT_TRUE(kit::DecodeFrame(Jxl(), file.data, request, img).ok());
    EXPECT_EQ(img.GetFrameDelay(), 1u);
    EXPECT_EQ(testsupport::MaxDifference(testsupport::ToRgba(img), testsupport::ToRgba(frames[2])), 0);
  }
}

// Lossy at the given quality: close to each frame, the loop for ever, and smaller than the
// lossless file.
TEST(JxlAnimation, LossyFramesStayCloseToTheirPictures) {
  std::vector<CKitImage> frames;
  for (int k = 0; k < 3; ++k) frames.push_back(Frame(k, false, 64, 48));
  kit::EncodeOptions lossy;
  lossy.quality = 90;
  lossy.effort = 3;
  const Written file = WriteAnimation(frames, {50, 50, 50}, 0, lossy);
  ASSERT_TRUE(file.status.ok()) << file.status.message;
  const Written exact = WriteAnimation(frames, {50, 50, 50}, 0, Lossless());
  ASSERT_TRUE(exact.status.ok());
  EXPECT_LT(file.data.size(), exact.data.size());

  std::unique_ptr<kit::ImageReader> reader;
  ASSERT_TRUE(kit::OpenCodec(Jxl(), file.data, kit::ReadRequest{}, reader).ok());
  EXPECT_EQ(reader->Info().frames, 3);
  EXPECT_EQ(reader->Info().loopCount, 0);
  EXPECT_FALSE(reader->Info().alpha);
  for (int k = 0; k < 3; ++k) {
    CKitImage img;
    ASSERT_TRUE(reader->ReadFrame(k, img).ok());
    EXPECT_EQ(img.GetFrameDelay(), 50u);
    EXPECT_LE(testsupport::MaxDifference(testsupport::ToRgba(img), testsupport::ToRgba(frames[size_t(k)])), 40) << k;
  }
}

// Alpha is the first frame's choice: a later opaque frame gets opaque alpha.
TEST(JxlAnimation, LaterFramesTakeTheFirstFramesAlpha) {
  const std::vector<CKitImage> frames{Frame(0, true), Frame(1, false)};
  const Written file = WriteAnimation(frames, {10, 10}, 1, Lossless());
  ASSERT_TRUE(file.status.ok()) << file.status.message;
  std::unique_ptr<kit::ImageReader> reader;
  ASSERT_TRUE(kit::OpenCodec(Jxl(), file.data, kit::ReadRequest{}, reader).ok());
  CKitImage img;
  ASSERT_TRUE(reader->ReadFrame(1, img).ok());
  ASSERT_TRUE(img.AlphaIsValid());
  CKitImage opaque = Frame(1, false);
  ASSERT_TRUE(opaque.AlphaCreate());
  EXPECT_EQ(testsupport::MaxDifference(testsupport::ToRgba(img), testsupport::ToRgba(opaque)), 0);
}

TEST(JxlAnimation, WriterRefusesWhatItCannotStore) {
  struct Case {
    const char* what;
    CKitImage frame;
    kit::StatusCode code;
  };
  CKitImage grey;
  ASSERT_TRUE(grey.Create(36, 24, 8));
  std::vector<Case> cases;
  cases.push_back({"another size", Frame(1, false, 20, 24), kit::StatusCode::Refused});
  cases.push_back({"not 24-bit", grey, kit::StatusCode::Refused});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Written file = WriteAnimation({Frame(0, false), c.frame}, {10, 10}, 0, Lossless());
    EXPECT_EQ(file.status.code, c.code);
    EXPECT_TRUE(file.data.empty());
  }
  // Nothing to finish.
  std::vector<uint8_t> out;
  kit::MemorySink sink(out);
  std::unique_ptr<kit::FrameWriter> writer;
  ASSERT_TRUE(kit::OpenFrameWriter(Jxl(), sink, Lossless(), {36, 24, 0, 0}, writer).ok());
  EXPECT_FALSE(writer->Finish().ok());
  EXPECT_TRUE(out.empty());
}

// A still picture is a single image as before: no frames, no frame past the first.
TEST(JxlAnimation, StillPictureHasNoFrames) {
  CKitImage still = Frame(0, true);
  std::vector<uint8_t> data;
  ASSERT_TRUE(still.Encode(data, kTypeJxl)) << still.GetLastError();
  kit::ImageInfo info;
  ASSERT_TRUE(kit::Probe(Jxl(), data, info).ok());
  EXPECT_EQ(info.frames, 0);
  EXPECT_EQ(info.loopCount, 0);
  std::unique_ptr<kit::ImageReader> reader;
  ASSERT_TRUE(kit::OpenCodec(Jxl(), data, kit::ReadRequest{}, reader).ok());
  CKitImage img;
  ASSERT_TRUE(reader->ReadFrame(0, img).ok());
  EXPECT_EQ(img.GetNumFrames(), 0);
  EXPECT_EQ(img.GetFrameDelay(), 0u);
  CKitImage none;
  EXPECT_EQ(reader->ReadFrame(1, none).code, kit::StatusCode::BadFrame);
}

// The delays of a GIF's frames in ms, from its graphic control extensions (in 1/100 s).
std::vector<uint32_t> GifDelays(const std::vector<uint8_t>& gif) {
  std::vector<uint32_t> delays;
  for (size_t i = 0; i + 6 < gif.size(); ++i)
    if (gif[i] == 0x21 && gif[i + 1] == 0xF9 && gif[i + 2] == 4) delays.push_back(10 * (gif[i + 4] | gif[i + 5] << 8));
  return delays;
}

// An animation cjxl made from a GIF of the test suite: the same frames, composed, as the
// kit's GIF reader gives, with the GIF's delays.
TEST(JxlAnimation, CjxlAnimationMatchesItsGif) {
  const auto root = testsupport::TestDataRoot();
  if (!root) GTEST_SKIP() << "test images not found";
  const auto gif = *root / "gdk-pixbuf/test-animation.gif";
  if (!std::filesystem::exists(gif)) GTEST_SKIP() << gif << " not found";
  ASSERT_TRUE(testsupport::HaveProgram("cjxl")) << "cjxl is missing: run scripts/install-deps";
  TempDir dir;
  const std::string jxlPath = dir.file("anim.jxl");
  const std::string command = "cjxl " + testsupport::Quote(gif.string()) + " " + testsupport::Quote(jxlPath) +
                              " -d 0 -e 1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::vector<uint8_t> gifData = codectest::ReadAll(gif);
  const std::vector<uint8_t> jxlData = codectest::ReadAll(jxlPath);

  std::unique_ptr<kit::ImageReader> gifReader, jxlReader;
  ASSERT_TRUE(kit::OpenCodec(*kit::CodecForType(kTypeGif), gifData, kit::ReadRequest{}, gifReader).ok());
  ASSERT_TRUE(kit::OpenCodec(Jxl(), jxlData, kit::ReadRequest{}, jxlReader).ok());
  const int frames = gifReader->Info().frames;
  ASSERT_GT(frames, 1);
  EXPECT_EQ(jxlReader->Info().frames, frames);
  const std::vector<uint32_t> delays = GifDelays(gifData);
  ASSERT_EQ(delays.size(), size_t(frames));
  for (int k = 0; k < frames; ++k) {
    CKitImage a, b;
    ASSERT_TRUE(gifReader->ReadFrame(k, a).ok()) << k;
    ASSERT_TRUE(jxlReader->ReadFrame(k, b).ok()) << k;
    EXPECT_EQ(b.GetFrameDelay(), delays[size_t(k)]) << k;
    EXPECT_EQ(testsupport::MaxDifference(testsupport::ToRgba(a), testsupport::ToRgba(b)), 0) << k;
  }
}

}  // namespace

// A colour profile libjxl refuses (this one's header is damaged) is left out: the picture
// is written as sRGB rather than not at all.
TEST(JxlStill, AProfileLibjxlRefusesIsLeftOut) {
  const auto root = testsupport::TestDataRoot();
  if (!root) GTEST_SKIP() << "test images not found";
  const auto jpeg = *root / "jpeg-decoder/reftest/images/partial_progressive.jpg";
  if (!std::filesystem::exists(jpeg)) GTEST_SKIP() << jpeg << " not found";
  std::ifstream in(jpeg, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  kit::ImageMetadata meta;
  ASSERT_TRUE(kit::ReadMetadata(bytes, kTypeJpeg, meta).ok());
  ASSERT_FALSE(meta.icc.empty());
  CKitImage image;
  ASSERT_TRUE(image.Decode(bytes, kTypeJpeg));
  kit::EncodeOptions options;
  options.metadata = &meta;
  std::vector<uint8_t> out;
  ASSERT_TRUE(image.Encode(out, kTypeJxl, options)) << image.GetLastError();
  CKitImage back;
  ASSERT_TRUE(back.Decode(out, kTypeJxl));
  EXPECT_EQ(back.GetWidth(), image.GetWidth());
}
