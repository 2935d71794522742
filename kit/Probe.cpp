/*
 * Finds a decoder for an image held in memory and reports its properties or metadata. OpenImage
 * does the choosing: the codec for the caller's type goes first, then those whose sniff accepts
 * the leading bytes. The metadata and probe calls go through it and drop the reader before
 * returning, and ProbeFile first loads the file into memory.
 */
#include "kit/Probe.h"

#include <algorithm>
#include <vector>

#include "kit/FileIo.h"

namespace kit {

// On success reader is set and codec, if given, names the one that opened the data, which may
// differ from type. On failure codec is left untouched.
Status OpenImage(Bytes data, int type, const ReadRequest& request, std::unique_ptr<ImageReader>& reader,
                 const Codec** codec) {
  reader.reset();
  if (data.empty()) return Status::Fail(StatusCode::Truncated, "Empty file");
  const Codec* first = CodecForType(type);
  Status firstError;
  auto attempt = [&](const Codec& candidate) {
    Status st = OpenCodec(candidate, data, request, reader);
    if (st.ok()) {
      if (codec) *codec = &candidate;
      return true;
    }
    reader.reset();
    // The error of the type's own codec wins; without such a codec, the first sniffed candidate's
    // error is kept.
    if (&candidate == first || firstError.ok()) firstError = st;
    return false;
  };
  // No sniff here, so a matching type can open data whose signature is not recognised.
  if (first && attempt(*first)) return Status::Ok();
  const Bytes head = data.first(std::min(data.size(), kSniffBytes));
  for (const Codec* candidate : Codecs())
    if (candidate != first && candidate->sniff(head) && attempt(*candidate)) return Status::Ok();
  if (!firstError.ok()) return firstError;
  return Status::Fail(StatusCode::BadSignature, "Unknown file format");
}

Status ReadMetadata(Bytes data, int type, ImageMetadata& out) {
  out = {};
  std::unique_ptr<ImageReader> reader;
  ReadRequest request;
  request.keepOrientation = true;  // the blocks are the same; no need for a wrapper
  Status st = OpenImage(data, type, request, reader);
  if (!st.ok()) return st;
  return reader->Metadata(out);
}

Status ProbeData(Bytes data, int type, ImageInfo& info, ImageType* found) {
  return ProbeData(data, type, ReadRequest{}, info, found);
}

Status ProbeData(Bytes data, int type, const ReadRequest& request, ImageInfo& info, ImageType* found) {
  info = {};
  std::unique_ptr<ImageReader> reader;
  const Codec* codec = nullptr;
  Status st = OpenImage(data, type, request, reader, &codec);
  if (!st.ok()) return st;
  info = reader->Info();
  // OpenImage succeeded, so codec is set.
  if (found) *found = codec->type;
  return Status::Ok();
}

Status ProbeFile(const std::string& path, int type, ImageInfo& info, ImageType* found) {
  info = {};
  std::vector<uint8_t> data;
  Status st = ReadWholeFile(path, data, MaxFileBytes(0));
  if (!st.ok()) return st;
  return ProbeData(data, type, info, found);
}

}  // namespace kit
