#include <gtest/gtest.h>

#include "formats/ImageFormats.h"

TEST(ImageTypeFromPath, ExtensionsAndOddNames) {
  struct Case {
    const char* path;
    int type;
  } cases[] = {
      {"Holiday.JPEG", 3}, {"scan.Tiff", 6}, {"logo.png", 4}, {"a.bmp", 1}, {"a.gif", 2},
      {"a.ico", 5},        {"a.tif", 6},     {"a.tga", 7},    {"a.pcx", 8}, {"a.wbmp", 9},
      {"a.wmf", 10},       {"a.EMF", 10},    {"a.jpg", 3},    {"picture.jp2", -1},
      {"/my.pictures/scan", -1},             {"name.", -1},   {"noext", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ImageTypeFromPath(c.path), c.type) << c.path;
}

TEST(TargetFormats, TableOrderAndLookup) {
  ASSERT_EQ(kTargetFormats.size(), 12u);
  EXPECT_EQ(kTargetFormats[1].label, "JEPG Image (*.jpg,*.jpeg)");
  EXPECT_EQ(kTargetFormats[9].type, 15);
  EXPECT_EQ(kTargetFormats[11].extension, ".pgx");
  EXPECT_EQ(TargetFormatIndexFromExtension("png"), 3);
  EXPECT_EQ(TargetFormatIndexFromExtension(".TIF"), 4);
  EXPECT_EQ(TargetFormatIndexFromExtension("jpeg"), 1);
  EXPECT_EQ(TargetFormatIndexFromExtension("xyz"), -1);
}
