// AVIF lossless, still and sequence, back through our reader sample for sample.
#include <gtest/gtest.h>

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

}  // namespace
