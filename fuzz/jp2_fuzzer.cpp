#include "fuzz/SingleImageFuzz.h"
#include "kit/codecs/Codecs.h"

// JP2 files and bare code streams: the JP2 codec goes first and detection hands code
// streams on to the JPC codec, so each input is decoded once.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  kit::ImageInfo info;
  TrapOnInternal(kit::Probe(kit::kJpcCodec, kit::Bytes(d, n), info));
  FuzzSingleImageCodec(kit::kJp2Codec, d, n);
  return 0;
}
