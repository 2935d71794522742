// Writes a reproducible animated GIF for the extraction benchmarks: a 256-colour picture
// that changes in every frame (a moving gradient with a drifting block), each frame a
// full-screen image over the global table. No downloads; the same arguments give the same
// file.
//   tarnwell-make-animation FILE FRAMES [WIDTH HEIGHT]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <gif_lib.h>

namespace {

int AppendToFile(GifFileType* gif, const GifByteType* buf, int n) {
  return int(std::fwrite(buf, 1, size_t(n), static_cast<std::FILE*>(gif->UserData)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: tarnwell-make-animation FILE FRAMES [WIDTH HEIGHT]\n");
    return 2;
  }
  const int frames = std::atoi(argv[2]);
  const int w = argc == 5 ? std::atoi(argv[3]) : 400, h = argc == 5 ? std::atoi(argv[4]) : 300;
  if (frames < 1 || w < 1 || h < 1 || w > 0xFFFF || h > 0xFFFF) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<GifColorType> colours(256);
  for (int i = 0; i < 256; ++i)
    colours[size_t(i)] = GifColorType{uint8_t(i), uint8_t((i * 7) & 255), uint8_t(255 - i)};
  int error = 0;
  GifFileType* gif = EGifOpen(f, AppendToFile, &error);
  ColorMapObject* map = GifMakeMapObject(256, colours.data());
  bool ok = gif && map && EGifPutScreenDesc(gif, w, h, 8, 0, map) != GIF_ERROR;
  std::vector<GifByteType> row(static_cast<size_t>(w));
  uint32_t noise = 12345;
  for (int k = 0; ok && k < frames; ++k) {
    ok = EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr) != GIF_ERROR;
    for (int y = 0; ok && y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        noise = noise * 1103515245u + 12345u;
        const bool block = x >= (k * 7) % w && x < (k * 7) % w + w / 4 && y >= h / 3 && y < h / 3 + h / 4;
        const int v = block ? 200 + int(noise >> 29) : (x + y + 3 * k) / 4 + int(noise >> 30);
        row[size_t(x)] = GifByteType(v & 255);
      }
      ok = EGifPutLine(gif, row.data(), w) != GIF_ERROR;
    }
  }
  GifFreeMapObject(map);
  if (gif && EGifCloseFile(gif, &error) == GIF_ERROR) ok = false;
  if (std::fclose(f) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
