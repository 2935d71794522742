// Peak resident memory of one encode: loads a picture, encodes it once into the type given
// and prints the process's peak resident memory before and after the encode, so that the
// difference is what the encoder took (the figures beside the codecs' working-memory
// estimates come from runs like this one).
//   tarnwell_bench_encode_memory FILE TYPE [QUALITY] [lossless|lossy] [FRAMES]
// TYPE is the kit's type number (kit/ImageType.h); a source of more than 8 bits a sample
// stays deep where that type writes deep layouts, as a conversion keeps it. With FRAMES the
// type's frame writer takes that many frames, the picture moved 7 pixels to the left in
// each (every pixel changes, as in a panning video), and writes into a file; the figures
// are those of the whole animation.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kit/ByteSink.h"
#include "kit/codecs/Codec.h"
#include "kit/KitImage.h"
#include "kit/MemoryBudget.h"

namespace {

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The picture turned left by `by` pixels, its left edge coming in at the right.
void Roll(const CKitImage& from, uint32_t by, CKitImage& to) {
  const uint32_t w = from.GetWidth(), h = from.GetHeight(), bytes = from.GetBpp() / 8;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* src = from.GetRow(y);
    uint8_t* dst = to.GetRow(y);
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < bytes; ++c) dst[x * bytes + c] = src[((x + by) % w) * bytes + c];
  }
}

int Animate(const CKitImage& image, int type, const kit::EncodeOptions& options, int frames) {
  const kit::Codec* codec = kit::CodecForType(type);
  char path[] = "/tmp/tarnwell-bench-frames-XXXXXX";
  const int fd = ::mkstemp(path);
  if (!codec || fd < 0) return 2;
  ::unlink(path);
  CKitImage frame;
  if (!frame.Copy(image)) return 1;
  const long before = PeakKiB();
  kit::Status st;
  uint64_t size = 0;
  {
    kit::FileSink sink(fd);
    std::unique_ptr<kit::FrameWriter> writer;
    st = kit::OpenFrameWriter(*codec, sink, options, {image.GetWidth(), image.GetHeight(), 0, frames}, writer);
    for (int k = 0; st.ok() && k < frames; ++k) {
      Roll(image, uint32_t(k) * 7, frame);
      st = writer->AddFrame(frame, 40);
    }
    if (st.ok()) st = writer->Finish();
    if (st.ok() && !sink.Flush()) st = sink.status();
    size = sink.Tell();
  }
  ::close(fd);
  const long after = PeakKiB();
  const double pixels = double(image.GetWidth()) * image.GetHeight() * frames;
  std::printf("%u x %u x %d frames: %s, %llu bytes (%.3f a pixel); peak %ld KiB before, %ld KiB after, writer %ld KiB "
              "(%.3f bytes a pixel of all frames); charged peak %llu KiB\n",
              image.GetWidth(), image.GetHeight(), frames, st.ok() ? "written" : st.message.c_str(),
              static_cast<unsigned long long>(size), double(size) / pixels, before, after, after - before,
              double(after - before) * 1024 / pixels, static_cast<unsigned long long>(kit::MemoryChargedPeak() >> 10));
  return st.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE TYPE [QUALITY] [lossless|lossy] [FRAMES]\n", argv[0]);
    return 2;
  }
  kit::SetMemoryLimit(uint64_t(64) << 30);
  kit::BudgetJob job;
  // Sources of more than 8 bits stay deep where the target writes deep layouts, as in a run.
  const kit::Codec* target = kit::CodecForType(std::atoi(argv[2]));
  kit::ReadRequest request;
  request.keepDepth = target && (target->accepts.layouts & kit::kLayoutsDeep) != 0;
  std::vector<uint8_t> file;
  if (std::FILE* f = std::fopen(argv[1], "rb")) {
    for (int c; (c = std::fgetc(f)) != EOF;) file.push_back(uint8_t(c));
    std::fclose(f);
  }
  CKitImage image;
  if (!image.Decode(file, 0, request)) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  file = {};
  kit::EncodeOptions options;
  options.quality = argc > 3 ? std::atoi(argv[3]) : 90;
  options.lossless = argc > 4 && std::strcmp(argv[4], "lossless") == 0;
  if (argc > 5) return Animate(image, std::atoi(argv[2]), options, std::atoi(argv[5]));
  const long before = PeakKiB();
  std::vector<uint8_t> out;
  const bool ok = image.Encode(out, std::atoi(argv[2]), options);
  const long after = PeakKiB();
  std::printf("%u x %u: %s, %zu bytes; peak %ld KiB before, %ld KiB after, encoder %ld KiB; charged peak %llu KiB\n",
              image.GetWidth(), image.GetHeight(), ok ? "written" : "failed", out.size(), before, after, after - before,
              static_cast<unsigned long long>(kit::MemoryChargedPeak() >> 10));
  return ok ? 0 : 1;
}
