// Peak resident memory of one encode: loads a picture, encodes it once into the type given
// and prints the process's peak resident memory before and after the encode, so that the
// difference is what the encoder took (the figures beside the codecs' working-memory
// estimates come from runs like this one).
//   tarnwell_bench_encode_memory FILE TYPE [QUALITY] [lossless]
// TYPE is the kit's type number (kit/ImageType.h).
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kit/codecs/Codec.h"
#include "kit/KitImage.h"
#include "kit/MemoryBudget.h"

namespace {

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE TYPE [QUALITY] [lossless]\n", argv[0]);
    return 2;
  }
  kit::SetMemoryLimit(uint64_t(64) << 30);
  kit::BudgetJob job;
  CKitImage image;
  if (!image.Load(argv[1])) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  kit::EncodeOptions options;
  options.quality = argc > 3 ? std::atoi(argv[3]) : 90;
  options.lossless = argc > 4 && std::strcmp(argv[4], "lossless") == 0;
  const long before = PeakKiB();
  std::vector<uint8_t> out;
  const bool ok = image.Encode(out, std::atoi(argv[2]), options);
  const long after = PeakKiB();
  std::printf("%u x %u: %s, %zu bytes; peak %ld KiB before, %ld KiB after, encoder %ld KiB; charged peak %llu KiB\n",
              image.GetWidth(), image.GetHeight(), ok ? "written" : "failed", out.size(), before, after, after - before,
              static_cast<unsigned long long>(kit::MemoryChargedPeak() >> 10));
  return ok ? 0 : 1;
}
