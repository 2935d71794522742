// Files of several frames through a conversion: every frame into the targets that hold
// frames, with its delay and the loop count; stills where the target holds one picture.
#include "conversion/Pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>

#include "kit/ByteSink.h"
#include "kit/KitImage.h"
#include "kit/Probe.h"
#include "kit/codecs/Codec.h"
#include "tests/support/MultiFrameFixtures.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace conversion;
using testsupport::TempDir;

// What a frame shows: 0 where it is see-through, else 0xFFRRGGBB.
std::vector<uint32_t> Shown(const CKitImage& image) {
  std::vector<uint32_t> out;
  const int trans = image.GetBpp() <= 8 ? image.GetTransIndex() : -1;
  for (uint32_t y = 0; y < image.GetHeight(); ++y)
    for (uint32_t x = 0; x < image.GetWidth(); ++x) {
      const RGBQuad c = image.GetPixelColor(x, y, false);
      const bool clear = (image.AlphaIsValid() && image.AlphaGet(x, y) < 128) ||
                         (trans >= 0 && image.GetPixelIndex(x, y) == trans) ||
                         (image.GetBpp() > 8 && image.HasTransColor() && c.r == image.GetTransColor().r &&
                          c.g == image.GetTransColor().g && c.b == image.GetTransColor().b);
      out.push_back(clear ? 0u : 0xFF000000u | uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b);
    }
  return out;
}

// Every frame of a file, read through the kit's reader, with its delay.
struct Frames {
  kit::ImageInfo info;
  std::vector<CKitImage> frames;
  std::vector<uint32_t> delays;
};

Frames ReadFrames(const std::vector<uint8_t>& bytes) {
  Frames f;
  std::unique_ptr<kit::ImageReader> reader;
  const kit::Codec* codec = nullptr;
  EXPECT_TRUE(kit::OpenImage(bytes, 0, {}, reader, &codec).ok());
  if (!reader) return f;
  f.info = reader->Info();
  for (int k = 0; k < std::max(1, f.info.frames); ++k) {
    CKitImage image;
    const kit::Status st = kit::LoadFrame(*reader, *codec, k, image);
    EXPECT_TRUE(st.ok()) << "frame " << k << ": " << st.message;
    f.delays.push_back(image.GetFrameDelay());
    f.frames.push_back(std::move(image));
  }
  return f;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

RunSettings To(int type, RunKind kind = RunKind::Plain) {
  RunSettings s;
  s.kind = kind;
  s.targetType = type;
  return s;
}

TEST(FramePipeline, GifToGifKeepsEveryFramePixelForPixelWithItsDelayAndTheLoop) {
  TempDir in;
  // Frames of their own tables decode as true colour: the lossless path must still hold.
  const std::string src = testsupport::WriteAnimation(in.path(), 9, 3);
  const Frames source = ReadFrames(ReadBytes(src));
  ASSERT_EQ(source.frames.size(), 9u);
  const ConvertedFile made = ConvertFile(To(kTypeGif), src, 0, nullptr);
  ASSERT_TRUE(made.encoded) << made.status.message;
  EXPECT_EQ(made.warning, "");
  const Frames out = ReadFrames(made.bytes);
  ASSERT_EQ(out.frames.size(), 9u);
  EXPECT_EQ(out.info.loopCount, 3);
  EXPECT_EQ(out.delays, source.delays);
  for (size_t k = 0; k < 9; ++k) EXPECT_EQ(Shown(out.frames[k]), Shown(source.frames[k])) << "frame " << k;
}

// Each target that holds frames gets all of them; the lossless ones every pixel, the
// animations every delay.
TEST(FramePipeline, EveryTargetThatHoldsFramesGetsThemAll) {
  TempDir in;
  const std::string src = testsupport::WriteAnimation(in.path(), 6, 0);
  const Frames source = ReadFrames(ReadBytes(src));
  struct Case {
    ImageType type;
    bool lossless;  // run with the lossless switch, pixels compared
    bool delays;    // an animation (a TIFF's pages have none)
  };
  for (const Case c : {Case{kTypeWebp, true, true}, Case{kTypeJxl, true, true}, Case{kTypeAvif, false, true},
                       Case{kTypeTiff, true, false}, Case{kTypeWebp, false, true}}) {
    SCOPED_TRACE(kit::CodecForType(c.type)->name + std::string(c.lossless ? " lossless" : ""));
    RunSettings s = To(c.type);
    s.lossless = c.lossless;
    const ConvertedFile made = ConvertFile(s, src, 0, nullptr);
    ASSERT_TRUE(made.encoded) << made.status.message;
    const Frames out = ReadFrames(made.bytes);
    ASSERT_EQ(out.frames.size(), 6u);
    EXPECT_EQ(out.info.frames, 6);
    if (c.delays) {
      EXPECT_EQ(out.delays, source.delays);
    }
    for (size_t k = 0; k < 6; ++k) {
      EXPECT_EQ(out.frames[k].GetWidth(), 24u);
      EXPECT_EQ(out.frames[k].GetHeight(), 16u);
      if (c.lossless) {
        EXPECT_EQ(Shown(out.frames[k]), Shown(source.frames[k])) << "frame " << k;
      }
    }
  }
}

TEST(FramePipeline, ResizingGivesEveryFrameTheNewSize) {
  TempDir in;
  const std::string src = testsupport::WriteAnimation(in.path(), 5);
  for (const ImageType type : {kTypeGif, kTypeWebp}) {
    RunSettings s = To(type, RunKind::Resize);
    s.width = 12;
    s.height = 12;
    s.keepByWidth = true;
    const ConvertedFile made = ConvertFile(s, src, 0, nullptr);
    ASSERT_TRUE(made.encoded) << made.status.message;
    const Frames out = ReadFrames(made.bytes);
    ASSERT_EQ(out.frames.size(), 5u);
    for (const CKitImage& frame : out.frames) {
      EXPECT_EQ(frame.GetWidth(), 12u);
      EXPECT_EQ(frame.GetHeight(), 8u);
    }
  }
}

// Pages of several sizes: a TIFF keeps each page's own, an animation takes the first
// page's size as its canvas and fits the others onto it.
TEST(FramePipeline, PagesKeepTheirSizesInTiffAndMeetTheCanvasOfAnAnimation) {
  TempDir in;
  const std::string src = in.file("pages.tif");
  {
    std::vector<uint8_t> bytes;
    kit::MemorySink sink(bytes);
    std::unique_ptr<kit::FrameWriter> writer;
    ASSERT_TRUE(kit::OpenFrameWriter(*kit::CodecForType(kTypeTiff), sink, {}, {8, 6, 0, 3}, writer).ok());
    const uint32_t sizes[][2] = {{8, 6}, {20, 10}, {4, 12}};
    for (const auto& size : sizes) {
      CKitImage page;
      ASSERT_TRUE(page.Create(size[0], size[1], 24));
      for (uint32_t y = 0; y < size[1]; ++y)
        for (uint32_t x = 0; x < size[0]; ++x) page.SetPixelColor(x, y, MakeRGB(200, 30, 90));
      ASSERT_TRUE(writer->AddFrame(page, 0).ok());
    }
    ASSERT_TRUE(writer->Finish().ok());
    WriteBytes(src, bytes);
  }
  const ConvertedFile tiff = ConvertFile(To(kTypeTiff), src, 0, nullptr);
  ASSERT_TRUE(tiff.encoded) << tiff.status.message;
  const Frames pages = ReadFrames(tiff.bytes);
  ASSERT_EQ(pages.frames.size(), 3u);
  EXPECT_EQ(pages.frames[1].GetWidth(), 20u);
  EXPECT_EQ(pages.frames[2].GetHeight(), 12u);

  RunSettings s = To(kTypeGif);
  s.useBackColor = true;
  s.backColor = 0x00FFFFFF;
  const ConvertedFile gif = ConvertFile(s, src, 0, nullptr);
  ASSERT_TRUE(gif.encoded) << gif.status.message;
  const Frames frames = ReadFrames(gif.bytes);
  ASSERT_EQ(frames.frames.size(), 3u);
  for (const CKitImage& frame : frames.frames) {
    EXPECT_EQ(frame.GetWidth(), 8u);
    EXPECT_EQ(frame.GetHeight(), 6u);
  }
  // The wide page is shrunk to 8 x 4 and centred: a white row above and below it. The
  // tall one is shrunk to 2 x 6, white on either side.
  const std::vector<uint32_t> wide = Shown(frames.frames[1]), tall = Shown(frames.frames[2]);
  auto page = [](uint32_t c) { return (c >> 16 & 0xFF) == 200 && (c & 0xFF) == 90 && std::abs(int(c >> 8 & 0xFF) - 30) <= 1; };
  EXPECT_EQ(wide[0], 0xFFFFFFFFu);
  EXPECT_TRUE(page(wide[8 * 2 + 3])) << std::hex << wide[8 * 2 + 3];
  EXPECT_EQ(tall[0], 0xFFFFFFFFu);
  EXPECT_TRUE(page(tall[8 * 3 + 3])) << std::hex << tall[8 * 3 + 3];
}

// One picture where the target holds one, where a frame was chosen, or where stills were
// asked for; only the first says what it left out.
TEST(FramePipeline, StillsAreWrittenAndSayWhatTheyLeftOutUnlessAskedFor) {
  TempDir in;
  const std::string src = testsupport::WriteAnimation(in.path(), 4);
  const Frames source = ReadFrames(ReadBytes(src));
  struct Case {
    ImageType type;
    bool firstFrame, chosen;
    int frame;
    const char* warning;
  };
  for (const Case c : {Case{kTypePng, false, false, 0, "1 of 4 frames kept"}, Case{kTypeGif, true, false, 0, ""},
                       Case{kTypeGif, false, true, 2, ""}, Case{kTypeWebp, true, false, 0, ""}}) {
    SCOPED_TRACE(std::string(kit::CodecForType(c.type)->name) + " frame " + std::to_string(c.frame));
    RunSettings s = To(c.type);
    s.firstFrame = c.firstFrame;
    s.frameChosen = c.chosen;
    s.frame = c.frame;
    s.lossless = true;
    const ConvertedFile made = ConvertFile(s, src, c.frame, nullptr);
    ASSERT_TRUE(made.encoded) << made.status.message;
    EXPECT_EQ(made.warning, c.warning);
    const Frames out = ReadFrames(made.bytes);
    ASSERT_EQ(out.frames.size(), 1u);
    EXPECT_LE(out.info.frames, 1);
    EXPECT_EQ(Shown(out.frames[0]), Shown(source.frames[size_t(c.frame)]));
  }
}

// A transparent palette entry stays see-through in a target that has an alpha plane but
// no transparent entry, instead of being painted over with the background.
TEST(FramePipeline, ATransparentEntryBecomesAlphaWhereTheTargetHasNoEntry) {
  CKitImage image;
  ASSERT_TRUE(image.Create(4, 2, 8));
  std::vector<RGBQuad> palette = {MakeRGB(10, 20, 30), MakeRGB(200, 100, 50)};
  palette.resize(256);
  image.SetPalette(palette);
  image.SetPixelIndex(1, 0, 1);
  image.SetPixelIndex(2, 1, 1);
  image.SetTransIndex(1);
  const std::vector<uint32_t> before = Shown(image);
  ASSERT_TRUE(FlattenForTarget(image, kTypeWebp, MakeRGB(255, 255, 255)));
  EXPECT_FALSE(image.IsTransparent());
  ASSERT_TRUE(image.AlphaIsValid());
  EXPECT_EQ(Shown(image), before);
}

// An animation whose first frame is opaque and whose later ones are not keeps their
// transparency in the targets that set up alpha from the first frame.
TEST(FramePipeline, TransparencyAfterAnOpaqueFirstFrameIsKept) {
  TempDir in;
  std::vector<uint8_t> gif;
  {
    kit::MemorySink sink(gif);
    std::unique_ptr<kit::FrameWriter> writer;
    ASSERT_TRUE(kit::OpenFrameWriter(*kit::CodecForType(kTypeGif), sink, {}, {8, 4, 0, 2}, writer).ok());
    for (int k = 0; k < 2; ++k) {
      CKitImage frame;
      ASSERT_TRUE(frame.Create(8, 4, 8));
      std::vector<RGBQuad> palette = {MakeRGB(250, 10, 10), MakeRGB(10, 10, 250)};
      palette.resize(256);
      frame.SetPalette(palette);
      if (k == 1) {
        for (uint32_t x = 0; x < 4; ++x) frame.SetPixelIndex(x, 1, 1);
        frame.SetTransIndex(1);
      }
      ASSERT_TRUE(writer->AddFrame(frame, 100).ok());
    }
    ASSERT_TRUE(writer->Finish().ok());
  }
  const std::string src = in.file("late.gif");
  WriteBytes(src, gif);
  const Frames source = ReadFrames(gif);
  ASSERT_EQ(source.frames.size(), 2u);
  ASSERT_EQ(Shown(source.frames[1])[8], 0u) << "the second frame shows through there";
  for (const ImageType type : {kTypeAvif, kTypeJxl, kTypeWebp}) {
    SCOPED_TRACE(kit::CodecForType(type)->name);
    RunSettings s = To(type);
    s.lossless = true;
    const ConvertedFile made = ConvertFile(s, src, 0, nullptr);
    ASSERT_TRUE(made.encoded) << made.status.message;
    const Frames out = ReadFrames(made.bytes);
    ASSERT_EQ(out.frames.size(), 2u);
    EXPECT_EQ(Shown(out.frames[1])[8], 0u);
    EXPECT_NE(Shown(out.frames[0])[8], 0u);
  }
}

// A stop between frames ends the file unwritten; a frame the reader cannot give for
// damaged data ends it with the frames before it, saying so.
TEST(FramePipeline, AStopBetweenFramesWritesNothingAndDamageKeepsTheFramesBefore) {
  TempDir in;
  const std::string src = testsupport::WriteAnimation(in.path(), 6);
  std::atomic<bool> cancel{false};
  RunSettings s = To(kTypeGif);
  int stamped = 0;
  s.stamp = [&](CKitImage&, const StampContext&) {
    if (++stamped == 3) cancel = true;
  };
  const ConvertedFile stopped = ConvertFile(s, src, 0, &cancel);
  EXPECT_FALSE(stopped.encoded);
  EXPECT_EQ(stopped.reason, SkipReason::Stopped);
  EXPECT_TRUE(stopped.bytes.empty());

  // A lossless WebP animation whose fourth frame's data is overwritten.
  RunSettings webp = To(kTypeWebp);
  webp.lossless = true;
  ConvertedFile made = ConvertFile(webp, src, 0, nullptr);
  ASSERT_TRUE(made.encoded);
  std::vector<uint8_t> bytes = made.bytes;
  int frames = 0;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16 | uint32_t(bytes[at + 7]) << 24;
    if (std::equal(bytes.begin() + long(at), bytes.begin() + long(at) + 4, "ANMF") && ++frames == 4) {
      // Past the frame header (16) and the bitstream's chunk header (8) and signature.
      for (size_t i = at + 8 + 16 + 8 + 5; i < at + 8 + size; ++i) bytes[i] = 0xFF;
      break;
    }
    at += 8 + size + (size & 1);
  }
  ASSERT_EQ(frames, 4);
  const std::string damaged = in.file("damaged.webp");
  WriteBytes(damaged, bytes);
  const ConvertedFile kept = ConvertFile(To(kTypeGif), damaged, 0, nullptr);
  ASSERT_TRUE(kept.encoded) << kept.status.message;
  EXPECT_NE(kept.warning.find("3 of 6 frames kept (frame 4: "), std::string::npos) << kept.warning;
  EXPECT_EQ(ReadFrames(kept.bytes).frames.size(), 3u);
}

}  // namespace
