// The QSettings store: a round trip of both settings records through an INI file, the
// exact keys and value forms it holds, the start values from an empty store, and where
// the program's own store lives.
#include <gtest/gtest.h>

#include <QSettings>
#include <QStringList>
#include <cstdlib>
#include <fstream>

#include "conversion/ConversionSettings.h"
#include "profile/QSettingsProfile.h"
#include "tests/support/TestSupport.h"
#include "watermark/WatermarkSettings.h"

using testsupport::TempDir;

namespace {

// Checks that settings records survive being stored in an INI file and that the file's keys stay
// as they are. Two sample records are saved through one QSettingsProfile and loaded through
// another, then a plain QSettings on the same path is compared with a full list of keys, values
// and types. Further tests read from a file that does not exist, from hand-written text, and from
// the program's default location moved into a temporary folder. The field-by-field comparisons
// cover the fields the samples set, so a new field needs a line in both.
ConversionSettings SampleConversion() {
  ConversionSettings s;
  s.formatIndex = 9;
  s.resize = true;
  s.width = 640;
  s.height = 30000;
  s.directory = "/srv/out dir/é, ü";
  s.backColor = 0x00FF8040;
  s.useBackColor = true;
  s.keepByWidth = false;
  s.keepByHeight = true;
  s.namingMode = NamingMode::OriginalName;
  s.prefix = "Trip, day 2 %d";
  s.digits = 20;
  return s;
}

// The values are picked to strain the store: negative numbers, zeros that must not pass for
// missing values, and text with characters that mean something in an INI file.
WatermarkSettings SampleWatermark() {
  WatermarkSettings w;
  w.hasText = false;
  w.vertAlign = VertAlign::Bottom;
  w.horzAlign = HorzAlign::Right;
  SetFaceName(w.font, "DejaVu Serif");
  w.font.lfHeight = -17;
  w.font.lfWeight = 700;
  w.font.lfItalic = 1;
  w.font.lfUnderline = 1;
  w.font.lfStrikeOut = 1;
  w.textColor = 0x00010203;
  // Line breaks, a comma, a semicolon, quotes and a backslash would each change how an INI line is
  // read if they were not quoted or escaped.
  w.text = "(c) 2026\r\nAll rights, reserved; \"quoted\" \\ back";
  w.hasBackground = true;
  w.backOpacity = 0;
  w.backColor = 0x00FFFFFF;
  w.hasShadow = false;
  // Opposite signs for x and y, here and in the positions below, so that swapped axes would show.
  w.shadowOffsetX = -200;
  w.shadowOffsetY = 200;
  w.shadowColor = 0;
  w.textPosX = -31073;
  w.textPosY = 31073;
  w.hasImage = true;
  w.imageHorzAlign = HorzAlign::Right;
  w.imageVertAlign = VertAlign::Top;
  // The equals sign also separates key from value in the file, so only the first one on the line
  // may count.
  w.imageMark = "/home/u/marks/logo=1.png";
  w.imageOpacity = 100;
  w.imagePosX = 5;
  w.imagePosY = -5;
  return w;
}

// EXPECT rather than ASSERT, so one run reports each field that differs. Stored settings that
// SampleConversion leaves alone are not compared here; the key list in the round-trip test covers
// them.
void ExpectSameConversion(const ConversionSettings& a, const ConversionSettings& b) {
  EXPECT_EQ(a.formatIndex, b.formatIndex);
  EXPECT_EQ(a.resize, b.resize);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.directory, b.directory);
  EXPECT_EQ(a.backColor, b.backColor);
  EXPECT_EQ(a.useBackColor, b.useBackColor);
  EXPECT_EQ(a.keepByWidth, b.keepByWidth);
  EXPECT_EQ(a.keepByHeight, b.keepByHeight);
  EXPECT_EQ(a.namingMode, b.namingMode);
  EXPECT_EQ(a.prefix, b.prefix);
  EXPECT_EQ(a.digits, b.digits);
}

void ExpectSameWatermark(const WatermarkSettings& a, const WatermarkSettings& b) {
  EXPECT_EQ(a.hasText, b.hasText);
  EXPECT_EQ(a.vertAlign, b.vertAlign);
  EXPECT_EQ(a.horzAlign, b.horzAlign);
  // Names are compared as text, so whatever lies behind the end of the name in the font record
  // plays no part.
  EXPECT_EQ(FaceName(a.font), FaceName(b.font));
  EXPECT_EQ(a.font.lfHeight, b.font.lfHeight);
  EXPECT_EQ(a.font.lfWeight, b.font.lfWeight);
  EXPECT_EQ(a.font.lfItalic, b.font.lfItalic);
  EXPECT_EQ(a.font.lfUnderline, b.font.lfUnderline);
  EXPECT_EQ(a.font.lfStrikeOut, b.font.lfStrikeOut);
  EXPECT_EQ(a.textColor, b.textColor);
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.hasBackground, b.hasBackground);
  EXPECT_EQ(a.backOpacity, b.backOpacity);
  EXPECT_EQ(a.backColor, b.backColor);
  EXPECT_EQ(a.hasShadow, b.hasShadow);
  EXPECT_EQ(a.shadowOffsetX, b.shadowOffsetX);
  EXPECT_EQ(a.shadowOffsetY, b.shadowOffsetY);
  EXPECT_EQ(a.shadowColor, b.shadowColor);
  EXPECT_EQ(a.textPosX, b.textPosX);
  EXPECT_EQ(a.textPosY, b.textPosY);
  EXPECT_EQ(a.hasImage, b.hasImage);
  EXPECT_EQ(a.imageHorzAlign, b.imageHorzAlign);
  EXPECT_EQ(a.imageVertAlign, b.imageVertAlign);
  EXPECT_EQ(a.imageMark, b.imageMark);
  EXPECT_EQ(a.imageOpacity, b.imageOpacity);
  EXPECT_EQ(a.imagePosX, b.imagePosX);
  EXPECT_EQ(a.imagePosY, b.imagePosY);
}

// One expected line of a section. Most values are integers, so the tables add false only for text.
struct StoredValue {
  std::string key;
  std::string text;  // integers as their decimal text
  bool isInt = true;
};

// Checks a section's keys, values and the types the store wrote them with. The INI file
// itself holds no types; a QSettings opened on the file while another instance on it is
// alive shares that instance's values, with the types as written.
void ExpectGroup(QSettings& ini, const char* group, const std::vector<StoredValue>& expected) {
  ini.beginGroup(QString::fromUtf8(group));
  QStringList want;
  for (const auto& [key, text, isInt] : expected) {
    want << QString::fromStdString(key);
    // A missing key gives an invalid QVariant, which is neither of the two types and so fails the
    // next check.
    const QVariant v = ini.value(QString::fromStdString(key));
    EXPECT_EQ(v.typeId(), isInt ? QMetaType::Int : QMetaType::QString) << group << "/" << key;
    EXPECT_EQ(v.toString().toStdString(), text) << group << "/" << key;
  }
  QStringList have = ini.childKeys();
  // Both lists are sorted, so the tables may name their keys in whatever order reads best. Joined
  // into one string, a mismatch prints both lists in full.
  have.sort();
  want.sort();
  EXPECT_EQ(have.join(QLatin1Char('|')).toStdString(), want.join(QLatin1Char('|')).toStdString()) << group;
  ini.endGroup();
}

}  // namespace

TEST(QSettingsProfile, RoundTripWritesExactlyTheKeys) {
  TempDir dir;
  const std::string path = dir.file("Tarnwell.conf");
  const ConversionSettings conversion = SampleConversion();
  const WatermarkSettings watermark = SampleWatermark();
  {
    // The inner block destroys this store before the file is opened again, so saving and loading
    // do not go through the same object.
    QSettingsProfile store(path);
    EXPECT_TRUE(SaveSettings(conversion, store));
    EXPECT_TRUE(SaveWatermarkSettings(watermark, store));
  }

  // Has to stay alive to the end of the test, because the type checks in ExpectGroup rely on a
  // second instance being open on the file.
  QSettingsProfile reopened(path);
  ConversionSettings c;
  LoadSettings(c, reopened);
  ExpectSameConversion(c, conversion);
  WatermarkSettings w;
  ASSERT_TRUE(LoadWatermarkSettings(w, reopened));
  ExpectSameWatermark(w, watermark);

  QSettings ini(QString::fromStdString(path), QSettings::IniFormat);
  EXPECT_EQ(ini.childGroups().join(QLatin1Char('|')).toStdString(), "Conversion Options|watermark");
  EXPECT_TRUE(ini.childKeys().isEmpty()) << "nothing outside the sections";
  // The values follow SampleConversion: "Is Thumb" holds resize, "Number" holds digits, and the
  // colour 0x00FF8040 is stored as 16744512. Fields the sample does not set appear with their
  // start values, such as 100 for "Percent", so a changed default fails here as well.
  ExpectGroup(ini, kConversionSection,
              {{"Format", "9"}, {"Is Thumb", "1"}, {"Width", "640"}, {"Height", "30000"},
               {"Directory", conversion.directory, false}, {"Back Color", std::to_string(0x00FF8040)},
               {"File Name Option", "1"}, {"Prefix", conversion.prefix, false}, {"Number", "20"},
               {"Is back color", "1"}, {"By Width", "0"}, {"By Height", "1"}, {"Quality", "0"},
               {"Quality TIFF", "0"}, {"Quality WebP", "0"}, {"Quality AVIF", "0"}, {"Quality HEIC", "0"},
               {"Quality JPEG XL", "0"}, {"Lossless", "0"}, {"TIFF Compression", "0"}, {"Metadata", "0"},
               {"First Frame", "0"}, {"JPEG Subsampling", "0"}, {"Dither", "0"}, {"Resize Rule", "0"},
               {"Percent", "100"}, {"On Exists", "0"}, {"Keep Dates", "0"}, {"Keep Tree", "0"},
               {"Pattern", conversion.pattern, false}, {"Max Bytes", "0"}});
  // Enum values are stored as numbers: Right and Bottom as 1, Top as 0. "font bold" holds the
  // weight 700 rather than a yes or no, and the text colour 0x00010203 is stored as 66051.
  ExpectGroup(ini, kWatermarkSection,
              {{"hasText", "0"}, {"horz align", "1"}, {"vert align", "1"}, {"font name", "DejaVu Serif", false},
               {"font height", "-17"}, {"font bold", "700"}, {"font italic", "1"}, {"font underline", "1"},
               {"font strikeout", "1"}, {"text color", std::to_string(0x00010203)}, {"text", watermark.text, false},
               {"hasBackground", "1"}, {"opacity", "0"}, {"back color", std::to_string(0x00FFFFFF)},
               {"has shadow", "0"}, {"shadow offset x", "-200"}, {"shadow offset y", "200"},
               {"shadow color", "0"}, {"text pos x", "-31073"}, {"text pos y", "31073"}, {"has image", "1"},
               {"image horz align", "1"}, {"image vert align", "0"}, {"image opacity", "100"},
               {"image pos x", "5"}, {"image pos y", "-5"}, {"image mark", watermark.imageMark, false}, {"text anchor", "-1"}, {"image anchor", "-1"},
               {"margin percent", "2"}, {"text size percent", "0"}, {"image size percent", "0"}, {"text opacity", "100"}});
}

TEST(QSettingsProfile, EmptyStoreGivesTheStartValues) {
  TempDir dir;
  // No file of this name is created, so each read has to fall back on its default.
  QSettingsProfile store(dir.file("absent.conf"));
  ConversionSettings c;
  LoadSettings(c, store);
  ConversionSettings start;
  start.keepByWidth = true;  // the load's default for "By Width"
  ExpectSameConversion(c, start);
  WatermarkSettings w;
  ASSERT_TRUE(LoadWatermarkSettings(w, store));
  // Unlike the conversion record, this one must match a fresh record with no exception.
  ExpectSameWatermark(w, WatermarkSettings{});
  EXPECT_FALSE(std::filesystem::exists(dir.file("absent.conf"))) << "reading writes nothing";
}

TEST(QSettingsProfile, IntegerReadsOfHandEditedValues) {
  TempDir dir;
  const std::string path = dir.file("edited.conf");
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the store opens it.
  std::ofstream(path) << "[watermark]\n"
                         "a=42\n"
                         "b=4294967295\n"
                         "c=4294967296\n"
                         "d=bold\n"
                         "e= -7 \n"
                         "f=1, 2\n"
                         "g=\n";
  QSettingsProfile store(path);
  // Where a number should be found the default is 0, and where the default should come back it is
  // 3, so the two outcomes cannot be confused.
  EXPECT_EQ(store.ReadInt("watermark", "a", 0), 42);
  EXPECT_EQ(store.ReadInt("watermark", "b", 0), -1) << "an unsigned 32-bit value wraps";
  // 4294967296 is 2 to the power of 32, one more than the largest value that still wraps. Cutting
  // it to 32 bits would give 0 instead of 3.
  EXPECT_EQ(store.ReadInt("watermark", "c", 3), 3) << "beyond 32 bits: the default";
  // Text that is not a number gives the default, as do the empty value of g and a key that is not
  // there.
  EXPECT_EQ(store.ReadInt("watermark", "d", 3), 3);
  // The spaces around the number do not stop it from being read.
  EXPECT_EQ(store.ReadInt("watermark", "e", 0), -7);
  EXPECT_EQ(store.ReadInt("watermark", "g", 3), 3);
  EXPECT_EQ(store.ReadInt("watermark", "missing", 3), 3);
  // QSettings takes an unquoted comma as a list separator, so the store has to put the parts
  // together again.
  EXPECT_EQ(store.ReadString("watermark", "f", ""), "1, 2") << "a comma list reads back as its text";
  EXPECT_EQ(store.ReadString("watermark", "missing", "dflt"), "dflt");
}

TEST(QSettingsProfile, ProgramStoreLivesUnderTheUserConfigFolder) {
  TempDir dir;
  // Set before the store is built, so that its path is worked out from the temporary folder and
  // the user's own settings are left alone. The variable belongs to the whole process and is not
  // put back afterwards.
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1), 0);
  {
    QSettingsProfile store;
    EXPECT_EQ(store.FileName(), (dir.path() / "Halvardsoft" / "Tarnwell.conf").string());
    // Something has to be written for a file to appear at all; Flush then reports whether it was
    // stored.
    store.WriteString("Tip", "FilePos", "x");
    EXPECT_TRUE(store.Flush());
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Halvardsoft" / "Tarnwell.conf"));
}
