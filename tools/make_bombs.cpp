// tarnwell-make-bombs DIR [SCALE]: writes the crafted-file corpus of tools/Bombs.h into
// DIR, for the memory benchmark (bench/bombs.sh).
// tarnwell-make-bombs --frames FILE FRAMES [SIDE]: writes one animation of FRAMES 1 x 1
// frames on a SIDE x SIDE canvas (default 4096), a WebP (each frame cleared after it) or a
// GIF by FILE's extension, for the many-frames benchmark (bench/frames.sh).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/Bombs.h"

namespace {

bool Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && std::fclose(f) == 0) return true;
  std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--frames") {
    const std::string path = argv[2];
    const uint32_t frames = uint32_t(std::strtoul(argv[3], nullptr, 10));
    const uint32_t side = argc >= 5 ? uint32_t(std::strtoul(argv[4], nullptr, 10)) : 4096;
    const bool gif = path.size() > 4 && path.compare(path.size() - 4, 4, ".gif") == 0;
    return Write(path, gif ? bombs::ManyFrameGif(side, side, frames) : bombs::ManyFrameWebp(side, side, frames, true)) ? 0 : 1;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: tarnwell-make-bombs DIR [SCALE]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const uint32_t scale = argc >= 3 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : 1;
  for (const bombs::Bomb& b : bombs::Corpus(scale)) {
    if (!Write(dir + "/" + b.name, b.bytes)) return 1;
    std::printf("%s\t%zu bytes\tclaims %.1f MiB\n", b.name.c_str(), b.bytes.size(), double(b.claimedBytes) / 1048576);
  }
  return 0;
}
