// AVIF lossless, still and sequence, back through our reader sample for sample; and the
// clean aperture: files written through libavif with a clap property come out as the
// aperture (before the rotation), and apertures that do not fit are ignored.
#include <gtest/gtest.h>

#include <avif/avif.h>

#include <memory>
#include <vector>

#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "tests/support/TestSupport.h"

namespace {

// Samples that no prediction guesses: any loss shows.
uint8_t Sample(uint32_t x, uint32_t y, uint32_t c) {
  uint32_t h = x * 73856093u ^ y * 19349663u ^ (c + 1) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  return uint8_t(h >> 24);
}

CKitImage Noise(uint32_t w, uint32_t h, bool alpha, uint32_t salt = 0) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, 24));
  if (alpha) {
    EXPECT_TRUE(img.AlphaCreate());
  }
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      img.SetPixelColor(long(x), long(y), MakeRGB(Sample(x + salt, y, 0), Sample(x + salt, y, 1), Sample(x + salt, y, 2)));
      if (alpha) img.AlphaSet(long(x), long(y), Sample(x + salt, y, 3));
    }
  return img;
}

// The largest difference of a sample, alpha included; -1 for another size.
int Difference(const CKitImage& a, const CKitImage& b) {
  return testsupport::MaxDifference(testsupport::ToRgba(a), testsupport::ToRgba(b), true, false);
}

TEST(AvifCodec, LosslessStillsAndSequencesKeepEverySample) {
  ASSERT_TRUE(kit::CodecForType(kTypeAvif)->Has(kit::kLosslessOption));
  kit::EncodeOptions options;
  options.lossless = true;
  options.quality = 50;  // not looked at when lossless
  for (const bool alpha : {false, true}) {
    SCOPED_TRACE(alpha ? "alpha" : "opaque");
    CKitImage src = Noise(37, 23, alpha);
    std::vector<uint8_t> file;
    ASSERT_TRUE(src.Encode(file, kTypeAvif, options)) << src.GetLastError();
    CKitImage back;
    ASSERT_TRUE(back.Decode(file, kTypeAvif)) << back.GetLastError();
    EXPECT_EQ(Difference(src, back), 0);

    std::vector<uint8_t> sequence;
    kit::MemorySink sink(sequence);
    std::unique_ptr<kit::FrameWriter> writer;
    ASSERT_TRUE(kit::OpenFrameWriter(*kit::CodecForType(kTypeAvif), sink, options, {37, 23, 0, 2}, writer).ok());
    const CKitImage frames[] = {Noise(37, 23, alpha, 0), Noise(37, 23, alpha, 5)};
    for (const CKitImage& f : frames) ASSERT_TRUE(writer->AddFrame(f, 100).ok());
    ASSERT_TRUE(writer->Finish().ok());
    std::unique_ptr<kit::ImageReader> reader;
    kit::ReadRequest request;
    ASSERT_TRUE(kit::OpenCodec(*kit::CodecForType(kTypeAvif), sequence, request, reader).ok());
    ASSERT_EQ(reader->Info().frames, 2);
    for (int k = 0; k < 2; ++k) {
      CKitImage frame;
      ASSERT_TRUE(reader->ReadFrame(k, frame).ok());
      EXPECT_EQ(Difference(frames[k], frame), 0) << "frame " << k;
    }
  }
}

// --- clean aperture -----------------------------------------------------------------------

constexpr uint32_t kCodedW = 128, kCodedH = 96;

struct Fixture {
  bool grey = false;
  bool alpha = false;
  int irot = -1;  // angle, or none
};

// A 128 x 96 picture of Sample() (grey: its first channel) written losslessly with the
// given clap, so every pixel of the aperture can be checked.
std::vector<uint8_t> WithClap(const avifCleanApertureBox& clap, const Fixture& f) {
  std::unique_ptr<avifImage, decltype(&avifImageDestroy)> image(
      avifImageCreate(kCodedW, kCodedH, 8, f.grey ? AVIF_PIXEL_FORMAT_YUV400 : AVIF_PIXEL_FORMAT_YUV444), avifImageDestroy);
  image->yuvRange = AVIF_RANGE_FULL;
  // Grey samples come back exact through BT.601 too (its weights add up to one).
  image->matrixCoefficients = f.grey ? AVIF_MATRIX_COEFFICIENTS_BT601 : AVIF_MATRIX_COEFFICIENTS_IDENTITY;
  std::vector<uint8_t> rgba(size_t(kCodedW) * kCodedH * 4);
  for (uint32_t y = 0; y < kCodedH; ++y)
    for (uint32_t x = 0; x < kCodedW; ++x)
      for (uint32_t c = 0; c < 4; ++c)
        rgba[(size_t(y) * kCodedW + x) * 4 + c] = f.grey && c < 3 ? Sample(x, y, 0) : Sample(x, y, c);
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image.get());
  rgb.format = f.alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
  rgb.depth = 8;
  rgb.rowBytes = kCodedW * 4;
  rgb.pixels = rgba.data();
  if (!f.alpha) {
    // Packed RGB rows of the same samples.
    for (size_t i = 0, n = size_t(kCodedW) * kCodedH; i < n; ++i)
      for (size_t c = 0; c < 3; ++c) rgba[i * 3 + c] = rgba[i * 4 + c];
    rgb.rowBytes = kCodedW * 3;
  }
  EXPECT_EQ(avifImageRGBToYUV(image.get(), &rgb), AVIF_RESULT_OK);
  image->transformFlags |= AVIF_TRANSFORM_CLAP;
  image->clap = clap;
  if (f.irot >= 0) {
    image->transformFlags |= AVIF_TRANSFORM_IROT;
    image->irot.angle = uint8_t(f.irot);
  }
  std::unique_ptr<avifEncoder, decltype(&avifEncoderDestroy)> encoder(avifEncoderCreate(), avifEncoderDestroy);
  encoder->speed = AVIF_SPEED_FASTEST;
  encoder->minQuantizer = encoder->maxQuantizer = AVIF_QUANTIZER_LOSSLESS;
  encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = AVIF_QUANTIZER_LOSSLESS;
  avifRWData out = AVIF_DATA_EMPTY;
  const avifResult r = avifEncoderWrite(encoder.get(), image.get(), &out);
  EXPECT_EQ(r, AVIF_RESULT_OK) << avifResultToString(r);
  std::vector<uint8_t> bytes(out.data, out.data + out.size);
  avifRWDataFree(&out);
  return bytes;
}

TEST(AvifCodec, TheCleanApertureIsThePicture) {
  struct Case {
    const char* name;
    avifCleanApertureBox clap;  // width N/D, height N/D, horizontal and vertical offset N/D
    Fixture fixture;
    uint32_t left, top, width, height;  // what is read; the whole picture for an ignored clap
    int orientation;
  } cases[] = {
      {"centred", {96, 1, 64, 1, 0, 1, 0, 1}, {}, 16, 16, 96, 64, 1},
      {"offset, with alpha", {96, 1, 64, 1, uint32_t(-8), 1, 6, 2}, {false, true}, 8, 19, 96, 64, 1},
      {"half a pixel from the centre rounds down", {95, 1, 63, 1, 0, 1, 0, 1}, {}, 16, 16, 95, 63, 1},
      {"fractions", {192, 2, 130, 2, 1, 2, 3, 2}, {}, 16, 17, 96, 65, 1},
      {"touching the edges", {64, 1, 32, 1, 32, 1, uint32_t(-32), 1}, {}, 64, 0, 64, 32, 1},
      {"grey with alpha", {40, 1, 30, 1, 0, 1, 0, 1}, {true, true}, 44, 33, 40, 30, 1},
      // The aperture is cut from the coded picture; the rotation follows it.
      {"before the rotation", {96, 1, 64, 1, 0, 1, 0, 1}, {false, false, 1}, 16, 16, 96, 64, 8},
      {"zero denominator", {96, 0, 64, 1, 0, 1, 0, 1}, {}, 0, 0, kCodedW, kCodedH, 1},
      {"zero offset denominator", {96, 1, 64, 1, 0, 1, 0, 0}, {}, 0, 0, kCodedW, kCodedH, 1},
      {"empty", {0, 1, 64, 1, 0, 1, 0, 1}, {}, 0, 0, kCodedW, kCodedH, 1},
      {"below one pixel", {1, 2, 64, 1, 0, 1, 0, 1}, {}, 0, 0, kCodedW, kCodedH, 1},
      {"negative size", {uint32_t(-96), 1, 64, 1, 0, 1, 0, 1}, {}, 0, 0, kCodedW, kCodedH, 1},
      {"wider than the picture", {130, 1, 64, 1, 0, 1, 0, 1}, {}, 0, 0, kCodedW, kCodedH, 1},
      {"out at the right", {96, 1, 64, 1, 17, 1, 0, 1}, {}, 0, 0, kCodedW, kCodedH, 1},
      {"out at the top", {96, 1, 64, 1, 0, 1, uint32_t(-17), 1}, {}, 0, 0, kCodedW, kCodedH, 1},
      {"half a pixel out at the left", {96, 1, 64, 1, uint32_t(-33), 2, 0, 1}, {}, 0, 0, kCodedW, kCodedH, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> file = WithClap(c.clap, c.fixture);
    ASSERT_FALSE(file.empty());
    // As stored, and upright: a quarter turn anti-clockwise (orientation 8) makes pixel x, y
    // of the upright picture the aperture's width - 1 - y, x.
    for (const bool upright : {false, true}) {
      if (upright && c.orientation != 8) continue;
      kit::ReadRequest request;
      request.keepOrientation = !upright;
      std::unique_ptr<kit::ImageReader> reader;
      ASSERT_TRUE(kit::OpenCodec(*kit::CodecForType(kTypeAvif), file, request, reader).ok());
      const uint32_t w = upright ? c.height : c.width, h = upright ? c.width : c.height;
      EXPECT_EQ(reader->Info().width, w);
      EXPECT_EQ(reader->Info().height, h);
      EXPECT_EQ(reader->Info().orientation, upright ? 1 : c.orientation);
      CKitImage image;
      ASSERT_TRUE(reader->ReadFrame(0, image).ok());
      ASSERT_EQ(image.GetWidth(), w);
      ASSERT_EQ(image.GetHeight(), h);
      ASSERT_EQ(image.AlphaIsValid(), c.fixture.alpha);
      int wrong = 0;
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          const uint32_t sx = c.left + (upright ? c.width - 1 - y : x), sy = c.top + (upright ? x : y);
          const auto p = image.GetPixelColor(long(x), long(y), false);
          const uint8_t g = Sample(sx, sy, c.fixture.grey ? 0 : 1);
          const bool colour = c.fixture.grey ? p.r == g && p.g == g && p.b == g
                                             : p.r == Sample(sx, sy, 0) && p.g == g && p.b == Sample(sx, sy, 2);
          const bool alpha = !c.fixture.alpha || image.AlphaGet(long(x), long(y)) == Sample(sx, sy, 3);
          wrong += !(colour && alpha);
        }
      EXPECT_EQ(wrong, 0) << (upright ? "upright" : "as stored");
    }
  }
}

}  // namespace
