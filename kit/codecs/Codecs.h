// The codec rows of the registry. Each codec file defines exactly one of these.
#pragma once

#include "kit/codecs/Codec.h"

namespace kit {

extern const Codec kBmpCodec;
extern const Codec kJpegCodec;
extern const Codec kIcoCodec;
extern const Codec kGifCodec;
extern const Codec kPngCodec;
extern const Codec kTiffCodec;
extern const Codec kTgaCodec;
extern const Codec kPcxCodec;
extern const Codec kWbmpCodec;
extern const Codec kJp2Codec;
extern const Codec kJpcCodec;
extern const Codec kPgxCodec;
extern const Codec kPnmCodec;
extern const Codec kRasCodec;
extern const Codec kMetafileCodec;
extern const Codec kWebpCodec;
extern const Codec kAvifCodec;
extern const Codec kHeicCodec;
extern const Codec kJxlCodec;

}  // namespace kit
