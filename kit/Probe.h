// Header facts of an image file without decoding its pixels: size, depth, frame count,
// alpha, orientation. The codec of the given type is asked first, then every codec whose
// signature matches, in detection order, as a load would.
#pragma once

#include <string>

#include "kit/codecs/Codec.h"

namespace kit {

// found (when given) receives the type of the codec that answered.
Status ProbeData(Bytes data, int type, ImageInfo& info, ImageType* found = nullptr);
// Reads the file (a regular file within MaxFileBytes of the default budget) and probes it.
Status ProbeFile(const std::string& path, int type, ImageInfo& info, ImageType* found = nullptr);

}  // namespace kit
