// Opening an image file: the kit's one detection, the reader it hands out, and what is read
// through that reader (a frame, header facts without decoding pixels, the metadata).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kit/codecs/Codec.h"

namespace kit {

// The kit's one detection: the codec of `type` first, then every codec whose signature
// matches, in detection order. Each codec that opens the data is handed with its reader to
// `use`; the first for which use succeeds ends the search, and a failure moves on to the
// next codec, except that a stop (Cancelled) ends the search at once and a limit reached
// by the type's own codec (TooLarge) too: the others would meet the same. The reader reads
// its frames with the request's limit, size hint and cancel flag; data must outlive it. On
// failure the error is the first codec's, else the first sniffed codec's, else
// BadSignature ("Unknown file format"); empty data is Truncated ("Empty file").
using ReaderUse = std::function<Status(const Codec& codec, std::unique_ptr<ImageReader>& reader)>;
Status Detect(Bytes data, int type, const ReadRequest& request, const ReaderUse& use);

// Detect, keeping the first reader that opens: the reader a load, a probe and a metadata
// read all use, so one file's header is parsed once whatever is asked of it. codec (when
// given) receives the codec that opened it.
Status OpenImage(Bytes data, int type, const ReadRequest& request, std::unique_ptr<ImageReader>& reader,
                 const Codec** codec = nullptr);

// Reads frame k through a reader into image (replaced) and gives it what a load sets, once:
// the codec's type, the frame, a cleared status; the image's own pixel limit, cancel flag,
// quality and codec option stay. A reader failure (or a reader that gives no picture)
// leaves image empty with that status, the frame request kept.
Status LoadFrame(ImageReader& reader, const Codec& codec, int k, CKitImage& image);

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
