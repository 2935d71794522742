// PNG, PNM and PGX with 16-bit samples: a decode asked to keep depth gives the file's own
// samples in the deep layouts, the encoders write those layouts back sample for sample, and
// a decode that does not ask still rounds to 8 bits.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/ByteSink.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "kit/codecs/Codecs.h"
#include "tests/kit/PngChunks.h"
#include "tests/support/LibpngReference.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace testsupport;
using namespace pngchunks;

// Checks 16-bit decoding and encoding from three sides: pictures built in memory go through an
// encoder and back, the PngSuite files are compared with libpng, and small files built in the test
// have expected samples worked out by hand. The deep decodes go through one helper that sets
// keepDepth, while plain decodes leave it unset and are compared with ReduceDepth applied to a
// deep picture. Samples are compared either in the image's own layout or widened to RGBA, the
// second where the layout may differ between the two sides.
bool DecodeDeep(const std::vector<uint8_t>& data, int type, CKitImage& img) {
  kit::ReadRequest request;
  request.keepDepth = true;
  return img.Decode(data, type, request);
}

// Every sample of a deep image, row by row.
std::vector<uint16_t> Samples(const CKitImage& img) {
  // Each row is copied through its own DeepRow pointer for exactly width times channels samples,
  // so bytes that pad a row never enter the comparison. A 13-pixel RGB 48 row gives 39 samples.
  std::vector<uint16_t> v;
  const uint32_t n = img.GetWidth() * kit::DeepChannels(img.GetBpp());
  for (uint32_t y = 0; y < img.GetHeight(); ++y) v.insert(v.end(), img.DeepRow(y), img.DeepRow(y) + n);
  return v;
}

// A deep image as red, green, blue, alpha: grey widened, opaque where it has no alpha.
std::vector<uint16_t> AsRgba16(const CKitImage& img) {
  std::vector<uint16_t> v;
  const uint32_t ch = kit::DeepChannels(img.GetBpp());
  for (uint32_t y = 0; y < img.GetHeight(); ++y) {
    const uint16_t* p = img.DeepRow(y);
    for (uint32_t x = 0; x < img.GetWidth(); ++x, p += ch) {
      const uint16_t r = p[0], g = ch >= 3 ? p[1] : r, b = ch >= 3 ? p[2] : r;
      // The cast keeps both branches of the conditional uint16_t; a bare 0xFFFF would make the
      // result an int, which the braced list refuses as a narrowing conversion.
      v.insert(v.end(), {r, g, b, ch == 4 ? p[3] : uint16_t(0xFFFF)});
    }
  }
  return v;
}

// Samples that no 8-bit path keeps: both bytes matter, the extremes included. With grey,
// colour pictures carry equal red, green and blue.
CKitImage DeepPicture(uint32_t bpp, bool grey = false) {
  // The size is odd, 13 by 5, which gives 65 pixels: the first six take the fixed extremes, the
  // others a product cut to 16 bits. Pixel 6 is 6 * 40503 = 243018, which wraps to 46410 (0xB54A).
  CKitImage img;
  EXPECT_TRUE(img.Create(13, 5, bpp));
  const uint32_t ch = kit::DeepChannels(bpp);
  const uint16_t fixed[] = {0, 0xFFFF, 0x00FF, 0xFF00, 0x0001, 0x8000};
  uint32_t i = 0;
  for (uint32_t y = 0; y < img.GetHeight(); ++y) {
    uint16_t* p = img.DeepRow(y);
    for (uint32_t x = 0; x < img.GetWidth(); ++x, p += ch) {
      const uint16_t v = i < 6 ? fixed[i] : uint16_t(i * 40503u);
      // Channels differ by 7919 each, so swapped channels show up. Grey applies to the first three
      // alone: alpha is still v + 23757, so a grey RGBA picture has varying alpha that must
      // survive too.
      for (uint32_t c = 0; c < ch; ++c) p[c] = grey && c < 3 ? v : uint16_t(v + c * 7919u);
      ++i;
    }
  }
  return img;
}

// Each case runs encode, deep decode, probe and plain decode on the same bytes. Significant bits
// are checked apart from the samples, because a format may keep every sample and still not record
// the count: PGX is given 12 and reads back 16, while PNG returns the 12 or 10 it was given.
TEST(DeepCodecs, WritersKeepEverySampleOfTheirDeepLayouts) {
  struct Case {
    const char* name;
    const kit::Codec& codec;
    uint32_t bpp;
    bool grey;
    uint32_t significantBits;  // set on the picture
    uint32_t readBits;         // what the file read back says
  } cases[] = {
      {"PNG grey 16", kit::kPngCodec, 16, false, 16, 16},
      {"PNG RGB 48, 12 significant bits in sBIT", kit::kPngCodec, 48, false, 12, 12},
      {"PNG RGBA 64", kit::kPngCodec, 64, false, 16, 16},
      {"PNG RGBA 64 of grey pixels", kit::kPngCodec, 64, true, 10, 10},
      {"PNM grey 16", kit::kPnmCodec, 16, false, 16, 16},
      {"PNM RGB 48, maxval 65535 whatever the bits", kit::kPnmCodec, 48, false, 10, 16},
      {"PGX grey 16", kit::kPgxCodec, 16, false, 12, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKitImage img = DeepPicture(c.bpp, c.grey);
    img.SetSignificantBits(c.significantBits);
    // Encode must receive a layout the codec declares, or the round trip would not be testing the
    // deep writer.
    ASSERT_TRUE(c.codec.accepts.layouts & kit::DeepLayoutFlag(c.bpp));
    std::vector<uint8_t> file;
    ASSERT_TRUE(img.Encode(file, c.codec.type)) << img.GetLastError();

    CKitImage back;
    ASSERT_TRUE(DecodeDeep(file, c.codec.type, back)) << back.GetLastError();
    EXPECT_EQ(back.GetBpp(), c.bpp);
    EXPECT_EQ(Samples(back), Samples(img));
    EXPECT_EQ(back.GetSignificantBits(), c.readBits);
    kit::ImageInfo info;
    ASSERT_TRUE(kit::Probe(c.codec, file, info).ok());
    EXPECT_EQ(info.sampleBits, 16u);

    // Without the request the same file gives the picture rounded to 8 bits.
    CKitImage plain;
    ASSERT_TRUE(plain.Decode(file, c.codec.type)) << plain.GetLastError();
    CKitImage reduced(img);
    ASSERT_TRUE(reduced.ReduceDepth());
    EXPECT_FALSE(plain.IsDeep());
    // Zero tolerance ties the decoder's own rounding to that of ReduceDepth, so both ways to an
    // 8-bit picture must agree exactly.
    EXPECT_EQ(MaxDifference(ToRgba(plain), ToRgba(reduced)), 0);
    if (c.codec.type == kTypePng && c.bpp == 64) {
      // The signature takes 8 bytes, the chunk length and name 8, width and height 8, so depth is
      // byte 24 and colour type byte 25. Type 4 is grey with alpha, 6 is RGBA: grey pixels are
      // stored in two channels, yet read back as RGBA 64.
      EXPECT_EQ(file[25], c.grey ? 4 : 6);  // IHDR colour type
    }
  }

  // A deep layout the row does not declare is refused by the encoder itself.
  std::vector<uint8_t> out;
  // Calling the codec's encode function directly leaves CKitImage::Encode out, so the status is
  // the encoder's own answer.
  kit::MemorySink sink(out);
  EXPECT_EQ(kit::kPnmCodec.encode(DeepPicture(64), {}, sink).code, kit::StatusCode::Refused);
  EXPECT_EQ(kit::kPgxCodec.encode(DeepPicture(48), {}, sink).code, kit::StatusCode::Refused);
}

// IHDR's bit depth and colour type.
std::pair<int, int> PngDepthAndType(const std::vector<uint8_t>& data) { return {data[24], data[25]}; }

TEST(DeepCodecs, PngSuiteSixteenBitFilesKeepTheirSamples) {
  REQUIRE_TESTDATA(dir, "pngsuite/png");
  int deep = 0;
  for (const fs::path& path : FilesWithExtensions(dir, {"png"})) {
    if (path.filename().string()[0] == 'x') continue;  // the corrupt ones
    SCOPED_TRACE(path.filename().string());
    const auto data = ReadFileBytes(path);
    const auto [depth, colorType] = PngDepthAndType(data);
    CKitImage plain, img;
    ASSERT_TRUE(plain.Decode(data, kTypePng)) << plain.GetLastError();
    ASSERT_TRUE(DecodeDeep(data, kTypePng, img)) << img.GetLastError();
    kit::ImageInfo info;
    ASSERT_TRUE(kit::Probe(kit::kPngCodec, data, info).ok());
    // In a palette file the depth is the size of an index, while the colours it points to have 8
    // bits per channel. A 4-bit palette file must therefore report 8, a 4-bit grey one 4.
    EXPECT_EQ(info.sampleBits, colorType == 3 ? 8u : uint32_t(depth));
    if (depth != 16) {  // 8 bits or fewer: exactly the plain decode
      EXPECT_EQ(img.GetBpp(), plain.GetBpp());
      EXPECT_EQ(MaxDifference(ToRgba(img), ToRgba(plain)), 0);
      continue;
    }
    ++deep;
    // Building the string from a range keeps the zero bytes, so the search covers the whole file.
    const std::string chunks(data.begin(), data.end());
    const bool keyed = chunks.find("tRNS") != std::string::npos;
    // Transparency decides first: a key or an alpha channel gives 64 even for grey. Without
    // either, colour type 0 gives 16 and the rest 48.
    EXPECT_EQ(img.GetBpp(), keyed || colorType == 4 || colorType == 6 ? 64u : colorType == 0 ? 16u : 48u);
    const auto ref = LibpngRgba16(data);
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(AsRgba16(img), ref->px);

    CKitImage reduced(img);
    ASSERT_TRUE(reduced.ReduceDepth());
    EXPECT_EQ(MaxDifference(ToRgba(plain), ToRgba(reduced)), 0);

    std::vector<uint8_t> encoded;
    ASSERT_TRUE(img.Encode(encoded, kTypePng)) << img.GetLastError();
    EXPECT_EQ(PngDepthAndType(encoded).first, 16);
    CKitImage again;
    ASSERT_TRUE(DecodeDeep(encoded, kTypePng, again)) << again.GetLastError();
    // Both sides are widened to RGBA, so the file written may use another layout than the image as
    // long as the colours and alpha are the same.
    EXPECT_EQ(AsRgba16(again), AsRgba16(img));
  }
  // Without this floor the test would pass with no 16-bit file compared at all.
  EXPECT_GE(deep, 30);
}

// A one-row 16-bit PNG of the given samples with a tRNS key.
std::vector<uint8_t> KeyedPng(uint8_t colorType, const std::vector<uint16_t>& samples,
                              const std::vector<uint16_t>& key) {
  // Colour type 2 has three samples per pixel, any other value is taken as one. Six samples of
  // type 2 make a row 2 pixels wide.
  const uint32_t ch = colorType == 2 ? 3 : 1;
  const uint32_t w = uint32_t(samples.size() / ch);
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> ihdr;
  for (uint32_t v : {w, 1u})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(uint8_t(v >> s));
  ihdr.insert(ihdr.end(), {16, colorType, 0, 0, 0});
  PutChunk(out, "IHDR", ihdr);
  // The leading zero in raw is the filter byte that PNG puts before each row, here meaning no
  // filter; one is enough for a single row. Samples and key are written high byte first, and tRNS
  // must come before IDAT.
  std::vector<uint8_t> trns, raw = {0};
  for (uint16_t v : key) trns.insert(trns.end(), {uint8_t(v >> 8), uint8_t(v)});
  for (uint16_t v : samples) raw.insert(raw.end(), {uint8_t(v >> 8), uint8_t(v)});
  PutChunk(out, "tRNS", trns);
  PutIdat(out, raw);
  PutChunk(out, "IEND", {});
  return out;
}

// The key is exact at 16 bits: a neighbour that rounds to the same 8-bit colour stays opaque.
TEST(DeepCodecs, SixteenBitPngKeyBecomesAlphaOfThatColourOnly) {
  struct Case {
    const char* name;
    uint8_t colorType;
    std::vector<uint16_t> samples, key, rgba;
  } cases[] = {
      {"RGB", 2, {0x1234, 0x5678, 0x9ABC, 0x1234, 0x5678, 0x9ABD}, {0x1234, 0x5678, 0x9ABC},
       {0x1234, 0x5678, 0x9ABC, 0, 0x1234, 0x5678, 0x9ABD, 0xFFFF}},
      {"grey", 0, {0x4001, 0x4000}, {0x4000}, {0x4001, 0x4001, 0x4001, 0xFFFF, 0x4000, 0x4000, 0x4000, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKitImage img;
    ASSERT_TRUE(DecodeDeep(KeyedPng(c.colorType, c.samples, c.key), kTypePng, img)) << img.GetLastError();
    EXPECT_EQ(img.GetBpp(), 64u);
    EXPECT_EQ(Samples(img), c.rgba);
  }
}

// An expected bpp of 8 marks a file that must stay 8-bit despite keepDepth; its samples are left
// empty.
struct HandCase {
  const char* name;
  std::string file;
  uint32_t bpp;  // with keepDepth
  std::vector<uint16_t> samples;
  uint32_t bits;  // significant bits, and the probe's sample bits
};

void CheckHandCases(const kit::Codec& codec, const std::vector<HandCase>& cases) {
  for (const HandCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> data(c.file.begin(), c.file.end());
    kit::ImageInfo info;
    ASSERT_TRUE(kit::Probe(codec, data, info).ok());
    EXPECT_EQ(info.sampleBits, c.bits);
    CKitImage img;
    ASSERT_TRUE(DecodeDeep(data, codec.type, img)) << img.GetLastError();
    ASSERT_EQ(img.GetBpp(), c.bpp);
    // An 8-bit result has no deep rows to read, so its case ends once the probe and the layout
    // have been checked.
    if (!img.IsDeep()) continue;
    EXPECT_EQ(Samples(img), c.samples);
    EXPECT_EQ(img.GetSignificantBits(), c.bits);
  }
}

// A sample becomes v * 65535 / maxval, rounded to nearest: 512 of 1023 is 32799.5 and gives 32800.
// The bits are those needed to hold maxval, so 1000 counts as 10. With a negative maxval the
// samples are offset by half the range: -512 becomes 0 and 511 becomes 1023, full scale. Files
// holding zero bytes pass an explicit length, since a string made from the bare literal would end
// at the first one.
TEST(DeepCodecs, PnmMaxvalsAboveEightBitsScaleToSixteen) {
  CheckHandCases(kit::kPnmCodec,
                 {
                     {"raw grey, maxval 1023 rounds", std::string("P5 3 1 1023\n\x00\x00\x02\x00\x03\xff", 18), 16,
                      {0, 32800, 65535}, 10},
                     {"raw colour, maxval 65535 as stored, red first",
                      std::string("P6 1 1 65535\n\x12\x34\x56\x78\x9a\xbc", 19), 48, {0x1234, 0x5678, 0x9abc}, 16},
                     {"plain grey, maxval 4095", "P2 2 1 4095 0 4095", 16, {0, 65535}, 12},
                     {"plain colour, maxval 1000", "P3 1 1 1000 500 0 1000", 48, {32768, 0, 65535}, 10},
                     {"signed plain samples", "P2 2 1 -1023 -512 +511", 16, {0, 65535}, 10},
                     {"maxval 255 stays 8 bits", std::string("P5 1 1 255\n\x80", 12), 8, {}, 8},
                 });
}

// At 12 bits, 0x0800 is 2048 * 65535 / 4095 = 32775.5 and rounds to 32776. In the signed file the
// low byte comes first, so 00 80 is -32768 and ff 7f is 32767, which map to 0 and 65535.
TEST(DeepCodecs, PgxPrecisionAboveEightBitsScalesToSixteen) {
  CheckHandCases(kit::kPgxCodec,
                 {
                     {"12 bit big endian rounds", std::string("PG ML +12 2 1\n\x0f\xff\x08\x00", 18), 16,
                      {65535, 32776}, 12},
                     {"16 bit signed little endian", std::string("PG LM -16 2 1\n\x00\x80\xff\x7f", 18), 16,
                      {0, 65535}, 16},
                     {"8 bit stays 8 bits", std::string("PG ML +8 1 1\n\x42", 14), 8, {}, 8},
                 });
}

}  // namespace
