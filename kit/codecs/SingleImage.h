// The reader of the simple single-image codecs: open probes the header, ReadFrame decodes
// from the bytes again (for these formats the header is a few bytes read by hand). Codecs
// whose library parses a header worth keeping (JPEG, PNG, the photo formats) and those
// with frames that build on each other (GIF, TIFF) have readers of their own, which keep
// what their open parsed.
#pragma once

#include <memory>

#include "kit/codecs/Codec.h"

namespace kit {

using ProbeFn = Status (*)(Bytes data, ImageInfo& info);
using DecodeFn = Status (*)(Bytes data, const ReadRequest& request, CKitImage& image);
using MetadataFn = Status (*)(Bytes data, ImageMetadata& out);

Status OpenSingleImage(Bytes data, const ReadRequest& request, ProbeFn probe, DecodeFn decode, MetadataFn metadata,
                       std::unique_ptr<ImageReader>& reader);

// The codec row's open function for a probe and a decode function (and optionally one that
// extracts the metadata).
template <ProbeFn P, DecodeFn D, MetadataFn M = nullptr>
Status OpenWith(Bytes data, const ReadRequest& request, std::unique_ptr<ImageReader>& reader) {
  return OpenSingleImage(data, request, P, D, M, reader);
}

}  // namespace kit
