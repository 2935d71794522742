// Fuzz target for the TGA codec.
#include "fuzz/SingleImageFuzz.h"
#include "kit/codecs/Codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  FuzzSingleImageCodec(kit::kTgaCodec, d, n);
  return 0;
}
