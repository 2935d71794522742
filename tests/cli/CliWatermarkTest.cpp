// The watermark on the command line: the layers each option asks for, place, relative
// size and colour on resized outputs, a PNG logo's transparency, tokens from the photo's
// EXIF, and the refusals of bad values.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "formats/ImageFormats.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "tests/support/CliRunner.h"
#include "tests/support/MetadataFixtures.h"
#include "tests/support/TestSupport.h"
#include "watermark/WatermarkRenderer.h"

namespace fs = std::filesystem;
using testsupport::CliResult;
using testsupport::RunCli;
using testsupport::TempDir;

namespace {

const RGBQuad kWhite = MakeRGB(255, 255, 255);

CKitImage Loaded(const fs::path& path) {
  CKitImage img;
  EXPECT_TRUE(img.Load(path.string())) << path;
  return img;
}

bool Reddish(RGBQuad c) { return c.r > 200 && c.g < 90 && c.b < 90; }

}  // namespace

// A white 2000 x 1500 picture resized to 800 wide: the red text, 6 % of the output's height,
// sits in the corner asked for, its glyphs 14 to 43 pixels high, drawn at the output's size.
TEST(CliWatermark, PositionSizeAndColourOnAResizedPicture) {
  TempDir dir;
  ASSERT_TRUE(testsupport::FilledImage(2000, 1500, kWhite).Save(dir.file("white.png"), kTypePng));
  for (const char* position : {"bottom-right", "top-left"}) {
    SCOPED_TRACE(position);
    const std::string out = std::string("out-") + position;
    const CliResult r = RunCli(dir.path(), dir.path(),
                               "convert -q -f png -o " + out + " --resize 800x800 --watermark-text TEST "
                               "--watermark-position " + position + " --watermark-size 6% --watermark-colour '#FF0000' white.png");
    ASSERT_EQ(r.status, 0) << r.output;
    const CKitImage img = Loaded(dir.path() / out / "white.png");
    ASSERT_EQ(img.GetWidth(), 800u);
    ASSERT_EQ(img.GetHeight(), 600u);
    const testsupport::PixelBox red = testsupport::BoxOf(img, Reddish);
    ASSERT_GT(red.count, 100);
    const long high = red.maxY - red.minY + 1;
    EXPECT_GE(high, 14);
    EXPECT_LE(high, 43);
    if (std::string(position) == "bottom-right") {
      EXPECT_GT(red.minX, 600);
      EXPECT_GT(red.minY, 500);
      EXPECT_LT(red.maxX, 800 - 10);  // 2 % in: 16 px
    } else {
      EXPECT_LT(red.maxX, 200);
      EXPECT_LT(red.maxY, 100);
      EXPECT_GE(red.minX, 10);
    }
  }
}

// --watermark-image alone stamps the picture only (no stored text), blended by its alpha:
// only the disc's pixels change. --watermark-text alone stamps no stored picture.
TEST(CliWatermark, EachOptionStampsItsOwnLayer) {
  TempDir dir;
  CKitImage logo = testsupport::FilledImage(200, 200, MakeRGB(0, 0, 0));
  ASSERT_TRUE(logo.AlphaCreate());
  long disc = 0;
  for (long y = 0; y < 200; ++y)
    for (long x = 0; x < 200; ++x) {
      const bool in = (x - 100) * (x - 100) + (y - 100) * (y - 100) <= 80 * 80;
      if (in) logo.SetPixelColor(x, y, MakeRGB(255, 0, 0));
      logo.AlphaSet(x, y, in ? 255 : 0);
      disc += in;
    }
  ASSERT_TRUE(logo.Save(dir.file("logo.png"), kTypePng));
  const RGBQuad grey = MakeRGB(90, 140, 190);
  ASSERT_TRUE(testsupport::FilledImage(600, 400, grey).Save(dir.file("photo.png"), kTypePng));

  CliResult r = RunCli(dir.path(), dir.path(),
                       "convert -q -f png -o logo --watermark-image logo.png --watermark-position center "
                       "--watermark-opacity 100 photo.png");
  ASSERT_EQ(r.status, 0) << r.output;
  const CKitImage img = Loaded(dir.path() / "logo" / "photo.png");
  const testsupport::PixelBox changed = testsupport::BoxOf(img, [&](RGBQuad c) { return c != grey; });
  EXPECT_EQ(changed.count, disc);
  EXPECT_EQ(changed.minX, 300 - 80);
  EXPECT_EQ(changed.maxX, 300 + 80);
  EXPECT_EQ(testsupport::BoxOf(img, Reddish).count, disc);

  // The stored watermark is switched on with a picture; the text alone leaves it out.
  fs::create_directories(dir.path() / "Halvardsoft");
  std::ofstream(dir.path() / "Halvardsoft" / "Tarnwell.conf")
      << "[watermark]\nhas%20image=1\nimage%20mark=" << dir.file("logo.png") << "\nimage%20opacity=0\n";
  r = RunCli(dir.path(), dir.path(), "convert -q -f png -o text --watermark-text Hi photo.png");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(testsupport::BoxOf(Loaded(dir.path() / "text" / "photo.png"), Reddish).count, 0) << "no stored picture";
  r = RunCli(dir.path(), dir.path(), "convert -q -f png -o both --watermark --watermark-text Hi photo.png");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_GT(testsupport::BoxOf(Loaded(dir.path() / "both" / "photo.png"), Reddish).count, disc / 2) << "the stored picture too";
}

// "{camera} {date}" on a JPEG whose EXIF says TestCam and 2024:05:06 stamps what the
// renderer draws for "TestCam 2024-05-06".
TEST(CliWatermark, TokensTakeThePhotosExif) {
  TempDir dir;
  CKitImage photo = testsupport::FilledImage(360, 120, kWhite);
  kit::ImageMetadata metadata;
  metadata.exif = testsupport::ExifBlock({}, testsupport::ExifStrings{"TestCam", "2024:05:06 10:00:00"});
  kit::EncodeOptions options = photo.DefaultEncodeOptions();
  options.metadata = &metadata;
  ASSERT_TRUE(photo.Save(dir.file("photo.jpg"), kTypeJpeg, options)) << photo.GetLastError();
  const CliResult r = RunCli(dir.path(), dir.path(),
                             "convert -q -f png -o out --watermark-text '{camera} {date}' --watermark-position center "
                             "--watermark-colour '#FF0000' photo.jpg");
  ASSERT_EQ(r.status, 0) << r.output;
  const CKitImage stamped = Loaded(dir.path() / "out" / "photo.png");

  WatermarkSettings ws;
  ApplyDefaultFont(ws, DefaultWatermarkFont());
  ws.text = "TestCam 2024-05-06";
  ws.textAnchor = WatermarkAnchor::Center;
  ws.textColor = 0x000000FF;
  CKitImage expected = Loaded(dir.path() / "photo.jpg");
  ASSERT_TRUE(watermark::PreparedWatermark(ws).Stamp(expected));
  ASSERT_GT(testsupport::BoxOf(expected, Reddish).count, 50);
  ASSERT_EQ(stamped.GetWidth(), expected.GetWidth());
  for (long y = 0; y < long(stamped.GetHeight()); ++y)
    for (long x = 0; x < long(stamped.GetWidth()); ++x)
      ASSERT_EQ(stamped.GetPixelColor(x, y, false), expected.GetPixelColor(x, y, false)) << x << "," << y;
}

// Bad values, a text whose tokens do not parse, and the look options without a watermark
// are refused before any file is read.
TEST(CliWatermark, BadValuesAreRefused) {
  TempDir dir;
  ASSERT_TRUE(testsupport::FilledImage(8, 8, kWhite).Save(dir.file("a.png"), kTypePng));
  const std::pair<const char*, const char*> cases[] = {
      {"--watermark --watermark-position middle", "--watermark-position needs top-left"},
      {"--watermark --watermark-size 0%", "--watermark-size needs a percentage from 1 to 100"},
      {"--watermark --watermark-size 101", "--watermark-size needs a percentage from 1 to 100"},
      {"--watermark --watermark-colour red", "--watermark-colour needs a colour #RRGGBB"},
      {"--watermark --watermark-color '#12345'", "--watermark-color needs a color #RRGGBB"},
      {"--watermark --watermark-opacity 101", "--watermark-opacity needs a number from 0 to 100"},
      {"--watermark --watermark-opacity 50%", "--watermark-opacity needs a number from 0 to 100"},
      {"--watermark --watermark-margin 51%", "--watermark-margin needs a percentage from 0 to 50"},
      {"--watermark --watermark-font ''", "a font face name of 1 to 31 bytes"},
      {"--watermark-text '{camera'", "the watermark text: a { without its }"},
      {"--watermark-text '{shutter}'", "the watermark text: unknown token {shutter}"},
      {"--watermark-size 5%", "--watermark-size needs --watermark, --watermark-text or --watermark-image"},
  };
  for (const auto& [options, said] : cases) {
    SCOPED_TRACE(options);
    const CliResult r = RunCli(dir.path(), dir.path(), std::string("convert -f png -o out ") + options + " a.png");
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(said), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "a.png"));
  }
}
