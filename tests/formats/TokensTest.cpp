// The tokens of watermark texts and name patterns.
#include "formats/Tokens.h"

#include <gtest/gtest.h>

#include "kit/codecs/Metadata.h"
#include "tests/support/MetadataFixtures.h"

namespace {

// A refused text makes ExpandTokens return false and give a reason. Refusals cover unknown names,
// an unpaired brace on either side, a width of zero or one that is not a number, and an argument
// on a token that takes none.
TEST(Tokens, ExpandEveryTokenAndRefuseWhatIsNotOne) {
  TokenValues v;
  v.title = "IMG_0042";
  v.name = "IMG_0042.JPG";
  v.ext = "png";
  v.number = 7;
  v.camera = "TestCam";
  v.width = 800;
  v.height = 600;
  v.date = ExifDate("2024:05:06 07:08:09");
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"{title}-{n:3}.{ext}", "IMG_0042-007.png"},
      {"{name} {n}", "IMG_0042.JPG 7"},
      {"{camera} {date}", "TestCam 2024-05-06"},
      {"{date:%Y}/{date:%m}/{title}", "2024/05/IMG_0042"},
      {"{date:%H%M%S} {width}x{height}", "070809 800x600"},
      {"{{literal}} and }}", "{literal} and }"},
      {"no tokens", "no tokens"},
      {"{nope}", nullptr},
      {"{title", nullptr},
      {"title}", nullptr},
      {"{n:0}", nullptr},
      {"{n:x}", nullptr},
      {"{title:3}", nullptr},
  };
  for (const Case& c : cases) {
    std::string out, why;
    const bool ok = ExpandTokens(c.text, v, out, &why);
    EXPECT_EQ(ok, c.want != nullptr) << c.text << ": " << why;
    // CheckTokens gets no values, yet must agree with the expansion on every row.
    EXPECT_EQ(CheckTokens(c.text), c.want != nullptr) << c.text;
    if (c.want) {
      EXPECT_EQ(out, c.want) << c.text;
    } else {
      EXPECT_FALSE(why.empty()) << c.text;
    }
  }
  // Doubled braces are literal and do not count as a token.
  EXPECT_TRUE(HasTokens("a {n}"));
  EXPECT_FALSE(HasTokens("a {{n}}"));
  // Without a date the date token is empty rather than a fault.
  TokenValues none;
  std::string out;
  EXPECT_TRUE(ExpandTokens("[{date}]", none, out));
  EXPECT_EQ(out, "[]");
}

// Both byte orders must read back the same texts.
TEST(Tokens, PhotoValuesComeFromTheExif) {
  testsupport::ExifFields fields;
  testsupport::ExifStrings strings;
  strings.model = "TestCam";
  strings.date = "2023:12:24 18:00:00";
  for (bool big : {false, true}) {
    fields.bigEndian = big;
    const std::vector<uint8_t> exif = testsupport::ExifBlock(fields, strings);
    EXPECT_EQ(kit::ExifText(exif, kit::kExifTagModel), "TestCam");
    EXPECT_EQ(kit::ExifText(exif, 0x010F), "Tarnwell test");
    TokenValues v;
    // The path names no file, so the camera and date can only come from the block.
    FillPhotoTokens(exif, "/nonexistent", v);
    std::string out;
    ASSERT_TRUE(ExpandTokens("{camera} {date:%Y-%m-%d %H}", v, out));
    EXPECT_EQ(out, "TestCam 2023-12-24 18");
  }
  // No EXIF: the file's own time; a damaged block gives nothing and no fault.
  TokenValues v;
  // The root folder exists on a POSIX system, so it has a time to fall back on.
  FillPhotoTokens({}, "/", v);
  EXPECT_TRUE(v.date.has_value());
  // A little-endian header whose directory offset, 65535, lies far beyond these eight bytes.
  const std::vector<uint8_t> bad = {'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0};
  EXPECT_EQ(kit::ExifText(bad, kit::kExifTagModel), "");
  // Month 13 is refused rather than carried into the next year.
  EXPECT_FALSE(ExifDate("2024:13:01 00:00:00").has_value());
}

}  // namespace
