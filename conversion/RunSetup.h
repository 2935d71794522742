// The one mapping from what a user set to what a run does, for every front end (the
// Convert dialog and the command line): the stored conversion settings, the watermark
// record and the front end's run options become the engine's RunSettings; and the one
// check of a settings record before a run, which says what is wrong as a code and a
// field, so that each front end words it itself.
#pragma once

#include <string>

#include "conversion/ConversionRun.h"
#include "conversion/ConversionSettings.h"
#include "watermark/WatermarkSettings.h"

namespace conversion {

// The sides of a resize box, and of every size a front end takes.
inline constexpr int kMinSide = 1;
inline constexpr int kMaxSide = 30000;

enum class SettingsField { None, Prefix, Pattern, Digits, Width, Height, Target };

enum class SettingsCode {
  Ok,
  OutOfRange,    // a number outside low..high
  NotANamePart,  // the prefix cannot be part of a file name (NamePartProblem), or the
                 // pattern cannot name files inside the output folder (PatternProblem)
  NoEncoder,     // the target format has no codec that writes it
  CannotWrite,   // the target's codec writes nothing; why is its refusal
};

struct SettingsProblem {
  SettingsCode code = SettingsCode::Ok;
  SettingsField field = SettingsField::None;
  int low = 0, high = 0;  // the limits of a number field (see CheckNumber)
  std::string why;        // NotANamePart: NamePartProblem's (PatternProblem's) words; CannotWrite: the refusal
  bool ok() const { return code == SettingsCode::Ok; }
};

// One number field's limits: Width and Height kMinSide..kMaxSide, Digits
// kMinDigits..kMaxDigits. low and high are filled in whether or not value is within them,
// so a front end can name them either way.
SettingsProblem CheckNumber(SettingsField field, int value);
// The prefix of sequence names: NotANamePart when NamePartProblem finds something.
SettingsProblem CheckPrefix(const std::string& prefix);
// The pattern of pattern naming: NotANamePart when PatternProblem finds something.
SettingsProblem CheckPattern(const std::string& pattern);

// The limits of a record a run is about to start with, first problem first: the prefix
// (sequence naming only), the pattern (pattern naming only), the digits, the resize width and height (when resizing), and a
// target that can be written. Checks nothing on disk.
SettingsProblem ValidateSettings(const ConversionSettings& settings);

// What a front end adds to the stored settings for one run.
struct RunOptions {
  unsigned jobs = 0;            // files at once; 0: one per core
  int quality = 0;              // quality 1..100 of every format; 0: the target's stored one
  int subsampling = 0;          // JPEG chroma 444, 422 or 420; 0: the stored one
  bool dither = false;          // dithered palettes (or the stored switch)
  uint32_t compression = 0;     // TIFF compression tag; 0: the kit's default
  int frame = 0;                // frame or page loaded from multi-frame files
  bool frameChosen = false;     // the user chose `frame`: the other frames are left out as asked
  bool firstFrame = false;      // stills of the first frame (or the stored switch)
  bool fastJpegShrink = true;   // reduced-scale JPEG decoding in resizing runs
  bool keepDates = false;       // outputs get their sources' modification times
  bool lossless = false;        // lossless mode where the target has one (or the stored switch)
  bool keepOrientation = false; // pictures as stored, their orientation tag kept
  uint64_t maxBytes = 0;        // a size budget per output (RunSettings::maxBytes); 0: the stored one
};

// The run for these settings: kind (ExtractFrames mode extracts, else resizing or not),
// target type, resize fields, and output naming from a snapshot of the naming fields
// (their extension taken from the target row). With a watermark record the run stamps
// every image with it, prepared once for the whole run (picture decoded, font matched);
// a picture that cannot be used is described in markError (when given) and the other
// layers are stamped. Layers of a fixed size are stamped on the loaded picture, layers
// sized relative to the output after the resize; the text's tokens take each file's values
// (its title and name, its number in the list, its EXIF date and camera, the output's
// extension and size). The stored quality of the target (QualityFor), chroma subsampling,
// dithering, TIFF compression, lossless switch, metadata policy and size budget (for a
// lossy target only) apply where the options do not set their own. Front ends call ValidateSettings
// before this call.
// What is wrong with a watermark's text (its tokens, formats/Tokens.h CheckTokens), or ""
// when it can be stamped; a front end refuses a run with such a text before it starts.
std::string WatermarkTextProblem(const WatermarkSettings& watermark);

RunSettings MakeRunSettings(const ConversionSettings& settings, const WatermarkSettings* watermark,
                            const RunOptions& options, std::string* markError = nullptr);

// The run of the command line's thumbnail command: every file's MakeThumbnail picture
// (a width x height box on the canvas colour 0x00BBGGRR) written as PNG into folder,
// named by the source's title (photo.jpg -> photo.png), with `jobs` files at once.
RunSettings MakeThumbnailRunSettings(const std::string& folder, int width, int height, uint32_t canvas,
                                     unsigned jobs);

}  // namespace conversion
