// One thumbnail function for every front end: the browser's loader, the command line's
// `thumbnail` command and the benchmarks all make their pictures here.
#pragma once

#include <atomic>
#include <string>

#include "formats/ImageFormats.h"
#include "kit/KitImage.h"

namespace conversion {

struct ThumbnailRequest {
  long width = 100;                          // the canvas, in pixels (1 .. kMaxDimension)
  long height = 80;
  RGBQuad canvas = MakeRGB(200, 200, 200);   // around a picture that does not fill the box
  const std::atomic<bool>* cancel = nullptr; // polled by the decoder and the shrink
  bool fitOnly = false;                      // the fitted picture alone: the box bounds it, no canvas
};

// Makes a request.width x request.height 24-bit picture of the file's first frame. The
// file is opened and read once; its header gives the facts and decides how small a decode
// is enough (JPEG decodes at 1/8, 1/4 or 1/2 scale when that still leaves three times
// the fitted size; other formats decode at full size); then the picture shrinks to fit the
// box keeping its aspect (never enlarged) and is centred on the canvas, as
// CKitImage::Thumbnail does (with fitOnly the picture keeps its fitted size). The fitted size is always the one the full picture gives,
// and the pixels are those of a full decode followed by Thumbnail within a level or two
// per channel. Transparent parts show the canvas colour (not the colour stored under
// them); the result has no alpha plane and no transparent colour. The picture is turned
// upright by its stored orientation first, as every load turns it, so a portrait photo
// shows as a portrait and the facts give its upright size.
//
// When facts is not null it receives ReadImageFileInfo's facts (sizes of the full image
// from its header, file size, date); they are filled as far as they can be read, also
// when the pixels do not decode.
// Returns false with out emptied and its last status set when the file cannot be read
// (missing, not a regular file: refused at once, never read) or decoded, or when cancel
// is raised. out's pixel limit bounds the decode.
// Thread-safe: each call works on its own data.
bool MakeThumbnail(const std::string& path, const ThumbnailRequest& request, CKitImage& out,
                   ImageFileInfo* facts = nullptr);

}  // namespace conversion
