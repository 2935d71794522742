// Writers of several frames: GIF animations and multi-page TIFFs, read back through the
// kit's readers (and GIF also through giflib itself).
#include <cstring>
#include <memory>
#include <vector>

#include <gif_lib.h>
#include <tiffio.h>

#include <gtest/gtest.h>

#include "kit/ByteSink.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"

namespace {

using kit::StatusCode;

// A palette image whose palette and pixels follow seed; pixels on the diagonal take the
// transparent index when there is one.
CKitImage MakePaletted(uint32_t w, uint32_t h, uint32_t bpp, int seed, int trans = -1) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, bpp));
  const uint32_t n = 1u << bpp;
  std::vector<RGBQuad> pal(n);
  for (uint32_t i = 0; i < n; ++i)
    pal[i] = MakeRGB(uint8_t(i * 37 + seed * 11), uint8_t(i * 91 + seed), uint8_t(255 - i * 13 - seed * 7));
  img.SetPalette(pal);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t v = uint8_t((x * 3 + y * 5 + uint32_t(seed)) % n);
      if (trans >= 0 && v == trans) v = uint8_t((v + 1) % n);
      if (trans >= 0 && x == y) v = uint8_t(trans);
      img.SetPixelIndex(long(x), long(y), v);
    }
  img.SetTransIndex(trans);
  return img;
}

// What a pixel shows: 0 when transparent, else 0xFFRRGGBB.
uint32_t Shown(const CKitImage& img, uint32_t x, uint32_t y) {
  if (img.GetBpp() <= 8 && img.GetPixelIndex(long(x), long(y)) == img.GetTransIndex()) return 0;
  const RGBQuad c = img.GetPixelColor(long(x), long(y), true);
  if (img.GetBpp() == 24) {
    if (img.AlphaIsValid() && img.AlphaRow(y)[x] == 0) return 0;
    const RGBQuad k = img.GetTransColor();
    if (img.HasTransColor() && c.r == k.r && c.g == k.g && c.b == k.b) return 0;
  }
  return 0xFF000000u | uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b;
}

void ExpectSamePicture(const CKitImage& want, const CKitImage& got, int frame) {
  ASSERT_EQ(got.GetWidth(), want.GetWidth()) << "frame " << frame;
  ASSERT_EQ(got.GetHeight(), want.GetHeight()) << "frame " << frame;
  for (uint32_t y = 0; y < want.GetHeight(); ++y)
    for (uint32_t x = 0; x < want.GetWidth(); ++x)
      ASSERT_EQ(Shown(got, x, y), Shown(want, x, y)) << "frame " << frame << " at " << x << "," << y;
}

struct Written {
  kit::Status status;
  std::vector<uint8_t> bytes;
};

Written WriteFrames(ImageType type, const std::vector<CKitImage>& frames, const std::vector<uint32_t>& delays,
                    int loopCount, const kit::EncodeOptions& options = {}) {
  Written w;
  kit::MemorySink sink(w.bytes);
  kit::AnimationInfo info;
  info.width = frames.empty() ? 1 : frames[0].GetWidth();
  info.height = frames.empty() ? 1 : frames[0].GetHeight();
  info.loopCount = loopCount;
  info.frames = int(frames.size());
  std::unique_ptr<kit::FrameWriter> writer;
  w.status = kit::OpenFrameWriter(*kit::CodecForType(type), sink, options, info, writer);
  for (size_t i = 0; w.status.ok() && i < frames.size(); ++i)
    w.status = writer->AddFrame(frames[i], i < delays.size() ? delays[i] : 0);
  if (w.status.ok()) w.status = writer->Finish();
  return w;
}

std::unique_ptr<kit::ImageReader> Reader(ImageType type, const std::vector<uint8_t>& bytes) {
  std::unique_ptr<kit::ImageReader> reader;
  const kit::Status st = kit::OpenCodec(*kit::CodecForType(type), bytes, kit::ReadRequest{}, reader);
  EXPECT_TRUE(st.ok()) << st.message;
  return reader;
}

int GifInput(GifFileType* gif, GifByteType* buf, int size) {
  auto* in = static_cast<std::pair<const std::vector<uint8_t>*, size_t>*>(gif->UserData);
  const size_t n = std::min(size_t(size), in->first->size() - in->second);
  std::memcpy(buf, in->first->data() + in->second, n);
  in->second += n;
  return int(n);
}

struct GifCase {
  const char* name;
  bool samePalette;
  int loopCount;
};

class GifFrameWriterTest : public ::testing::TestWithParam<GifCase> {};

// Frames come back pixel for pixel, with their delays (in 10 ms steps) and the loop count;
// one global table serves frames that share a palette, and giflib reads the file as well.
TEST_P(GifFrameWriterTest, FramesReadBackAsWritten) {
  const GifCase& c = GetParam();
  const uint32_t w = 13, h = 9;
  std::vector<CKitImage> frames;
  frames.push_back(MakePaletted(w, h, 8, 0));
  // Transparent pixels over opaque ones of the frame before, and the other way round.
  frames.push_back(MakePaletted(w, h, c.samePalette ? 8 : 4, c.samePalette ? 0 : 1, 7));
  frames.back().SetPixelIndex(2, 5, 3);
  frames.push_back(MakePaletted(w, h, c.samePalette ? 8 : 1, c.samePalette ? 0 : 2));
  if (c.samePalette) {
    for (int i = 1; i < 3; ++i)
      for (uint32_t x = 0; x < w; ++x) frames[size_t(i)].SetPixelIndex(long(x), long(i), uint8_t(x * i));
  }
  const std::vector<uint32_t> delays = {40, 25, 0};
  const Written out = WriteFrames(kTypeGif, frames, delays, c.loopCount);
  ASSERT_TRUE(out.status.ok()) << out.status.message;

  auto reader = Reader(kTypeGif, out.bytes);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->Info().frames, 3);
  EXPECT_EQ(reader->Info().loopCount, c.loopCount);
  const uint32_t wantDelays[] = {40, 30, 0};
  for (int k = 0; k < 3; ++k) {
    CKitImage got;
    const kit::Status st = reader->ReadFrame(k, got);
    ASSERT_TRUE(st.ok()) << st.message;
    ExpectSamePicture(frames[size_t(k)], got, k);
    EXPECT_EQ(got.GetFrameDelay(), wantDelays[k]) << "frame " << k;
  }

  std::pair<const std::vector<uint8_t>*, size_t> input{&out.bytes, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&input, GifInput, &error);
  ASSERT_NE(gif, nullptr);
  ASSERT_EQ(DGifSlurp(gif), GIF_OK);
  EXPECT_EQ(gif->ImageCount, 3);
  EXPECT_NE(gif->SColorMap, nullptr);
  for (int k = 1; k < gif->ImageCount; ++k)
    EXPECT_EQ(gif->SavedImages[k].ImageDesc.ColorMap != nullptr, !c.samePalette) << "frame " << k;
  // The looping block counts the repeats after the first play.
  bool looping = false;
  const SavedImage& first = gif->SavedImages[0];
  for (int i = 0; i + 1 < first.ExtensionBlockCount; ++i)
    if (first.ExtensionBlocks[i].Function == APPLICATION_EXT_FUNC_CODE) {
      looping = true;
      const ExtensionBlock& count = first.ExtensionBlocks[i + 1];
      ASSERT_EQ(count.ByteCount, 3);
      EXPECT_EQ(count.Bytes[1] | count.Bytes[2] << 8, c.loopCount == 0 ? 0 : c.loopCount - 1);
    }
  EXPECT_EQ(looping, c.loopCount != 1);
  DGifCloseFile(gif, &error);
}

INSTANTIATE_TEST_SUITE_P(Cases, GifFrameWriterTest,
                         ::testing::Values(GifCase{"SharedPaletteForEver", true, 0},
                                           GifCase{"OwnPalettesThreePlays", false, 3},
                                           GifCase{"SharedPalettePlaysOnce", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A frame stores only where it differs from the picture before it; the pictures read back
// are still the frames as added, also where a frame turns pixels transparent.
TEST(GifFrameWriter, StoresOnlyTheChangedRectangle) {
  CKitImage base = MakePaletted(11, 8, 4, 2);
  // Index 15 is kept for the transparent pixels of the frame with a hole.
  for (long y = 0; y < 8; ++y)
    for (long x = 0; x < 11; ++x)
      if (base.GetPixelIndex(x, y) == 15) base.SetPixelIndex(x, y, 14);
  CKitImage dot = base, hole = base;
  dot.SetPixelIndex(5, 3, uint8_t((base.GetPixelIndex(5, 3) + 1) % 16));
  hole.SetTransIndex(15);
  for (long x = 2; x < 4; ++x) hole.SetPixelIndex(x, 6, 15);
  const std::vector<CKitImage> frames = {base, dot, base, base, hole, base};
  const Written out = WriteFrames(kTypeGif, frames, {}, 0);
  ASSERT_TRUE(out.status.ok()) << out.status.message;
  auto reader = Reader(kTypeGif, out.bytes);
  ASSERT_TRUE(reader);
  for (int k = 0; k < int(frames.size()); ++k) {
    CKitImage got;
    ASSERT_TRUE(reader->ReadFrame(k, got).ok());
    ExpectSamePicture(frames[size_t(k)], got, k);
  }
  std::pair<const std::vector<uint8_t>*, size_t> input{&out.bytes, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&input, GifInput, &error);
  ASSERT_NE(gif, nullptr);
  ASSERT_EQ(DGifSlurp(gif), GIF_OK);
  ASSERT_EQ(gif->ImageCount, int(frames.size()));
  struct Box {
    int left, top, width, height;
  };
  // The same picture again stores one pixel, or what the next frame turns transparent,
  // which is cleared after it; the frame after the hole redraws it.
  const Box want[] = {{0, 0, 11, 8}, {5, 3, 1, 1}, {5, 3, 1, 1}, {2, 6, 2, 1}, {0, 0, 1, 1}, {2, 6, 2, 1}};
  for (int k = 0; k < gif->ImageCount; ++k) {
    const GifImageDesc& d = gif->SavedImages[k].ImageDesc;
    EXPECT_EQ(d.Left, want[k].left) << "frame " << k;
    EXPECT_EQ(d.Top, want[k].top) << "frame " << k;
    EXPECT_EQ(d.Width, want[k].width) << "frame " << k;
    EXPECT_EQ(d.Height, want[k].height) << "frame " << k;
  }
  DGifCloseFile(gif, &error);
}

TEST(GifFrameWriter, RefusesWhatGifCannotHold) {
  CKitImage colour;
  ASSERT_TRUE(colour.Create(4, 4, 24));
  EXPECT_EQ(WriteFrames(kTypeGif, {colour}, {}, 0).status.code, StatusCode::Refused);
  // Frames of an animation all have its size.
  EXPECT_EQ(WriteFrames(kTypeGif, {MakePaletted(4, 4, 8, 0), MakePaletted(5, 4, 8, 0)}, {}, 0).status.code,
            StatusCode::Refused);
  EXPECT_EQ(WriteFrames(kTypeGif, {}, {}, 0).status.code, StatusCode::Refused);
  // A format of one frame has no writer.
  std::vector<uint8_t> bytes;
  kit::MemorySink sink(bytes);
  std::unique_ptr<kit::FrameWriter> writer;
  EXPECT_EQ(kit::OpenFrameWriter(*kit::CodecForType(kTypeBmp), sink, {}, {}, writer).code,
            StatusCode::Unsupported);
}

// Pages of several sizes and depths. With LZW every page comes back exactly; with the
// compression by depth each page is what the single-page encoder makes of it.
TEST(TiffFrameWriter, PagesOfEverySizeAndDepthReadBack) {
  std::vector<CKitImage> pages;
  pages.push_back(MakePaletted(9, 5, 1, 0));
  pages.push_back(MakePaletted(6, 6, 4, 3));
  pages.push_back(MakePaletted(20, 3, 8, 5));
  CKitImage colour;
  ASSERT_TRUE(colour.Create(17, 16, 24));
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 17 * 3; ++x) colour.GetRow(y)[x] = uint8_t(x * 5 + y * 9);
  pages.push_back(colour);
  CKitImage withAlpha = colour;
  ASSERT_TRUE(withAlpha.AlphaCreate());
  for (uint32_t y = 0; y < 16; ++y) withAlpha.AlphaRow(y)[y] = 0;
  pages.push_back(withAlpha);

  for (uint32_t compression : {uint32_t(COMPRESSION_LZW), 0u}) {
    SCOPED_TRACE(compression);
    kit::EncodeOptions options;
    options.compression = compression;
    const Written out = WriteFrames(kTypeTiff, pages, {}, 0, options);
    ASSERT_TRUE(out.status.ok()) << out.status.message;
    auto reader = Reader(kTypeTiff, out.bytes);
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->Info().frames, int(pages.size()));
    for (size_t k = 0; k < pages.size(); ++k) {
      CKitImage got;
      kit::Status st = reader->ReadFrame(int(k), got);
      ASSERT_TRUE(st.ok()) << st.message;
      if (compression) {
        ExpectSamePicture(pages[k], got, int(k));
        continue;
      }
      std::vector<uint8_t> single;
      kit::MemorySink sink(single);
      st = kit::CodecForType(kTypeTiff)->encode(pages[k], options, sink);
      ASSERT_TRUE(st.ok()) << st.message;
      CKitImage want;
      st = kit::DecodeFrame(*kit::CodecForType(kTypeTiff), single, kit::ReadRequest{}, want);
      ASSERT_TRUE(st.ok()) << st.message;
      EXPECT_EQ(got.GetCodecOption(), want.GetCodecOption()) << "page " << k;
      ExpectSamePicture(want, got, int(k));
    }
  }
}

TEST(TiffFrameWriter, RefusesAnEmptyFile) {
  EXPECT_EQ(WriteFrames(kTypeTiff, {}, {}, 0).status.code, StatusCode::Refused);
}

}  // namespace
