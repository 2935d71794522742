// Conversion and watermark settings against the in-memory store: start values, read
// rules, and the exact keys and value types each save writes.
#include <gtest/gtest.h>

#include "conversion/ConversionSettings.h"
#include "formats/PathStyle.h"
#include "profile/Profile.h"
#include "watermark/WatermarkSettings.h"

namespace {

using Kind = std::string_view;  // "int" or "string"

// One expected profile entry. The kind is only ever compared with "int", so a row with any other
// text passes as long as the stored value is not an int32_t.
struct KeyType {
  const char* key;
  Kind kind;
};

// The order of the rows counts: ExpectKeys matches them by index against what Keys returns. A key
// added to SaveSettings needs a row at the same position here, or the count check fails first.
const KeyType kConversionKeys[] = {
    {"Format", "int"},        {"Is Thumb", "int"},          {"Width", "int"},  {"Height", "int"},
    {"Directory", "string"},  {"Back Color", "int"},        {"File Name Option", "int"},
    {"Prefix", "string"},     {"Number", "int"},            {"Is back color", "int"},
    {"By Width", "int"},      {"By Height", "int"},         {"Quality", "int"},
    {"Quality TIFF", "int"},  {"Quality WebP", "int"},      {"Quality AVIF", "int"},
    {"Quality HEIC", "int"},  {"Quality JPEG XL", "int"},   {"Lossless", "int"},
    {"TIFF Compression", "int"}, {"Metadata", "int"},       {"First Frame", "int"},
    {"JPEG Subsampling", "int"}, {"Dither", "int"},         {"Resize Rule", "int"},
    {"Percent", "int"},       {"On Exists", "int"},         {"Keep Dates", "int"},
    {"Keep Tree", "int"},      {"Pattern", "string"},       {"Max Bytes", "int"},
};

// Spelling is compared exactly, and the keys do not follow one style: "hasText" stands beside "has
// shadow" and "has image". Evening them out on one side only would make the index-by-index
// comparison fail.
const KeyType kWatermarkKeys[] = {
    {"hasText", "int"},          {"horz align", "int"},       {"vert align", "int"},
    {"font name", "string"},     {"font height", "int"},      {"font bold", "int"},
    {"font italic", "int"},      {"font underline", "int"},   {"font strikeout", "int"},
    {"text color", "int"},       {"text", "string"},          {"hasBackground", "int"},
    {"opacity", "int"},          {"back color", "int"},       {"has shadow", "int"},
    {"shadow offset x", "int"},  {"shadow offset y", "int"},  {"shadow color", "int"},
    {"text pos x", "int"},       {"text pos y", "int"},       {"has image", "int"},
    {"image horz align", "int"}, {"image vert align", "int"}, {"image opacity", "int"},
    {"image pos x", "int"},      {"image pos y", "int"},      {"image mark", "string"},
    {"text anchor", "int"},      {"image anchor", "int"},     {"margin percent", "int"},
    {"text size percent", "int"}, {"image size percent", "int"}, {"text opacity", "int"},
};

// N is deduced from the table, so the expected count follows its rows. An ASSERT that fails in
// here returns from this helper only; the test that called it goes on with its own checks.
template <size_t N>
void ExpectKeys(const MemoryProfile& p, const char* section, const KeyType (&expected)[N]) {
  const std::vector<std::string> keys = p.Keys(section);
  // Equal counts are what make keys[i] valid for each i below N in the loop, so this has to stop
  // the helper and not just report.
  ASSERT_EQ(keys.size(), N) << section;
  for (size_t i = 0; i < N; ++i) {
    EXPECT_EQ(keys[i], expected[i].key) << section << " key " << i;
    const auto value = p.Find(section, expected[i].key);
    // The next line dereferences the value, so a key that can't be found must end the helper here.
    ASSERT_TRUE(value) << expected[i].key;
    // Two truth values are compared, so it fails both when an "int" row holds something else and
    // when a "string" row holds an integer.
    EXPECT_EQ(std::holds_alternative<int32_t>(*value), expected[i].kind == "int") << expected[i].key;
  }
}

}  // namespace

// The values come from the struct's own initial state or from the fallbacks LoadSettings uses for
// absent keys. The test sees only the result of both together.
TEST(ConversionSettings, EmptyProfileGivesTheStartValues) {
  MemoryProfile p;
  ConversionSettings s;
  LoadSettings(s, p);
  EXPECT_EQ(s.formatIndex, 0);
  // The profile keeps the format as a row index, so the order of the format table is part of the
  // stored data. Moving the first row would change what a saved 0 means.
  EXPECT_EQ(TargetFormatAt(s.formatIndex).extension, ".bmp");
  EXPECT_FALSE(s.resize);
  EXPECT_EQ(s.width, 120);
  EXPECT_EQ(s.height, 120);
  EXPECT_EQ(s.directory, HomeFolder() + "/ConvImages");
  EXPECT_EQ(s.backColor, 0u);
  EXPECT_FALSE(s.useBackColor);
  EXPECT_TRUE(s.keepByWidth) << "width-driven aspect";
  EXPECT_FALSE(s.keepByHeight);
  EXPECT_EQ(s.namingMode, NamingMode::OriginalTitle);
  EXPECT_EQ(s.prefix, "NewImage");
  EXPECT_EQ(s.digits, 4);
  // The example name ends in .jpg although format 0 is .bmp, since the call is given only the
  // prefix and the digit count. Four digits pad the first number, 1, to 0001.
  EXPECT_EQ(ExampleOutputName(s.prefix, s.digits), "NewImage0001.jpg");
  EXPECT_TRUE(p.Keys(kConversionSection).empty()) << "loading writes nothing";
}

// Saves the same struct twice into one profile: first to check the key layout and a few encodings,
// then with qualities set, to check that they land under separate keys and come back in a fresh
// struct.
TEST(ConversionSettings, SaveWritesEveryKeyWithItsType) {
  MemoryProfile p;
  ConversionSettings s;
  s.resize = true;
  // The three colour bytes all differ, so a save that swapped or dropped one of them would show in
  // the value read back.
  s.backColor = 0x00123456;
  s.namingMode = NamingMode::Sequence;
  EXPECT_TRUE(SaveSettings(s, p));
  ExpectKeys(p, kConversionSection, kConversionKeys);
  EXPECT_EQ(p.ReadInt(kConversionSection, "Is Thumb", -1), 1);
  // This struct never went through LoadSettings, and By Width is saved as 0, whereas loading an
  // empty profile gives true. A new struct and a loaded one are therefore not interchangeable.
  EXPECT_EQ(p.ReadInt(kConversionSection, "By Width", -1), 0);
  EXPECT_EQ(p.ReadInt(kConversionSection, "File Name Option", -1), 2);
  EXPECT_EQ(p.ReadInt(kConversionSection, "Back Color", -1), 0x00123456);
  // Each format's quality under its own key, and back.
  SetQuality(s, kTypeWebp, 70);
  SetQuality(s, kTypeJpeg, 85);
  s.subsampling = 444;
  s.dither = true;
  EXPECT_TRUE(SaveSettings(s, p));
  EXPECT_EQ(p.ReadInt(kConversionSection, "Quality WebP", -1), 70);
  EXPECT_EQ(p.ReadInt(kConversionSection, "Quality", -1), 85);
  // HEIC's quality was never set, and 0 is how that is stored. StoredQuality hands the 0 back as
  // it is, while QualityFor puts the format's default in its place, as the JPEG XL row in
  // ReadRules shows.
  EXPECT_EQ(p.ReadInt(kConversionSection, "Quality HEIC", -1), 0);
  ConversionSettings back;
  LoadSettings(back, p);
  EXPECT_EQ(QualityFor(back, kTypeWebp), 70);
  EXPECT_EQ(QualityFor(back, kTypeJpeg), 85);
  EXPECT_EQ(StoredQuality(back, kTypeHeic), 0);
  EXPECT_EQ(back.subsampling, 444);
  EXPECT_TRUE(back.dither);
}

// Each row stores one integer under one key, with every other key absent, and checks what
// LoadSettings makes of it. Rows with the same key sit on both sides of a limit: Format 15 is kept
// and 16 becomes 0, Quality 75 is kept and 101 becomes 0.
TEST(ConversionSettings, ReadRules) {
  struct Case {
    const char* key;
    int32_t stored;
    // A plain function pointer is enough because the lambdas capture nothing; a check that needs
    // outside state would not convert to it.
    void (*check)(const ConversionSettings&);
  } cases[] = {
      {"File Name Option", 0, [](const ConversionSettings& s) { EXPECT_EQ(s.namingMode, NamingMode::OriginalTitle); }},
      {"File Name Option", 1, [](const ConversionSettings& s) { EXPECT_EQ(s.namingMode, NamingMode::OriginalName); }},
      {"File Name Option", 3, [](const ConversionSettings& s) { EXPECT_EQ(s.namingMode, NamingMode::Pattern); }},
      {"File Name Option", 7, [](const ConversionSettings& s) { EXPECT_EQ(s.namingMode, NamingMode::Sequence); }},
      {"File Name Option", -1, [](const ConversionSettings& s) { EXPECT_EQ(s.namingMode, NamingMode::Sequence); }},
      {"Format", 11, [](const ConversionSettings& s) { EXPECT_EQ(s.formatIndex, 11); }},
      {"Quality", 75, [](const ConversionSettings& s) { EXPECT_EQ(s.quality, 75); }},
      {"Quality", 101, [](const ConversionSettings& s) { EXPECT_EQ(s.quality, 0) << "the kit's default"; }},
      {"TIFF Compression", 8, [](const ConversionSettings& s) { EXPECT_EQ(s.tiffCompression, kTiffDeflate); }},
      {"TIFF Compression", 7, [](const ConversionSettings& s) { EXPECT_EQ(s.tiffCompression, 0u) << "not offered"; }},
      {"Metadata", 1, [](const ConversionSettings& s) { EXPECT_EQ(s.metadata, conversion::MetadataPolicy::NoGps); }},
      {"Metadata", 9, [](const ConversionSettings& s) { EXPECT_EQ(s.metadata, conversion::MetadataPolicy::Keep); }},
      {"First Frame", 1, [](const ConversionSettings& s) { EXPECT_TRUE(s.firstFrame); }},
      {"Quality WebP", 60, [](const ConversionSettings& s) {
         // A WebP quality of 60 must not leak into JPEG: the JPEG field stays 0, and QualityFor
         // turns that 0 into 90.
         EXPECT_EQ(StoredQuality(s, kTypeWebp), 60);
         EXPECT_EQ(s.quality, 0) << "JPEG's stays its own";
         EXPECT_EQ(QualityFor(s, kTypeJpeg), 90);
       }},
      {"Quality JPEG XL", 0, [](const ConversionSettings& s) {
         // Row 5 of kFormatQualities has to be the JPEG XL one for this to hold, so reordering
         // that table means changing the index here.
         EXPECT_EQ(QualityFor(s, kTypeJxl), kFormatQualities[5].byDefault);
         EXPECT_EQ(QualityFor(s, kTypePng), 0) << "no quality to have";
       }},
      {"Quality AVIF", 101, [](const ConversionSettings& s) { EXPECT_EQ(StoredQuality(s, kTypeAvif), 0); }},
      {"JPEG Subsampling", 422, [](const ConversionSettings& s) { EXPECT_EQ(s.subsampling, 422); }},
      {"JPEG Subsampling", 421, [](const ConversionSettings& s) { EXPECT_EQ(s.subsampling, 0) << "not offered"; }},
      {"Dither", 1, [](const ConversionSettings& s) { EXPECT_TRUE(s.dither); }},
      {"Format", 15, [](const ConversionSettings& s) { EXPECT_EQ(s.formatIndex, 15); }},  // JPEG XL, the last row
      {"Format", 16, [](const ConversionSettings& s) { EXPECT_EQ(s.formatIndex, 0); }},
      {"Format", -3, [](const ConversionSettings& s) { EXPECT_EQ(s.formatIndex, 0); }},
      {"Number", 0, [](const ConversionSettings& s) { EXPECT_EQ(s.digits, 0) << "shown as stored"; }},
      {"Width", 40000, [](const ConversionSettings& s) { EXPECT_EQ(s.width, 40000) << "not validated on read"; }},
      {"By Width", 0, [](const ConversionSettings& s) {
         // By Height is absent from this profile. Turning one side off does not turn the other on,
         // so both can be false at once.
         EXPECT_FALSE(s.keepByWidth);
         EXPECT_FALSE(s.keepByHeight);
       }},
      {"Is back color", 5, [](const ConversionSettings& s) { EXPECT_TRUE(s.useBackColor); }},
      {"On Exists", 2, [](const ConversionSettings& s) { EXPECT_EQ(s.onExists, conversion::OnExists::Rename); }},
      {"On Exists", 3, [](const ConversionSettings& s) { EXPECT_EQ(s.onExists, conversion::OnExists::Overwrite); }},
      {"Resize Rule", 2, [](const ConversionSettings& s) { EXPECT_EQ(s.resizeRule, ResizeRule::Percent); }},
      {"Resize Rule", 4, [](const ConversionSettings& s) { EXPECT_EQ(s.resizeRule, ResizeRule::KeepSide); }},
      {"Percent", 0, [](const ConversionSettings& s) { EXPECT_EQ(s.percent, 1); }},
      {"Keep Dates", 1, [](const ConversionSettings& s) { EXPECT_TRUE(s.keepDates); }},
      {"Max Bytes", 204800, [](const ConversionSettings& s) { EXPECT_EQ(s.maxBytes, 204800u); }},
      {"Max Bytes", -1, [](const ConversionSettings& s) { EXPECT_EQ(s.maxBytes, 0u); }},
  };
  for (const auto& c : cases) {
    // Profile and settings are new for each row. Several rows write the same key, and LoadSettings
    // can keep values already in the struct, so a shared pair would let one row affect the next.
    MemoryProfile p;
    p.WriteInt(kConversionSection, c.key, c.stored);
    ConversionSettings s;
    LoadSettings(s, p);
    // A failure inside a lambda is reported at the lambda's own line; the trace adds the key and
    // stored number. It must be set before the check runs and lasts until the end of this pass.
    SCOPED_TRACE(std::string(c.key) + " = " + std::to_string(c.stored));
    c.check(s);
  }
}

// Loading and saving does not always give back the same number: 7 is read as Sequence, and
// Sequence is written as 2, so a save replaces the odd value.
TEST(ConversionSettings, SequenceReadFromAnOddValueIsSavedAsTwo) {
  MemoryProfile p;
  p.WriteInt(kConversionSection, "File Name Option", 7);
  ConversionSettings s;
  LoadSettings(s, p);
  SaveSettings(s, p);
  EXPECT_EQ(p.ReadInt(kConversionSection, "File Name Option", -1), 2);
}

// When these keys are absent, the values already in the struct serve as the fallback. Loading over
// a filled struct therefore keeps them instead of resetting them to "NewImage" and 4 digits. The
// digit count is an integer key but follows the same rule.
TEST(ConversionSettings, AbsentStringKeysKeepTheCurrentValue) {
  MemoryProfile p;
  ConversionSettings s;
  s.directory = "/srv/out";
  s.prefix = "Scan";
  s.digits = 6;
  LoadSettings(s, p);
  EXPECT_EQ(s.directory, "/srv/out");
  EXPECT_EQ(s.prefix, "Scan");
  EXPECT_EQ(s.digits, 6);
}

TEST(ConversionSettings, FrameExtractionPersistsItsNaming) {
  MemoryProfile p;
  ConversionSettings s;
  LoadSettings(s, p);
  // The prefix is built from the file's title without folder or extension, so "/anim/walk.gif"
  // gives "walk_frame_". It goes into the ordinary prefix and naming fields, which is why the
  // later save carries it into the next session.
  PrepareFrameExtraction(s, "/anim/walk.gif");
  EXPECT_EQ(s.mode, ConvertDlgMode::ExtractFrames);
  SaveSettings(s, p);

  ConversionSettings next;
  LoadSettings(next, p);
  EXPECT_EQ(next.namingMode, NamingMode::Sequence);
  EXPECT_EQ(next.prefix, "walk_frame_");
  EXPECT_EQ(next.mode, ConvertDlgMode::Convert) << "the mode is never stored";
}

// The font's face name acts as a gate. While it is empty, LoadWatermarkSettings and
// ApplyDefaultFont do their work and return true; once it is set, both return false and leave the
// settings alone. So the load has to come before the default font.
TEST(WatermarkSettings, EmptyProfileThenDefaultFont) {
  MemoryProfile p;
  WatermarkSettings w;
  EXPECT_TRUE(LoadWatermarkSettings(w, p));
  EXPECT_TRUE(w.hasText);
  EXPECT_EQ(w.text, "Copyright");
  EXPECT_EQ(w.textColor, 0x00A032FFu);
  EXPECT_TRUE(w.hasShadow);
  EXPECT_EQ(w.shadowOffsetX, 1);
  EXPECT_EQ(w.shadowOffsetY, 1);
  EXPECT_EQ(w.shadowColor, 0x00FFFFFFu);
  EXPECT_EQ(w.horzAlign, HorzAlign::Left);
  EXPECT_EQ(w.vertAlign, VertAlign::Top);
  EXPECT_FALSE(w.hasBackground);
  EXPECT_EQ(w.backOpacity, 40);
  EXPECT_EQ(w.backColor, 0x0000C800u);
  EXPECT_FALSE(w.hasImage);
  EXPECT_EQ(w.imageVertAlign, VertAlign::Bottom) << "an absent key anchors the mark at the bottom";
  EXPECT_EQ(w.imageOpacity, 30);
  EXPECT_EQ(FaceName(w.font), "");

  LOGFONT dialogFont;
  SetFaceName(dialogFont, "DejaVu Sans");
  // The dialog font's height is not taken over as it stands: -11 goes in and 22 comes out, while
  // the face name and character set arrive unchanged.
  dialogFont.lfHeight = -11;
  dialogFont.lfWeight = 400;
  dialogFont.lfCharSet = 1;
  EXPECT_TRUE(ApplyDefaultFont(w, dialogFont));
  EXPECT_EQ(FaceName(w.font), "DejaVu Sans");
  EXPECT_EQ(w.font.lfHeight, 22);
  EXPECT_EQ(w.font.lfCharSet, 1);

  // A face name stops later loads and the rule alike.
  p.WriteString(kWatermarkSection, "text", "Other");
  EXPECT_FALSE(LoadWatermarkSettings(w, p));
  // "Other" is in the profile by now, so the unchanged text shows that the refused load did not
  // apply it.
  EXPECT_EQ(w.text, "Copyright");
  EXPECT_FALSE(ApplyDefaultFont(w, DefaultWatermarkFont()));

  WatermarkSettings headless;
  EXPECT_TRUE(ApplyDefaultFont(headless, DefaultWatermarkFont()));
  // An empty face name here would leave the gate open, and a later load could then overwrite the
  // settings.
  EXPECT_FALSE(FaceName(headless.font).empty());
  EXPECT_EQ(headless.font.lfHeight, 22);
}

TEST(WatermarkSettings, SaveWritesEveryKeyWithItsType) {
  MemoryProfile p;
  WatermarkSettings w;
  // Only the font is filled in. The settings are never loaded, so the other values saved below are
  // the ones the struct starts with.
  ApplyDefaultFont(w, DefaultWatermarkFont());
  w.font.lfWeight = 700;
  EXPECT_TRUE(SaveWatermarkSettings(w, p));
  ExpectKeys(p, kWatermarkSection, kWatermarkKeys);
  EXPECT_EQ(p.ReadInt(kWatermarkSection, "font bold", 0), 700) << "the weight itself, not a flag";
  EXPECT_EQ(p.ReadInt(kWatermarkSection, "hasText", -1), 1);
  EXPECT_EQ(p.ReadInt(kWatermarkSection, "image vert align", -1), 1);
}

// Most numbers here are too large or odd for their fields, to show which are cut to a byte, which
// are kept whole and which are limited only later. The keys don't influence one another, so one
// profile serves for all.
TEST(WatermarkSettings, ReadRules) {
  MemoryProfile p;
  // The three font flags keep just the low byte: 257 is 0x101 and gives 1, 0x1FF gives 0xFF, and
  // -256 ends in 00 and gives 0, though it is not zero as stored.
  p.WriteInt(kWatermarkSection, "font italic", 257);
  p.WriteInt(kWatermarkSection, "font underline", 0x1FF);
  p.WriteInt(kWatermarkSection, "font strikeout", -256);
  // The weight is not cut to a byte as the flags are: the low byte of 400 would be 144.
  p.WriteInt(kWatermarkSection, "font bold", 400);
  // 300 is 0x12C, and its low byte 0x2C is 44. The cut comes before any limit to 100, so the
  // result is 44 and not 100. The 150 below fits in a byte, and ClampPercent brings it down to
  // 100.
  p.WriteInt(kWatermarkSection, "opacity", 300);
  p.WriteInt(kWatermarkSection, "image opacity", 150);
  p.WriteInt(kWatermarkSection, "horz align", 5);
  p.WriteInt(kWatermarkSection, "text pos x", -31073);
  p.WriteInt(kWatermarkSection, "has image", 2);
  p.WriteString(kWatermarkSection, "font name", std::string(40, 'F'));
  WatermarkSettings w;
  w.font.lfWidth = 9;  // not stored: kept
  // Setting lfWidth beforehand does not block the load, since only a face name does. The checks
  // below would mean nothing after a refused load, hence the ASSERT.
  ASSERT_TRUE(LoadWatermarkSettings(w, p));
  EXPECT_EQ(w.font.lfItalic, 1);
  EXPECT_EQ(w.font.lfUnderline, 0xFF);
  EXPECT_EQ(w.font.lfStrikeOut, 0);
  EXPECT_EQ(w.font.lfWeight, 400);
  EXPECT_EQ(w.font.lfWidth, 9);
  EXPECT_EQ(w.backOpacity, 44);
  EXPECT_EQ(ClampPercent(w.imageOpacity), 100) << "percentages above 100 count as 100";
  EXPECT_EQ(ClampPercent(w.backOpacity), 44);
  EXPECT_EQ(int(w.horzAlign), 5) << "kept as read";
  EXPECT_EQ(w.textPosX, -31073);
  EXPECT_TRUE(w.hasImage);
  // A LOGFONT face name has room for 32 bytes with its terminating zero, so 31 of the 40 letters
  // remain.
  EXPECT_EQ(FaceName(w.font), std::string(31, 'F'));
}

// The limit is 31 bytes, and é takes two in UTF-8. After 30 letters only its first byte would fit,
// so the whole character is dropped and the "b" behind it does not move up. After 29 letters it
// ends exactly at byte 31 and stays.
TEST(LOGFONT, LongFaceNamesAreCutOnACharacterBoundary) {
  LOGFONT f;
  SetFaceName(f, std::string(30, 'a') + "\xC3\xA9" + "b");  // the é straddles byte 31
  EXPECT_EQ(FaceName(f), std::string(30, 'a'));
  SetFaceName(f, std::string(29, 'a') + "\xC3\xA9");  // fits exactly
  EXPECT_EQ(FaceName(f), std::string(29, 'a') + "\xC3\xA9");
  // The same struct is used again while it holds a full-length name, so bytes left over behind the
  // shorter one would show.
  SetFaceName(f, "Short");
  EXPECT_EQ(FaceName(f), "Short") << "no rest of the longer name";
}
