// The one mapping from what a user set to what a run does, for every front end (the
// Convert dialog and the command line): the stored conversion settings, the watermark
// record and the front end's run options become the engine's RunSettings.
#pragma once

#include <string>

#include "conversion/ConversionRun.h"
#include "conversion/ConversionSettings.h"
#include "watermark/WatermarkSettings.h"

namespace conversion {

// What a front end adds to the stored settings for one run.
struct RunOptions {
  unsigned jobs = 0;            // files at once; 0: one per core
  int quality = 0;              // JPEG quality 1..100; 0: the kit's default
  uint32_t compression = 0;     // TIFF compression tag; 0: the kit's default
  int frame = 0;                // frame or page loaded from multi-frame files
  bool fastJpegShrink = true;   // reduced-scale JPEG decoding in resizing runs
  bool keepDates = false;       // outputs get their sources' modification times
  bool lossless = false;        // lossless mode where the target has one (or the stored switch)
  bool keepOrientation = false; // pictures as stored, their orientation tag kept
};

// The run for these settings: kind (ExtractFrames mode extracts, else resizing or not),
// target type, resize fields, and output naming from a snapshot of the naming fields
// (their extension taken from the target row). With a watermark record the run stamps
// every image with it, prepared once for the whole run (picture decoded, font matched);
// a picture that cannot be used is described in markError (when given) and the other
// layers are stamped. The stored quality, TIFF compression, lossless switch and metadata
// policy apply where the options do not set their own. Validation of the fields is the front end's, before this call.
RunSettings MakeRunSettings(const ConversionSettings& settings, const WatermarkSettings* watermark,
                            const RunOptions& options, std::string* markError = nullptr);

// The run of the command line's thumbnail command: every file's MakeThumbnail picture
// (a width x height box on the canvas colour 0x00BBGGRR) written as PNG into folder,
// named by the source's title (photo.jpg -> photo.png), with `jobs` files at once.
RunSettings MakeThumbnailRunSettings(const std::string& folder, int width, int height, uint32_t canvas,
                                     unsigned jobs);

}  // namespace conversion
