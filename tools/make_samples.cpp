// Writes a few small sample images into a folder, so the program can be tried at once.
//   tarnwell-make-samples DIR
#include <cmath>
#include <cstdio>
#include <string>

#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"

namespace {

CKitImage Gradient(uint32_t w, uint32_t h) {
  CKitImage img;
  img.Create(w, h, 24);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // The division by 2.0 keeps the subtraction in floating point; in unsigned arithmetic pixels
      // left of or above the centre would wrap.
      const double cx = x - w / 2.0, cy = y - h / 2.0;
      // Distance in units of half the width: for 200 x 150 the strong blue disc, r below 0.6, has
      // a radius of 60 pixels.
      const double r = std::sqrt(cx * cx + cy * cy) / (w / 2.0);
      img.SetPixelColor(long(x), long(y),
                        MakeRGB(uint8_t(255 * x / w), uint8_t(255 * y / h), uint8_t(r < 0.6 ? 230 : 60)));
    }
  return img;
}

CKitImage Stripes(uint32_t w, uint32_t h) {
  CKitImage img;
  img.Create(w, h, 8);
  // The blue value wraps at 256: entry 100 gets 300 - 256 = 44.
  for (uint32_t i = 0; i < 256; ++i) img.SetPaletteColor(i, MakeRGB(uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)));
  // Cells of 8 x 8 pixels on one diagonal share an index. Indexes wrap after 16 steps: the last
  // cell of 160 x 120 has (19 + 14) * 16 = 528, stored as 16.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) img.SetPixelIndex(long(x), long(y), uint8_t((x / 8 + y / 8) * 16));
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarnwell-make-samples DIR\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  struct Sample {
    const char* name;
    int type;
    bool palette;
  } samples[] = {
      {"gradient.bmp", 1, false}, {"gradient.jpg", 3, false}, {"gradient.png", 4, false},
      {"stripes.gif", 2, true},   {"stripes.tif", 6, true},   {"stripes.bmp", 1, true},
  };
  int failures = 0;
  for (const Sample& s : samples) {
    if (!kit::CodecForType(s.type)) continue;  // a format this build does not write
    CKitImage img = s.palette ? Stripes(160, 120) : Gradient(200, 150);
    const std::string path = dir + s.name;
    if (img.Save(path, s.type)) {
      std::printf("%s\n", path.c_str());
    } else {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), img.GetLastError().c_str());
      // A failed format does not stop the others; the exit status reports it at the end.
      ++failures;
    }
  }
  return failures ? 1 : 0;
}
