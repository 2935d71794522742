// Writes a reproducible set of photo-like JPEG files for the batch benchmarks: smooth
// lighting, soft shapes, fine texture and sensor-like noise, so encoders see the kind of
// content real photographs have. No downloads; the same arguments give the same files.
//   tarnwell-make-photos DIR COUNT WIDTH HEIGHT [SEED]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kit/ImageType.h"
#include "kit/KitImage.h"

namespace {

// A linear congruential generator whose state wraps modulo 2^64. The low bits of such a state
// repeat quickly, so Next() returns only its top 31 bits.
struct Rng {
  uint64_t s;
  uint32_t Next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(s >> 33);
  }
  // Next() is below 2^31, so the quotient lies in [0, 1): 0 is possible and 1 is not.
  double Unit() { return Next() / double(1u << 31); }
};

// The order of the draws from rng fixes the content: adding, removing or moving one changes the
// rest of this photo and those made after it.
CKitImage Photo(uint32_t w, uint32_t h, Rng& rng) {
  CKitImage img;
  if (!img.Create(w, h, 24)) return img;
  struct Blob {
    double x, y, r, cr, cg, cb;
  } blobs[12];
  for (Blob& b : blobs)
    b = {rng.Unit() * w, rng.Unit() * h, (0.05 + rng.Unit() * 0.25) * w, rng.Unit() * 255, rng.Unit() * 255, rng.Unit() * 255};
  const double fx = 1.0 + rng.Unit() * 3, fy = 1.0 + rng.Unit() * 3, phase = rng.Unit() * 6.28;
  const double sky[3] = {80 + rng.Unit() * 120, 100 + rng.Unit() * 120, 140 + rng.Unit() * 110};
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = img.GetRow(y);
    const double v = double(y) / h;
    for (uint32_t x = 0; x < w; ++x) {
      const double u = double(x) / w;
      // Swings between 0.5 and 1.0, so the background dims to half at most.
      const double light = 0.75 + 0.25 * std::sin(u * fx * 3.14 + phase) * std::cos(v * fy * 3.14);
      double c[3] = {sky[0] * light, sky[1] * light, sky[2] * light};
      for (const Blob& b : blobs) {
        // Squared distance in units of the radius: 1.0 is the rim, and no square root is needed.
        const double dx = x - b.x, dy = y - b.y, d2 = (dx * dx + dy * dy) / (b.r * b.r);
        if (d2 < 1.0) {
          // Falls smoothly to 0 at the rim, which gives soft edges: d2 = 0.5 blends in a quarter
          // of the blob's colour.
          const double k = (1.0 - d2) * (1.0 - d2);
          c[0] += (b.cr - c[0]) * k;
          c[1] += (b.cg - c[1]) * k;
          c[2] += (b.cb - c[2]) * k;
        }
      }
      const double texture = 6.0 * std::sin(x * 0.9 + std::sin(y * 0.35) * 3.0);
      for (int k = 0; k < 3; ++k) {
        const double noise = (rng.Next() & 15) - 7.5;
        const double val = c[k] + texture + noise;
        // The clamp comes before the cast because converting an out-of-range double to uint8_t is
        // undefined.
        row[x * 3 + (2 - k)] = uint8_t(val < 0 ? 0 : val > 255 ? 255 : val);  // stored blue first
      }
    }
  }
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: tarnwell-make-photos DIR COUNT WIDTH HEIGHT [SEED]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int count = std::atoi(argv[2]);
  const int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  // atoi gives 0 for text that is not a number, so such arguments are turned down here too.
  if (count < 1 || w < 1 || h < 1) {
    std::fprintf(stderr, "tarnwell-make-photos: COUNT, WIDTH and HEIGHT must be positive\n");
    return 2;
  }
  // One generator runs through the whole set, so the photos differ from each other and photo 2
  // depends on the size of photo 1.
  Rng rng{argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 1};
  for (int i = 0; i < count; ++i) {
    CKitImage img = Photo(uint32_t(w), uint32_t(h), rng);
    char name[64];
    std::snprintf(name, sizeof name, "/photo%03d.jpg", i + 1);
    const std::string path = dir + name;
    if (!img.Save(path, kTypeJpeg)) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), img.GetLastError().c_str());
      return 1;
    }
    std::printf("%s\n", path.c_str());
  }
  return 0;
}
