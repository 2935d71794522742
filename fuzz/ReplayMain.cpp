// The entry point of a fuzz target outside libFuzzer (a gcc build, the sanitizer build of
// the kit): each argument is a file, or a folder whose files (recursively) are fed to
// LLVMFuzzerTestOneInput once each, so the seeds and the recorded regressions of every
// target run in every build. Files larger than 64 MiB are left out, as the fuzzer's
// default -max_len would never produce them. Exits 0 when every input ran; an input that
// breaks an invariant traps, as it does under the fuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr std::uintmax_t kMaxInput = std::uintmax_t(64) << 20;

void Replay(const std::filesystem::path& file, size_t& count) {
  std::error_code ec;
  if (std::filesystem::file_size(file, ec) > kMaxInput || ec) return;
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  ++count;
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg = argv[i];
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(arg, ec))
        if (e.is_regular_file(ec)) Replay(e.path(), count);
    } else if (std::filesystem::is_regular_file(arg, ec)) {
      Replay(arg, count);
    } else {
      std::fprintf(stderr, "%s: not found\n", argv[i]);
      return 1;
    }
  }
  std::printf("%zu inputs replayed\n", count);
  return 0;
}
