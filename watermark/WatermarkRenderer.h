// Watermark rendering: the image mark, the text box, the shadow and the text, drawn in
// that order into one decoded image.
//
// StampWatermark changes the image in place at its full size; the conversion run calls it
// right after loading, before any depth change or resizing. StampWatermarkPreview draws
// the same layers onto the Watermark dialog's preview canvas, anchoring the text to the
// preview area instead of the canvas. Both share every drawing step.
//
// Threads: no state is kept between calls; each call makes and frees its own font, mark
// and box, so separate images may be stamped on separate threads.
#pragma once

#include <cstdint>
#include <string>

#include "watermark/WatermarkSettings.h"

class CKitImage;

namespace watermark {

// floor(255 x (100 - p) / 100) for a see-through percentage p (values above 100 count as
// 100): 0 gives 255 (solid), 100 gives 0 (invisible).
int BlendWeight(int percent);

// Blends overlay onto image with the overlay's top-left corner at (px, py) and weight
// 0..255. Only the overlay's top-left min(W, oW) x min(H, oH) part takes part; overlay
// pixels equal (in red, green and blue) to its transparent colour leave the image as it
// is; the overlay's alpha plane is ignored. The result replaces the image (or goes into
// destination when given): 24 bits, no alpha plane, no transparent colour, JPEG quality
// and codec option of a new image. False, changing nothing, when overlay is null or
// either image is empty.
bool Combine(CKitImage& image, const CKitImage* overlay, long px, long py, int weight,
             CKitImage* destination = nullptr);

// The text a DrawStringEx call draws.
struct CxTextInfo {
  static constexpr size_t kMaxText = 4095;  // bytes; longer texts are cut
  std::string text;
  LOGFONT font{};
  uint32_t fcolor = 0;  // colour word 0x00BBGGRR
  int align = 0;        // 0 left, 1 centred, 2 right; other values centre
  uint8_t opaque = 0;   // box flag: this program never sets it
};

// Draws the text with its bottom row on row y: left edge at x (align 0), centred on x (1)
// or ending at x (2), moved right to column 0 when it would start left of it. Every pixel
// the glyphs touch takes the foreground colour (no blending); palette images take the
// nearest palette colour; the alpha plane is not touched. -1 on an empty image, else 1.
int DrawStringEx(CKitImage& image, long x, long y, const CxTextInfo& info, bool setAlpha = false);

// Stamps the watermark into image; 1 when image is null (nothing done), else 0.
int StampWatermark(CKitImage* image, const WatermarkSettings& settings);

// The preview: canvas of cW x cH inside a preview area of areaWidth x areaHeight screen
// pixels. Right/Bottom marks are anchored to the canvas without the "- 1", the text to
// the preview area. 1 when canvas is null, else 0.
int StampWatermarkPreview(CKitImage* canvas, const WatermarkSettings& settings, int areaWidth, int areaHeight);

}  // namespace watermark
