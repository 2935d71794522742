// tarnwell-make-bombs DIR [SCALE]: writes the crafted-file corpus of tools/Bombs.h into
// DIR, for the memory benchmark (bench/bombs.sh).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/Bombs.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tarnwell-make-bombs DIR [SCALE]\n");
    return 2;
  }
  const std::string dir = argv[1];
  // Text that is not a number makes strtoul return 0, so the corpus is then built with scale 0.
  const uint32_t scale = argc >= 3 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : 1;
  for (const bombs::Bomb& b : bombs::Corpus(scale)) {
    const std::string path = dir + "/" + b.name;
    FILE* f = std::fopen(path.c_str(), "wb");
    // The order matters: a failed open must stop before fwrite uses the null pointer, and fclose
    // is checked because buffered bytes may fail only when flushed.
    if (!f || std::fwrite(b.bytes.data(), 1, b.bytes.size(), f) != b.bytes.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s\t%zu bytes\tclaims %.1f MiB\n", b.name.c_str(), b.bytes.size(), double(b.claimedBytes) / 1048576);
  }
  return 0;
}
