/*
 * Puts each input through the PNM codec's ordinary round trip, then its deep one.
 */
#include "fuzz/DeepRoundTrip.h"
#include "fuzz/SingleImageFuzz.h"
#include "kit/codecs/Codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  FuzzSingleImageCodec(kit::kPnmCodec, d, n);
  FuzzDeepRoundTrip(kit::kPnmCodec, d, n);
  return 0;
}
