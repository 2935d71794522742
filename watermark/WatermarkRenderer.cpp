#include "watermark/WatermarkRenderer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>

#include "formats/ImageFormats.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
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

// May still return null, when the default request finds no font either, so callers test the
// result.
std::unique_ptr<TextFont> MakeFont(const LOGFONT& f) {
  std::unique_ptr<TextFont> font = TextFont::Create(RequestFor(f));
  if (!font) font = TextFont::Create(FontRequest{});  // the default interface font serves
  return font;
}

// At most CxTextInfo::kMaxText bytes, never cutting a UTF-8 character.
std::string CutText(const std::string& text) {
  if (text.size() <= CxTextInfo::kMaxText) return text;
  // Byte n is the first one dropped. While it is a continuation byte the cut moves back: a
  // three-byte character starting at kMaxText - 1 is left out whole.
  size_t n = CxTextInfo::kMaxText;
  while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

using TextBlock = PreparedWatermark::TextBlock;

// What DrawStringEx draws: the cut text measured without prefix processing, widened for
// italics by Ht / 2 / L (L = 1 + the number of CRs).
TextBlock LayOut(const TextFont& font, const CxTextInfo& info) {
  TextBlock b;
  b.text = CutText(info.text);
  const TextExtent e = font.MeasureText(b.text);
  b.width = e.width;
  b.height = e.height;
  const int lines = 1 + int(std::count(b.text.begin(), b.text.end(), '\r'));
  // With a height of 60 and two CRs, lines is 3 and the block grows by 60 / 2 / 3 = 10 pixels.
  if (info.font.lfItalic) b.width += b.height / 2 / lines;
  // Folds other values into 1, so Place and RasterizeText agree on what centred means.
  b.align = info.align == 0 || info.align == 2 ? info.align : 1;
  return b;
}

// The block's bitmap spans columns x0 .. x0 + width - 1 and rows y - height + 1 .. y of
// the image; only the window inside the image is rasterised, so the coverage never
// exceeds the image.
struct Placement {
  long left = 0, top = 0;  // image position of the window's top-left pixel
  CoverageWindow window;
};
// Here y is the block's bottom row, and x is its left edge, middle or right edge depending on
// align.
Placement Place(const CKitImage& image, const TextBlock& b, long x, long y) {
  long x0 = b.align == 2 ? x - b.width : b.align == 1 ? x - b.width / 2 : x;
  // A block that would start left of the image is moved to column 0, not cut there, so a text that
  // is too wide loses its right end.
  if (x0 < 0) x0 = 0;
  const int64_t W = image.GetWidth(), H = image.GetHeight();
  const int64_t top = int64_t(y) - b.height + 1;  // image row of bitmap row 0
  // For a block 20 high with y = 9, top is -10: rows 10 to 19 of the bitmap remain and land on
  // image rows 0 to 9.
  const int64_t r0 = std::max<int64_t>(0, -top), r1 = std::min<int64_t>(b.height, H - top);
  const int64_t c1 = std::min<int64_t>(b.width, W - x0);
  Placement p;
  if (r1 > r0 && c1 > 0) {
    p.window = {0, int(r0), int(c1), int(r1 - r0)};
    p.left = x0;
    p.top = long(top + r0);
  }
  return p;
}

// Every pixel with any coverage takes the colour, blended by opacity (percent; 100 sets
// the colour itself).
void Paint(CKitImage& image, const Coverage& cov, const Placement& p, uint32_t colour, int opacity = 100) {
  const RGBQuad c = RGBQuadFromColorRef(colour);
  const int w = std::clamp(opacity, 0, 100) * 255 / 100;
  if (w == 0) return;
  auto mix = [w](uint8_t d, uint8_t s) { return uint8_t((d * (255 - w) + s * w + 127) / 255); };
  for (int j = 0; j < cov.height; ++j)
    for (int i = 0; i < cov.width; ++i) {
      if (!cov.at(i, j)) continue;
      if (w == 255) {
        image.SetPixelColor(p.left + i, p.top + j, c);
        continue;
      }
      const RGBQuad d = image.GetPixelColor(p.left + i, p.top + j, false);
      image.SetPixelColor(p.left + i, p.top + j, MakeRGB(mix(d.r, c.r), mix(d.g, c.g), mix(d.b, c.b)));
    }
}

// Rasterises the part of the block that lands inside the image and paints it; lock, when
// given, is held while the font is in use.
void DrawBlock(CKitImage& image, const TextFont& font, const TextBlock& b, long x, long y, uint32_t colour,
               std::mutex* lock = nullptr, int opacity = 100) {
  if (b.width <= 0 || b.height <= 0) return;
  const Placement p = Place(image, b, x, y);
  if (p.window.width <= 0) return;
  Coverage cov;
  {
    std::unique_lock guard = lock ? std::unique_lock(*lock) : std::unique_lock<std::mutex>();
    cov = font.RasterizeText(b.text, b.width, b.height, b.align, p.window);
  }
  Paint(image, cov, p, colour, opacity);
}

bool IsRight(HorzAlign a) { return a == HorzAlign::Right; }
bool IsBottom(VertAlign a) { return a == VertAlign::Bottom; }

// Blends a rectangle of one colour as Combine would blend a w x h box image at (x, y),
// but makes only the part that lands inside the image. Combine first cuts the box to the
// image's size, then places it; the visible rectangle follows the same rule.
void BlendBox(CKitImage& image, long x, long y, long w, long h, uint32_t colour, int weight) {
  const long W = long(image.GetWidth()), H = long(image.GetHeight());
  const long x0 = std::max(0L, x), y0 = std::max(0L, y);
  // With an image 100 wide, a box 300 wide at x = -50 is first cut to 100 and then placed, so it
  // covers columns 0 to 49.
  const long x1 = std::min(W, x + std::min(W, w)), y1 = std::min(H, y + std::min(H, h));
  // Nothing visible: a 1 x 1 box outside the image still makes the image 24-bit.
  const bool visible = x1 > x0 && y1 > y0;
  CKitImage box;
  if (!box.Create(visible ? uint32_t(x1 - x0) : 1, visible ? uint32_t(y1 - y0) : 1, 24)) return;
  const RGBQuad c = RGBQuadFromColorRef(colour);
  for (uint32_t row = 0; row < box.GetHeight(); ++row) {
    uint8_t* p = box.GetRow(row);
    for (uint32_t col = 0; col < box.GetWidth(); ++col) {
      p[col * 3] = c.b;
      p[col * 3 + 1] = c.g;
      p[col * 3 + 2] = c.r;
    }
  }
  // An offset of W, H lies past the last pixel, so the invisible box changes no colour.
  Combine(image, &box, visible ? x0 : W, visible ? y0 : H, weight);
}

// The colour that stands for transparent in a picture: its transparent palette entry, or
// its transparent colour (24 bits). False when it has none.
bool TransparentColour(const CKitImage& image, RGBQuad& colour) {
  if (image.GetBpp() <= 8 && image.GetTransIndex() >= 0) {
    colour = image.GetPaletteColor(uint32_t(image.GetTransIndex()));
    return true;
  }
  if (image.GetBpp() == 24 && image.HasTransColor()) {
    colour = image.GetTransColor();
    return true;
  }
  return false;
}

// The weight of one overlay pixel: the layer's, times the pixel's alpha when the overlay
// has one.
uint32_t PixelWeight(uint32_t weight, RGBQuad s, bool alpha) {
  return alpha ? (weight * s.a + 127) / 255 : weight;
}

// Combine on a deep picture: the rows are copied sample for sample and only the pixels
// under the overlay blended, in 16 bits with the overlay's colour scaled by 257. Grey 16
// stays grey under an overlay of grey pixels and becomes RGB 48 under one with colour;
// RGBA 64 keeps its alpha. `trans` is the overlay's transparent colour, or null.
bool CombineDeep(CKitImage& image, const CKitImage& overlay, long px, long py, uint32_t weight, const RGBQuad* trans,
                 bool alpha, CKitImage* destination) {
  const long W = long(image.GetWidth()), H = long(image.GetHeight());
  const long cw = std::min(W, long(overlay.GetWidth())), ch = std::min(H, long(overlay.GetHeight()));
  const long x0 = std::max(0L, px), x1 = std::min(W, px + cw);
  const long y0 = std::max(0L, py), y1 = std::min(H, py + ch);
  auto shown = [&](RGBQuad s) { return !trans || s.r != trans->r || s.g != trans->g || s.b != trans->b; };
  const uint32_t from = kit::DeepChannels(image.GetBpp());
  bool colour = from > 1;
  for (long y = y0; y < y1 && !colour; ++y)
    for (long x = x0; x < x1 && !colour; ++x) {
      const RGBQuad s = overlay.GetPixelColor(x - px, y - py, alpha);
      colour = shown(s) && PixelWeight(weight, s, alpha) > 0 && (s.r != s.g || s.g != s.b);
    }
  const uint32_t to = colour ? std::max(from, 3u) : 1;

  CKitImage out;
  if (!out.Create(uint32_t(W), uint32_t(H), to == from ? image.GetBpp() : 48, 0, false)) return false;
  out.CopyOriginFrom(image);
  out.SetSignificantBits(image.GetSignificantBits());
  for (long y = 0; y < H; ++y) {
    if (kit::CancelledAtRow(image.GetCancelFlag(), uint64_t(y))) {
      image.SetLastStatus(kit::CancelledStatus());
      return false;
    }
    const uint16_t* src = image.DeepRow(uint32_t(y));
    uint16_t* dst = out.DeepRow(uint32_t(y));
    if (from == to)
      std::copy_n(src, size_t(W) * to, dst);
    else
      for (long x = 0; x < W; ++x) dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = src[x];
    if (y < y0 || y >= y1) continue;
    for (long x = x0; x < x1; ++x) {
      const RGBQuad s = overlay.GetPixelColor(x - px, y - py, alpha);
      if (!shown(s)) continue;
      const uint32_t a = PixelWeight(weight, s, alpha);
      if (a == 0) continue;
      uint16_t* d = dst + size_t(x) * to;
      const uint32_t c[3] = {kit::Sample8To16(s.r), kit::Sample8To16(s.g), kit::Sample8To16(s.b)};
      for (uint32_t k = 0; k < std::min(to, 3u); ++k) d[k] = uint16_t((d[k] * (255 - a) + c[k] * a) / 255);
    }
  }
  (destination ? *destination : image).Transfer(out);
  return true;
}

}  // namespace

// The percentage is a transparency: 0 gives the full weight 255, 100 gives 0, and 30 gives 255 *
// 70 / 100 = 178.
int BlendWeight(int percent) {
  const int p = std::clamp(percent, 0, 100);
  return 255 * (100 - p) / 100;
}

bool Combine(CKitImage& image, const CKitImage* overlay, long px, long py, int weight, CKitImage* destination) {
  if (!overlay || !overlay->IsValid() || !image.IsValid()) return false;
  const int a = std::clamp(weight, 0, 255);
  const long W = long(image.GetWidth()), H = long(image.GetHeight());
  const long cw = std::min(W, long(overlay->GetWidth())), ch = std::min(H, long(overlay->GetHeight()));
  RGBQuad trans{};
  const bool hasTrans = TransparentColour(*overlay, trans);
  const bool alpha = overlay->AlphaIsValid() || overlay->GetBpp() == 64;
  if (image.IsDeep())
    return CombineDeep(image, *overlay, px, py, uint32_t(a), hasTrans ? &trans : nullptr, alpha, destination);

  CKitImage out;
  if (!out.Create(uint32_t(W), uint32_t(H), 24)) return false;
  out.CopyOriginFrom(image);
  for (long y = 0; y < H; ++y) {
    if (kit::CancelledAtRow(image.GetCancelFlag(), uint64_t(y))) {
      image.SetLastStatus(kit::CancelledStatus());
      return false;
    }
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
      const RGBQuad s = overlay->GetPixelColor(x - px, v, alpha);
      if (hasTrans && s.r == trans.r && s.g == trans.g && s.b == trans.b) continue;
      const int w = int(PixelWeight(uint32_t(a), s, alpha));
      uint8_t* d = dst + x * 3;
      d[0] = uint8_t((d[0] * (255 - w) + s.b * w) / 255);
      d[1] = uint8_t((d[1] * (255 - w) + s.g * w) / 255);
      d[2] = uint8_t((d[2] * (255 - w) + s.r * w) / 255);
    }
  }
  (destination ? *destination : image).Transfer(out);
  return true;
}

// Returns -1 only for an invalid image; 1 does not prove that anything was drawn, since a missing
// font or an empty block also ends there. The font is matched anew on each call.
int DrawStringEx(CKitImage& image, long x, long y, const CxTextInfo& info, bool /*setAlpha*/) {
  if (!image.IsValid()) return -1;
  const std::unique_ptr<TextFont> font = MakeFont(info.font);
  if (font) DrawBlock(image, *font, LayOut(*font, info), x, y, info.fcolor);
  return 1;
}

// Where the Right and Bottom anchors of the layers sit.
struct PreparedWatermark::Anchors {
  long markRight, markBottom;  // the mark's anchor: x = markRight - mW - posX
  long textRight, textBottom;  // the text's anchor: x = textRight - posX
};

LoadedMark LoadMark(const std::string& path, const std::atomic<bool>* cancel) {
  auto mark = std::make_shared<CKitImage>();
  mark->SetCancelFlag(cancel);
  if (mark->Load(path, ImageTypeFromPath(path))) {
    // The mark outlives the load, so it must not keep a pointer to the caller's flag.
    mark->SetCancelFlag(nullptr);
    return {std::move(mark), {}};
  }
  return {nullptr, path + ": " + (mark->GetLastError().empty() ? "cannot be read" : mark->GetLastError())};
}

namespace {
// The returned pointer is not null, but the font inside it may be; the PreparedWatermark
// constructor checks both.
std::shared_ptr<PreparedWatermark::SharedFont> MatchFont(const LOGFONT& record) {
  auto font = std::make_shared<PreparedWatermark::SharedFont>();
  font->font = MakeFont(record);
  return font;
}
bool MarkWanted(const WatermarkSettings& s) { return s.hasImage && !s.imageMark.empty(); }
bool TextWanted(const WatermarkSettings& s) { return s.hasText && !s.text.empty(); }
}  // namespace

PreparedWatermark::PreparedWatermark(const WatermarkSettings& settings)
    : PreparedWatermark(settings, MarkWanted(settings) ? LoadMark(settings.imageMark) : LoadedMark{},
                        TextWanted(settings) ? MatchFont(settings.font) : nullptr) {}

PreparedWatermark::PreparedWatermark(const WatermarkSettings& settings, LoadedMark mark,
                                     std::shared_ptr<SharedFont> font)
    : settings_(settings), mark_(std::move(mark.picture)), markError_(std::move(mark.error)) {
  // StampLayers looks only at mark_, so a mark passed in for settings that do not want one has to
  // be dropped here.
  if (!MarkWanted(settings_)) {
    mark_.reset();
    markError_.clear();
  }
  // Without a usable font font_ stays null, and stamping then leaves out the box, shadow and text
  // but still succeeds. font_ must be set before LayOutText, which dereferences it.
  if (TextWanted(settings_) && font && font->font) {
    font_ = std::move(font);
    LayOutText();
  }
}

namespace {

bool Anchored(WatermarkAnchor a) { return int(a) >= 0 && int(a) <= 8; }
int AnchorColumn(WatermarkAnchor a) { return int(a) % 3; }  // 0 left, 1 centre, 2 right
int AnchorRow(WatermarkAnchor a) { return int(a) / 3; }     // 0 top, 1 middle, 2 bottom

// The top-left corner of a w x h layer at an anchor of a W x H picture, the margin a
// percentage of the picture's width across and of its height up and down.
std::pair<long, long> AnchorAt(WatermarkAnchor a, int marginPercent, long W, long H, long w, long h) {
  const long m = std::clamp(marginPercent, 0, 50);
  auto at = [](int k, long side, long size, long margin) {
    return k == 0 ? margin : k == 1 ? (side - size) / 2 : side - margin - size;
  };
  return {at(AnchorColumn(a), W, w, (W * m + 50) / 100), at(AnchorRow(a), H, h, (H * m + 50) / 100)};
}

// A size relative to a side: percent (1..100) of it, at least one pixel.
long RelativeSide(long side, int percent) { return std::max(1L, (side * std::clamp(percent, 1, 100) + 50) / 100); }

// How the text's lines align: by the anchor's column, else by the corner's side.
int TextAlign(const WatermarkSettings& s) {
  return Anchored(s.textAnchor) ? AnchorColumn(s.textAnchor) : IsRight(s.horzAlign) ? 2 : 0;
}

// The mark as a 24-bit picture with an alpha plane: its transparent colour becomes alpha 0,
// an alpha of its own is kept, every other pixel is opaque. A scaled mark is resampled
// from this form, so its transparency scales with it.
CKitImage AlphaForm(const CKitImage& mark) {
  CKitImage out;
  const uint32_t w = mark.GetWidth(), h = mark.GetHeight();
  if (!out.Create(w, h, 24) || !out.AlphaCreate()) return {};
  RGBQuad key{};
  const bool keyed = TransparentColour(mark, key);
  const bool alpha = mark.AlphaIsValid() || mark.GetBpp() == 64;
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = out.GetRow(y);
    uint8_t* a = out.AlphaRow(y);
    for (uint32_t x = 0; x < w; ++x) {
      const RGBQuad c = mark.GetPixelColor(x, y, alpha);
      row[3 * x] = c.b;
      row[3 * x + 1] = c.g;
      row[3 * x + 2] = c.r;
      a[x] = keyed && c.r == key.r && c.g == key.g && c.b == key.b ? 0 : alpha ? c.a : 255;
    }
  }
  return out;
}

// Multiplies a 24-bit picture's colours by its alpha plane, or divides them by it.
void Premultiply(CKitImage& image, bool multiply) {
  if (!image.AlphaIsValid() || image.GetBpp() != 24) return;
  for (uint32_t y = 0; y < image.GetHeight(); ++y) {
    uint8_t* row = image.GetRow(y);
    const uint8_t* a = image.AlphaRow(y);
    for (uint32_t x = 0; x < image.GetWidth(); ++x)
      for (uint32_t k = 0; k < 3; ++k) {
        uint8_t& c = row[3 * x + k];
        if (multiply)
          c = uint8_t((c * a[x] + 127) / 255);
        else
          c = a[x] ? uint8_t(std::min(255, (c * 255 + a[x] / 2) / a[x])) : 0;
      }
  }
}

// Kept copies (scaled marks, sized fonts) at most: a run of pictures of many sizes makes
// them again rather than keep them all.
constexpr size_t kMaxKept = 8;

}  // namespace

// The text as one picture draws it: its font (the prepared one, or the face at the
// picture's relative height), the laid-out block and its label measure.
struct PreparedWatermark::TextLayout {
  const TextFont* font = nullptr;
  std::shared_ptr<TextFont> sized;  // keeps a sized font while it is in use
  TextBlock block;
  long width = 0, height = 0, leading = 0;
};

void PreparedWatermark::LayOutText() {
  const WatermarkSettings& s = settings_;
  const TextFont& font = *font_->font;
  std::lock_guard guard(font_->mutex);
  CxTextInfo info;
  info.text = s.text;
  info.font = s.font;
  info.align = TextAlign(s);
  block_ = LayOut(font, info);
  // Measured as a label shows it: "&" marks the next character and takes no room.
  const TextExtent m = font.MeasureText(StripPrefixMarkers(block_.text));
  measuredWidth_ = m.width;
  measuredHeight_ = m.height;
  leading_ = font.ExternalLeading();
}

bool PreparedWatermark::LayOutFor(const CKitImage& image, const TokenValues* values, TextLayout& l) const {
  const WatermarkSettings& s = settings_;
  const bool sized = s.textSizePercent > 0;
  const bool tokens = values && HasTokens(s.text);
  if (!sized && !tokens) {
    l.font = font_->font.get();
    l.block = block_;
    l.width = measuredWidth_;
    l.height = measuredHeight_;
    l.leading = leading_;
    return true;
  }
  std::string text = s.text;
  if (tokens && !ExpandTokens(s.text, *values, text)) return false;
  if (text.empty()) return false;
  std::lock_guard guard(font_->mutex);
  l.font = font_->font.get();
  if (sized) {
    const int height = int(RelativeSide(long(image.GetHeight()), s.textSizePercent));
    auto& sizedFonts = font_->sized;
    if (sizedFonts.size() >= kMaxKept && !sizedFonts.count(height)) sizedFonts.clear();
    std::shared_ptr<TextFont>& font = sizedFonts[height];
    if (!font) {
      LOGFONT record = s.font;
      record.lfHeight = height;
      font = MakeFont(record);
      if (!font) return false;
    }
    l.sized = font;
    l.font = font.get();
  }
  CxTextInfo info;
  info.text = std::move(text);
  info.font = s.font;
  info.align = TextAlign(s);
  l.block = LayOut(*l.font, info);
  const TextExtent m = l.font->MeasureText(StripPrefixMarkers(l.block.text));
  l.width = m.width;
  l.height = m.height;
  l.leading = l.font->ExternalLeading();
  return true;
}

std::shared_ptr<const CKitImage> PreparedWatermark::MarkFor(const CKitImage& image) const {
  if (!mark_ || settings_.imageSizePercent <= 0) return mark_;
  const long mW = long(mark_->GetWidth()), mH = long(mark_->GetHeight());
  const long width = RelativeSide(long(image.GetWidth()), settings_.imageSizePercent);
  const long height = std::max(1L, (mH * width + mW / 2) / mW);
  std::lock_guard guard(markMutex_);
  if (!alphaMark_) alphaMark_ = std::make_shared<const CKitImage>(AlphaForm(*mark_));
  if (width == mW && height == mH) return alphaMark_;
  if (scaledMarks_.size() >= kMaxKept && !scaledMarks_.count(width)) scaledMarks_.clear();
  std::shared_ptr<const CKitImage>& scaled = scaledMarks_[width];
  if (!scaled) {
    auto copy = std::make_shared<CKitImage>(*alphaMark_);
    // Resampled with premultiplied colours, so the colour hidden under transparent pixels
    // does not seep into the edges.
    Premultiply(*copy, true);
    if (!copy->IsValid() || !copy->Resample(width, height, 2)) {
      scaledMarks_.erase(width);
      return nullptr;
    }
    Premultiply(*copy, false);
    scaled = std::move(copy);
  }
  return scaled;
}

PreparedWatermark::~PreparedWatermark() = default;

bool PreparedWatermark::HasLayers(LayerPass pass) const {
  auto in = [pass](bool relative) { return pass == LayerPass::All || (pass == LayerPass::Relative) == relative; };
  return (mark_ && in(settings_.imageSizePercent > 0)) || (font_ && in(settings_.textSizePercent > 0));
}

bool PreparedWatermark::StampLayers(CKitImage& image, const Anchors& a, LayerPass pass,
                                    const TokenValues* values) const {
  if (!image.IsValid()) return false;
  const WatermarkSettings& s = settings_;
  auto in = [pass](bool relative) { return pass == LayerPass::All || (pass == LayerPass::Relative) == relative; };
  const long W = long(image.GetWidth()), H = long(image.GetHeight());
  if (mark_ && in(s.imageSizePercent > 0)) {
    if (const std::shared_ptr<const CKitImage> mark = MarkFor(image)) {
      const long mW = long(mark->GetWidth()), mH = long(mark->GetHeight());
      long mx = 0, my = 0;
      if (Anchored(s.imageAnchor)) {
        std::tie(mx, my) = AnchorAt(s.imageAnchor, s.marginPercent, W, H, mW, mH);
      } else {
        mx = IsRight(s.imageHorzAlign) ? a.markRight - mW - s.imagePosX : s.imagePosX;
        my = IsBottom(s.imageVertAlign) ? a.markBottom - mH - s.imagePosY : s.imagePosY;
      }
      Combine(image, mark.get(), mx, my, BlendWeight(ClampPercent(s.imageOpacity)));
    }
  }
  if (!font_ || !in(s.textSizePercent > 0)) return true;
  TextLayout l;
  if (!LayOutFor(image, values, l)) return true;
  const TextBlock& b = l.block;
  const long Wm = l.width, Hm = l.height;
  long tx = 0, ty = 0, boxX = 0;
  if (Anchored(s.textAnchor)) {
    // The drawn block sits at the anchor; its lines align by the anchor's column.
    const auto [x0, top] = AnchorAt(s.textAnchor, s.marginPercent, W, H, b.width, b.height);
    tx = b.align == 2 ? x0 + b.width : b.align == 1 ? x0 + b.width / 2 : x0;
    ty = top + b.height - 1;
    boxX = x0;
  } else {
    const bool right = IsRight(s.horzAlign);
    tx = right ? a.textRight - s.textPosX : s.textPosX;
    ty = IsBottom(s.vertAlign) ? a.textBottom - s.textPosY : Hm + s.textPosY;
    boxX = right ? tx - Wm : tx;
  }
  if (s.hasBackground) {
    // The vertical shadow offset widens the box both ways.
    const long margin = std::labs(long(s.shadowOffsetY)) + l.leading;
    if (Wm + margin >= 1 && Hm + margin >= 1)
      BlendBox(image, boxX, ty - Hm, Wm + margin, Hm + margin, s.backColor, BlendWeight(ClampPercent(s.backOpacity)));
  }
  const int opacity = ClampPercent(s.textOpacity);
  if (s.hasShadow)
    DrawBlock(image, *l.font, b, tx + s.shadowOffsetX, ty + s.shadowOffsetY, s.shadowColor, &font_->mutex, opacity);
  DrawBlock(image, *l.font, b, tx, ty, s.textColor, &font_->mutex, opacity);
  return true;
}

bool PreparedWatermark::Stamp(CKitImage& image, LayerPass pass, const TokenValues* values) const {
  const long W = long(image.GetWidth()), H = long(image.GetHeight());
  return StampLayers(image, Anchors{W - 1, H - 1, W - 1, H - 1}, pass, values);
}

bool PreparedWatermark::StampPreview(CKitImage& canvas, int areaWidth, int areaHeight) const {
  const long cW = long(canvas.GetWidth()), cH = long(canvas.GetHeight());
  return StampLayers(canvas, Anchors{cW, cH, areaWidth, areaHeight}, LayerPass::All, nullptr);
}

// Returns 0 on success and 1 on failure. Each call loads the mark and matches the font again; for
// many images, one PreparedWatermark avoids that.
int StampWatermark(CKitImage* image, const WatermarkSettings& settings) {
  if (!image || !image->IsValid()) return 1;
  return PreparedWatermark(settings).Stamp(*image) ? 0 : 1;
}

int StampWatermarkPreview(CKitImage* canvas, const WatermarkSettings& settings, int areaWidth, int areaHeight) {
  if (!canvas || !canvas->IsValid()) return 1;
  return PreparedWatermark(settings).StampPreview(*canvas, areaWidth, areaHeight) ? 0 : 1;
}

void WatermarkCache::SetMark(const std::string& path, LoadedMark mark) {
  hasMark_ = true;
  markPath_ = path;
  mark_ = std::move(mark);
}

std::unique_ptr<PreparedWatermark> WatermarkCache::Prepare(const WatermarkSettings& settings) {
  std::shared_ptr<PreparedWatermark::SharedFont> font;
  if (TextWanted(settings)) {
    // The whole record is compared byte for byte, so a difference in bytes behind the face name's
    // end also causes a new match. A failed match is kept too and is not retried until the record
    // changes.
    if (!hasFont_ || std::memcmp(&fontRecord_, &settings.font, sizeof(LOGFONT)) != 0) {
      font_ = MatchFont(settings.font);
      fontRecord_ = settings.font;
      hasFont_ = true;
    }
    font = font_;
  }
  LoadedMark mark;
  // Nothing is loaded here: a wanted mark that was not set beforehand is simply absent, with no
  // error text. The copy shares the picture, not its pixels.
  if (MarkWanted(settings) && HasMark(settings.imageMark)) mark = mark_;
  return std::unique_ptr<PreparedWatermark>(new PreparedWatermark(settings, std::move(mark), std::move(font)));
}

}  // namespace watermark
