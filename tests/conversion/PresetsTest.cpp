// Presets in a settings store: round trips, the list of names, deletion and bad names.
#include <gtest/gtest.h>

#include "conversion/Presets.h"
#include "profile/Profile.h"

// Each field is set here and compared after the load, so a field added to Preset needs a line in
// both halves to be covered.
TEST(Presets, RoundTripEveryField) {
  MemoryProfile profile;
  Preset p;
  p.settings.formatIndex = 4;
  p.settings.resize = true;
  p.settings.resizeRule = ResizeRule::Percent;
  p.settings.percent = 40;
  p.settings.width = 640;
  p.settings.height = 480;
  p.settings.keepByWidth = false;
  p.settings.keepByHeight = true;
  p.settings.useBackColor = true;
  p.settings.backColor = 0x00112233;
  p.settings.directory = "/srv/out";
  p.settings.namingMode = NamingMode::Sequence;
  p.settings.prefix = "web_";
  p.settings.digits = 6;
  p.settings.quality = 77;
  p.compression = 5;
  p.watermark = true;
  p.fullDecode = true;
  p.onExists = conversion::OnExists::Rename;
  p.recursive = p.keepTree = p.keepDates = true;
  ASSERT_TRUE(SavePreset(profile, "web large", p));

  Preset back;
  ASSERT_TRUE(LoadPreset(profile, "web large", back));
  const ConversionSettings &a = p.settings, &b = back.settings;
  EXPECT_EQ(b.formatIndex, a.formatIndex);
  EXPECT_EQ(b.resize, a.resize);
  EXPECT_EQ(b.resizeRule, a.resizeRule);
  EXPECT_EQ(b.percent, a.percent);
  EXPECT_EQ(b.width, a.width);
  EXPECT_EQ(b.height, a.height);
  EXPECT_EQ(b.keepByWidth, a.keepByWidth);
  EXPECT_EQ(b.keepByHeight, a.keepByHeight);
  EXPECT_EQ(b.useBackColor, a.useBackColor);
  EXPECT_EQ(b.backColor, a.backColor);
  EXPECT_EQ(b.directory, a.directory);
  EXPECT_EQ(b.namingMode, a.namingMode);
  EXPECT_EQ(b.prefix, a.prefix);
  EXPECT_EQ(b.digits, a.digits);
  EXPECT_EQ(back.settings.quality, 77);
  EXPECT_EQ(back.compression, 5u);
  // One check covers the five flags, so a failure does not tell which of them was lost.
  EXPECT_TRUE(back.watermark && back.fullDecode && back.recursive && back.keepTree && back.keepDates);
  EXPECT_EQ(back.onExists, conversion::OnExists::Rename);
  // The conversion options of the window are another section, untouched.
  EXPECT_FALSE(profile.Find(kConversionSection, "Format"));
}

TEST(Presets, NamesSaveAgainAndDelete) {
  MemoryProfile profile;
  Preset p;
  ASSERT_TRUE(SavePreset(profile, "b", p));
  ASSERT_TRUE(SavePreset(profile, "a", p));
  p.settings.quality = 50;
  ASSERT_TRUE(SavePreset(profile, "b", p));  // replaces, keeps its place
  EXPECT_EQ(PresetNames(profile), (std::vector<std::string>{"b", "a"}));
  Preset loaded;
  ASSERT_TRUE(LoadPreset(profile, "b", loaded));
  EXPECT_EQ(loaded.settings.quality, 50);

  EXPECT_TRUE(DeletePreset(profile, "b"));
  // The second deletion finds no such name and says so by returning false.
  EXPECT_FALSE(DeletePreset(profile, "b"));
  EXPECT_EQ(PresetNames(profile), std::vector<std::string>{"a"});
  // Quality 1 is a marker: it differs from the 50 loaded above, so a failed load that still wrote
  // into the record would show.
  loaded.settings.quality = 1;
  EXPECT_FALSE(LoadPreset(profile, "b", loaded)) << "a deleted preset is gone";
  EXPECT_EQ(loaded.settings.quality, 1) << "and leaves the record as it was";
}

TEST(Presets, BadNamesAndStoredValuesOutOfRange) {
  // PresetNameProblem returns a text that is empty for a good name. Refused are the empty name, a
  // space at either end, both kinds of slash and a control character; spaces and brackets inside a
  // name are fine. The name becomes part of the section "Presets/<name>", where a slash already
  // separates the parts.
  for (const char* bad : {"", " web", "web ", "a/b", "a\\b", "tab\there"})
    EXPECT_FALSE(PresetNameProblem(bad).empty()) << bad;
  EXPECT_FALSE(PresetNameProblem(std::string(65, 'x')).empty());
  EXPECT_TRUE(PresetNameProblem("web 1600 (sRGB)").empty());

  MemoryProfile profile;
  ASSERT_TRUE(SavePreset(profile, "p", Preset{}));
  // Section and key names must be spelled as SavePreset writes them. With another spelling the bad
  // values would never be read, and the checks below could pass without testing anything.
  profile.WriteInt("Presets/p", "Resize Rule", 9);
  profile.WriteInt("Presets/p", "Percent", 500);
  profile.WriteString("Presets/p", "On Exists", "explode");
  Preset back;
  ASSERT_TRUE(LoadPreset(profile, "p", back));
  // A value out of range does not fail the load. Rule 9 comes back as KeepSide, 500 percent as 100
  // and an unknown word as Overwrite.
  EXPECT_EQ(back.settings.resizeRule, ResizeRule::KeepSide);
  EXPECT_EQ(back.settings.percent, 100);
  EXPECT_EQ(back.onExists, conversion::OnExists::Overwrite);
}
