// JPEG XL keeps the depth of deep pictures: grey 16, RGB 48 and RGBA 64 written lossless read
// back exactly, with their significant bits, when the depth is kept, and rounded to 8 bits
// otherwise; a lossy deep picture stays deep. Files cjxl wrote from 10-, 12- and 16-bit
// samples read at their depth (grey with alpha widened to RGBA 64), and our deep files decode
// in djxl to the same samples. Animations take deep frames, and frames of other depths and
// layouts beside them.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kit/ByteSink.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "tests/kit/CodecTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDir;

const kit::Codec& Jxl() { return *kit::CodecForType(kTypeJxl); }

uint32_t MaxOf(uint32_t bits) { return (1u << bits) - 1; }
// A sample of `bits` bits on the full 16-bit scale, as readers give it.
uint16_t Scale(uint32_t v, uint32_t bits) { return uint16_t((uint64_t(v) * 65535 + MaxOf(bits) / 2) / MaxOf(bits)); }

// Samples of every channel, k-th sample of the picture (row-major, channels interleaved)
// holding a pattern of `bits` bits that runs across the whole range.
uint32_t Pattern(size_t k, uint32_t bits) { return uint32_t((k * 2654435761u) >> 7) & MaxOf(bits); }

CKitImage DeepPicture(uint32_t w, uint32_t h, uint32_t bpp, uint32_t bits) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, bpp));
  img.SetSignificantBits(bits);
  const uint32_t n = kit::DeepChannels(bpp);
  size_t k = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t i = 0; i < w * n; ++i) img.DeepRow(y)[i] = Scale(Pattern(k++, bits), bits);
  return img;
}

// Every sample of a deep picture, rows without their padding.
std::vector<uint16_t> SamplesOf(const CKitImage& img) {
  std::vector<uint16_t> out;
  const uint32_t n = img.GetWidth() * kit::DeepChannels(img.GetBpp());
  for (uint32_t y = 0; y < img.GetHeight(); ++y) out.insert(out.end(), img.DeepRow(y), img.DeepRow(y) + n);
  return out;
}

std::vector<uint8_t> Encode(const CKitImage& img, bool lossless) {
  kit::EncodeOptions options;
  options.lossless = lossless;
  options.effort = 3;
  std::vector<uint8_t> out;
  kit::MemorySink sink(out);
  const kit::Status st = Jxl().encode(img, options, sink);
  EXPECT_TRUE(st.ok()) << st.message;
  return out;
}

// Frame k of the file through the codec's reader, with its header facts.
struct Read {
  kit::ImageInfo info;
  std::vector<CKitImage> frames;
};
Read ReadJxl(const std::vector<uint8_t>& data, bool keepDepth, int frames = 1) {
  kit::ReadRequest request;
  request.keepDepth = keepDepth;
  std::unique_ptr<kit::ImageReader> reader;
  Read out;
  const kit::Status st = kit::OpenCodec(Jxl(), data, request, reader);
  EXPECT_TRUE(st.ok()) << st.message;
  if (!st.ok()) return out;
  out.info = reader->Info();
  for (int k = 0; k < frames; ++k) {
    CKitImage img;
    const kit::Status frame = reader->ReadFrame(k, img);
    EXPECT_TRUE(frame.ok()) << frame.message;
    EXPECT_EQ(img.GetBpp(), out.info.bpp);
    out.frames.push_back(std::move(img));
  }
  return out;
}

TEST(JxlDepth, RowDeclaresTheDeepLayouts) {
  EXPECT_EQ(Jxl().accepts.layouts & kit::kLayoutsDeep, uint32_t(kit::kLayoutsDeep));
}

// Odd widths, so that the rows of grey 16 and RGB 48 end in padding.
TEST(JxlDepth, LosslessDeepPicturesComeBackExactly) {
  for (uint32_t bpp : {16u, 48u, 64u})
    for (uint32_t bits : {16u, 12u, 10u}) {
      SCOPED_TRACE(testing::Message() << "bpp " << bpp << ", " << bits << " bits");
      const CKitImage src = DeepPicture(7, 5, bpp, bits);
      const std::vector<uint8_t> file = Encode(src, true);

      const Read deep = ReadJxl(file, true);
      ASSERT_EQ(deep.frames.size(), 1u);
      EXPECT_EQ(deep.info.sampleBits, bits);
      EXPECT_EQ(deep.info.alpha, bpp == 64);
      EXPECT_EQ(deep.frames[0].GetBpp(), bpp);
      EXPECT_EQ(deep.frames[0].GetSignificantBits(), bits);
      EXPECT_FALSE(deep.frames[0].AlphaIsValid());
      EXPECT_EQ(SamplesOf(deep.frames[0]), SamplesOf(src));

      // Without the depth asked for: 8 bits, as every other reader gives them.
      const Read shallow = ReadJxl(file, false);
      ASSERT_EQ(shallow.frames.size(), 1u);
      EXPECT_EQ(shallow.info.sampleBits, bits);
      EXPECT_EQ(shallow.frames[0].GetBpp(), bpp == 16 ? 8u : 24u);
      EXPECT_EQ(shallow.frames[0].AlphaIsValid(), bpp == 64);
      CKitImage rounded = src;
      ASSERT_TRUE(rounded.ReduceDepth());
      EXPECT_LE(testsupport::MaxDifference(testsupport::ToRgba(shallow.frames[0]), testsupport::ToRgba(rounded)), 1);
    }
}

TEST(JxlDepth, LossyDeepPictureStaysDeep) {
  // A smooth picture, which a lossy encode keeps close.
  CKitImage src;
  ASSERT_TRUE(src.Create(64, 48, 48));
  for (uint32_t y = 0; y < 48; ++y)
    for (uint32_t x = 0; x < 64; ++x)
      for (uint32_t c = 0; c < 3; ++c) src.DeepRow(y)[3 * x + c] = uint16_t(4000 + x * 700 + y * 300 * c);
  const Read back = ReadJxl(Encode(src, false), true);
  ASSERT_EQ(back.frames.size(), 1u);
  EXPECT_EQ(back.frames[0].GetBpp(), 48u);
  EXPECT_EQ(back.frames[0].GetSignificantBits(), 16u);
  const std::vector<uint16_t> a = SamplesOf(src), b = SamplesOf(back.frames[0]);
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(double(a[i]) - b[i]);
  EXPECT_LT(sum / double(a.size()), 500.0);  // under 1 % of the range on average
}

// A deep picture takes twice the bytes of its 8-bit form against the limit: 64 x 48 RGB
// needs 36 KiB of libjxl's float planes and 9 KiB of pixels at 8 bits, 18 KiB deep.
TEST(JxlDepth, DeepPictureCountsItsBytesAgainstTheLimit) {
  const std::vector<uint8_t> file = Encode(DeepPicture(64, 48, 48, 16), true);
  for (bool keepDepth : {false, true}) {
    kit::ReadRequest request;
    request.keepDepth = keepDepth;
    request.maxPixelBytes = 50000;
    CKitImage img;
    EXPECT_EQ(kit::DecodeFrame(Jxl(), file, request, img).code, keepDepth ? kit::StatusCode::TooLarge : kit::StatusCode::Ok)
        << keepDepth;
  }
}

// --- against the format's own tools ---------------------------------------------------

void RunTool(const std::string& command) {
  const std::string tool = command.substr(0, command.find(' '));
  ASSERT_TRUE(testsupport::HaveProgram(tool)) << tool << " is missing: run scripts/install-deps";
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A PNM or PAM of 16-bit samples (big-endian, maxval above 255) as the tools read and write
// them: channels 1 (grey), 2 (grey, alpha), 3 or 4.
struct Pnm {
  uint32_t width = 0, height = 0, channels = 0, maxval = 0;
  std::vector<uint16_t> samples;
};

void WritePnm(const Pnm& p, const std::string& path) {
  static const char* const kTuple[] = {"", "GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
  std::string head = "P7\nWIDTH " + std::to_string(p.width) + "\nHEIGHT " + std::to_string(p.height) + "\nDEPTH " +
                     std::to_string(p.channels) + "\nMAXVAL " + std::to_string(p.maxval) + "\nTUPLTYPE " +
                     kTuple[p.channels] + "\nENDHDR\n";
  for (uint16_t v : p.samples) head += {char(v >> 8), char(v & 255)};
  std::ofstream(path, std::ios::binary) << head;
}

// A P5 or P6 file of 16-bit samples, as djxl writes it.
Pnm ReadPnm(const std::string& path) {
  const std::vector<uint8_t> data = codectest::ReadAll(path);
  Pnm p;
  const std::string text(data.begin(), data.end());
  size_t pos = 0;
  auto number = [&] {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    size_t end = pos;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    const uint32_t v = uint32_t(std::stoul(text.substr(pos, end - pos)));
    pos = end;
    return v;
  };
  EXPECT_TRUE(text.size() > 2 && text[0] == 'P' && (text[1] == '5' || text[1] == '6')) << path;
  p.channels = text[1] == '5' ? 1 : 3;
  pos = 2;
  p.width = number();
  p.height = number();
  p.maxval = number();
  ++pos;  // the one white space before the samples
  EXPECT_GT(p.maxval, 255u);
  const size_t n = size_t(p.width) * p.height * p.channels;
  EXPECT_EQ(data.size(), pos + 2 * n) << path;
  if (data.size() != pos + 2 * n) return p;
  for (size_t i = 0; i < n; ++i) p.samples.push_back(uint16_t(data[pos + 2 * i] << 8 | data[pos + 2 * i + 1]));
  return p;
}

// cjxl's lossless files of 16-bit samples read at their depth; grey with alpha comes out as
// RGBA 64, the grey in all three colours. cjxl keeps the alpha of a PAM at 8 bits. (cjxl of this libjxl reads PNM samples of fewer
// bits wrongly; files of 10 and 12 bits are our own, which djxl checks below.)
TEST(JxlDepth, ToolFilesReadAtTheirDepth) {
  TempDir dir;
  struct Case {
    uint32_t channels, bits, bpp;
  };
  for (const Case& c : {Case{1, 16, 16}, Case{2, 16, 64}, Case{3, 16, 48}, Case{4, 16, 64}}) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.bits << " bits");
    Pnm src{9, 4, c.channels, MaxOf(c.bits), {}};
    for (size_t k = 0; k < size_t(9) * 4 * c.channels; ++k) src.samples.push_back(uint16_t(Pattern(k, c.bits)));
    const std::string in = dir.file("in.pam"), out = dir.file("tool.jxl");
    WritePnm(src, in);
    RunTool("cjxl " + in + " " + out + " -d 0");
    const Read back = ReadJxl(codectest::ReadAll(out), true);
    ASSERT_EQ(back.frames.size(), 1u);
    const CKitImage& img = back.frames[0];
    EXPECT_EQ(back.info.sampleBits, c.bits);
    ASSERT_EQ(img.GetBpp(), c.bpp);
    EXPECT_EQ(img.GetSignificantBits(), c.bits);
    const uint32_t n = kit::DeepChannels(c.bpp);
    const bool grey = c.channels <= 2;
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 9; ++x)
        for (uint32_t ch = 0; ch < n; ++ch) {
          // The source channel: grey for each colour, alpha last.
          const uint32_t from = ch == 3 ? c.channels - 1 : grey ? 0 : ch;
          const uint16_t v = Scale(src.samples[(size_t(y) * 9 + x) * c.channels + from], c.bits);
          const uint16_t want = ch == 3 ? kit::Sample8To16(kit::Sample16To8(v)) : v;
          ASSERT_EQ(img.DeepRow(y)[x * n + ch], want) << x << "," << y << " channel " << ch;
        }
  }
}

// Our lossless deep files decode in djxl to the samples written, on the full 16-bit scale
// (djxl of this libjxl writes a PNM of fewer bits with the wrong samples), so the file holds
// exactly the samples of the significant bits.
TEST(JxlDepth, OurDeepFilesDecodeInDjxl) {
  TempDir dir;
  struct Case {
    uint32_t bpp, bits;
    const char* ext;
  };
  for (const Case& c : {Case{16, 16, "pgm"}, Case{48, 16, "ppm"}, Case{48, 12, "ppm"}, Case{16, 10, "pgm"}}) {
    SCOPED_TRACE(testing::Message() << "bpp " << c.bpp << ", " << c.bits << " bits");
    const CKitImage src = DeepPicture(11, 6, c.bpp, c.bits);
    const std::string in = dir.file("ours.jxl"), out = dir.file(std::string("tool.") + c.ext);
    const std::vector<uint8_t> file = Encode(src, true);
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    RunTool("djxl " + in + " " + out + " --bits_per_sample=16");
    const Pnm back = ReadPnm(out);
    EXPECT_EQ(back.maxval, 65535u);
    ASSERT_EQ(back.width, 11u);
    ASSERT_EQ(back.height, 6u);
    EXPECT_EQ(back.samples, SamplesOf(src));
  }
}

// --- animations ----------------------------------------------------------------------

std::vector<uint8_t> WriteAnimation(const std::vector<const CKitImage*>& frames) {
  std::vector<uint8_t> data;
  kit::MemorySink sink(data);
  kit::EncodeOptions options;
  options.lossless = true;
  options.effort = 3;
  const kit::AnimationInfo info{frames[0]->GetWidth(), frames[0]->GetHeight(), 0, int(frames.size())};
  std::unique_ptr<kit::FrameWriter> writer;
  kit::Status st = kit::OpenFrameWriter(Jxl(), sink, options, info, writer);
  for (size_t k = 0; st.ok() && k < frames.size(); ++k) st = writer->AddFrame(*frames[k], 40);
  if (st.ok()) st = writer->Finish();
  EXPECT_TRUE(st.ok()) << st.message;
  return data;
}

// A 24-bit picture with an alpha plane.
CKitImage EightBit(uint32_t w, uint32_t h) {
  CKitImage img = DeepPicture(w, h, 64, 16);
  EXPECT_TRUE(img.ReduceDepth());
  return img;
}

// The first frame decides the animation's samples: a deep one without alpha makes it RGB 48
// at its significant bits, and the frames after it are widened (8 bits, grey) or lose their
// alpha; each reads back (with the depth kept) as it was written.
TEST(JxlDepth, DeepAnimationTakesFramesOfEveryLayout) {
  const uint32_t w = 9, h = 5;
  const CKitImage first = DeepPicture(w, h, 48, 12), eight = EightBit(w, h), rgba = DeepPicture(w, h, 64, 12),
                  grey = DeepPicture(w, h, 16, 12);
  const Read back = ReadJxl(WriteAnimation({&first, &eight, &rgba, &grey}), true, 4);
  ASSERT_EQ(back.frames.size(), 4u);
  EXPECT_EQ(back.info.frames, 4);
  EXPECT_EQ(back.info.bpp, 48u);
  for (const CKitImage& f : back.frames) EXPECT_EQ(f.GetSignificantBits(), 12u);
  EXPECT_EQ(SamplesOf(back.frames[0]), SamplesOf(first));
  // 8-bit samples at 12 bits round back to themselves.
  CKitImage rounded = back.frames[1];
  ASSERT_TRUE(rounded.ReduceDepth());
  EXPECT_EQ(testsupport::MaxDifference(testsupport::ToRgba(rounded), testsupport::ToRgba(eight), false), 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < 3; ++c) {
        ASSERT_EQ(back.frames[2].DeepRow(y)[3 * x + c], rgba.DeepRow(y)[4 * x + c]);
        ASSERT_EQ(back.frames[3].DeepRow(y)[3 * x + c], grey.DeepRow(y)[x]);
      }
}

// An 8-bit first frame with alpha keeps the animation at 8 bits: a deep frame after it is
// rounded, its alpha (made opaque without any) kept.
TEST(JxlDepth, EightBitAnimationRoundsDeepFrames) {
  const uint32_t w = 9, h = 5;
  const CKitImage first = EightBit(w, h), deep = DeepPicture(w, h, 48, 16), rgba = DeepPicture(w, h, 64, 16);
  const Read back = ReadJxl(WriteAnimation({&first, &deep, &rgba}), true, 3);
  ASSERT_EQ(back.frames.size(), 3u);
  EXPECT_EQ(back.info.sampleBits, 8u);
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const CKitImage& f = back.frames[k];
    ASSERT_EQ(f.GetBpp(), 24u);
    ASSERT_TRUE(f.AlphaIsValid());
    CKitImage want = k == 0 ? first : k == 1 ? deep : rgba;
    ASSERT_TRUE(want.IsDeep() ? want.ReduceDepth() : true);
    if (k == 1) {
      ASSERT_TRUE(want.AlphaCreate());
    }
    EXPECT_EQ(testsupport::MaxDifference(testsupport::ToRgba(f), testsupport::ToRgba(want), true, false), 0);
  }
}

}  // namespace
