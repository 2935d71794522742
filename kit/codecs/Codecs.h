// The codec rows of the registry. Each codec file defines exactly one of these.
#pragma once

#include "kit/codecs/Codec.h"

namespace kit {

extern const Codec kTgaCodec;
extern const Codec kPcxCodec;
extern const Codec kWbmpCodec;
}  // namespace kit
