// The settings of convert and extract: stored, preset and options merged and checked,
// then mapped to the engine's.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "conversion/RunSetup.h"
#include "profile/QSettingsProfile.h"
#include "watermark/WatermarkRenderer.h"
#include "watermark/WatermarkSettings.h"
#include "kit/codecs/Codec.h"

namespace cli {

namespace {

// The watermark record of the options: the stored one's look, with only the layers asked
// for (--watermark-text the text, --watermark-image the picture, --watermark every stored
// layer besides them), then the options' place, size, colour, opacity, margin and font.
WatermarkSettings CommandLineWatermark(const Options& o) {
  WatermarkSettings ws;
  QSettingsProfile profile;
  LoadWatermarkSettings(ws, profile);
  ApplyDefaultFont(ws, DefaultWatermarkFont());
  if (!o.storedWatermark && (o.watermarkText || o.watermarkImage)) {
    ws.hasText = false;
    ws.hasImage = false;
  }
  if (o.watermarkPosition) ws.textAnchor = ws.imageAnchor = *o.watermarkPosition;
  if (o.watermarkSize) ws.textSizePercent = ws.imageSizePercent = *o.watermarkSize;
  if (o.watermarkColour) ws.textColor = *o.watermarkColour;
  if (o.watermarkOpacity) {
    ws.textOpacity = uint8_t(*o.watermarkOpacity);
    ws.imageOpacity = uint8_t(100 - *o.watermarkOpacity);  // the picture's is a see-through percentage
  }
  if (o.watermarkMargin) ws.marginPercent = *o.watermarkMargin;
  if (o.watermarkFont) SetFaceName(ws.font, *o.watermarkFont);
  if (o.watermarkText) {
    // "\n" in the argument starts a new line, stored as the dialog stores it: CR LF.
    std::string text;
    for (size_t i = 0; i < o.watermarkText->size(); ++i) {
      if ((*o.watermarkText)[i] == '\\' && i + 1 < o.watermarkText->size() && (*o.watermarkText)[i + 1] == 'n') {
        text += "\r\n";
        ++i;
      } else {
        text += (*o.watermarkText)[i];
      }
    }
    ws.text = text;
    ws.hasText = true;
  }
  if (o.watermarkImage) {
    ws.imageMark = *o.watermarkImage;
    ws.hasImage = true;
  }
  return ws;
}

// A settings problem in the command line's words.
std::string Words(const conversion::SettingsProblem& p, const Options& o, const ConversionSettings& s,
                  const Preset* preset) {
  const std::string range = std::to_string(p.low) + " to " + std::to_string(p.high);
  switch (p.field) {
    case conversion::SettingsField::Prefix:
      return std::string(o.prefix ? "--prefix " : preset ? "the preset's prefix " : "the stored prefix ") +
             ListedName(s.prefix) + " cannot be part of a file name: " + p.why;
    case conversion::SettingsField::Pattern:
      return std::string(o.pattern ? "--pattern " : preset ? "the preset's pattern " : "the stored pattern ") +
             ListedName(s.pattern) + " cannot name files inside the output folder: " + p.why;
    case conversion::SettingsField::Digits:
      return "the stored digit count " + std::to_string(s.digits) + " is outside " + range + "; give --digits";
    case conversion::SettingsField::Width:
    case conversion::SettingsField::Height:
      return "the resize width and height must be " + range;
    case conversion::SettingsField::Target:
      return "cannot write " + s.extension.substr(1) + " files (" +
             (p.code == conversion::SettingsCode::NoEncoder ? std::string("no encoder") : p.why) + ")";
    case conversion::SettingsField::None: break;
  }
  return {};
}

}  // namespace

std::string ConvertSettings(const Options& o, ConversionSettings& s, const Preset* preset) {
  if (o.storedSettings) {
    QSettingsProfile profile;
    LoadSettings(s, profile);
  }
  if (preset) s = preset->settings;
  const bool stored = o.storedSettings || preset;
  if (o.format.empty() && !stored) return "no target format: give -f FORMAT (or --settings, or --preset NAME)";
  if (!o.format.empty()) {
    const int index = TargetFormatIndexFromExtension(o.format);
    if (index < 0) return "unknown format '" + o.format + "'";
    s.formatIndex = index;
  }
  if (const kit::Codec* target = kit::CodecForType(TargetFormatAt(s.formatIndex).type);
      o.choices.compression && !(target && target->Has(kit::kCompressionOption)))
    return "--compression is for TIFF output only";
  if (o.maxBytes && !conversion::SizeBudgetApplies(TargetFormatAt(s.formatIndex).type, o.choices.compression,
                                                   o.lossless || s.lossless))
    return "--max-bytes needs a lossy target: JPEG, WebP, AVIF, HEIC, JPEG XL, or TIFF with JPEG compression";
  if (!o.outDir.empty())
    s.directory = o.outDir;
  else if (!stored)
    return o.command + " needs -o DIR";
  if (o.naming) s.namingMode = *o.naming;
  if (o.prefix) s.prefix = *o.prefix;
  if (o.pattern) {
    s.pattern = *o.pattern;
    if (!o.naming) s.namingMode = NamingMode::Pattern;
  } else if (o.naming == NamingMode::Pattern && !stored) {
    return "--naming pattern needs --pattern TEXT";
  }
  // Pattern names are planned from each file's header before a run; a watch names each
  // file as it comes.
  if (s.namingMode == NamingMode::Pattern && o.command == "watch")
    return "watch does not take pattern naming; use convert";
  if (o.digits) s.digits = *o.digits;
  if (o.resizeRule) {
    s.resize = true;
    s.resizeRule = *o.resizeRule;
    if (o.resize) {
      s.width = o.resize->first;
      s.height = o.resize->second;
    }
    if (*o.resizeRule == ResizeRule::Percent) s.percent = o.percent;
  }
  if (s.resize && o.pad && s.resizeRule != ResizeRule::KeepSide && s.resizeRule != ResizeRule::Fit)
    return "--pad needs --resize WxH or --fit";
  if (o.keepByWidth || !stored) {
    // Without stored settings the command line resizes by width unless told otherwise.
    s.keepByWidth = o.keepByWidth.value_or(true);
    s.keepByHeight = !s.keepByWidth;
  }
  if (o.pad) {
    s.useBackColor = true;
    s.backColor = *o.pad;
  }
  if (o.metadata) s.metadata = *o.metadata;
  if (o.firstFrame) s.firstFrame = true;
  if (o.subsampling) s.subsampling = *o.subsampling;
  if (!o.choices.watermark)
    for (const char* option : {"--watermark-position", "--watermark-size", "--watermark-colour", "--watermark-color",
                               "--watermark-opacity", "--watermark-margin", "--watermark-font"})
      if (std::find(o.given.begin(), o.given.end(), option) != o.given.end())
        return std::string(option) + " needs --watermark, --watermark-text or --watermark-image";
  if (o.choices.watermark)
    if (const std::string why = conversion::WatermarkTextProblem(CommandLineWatermark(o)); !why.empty())
      return "the watermark text: " + why;
  if (o.dither) s.dither = true;
  s.extension = std::string(TargetFormatAt(s.formatIndex).extension);
  // A prefix given is refused whatever the naming, since it is meant for a name; a stored
  // one only where it becomes part of the names (ValidateSettings).
  conversion::SettingsProblem problem = o.prefix    ? conversion::CheckPrefix(s.prefix)
                                        : o.pattern ? conversion::CheckPattern(s.pattern)
                                                    : conversion::SettingsProblem();
  if (problem.ok()) problem = conversion::ValidateSettings(s);
  return problem.ok() ? std::string() : Words(problem, o, s, preset);
}

conversion::RunSettings EngineSettings(const Options& o, const ConversionSettings& s) {
  conversion::RunOptions options;
  options.jobs = o.jobs;
  options.quality = o.choices.quality;
  options.compression = o.choices.compression;
  options.frame = o.frame;
  options.frameChosen = o.frameGiven;
  options.fastJpegShrink = !o.choices.fullDecode;
  options.keepDates = o.choices.keepDates;
  options.lossless = o.lossless;
  options.maxBytes = o.maxBytes;
  options.keepOrientation = o.keepOrientation;
  std::optional<WatermarkSettings> ws;
  if (o.choices.watermark) ws = CommandLineWatermark(o);
  std::string markError;
  conversion::RunSettings rs = conversion::MakeRunSettings(s, ws ? &*ws : nullptr, options, &markError);
  // A picture that cannot be used is said once; the text is still stamped.
  if (!markError.empty()) std::fprintf(stderr, "tarnwell-cli: watermark picture %s; stamping without it\n", markError.c_str());
  return rs;
}

}  // namespace cli
