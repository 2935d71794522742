// Header facts against a full decode of the same file: what the file facts of the browser
// and `tarnwell-cli info` cost, next to what a load costs.
//   tarnwell_bench_probe [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "kit/ImageType.h"
#include "kit/KitImage.h"
#include "kit/Probe.h"

namespace {

// A 3000 x 2000 photo-like picture saved once per process in the temporary folder.
const std::string& PhotoFile(ImageType type, const char* ext) {
  // One path per image type, indexed by the type's value, which must stay below 32. The extension
  // counts only on the first call for a type.
  static std::string paths[32];
  std::string& path = paths[type];
  if (path.empty()) {
    CKitImage img;
    img.Create(3000, 2000, 24);
    for (uint32_t y = 0; y < 2000; ++y) {
      uint8_t* row = img.GetRow(y);
      for (uint32_t x = 0; x < 3000; ++x) {
        // Integer ramp from 0 to 254: x = 1500 gives 127, x = 2999 gives 254.
        row[3 * x] = uint8_t(x * 255 / 3000);
        row[3 * x + 1] = uint8_t((x ^ y) & 255);
        row[3 * x + 2] = uint8_t(y * 255 / 2000);
      }
    }
    // The process id keeps simultaneous runs apart; main rebuilds the same name to delete the
    // file.
    path = "/tmp/tarnwell_probe_bench_" + std::to_string(::getpid()) + ext;
    img.Save(path, type);
  }
  return path;
}

void BM_Probe(benchmark::State& state, ImageType type, const char* ext) {
  // Fetched before the loop, so creating the picture is not timed.
  const std::string& path = PhotoFile(type, ext);
  for (auto _ : state) {
    kit::ImageInfo info;
    if (!kit::ProbeFile(path, type, info).ok()) state.SkipWithError("probe failed");
    benchmark::DoNotOptimize(info.width);
  }
}

void BM_Load(benchmark::State& state, ImageType type, const char* ext) {
  const std::string& path = PhotoFile(type, ext);
  for (auto _ : state) {
    // Constructed inside the loop, so each iteration also pays for setting up and freeing the
    // image.
    CKitImage img;
    if (!img.Load(path, type)) state.SkipWithError(img.GetLastError().c_str());
    benchmark::DoNotOptimize(img.GetRow(0));
  }
}

// Probe and load of a type share one file, written by whichever runs first. A new extension here
// must also be added to the list in main.
BENCHMARK_CAPTURE(BM_Probe, jpeg_6mp, kTypeJpeg, ".jpg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, jpeg_6mp, kTypeJpeg, ".jpg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Probe, png_6mp, kTypePng, ".png")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, png_6mp, kTypePng, ".png")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Probe, tiff_6mp, kTypeTiff, ".tif")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, tiff_6mp, kTypeTiff, ".tif")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Runs after all benchmarks, since they reuse the files. A filter may have left some uncreated;
  // remove then just fails and its result is ignored.
  for (const char* ext : {".jpg", ".png", ".tif"})
    std::remove(("/tmp/tarnwell_probe_bench_" + std::to_string(::getpid()) + ext).c_str());
  return 0;
}
