/*
 * Finds a codec that can open a block of bytes and answers questions through the reader it yields.
 * Detect runs the search and passes each opened reader to a callback; OpenImage is the callback
 * that simply keeps the reader, and the metadata and probe calls are built on it. LoadFrame works
 * on a reader that is already open, so the bytes behind it must still be alive.
 */
#include "kit/Probe.h"

#include <algorithm>
#include <vector>

#include "kit/FileIo.h"
#include "kit/KitImage.h"

namespace kit {

Status Detect(Bytes data, int type, const ReadRequest& request, const ReaderUse& use) {
  if (data.empty()) return Status::Fail(StatusCode::Truncated, "Empty file");
  const Codec* first = CodecForType(type);
  Status firstError;
  // The error of a codec that opened the data, or of one that did not.
  auto attempt = [&](const Codec& candidate) {
    std::unique_ptr<ImageReader> reader;
    Status st = OpenCodec(candidate, data, request, reader);
    if (st.ok()) st = use(candidate, reader);
    if (st.ok()) return true;
    // The requested type's codec is tried before the others, so its error stays the reported one
    // whatever later candidates return.
    if (&candidate == first || firstError.ok()) firstError = st;
    return false;
  };
  if (first && attempt(*first)) return Status::Ok();
  if (firstError.code == StatusCode::Cancelled || (first && firstError.code == StatusCode::TooLarge))
    return firstError;
  const Bytes head = data.first(std::min(data.size(), kSniffBytes));
  for (const Codec* candidate : Codecs()) {
    if (candidate == first || !candidate->sniff(head)) continue;
    if (attempt(*candidate)) return Status::Ok();
    // The request is asked as well because firstError may hold an older failure: after
    // BadSignature from the first codec, a Cancelled from the second is not recorded there.
    if (firstError.code == StatusCode::Cancelled || Cancelled(request)) return CancelledStatus();
  }
  if (!firstError.ok()) return firstError;
  return Status::Fail(StatusCode::BadSignature, "Unknown file format");
}

Status OpenImage(Bytes data, int type, const ReadRequest& request, std::unique_ptr<ImageReader>& reader,
                 const Codec** codec) {
  reader.reset();
  return Detect(data, type, request, [&](const Codec& opened, std::unique_ptr<ImageReader>& r) {
    // Moving the reader out keeps it alive past the attempt that created it, and returning Ok ends
    // the search.
    reader = std::move(r);
    if (codec) *codec = &opened;
    return Status::Ok();
  });
}

Status LoadFrame(ImageReader& reader, const Codec& codec, int k, CKitImage& image) {
  // Decoding goes into a separate image carrying the caller's settings, so a failed read never
  // leaves partial pixels in the caller's.
  CKitImage read;
  read.SetMaxPixelBytes(image.GetMaxPixelBytes());
  read.SetFrame(k);
  read.SetJpegQuality(image.GetJpegQuality());
  read.SetCancelFlag(image.GetCancelFlag());
  Status st;
  try {
    st = reader.ReadFrame(k, read);
  } catch (const std::bad_alloc&) {
    // Codecs catch their own failures; this is the net for a budgeted buffer of a
    // reader's that has none.
    st = AllocationFailureStatus();
  }
  if (st.ok() && !read.IsValid()) st = Status::Fail(StatusCode::Internal, "Decoder produced no image");
  if (!st.ok()) {
    image.Destroy();
    image.SetFrame(k);
    image.SetLastStatus(st);
    return st;
  }
  image.TakeDecoded(read, codec.type, k);
  return Status::Ok();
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
  // Written only on success; after a failure the caller's value is unchanged, whereas info has
  // been cleared.
  if (found) *found = codec->type;
  return Status::Ok();
}

Status ProbeFile(const std::string& path, int type, ImageInfo& info, ImageType* found) {
  info = {};
  InputFile file;
  const Status st = file.Open(path, MaxFileBytes(0), nullptr, InputUse::Header);
  if (!st.ok()) return st;
  // The reader lives only inside ProbeData, so it is gone before file and its bytes are.
  return file.Verify(ProbeData(file.bytes(), type, info, found));
}

}  // namespace kit
