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
#include <utility>
#include <vector>

#include "kit/MemoryBudget.h"
#include "kit/Status.h"

namespace kit {

// What an encoder's library takes for one picture: fixedMiB mebibytes and bytesPerPixel
// for every pixel of it.
struct EncoderWorkingMemory {
  double fixedMiB = 0;
  double bytesPerPixel = 0;

  EncoderWorkingMemory operator+(const EncoderWorkingMemory& o) const { return {fixedMiB + o.fixedMiB, bytesPerPixel + o.bytesPerPixel}; }
  // The same with the part per pixel times f (a library working on samples above 8 bits).
  EncoderWorkingMemory PerPixelTimes(double f) const { return {fixedMiB, bytesPerPixel * f}; }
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


// The encoded frames an animation writer's library keeps until it writes the file. Those
// the file announces (AnimationInfo::frames) are charged at once by Announce, so that an
// animation too long for the limit is refused before its first frame is encoded; a frame
// beyond them is charged by Reserve before the library takes it, and counts once Kept.
class EncodedFrameCharges {
 public:
  // bytesEach: what the library keeps of one frame.
  Status Announce(int frames, uint64_t bytesEach) {
    each_ = bytesEach;
    announced_ = frames > 0 ? frames : 0;
    return ChargeWorkingMemory(uint64_t(announced_) * each_, announcedCharge_);
  }
  Status Reserve() { return kept_ >= announced_ ? ChargeWorkingMemory(each_, next_) : Status::Ok(); }
  void Kept() {
    if (next_.bytes()) beyond_.push_back(std::move(next_));
    ++kept_;
  }
  int count() const { return kept_; }
  // The library has let go of the frames.
  void Release() {
    announcedCharge_.Release();
    next_.Release();
    beyond_.clear();
  }

 private:
  uint64_t each_ = 0;
  int announced_ = 0, kept_ = 0;
  BudgetCharge announcedCharge_, next_;
  std::vector<BudgetCharge> beyond_;
};

}  // namespace kit
