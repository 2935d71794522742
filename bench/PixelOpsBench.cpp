// Timings of the kit image's pixel operations on photo-sized images.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kit/KitImage.h"

namespace {

// A smooth colour field with some noise: many distinct colours, as in a photo.
CKitImage MakePhoto(uint32_t w, uint32_t h) {
  CKitImage img;
  img.Create(w, h, 24);
  std::mt19937 rng(42);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = img.GetRow(y);
    for (uint32_t x = 0; x < w; ++x) {
      const double fx = double(x) / w, fy = double(y) / h;
      const int n = int(rng() % 9) - 4;
      row[3 * x] = uint8_t(std::clamp(int(255 * fx * fy) + n, 0, 255));
      row[3 * x + 1] = uint8_t(std::clamp(int(127.5 + 127.5 * std::sin(9 * fx + 4 * fy)) + n, 0, 255));
      row[3 * x + 2] = uint8_t(std::clamp(int(255 * (1 - fy)) + n, 0, 255));
    }
  }
  return img;
}

// Times op on a fresh copy of src per iteration (the copy is not timed).
template <class Op>
void TimeOnCopies(benchmark::State& state, const CKitImage& src, Op op) {
  for (auto _ : state) {
    state.PauseTiming();
    CKitImage img = src;
    state.ResumeTiming();
    if (!op(img)) state.SkipWithError(img.GetLastError().c_str());
    benchmark::DoNotOptimize(img.GetRow(0));
  }
}

void BM_ResampleShrink4000x3000To800x600(benchmark::State& state) {
  const CKitImage src = MakePhoto(4000, 3000);
  TimeOnCopies(state, src, [&](CKitImage& img) { return img.Resample(800, 600, 2); });
}
BENCHMARK(BM_ResampleShrink4000x3000To800x600)->Unit(benchmark::kMillisecond);

void BM_ResampleEnlarge640x480To1920x1440(benchmark::State& state) {
  const CKitImage src = MakePhoto(640, 480);
  TimeOnCopies(state, src, [&](CKitImage& img) { return img.Resample(1920, 1440, 2); });
}
BENCHMARK(BM_ResampleEnlarge640x480To1920x1440)->Unit(benchmark::kMillisecond);

void BM_Thumbnail4000x3000To160x120(benchmark::State& state) {
  const CKitImage src = MakePhoto(4000, 3000);
  TimeOnCopies(state, src, [&](CKitImage& img) { return img.Thumbnail(160, 120, MakeRGB(200, 200, 200)); });
}
BENCHMARK(BM_Thumbnail4000x3000To160x120)->Unit(benchmark::kMillisecond);

void BM_DecreaseBpp1920x1080To256Colours(benchmark::State& state) {
  const CKitImage src = MakePhoto(1920, 1080);
  // A 6 x 7 x 6 colour cube plus a grey ramp: 252 + 4 entries spread over the cube.
  std::vector<RGBQuad> pal;
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 7; ++g)
      for (int b = 0; b < 6; ++b) pal.push_back(MakeRGB(uint8_t(r * 51), uint8_t(g * 255 / 6), uint8_t(b * 51)));
  for (int i = 0; pal.size() < 256; ++i) pal.push_back(MakeRGB(uint8_t(24 + i * 64), uint8_t(24 + i * 64), uint8_t(24 + i * 64)));
  TimeOnCopies(state, src, [&](CKitImage& img) { return img.DecreaseBpp(8, false, pal.data(), uint32_t(pal.size())); });
}
BENCHMARK(BM_DecreaseBpp1920x1080To256Colours)->Unit(benchmark::kMillisecond);

// The same with 256 colours picked from the image itself, as a quantizer's palette would
// be: entries crowd where the picture's colours are.
void BM_DecreaseBpp1920x1080ToOwnColours(benchmark::State& state) {
  const CKitImage src = MakePhoto(1920, 1080);
  std::mt19937 rng(7);
  std::vector<RGBQuad> pal;
  while (pal.size() < 256) pal.push_back(src.GetPixelColor(long(rng() % 1920), long(rng() % 1080), false));
  TimeOnCopies(state, src, [&](CKitImage& img) { return img.DecreaseBpp(8, false, pal.data(), uint32_t(pal.size())); });
}
BENCHMARK(BM_DecreaseBpp1920x1080ToOwnColours)->Unit(benchmark::kMillisecond);

}  // namespace

// A quarter turn (orientation 6) of a 12-megapixel photo with an alpha plane, and the same
// turn of an 8-bit palette picture.
void BM_Orient4000x3000QuarterTurn(benchmark::State& state) {
  static const CKitImage src = [] {
    CKitImage img = MakePhoto(4000, 3000);
    img.AlphaCreate();
    return img;
  }();
  TimeOnCopies(state, src, [](CKitImage& img) { return img.Orient(6); });
}
BENCHMARK(BM_Orient4000x3000QuarterTurn)->Unit(benchmark::kMillisecond);

void BM_Orient4000x3000QuarterTurnPalette(benchmark::State& state) {
  static const CKitImage src = [] {
    CKitImage img;
    img.Create(4000, 3000, 8);
    for (uint32_t y = 0; y < 3000; ++y)
      for (uint32_t x = 0; x < 4000; ++x) img.GetRow(y)[x] = uint8_t(x ^ y);
    return img;
  }();
  TimeOnCopies(state, src, [](CKitImage& img) { return img.Orient(6); });
}
BENCHMARK(BM_Orient4000x3000QuarterTurnPalette)->Unit(benchmark::kMillisecond);

// The same photo in RGB 48 (each sample widened, low bits varied): the deep forms of the
// resample and the quarter turn.
const CKitImage& DeepPhoto() {
  static const CKitImage img = [] {
    const CKitImage photo = MakePhoto(4000, 3000);
    CKitImage deep;
    deep.Create(4000, 3000, 48);
    for (uint32_t y = 0; y < 3000; ++y) {
      const uint8_t* src = photo.GetRow(y);
      uint16_t* dst = deep.DeepRow(y);
      for (uint32_t x = 0; x < 4000; ++x)
        for (int k = 0; k < 3; ++k) dst[3 * x + k] = uint16_t(src[3 * x + 2 - k] * 257 ^ ((x + y) & 0x7F));
    }
    return deep;
  }();
  return img;
}

void BM_ResampleShrinkRgb48_4000x3000To800x600(benchmark::State& state) {
  TimeOnCopies(state, DeepPhoto(), [](CKitImage& img) { return img.Resample(800, 600, 2); });
}
BENCHMARK(BM_ResampleShrinkRgb48_4000x3000To800x600)->Unit(benchmark::kMillisecond);

void BM_OrientRgb48_4000x3000QuarterTurn(benchmark::State& state) {
  TimeOnCopies(state, DeepPhoto(), [](CKitImage& img) { return img.Orient(6); });
}
BENCHMARK(BM_OrientRgb48_4000x3000QuarterTurn)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
