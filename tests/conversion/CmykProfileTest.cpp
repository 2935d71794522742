// CMYK pictures through their embedded profile: JPEG (plain, Adobe-inverted, YCCK) and TIFF
// (8 and 16 bits, chunky and planar) converted against lcms2's own conversion of the
// decoded samples, the plain conversion without a usable profile, and the rule that a
// written file carries a profile only of its picture's colour space.
#include <gtest/gtest.h>

#include <fstream>

#include "conversion/CarriedMetadata.h"
#include "conversion/Pipeline.h"
#include "kit/KitImage.h"
#include "kit/Probe.h"
#include "kit/codecs/Codec.h"
#include "tests/support/CmykFixtures.h"
#include "tests/support/MetadataFixtures.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace conversion;
using namespace testsupport;

constexpr uint32_t kW = 96, kH = 64;

std::vector<RGBQuad> GreyRamp() {
  std::vector<RGBQuad> ramp;
  for (int v = 0; v < 256; ++v) ramp.push_back(MakeRGB(uint8_t(v), uint8_t(v), uint8_t(v)));
  return ramp;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A CMYK source written into dir and the samples a reader decodes from it (as stored).
struct CmykSource {
  std::string path;
  std::vector<uint8_t> samples;
  bool inverted = false;
};

enum class Source { JpegPlain, JpegAdobe, JpegYcck, Tiff8, Tiff16Planar };

CmykSource MakeSource(const TempDir& dir, Source kind, const std::vector<uint8_t>& icc) {
  const std::vector<uint8_t> ramps = CmykRamps(kW, kH);
  CmykSource s;
  if (kind == Source::Tiff8 || kind == Source::Tiff16Planar) {
    s.path = dir.file("cmyk.tif");
    EXPECT_TRUE(WriteCmykTiff(s.path, ramps, kW, kH, kind == Source::Tiff8 ? 8 : 16, kind == Source::Tiff16Planar, icc));
    s.samples = ramps;
    return s;
  }
  const CmykJpegKind jpegKind = kind == Source::JpegPlain   ? CmykJpegKind::Plain
                                : kind == Source::JpegAdobe ? CmykJpegKind::Adobe
                                                            : CmykJpegKind::AdobeYcck;
  const std::vector<uint8_t> jpeg = CmykJpeg(ramps, kW, kH, jpegKind, icc);
  s.path = dir.file("cmyk.jpg");
  WriteBytes(s.path, jpeg);
  s.samples = DecodeCmykJpeg(jpeg, s.inverted);
  EXPECT_EQ(s.samples.size(), size_t(kW) * kH * 4);
  return s;
}

std::vector<uint8_t> RgbOf(const CKitImage& img) {
  const Rgba rgba = ToRgba(img);
  std::vector<uint8_t> rgb;
  for (size_t i = 0; i < rgba.px.size(); i += 4) rgb.insert(rgb.end(), rgba.px.begin() + i, rgba.px.begin() + i + 3);
  return rgb;
}

// The source converted to the target in memory: its pixels and the profile it carries.
struct Output {
  std::vector<uint8_t> rgb;
  std::vector<uint8_t> icc;
};
Output Convert(const std::string& source, int targetType) {
  RunSettings s;
  s.targetType = targetType;
  const ConvertedFile out = ConvertFile(s, source, 0, nullptr);
  EXPECT_TRUE(out.encoded) << out.status.message;
  Output o;
  CKitImage back;
  EXPECT_TRUE(back.Decode(out.bytes, targetType)) << back.GetLastError();
  if (back.IsValid()) o.rgb = RgbOf(back);
  kit::ImageMetadata meta;
  EXPECT_TRUE(kit::ReadMetadata(out.bytes, targetType, meta).ok());
  o.icc = meta.icc;
  return o;
}

const char* Name(Source s) {
  switch (s) {
    case Source::JpegPlain: return "plain CMYK JPEG";
    case Source::JpegAdobe: return "Adobe CMYK JPEG";
    case Source::JpegYcck: return "YCCK JPEG";
    case Source::Tiff8: return "8-bit CMYK TIFF";
    case Source::Tiff16Planar: return "16-bit planar CMYK TIFF";
  }
  return "";
}

constexpr Source kSources[] = {Source::JpegPlain, Source::JpegAdobe, Source::JpegYcck, Source::Tiff8,
                               Source::Tiff16Planar};

}  // namespace

// The fixture's print profile is far from the plain conversion (about 15 dB), so a reader
// that ignored it could not pass; lossless outputs match lcms2 closely, lossy ones within
// their coding loss, and none carries the CMYK profile.
TEST(CmykProfile, JpegAndTiffConvertThroughTheirEmbeddedProfile) {
  const std::vector<uint8_t> icc = PrintCmykProfile();
  ASSERT_GE(icc.size(), 128u);
  struct Target {
    int type;
    double minPsnr;
  };
  const Target targets[] = {{kTypePng, 40}, {kTypeTiff, 40}, {kTypeJpeg, 30}, {kTypeWebp, 30}};
  for (Source source : kSources) {
    SCOPED_TRACE(Name(source));
    TempDir dir;
    const CmykSource src = MakeSource(dir, source, icc);
    const std::vector<uint8_t> reference = CmykToSrgbReference(src.samples, src.inverted, icc);
    ASSERT_FALSE(reference.empty());
    EXPECT_LT(RgbPsnr(CmykToRgbPlain(src.samples, src.inverted), reference), 20);

    kit::ImageMetadata sourceMeta;
    ASSERT_TRUE(kit::ReadMetadata(ReadFileBytes(src.path), 0, sourceMeta).ok());
    EXPECT_TRUE(sourceMeta.icc.empty()) << "the reader handed the CMYK profile on";

    for (const Target& t : targets) {
      SCOPED_TRACE(kit::CodecForType(t.type)->name);
      const Output out = Convert(src.path, t.type);
      EXPECT_GE(RgbPsnr(out.rgb, reference), t.minPsnr);
      EXPECT_TRUE(out.icc.empty()) << "an RGB output carries a profile";
    }
  }
}

// Without a profile, with an RGB profile on CMYK ink, or with bytes lcms2 cannot read, the
// picture takes the plain conversion viewers use.
TEST(CmykProfile, WithoutAUsableProfileThePlainConversion) {
  std::vector<uint8_t> junk(300, 0x5A);
  const std::vector<uint8_t> profiles[] = {{}, SrgbProfile(), junk};
  for (Source source : kSources) {
    for (size_t p = 0; p < std::size(profiles); ++p) {
      SCOPED_TRACE(std::string(Name(source)) + ", profile " + std::to_string(p));
      TempDir dir;
      const CmykSource src = MakeSource(dir, source, profiles[p]);
      CKitImage img;
      ASSERT_TRUE(img.Load(src.path)) << img.GetLastError();
      ASSERT_EQ(img.GetBpp(), 24u);
      EXPECT_EQ(RgbOf(img), CmykToRgbPlain(src.samples, src.inverted));
    }
  }
}

// A profile goes into the written file only when it describes the written picture's colour
// space: GRAY for grey levels, RGB for colour; CMYK and Lab never.
TEST(CmykProfile, WrittenProfilesDescribeThePicture) {
  const std::vector<uint8_t> rgb = SrgbProfile(), grey = LinearGreyProfile(), cmyk = PrintCmykProfile(),
                             lab = LabProfile();
  struct Case {
    const std::vector<uint8_t>* icc;
    bool greyPicture;
    bool kept;
  };
  const Case cases[] = {{&rgb, false, true},   {&rgb, true, false},  {&grey, true, true}, {&grey, false, false},
                        {&cmyk, false, false}, {&cmyk, true, false}, {&lab, false, false}};
  for (const Case& c : cases) {
    for (int type : {kTypePng, kTypeJpeg, kTypeTiff, kTypeWebp, kTypeAvif, kTypeJxl}) {
      SCOPED_TRACE(std::string(kit::CodecForType(type)->name) + (c.greyPicture ? " grey " : " colour ") +
                   std::string(reinterpret_cast<const char*>(c.icc->data()) + 16, 4));
      kit::ImageMetadata source;
      source.icc = *c.icc;
      PictureChanges changes;
      changes.grey = c.greyPicture;
      changes.width = kW;
      changes.height = kH;
      const kit::ImageMetadata out = MetadataForTarget(source, MetadataPolicy::Keep, type, changes);
      EXPECT_EQ(!out.icc.empty(), c.kept && (kit::CodecForType(type)->flags & kit::kStoresIcc));
    }
  }

  // Whether a grey picture stays grey depends on the target's layouts.
  CKitImage greyPicture, colour;
  ASSERT_TRUE(greyPicture.Create(4, 4, 8, kTypePng));
  greyPicture.SetPalette(GreyRamp());
  ASSERT_TRUE(colour.Create(4, 4, 24, kTypePng));
  EXPECT_TRUE(WrittenAsGrey(greyPicture, kTypePng));
  EXPECT_TRUE(WrittenAsGrey(greyPicture, kTypeTiff));
  EXPECT_FALSE(WrittenAsGrey(greyPicture, kTypeWebp));
  EXPECT_TRUE(WrittenAsGrey(greyPicture, kTypeJpeg));  // a grey JPEG
  EXPECT_FALSE(WrittenAsGrey(colour, kTypePng));
}

// A grey picture with its grey profile written as RGB (WebP) leaves the profile out and so
// takes its colours into sRGB: linear 50% grey is sRGB's 188.
TEST(CmykProfile, GreyProfileOfAPictureWrittenAsRgbIsConvertedNotCarried) {
  TempDir dir;
  CKitImage picture;
  ASSERT_TRUE(picture.Create(8, 8, 8, kTypePng));
  picture.SetPalette(GreyRamp());
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) picture.SetPixelIndex(x, y, 128);
  kit::ImageMetadata meta;
  meta.icc = LinearGreyProfile();
  kit::EncodeOptions options;
  options.metadata = &meta;
  const std::string source = dir.file("grey.png");
  ASSERT_TRUE(picture.Save(source, kTypePng, options)) << picture.GetLastError();

  const Output webp = Convert(source, kTypeWebp);
  EXPECT_TRUE(webp.icc.empty());
  ASSERT_FALSE(webp.rgb.empty());
  EXPECT_NEAR(webp.rgb[0], 188, 3);
  const Output png = Convert(source, kTypePng);
  EXPECT_EQ(png.icc, meta.icc);
  ASSERT_FALSE(png.rgb.empty());
  EXPECT_EQ(png.rgb[0], 128);
}

// lcms2's tables are charged to the memory budget: under a limit that holds the picture
// but not them, a profiled CMYK file is refused for memory, one without a profile decodes.
TEST(CmykProfile, TheProfilesTablesAreChargedToTheBudget) {
  TempDir dir;
  const std::vector<uint8_t> icc = PrintCmykProfile();
  for (Source source : {Source::JpegAdobe, Source::Tiff8}) {
    SCOPED_TRACE(Name(source));
    const std::string profiled = MakeSource(dir, source, icc).path;
    const std::vector<uint8_t> withProfile = ReadFileBytes(profiled);
    const std::vector<uint8_t> without = ReadFileBytes(MakeSource(dir, source, {}).path);
    kit::SetMemoryLimit(512 << 10);
    CKitImage a, b;
    const bool readWithProfile = a.Decode(withProfile);
    const kit::StatusCode code = a.GetLastStatus().code;
    const bool readWithout = b.Decode(without);
    kit::SetMemoryLimit(kit::kDefaultMemoryLimit);
    EXPECT_FALSE(readWithProfile);
    EXPECT_EQ(code, kit::StatusCode::TooLarge);
    EXPECT_TRUE(readWithout) << b.GetLastError();
  }
}
