#include "conversion/Pipeline.h"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "conversion/OctreeQuantizer.h"
#include "conversion/Thumbnail.h"
#include "formats/ImageFormats.h"
#include "kit/FileIo.h"
#include "kit/Probe.h"
#include "kit/codecs/Codec.h"
#include "kit/codecs/Metadata.h"

namespace conversion {

const char* SkipReasonText(SkipReason reason) {
  switch (reason) {
    case SkipReason::None: return "";
    case SkipReason::NotDecodable: return "not decodable";
    case SkipReason::ResampleFailed: return "resample failed";
    case SkipReason::SizeBelowOne: return "size below 1";
    case SkipReason::Stopped: return "stopped";
    case SkipReason::Taken: return "the name was taken during the run";
  }
  return "";
}

// --- depth rules ---------------------------------------------------------------------

namespace {

uint8_t Luminance(RGBQuad c) { return uint8_t((299u * c.r + 587u * c.g + 114u * c.b + 500u) / 1000u); }

// Rebuilds an image at a new palette depth, keeping its attributes, alpha plane and
// transparent index; pixel(x, y) gives each new index.
template <class PixelFn>
bool Rebuild(CKitImage& image, uint32_t bpp, const std::vector<RGBQuad>& palette, PixelFn pixel) {
  CKitImage out;
  const uint32_t w = image.GetWidth(), h = image.GetHeight();
  if (!out.Create(w, h, bpp, image.GetType())) {
    image.SetLastStatus(out.GetLastStatus());
    return false;
  }
  out.SetPalette(palette);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) out.SetPixelIndex(x, y, pixel(x, y));
  if (image.AlphaIsValid() && out.AlphaCreate())
    for (uint32_t y = 0; y < h; ++y) std::copy_n(image.AlphaRow(y), w, out.AlphaRow(y));
  out.CopyOriginFrom(image);
  out.CopyEncoderSettingsFrom(image);
  image.Transfer(out);
  return true;
}

bool IsIdentityGreyRamp(const CKitImage& image) {
  if (image.GetBpp() != 8 || image.GetNumColors() != 256) return false;
  for (uint32_t i = 0; i < 256; ++i)
    if (image.GetPaletteColor(i) != MakeRGB(uint8_t(i), uint8_t(i), uint8_t(i), image.GetPaletteColor(i).a)) return false;
  return true;
}

std::vector<RGBQuad> GreyRamp() {
  std::vector<RGBQuad> pal(256);
  for (uint32_t i = 0; i < 256; ++i) pal[i] = MakeRGB(uint8_t(i), uint8_t(i), uint8_t(i));
  return pal;
}

}  // namespace

namespace {

// The colours of a 24-bit picture in the order they first appear, when it has no more
// than 256 (a palette picture raised to true colour, a frame composed of several
// palettes): the palette that keeps every pixel as it is. Empty when it has more.
std::vector<RGBQuad> ExactPalette(const CKitImage& image) {
  // Open addressing over twice the most colours kept; a slot holds colour + 1.
  constexpr uint32_t kSlots = 512;
  uint32_t slots[kSlots] = {};
  std::vector<RGBQuad> colours;
  const uint32_t w = image.GetWidth(), h = image.GetHeight();
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = image.GetRow(y);
    for (uint32_t x = 0; x < w; ++x, row += 3) {
      const uint32_t c = uint32_t(row[0]) | uint32_t(row[1]) << 8 | uint32_t(row[2]) << 16;
      uint32_t i = (c * 2654435761u) >> 23;
      while (slots[i] && slots[i] != c + 1) i = (i + 1) % kSlots;
      if (slots[i]) continue;
      if (colours.size() == 256) return {};
      slots[i] = c + 1;
      colours.push_back(MakeRGB(row[2], row[1], row[0]));
    }
  }
  return colours;
}

}  // namespace

bool ReduceToPalette(CKitImage& image, bool dither) {
  if (image.GetBpp() <= 8) return true;
  if (const std::vector<RGBQuad> exact = ExactPalette(image); !exact.empty())
    return image.DecreaseBpp(8, false, exact.data(), uint32_t(exact.size()));
  COctreeQuantizer quantizer(256, 7);
  if (!quantizer.InsertImage(image)) return false;
  std::vector<RGBQuad> table(256);
  quantizer.WritePalette(table.data());
  return image.DecreaseBpp(8, dither, table.data(), 256);
}

namespace {

// The layout flag an image has as it stands (without the alpha bit).
bool HasLayout(const CKitImage& image, uint32_t layouts) {
  const uint32_t bpp = image.GetBpp();
  if (bpp == 24) return layouts & kit::kLayoutRgb24;
  if ((bpp == 1 && (layouts & kit::kLayoutPal1)) || (bpp == 4 && (layouts & kit::kLayoutPal4)) ||
      (bpp == 8 && (layouts & kit::kLayoutPal8)))
    return true;
  if ((layouts & kit::kLayoutGreyPalette) && image.IsGrayScale()) return true;
  return (layouts & kit::kLayoutGreyRamp8) && IsIdentityGreyRamp(image);
}

// The smallest colour-palette depth the layouts take that holds every index of a palette
// image of depth bpp; 0 when there is none.
uint32_t WiderPaletteDepth(uint32_t bpp, uint32_t layouts) {
  for (uint32_t depth : {1u, 4u, 8u}) {
    const uint32_t flag = depth == 1 ? kit::kLayoutPal1 : depth == 4 ? kit::kLayoutPal4 : kit::kLayoutPal8;
    if (depth >= bpp && (layouts & flag)) return depth;
  }
  return 0;
}

}  // namespace

bool PrepareForTarget(CKitImage& image, int targetType, bool dither) {
  if (!image.IsValid()) return true;
  const kit::Codec* codec = kit::CodecForType(targetType);
  if (!codec || !codec->CanWrite()) return true;
  const kit::EncoderLayouts& to = codec->accepts;
  // A deep picture stays deep where the target writes a deep layout that holds it (grey
  // widened to colour, alpha added, where only those are written); otherwise its samples are
  // rounded to 8 bits and the 8-bit rules below apply.
  if (image.IsDeep()) {
    const uint32_t bpp = image.GetBpp();
    if (to.layouts & kit::DeepLayoutFlag(bpp)) return true;
    if (bpp != 64 && (to.layouts & kit::kLayoutRgb48)) return image.WidenDeep(48);
    if (to.layouts & kit::kLayoutRgba64) return image.WidenDeep(64);
    // A target of deep grey alone (PGX) takes colour as its 16-bit luminance.
    if (bpp == 48 && (to.layouts & kit::kLayoutGrey16)) return image.DeepToGrey();
    if (!image.ReduceDepth()) return false;
  }
  if (HasLayout(image, to.layouts)) return true;
  const uint32_t bpp = image.GetBpp();

  // Rebuild reads the image as it stands and replaces it only when the new one is whole,
  // so the pixel functions read `image` itself: no copy of the picture is made.
  // A palette image keeps its colours where it can: more index bits, else true colour.
  if (bpp <= 8) {
    if (const uint32_t depth = WiderPaletteDepth(bpp, to.layouts)) {
      const int trans = image.GetTransIndex();
      const std::vector<RGBQuad> palette = image.GetPalette();
      if (!Rebuild(image, depth, palette, [&](uint32_t x, uint32_t y) { return image.GetPixelIndex(x, y); }))
        return false;
      image.SetTransIndex(trans);
      return true;
    }
    if (to.layouts & kit::kLayoutRgb24) return image.IncreaseBpp(24);
  }
  // Fewer colours than the image has: an optimal palette, grey levels, or black and white.
  if (bpp > 8 && (to.layouts & kit::kLayoutPal8)) return ReduceToPalette(image, dither);
  if (to.layouts & kit::kLayoutGreyRamp8)
    return Rebuild(image, 8, GreyRamp(),
                   [&](uint32_t x, uint32_t y) { return Luminance(image.GetPixelColor(x, y, false)); });
  if ((to.layouts & kit::kLayoutPal1) && (!to.maxWidth || image.GetWidth() <= to.maxWidth) &&
      (!to.maxHeight || image.GetHeight() <= to.maxHeight))
    return Rebuild(image, 1, {MakeRGB(0, 0, 0), MakeRGB(255, 255, 255)},
                   [&](uint32_t x, uint32_t y) { return uint8_t(Luminance(image.GetPixelColor(x, y, false)) >= 128); });
  // Anything else is left for the encoder to refuse.
  return true;
}

// --- resizing ------------------------------------------------------------------------

namespace {

// A planned side: the nearest whole pixel (2000 x 2667 to a long edge of 1600 is 1200 x
// 1600, not 1199), and at least one so that a very thin picture keeps a row.
long PlannedSide(double side) { return std::max(1L, std::lround(side)); }

}  // namespace

ResizePlan PlanResize(const RunSettings& s, uint32_t srcWidth, uint32_t srcHeight) {
  ResizePlan plan;
  const double w = srcWidth, h = srcHeight;
  const int W = s.width, H = s.height;
  if (s.useBackColor) {
    // Exactly W x H: a larger image is fitted inside, then centred on the colour.
    if (W < 1 || H < 1) {
      plan.skip = SkipReason::SizeBelowOne;
      return plan;
    }
    if (w > W || h > H) {
      const double scale = h * (double(W) / H) > w ? H / h : W / w;
      plan.resample = true;
      plan.width = std::min(long(W), PlannedSide(w * scale));
      plan.height = std::min(long(H), PlannedSide(h * scale));
    }
    plan.expand = true;
    return plan;
  }
  // Aspect kept, never enlarged; sides are rounded to the nearest pixel.
  if (s.resizeRule == ResizeRule::Fit || s.resizeRule == ResizeRule::LongEdge) {
    const double bw = W, bh = s.resizeRule == ResizeRule::Fit ? H : W;
    if (bw < 1 || bh < 1) {
      plan.skip = SkipReason::SizeBelowOne;
      return plan;
    }
    // The long edge is a square box: whichever side is longer meets it.
    if (w > bw || h > bh) {
      const double scale = h * (bw / bh) > w ? bh / h : bw / w;
      plan.resample = true;
      plan.width = PlannedSide(w * scale);
      plan.height = PlannedSide(h * scale);
    }
    return plan;
  }
  if (s.resizeRule == ResizeRule::Percent) {
    if (s.percent < 1) {
      plan.skip = SkipReason::SizeBelowOne;
      return plan;
    }
    if (s.percent < 100) {
      plan.resample = true;
      plan.width = PlannedSide(w * s.percent / 100);
      plan.height = PlannedSide(h * s.percent / 100);
    }
    return plan;
  }
  // The window's rule: the other side follows the aspect, rounded too. A side that rounds
  // to nothing (a picture one pixel high made 120 wide) stays 0, and the resample fails:
  // the window has always skipped such a file rather than invent a row.
  long nw, nh;
  if (s.keepByWidth) {
    nw = W;
    nh = std::lround(double(W) / w * h);
  } else {
    nh = H;
    nw = std::lround(double(H) / h * w);
  }
  if (nw < long(w) && nh < long(h)) {
    plan.resample = true;
    plan.width = nw;
    plan.height = nh;
  }
  return plan;
}

bool KeepsFrames(const RunSettings& s) {
  if ((s.kind != RunKind::Plain && s.kind != RunKind::Resize) || s.frameChosen || s.firstFrame) return false;
  const kit::Codec* target = kit::CodecForType(s.targetType);
  return target && target->Has(kit::kEncodesFrames) && target->openWriter;
}

bool KeepsFrames(const RunSettings& s, const kit::Codec& source, int frames) {
  return frames > 1 && source.Has(kit::kFramesListed) && KeepsFrames(s);
}

namespace {

// A file opened for a run: its bytes, and when the run keeps its frames the reader that
// gives them, with its codec; the file outlives the reader.
struct OpenedSource {
  kit::InputFile file;
  std::unique_ptr<kit::ImageReader> reader;
  const kit::Codec* codec = nullptr;
};

// Opens a file for a run's read and fills the request for its frame; false with the
// image's status set. A file read into memory is charged to the budget while it decodes; a
// mapped one is not.
bool OpenForRun(const std::string& path, int frame, bool keepOrientation, const std::atomic<bool>* cancel,
                CKitImage& image, kit::InputFile& file, kit::ReadRequest& request) {
  kit::Status st = file.Open(path, kit::MaxFileBytes(image.GetMaxPixelBytes()));
  if (!st.ok()) {
    image.SetLastStatus(std::move(st));
    return false;
  }
  request.frame = frame;
  request.maxPixelBytes = image.GetMaxPixelBytes();
  request.cancel = cancel;
  request.keepOrientation = keepOrientation;
  return true;
}

// The smallest size worth decoding for a resizing run's plan of a width x height picture:
// at least one and a half times the target (a JPEG decodes at half scale from a shrink of
// three times on, at a quarter from six and an eighth from twelve); zero sides when the
// run does not shrink the picture that much.
std::pair<uint32_t, uint32_t> ReducedDecodeSize(const ResizePlan& full, uint32_t width, uint32_t height) {
  if (full.skip != SkipReason::None || !full.resample || full.width < 1 || full.height < 1) return {0, 0};
  const uint64_t hintW = (3 * uint64_t(full.width) + 1) / 2, hintH = (3 * uint64_t(full.height) + 1) / 2;
  if (uint64_t(width) < 2 * hintW || uint64_t(height) < 2 * hintH) return {0, 0};
  return {uint32_t(hintW), uint32_t(hintH)};
}

bool LoadFirst(const RunSettings& s, const std::string& path, int frame, CKitImage& image, ResizePlan& plan,
               const std::atomic<bool>* cancel, kit::ImageMetadata* metadata, OpenedSource& source, bool keepFrames) {
  const int type = ImageTypeFromPath(path);
  kit::InputFile& file = source.file;
  kit::ReadRequest request;
  if (!OpenForRun(path, frame, s.keepOrientation, cancel, image, file, request)) return false;
  kit::Status st;
  // Sources of more than 8 bits per sample stay deep when the target can write them so.
  if (const kit::Codec* target = kit::CodecForType(s.targetType); target && s.kind != RunKind::Thumbnail)
    request.keepDepth = (target->accepts.layouts & kit::kLayoutsDeep) != 0;
  // One reader for the whole file: its header decides whether the file has frames at all
  // and how far a resizing run shrinks it, then the same reader gives the frame and the
  // metadata, and the frames after it when the run keeps them.
  const bool mayHint = s.kind == RunKind::Resize && s.fastJpegShrink && !s.stamp;
  bool hinted = false;
  st = kit::Detect(file.bytes(), type, request, [&](const kit::Codec& codec, std::unique_ptr<kit::ImageReader>& reader) {
    const kit::ImageInfo& info = reader->Info();
    const bool frames = keepFrames && KeepsFrames(s, codec, info.frames);
    // A frame of a single image is the image itself; a file whose frames are kept starts
    // from its first.
    const int k = frames || (frame > 0 && info.frames == 0) ? 0 : frame;
    hinted = false;
    if (mayHint && !frames) {
      const ResizePlan full = PlanResize(s, info.width, info.height);
      if (const auto [hintW, hintH] = ReducedDecodeSize(full, info.width, info.height); hintW > 0) {
        reader->SetSizeHint(hintW, hintH);
        plan = full;
        hinted = true;
      }
    }
    const kit::Status loaded = kit::LoadFrame(*reader, codec, k, image);
    if (loaded.ok() && metadata) reader->Metadata(*metadata);
    if (loaded.ok() && frames) {
      source.reader = std::move(reader);
      source.codec = &codec;
    }
    return loaded;
  });
  st = file.Verify(st);
  if (!st.ok()) {
    source.reader.reset();
    image.Destroy();
    image.SetLastStatus(st);
    return false;
  }
  // Without a hint the decoded size is the full size (a frame other than the first may
  // differ from the header's, as ICO entries do), so the plan follows the picture.
  if (s.kind == RunKind::Resize && !hinted) plan = PlanResize(s, image.GetWidth(), image.GetHeight());
  return true;
}

}  // namespace

bool LoadForRun(const RunSettings& s, const std::string& path, int frame, CKitImage& image, ResizePlan& plan,
                const std::atomic<bool>* cancel, kit::ImageMetadata* metadata) {
  // A caller of one picture is given the frame asked for, never a file's frames.
  OpenedSource source;
  return LoadFirst(s, path, frame, image, plan, cancel, metadata, source, false);
}

RGBQuad FlattenColour(const RunSettings& s) {
  return s.useBackColor ? RGBQuadFromColorRef(s.backColor) : MakeRGB(255, 255, 255);
}

namespace {

// A transparent index or colour becomes the alpha plane's 0 (pixels outside it keep the
// plane's value, 255 without one), and the image has no key after. False, with the image
// as it was, when the plane cannot be made.
bool KeyToAlpha(CKitImage& image) {
  const bool hadAlpha = image.AlphaIsValid();
  if (!hadAlpha && !image.AlphaCreate()) return false;
  const uint32_t w = image.GetWidth(), h = image.GetHeight(), bpp = image.GetBpp();
  const int index = bpp <= 8 ? image.GetTransIndex() : -1;
  const bool byColour = bpp > 8 && image.HasTransColor();
  const RGBQuad key = image.GetTransColor();
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* alpha = image.AlphaRow(y);
    const uint8_t* row = image.GetRow(y);
    for (uint32_t x = 0; x < w; ++x) {
      const bool keyed = byColour ? row[3 * x] == key.b && row[3 * x + 1] == key.g && row[3 * x + 2] == key.r
                                  : index >= 0 && image.GetPixelIndex(x, y) == uint32_t(index);
      if (keyed) alpha[x] = 0;
    }
  }
  image.SetTransIndex(-1);
  image.ClearTransColor();
  return true;
}

}  // namespace

bool FlattenForTarget(CKitImage& image, int targetType, RGBQuad background) {
  if (!image.IsValid()) return true;
  const kit::Codec* codec = kit::CodecForType(targetType);
  if (!codec || !codec->CanWrite()) return true;
  const uint32_t layouts = codec->accepts.layouts;
  // A deep picture's alpha (RGBA 64) is kept by a deep target with alpha, or as the alpha
  // plane of its 8-bit form.
  const bool deepAlpha = image.GetBpp() == 64;
  const bool alphaLost = (image.AlphaIsValid() || deepAlpha) &&
                         !(layouts & (kit::kLayoutAlpha | kit::kLayoutTransparency | (deepAlpha ? uint32_t(kit::kLayoutRgba64) : 0u)));
  const bool keyLost = image.IsTransparent() && !(layouts & kit::kLayoutTransparency);
  // A target with an alpha plane but no transparent key keeps the key as alpha.
  if (!alphaLost && keyLost && (layouts & kit::kLayoutAlpha)) return KeyToAlpha(image);
  if (!alphaLost && !keyLost) return true;
  return image.FlattenOnto(background);
}

SkipReason ResizeForRun(const RunSettings& s, const ResizePlan& plan, CKitImage& image) {
  if (plan.skip != SkipReason::None) return plan.skip;
  bool ok = !plan.resample || image.Resample(plan.width, plan.height, 2);
  if (ok && plan.expand) ok = image.Expand(s.width, s.height, RGBQuadFromColorRef(s.backColor));
  if (ok) return SkipReason::None;
  return image.GetLastStatus().code == kit::StatusCode::Cancelled ? SkipReason::Stopped : SkipReason::ResampleFailed;
}

namespace {

// The encoder's options for the run (quality, TIFF compression, effort, lossless switch).
kit::EncodeOptions EncodeOptionsForRun(const RunSettings& s, CKitImage& image, const kit::ImageMetadata* metadata) {
  if (s.quality > 0) image.SetJpegQuality(s.quality);
  if (s.compression > 0) image.SetCodecOption(s.compression);
  kit::EncodeOptions options = image.DefaultEncodeOptions();
  options.effort = s.effort;
  options.subsampling = s.subsampling;
  options.lossless = s.lossless;
  options.metadata = metadata;
  return options;
}

}  // namespace

bool EncodeForRun(const RunSettings& s, CKitImage& image, kit::ByteSink& out, const kit::ImageMetadata* metadata,
                  bool consume) {
  kit::EncodeOptions options = EncodeOptionsForRun(s, image, metadata);
  if (consume) options.pixelsTaken = [&image] { image.Destroy(); };
  return image.Encode(out, s.targetType, options);
}

bool EncodeForRun(const RunSettings& s, CKitImage& image, std::vector<uint8_t>& bytes,
                  const kit::ImageMetadata* metadata) {
  bytes.clear();
  kit::MemorySink sink(bytes);
  if (EncodeForRun(s, image, sink, metadata)) return true;
  bytes.clear();
  return false;
}

namespace {

// A watermark hook on the picture: the stamp draws on a canvas without transparency, so
// what is see-through is put on the background first, not left to show the colour hidden
// under it. False when flattening failed.
bool StampPicture(const StampHook& hook, CKitImage& image, RGBQuad background, StampContext context,
                  uint32_t outputWidth, uint32_t outputHeight, PictureChanges& changes) {
  changes.pixelsChanged = true;
  if (!image.FlattenOnto(background)) return false;
  context.outputWidth = outputWidth;
  context.outputHeight = outputHeight;
  hook(image, context);
  return true;
}

// The steps of one picture between its load and its encode, in the run's order: colours
// matched to the target, the stamp, the target's depth rule before resizing, the resize,
// the stamp of the relative layers and the fit to the target's layouts. A skip is set in
// out.reason (a failed resample with its status); false when a step failed, the image's
// last status saying why.
bool FitPicture(const RunSettings& s, bool carry, const kit::ImageMetadata& metadata, const ResizePlan& plan,
                CKitImage& image, PictureChanges& changes, ConvertedFile& out, const StampContext& context) {
  const RGBQuad background = FlattenColour(s);
  const bool stamps = s.kind != RunKind::Extract;
  // Each step can fail for memory or a stop; the file is then not written. Colours are
  // matched first, so the stamp's colours are drawn as they are meant.
  bool fitted = !carry || MatchColoursToTarget(image, metadata, s.metadata, s.targetType, &changes.pixelsChanged);
  if (fitted && s.stamp && stamps) {
    // The output's size as the plan will make it.
    const bool resizes = s.kind == RunKind::Resize && plan.skip == SkipReason::None;
    const uint32_t w = resizes && plan.expand    ? uint32_t(s.width)
                       : resizes && plan.resample ? uint32_t(plan.width)
                                                  : image.GetWidth();
    const uint32_t h = resizes && plan.expand    ? uint32_t(s.height)
                       : resizes && plan.resample ? uint32_t(plan.height)
                                                  : image.GetHeight();
    fitted = StampPicture(s.stamp, image, background, context, w, h, changes);
  }
  // The target's depth rule before any resizing, where its codec asks for it.
  const kit::Codec* target = kit::CodecForType(s.targetType);
  if (fitted && target && target->Has(kit::kFitsBeforeResize))
    fitted = FlattenForTarget(image, s.targetType, background) && PrepareForTarget(image, s.targetType, s.dither);
  if (fitted && s.kind == RunKind::Resize) {
    out.reason = ResizeForRun(s, plan, image);
    if (out.reason == SkipReason::ResampleFailed) out.status = image.GetLastStatus();
  }
  if (!fitted || out.reason != SkipReason::None) return fitted;
  changes.pixelsChanged = changes.pixelsChanged || plan.resample || plan.expand;
  if (s.stampResized && stamps) {
    // The layers drawn at the output's size keep their colours: a palette or grey picture
    // (a resized grey one stays grey) takes them in true colour.
    if (image.GetBpp() <= 8 && !image.IncreaseBpp(24)) return false;
    if (!StampPicture(s.stampResized, image, background, context, image.GetWidth(), image.GetHeight(), changes))
      return false;
  }
  return FlattenForTarget(image, s.targetType, background) && PrepareForTarget(image, s.targetType, s.dither);
}

// A failed step: a stop, or a refusal with the image's status.
void StepFailed(const CKitImage& image, const std::atomic<bool>* cancel, ConvertedFile& out) {
  if (image.GetLastStatus().code == kit::StatusCode::Cancelled || kit::Cancelled(cancel)) {
    out.reason = SkipReason::Stopped;
  } else {
    out.refused = true;
    out.status = image.GetLastStatus();
  }
}

void AddWarning(std::string& warnings, const std::string& warning) {
  if (warning.empty() || warnings.find(warning) != std::string::npos) return;
  warnings = warnings.empty() ? warning : warnings + "; " + warning;
}

// A frame of another size than the animation's canvas is fitted onto it as the padded
// resize fits a picture: shrunk inside it where it is larger, centred on the background.
bool FitOntoCanvas(CKitImage& image, uint32_t width, uint32_t height, RGBQuad background) {
  if (image.GetWidth() == width && image.GetHeight() == height) return true;
  RunSettings canvas;
  canvas.kind = RunKind::Resize;
  canvas.width = int(width);
  canvas.height = int(height);
  canvas.useBackColor = true;
  canvas.backColor = ColorRefFromRGBQuad(background);
  return ResizeForRun(canvas, PlanResize(canvas, image.GetWidth(), image.GetHeight()), image) == SkipReason::None;
}

// Frames of one animation carry an alpha plane all or none (AVIF and JPEG XL set it up from
// the first frame): an opaque plane is added, or transparency flattened onto background.
bool MatchAlpha(CKitImage& image, bool alpha, RGBQuad background) {
  if (alpha == image.AlphaIsValid()) return true;
  return alpha ? image.AlphaCreate() : image.FlattenOnto(background);
}

// Damaged data in a frame after the first: the frames before it make the file.
bool IsDamage(kit::StatusCode code) {
  using kit::StatusCode;
  return code == StatusCode::BadHeader || code == StatusCode::Truncated || code == StatusCode::Corrupt ||
         code == StatusCode::Unsupported || code == StatusCode::BadFrame;
}

// Every frame of an opened source through the picture steps into the target's frame
// writer. image holds frame 0, already fitted (FitPicture); written is the metadata the
// file carries.
void EncodeFrames(const RunSettings& s, OpenedSource& source, CKitImage& image, uint32_t firstDelay,
                  const kit::ImageMetadata& metadata, const kit::ImageMetadata& written, bool carry,
                  const std::atomic<bool>* cancel, kit::ByteSink& sink, ConvertedFile& out,
                  const StampContext& context) {
  const kit::ImageInfo& info = source.reader->Info();
  const int frames = std::min(info.frames, kit::kMaxFrames);
  const kit::Codec& target = *kit::CodecForType(s.targetType);
  const kit::EncodeOptions options = EncodeOptionsForRun(s, image, &written);
  const uint32_t width = image.GetWidth(), height = image.GetHeight();
  // An animation that shows transparency anywhere has alpha in every frame, where the
  // target keeps alpha at all: its first frame may be opaque.
  const bool oneAlpha = !target.Has(kit::kFramesOwnSize) && (target.accepts.layouts & kit::kLayoutAlpha);
  const bool alpha = oneAlpha && (image.AlphaIsValid() || info.alpha);
  const RGBQuad background = FlattenColour(s);
  if (oneAlpha && !MatchAlpha(image, alpha, background)) {
    StepFailed(image, cancel, out);
    return;
  }
  std::unique_ptr<kit::FrameWriter> writer;
  kit::Status st = kit::OpenFrameWriter(target, sink, options, {width, height, info.loopCount, frames}, writer);
  if (st.ok()) st = writer->AddFrame(image, firstDelay);
  image.Destroy();
  int kept = 1;
  std::string lost;  // why frames after the kept ones are missing
  for (int k = 1; st.ok() && k < frames; ++k) {
    if (kit::Cancelled(cancel)) {
      out.reason = SkipReason::Stopped;
      return;
    }
    const kit::Status read = source.file.Verify(kit::LoadFrame(*source.reader, *source.codec, k, image));
    if (!read.ok()) {
      if (!IsDamage(read.code)) {
        image.SetLastStatus(read);
        StepFailed(image, cancel, out);
        return;
      }
      lost = "frame " + std::to_string(k + 1) + ": " + read.message;
      break;
    }
    AddWarning(out.warning, image.GetWarning());
    const uint32_t delay = image.GetFrameDelay();
    PictureChanges changes;
    // Pages of a file may each have their own size, and so their own plan.
    const ResizePlan plan = s.kind == RunKind::Resize ? PlanResize(s, image.GetWidth(), image.GetHeight()) : ResizePlan{};
    bool fitted = FitPicture(s, carry, metadata, plan, image, changes, out, context);
    if (fitted && out.reason == SkipReason::None && !target.Has(kit::kFramesOwnSize))
      fitted = FitOntoCanvas(image, width, height, background) && PrepareForTarget(image, s.targetType, s.dither);
    if (fitted && out.reason == SkipReason::None && oneAlpha) fitted = MatchAlpha(image, alpha, background);
    if (out.reason == SkipReason::Stopped) return;
    if (out.reason != SkipReason::None) {
      // A size rule that leaves nothing of a later page, or a failed resample: the file
      // is not written.
      out.refused = out.reason == SkipReason::ResampleFailed;
      return;
    }
    if (!fitted) {
      StepFailed(image, cancel, out);
      return;
    }
    st = writer->AddFrame(image, delay);
    image.Destroy();
    ++kept;
  }
  if (st.ok()) st = writer->Finish();
  if (!st.ok()) {
    out.refused = true;
    out.status = st;
    return;
  }
  out.encoded = true;
  if (!lost.empty())
    AddWarning(out.warning, std::to_string(kept) + " of " + std::to_string(info.frames) + " frames kept (" + lost + ")");
  else if (info.moreFrames || info.frames > frames)
    AddWarning(out.warning, std::to_string(kept) + " of " + kit::FrameCountText(info) + " frames kept");
}

// A quantity of bytes as the warnings say it ("300 KiB", "1.4 MiB").
std::string BytesText(uint64_t n) {
  char text[32];
  if (n < (uint64_t(1) << 20))
    std::snprintf(text, sizeof text, "%llu KiB", static_cast<unsigned long long>((n + 1023) / 1024));
  else
    std::snprintf(text, sizeof text, "%.1f MiB", double(n) / double(uint64_t(1) << 20));
  return text;
}

// The still picture within the run's size budget: the run's quality when its file fits,
// else the highest quality below it whose file fits (bisection: about seven encodes from
// 90), else quality 1 with a warning. The picture is encoded into memory each time and is
// kept until the chosen file goes into the sink.
bool EncodeWithinBudget(const RunSettings& s, CKitImage& image, kit::ByteSink& sink, const kit::ImageMetadata* metadata,
                        const std::atomic<bool>* cancel, ConvertedFile& out) {
  // The run's options once (not a copy of the settings, which hold the whole list's names
  // per file), only the quality changing from one encode to the next.
  kit::EncodeOptions options = EncodeOptionsForRun(s, image, metadata);
  const int ceiling = options.quality;
  std::vector<uint8_t> best, trial;
  auto encode = [&](int quality, std::vector<uint8_t>& bytes) {
    options.quality = quality;
    bytes.clear();
    kit::MemorySink memory(bytes);
    if (image.Encode(memory, s.targetType, options)) return true;
    bytes.clear();
    return false;
  };
  if (!encode(ceiling, best)) return false;
  if (best.size() > s.maxBytes) {
    best.clear();
    int lo = 1, hi = ceiling - 1, chosen = 0;
    while (lo <= hi) {
      if (kit::Cancelled(cancel)) {
        image.SetLastStatus(kit::CancelledStatus());
        return false;
      }
      const int mid = (lo + hi) / 2;
      if (!encode(mid, trial)) return false;
      if (trial.size() <= s.maxBytes) {
        best.swap(trial);
        chosen = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    if (!chosen) {
      if (!encode(1, best)) return false;
      AddWarning(out.warning, "does not fit in " + BytesText(s.maxBytes) + " even at quality 1: written at it (" +
                                  BytesText(best.size()) + ")");
    }
  }
  trial = {};
  image.Destroy();
  if (!sink.Write(best)) {
    image.SetLastStatus(sink.status());
    return false;
  }
  return true;
}

}  // namespace

bool SizeBudgetApplies(int targetType, uint32_t compression, bool lossless) {
  const kit::Codec* codec = kit::CodecForType(targetType);
  if (!codec || !codec->CanWrite() || !codec->Has(kit::kQualityOption) || lossless) return false;
  // TIFF is lossy only with JPEG compression: asked for, or its default for colour.
  constexpr uint32_t kTiffJpeg = 7;
  return targetType != kTypeTiff || compression == 0 || compression == kTiffJpeg;
}

namespace {

// A load that failed: stopped, or not decodable with the image's status.
void NotLoaded(const CKitImage& image, const std::atomic<bool>* cancel, ConvertedFile& out) {
  const bool stopped = kit::Cancelled(cancel);
  out.reason = stopped ? SkipReason::Stopped : SkipReason::NotDecodable;
  if (!stopped) out.status = image.GetLastStatus();
}

// Every step after the load, on the picture loaded (and the frames of opened, when it
// holds their reader): the warnings of the load, the fit, the metadata and the encode.
void ConvertLoaded(const RunSettings& s, CKitImage& image, const kit::ImageMetadata& metadata, const ResizePlan& plan,
                   OpenedSource& opened, const std::atomic<bool>* cancel, kit::ByteSink* into, ConvertedFile& out,
                   const StampContext& context) {
  const bool carry = s.kind != RunKind::Thumbnail;
  const bool frames = opened.reader != nullptr;
  out.warning = image.GetWarning();
  // Frames left out that nobody asked to leave out are said, as lost data is (an icon's
  // entries are one picture at several sizes, not frames of it).
  if ((s.kind == RunKind::Plain || s.kind == RunKind::Resize) && !frames && !s.frameChosen && !s.firstFrame &&
      image.GetNumFrames() > 1 && image.GetType() != kTypeIco)
    AddWarning(out.warning, "1 of " + std::to_string(image.GetNumFrames()) + " frames kept");

  const uint32_t firstDelay = image.GetFrameDelay();
  PictureChanges changes;
  changes.turnedUpright = !s.keepOrientation && kit::ExifOrientation(metadata.exif) != 1;
  if (!FitPicture(s, carry, metadata, plan, image, changes, out, context)) {
    StepFailed(image, cancel, out);
    return;
  }
  if (out.reason != SkipReason::None) return;
  changes.width = image.GetWidth();
  changes.height = image.GetHeight();
  changes.grey = WrittenAsGrey(image, s.targetType);
  const kit::ImageMetadata written =
      carry ? MetadataForTarget(metadata, s.metadata, s.targetType, changes) : kit::ImageMetadata{};
  kit::MemorySink memory(out.bytes);
  kit::ByteSink& sink = into ? *into : static_cast<kit::ByteSink&>(memory);
  if (frames) {
    if (s.maxBytes)
      AddWarning(out.warning, "the size budget applies to single pictures: its frames are written at the run's quality");
    EncodeFrames(s, opened, image, firstDelay, metadata, written, carry, cancel, sink, out, context);
    if (!out.encoded) out.bytes.clear();
    return;
  }
  // The picture is this call's own: it goes as soon as the encoder has its copy.
  out.encoded = s.maxBytes && SizeBudgetApplies(s.targetType, s.compression, s.lossless)
                    ? EncodeWithinBudget(s, image, sink, &written, cancel, out)
                    : EncodeForRun(s, image, sink, &written, true);
  if (!out.encoded) {
    out.bytes.clear();
    out.refused = true;
    out.status = image.GetLastStatus();
  }
}

}  // namespace

ConvertedFile ConvertFile(const RunSettings& s, const std::string& source, int frame, const std::atomic<bool>* cancel,
                          const PictureSource& preloaded, kit::ByteSink* into, long long number) {
  ConvertedFile out;
  CKitImage image;
  image.SetCancelFlag(cancel);
  ResizePlan plan;
  // Thumbnails are pictures of their own and carry nothing of the source.
  const bool carry = s.kind != RunKind::Thumbnail;
  kit::ImageMetadata metadata;
  OpenedSource opened;
  bool loaded = preloaded && preloaded(image, metadata);
  // A frame the caller's reader cannot give goes through a load of its own, so that a
  // failure says exactly what loading that frame says.
  if (!loaded && !kit::Cancelled(cancel)) {
    if (s.kind == RunKind::Thumbnail)
      loaded = MakeThumbnail(source, ThumbnailRequest{s.width, s.height, RGBQuadFromColorRef(s.backColor), cancel}, image);
    else
      loaded = LoadFirst(s, source, frame, image, plan, cancel, carry ? &metadata : nullptr, opened, !preloaded);
  }
  out.loaded = loaded;
  if (!loaded) {
    NotLoaded(image, cancel, out);
    return out;
  }
  ConvertLoaded(s, image, metadata, plan, opened, cancel, into, out, StampContext{source, number, &metadata});
  return out;
}

// --- several outputs of one read ------------------------------------------------------

namespace {

// The decoder's size hint for several outputs of one picture: the largest that any of them
// needs (ReducedDecodeSize, as one run asks it), given only when every one is a resizing run
// that may decode reduced (no stamp of a fixed size, which is drawn at full size) and
// shrinks the picture that much. Zero sides: no hint.
std::pair<uint32_t, uint32_t> SharedSizeHint(const std::vector<const RunSettings*>& outputs, uint32_t width,
                                             uint32_t height) {
  uint32_t w = 0, h = 0;
  for (const RunSettings* s : outputs) {
    if (s->kind != RunKind::Resize || !s->fastJpegShrink || s->stamp) return {0, 0};
    const auto [hintW, hintH] = ReducedDecodeSize(PlanResize(*s, width, height), width, height);
    if (hintW == 0) return {0, 0};
    w = std::max(w, hintW);
    h = std::max(h, hintH);
  }
  return {w, h};
}

}  // namespace

bool LoadShared(const std::vector<const RunSettings*>& outputs, const std::string& path, int frame,
                const std::atomic<bool>* cancel, SharedPicture& picture) {
  CKitImage& image = picture.image;
  image.SetCancelFlag(cancel);
  picture.loaded = false;
  if (outputs.empty() || kit::Cancelled(cancel)) return false;
  kit::InputFile file;
  kit::ReadRequest request;
  if (!OpenForRun(path, frame, outputs.front()->keepOrientation, cancel, image, file, request)) return false;
  // Deep where any target writes deep samples; the others round them at their fit.
  for (const RunSettings* s : outputs)
    if (const kit::Codec* target = kit::CodecForType(s->targetType))
      request.keepDepth = request.keepDepth || (target->accepts.layouts & kit::kLayoutsDeep) != 0;
  bool hinted = false;
  kit::Status st = kit::Detect(file.bytes(), ImageTypeFromPath(path), request,
                   [&](const kit::Codec& codec, std::unique_ptr<kit::ImageReader>& reader) {
                     const kit::ImageInfo& info = reader->Info();
                     picture.framesListed = info.frames > 1 && codec.Has(kit::kFramesListed);
                     const auto [w, h] = SharedSizeHint(outputs, info.width, info.height);
                     hinted = w > 0;
                     if (hinted) {
                       reader->SetSizeHint(w, h);
                       picture.width = info.width;
                       picture.height = info.height;
                     }
                     // A frame of a single image is the image itself.
                     const kit::Status loaded =
                         kit::LoadFrame(*reader, codec, frame > 0 && info.frames == 0 ? 0 : frame, image);
                     if (loaded.ok()) reader->Metadata(picture.metadata);
                     return loaded;
                   });
  st = file.Verify(st);
  if (!st.ok()) {
    image.Destroy();
    image.SetLastStatus(st);
    return false;
  }
  // As decoded, the picture is its full size (a frame may differ from the header's).
  if (!hinted) {
    picture.width = image.GetWidth();
    picture.height = image.GetHeight();
  }
  return picture.loaded = true;
}

ConvertedFile ConvertShared(const RunSettings& s, SharedPicture& picture, const std::string& source, int frame,
                            const std::atomic<bool>* cancel, kit::ByteSink* into, bool take, long long number) {
  // A file whose frames this output keeps reads them through its own reader.
  if (picture.loaded && picture.framesListed && KeepsFrames(s))
    return ConvertFile(s, source, frame, cancel, {}, into, number);
  ConvertedFile out;
  out.loaded = picture.loaded;
  if (!picture.loaded) {
    NotLoaded(picture.image, cancel, out);
    return out;
  }
  CKitImage image;
  if (take) {
    image.Transfer(picture.image);
  } else if (!image.Copy(picture.image)) {
    StepFailed(image, cancel, out);
    return out;
  }
  image.SetCancelFlag(cancel);
  const ResizePlan plan = s.kind == RunKind::Resize ? PlanResize(s, picture.width, picture.height) : ResizePlan{};
  OpenedSource none;
  ConvertLoaded(s, image, picture.metadata, plan, none, cancel, into, out,
                StampContext{source, number, &picture.metadata});
  return out;
}

bool CopyModificationTime(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return false;
  // The access time is left as it is (UTIME_OMIT); only the modification time is carried.
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  return ::utimensat(AT_FDCWD, to.c_str(), times, 0) == 0;
}

}  // namespace conversion
