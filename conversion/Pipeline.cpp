#include "conversion/Pipeline.h"

#include <algorithm>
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

bool ReduceToPalette(CKitImage& image) {
  if (image.GetBpp() <= 8) return true;
  COctreeQuantizer quantizer(256, 7);
  if (!quantizer.InsertImage(image)) return false;
  std::vector<RGBQuad> table(256);
  quantizer.WritePalette(table.data());
  return image.DecreaseBpp(8, false, table.data(), 256);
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

bool PrepareForTarget(CKitImage& image, int targetType) {
  if (!image.IsValid()) return true;
  const kit::Codec* codec = kit::CodecForType(targetType);
  if (!codec || !codec->CanWrite()) return true;
  const kit::EncoderLayouts& to = codec->accepts;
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
  if (bpp > 8 && (to.layouts & kit::kLayoutPal8)) return ReduceToPalette(image);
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
      // A very thin image would truncate to zero; one pixel keeps the output exact.
      plan.width = std::max(1L, long(w * scale));
      plan.height = std::max(1L, long(h * scale));
    }
    plan.expand = true;
    return plan;
  }
  // Aspect kept, never enlarged. Sides are truncated, as the padded fit does; the rules
  // the window does not offer keep at least one pixel of a very thin picture.
  long nw, nh;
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
      plan.width = std::max(1L, long(w * scale));
      plan.height = std::max(1L, long(h * scale));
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
      plan.width = std::max(1L, long(w * s.percent / 100));
      plan.height = std::max(1L, long(h * s.percent / 100));
    }
    return plan;
  }
  if (s.keepByWidth) {
    nw = W;
    nh = long(double(W) / w * h);
  } else {
    nh = H;
    nw = long(double(H) / h * w);
  }
  if (nw < long(w) && nh < long(h)) {
    plan.resample = true;
    plan.width = nw;
    plan.height = nh;
  }
  return plan;
}

bool LoadForRun(const RunSettings& s, const std::string& path, int frame, CKitImage& image, ResizePlan& plan,
                const std::atomic<bool>* cancel, kit::ImageMetadata* metadata) {
  const int type = ImageTypeFromPath(path);
  // A file read into memory is charged to the budget while it decodes; a mapped one is not.
  kit::InputFile file;
  kit::Status st = file.Open(path, kit::MaxFileBytes(image.GetMaxPixelBytes()));
  if (!st.ok()) {
    image.SetLastStatus(std::move(st));
    return false;
  }
  kit::ReadRequest request;
  request.frame = frame;
  request.maxPixelBytes = image.GetMaxPixelBytes();
  request.cancel = cancel;
  request.keepOrientation = s.keepOrientation;
  // One reader for the whole file: its header decides whether the file has frames at all
  // and how far a resizing run shrinks it, then the same reader gives the frame and the
  // metadata.
  const bool mayHint = s.kind == RunKind::Resize && s.fastJpegShrink && !s.stamp;
  bool hinted = false;
  st = kit::Detect(file.bytes(), type, request, [&](const kit::Codec& codec, std::unique_ptr<kit::ImageReader>& reader) {
    const kit::ImageInfo& info = reader->Info();
    // A frame of a single image is the image itself.
    const int k = frame > 0 && info.frames == 0 ? 0 : frame;
    hinted = false;
    if (mayHint) {
      const ResizePlan full = PlanResize(s, info.width, info.height);
      if (full.skip == SkipReason::None && full.resample && full.width > 0 && full.height > 0 &&
          uint64_t(info.width) >= 4 * uint64_t(full.width) && uint64_t(info.height) >= 4 * uint64_t(full.height)) {
        reader->SetSizeHint(uint32_t(full.width * 2), uint32_t(full.height * 2));
        plan = full;
        hinted = true;
      }
    }
    const kit::Status loaded = kit::LoadFrame(*reader, codec, k, image);
    if (loaded.ok() && metadata) reader->Metadata(*metadata);
    return loaded;
  });
  st = file.Verify(st);
  if (!st.ok()) {
    image.Destroy();
    image.SetLastStatus(st);
    return false;
  }
  // Without a hint the decoded size is the full size (a frame other than the first may
  // differ from the header's, as ICO entries do), so the plan follows the picture.
  if (s.kind == RunKind::Resize && !hinted) plan = PlanResize(s, image.GetWidth(), image.GetHeight());
  return true;
}

RGBQuad FlattenColour(const RunSettings& s) {
  return s.useBackColor ? RGBQuadFromColorRef(s.backColor) : MakeRGB(255, 255, 255);
}

bool FlattenForTarget(CKitImage& image, int targetType, RGBQuad background) {
  if (!image.IsValid()) return true;
  const kit::Codec* codec = kit::CodecForType(targetType);
  if (!codec || !codec->CanWrite()) return true;
  const uint32_t layouts = codec->accepts.layouts;
  const bool alphaLost = image.AlphaIsValid() && !(layouts & (kit::kLayoutAlpha | kit::kLayoutTransparency));
  const bool keyLost = image.IsTransparent() && !(layouts & kit::kLayoutTransparency);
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

bool EncodeForRun(const RunSettings& s, CKitImage& image, kit::ByteSink& out, const kit::ImageMetadata* metadata,
                  bool consume) {
  if (s.quality > 0) image.SetJpegQuality(s.quality);
  if (s.compression > 0) image.SetCodecOption(s.compression);
  kit::EncodeOptions options = image.DefaultEncodeOptions();
  options.effort = s.effort;
  options.lossless = s.lossless;
  options.metadata = metadata;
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

ConvertedFile ConvertFile(const RunSettings& s, const std::string& source, int frame, const std::atomic<bool>* cancel,
                          const PictureSource& preloaded, kit::ByteSink* into) {
  ConvertedFile out;
  const bool extract = s.kind == RunKind::Extract;
  CKitImage image;
  image.SetCancelFlag(cancel);
  ResizePlan plan;
  // Thumbnails are pictures of their own and carry nothing of the source.
  const bool carry = s.kind != RunKind::Thumbnail;
  kit::ImageMetadata metadata;
  bool loaded = preloaded && preloaded(image, metadata);
  // A frame the caller's reader cannot give goes through a load of its own, so that a
  // failure says exactly what loading that frame says.
  if (!loaded && !kit::Cancelled(cancel)) {
    if (s.kind == RunKind::Thumbnail)
      loaded = MakeThumbnail(source, ThumbnailRequest{s.width, s.height, RGBQuadFromColorRef(s.backColor), cancel}, image);
    else
      loaded = LoadForRun(s, source, frame, image, plan, cancel, carry ? &metadata : nullptr);
  }
  out.loaded = loaded;
  if (!loaded) {
    const bool stopped = kit::Cancelled(cancel);
    out.reason = stopped ? SkipReason::Stopped : SkipReason::NotDecodable;
    if (!stopped) out.status = image.GetLastStatus();
    return out;
  }
  out.warning = image.GetWarning();
  // Frames left out that nobody asked to leave out are said, as lost data is (an icon's
  // entries are one picture at several sizes, not frames of it).
  if ((s.kind == RunKind::Plain || s.kind == RunKind::Resize) && !s.frameChosen && image.GetNumFrames() > 1 &&
      image.GetType() != kTypeIco) {
    const std::string kept = "1 of " + std::to_string(image.GetNumFrames()) + " frames kept";
    out.warning = out.warning.empty() ? kept : out.warning + "; " + kept;
  }

  const RGBQuad background = FlattenColour(s);
  PictureChanges changes;
  changes.turnedUpright = !s.keepOrientation && kit::ExifOrientation(metadata.exif) != 1;
  // Each step can fail for memory or a stop; the file is then not written. Colours are
  // matched first, so the stamp's colours are drawn as they are meant.
  bool fitted = !carry || MatchColoursToTarget(image, metadata, s.metadata, s.targetType, &changes.pixelsChanged);
  if (fitted && s.stamp && !extract) {
    changes.pixelsChanged = true;
    // The stamp draws on a canvas without transparency: what is see-through is put on
    // the background first, not left to show the colour hidden under it.
    fitted = image.FlattenOnto(background);
    if (fitted) s.stamp(image);
  }
  // The target's depth rule before any resizing, where its codec asks for it.
  const kit::Codec* target = kit::CodecForType(s.targetType);
  if (fitted && target && target->Has(kit::kFitsBeforeResize))
    fitted = FlattenForTarget(image, s.targetType, background) && PrepareForTarget(image, s.targetType);
  if (fitted && s.kind == RunKind::Resize) {
    out.reason = ResizeForRun(s, plan, image);
    if (out.reason == SkipReason::ResampleFailed) out.status = image.GetLastStatus();
  }
  if (fitted && out.reason == SkipReason::None) {
    fitted = FlattenForTarget(image, s.targetType, background) && PrepareForTarget(image, s.targetType);
    changes.pixelsChanged = changes.pixelsChanged || plan.resample || plan.expand;
    changes.width = image.GetWidth();
    changes.height = image.GetHeight();
    const kit::ImageMetadata written =
        carry ? MetadataForTarget(metadata, s.metadata, s.targetType, changes) : kit::ImageMetadata{};
    if (fitted) {
      // The picture is this call's own: it goes as soon as the encoder has its copy.
      out.encoded = into ? EncodeForRun(s, image, *into, &written, true) : EncodeForRun(s, image, out.bytes, &written);
      if (!out.encoded) {
        out.refused = true;
        out.status = image.GetLastStatus();
      }
    }
  }
  if (!fitted) {
    if (image.GetLastStatus().code == kit::StatusCode::Cancelled || kit::Cancelled(cancel)) {
      out.reason = SkipReason::Stopped;
    } else {
      out.refused = true;
      out.status = image.GetLastStatus();
    }
  }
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
