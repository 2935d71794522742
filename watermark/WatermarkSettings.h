// WatermarkSettings: what a watermark looks like (a text layer and an image layer), and
// its persistence in the profile section "watermark".
//
// The record starts with the start values below. The Watermark dialog calls
// LoadWatermarkSettings when it opens (it reads only while the face name is empty, that
// is once per process), then ApplyDefaultFont with its own font, and
// SaveWatermarkSettings at OK. Front ends without a dialog call ApplyDefaultFont with
// DefaultWatermarkFont(). The renderer only reads the record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class Profile;

// The anchor edges from which a layer's offset is counted. Stored values other than 0
// and 1 are kept as read.
enum class HorzAlign : int { Left = 0, Right = 1 };
enum class VertAlign : int { Top = 0, Bottom = 1 };

// A logical font record with the Windows fields. lfHeight > 0 is the cell height in
// pixels, < 0 the character height, 0 a default size; lfWeight is 0..1000 (400 normal,
// 700 bold); lfFaceName holds at most 31 bytes and a terminating zero.
struct LOGFONT {
  int32_t lfHeight = 0;
  int32_t lfWidth = 0;
  int32_t lfEscapement = 0;
  int32_t lfOrientation = 0;
  int32_t lfWeight = 0;
  uint8_t lfItalic = 0;
  uint8_t lfUnderline = 0;
  uint8_t lfStrikeOut = 0;
  uint8_t lfCharSet = 0;
  uint8_t lfOutPrecision = 0;
  uint8_t lfClipPrecision = 0;
  uint8_t lfQuality = 0;
  uint8_t lfPitchAndFamily = 0;
  char lfFaceName[32] = {};
};

inline constexpr size_t kFaceNameMax = sizeof(LOGFONT::lfFaceName) - 1;

// The face name as a string.
std::string FaceName(const LOGFONT& font);
// Sets the face name; a longer name is cut to the 31 bytes that fit, never inside a
// UTF-8 character.
void SetFaceName(LOGFONT& font, std::string_view name);

inline constexpr const char* kWatermarkSection = "watermark";

// Where a layer sits. Corner (the default) is the alignment-and-offset placement above; the
// nine anchors put the layer at that spot of the picture, `marginPercent` in from the edges
// it touches (of the picture's width across, of its height up and down).
enum class WatermarkAnchor : int {
  Corner = -1,
  TopLeft = 0,
  Top = 1,
  TopRight = 2,
  Left = 3,
  Center = 4,
  Right = 5,
  BottomLeft = 6,
  Bottom = 7,
  BottomRight = 8,
};

struct WatermarkSettings {
  bool hasText = true;
  VertAlign vertAlign = VertAlign::Top;
  HorzAlign horzAlign = HorzAlign::Left;
  LOGFONT font{};
  uint32_t textColor = 0x00A032FF;   // colour words 0x00BBGGRR
  std::string text = "Copyright";    // lines separated by CR LF
  bool hasBackground = false;
  uint8_t backOpacity = 40;          // see-through percent; see ClampPercent
  uint32_t backColor = 0x0000C800;
  bool hasShadow = true;
  int shadowOffsetX = 1;
  int shadowOffsetY = 1;
  uint32_t shadowColor = 0x00FFFFFF;
  int textPosX = 0;
  int textPosY = 0;
  bool hasImage = false;
  HorzAlign imageHorzAlign = HorzAlign::Left;
  VertAlign imageVertAlign = VertAlign::Bottom;
  std::string imageMark;             // picture file path
  uint8_t imageOpacity = 30;
  int imagePosX = 0;
  int imagePosY = 0;
  // Beside the placement and sizes above (their defaults keep them as they are):
  WatermarkAnchor textAnchor = WatermarkAnchor::Corner;
  WatermarkAnchor imageAnchor = WatermarkAnchor::Corner;
  int marginPercent = 2;     // 0..50, for the anchors
  // A size relative to the output: the text's line height as a percent of the output's
  // height, the mark's width as a percent of the output's width (1..100); 0 keeps the
  // font's own size and the picture's own size. A layer with a relative size is drawn
  // after resizing, at the output's resolution.
  int textSizePercent = 0;
  int imageSizePercent = 0;
  uint8_t textOpacity = 100;  // how solid the text (and its shadow) is, percent; 100: solid
};

// A stored percentage as used: values above 100 count as 100.
inline uint8_t ClampPercent(uint8_t percent) { return percent > 100 ? 100 : percent; }

// Reads the section into the record, every absent key keeping the field's current value,
// but only while the face name is empty; returns whether it read. Italic, underline,
// strike-out and the two percentages take the low 8 bits of their stored integers;
// "font bold" is the weight itself. A face name longer than 31 bytes is cut.
bool LoadWatermarkSettings(WatermarkSettings& settings, const Profile& profile);

// Writes the 33 keys of the section (booleans as 0 or 1); the result of the store's flush.
bool SaveWatermarkSettings(const WatermarkSettings& settings, Profile& profile);

// The font for front ends without a dialog: a sans-serif face of normal weight.
LOGFONT DefaultWatermarkFont();

// The default-font rule: when the face name is empty, the whole font becomes dialogFont
// with lfHeight 22. Returns whether it applied.
bool ApplyDefaultFont(WatermarkSettings& settings, const LOGFONT& dialogFont);
