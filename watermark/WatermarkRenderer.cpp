#include "watermark/WatermarkRenderer.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "formats/ImageFormats.h"
#include "kit/KitImage.h"
#include "watermark/TextRenderer.h"

namespace watermark {

namespace {

FontRequest RequestFor(const LOGFONT& f) {
  FontRequest r;
  r.faceName = FaceName(f);
  r.height = f.lfHeight;
  r.weight = f.lfWeight;
  r.italic = f.lfItalic != 0;
  r.underline = f.lfUnderline != 0;
  r.strikeOut = f.lfStrikeOut != 0;
  return r;
}

std::unique_ptr<TextFont> MakeFont(const LOGFONT& f) {
  std::unique_ptr<TextFont> font = TextFont::Create(RequestFor(f));
  if (!font) font = TextFont::Create(FontRequest{});  // the default interface font serves
  return font;
}

// At most CxTextInfo::kMaxText bytes, never cutting a UTF-8 character.
std::string CutText(const std::string& text) {
  if (text.size() <= CxTextInfo::kMaxText) return text;
  size_t n = CxTextInfo::kMaxText;
  while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

int DrawWithFont(CKitImage& image, const TextFont* font, long x, long y, const CxTextInfo& info) {
  if (!image.IsValid()) return -1;
  if (!font) return 1;
  const std::string text = CutText(info.text);
  const TextExtent e = font->MeasureText(text);
  int width = e.width;
  const int height = e.height;
  const int lines = 1 + int(std::count(text.begin(), text.end(), '\r'));
  if (info.font.lfItalic) width += height / 2 / lines;
  if (width <= 0 || height <= 0) return 1;
  const int align = info.align == 0 || info.align == 2 ? info.align : 1;
  const Coverage cov = font->RasterizeText(text, width, height, align);
  long x0 = align == 2 ? x - width : align == 1 ? x - width / 2 : x;
  if (x0 < 0) x0 = 0;
  const RGBQuad colour = RGBQuadFromColorRef(info.fcolor);
  const long W = long(image.GetWidth()), H = long(image.GetHeight());
  for (int k = 0; k < height; ++k) {
    const long py = y - k;
    if (py < 0 || py >= H) continue;
    const int row = height - 1 - k;  // rows counted from the bottom
    for (int i = 0; i < width; ++i) {
      const long px = x0 + i;
      if (px >= W) break;
      if (cov.at(i, row)) image.SetPixelColor(px, py, colour);
    }
  }
  return 1;
}

// Where the Right and Bottom anchors of the layers sit.
struct Anchors {
  long markRight, markBottom;  // the mark's anchor: x = markRight - mW - posX
  long textRight, textBottom;  // the text's anchor: x = textRight - posX
};

int StampLayers(CKitImage* image, const WatermarkSettings& s, const Anchors& a) {
  if (!image || !image->IsValid()) return 1;

  if (s.hasImage && !s.imageMark.empty()) {
    CKitImage mark;
    if (mark.Load(s.imageMark, ImageTypeFromPath(s.imageMark))) {
      const long mW = long(mark.GetWidth()), mH = long(mark.GetHeight());
      const long mx = s.imageHorzAlign == HorzAlign::Left ? s.imagePosX : a.markRight - mW - s.imagePosX;
      const long my = s.imageVertAlign == VertAlign::Top ? s.imagePosY : a.markBottom - mH - s.imagePosY;
      Combine(*image, &mark, mx, my, BlendWeight(ClampPercent(s.imageOpacity)));
    }
  }
  if (s.text.empty() || !s.hasText) return 0;

  const std::unique_ptr<TextFont> font = MakeFont(s.font);
  if (!font) return 0;
  const std::string text = CutText(s.text);
  // Measured as a label shows it: "&" marks the next character and takes no room.
  const TextExtent m = font->MeasureText(StripPrefixMarkers(text));
  const long Wm = m.width, Hm = m.height, E = font->ExternalLeading();
  const bool left = s.horzAlign == HorzAlign::Left;
  const long tx = left ? s.textPosX : a.textRight - s.textPosX;
  const long ty = s.vertAlign == VertAlign::Top ? Hm + s.textPosY : a.textBottom - s.textPosY;
  const long sx = tx + s.shadowOffsetX, sy = ty + s.shadowOffsetY;

  CxTextInfo info;
  info.text = text;
  info.font = s.font;
  info.align = s.horzAlign == HorzAlign::Right ? 2 : 0;

  if (s.hasBackground) {
    // The vertical shadow offset widens the box both ways.
    const long margin = std::labs(long(s.shadowOffsetY)) + E;
    CKitImage box;
    if (Wm + margin >= 1 && Hm + margin >= 1 && box.Create(uint32_t(Wm + margin), uint32_t(Hm + margin), 24)) {
      const RGBQuad c = RGBQuadFromColorRef(s.backColor);
      for (uint32_t y = 0; y < box.GetHeight(); ++y) {
        uint8_t* row = box.GetRow(y);
        for (uint32_t x = 0; x < box.GetWidth(); ++x) {
          row[x * 3] = c.b;
          row[x * 3 + 1] = c.g;
          row[x * 3 + 2] = c.r;
        }
      }
      const long bx = left ? tx : tx - Wm;
      Combine(*image, &box, bx, ty - Hm, BlendWeight(ClampPercent(s.backOpacity)));
    }
  }
  if (s.hasShadow) {
    info.fcolor = s.shadowColor;
    DrawWithFont(*image, font.get(), sx, sy, info);
  }
  info.fcolor = s.textColor;
  DrawWithFont(*image, font.get(), tx, ty, info);
  return 0;
}

}  // namespace

int BlendWeight(int percent) {
  const int p = std::clamp(percent, 0, 100);
  return 255 * (100 - p) / 100;
}

bool Combine(CKitImage& image, const CKitImage* overlay, long px, long py, int weight, CKitImage* destination) {
  if (!overlay || !overlay->IsValid() || !image.IsValid()) return false;
  const int a = std::clamp(weight, 0, 255);
  const long W = long(image.GetWidth()), H = long(image.GetHeight());
  const long cw = std::min(W, long(overlay->GetWidth())), ch = std::min(H, long(overlay->GetHeight()));
  bool hasTrans = false;
  RGBQuad trans{};
  if (overlay->GetBpp() <= 8 && overlay->GetTransIndex() >= 0) {
    hasTrans = true;
    trans = overlay->GetPaletteColor(uint32_t(overlay->GetTransIndex()));
  } else if (overlay->GetBpp() == 24 && overlay->HasTransColor()) {
    hasTrans = true;
    trans = overlay->GetTransColor();
  }

  CKitImage out;
  if (!out.Create(uint32_t(W), uint32_t(H), 24)) return false;
  out.SetFrame(image.GetFrame());
  out.SetNumFrames(image.GetNumFrames());
  out.SetType(image.GetType());
  for (long y = 0; y < H; ++y) {
    uint8_t* dst = out.GetRow(uint32_t(y));
    if (image.GetBpp() == 24) {
      std::copy_n(image.GetRow(uint32_t(y)), size_t(W) * 3, dst);
    } else {
      for (long x = 0; x < W; ++x) {
        const RGBQuad c = image.GetPixelColor(x, y, false);
        dst[x * 3] = c.b;
        dst[x * 3 + 1] = c.g;
        dst[x * 3 + 2] = c.r;
      }
    }
    const long v = y - py;
    if (v < 0 || v >= ch) continue;
    const long x0 = std::max(0L, px), x1 = std::min(W, px + cw);
    for (long x = x0; x < x1; ++x) {
      const RGBQuad s = overlay->GetPixelColor(x - px, v, false);
      if (hasTrans && s.r == trans.r && s.g == trans.g && s.b == trans.b) continue;
      uint8_t* d = dst + x * 3;
      d[0] = uint8_t((d[0] * (255 - a) + s.b * a) / 255);
      d[1] = uint8_t((d[1] * (255 - a) + s.g * a) / 255);
      d[2] = uint8_t((d[2] * (255 - a) + s.r * a) / 255);
    }
  }
  (destination ? *destination : image).Transfer(out);
  return true;
}

int DrawStringEx(CKitImage& image, long x, long y, const CxTextInfo& info, bool /*setAlpha*/) {
  if (!image.IsValid()) return -1;
  const std::unique_ptr<TextFont> font = MakeFont(info.font);
  return DrawWithFont(image, font.get(), x, y, info);
}

int StampWatermark(CKitImage* image, const WatermarkSettings& settings) {
  if (!image || !image->IsValid()) return 1;
  const long W = long(image->GetWidth()), H = long(image->GetHeight());
  return StampLayers(image, settings, Anchors{W - 1, H - 1, W - 1, H - 1});
}

int StampWatermarkPreview(CKitImage* canvas, const WatermarkSettings& settings, int areaWidth, int areaHeight) {
  if (!canvas || !canvas->IsValid()) return 1;
  const long cW = long(canvas->GetWidth()), cH = long(canvas->GetHeight());
  return StampLayers(canvas, settings, Anchors{cW, cH, areaWidth, areaHeight});
}

}  // namespace watermark
