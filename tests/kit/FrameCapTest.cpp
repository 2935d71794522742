// Files with more frames than the kit reads: the count is told as the file gives it (or as
// "more than" the cap where counting stops there), frames up to the cap read, the one after
// it is refused naming the cap; and many-frame WebP animations compose as libwebp does.
#include <tiffio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kit/Bytes.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "tests/kit/WebpCanvases.h"
#include "tests/support/TestSupport.h"
#include "tools/Bombs.h"

namespace {

using testsupport::TempDir;

constexpr int kCap = kit::kMaxFrames;

// One-pixel pages, written with libtiff.
std::vector<uint8_t> ManyPageTiff(const TempDir& dir, int pages) {
  const std::string path = dir.file("pages.tif");
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(tif, nullptr);
  if (!tif) return {};
  for (int p = 0; p < pages; ++p) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    uint8_t pixel = uint8_t(p);
    EXPECT_GE(TIFFWriteScanline(tif, &pixel, 0, 0), 0);
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  return testsupport::ReadFileBytes(path);
}

// An icon of `entries` directory entries, all pointing at one 1 x 1 32-bit bitmap.
std::vector<uint8_t> ManyEntryIco(int entries) {
  std::vector<uint8_t> ico;
  kit::ByteWriter w(ico);
  w.U16LE(0);
  w.U16LE(1);
  w.U16LE(uint16_t(entries));
  const uint32_t offset = 6 + 16 * uint32_t(entries), size = 40 + 4 + 4;
  for (int i = 0; i < entries; ++i) {
    w.Bytes("\x01\x01\x00\x00", 4);
    w.U16LE(1);
    w.U16LE(32);
    w.U32LE(size);
    w.U32LE(offset);
  }
  w.U32LE(40);
  w.U32LE(1);
  w.U32LE(2);  // the colour rows and the mask rows
  w.U16LE(1);
  w.U16LE(32);
  for (int i = 0; i < 6; ++i) w.U32LE(0);
  w.Bytes("\x10\x20\x30\xFF", 4);  // the pixel
  w.U32LE(0);                      // its mask row
  return ico;
}

std::unique_ptr<kit::ImageReader> Open(ImageType type, const std::vector<uint8_t>& file) {
  std::unique_ptr<kit::ImageReader> reader;
  const kit::Status st = kit::OpenCodec(*kit::CodecForType(type), file, kit::ReadRequest{}, reader);
  EXPECT_TRUE(st.ok()) << st.message;
  return reader;
}

TEST(FrameCap, CountsAreTruthfulAndFramesPastTheCapAreRefused) {
  TempDir dir;
  struct Case {
    const char* name;
    ImageType type;
    std::vector<uint8_t> file;
    int frames;  // as reported
    bool more;
  } cases[] = {
      // GIF counting would skip through every image's data: it stops after the cap.
      {"GIF", kTypeGif, bombs::ManyFrameGif(8, 8, kCap + 5), kCap, true},
      {"WebP", kTypeWebp, bombs::ManyFrameWebp(16, 16, kCap + 5, true), kCap + 5, false},
      {"TIFF", kTypeTiff, ManyPageTiff(dir, kCap + 2), kCap + 2, false},
      {"ICO", kTypeIco, ManyEntryIco(kCap + 3), kCap + 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = Open(c.type, c.file);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->Info().frames, c.frames);
    EXPECT_EQ(reader->Info().moreFrames, c.more);
    EXPECT_EQ(kit::FrameCountText(reader->Info()), (c.more ? "more than " : "") + std::to_string(c.frames));
    CKitImage image;
    const kit::Status last = reader->ReadFrame(kCap - 1, image);
    EXPECT_TRUE(last.ok()) << last.message;
    const kit::Status past = reader->ReadFrame(kCap, image);
    EXPECT_EQ(past.code, kit::StatusCode::BadFrame);
    EXPECT_EQ(past.message, "frame 10000 is beyond the 10,000 frames this program reads");
  }
}

// Frames of 1 x 1 pixels stepping over the canvas, each cleared after it or kept: every
// frame read on from the one before is libwebp's animation decoder's canvas, byte for byte.
TEST(FrameCap, ManyFrameWebpComposesAsTheAnimationDecoder) {
  constexpr uint32_t kSide = 12;
  constexpr int kFrames = 150;  // past a whole canvas of dots, so they land on each other
  for (const bool dispose : {true, false}) {
    SCOPED_TRACE(dispose ? "cleared" : "kept");
    const std::vector<uint8_t> file = bombs::ManyFrameWebp(kSide, kSide, kFrames, dispose);
    const std::vector<std::vector<uint8_t>> canvases = codectest::WebpAnimationCanvases(file);
    ASSERT_EQ(canvases.size(), size_t(kFrames));
    auto reader = Open(kTypeWebp, file);
    ASSERT_TRUE(reader);
    for (int k = 0; k < kFrames; ++k) {
      CKitImage image;
      ASSERT_TRUE(reader->ReadFrame(k, image).ok()) << k;
      std::vector<uint8_t> bgra;
      for (uint32_t y = 0; y < kSide; ++y) {
        const uint8_t* row = image.GetRow(y);
        const uint8_t* alpha = image.AlphaRow(y);
        for (uint32_t x = 0; x < kSide; ++x) {
          bgra.insert(bgra.end(), row + 3 * x, row + 3 * x + 3);
          bgra.push_back(alpha ? alpha[x] : 255);
        }
      }
      const bool same = bgra == canvases[size_t(k)];
      EXPECT_TRUE(same) << "frame " << k;
    }
  }
}

}  // namespace
