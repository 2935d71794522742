/*
 * Turns the settings a user made into the record that drives a run, and checks those settings
 * first. The checks answer with a SettingsProblem, and ValidateSettings chains them, stopping at
 * the first that fails. MakeRunSettings copies the stored values, lets the run options override
 * them and wraps the watermark in stamping functions; it does not repeat the checks, so they have
 * to come before it. MakeThumbnailRunSettings builds its record from its arguments alone.
 */
#include "conversion/RunSetup.h"

#include <memory>
#include <span>
#include <utility>

#include "formats/PathStyle.h"
#include "formats/Tokens.h"
#include "kit/codecs/Codec.h"
#include "watermark/WatermarkRenderer.h"

namespace conversion {

SettingsProblem CheckNumber(SettingsField field, int value) {
  SettingsProblem p;
  p.field = field;
  // Every field but Digits gets the limits of a side, so a field that is not a number must not be
  // passed here. Width 30000 passes, 30001 is OutOfRange.
  p.low = field == SettingsField::Digits ? kMinDigits : kMinSide;
  p.high = field == SettingsField::Digits ? kMaxDigits : kMaxSide;
  if (value < p.low || value > p.high) p.code = SettingsCode::OutOfRange;
  return p;
}

namespace {

// A text that becomes part of the names: NotANamePart when there is a why.
SettingsProblem NamePart(SettingsField field, std::string why) {
  SettingsProblem p;
  p.field = field;
  p.why = std::move(why);
  if (!p.why.empty()) p.code = SettingsCode::NotANamePart;
  return p;
}

}  // namespace

SettingsProblem CheckPrefix(const std::string& prefix) { return NamePart(SettingsField::Prefix, NamePartProblem(prefix)); }

SettingsProblem CheckPattern(const std::string& pattern) {
  return NamePart(SettingsField::Pattern, PatternProblem(pattern));
}


SettingsProblem ValidateSettings(const ConversionSettings& s) {
  // A prefix or pattern is checked only in the mode that puts it into names, so a bad one left
  // over from another mode does not stop the run. The digits are checked in every mode.
  if (s.namingMode == NamingMode::Sequence)
    if (SettingsProblem p = CheckPrefix(s.prefix); !p.ok()) return p;
  if (s.namingMode == NamingMode::Pattern)
    if (SettingsProblem p = CheckPattern(s.pattern); !p.ok()) return p;
  if (SettingsProblem p = CheckNumber(SettingsField::Digits, s.digits); !p.ok()) return p;
  if (s.resize)
    for (auto [field, value] : {std::pair(SettingsField::Width, s.width), std::pair(SettingsField::Height, s.height)})
      if (SettingsProblem p = CheckNumber(field, value); !p.ok()) return p;
  // The window lists every target; one that nothing can write is refused before any file
  // is read.
  SettingsProblem p;
  // Set before the codec is looked up, so that both refusals below carry the field. Success puts
  // None back, for callers that test only the field.
  p.field = SettingsField::Target;
  const kit::Codec* codec = kit::CodecForType(TargetFormatAt(s.formatIndex).type);
  if (!codec) {
    p.code = SettingsCode::NoEncoder;
  } else if (!codec->CanWrite()) {
    p.code = SettingsCode::CannotWrite;
    p.why = codec->accepts.refusal;
  } else {
    p.field = SettingsField::None;
  }
  return p;
}

std::string WatermarkTextProblem(const WatermarkSettings& watermark) {
  std::string why;
  // The text counts only while hasText is set: a broken text that is switched off passes.
  if (watermark.hasText && !CheckTokens(watermark.text, &why)) return why;
  return {};
}

RunSettings MakeRunSettings(const ConversionSettings& s, const WatermarkSettings* watermark,
                            const RunOptions& options, std::string* markError) {
  RunSettings rs;
  rs.kind = s.mode == ConvertDlgMode::ExtractFrames ? RunKind::Extract
            : s.resize                              ? RunKind::Resize
                                                    : RunKind::Plain;
  const TargetFormat& target = TargetFormatAt(s.formatIndex);
  rs.targetType = target.type;
  rs.width = s.width;
  rs.height = s.height;
  rs.useBackColor = s.useBackColor;
  rs.backColor = s.backColor;
  rs.keepByWidth = s.keepByWidth;
  rs.resizeRule = s.resizeRule;
  rs.percent = s.percent;
  NamingRecord naming = NamingOf(s);
  naming.extension = std::string(target.extension);
  rs.naming = naming;
  rs.jobs = options.jobs;
  // Zero means the option was not given: quality 0 takes the stored value for the target, quality
  // 80 replaces it. Switches are joined with ||, so an option can turn dither, lossless or
  // firstFrame on but cannot turn a stored one off.
  rs.quality = options.quality ? options.quality : QualityFor(s, target.type);
  rs.subsampling = options.subsampling ? options.subsampling : s.subsampling;
  rs.dither = options.dither || s.dither;
  // Compression and lossless have to be settled before maxBytes, because SizeBudgetApplies reads
  // them from rs.
  rs.compression = options.compression ? options.compression : s.tiffCompression;
  rs.lossless = options.lossless || s.lossless;
  // The stored budget where the target is lossy as the run writes it; the option's is checked
  // by its front end.
  rs.maxBytes = options.maxBytes                                                  ? options.maxBytes
                : SizeBudgetApplies(target.type, rs.compression, rs.lossless) ? s.maxBytes
                                                                                  : 0;
  rs.metadata = s.metadata;
  rs.keepOrientation = options.keepOrientation;
  rs.frame = options.frame;
  rs.frameChosen = options.frameChosen;
  rs.firstFrame = options.firstFrame || s.firstFrame;
  rs.fastJpegShrink = options.fastJpegShrink;
  rs.keepDates = options.keepDates;
  if (watermark) {
    auto prepared = std::make_shared<const watermark::PreparedWatermark>(*watermark);
    if (markError) *markError = prepared->MarkError();
    const std::string extension = naming.extension;
    // The stamping functions hold shared references to the prepared watermark, so it outlives this
    // call for as long as the run settings keep them, and both passes use the one preparation.
    auto hook = [prepared, extension](watermark::LayerPass pass) {
      return [prepared, extension, pass](CKitImage& image, const StampContext& c) {
        TokenValues values;
        const bool tokens = prepared->TextHasTokens();
        if (tokens) {
          FillSourceTokens(ProgramPathStyle(), c.source, extension, c.number, values);
          FillPhotoTokens(c.metadata ? std::span<const uint8_t>(c.metadata->exif) : std::span<const uint8_t>(),
                          std::string(c.source), values);
          values.width = c.outputWidth;
          values.height = c.outputHeight;
        }
        prepared->Stamp(image, pass, tokens ? &values : nullptr);
      };
    };
    // Layers sized relative to the output are drawn after the resize; the others (and a
    // watermark without layers, which still flattens the picture) as they always were.
    const bool relative = prepared->HasLayers(watermark::LayerPass::Relative);
    // Relative layers alone set only stampResized, both kinds set both functions, and a watermark
    // with neither kind still gets the Fixed pass.
    if (!relative || prepared->HasLayers(watermark::LayerPass::Fixed)) rs.stamp = hook(watermark::LayerPass::Fixed);
    if (relative) rs.stampResized = hook(watermark::LayerPass::Relative);
  }
  return rs;
}

RunSettings MakeThumbnailRunSettings(const std::string& folder, int width, int height, uint32_t canvas,
                                     unsigned jobs) {
  RunSettings rs;
  rs.kind = RunKind::Thumbnail;
  rs.targetType = kTypePng;
  rs.width = width;
  rs.height = height;
  rs.useBackColor = true;
  rs.backColor = canvas;
  NamingRecord naming;
  naming.directory = folder;
  naming.mode = NamingMode::OriginalTitle;
  naming.extension = ".png";
  rs.naming = naming;
  rs.jobs = jobs;
  // The fastest zlib level: a 100 x 80 PNG 3% larger, encoded in 0.3 ms instead of 0.5.
  rs.effort = 1;
  return rs;
}

}  // namespace conversion
