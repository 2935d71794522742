/*
 * Copies a WatermarkSettings record from and to one section of a Profile, one key per field, and
 * holds the font rules that go with it. Each read passes the field's current value as the
 * fallback, so the record must hold usable values beforehand. The face name doubles as the mark
 * that the record is in use: loading and the default-font rule both test it, so loading has to
 * come first, or a font applied earlier makes it return without reading. The key strings are
 * spelled out in both directions, so a key renamed in one function must be renamed in the other.
 */
#include "watermark/WatermarkSettings.h"

#include <cstring>

#include "profile/Profile.h"

// strnlen stops at the end of the array, so a name that fills all 32 bytes without a terminating
// zero is still read within bounds.
std::string FaceName(const LOGFONT& font) {
  return std::string(font.lfFaceName, strnlen(font.lfFaceName, sizeof font.lfFaceName));
}

void SetFaceName(LOGFONT& font, std::string_view name) {
  size_t n = name.size();
  // name[n] is the first byte left out. With 30 ASCII bytes and one two-byte character, n starts
  // at 31, name[31] is a continuation byte, and n drops to 30, where the whole character is left
  // out.
  if (n > kFaceNameMax) {
    n = kFaceNameMax;
    // Back off to the start of a UTF-8 character: continuation bytes are 10xxxxxx.
    while (n > 0 && (uint8_t(name[n]) & 0xC0) == 0x80) --n;
  }
  // Clearing the whole array supplies the terminating zero, as n is at most 31, and removes the
  // tail of a longer former name. For the same reason name must not point into this font's own
  // array.
  std::memset(font.lfFaceName, 0, sizeof font.lfFaceName);
  std::memcpy(font.lfFaceName, name.data(), n);
}

namespace {

int32_t Int(const Profile& p, const char* key, int32_t current) { return p.ReadInt(kWatermarkSection, key, current); }
bool Flag(const Profile& p, const char* key, bool current) { return Int(p, key, current ? 1 : 0) != 0; }
// The value wraps instead of being limited: a stored 300 becomes 44 and -1 becomes 255.
uint8_t LowByte(const Profile& p, const char* key, uint8_t current) { return uint8_t(Int(p, key, current) & 0xFF); }
template <typename Align>
Align AlignOf(const Profile& p, const char* key, Align current) {
  return Align(Int(p, key, int32_t(current)));
}

}  // namespace

bool LoadWatermarkSettings(WatermarkSettings& s, const Profile& p) {
  if (s.font.lfFaceName[0] != '\0') return false;  // loaded once per process
  s.hasText = Flag(p, "hasText", s.hasText);
  s.horzAlign = AlignOf(p, "horz align", s.horzAlign);
  s.vertAlign = AlignOf(p, "vert align", s.vertAlign);
  // The guard above means the fallback is empty here. Without a stored name the face stays empty,
  // and ApplyDefaultFont then replaces the whole font, including the height and weight read below.
  SetFaceName(s.font, p.ReadString(kWatermarkSection, "font name", FaceName(s.font)));
  s.font.lfHeight = Int(p, "font height", s.font.lfHeight);
  s.font.lfWeight = Int(p, "font bold", s.font.lfWeight);
  s.font.lfItalic = LowByte(p, "font italic", s.font.lfItalic);
  s.font.lfUnderline = LowByte(p, "font underline", s.font.lfUnderline);
  s.font.lfStrikeOut = LowByte(p, "font strikeout", s.font.lfStrikeOut);
  // Colour words pass through the store as signed integers; the casts here and in
  // SaveWatermarkSettings keep all 32 bits.
  s.textColor = uint32_t(Int(p, "text color", int32_t(s.textColor)));
  s.text = p.ReadString(kWatermarkSection, "text", s.text);
  s.hasBackground = Flag(p, "hasBackground", s.hasBackground);
  s.backOpacity = LowByte(p, "opacity", s.backOpacity);
  s.backColor = uint32_t(Int(p, "back color", int32_t(s.backColor)));
  s.hasShadow = Flag(p, "has shadow", s.hasShadow);
  s.shadowOffsetX = Int(p, "shadow offset x", s.shadowOffsetX);
  s.shadowOffsetY = Int(p, "shadow offset y", s.shadowOffsetY);
  s.shadowColor = uint32_t(Int(p, "shadow color", int32_t(s.shadowColor)));
  s.textPosX = Int(p, "text pos x", s.textPosX);
  s.textPosY = Int(p, "text pos y", s.textPosY);
  s.hasImage = Flag(p, "has image", s.hasImage);
  s.imageHorzAlign = AlignOf(p, "image horz align", s.imageHorzAlign);
  s.imageVertAlign = AlignOf(p, "image vert align", s.imageVertAlign);
  s.imageOpacity = LowByte(p, "image opacity", s.imageOpacity);
  s.imagePosX = Int(p, "image pos x", s.imagePosX);
  s.imagePosY = Int(p, "image pos y", s.imagePosY);
  s.imageMark = p.ReadString(kWatermarkSection, "image mark", s.imageMark);
  // An anchor outside -1..8 is ignored rather than limited: a stored 9 leaves the current anchor
  // in place.
  auto anchor = [&p](const char* key, WatermarkAnchor current) {
    const int32_t v = Int(p, key, int32_t(current));
    return v >= -1 && v <= 8 ? WatermarkAnchor(v) : current;
  };
  // Out-of-range values are refused, unlike in LowByte: 300 under "text opacity" keeps the current
  // opacity, while under "opacity" it would become 44.
  auto percent = [&p](const char* key, int current, int most) {
    const int32_t v = Int(p, key, current);
    return v >= 0 && v <= most ? int(v) : current;
  };
  s.textAnchor = anchor("text anchor", s.textAnchor);
  s.imageAnchor = anchor("image anchor", s.imageAnchor);
  s.marginPercent = percent("margin percent", s.marginPercent, 50);
  s.textSizePercent = percent("text size percent", s.textSizePercent, 100);
  s.imageSizePercent = percent("image size percent", s.imageSizePercent, 100);
  s.textOpacity = uint8_t(percent("text opacity", s.textOpacity, 100));
  return true;
}

bool SaveWatermarkSettings(const WatermarkSettings& s, Profile& p) {
  auto put = [&p](const char* key, int32_t value) { p.WriteInt(kWatermarkSection, key, value); };
  put("hasText", s.hasText ? 1 : 0);
  put("horz align", int32_t(s.horzAlign));
  put("vert align", int32_t(s.vertAlign));
  p.WriteString(kWatermarkSection, "font name", FaceName(s.font));
  put("font height", s.font.lfHeight);
  put("font bold", s.font.lfWeight);
  put("font italic", s.font.lfItalic);
  put("font underline", s.font.lfUnderline);
  put("font strikeout", s.font.lfStrikeOut);
  put("text color", int32_t(s.textColor));
  p.WriteString(kWatermarkSection, "text", s.text);
  put("hasBackground", s.hasBackground ? 1 : 0);
  put("opacity", s.backOpacity);
  put("back color", int32_t(s.backColor));
  put("has shadow", s.hasShadow ? 1 : 0);
  put("shadow offset x", s.shadowOffsetX);
  put("shadow offset y", s.shadowOffsetY);
  put("shadow color", int32_t(s.shadowColor));
  put("text pos x", s.textPosX);
  put("text pos y", s.textPosY);
  put("has image", s.hasImage ? 1 : 0);
  put("image horz align", int32_t(s.imageHorzAlign));
  put("image vert align", int32_t(s.imageVertAlign));
  put("image opacity", s.imageOpacity);
  put("image pos x", s.imagePosX);
  put("image pos y", s.imagePosY);
  p.WriteString(kWatermarkSection, "image mark", s.imageMark);
  put("text anchor", int32_t(s.textAnchor));
  put("image anchor", int32_t(s.imageAnchor));
  put("margin percent", s.marginPercent);
  put("text size percent", s.textSizePercent);
  put("image size percent", s.imageSizePercent);
  put("text opacity", s.textOpacity);
  return p.Flush();
}

LOGFONT DefaultWatermarkFont() {
  LOGFONT font;
  font.lfHeight = 22;
  font.lfWeight = 400;
  SetFaceName(font, "sans-serif");  // the generic family every font matcher knows
  return font;
}

bool ApplyDefaultFont(WatermarkSettings& s, const LOGFONT& dialogFont) {
  if (s.font.lfFaceName[0] != '\0') return false;
  s.font = dialogFont;
  // The caller's font gives everything but the height, so its own size never reaches the record.
  s.font.lfHeight = 22;
  return true;
}
