// The codec rows of the registry. Each codec file defines exactly one of these.
#pragma once

#include "kit/codecs/Codec.h"

namespace kit {

extern const Codec kBmpCodec;
extern const Codec kIcoCodec;
}  // namespace kit
