// The working memory of the encoding libraries, charged to the memory budget before the
// library starts and released after, so that an encode waits for memory like a picture does
// and a picture too large for the limit fails before the library allocates anything.
//
// Each encoder states its library's working memory as a fixed part and a part per pixel,
// fitted to the peak resident memory of single encodes at 1, 6 and 24 megapixels
// (tarnwell_bench_encode_memory, or one file through tarnwell-cli under /usr/bin/time, less
// the same run writing PNM); the figures are in a comment beside each estimate.
//
// The output a library hands back whole (its memory writer, its RWData) is held after its
// working memory is gone: `HoldOutput` moves the charge from the one to the other.
#pragma once

#include <cstdint>

#include "kit/MemoryBudget.h"
#include "kit/Status.h"

namespace kit {

// What an encoder's library takes for one picture: fixedMiB mebibytes and bytesPerPixel
// for every pixel of it.
struct EncoderWorkingMemory {
  double fixedMiB = 0;
  double bytesPerPixel = 0;

  EncoderWorkingMemory operator+(const EncoderWorkingMemory& o) const { return {fixedMiB + o.fixedMiB, bytesPerPixel + o.bytesPerPixel}; }
  uint64_t BytesFor(uint64_t width, uint64_t height) const {
    return uint64_t(fixedMiB * double(uint64_t(1) << 20) + bytesPerPixel * double(width * height));
  }
};

// Charges the working memory of one encode of a width x height picture into working.
inline Status ChargeEncoder(const EncoderWorkingMemory& estimate, uint64_t width, uint64_t height, BudgetCharge& working) {
  return ChargeWorkingMemory(estimate.BytesFor(width, height), working);
}

// The library's working memory is freed and its output of bytes is still held: the output
// takes over as much of the working charge as it needs, and only what the estimate left
// out is charged anew (before the rest is let go, so the job never holds less than it uses).
inline Status HoldOutput(uint64_t bytes, BudgetCharge& output, BudgetCharge& working) {
  if (bytes < kBudgetThreshold) {
    working.Release();
    return Status::Ok();
  }
  if (bytes <= working.bytes()) {
    working.ShrinkTo(bytes);
    output = std::move(working);
    return Status::Ok();
  }
  const Status st = ChargeWorkingMemory(bytes, output);
  working.Release();
  return st;
}


}  // namespace kit
