// WebP, AVIF, HEIC and JPEG XL against the formats' own command-line tools as independent
// readers and writers: our files decode in dwebp, avifdec, heif-convert and djxl to the
// picture we wrote (exactly when lossless, within a PSNR bound when lossy), and files cwebp,
// avifenc, heif-enc and cjxl write decode in the kit to the pixels those tools' decoders
// give. Also frames of animations and sequences, the metadata blocks, orientation (AVIF's
// transforms, and HEIC and JPEG XL coming out upright exactly once), limits and refusals.
// The tools are test packages (scripts/install-deps): a missing tool fails the test.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kit/Bytes.h"
#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/MemoryBudget.h"
#include "kit/codecs/Codec.h"
#include "kit/codecs/Metadata.h"
#include "tests/kit/CodecTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::Rgba;
using testsupport::TempDir;

// Gradients, a hard edge and a little noise: something for every encoder to work on.
CKitImage Photo(uint32_t w, uint32_t h, bool alpha) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, 24));
  if (alpha) {
    EXPECT_TRUE(img.AlphaCreate());
  }
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = img.GetRow(y);
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t noise = (x * 7919u + y * 104729u) >> 5 & 3;
      row[3 * x] = uint8_t(x * 255 / w);
      row[3 * x + 1] = uint8_t(y * 255 / h + noise);
      row[3 * x + 2] = x < w / 2 ? 40 : 210;
      if (alpha) img.AlphaSet(long(x), long(y), uint8_t(std::min<uint32_t>(255, (x + y) * 2)));
    }
  }
  return img;
}

CKitImage Grey(uint32_t w, uint32_t h) {
  CKitImage img;
  EXPECT_TRUE(img.Create(w, h, 8));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) img.SetPixelIndex(long(x), long(y), uint8_t((x * 3 + y * 5) & 255));
  return img;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

void WritePng(CKitImage img, const std::string& path) {
  std::vector<uint8_t> png;
  ASSERT_TRUE(img.Encode(png, kTypePng)) << img.GetLastError();
  WriteFile(path, png);
}

// Runs a tool; its own output is of no interest unless it fails.
void RunTool(const std::string& command) {
  const std::string tool = command.substr(0, command.find(' '));
  ASSERT_TRUE(testsupport::HaveProgram(tool)) << tool << " is missing: run scripts/install-deps";
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// The pixels of a PNG a tool wrote, through the kit's PNG reader.
Rgba ReadPng(const std::string& path) {
  CKitImage img;
  EXPECT_TRUE(img.Decode(codectest::ReadAll(path), kTypePng)) << path << ": " << img.GetLastError();
  return testsupport::ToRgba(img);
}

Rgba Decoded(const std::vector<uint8_t>& data, ImageType type) {
  CKitImage img;
  EXPECT_TRUE(img.Decode(data, type)) << img.GetLastError();
  EXPECT_EQ(img.GetType(), type);
  return testsupport::ToRgba(img);
}

// Peak signal-to-noise ratio over red, green, blue and alpha.
double Psnr(const Rgba& a, const Rgba& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  if (a.px.size() != b.px.size()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.px.size(); ++i) sum += std::pow(double(a.px[i]) - b.px[i], 2);
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.px.size()) / sum);
}

struct Tools {
  ImageType type;
  const char* ext;
  const char* decode;  // {in} to {out}, a PNG
};
const Tools kDwebp{kTypeWebp, "webp", "dwebp {in} -o {out}"};
const Tools kAvifdec{kTypeAvif, "avif", "avifdec -d 8 {in} {out}"};
const Tools kHeifConvert{kTypeHeic, "heic", "heif-convert {in} {out}"};
const Tools kDjxl{kTypeJxl, "jxl", "djxl {in} {out} --bits_per_sample=8"};

std::string Fill(std::string command, const std::string& in, const std::string& out) {
  command.replace(command.find("{in}"), 4, in);
  command.replace(command.find("{out}"), 5, out);
  return command;
}

Rgba DecodeWithTool(const Tools& t, const std::vector<uint8_t>& data, const TempDir& dir) {
  const std::string in = dir.file(std::string("ours.") + t.ext), out = dir.file("tool.png");
  WriteFile(in, data);
  RunTool(Fill(t.decode, in, out));
  return ReadPng(out);
}

TEST(PhotoCodecs, OurFilesDecodeInTheFormatsOwnTools) {
  struct Case {
    const Tools* tools;
    bool lossless;
    bool alpha;
    int quality;
    double minPsnr;  // ignored when lossless: every pixel comes back
  } cases[] = {
      // A little below what these libraries give today, far above what a swapped channel,
      // a shifted row or a lost alpha plane would give.
      {&kDwebp, true, true, 90, 0},          {&kDwebp, false, false, 90, 35},       {&kDwebp, false, true, 75, 34},
      {&kDjxl, true, true, 90, 0},           {&kDjxl, false, false, 90, 33},        {&kDjxl, false, true, 60, 31},
      {&kAvifdec, true, false, 90, 0},       {&kAvifdec, true, true, 90, 0},
      {&kAvifdec, false, false, 90, 45},     {&kAvifdec, false, true, 60, 35},
      {&kHeifConvert, false, false, 90, 46}, {&kHeifConvert, false, true, 60, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tools->ext) + (c.lossless ? " lossless" : " q" + std::to_string(c.quality)) +
                 (c.alpha ? " alpha" : ""));
    CKitImage src = Photo(97, 61, c.alpha);
    kit::EncodeOptions options;
    options.quality = c.quality;
    options.lossless = c.lossless;
    std::vector<uint8_t> file;
    ASSERT_TRUE(src.Encode(file, c.tools->type, options)) << src.GetLastError();
    TempDir dir;
    const Rgba theirs = DecodeWithTool(*c.tools, file, dir);
    const Rgba original = testsupport::ToRgba(src);
    if (c.lossless) {
      EXPECT_EQ(testsupport::MaxDifference(original, theirs, true, false), 0);
    } else {
      EXPECT_GE(Psnr(original, theirs), c.minPsnr);
    }
    // Our own reading of our file agrees with theirs.
    EXPECT_LE(testsupport::MaxDifference(Decoded(file, c.tools->type), theirs), 1);
  }
}

TEST(PhotoCodecs, ToolFilesDecodeToTheToolsPixels) {
  enum Input { Colour, WithAlpha, GreyInput };
  struct Case {
    const Tools* tools;
    const char* encode;  // {in} (a PNG) to {out}
    Input input;
    uint32_t bpp;        // of our decode
    int maxDiff;
  } cases[] = {
      {&kDwebp, "cwebp -q 80 {in} -o {out}", Colour, 24, 0},
      {&kDwebp, "cwebp -lossless -exact {in} -o {out}", WithAlpha, 24, 0},
      {&kAvifdec, "avifenc -s 9 {in} {out}", Colour, 24, 0},
      {&kAvifdec, "avifenc -s 9 -d 10 {in} {out}", WithAlpha, 24, 0},  // 10 bits reduced to 8
      {&kAvifdec, "avifenc -s 9 --yuv 400 {in} {out}", GreyInput, 8, 0},
      {&kHeifConvert, "heif-enc -q 60 {in} -o {out}", Colour, 24, 1},
      {&kHeifConvert, "heif-enc -q 60 {in} -o {out}", WithAlpha, 24, 1},
      {&kDjxl, "cjxl {in} {out} -d 1", Colour, 24, 0},
      {&kDjxl, "cjxl {in} {out} -d 0", WithAlpha, 24, 0},
      {&kDjxl, "cjxl {in} {out} -d 0", GreyInput, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encode);
    TempDir dir;
    const std::string png = dir.file("in.png"), file = dir.file(std::string("theirs.") + c.tools->ext);
    WritePng(c.input == GreyInput ? Grey(83, 45) : Photo(83, 45, c.input == WithAlpha), png);
    RunTool(Fill(c.encode, png, file));
    const std::vector<uint8_t> data = codectest::ReadAll(file);
    RunTool(Fill(c.tools->decode, file, dir.file("reference.png")));
    const Rgba reference = ReadPng(dir.file("reference.png"));

    CKitImage ours;
    ASSERT_TRUE(ours.Decode(data, kTypeNone)) << ours.GetLastError();  // detected, not told
    EXPECT_EQ(ours.GetType(), c.tools->type);
    EXPECT_EQ(ours.GetBpp(), c.bpp);
    EXPECT_EQ(ours.AlphaIsValid(), c.input == WithAlpha);
    EXPECT_LE(testsupport::MaxDifference(testsupport::ToRgba(ours), reference), c.maxDiff);
  }
}

// --- more than 8 bits ----------------------------------------------------------------------

// A deep picture as ImageMagick reads and writes it: 16-bit samples, red first (alpha
// last), in a raw file of big-endian samples.
struct Raw16 {
  uint32_t width = 0, height = 0, channels = 0;
  std::vector<uint16_t> samples;
};

// A gradient in 16 bits with a hard edge and noise in the low bits, and alpha across.
Raw16 DeepPhoto(uint32_t w, uint32_t h, bool alpha) {
  Raw16 raw{w, h, alpha ? 4u : 3u, {}};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t noise = (x * 7919u + y * 104729u) >> 3 & 255;
      raw.samples.push_back(uint16_t(x * 65535 / w));
      raw.samples.push_back(uint16_t(std::min<uint32_t>(65535, y * 60000 / h + noise)));
      raw.samples.push_back(x < w / 2 ? 9000 : 52000);
      if (alpha) raw.samples.push_back(uint16_t(std::min<uint32_t>(65535, (x + y) * 900)));
    }
  return raw;
}

std::string RawSpec(const Raw16& raw, const std::string& path) {
  return std::string(raw.channels == 4 ? "rgba:" : "rgb:") + path;
}

// The PNG (16 bits a sample) of the raw picture, written by ImageMagick.
void WritePng16(const Raw16& raw, const std::string& path) {
  std::vector<uint8_t> bytes;
  for (uint16_t v : raw.samples) bytes.push_back(uint8_t(v >> 8)), bytes.push_back(uint8_t(v));
  WriteFile(path + ".raw", bytes);
  RunTool("convert-im6.q16 -size " + std::to_string(raw.width) + "x" + std::to_string(raw.height) + " -depth 16 -endian MSB " +
          RawSpec(raw, path + ".raw") + (raw.channels == 4 ? " PNG64:" : " PNG48:") + path);
}

// A PNG a tool wrote, as 16-bit samples through ImageMagick.
Raw16 ReadPng16(const std::string& path, bool alpha) {
  Raw16 raw;
  raw.channels = alpha ? 4 : 3;
  RunTool("convert-im6.q16 " + path + " -depth 16 -endian MSB " + RawSpec(raw, path + ".raw"));
  const std::vector<uint8_t> bytes = codectest::ReadAll(path + ".raw");
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) raw.samples.push_back(uint16_t(bytes[i] << 8 | bytes[i + 1]));
  return raw;
}

// The image's 16-bit samples as the raw picture (RGBA 64 or RGB 48).
Raw16 RawOf(const CKitImage& img) {
  Raw16 raw{img.GetWidth(), img.GetHeight(), kit::DeepChannels(img.GetBpp()), {}};
  for (uint32_t y = 0; y < img.GetHeight(); ++y)
    raw.samples.insert(raw.samples.end(), img.DeepRow(y), img.DeepRow(y) + img.GetWidth() * raw.channels);
  return raw;
}

// What a command prints.
std::string ToolOutput(const std::string& command) {
  std::string text;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) text += buffer;
    ::pclose(p);
  }
  return text;
}

int MaxDifference16(const Raw16& a, const Raw16& b) {
  if (a.samples.size() != b.samples.size() || a.samples.empty()) return -1;
  int most = 0;
  for (size_t i = 0; i < a.samples.size(); ++i) most = std::max(most, std::abs(int(a.samples[i]) - int(b.samples[i])));
  return most;
}

double Psnr16(const Raw16& a, const Raw16& b) {
  if (a.samples.size() != b.samples.size() || a.samples.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.samples.size(); ++i) sum += std::pow(double(a.samples[i]) - b.samples[i], 2);
  return sum == 0 ? 99 : 10 * std::log10(65535.0 * 65535.0 * double(a.samples.size()) / sum);
}

// AVIF and HEIC of 10 and 12 bits from avifenc and heif-enc are read keeping their depth,
// to the pixels avifdec and heif-convert give in 16 bits; written again, they keep it, as
// avifdec and heif-info read the files, and decode there to the same picture.
TEST(PhotoCodecs, DeepAvifAndHeicKeepTheirDepthWithTheTools) {
  struct Case {
    const Tools* tools;
    const char* encode;  // {in} (a 16-bit PNG) to {out}
    const char* decode;  // {in} to {out}, a 16-bit PNG
    const char* depthOf;  // prints the file's depth as the last word of a line
    uint32_t depth;
    bool alpha;
    int maxDiff;      // of our reading of their file from theirs, in 16-bit steps
    double minPsnr;   // of their reading of our file; 0: lossless, within maxDiff
  } cases[] = {
      // libavif's own scaling to 16 bits is a step off here and there; heif-convert widens
      // by a rule of its own, within a step of the file's depth (64 at 10 bits, 16 at 12).
      {&kAvifdec, "avifenc -s 9 -l -d 10 {in} {out}", "avifdec -d 16 {in} {out}", "avifdec --info {in} | grep 'Bit Depth'", 10, false, 1, 0},
      {&kAvifdec, "avifenc -s 9 -l -d 12 {in} {out}", "avifdec -d 16 {in} {out}", "avifdec --info {in} | grep 'Bit Depth'", 12, true, 1, 0},
      {&kHeifConvert, "heif-enc -q 90 -b 10 {in} -o {out}", "heif-convert {in} {out}", "heif-info -d {in} | grep bit_depth_luma | head -1", 10, false, 64, 45},
      {&kHeifConvert, "heif-enc -q 90 -b 12 {in} -o {out}", "heif-convert {in} {out}", "heif-info -d {in} | grep bit_depth_luma | head -1", 12, true, 16, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encode);
    TempDir dir;
    const std::string png = dir.file("in.png"), file = dir.file(std::string("theirs.") + c.tools->ext);
    WritePng16(DeepPhoto(50, 34, c.alpha), png);
    RunTool(Fill(c.encode, png, file));
    RunTool(Fill(c.decode, file, dir.file("reference.png")));
    const Raw16 reference = ReadPng16(dir.file("reference.png"), c.alpha);

    const kit::Codec& codec = *kit::CodecForType(c.tools->type);
    kit::ReadRequest request;
    request.keepDepth = true;
    std::unique_ptr<kit::ImageReader> reader;
    const std::vector<uint8_t> data = codectest::ReadAll(file);
    ASSERT_TRUE(kit::OpenCodec(codec, data, request, reader).ok());
    EXPECT_EQ(reader->Info().sampleBits, c.depth);
    CKitImage ours;
    ASSERT_TRUE(reader->ReadFrame(0, ours).ok());
    ASSERT_EQ(ours.GetBpp(), c.alpha ? 64u : 48u);
    EXPECT_EQ(ours.GetSignificantBits(), c.depth);
    EXPECT_LE(MaxDifference16(RawOf(ours), reference), c.maxDiff);
    // Not asked to keep it, the same file gives 8 bits and says what it holds.
    kit::ImageInfo info;
    ASSERT_TRUE(kit::Probe(codec, data, info).ok());
    EXPECT_EQ(info.bpp, 24u);
    EXPECT_EQ(info.sampleBits, c.depth);

    kit::EncodeOptions options;
    options.quality = 90;
    options.lossless = true;  // HEIC has no lossless mode
    std::vector<uint8_t> again;
    kit::MemorySink sink(again);
    ASSERT_TRUE(codec.encode(ours, options, sink).ok());
    const std::string mine = dir.file(std::string("ours.") + c.tools->ext);
    WriteFile(mine, again);
    std::string command = c.depthOf;
    const std::string text = ToolOutput(command.replace(command.find("{in}"), 4, mine));
    EXPECT_EQ(std::stoi(text.substr(text.find_last_of(':') + 1)), int(c.depth)) << text;
    RunTool(Fill(c.decode, mine, dir.file("back.png")));
    const Raw16 back = ReadPng16(dir.file("back.png"), c.alpha);
    if (c.minPsnr == 0) {
      EXPECT_LE(MaxDifference16(RawOf(ours), back), c.maxDiff);
    } else {
      EXPECT_GE(Psnr16(RawOf(ours), back), c.minPsnr);
    }
  }
}

// Three frames that differ everywhere, with some transparency.
std::vector<CKitImage> Frames() {
  std::vector<CKitImage> frames;
  for (int k = 0; k < 3; ++k) {
    CKitImage img = Photo(40, 30, true);
    for (uint32_t y = 0; y < 30; ++y)
      for (uint32_t x = 0; x < 40; ++x) {
        RGBQuad c = img.GetPixelColor(long(x), long(y));
        c.r = uint8_t(c.r + 80 * k), c.g = uint8_t(c.g + 50 * k), c.b = uint8_t(c.b + 30 * k);
        img.SetPixelColor(long(x), long(y), c);
        img.AlphaSet(long(x), long(y), (x / 10 + y / 10 + uint32_t(k)) % 3 == 0 ? 0 : 255);
      }
    frames.push_back(img);
  }
  return frames;
}

TEST(PhotoCodecs, AnimatedWebpAndAvifSequencesReadFrameByFrame) {
  struct Case {
    ImageType type;
    const char* command;  // {frames} then {out}
  } cases[] = {
      {kTypeWebp, "img2webp -lossless {frames} -o {out}"},
      // Key frames only: aom's lossless inter frames come back with a few alpha blocks
      // wrong in every AV1 decoder (dav1d and aom alike), so they cannot be compared exactly.
      {kTypeAvif, "avifenc -l -s 9 --keyframe 1 {frames} {out}"},
  };
  const std::vector<CKitImage> frames = Frames();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    TempDir dir;
    std::string list;
    for (size_t k = 0; k < frames.size(); ++k) {
      const std::string png = dir.file("f" + std::to_string(k) + ".png");
      WritePng(frames[k], png);
      list += png + " ";
    }
    std::string command = c.command;
    command.replace(command.find("{frames}"), 8, list);
    const std::string out = dir.file("anim.out");
    RunTool(command.replace(command.find("{out}"), 5, out));
    const std::vector<uint8_t> data = codectest::ReadAll(out);
    const kit::Codec& codec = *kit::CodecForType(c.type);
    ASSERT_TRUE(codec.IsMultiFrame());

    std::unique_ptr<kit::ImageReader> reader;
    ASSERT_TRUE(codec.open(data, kit::ReadRequest{}, reader).ok());
    EXPECT_EQ(reader->Info().frames, 3);
    EXPECT_TRUE(reader->Info().alpha);
    // In order, then back to an earlier frame (a fresh start), then past the end.
    for (int k : {0, 1, 2, 1}) {
      CKitImage img;
      ASSERT_TRUE(reader->ReadFrame(k, img).ok()) << k;
      EXPECT_EQ(img.GetNumFrames(), 3);
      EXPECT_EQ(testsupport::MaxDifference(testsupport::ToRgba(img), testsupport::ToRgba(frames[size_t(k)])), 0) << k;
    }
    CKitImage none;
    EXPECT_EQ(reader->ReadFrame(3, none).code, kit::StatusCode::BadFrame);
    // Through the kit's façade, the frame set on the image.
    CKitImage second;
    second.SetFrame(2);
    ASSERT_TRUE(second.Decode(data, c.type)) << second.GetLastError();
    EXPECT_EQ(testsupport::MaxDifference(testsupport::ToRgba(second), testsupport::ToRgba(frames[2])), 0);
  }
}

// An EXIF block (TIFF structure) holding only the orientation tag.
std::vector<uint8_t> ExifWithOrientation(uint16_t orientation) {
  std::vector<uint8_t> out;
  kit::ByteWriter w(out);
  w.Bytes("II*\0", 4);
  w.U32LE(8);
  w.U16LE(1);
  w.U16LE(0x0112);
  w.U16LE(3);
  w.U32LE(1);
  w.U16LE(orientation);
  w.U16LE(0);
  w.U32LE(0);
  return out;
}

std::vector<uint8_t> SrgbProfile() {
  cmsHPROFILE p = cmsCreate_sRGBProfile();
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p, nullptr, &size);
  std::vector<uint8_t> icc(size);
  cmsSaveProfileToMem(p, icc.data(), &size);
  cmsCloseProfile(p);
  return icc;
}

TEST(PhotoCodecs, MetadataIsStoredAndReadBack) {
  kit::ImageMetadata meta;
  meta.exif = ExifWithOrientation(6);
  meta.icc = SrgbProfile();
  const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>";
  meta.xmp.assign(xmp.begin(), xmp.end());
  struct Case {
    ImageType type;
    bool lossless;
    int orientation;  // what the reader reports
    bool namedSrgb;   // the sRGB profile was stored as the format's named colour space
  } cases[] = {
      {kTypeWebp, false, 6, false},  // the EXIF tag
      {kTypeWebp, true, 6, false},
      {kTypeAvif, false, 6, false},  // libavif writes the EXIF orientation as irot/imir
      {kTypeHeic, false, 1, false},  // libheif cannot write the transforms
      {kTypeJxl, false, 1, true},    // the code stream's orientation, applied by libjxl
      {kTypeJxl, true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kit::CodecForType(c.type)->name) + (c.lossless ? " lossless" : ""));
    CKitImage src = Photo(32, 24, false);
    kit::EncodeOptions options;
    options.lossless = c.lossless;
    options.metadata = &meta;
    std::vector<uint8_t> file;
    ASSERT_TRUE(src.Encode(file, c.type, options)) << src.GetLastError();
    std::unique_ptr<kit::ImageReader> reader;
    ASSERT_TRUE(kit::CodecForType(c.type)->open(file, kit::ReadRequest{}, reader).ok());
    kit::ImageMetadata back;
    ASSERT_TRUE(reader->Metadata(back).ok());
    EXPECT_EQ(back.exif, meta.exif);
    EXPECT_EQ(back.icc, c.namedSrgb ? std::vector<uint8_t>{} : meta.icc);
    EXPECT_EQ(back.xmp, meta.xmp);
    EXPECT_EQ(reader->Info().orientation, c.orientation);
    // A file written without metadata has none.
    std::vector<uint8_t> plain;
    ASSERT_TRUE(src.Encode(plain, c.type, kit::EncodeOptions{}));
    ASSERT_TRUE(kit::CodecForType(c.type)->open(plain, kit::ReadRequest{}, reader).ok());
    ASSERT_TRUE(reader->Metadata(back).ok());
    EXPECT_TRUE(back.exif.empty() && back.icc.empty() && back.xmp.empty());
  }
}

// The picture shown upright: stored pixel (x, y) moved where EXIF orientation o puts it.
Rgba Upright(const Rgba& in, int o) {
  const uint32_t w = in.width, h = in.height;
  Rgba out;
  out.width = o >= 5 ? h : w;
  out.height = o >= 5 ? w : h;
  out.px.resize(in.px.size());
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t X = x, Y = y;
      switch (o) {
        case 2: X = w - 1 - x; break;
        case 3: X = w - 1 - x, Y = h - 1 - y; break;
        case 4: Y = h - 1 - y; break;
        case 5: X = y, Y = x; break;
        case 6: X = h - 1 - y, Y = x; break;
        case 7: X = h - 1 - y, Y = w - 1 - x; break;
        case 8: X = y, Y = w - 1 - x; break;
      }
      std::memcpy(out.px.data() + (size_t(Y) * out.width + X) * 4, in.at(x, y), 4);
    }
  return out;
}

// AVIF's rotation and mirror properties, which libavif leaves to the caller, become the
// orientation; shown upright by it, our pixels equal what libheif (which applies the
// properties itself) makes of the same file.
// A WebP whose EXIF chunk the end of the file cuts short, or whose EXIF block cannot be
// walked, still reads: upright where its orientation is among the bytes there, and with a
// warning that reaches the run's report.
TEST(PhotoCodecs, WebpExifCutShortReadsWithAWarning) {
  kit::ImageMetadata meta;
  meta.exif = ExifWithOrientation(6);
  CKitImage src = Photo(32, 24, false);
  kit::EncodeOptions options;
  options.metadata = &meta;
  std::vector<uint8_t> file;
  ASSERT_TRUE(src.Encode(file, kTypeWebp, options)) << src.GetLastError();
  // The muxer writes the EXIF chunk last.
  const size_t chunk = file.size() - 8 - meta.exif.size();
  ASSERT_EQ(std::memcmp(file.data() + chunk, "EXIF", 4), 0);
  const size_t payload = chunk + 8;
  std::vector<uint8_t> damaged = file;
  std::fill(damaged.begin() + ptrdiff_t(payload), damaged.end(), uint8_t('X'));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t width;  // upright
    const char* warning;
  } cases[] = {
      {"whole", file, 24, ""},
      {"cut after the orientation", {file.begin(), file.begin() + ptrdiff_t(payload + 22)}, 24, "WebP EXIF data ends early"},
      {"cut in the TIFF header", {file.begin(), file.begin() + ptrdiff_t(payload + 4)}, 32, "WebP EXIF data ends early"},
      {"no TIFF structure", damaged, 32, "WebP EXIF data is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKitImage image;
    const kit::Status st = kit::DecodeFrame(*kit::CodecForType(kTypeWebp), c.bytes, kit::ReadRequest{}, image);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(image.GetWidth(), c.width);
    EXPECT_EQ(image.GetWarning(), c.warning);
  }
}

TEST(PhotoCodecs, AvifTransformsBecomeTheOrientation) {
  struct Case {
    const char* options;
    int orientation;
  } cases[] = {{"", 1},          {"--irot 1", 8},          {"--irot 2", 3},          {"--irot 3", 6},
               {"--imir 0", 4},  {"--imir 1", 2},          {"--irot 1 --imir 0", 5}, {"--irot 1 --imir 1", 7},
               {"--irot 3 --imir 1", 5}};
  TempDir dir;
  WritePng(Photo(12, 7, false), dir.file("in.png"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    RunTool(std::string("avifenc -l -s 9 ") + c.options + " " + dir.file("in.png") + " " + dir.file("t.avif"));
    const std::vector<uint8_t> data = codectest::ReadAll(dir.file("t.avif"));
    // As stored, the reader reports the transforms as an orientation ...
    kit::ReadRequest stored;
    stored.keepOrientation = true;
    std::unique_ptr<kit::ImageReader> reader;
    ASSERT_TRUE(kit::OpenCodec(*kit::CodecForType(kTypeAvif), data, stored, reader).ok());
    EXPECT_EQ(reader->Info().orientation, c.orientation);
    // ... and a load turns the picture as heif-convert does.
    RunTool(Fill(kHeifConvert.decode, dir.file("t.avif"), dir.file("upright.png")));
    EXPECT_EQ(testsupport::MaxDifference(Decoded(data, kTypeAvif), ReadPng(dir.file("upright.png"))), 0);
  }
}

// libheif applies the HEIF transforms itself and libjxl the code stream's orientation: the
// pixels come out upright, the reader reports orientation 1, and an EXIF orientation tag
// stored in the file is left as it is, for nobody to apply again.
TEST(PhotoCodecs, HeicAndJxlComeOutUprightExactlyOnce) {
  TempDir dir;
  const CKitImage src = Photo(12, 7, false);
  WritePng(src, dir.file("in.png"));

  // A HEIF file with rotation and mirror properties: avifenc writes them, and only AV1
  // brands make it AVIF; with the generic brand alone it is the HEIC reader's.
  RunTool("avifenc -l -s 9 --irot 1 --imir 1 " + dir.file("in.png") + " " + dir.file("t.avif"));
  std::vector<uint8_t> heif = codectest::ReadAll(dir.file("t.avif"));
  for (size_t i = 8; i + 4 <= 32; i += 4)
    if (std::memcmp(heif.data() + i, "avif", 4) == 0) std::memcpy(heif.data() + i, "mif1", 4);
  WriteFile(dir.file("t.heic"), heif);
  RunTool(Fill(kHeifConvert.decode, dir.file("t.heic"), dir.file("heif-upright.png")));
  kit::ImageInfo info;
  ASSERT_TRUE(kit::Probe(*kit::CodecForType(kTypeHeic), heif, info).ok());
  EXPECT_EQ(info.orientation, 1);
  EXPECT_EQ(info.width, 7u);  // turned on its side
  EXPECT_EQ(testsupport::MaxDifference(Decoded(heif, kTypeHeic), ReadPng(dir.file("heif-upright.png"))), 0);
  EXPECT_EQ(testsupport::MaxDifference(Decoded(heif, kTypeHeic), Upright(testsupport::ToRgba(src), 7)), 0);

  // A HEIC whose EXIF says 6: its pixels are as stored and the tag stays in the metadata.
  kit::ImageMetadata meta;
  meta.exif = ExifWithOrientation(6);
  kit::EncodeOptions options;
  options.quality = 100;
  options.metadata = &meta;
  CKitImage copy = src;
  std::vector<uint8_t> heic;
  ASSERT_TRUE(copy.Encode(heic, kTypeHeic, options));
  ASSERT_TRUE(kit::Probe(*kit::CodecForType(kTypeHeic), heic, info).ok());
  EXPECT_EQ(info.orientation, 1);
  EXPECT_EQ(info.width, 12u);

  // A JPEG with EXIF orientation 6 recompressed by cjxl: the code stream carries the
  // orientation and an Exif box the tag.
  std::vector<uint8_t> jpeg;
  ASSERT_TRUE(copy.Encode(jpeg, kTypeJpeg));
  std::vector<uint8_t> withExif{0xFF, 0xD8, 0xFF, 0xE1};
  kit::ByteWriter w(withExif);
  w.U16BE(uint16_t(2 + 6 + meta.exif.size()));
  w.Bytes("Exif\0\0", 6);
  w.Bytes(meta.exif.data(), meta.exif.size());
  withExif.insert(withExif.end(), jpeg.begin() + 2, jpeg.end());
  WriteFile(dir.file("in.jpg"), withExif);
  RunTool("cjxl " + dir.file("in.jpg") + " " + dir.file("t.jxl"));
  RunTool(Fill(kDjxl.decode, dir.file("t.jxl"), dir.file("jxl-upright.png")));
  const std::vector<uint8_t> jxl = codectest::ReadAll(dir.file("t.jxl"));
  std::unique_ptr<kit::ImageReader> reader;
  ASSERT_TRUE(kit::CodecForType(kTypeJxl)->open(jxl, kit::ReadRequest{}, reader).ok());
  EXPECT_EQ(reader->Info().orientation, 1);
  EXPECT_EQ(reader->Info().width, 7u);
  kit::ImageMetadata back;
  ASSERT_TRUE(reader->Metadata(back).ok());
  EXPECT_EQ(kit::ExifOrientation(back.exif), 6);
  CKitImage img;
  ASSERT_TRUE(reader->ReadFrame(0, img).ok());
  EXPECT_EQ(testsupport::MaxDifference(testsupport::ToRgba(img), ReadPng(dir.file("jxl-upright.png"))), 0);
}

TEST(PhotoCodecs, LimitsRefuseBeforeDecoding) {
  for (ImageType type : {kTypeWebp, kTypeAvif, kTypeHeic, kTypeJxl}) {
    SCOPED_TRACE(kit::CodecForType(type)->name);
    CKitImage src = Photo(300, 200, true);
    std::vector<uint8_t> file;
    ASSERT_TRUE(src.Encode(file, type));
    kit::ReadRequest request;
    request.maxPixelBytes = 300 * 200 * 3 - 1;
    kit::ResetMemoryChargedPeak();
    const uint64_t before = kit::MemoryCharged();
    CKitImage img;
    EXPECT_FALSE(img.Decode(file, type, request));
    EXPECT_EQ(img.GetLastStatus().code, kit::StatusCode::TooLarge);
    // Nothing of the picture's size was charged: the size was refused first.
    EXPECT_LT(kit::MemoryChargedPeak() - before, uint64_t(64) << 10);
  }
}

// A refusal under the memory limit states what the picture needs, its decoder's working
// memory with it: the same under every limit that refuses it, from one below the picture
// alone to one just below the whole need.
TEST(PhotoCodecs, RefusalStatesTheWholeNeedWhateverTheLimit) {
  const uint64_t limit = kit::MemoryLimit();
  for (ImageType type : {kTypeWebp, kTypeAvif, kTypeHeic, kTypeJxl}) {
    SCOPED_TRACE(kit::CodecForType(type)->name);
    kit::SetMemoryLimit(limit);
    std::vector<uint8_t> file;
    ASSERT_TRUE(Photo(800, 600, true).Encode(file, type));  // the picture is gone before the decodes
    CKitImage img;
    kit::SetMemoryLimit(uint64_t(1) << 20);  // below the picture's 1.4 MB
    ASSERT_FALSE(img.Decode(file, type, {}));
    const std::string message = img.GetLastStatus().message;
    const std::string need = message.substr(0, message.find(','));
    EXPECT_TRUE(need.starts_with("Image needs ")) << message;
    // The largest limit that still refuses, found by halving.
    uint64_t lower = uint64_t(1) << 20, upper = uint64_t(1) << 30;
    while (upper - lower > (uint64_t(1) << 14)) {
      kit::SetMemoryLimit((lower + upper) / 2);
      (img.Decode(file, type, {}) ? upper : lower) = kit::MemoryLimit();
    }
    kit::SetMemoryLimit(lower);
    EXPECT_FALSE(img.Decode(file, type, {}));
    EXPECT_EQ(img.GetLastStatus().message.substr(0, need.size()), need) << img.GetLastStatus().message;
  }
  kit::SetMemoryLimit(limit);
}

// A HEIC picture of 48 x 32 whose grid says its output is 26725 x 26979 (found by the fuzz
// target): libheif would allocate gigabytes for the grid before cropping it to the
// picture. Nothing much larger than the picture is decoded, so the file fails at once.
TEST(PhotoCodecs, HeicGridLargerThanThePictureIsRefused) {
  static const uint8_t kFile[] = {
  0x00, 0x00, 0x00, 0x1c, 0x66, 0x74, 0x79, 0x70, 0x68, 0x65, 0x69, 0x63,
  0x00, 0x00, 0x00, 0x00, 0x6d, 0x69, 0x66, 0x31, 0x68, 0x65, 0x69, 0x63,
  0x6d, 0x69, 0x61, 0x66, 0x00, 0x00, 0x01, 0xe1, 0x6d, 0x65, 0x74, 0x61,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x68, 0x64, 0x6c, 0x72,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x70, 0x69, 0x63, 0x74,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x0e, 0x70, 0x69, 0x74, 0x6d, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x69, 0x64, 0x61, 0x74, 0x00,
  0x00, 0x00, 0x00, 0x68, 0x65, 0x69, 0x63, 0x00, 0x00, 0x00, 0x4c, 0x69,
  0x6c, 0x6f, 0x63, 0x01, 0x00, 0x00, 0x00, 0x44, 0x40, 0x00, 0x03, 0x00,
  0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x05, 0x00, 0x01, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x29, 0x00, 0x02, 0x00, 0x01, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x08, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
  0x2e, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1e, 0x00,
  0x00, 0x00, 0x4d, 0x69, 0x69, 0x6e, 0x66, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x03, 0x00, 0x00, 0x00, 0x15, 0x69, 0x6e, 0x66, 0x65, 0x02, 0x00, 0x00,
  0x01, 0x00, 0x01, 0x00, 0x00, 0x68, 0x76, 0x63, 0x31, 0x00, 0x00, 0x00,
  0x00, 0x15, 0x69, 0x6e, 0x66, 0x65, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02,
  0x00, 0x00, 0x67, 0x72, 0x69, 0x64, 0x00, 0x00, 0x00, 0x00, 0x15, 0x69,
  0x6e, 0x66, 0x65, 0x02, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x45,
  0x78, 0x69, 0x66, 0x00, 0x00, 0x00, 0x00, 0xd5, 0x69, 0x70, 0x72, 0x70,
  0x00, 0x00, 0x00, 0xb3, 0x69, 0x70, 0x63, 0x6f, 0x00, 0x00, 0x00, 0x73,
  0x68, 0x76, 0x63, 0x43, 0x01, 0x03, 0x70, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x1e, 0xf0, 0x00, 0xfc, 0xfd, 0xf8, 0xf8, 0x00,
  0x00, 0x0f, 0x03, 0x20, 0x00, 0x01, 0x00, 0x18, 0x40, 0x01, 0x0c, 0x01,
  0xff, 0xff, 0x03, 0x70, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03,
  0x00, 0x00, 0x03, 0x00, 0x1e, 0xba, 0x02, 0x40, 0x21, 0x00, 0x01, 0x00,
  0x27, 0x42, 0x01, 0x01, 0x03, 0x70, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00,
  0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x1e, 0xa0, 0x20, 0x81, 0x05, 0x96,
  0xea, 0xe4, 0xa6, 0xb9, 0xb0, 0x20, 0x00, 0x00, 0x03, 0x00, 0x20, 0x00,
  0x00, 0x03, 0x00, 0x21, 0x22, 0x00, 0x01, 0x00, 0x06, 0x44, 0x01, 0xc1,
  0x73, 0xc0, 0x89, 0x00, 0x00, 0x00, 0x14, 0x69, 0x73, 0x70, 0x65, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x40, 0x00,
  0x00, 0x00, 0x14, 0x69, 0x73, 0x70, 0x65, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x10, 0x70,
  0x69, 0x78, 0x69, 0x00, 0x00, 0x00, 0x00, 0x03, 0x08, 0x08, 0x08, 0x00,
  0x00, 0x00, 0x1a, 0x69, 0x70, 0x6d, 0x61, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x02, 0x00, 0x01, 0x02, 0x81, 0x02, 0x00, 0x02, 0x02, 0x03,
  0x84, 0x00, 0x00, 0x00, 0x28, 0x69, 0x72, 0x65, 0x66, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x0e, 0x64, 0x69, 0x6d, 0x67, 0x00, 0x02, 0x00,
  0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0e, 0x63, 0x64, 0x73, 0x63, 0x00,
  0x03, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x4f, 0x6d, 0x64, 0x61,
  0x74, 0x00, 0x00, 0x00, 0x25, 0x28, 0x01, 0xaf, 0x58, 0xe7, 0x00, 0x27,
  0x28, 0x83, 0x2f, 0xd6, 0x85, 0x0c, 0x57, 0xa2, 0x35, 0xf6, 0x29, 0x91,
  0xde, 0xcb, 0x4b, 0x26, 0x6a, 0xc7, 0x8b, 0x51, 0x4f, 0x99, 0xd0, 0x68,
  0x15, 0xbc, 0x40, 0x0d, 0xc7, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x4d, 0x49,
  0x2a, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x12, 0x01, 0x03, 0x00,
  0x01, 0x00, 0x00, 0x00, 0x06, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  kit::ImageInfo info;
  ASSERT_TRUE(kit::Probe(*kit::CodecForType(kTypeHeic), kit::Bytes(kFile, sizeof kFile), info).ok());
  EXPECT_EQ(info.width, 48u);
  CKitImage img;
  EXPECT_FALSE(img.Decode(kit::Bytes(kFile, sizeof kFile), kTypeHeic));
  EXPECT_EQ(img.GetLastStatus().code, kit::StatusCode::TooLarge) << img.GetLastError();
}

// The photo formats have no colour key: a 24-bit image's transparent colour (a GIF's
// transparent index, raised to true colour) is written as alpha 0, and the rest opaque.
TEST(PhotoCodecs, TransparentColourIsWrittenAsAlpha) {
  CKitImage src = Photo(40, 30, false);
  const RGBQuad key = MakeRGB(1, 2, 3);
  for (uint32_t y = 10; y < 20; ++y)
    for (uint32_t x = 5; x < 25; ++x) src.SetPixelColor(long(x), long(y), key);
  src.SetTransColor(key);
  for (ImageType type : {kTypeWebp, kTypeAvif, kTypeHeic, kTypeJxl}) {
    SCOPED_TRACE(kit::CodecForType(type)->name);
    kit::EncodeOptions options;
    options.quality = 100;
    options.lossless = true;
    CKitImage copy = src;
    std::vector<uint8_t> file;
    ASSERT_TRUE(copy.Encode(file, type, options)) << copy.GetLastError();
    CKitImage back;
    ASSERT_TRUE(back.Decode(file, type));
    ASSERT_TRUE(back.AlphaIsValid());
    for (uint32_t y = 0; y < 30; ++y)
      for (uint32_t x = 0; x < 40; ++x) {
        const bool hidden = x >= 5 && x < 25 && y >= 10 && y < 20;
        EXPECT_EQ(back.AlphaGet(long(x), long(y)) < 128, hidden) << x << "," << y;
      }
  }
}

TEST(PhotoCodecs, EncodersRefuseWhatTheyDoNotDeclare) {
  CKitImage palette;
  ASSERT_TRUE(palette.Create(8, 8, 8));
  palette.SetPaletteColor(1, MakeRGB(200, 10, 10));
  for (ImageType type : {kTypeWebp, kTypeAvif, kTypeHeic, kTypeJxl}) {
    const kit::Codec& codec = *kit::CodecForType(type);
    EXPECT_FALSE(codec.accepts.layouts & (kit::kLayoutPal8 | kit::kLayoutGreyPalette | kit::kLayoutTransparency));
    std::vector<uint8_t> out;
    kit::MemorySink sink(out);
    const kit::Status st = codec.encode(palette, kit::EncodeOptions{}, sink);
    EXPECT_EQ(st.code, kit::StatusCode::Refused) << codec.name;
    EXPECT_EQ(st.message, codec.accepts.refusal);
    EXPECT_TRUE(out.empty());
  }
  // WebP stores at most 16383 pixels a side.
  CKitImage wide;
  ASSERT_TRUE(wide.Create(16384, 1, 24));
  std::vector<uint8_t> out;
  kit::MemorySink sink(out);
  EXPECT_EQ(kit::CodecForType(kTypeWebp)->encode(wide, kit::EncodeOptions{}, sink).code, kit::StatusCode::Refused);
}

// The brands of the file type box decide between AVIF and HEIC; neither takes another ISO
// media file, and no other format's file reaches any of the four.
TEST(PhotoCodecs, SignaturesTellTheFormatsApart) {
  auto ftyp = [](const char* major, std::vector<const char*> compatible) {
    std::vector<uint8_t> out;
    kit::ByteWriter w(out);
    w.U32BE(uint32_t(16 + 4 * compatible.size()));
    w.Bytes("ftyp", 4);
    w.Bytes(major, 4);
    w.U32BE(0);
    for (const char* b : compatible) w.Bytes(b, 4);
    out.resize(40, 0);
    return out;
  };
  struct Case {
    std::vector<uint8_t> head;
    ImageType type;  // kTypeNone: none of the four
  } cases[] = {
      {ftyp("avif", {"mif1", "miaf"}), kTypeAvif},
      {ftyp("mif1", {"avif", "miaf"}), kTypeAvif},
      {ftyp("avis", {"msf1"}), kTypeAvif},
      {ftyp("heic", {"mif1", "heic"}), kTypeHeic},
      {ftyp("mif1", {"heic"}), kTypeHeic},
      {ftyp("isom", {"mp41", "avc1"}), kTypeNone},  // a video
      {{0xFF, 0x0A, 0xFA, 0x7F}, kTypeJxl},
      {{0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A}, kTypeJxl},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, kTypeWebp},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, kTypeNone},
  };
  const ImageType ours[] = {kTypeWebp, kTypeAvif, kTypeHeic, kTypeJxl};
  for (const Case& c : cases)
    for (ImageType t : ours) EXPECT_EQ(kit::CodecForType(t)->sniff(c.head), t == c.type) << t << " " << c.type;
  for (const auto& [path, head] : codectest::OtherFormatHeads({}))
    for (ImageType t : ours) EXPECT_FALSE(kit::CodecForType(t)->sniff(head)) << path;
}

}  // namespace
