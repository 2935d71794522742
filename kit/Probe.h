// Header facts of an image file without decoding its pixels: size, depth, frame count,
// alpha, orientation. The codec of the given type is asked first, then every codec whose
// signature matches, in detection order, as a load would.
#pragma once

#include <memory>
#include <string>

#include "kit/codecs/Codec.h"

namespace kit {

// Opens a reader on data the way a load finds its decoder: the codec of `type` first, then
// every codec whose signature matches, in detection order; the first whose open succeeds
// hands out the reader. Its frames are read with the request's limit, size hint and cancel
// flag (request.frame is not used). codec (when given) receives the codec that opened it.
// data must outlive the reader. On failure the error is the first codec's, else the first
// sniffed codec's, else BadSignature.
Status OpenImage(Bytes data, int type, const ReadRequest& request, std::unique_ptr<ImageReader>& reader,
                 const Codec** codec = nullptr);

// EXIF, ICC and XMP of the file, through the reader a load would use; empty blocks when
// the format has none. Fails only when no codec opens the data.
Status ReadMetadata(Bytes data, int type, ImageMetadata& out);

// found (when given) receives the type of the codec that answered. The facts are those of
// the upright picture unless the request keeps the stored orientation.
Status ProbeData(Bytes data, int type, ImageInfo& info, ImageType* found = nullptr);
Status ProbeData(Bytes data, int type, const ReadRequest& request, ImageInfo& info, ImageType* found = nullptr);
// Reads the file (a regular file within MaxFileBytes of the default budget) and probes it.
Status ProbeFile(const std::string& path, int type, ImageInfo& info, ImageType* found = nullptr);

}  // namespace kit
