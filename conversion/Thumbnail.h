// One thumbnail function for every front end: the browser's loader, the command line's
// `thumbnail` command and the benchmarks all make their pictures here.
#pragma once

#include <atomic>
#include <string>

#include "formats/ImageFormats.h"
#include "kit/KitImage.h"

namespace conversion {

struct ThumbnailRequest {
  long width = 100;                          // the canvas, in pixels
  long height = 80;
  RGBQuad canvas = MakeRGB(200, 200, 200);   // around a picture that does not fill the box
  const std::atomic<bool>* cancel = nullptr; // polled by the decoder and the shrink
};

// Makes a request.width x request.height picture of the file's first frame: the file is
// read once, its header decides how small a decode is enough (formats that can decode at
// a reduced scale do so), then CKitImage::Thumbnail fits it on the canvas. The picture is
// the one a full decode followed by Thumbnail gives, within a level or two per channel.
//
// When facts is not null it receives ReadImageFileInfo's facts (sizes of the full image,
// file size, date); they are filled even when the pixels do not decode.
// Returns false with out's last status set when the file cannot be read or decoded.
// Thread-safe: each call works on its own data.
bool MakeThumbnail(const std::string& path, const ThumbnailRequest& request, CKitImage& out,
                   ImageFileInfo* facts = nullptr);

}  // namespace conversion
