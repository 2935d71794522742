// Watermark rendering: the image mark, the text box, the shadow and the text, drawn in
// that order into one decoded image.
//
// A PreparedWatermark is made once per run from the settings: it reads and decodes the
// mark picture and matches and measures the font once, then stamps any number of images.
// Stamp changes an image in place. A layer of a fixed size (the font's own height, the
// picture's own size) is stamped at the source's full size: the conversion run stamps it
// right after loading, before any depth change or resizing. A layer with a size relative
// to the picture (textSizePercent, imageSizePercent) is stamped after the resize, at the
// output's resolution; a run asks for each pass by its LayerPass.
//
// Placement: a layer whose anchor is Corner sits by its alignment and offset; one of the
// nine anchors puts it at that spot, marginPercent of the picture's width (across) and
// height (up and down) in from the edges it touches, centred on the other axis. The text
// may hold tokens (formats/Tokens.h), expanded per picture from the values Stamp is given. StampPreview draws the same layers
// onto the Watermark dialog's preview canvas, anchoring the text to the preview area
// instead of the canvas. StampWatermark and StampWatermarkPreview prepare and stamp in one
// call, for callers that stamp a single image.
//
// Stored alignments other than 0 and 1 act as 0 (Left, Top), for the text and the mark. Every layer
// is drawn only where it falls inside the image: a huge font or text costs no more memory
// than the image itself.
#pragma once

#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "formats/Tokens.h"
#include "watermark/WatermarkSettings.h"

class CKitImage;

namespace watermark {

// floor(255 x (100 - p) / 100) for a see-through percentage p (values above 100 count as
// 100): 0 gives 255 (solid), 100 gives 0 (invisible).
int BlendWeight(int percent);

// Blends overlay onto image with the overlay's top-left corner at (px, py) and weight
// 0..255. Only the overlay's top-left min(W, oW) x min(H, oH) part takes part; overlay
// pixels equal (in red, green and blue) to its transparent colour leave the image as it
// is; an overlay with an alpha plane (or RGBA 64) blends each pixel by weight x alpha / 255. The result replaces the image (or goes into
// destination when given): 24 bits, no alpha plane, no transparent colour, JPEG quality
// and codec option of a new image; the image's cancel flag and decode warning go with
// it. A deep image keeps its depth and layout (grey 16 becomes RGB 48 under an overlay
// with colour): pixels outside the overlay keep their samples, those under it blend in
// 16 bits. False, changing nothing, when overlay is null or either image is empty; false with
// the image's status Cancelled, its pixels unchanged, when its cancel flag is raised.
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

class TextFont;
class WatermarkCache;

// A decoded mark picture and why it is missing: what reading a mark file gives.
struct LoadedMark {
  std::shared_ptr<const CKitImage> picture;  // null when the file could not be used
  std::string error;                         // "<path>: <reason>" when picture is null
};
// Reads and decodes a mark file; cancel, when raised by another thread, abandons it.
LoadedMark LoadMark(const std::string& path, const std::atomic<bool>* cancel = nullptr);

// Which layers a Stamp call draws: every layer, those of a fixed size only (before the
// resize), or those with a size relative to the picture only (after it).
enum class LayerPass { All, Fixed, Relative };

// Threads: construct on one thread; afterwards Stamp and StampPreview may run on several
// threads at once, each on its own image. The decoded mark is only read. The font (its
// FreeType faces and glyph cache are not safe to share) is guarded by a mutex held while
// the visible part of the text is rasterised; blending and drawing into the image run
// without it.
class PreparedWatermark {
 public:
  // Copies the settings: later changes to them do not reach this watermark. A mark that is
  // enabled but cannot be read or decoded is recorded in MarkError and left out; the text
  // layers are stamped anyway.
  explicit PreparedWatermark(const WatermarkSettings& settings);
  ~PreparedWatermark();
  PreparedWatermark(const PreparedWatermark&) = delete;
  PreparedWatermark& operator=(const PreparedWatermark&) = delete;

  // Why the enabled mark picture is left out ("<path>: <reason>"); empty when it loaded
  // or no mark is wanted. A front end reports it once per run.
  const std::string& MarkError() const { return markError_; }
  // The mark picture that is stamped; null when there is none.
  const CKitImage* Mark() const { return mark_.get(); }
  // The text as the anchors and the box measure it ("&" marks the next character and
  // takes no room); 0 x 0 when there is no text layer.
  long MeasuredWidth() const { return measuredWidth_; }
  long MeasuredHeight() const { return measuredHeight_; }

  // Stamps the pass's layers into image in place, the text's tokens expanded from values
  // (null: the text as written; a text that does not expand is left out). False, doing
  // nothing, when the image is empty.
  bool Stamp(CKitImage& image, LayerPass pass = LayerPass::All, const TokenValues* values = nullptr) const;
  // Whether any layer is drawn in the pass (Fixed or Relative).
  bool HasLayers(LayerPass pass) const;
  // Whether the text holds tokens, so that a caller knows it must give their values.
  bool TextHasTokens() const { return font_ && HasTokens(settings_.text); }
  // The preview: canvas of cW x cH inside a preview area of areaWidth x areaHeight screen
  // pixels. Right/Bottom marks are anchored to the canvas without the "- 1", the text to
  // the preview area. False, doing nothing, when the canvas is empty.
  bool StampPreview(CKitImage& canvas, int areaWidth, int areaHeight) const;

  // The text as DrawStringEx lays it out: the text cut to CxTextInfo::kMaxText and its
  // drawn extent, measured once.
  struct TextBlock {
    std::string text;
    int width = 0, height = 0;
    int align = 0;  // 0 left, 1 centred, 2 right
  };

  // A matched font and the lock that its users take; several watermarks may share it.
  struct SharedFont {
    std::unique_ptr<TextFont> font;
    std::mutex mutex;
    // The same face matched at other cell heights (relative sizes), kept by height.
    std::map<int, std::shared_ptr<TextFont>> sized;
  };

 private:
  friend class WatermarkCache;
  struct Anchors;
  struct TextLayout;
  PreparedWatermark(const WatermarkSettings& settings, LoadedMark mark, std::shared_ptr<SharedFont> font);
  void LayOutText();
  bool LayOutFor(const CKitImage& image, const TokenValues* values, TextLayout& layout) const;
  std::shared_ptr<const CKitImage> MarkFor(const CKitImage& image) const;
  bool StampLayers(CKitImage& image, const Anchors& anchors, LayerPass pass, const TokenValues* values) const;

  WatermarkSettings settings_;
  std::shared_ptr<const CKitImage> mark_;  // null when there is no mark to draw
  std::string markError_;
  std::shared_ptr<SharedFont> font_;       // null when there is no text to draw
  long measuredWidth_ = 0, measuredHeight_ = 0, leading_ = 0;  // as a label measures
  TextBlock block_;
  // The mark with its transparency as alpha, and its copies scaled to relative widths.
  mutable std::mutex markMutex_;
  mutable std::shared_ptr<const CKitImage> alphaMark_;
  mutable std::map<long, std::shared_ptr<const CKitImage>> scaledMarks_;
};

// Keeps the decoded mark and the matched font between preparations, for a front end that
// prepares again after every edit (the Watermark dialog's preview): a mark is read only
// when a new path is given to it, the font matched again only when the font record
// changes. One thread uses a cache; the watermarks it makes follow PreparedWatermark's
// thread rules.
class WatermarkCache {
 public:
  // The mark kept for path, replacing the one kept before (a loader reads it with LoadMark,
  // possibly on another thread, and hands it over here).
  void SetMark(const std::string& path, LoadedMark mark);
  // Whether the mark kept (loaded or failed) is the one of path.
  bool HasMark(const std::string& path) const { return hasMark_ && markPath_ == path; }
  const LoadedMark& Mark() const { return mark_; }
  // A watermark for the settings. The mark is the one kept when it is settings.imageMark's
  // (a mark not handed over yet is left out, without an error); the font is matched only
  // when the record differs from the last one.
  std::unique_ptr<PreparedWatermark> Prepare(const WatermarkSettings& settings);

 private:
  bool hasMark_ = false;
  std::string markPath_;
  LoadedMark mark_;
  bool hasFont_ = false;
  LOGFONT fontRecord_{};
  std::shared_ptr<PreparedWatermark::SharedFont> font_;
};

// Stamps the watermark into image; 1 when image is null (nothing done), else 0.
int StampWatermark(CKitImage* image, const WatermarkSettings& settings);

// The preview: canvas of cW x cH inside a preview area of areaWidth x areaHeight screen
// pixels. Right/Bottom marks are anchored to the canvas without the "- 1", the text to
// the preview area. 1 when canvas is null, else 0.
int StampWatermarkPreview(CKitImage* canvas, const WatermarkSettings& settings, int areaWidth, int areaHeight);

}  // namespace watermark
