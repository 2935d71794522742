// AVIF lossless, still and sequence, back through our reader sample for sample; and the
// clean aperture: files written through libavif with a clap property come out as the
// aperture (before the rotation), and apertures that do not fit are ignored.
#include <gtest/gtest.h>

#include <avif/avif.h>

#include <algorithm>
#include <cstdlib>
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

// A deep picture (RGB 48 or RGBA 64) of noise in `bits` bits, scaled to 16 as a reader
// gives it.
CKitImage DeepNoise(uint32_t w, uint32_t h, uint32_t bpp, uint32_t bits, uint32_t salt = 0) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, bpp));
  img.SetSignificantBits(bits);
  const uint32_t n = kit::DeepChannels(bpp), top = (1u << bits) - 1;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w * n; ++x) {
      const uint32_t v = (uint32_t(Sample(x + salt, y, 0)) << 8 | Sample(x + salt, y, 1)) >> (16 - bits);
      img.DeepRow(y)[x] = uint16_t((v * 65535 + top / 2) / top);
    }
  return img;
}

// The largest difference of a 16-bit sample; -1 for another layout or size.
int DeepDifference(const CKitImage& a, const CKitImage& b) {
  if (a.GetBpp() != b.GetBpp() || a.GetWidth() != b.GetWidth() || a.GetHeight() != b.GetHeight()) return -1;
  int most = 0;
  for (uint32_t y = 0; y < a.GetHeight(); ++y)
    for (uint32_t i = 0; i < a.GetWidth() * kit::DeepChannels(a.GetBpp()); ++i)
      most = std::max(most, std::abs(int(a.DeepRow(y)[i]) - int(b.DeepRow(y)[i])));
  return most;
}

// The depth libavif reads from the file.
uint32_t FileDepth(const std::vector<uint8_t>& file) {
  std::unique_ptr<avifDecoder, decltype(&avifDecoderDestroy)> decoder(avifDecoderCreate(), avifDecoderDestroy);
  if (avifDecoderSetIOMemory(decoder.get(), file.data(), file.size()) != AVIF_RESULT_OK ||
      avifDecoderParse(decoder.get()) != AVIF_RESULT_OK)
    return 0;
  return decoder->image->depth;
}

// Deep pictures are written at 10 bits when they came from no more, else at 12; read
// keeping their depth, a lossless file of 10 or 12 bits gives every sample back, stills and
// sequences alike. Read without, the same file gives 8 bits.
TEST(AvifCodec, DeepPicturesKeepTheirDepth) {
  const kit::Codec& avif = *kit::CodecForType(kTypeAvif);
  kit::EncodeOptions options;
  options.lossless = true;
  kit::ReadRequest deep;
  deep.keepDepth = true;
  for (const uint32_t bits : {10u, 12u})
    for (const uint32_t bpp : {48u, 64u}) {
      SCOPED_TRACE(testing::Message() << bits << " bits, bpp " << bpp);
      const CKitImage src = DeepNoise(37, 23, bpp, bits);
      std::vector<uint8_t> file;
      kit::MemorySink sink(file);
      ASSERT_TRUE(avif.encode(src, options, sink).ok());
      EXPECT_EQ(FileDepth(file), bits);
      CKitImage back;
      ASSERT_TRUE(kit::DecodeFrame(avif, file, deep, back).ok());
      EXPECT_EQ(back.GetSignificantBits(), bits);
      EXPECT_EQ(DeepDifference(src, back), 0);
      CKitImage reduced;
      ASSERT_TRUE(kit::DecodeFrame(avif, file, kit::ReadRequest{}, reduced).ok());
      EXPECT_EQ(reduced.GetBpp(), 24u);
      EXPECT_EQ(reduced.AlphaIsValid(), bpp == 64);

      std::vector<uint8_t> sequence;
      kit::MemorySink sequenceSink(sequence);
      std::unique_ptr<kit::FrameWriter> writer;
      ASSERT_TRUE(kit::OpenFrameWriter(avif, sequenceSink, options, {37, 23, 0, 2}, writer).ok());
      const CKitImage frames[] = {src, DeepNoise(37, 23, bpp, bits, 5)};
      for (const CKitImage& f : frames) ASSERT_TRUE(writer->AddFrame(f, 100).ok());
      ASSERT_TRUE(writer->Finish().ok());
      EXPECT_EQ(FileDepth(sequence), bits);
      std::unique_ptr<kit::ImageReader> reader;
      ASSERT_TRUE(kit::OpenCodec(avif, sequence, deep, reader).ok());
      ASSERT_EQ(reader->Info().frames, 2);
      EXPECT_EQ(reader->Info().bpp, bpp);
      for (int k = 0; k < 2; ++k) {
        CKitImage frame;
        ASSERT_TRUE(reader->ReadFrame(k, frame).ok());
        EXPECT_EQ(DeepDifference(frames[k], frame), 0) << "frame " << k;
        EXPECT_EQ(frame.GetFrameDelay(), 100u);
      }
    }
  // 16 bits are written at 12: each sample within half a step of 12 bits.
  const CKitImage src = DeepNoise(16, 8, 48, 16);
  std::vector<uint8_t> file;
  kit::MemorySink sink(file);
  ASSERT_TRUE(avif.encode(src, options, sink).ok());
  EXPECT_EQ(FileDepth(file), 12u);
  CKitImage back;
  ASSERT_TRUE(kit::DecodeFrame(avif, file, deep, back).ok());
  EXPECT_EQ(back.GetSignificantBits(), 12u);
  EXPECT_LE(DeepDifference(src, back), 9);
  EXPECT_GE(DeepDifference(src, back), 1);
}

// --- clean aperture -----------------------------------------------------------------------

constexpr uint32_t kCodedW = 128, kCodedH = 96;

struct Fixture {
  bool grey = false;
  bool alpha = false;
  int irot = -1;  // angle, or none
  uint32_t depth = 8;  // above 8: read keeping the depth
};

// Sample() widened to depth bits by another sample below it.
uint16_t SampleOf(uint32_t x, uint32_t y, uint32_t c, uint32_t depth) {
  return uint16_t((Sample(x, y, c) << 8 | Sample(y, x, c)) >> (16 - depth));
}

// A 128 x 96 picture of SampleOf() (grey: its first channel) written losslessly with the
// given clap, so every pixel of the aperture can be checked.
std::vector<uint8_t> WithClap(const avifCleanApertureBox& clap, const Fixture& f) {
  std::unique_ptr<avifImage, decltype(&avifImageDestroy)> image(
      avifImageCreate(kCodedW, kCodedH, f.depth, f.grey ? AVIF_PIXEL_FORMAT_YUV400 : AVIF_PIXEL_FORMAT_YUV444), avifImageDestroy);
  image->yuvRange = AVIF_RANGE_FULL;
  // Grey samples come back exact through BT.601 too (its weights add up to one).
  image->matrixCoefficients = f.grey ? AVIF_MATRIX_COEFFICIENTS_BT601 : AVIF_MATRIX_COEFFICIENTS_IDENTITY;
  const uint32_t channels = f.alpha ? 4 : 3;
  std::vector<uint16_t> rgba(size_t(kCodedW) * kCodedH * channels);
  std::vector<uint8_t> rgba8(rgba.size());
  for (uint32_t y = 0; y < kCodedH; ++y)
    for (uint32_t x = 0; x < kCodedW; ++x)
      for (uint32_t c = 0; c < channels; ++c) {
        const size_t i = (size_t(y) * kCodedW + x) * channels + c;
        rgba[i] = SampleOf(x, y, f.grey && c < 3 ? 0 : c, f.depth);
        rgba8[i] = uint8_t(rgba[i]);
      }
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image.get());
  rgb.format = f.alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
  rgb.depth = f.depth;
  rgb.rowBytes = kCodedW * channels * (f.depth > 8 ? 2 : 1);
  rgb.pixels = f.depth > 8 ? reinterpret_cast<uint8_t*>(rgba.data()) : rgba8.data();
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
      // Pictures of more than 8 bits read keeping their depth: cut out of the rows of 16-bit
      // samples, grey kept as grey 16 (widened to colour with alpha).
      {"10 bits, offset, with alpha", {96, 1, 64, 1, uint32_t(-8), 1, 6, 2}, {false, true, -1, 10}, 8, 19, 96, 64, 1},
      {"12 bits, centred", {96, 1, 64, 1, 0, 1, 0, 1}, {false, false, -1, 12}, 16, 16, 96, 64, 1},
      {"12 bits, whole", {96, 0, 64, 1, 0, 1, 0, 1}, {false, false, -1, 12}, 0, 0, kCodedW, kCodedH, 1},
      {"10 bits grey", {40, 1, 30, 1, 0, 1, 0, 1}, {true, false, -1, 10}, 44, 33, 40, 30, 1},
      {"10 bits grey with alpha", {40, 1, 30, 1, 0, 1, 0, 1}, {true, true, -1, 10}, 44, 33, 40, 30, 1},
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
      request.keepDepth = true;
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
      if (c.fixture.depth > 8) {
        const uint32_t bpp = c.fixture.alpha ? 64 : c.fixture.grey ? 16 : 48;
        ASSERT_EQ(image.GetBpp(), bpp);
        EXPECT_EQ(reader->Info().bpp, bpp);
        EXPECT_EQ(reader->Info().sampleBits, c.fixture.depth);
        EXPECT_EQ(image.GetSignificantBits(), c.fixture.depth);
        const uint32_t n = kit::DeepChannels(bpp), top = (1u << c.fixture.depth) - 1;
        int wrong = 0;
        for (uint32_t y = 0; y < h; ++y)
          for (uint32_t x = 0; x < w; ++x)
            for (uint32_t k = 0; k < n; ++k) {
              const uint32_t v = SampleOf(c.left + x, c.top + y, c.fixture.grey && k < 3 ? 0 : k, c.fixture.depth);
              wrong += image.DeepRow(y)[x * n + k] != (v * 65535 + top / 2) / top;
            }
        EXPECT_EQ(wrong, 0);
        continue;
      }
      EXPECT_EQ(reader->Info().sampleBits, 8u);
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
