#include "kit/Probe.h"

#include <algorithm>
#include <vector>

#include "kit/FileIo.h"

namespace kit {

Status ProbeData(Bytes data, int type, ImageInfo& info, ImageType* found) {
  info = {};
  if (data.empty()) return Status::Fail(StatusCode::Truncated, "Empty file");
  const Codec* first = CodecForType(type);
  Status firstError;
  auto attempt = [&](const Codec& codec) {
    Status st = Probe(codec, data, info);
    if (st.ok()) {
      if (found) *found = codec.type;
      return true;
    }
    if (&codec == first || firstError.ok()) firstError = st;
    info = {};
    return false;
  };
  if (first && attempt(*first)) return Status::Ok();
  const Bytes head = data.first(std::min(data.size(), kSniffBytes));
  for (const Codec* codec : Codecs())
    if (codec != first && codec->sniff(head) && attempt(*codec)) return Status::Ok();
  if (!firstError.ok()) return firstError;
  return Status::Fail(StatusCode::BadSignature, "Unknown file format");
}

Status ProbeFile(const std::string& path, int type, ImageInfo& info, ImageType* found) {
  info = {};
  std::vector<uint8_t> data;
  Status st = ReadWholeFile(path, data, MaxFileBytes(0));
  if (!st.ok()) return st;
  return ProbeData(data, type, info, found);
}

}  // namespace kit
