/*
 * Hands each input to FuzzPhotoCodec with the JPEG XL codec.
 */
#include "fuzz/PhotoCodecFuzz.h"
#include "kit/codecs/Codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  FuzzPhotoCodec(kit::kJxlCodec, d, n);
  return 0;
}
