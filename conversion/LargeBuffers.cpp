#include "conversion/LargeBuffers.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "kit/MemoryBudget.h"

namespace conversion {

void KeepLargeBuffersInTheHeap() {
  constexpr size_t kMiB = size_t(1) << 20, kHugePage = 2 * kMiB;
  // Room for a few large buffers per core, and at most an eighth of the memory limit: what
  // the heap keeps of freed memory is outside the budget, so it stays a small share of it.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t share = size_t(std::max<uint64_t>(kit::MemoryLimit() / 8, 4 * kMiB));
  const size_t room = std::min(std::clamp(64 * kMiB * cores, 128 * kMiB, 448 * kMiB), share);
  // Freed memory at the top of the heap goes back beyond twice the room, so the room stays.
  mallopt(M_MMAP_THRESHOLD, int(std::min(32 * kMiB, room)));
  mallopt(M_TRIM_THRESHOLD, int(std::max(2 * room, 16 * kMiB)));
  // Two arenas: with one, two jobs inside an encoder that allocates per block (aom) wait
  // on its lock a tenth of the time. The second keeps its own freed blocks (some 50 MiB
  // more with six jobs), so a limit below the default keeps one.
  const bool secondArena = kit::MemoryLimit() >= kit::kDefaultMemoryLimit;
  mallopt(M_ARENA_MAX, secondArena ? 2 : 1);

  mallopt(M_TOP_PAD, int(room));
  void* first = std::malloc(kMiB);  // grows the heap by the pad
  mallopt(M_TOP_PAD, 128 * 1024);   // glibc's default for later growth
  if (!first) return;
  const auto begin = (reinterpret_cast<uintptr_t>(first) + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  const auto end = reinterpret_cast<uintptr_t>(sbrk(0)) & ~uintptr_t(kHugePage - 1);
  // Only when the block came from the contiguous heap, which ends at the break.
  if (end > begin && end - begin <= room + 4 * kMiB)
    (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  std::free(first);

  // The second arena is made now, by a thread of its own, and asks for huge pages too; the
  // thread's end leaves it free, and the first job takes it. glibc makes such an arena a
  // heap of 64 MiB reserved at an address aligned to that size.
  if (!secondArena) return;
  std::thread([] {
    constexpr uintptr_t kArenaHeap = 64 * kMiB;
    void* block = std::malloc(64);
    if (!block) return;
    const uintptr_t base = reinterpret_cast<uintptr_t>(block) & ~(kArenaHeap - 1);
    (void)madvise(reinterpret_cast<void*>(base), kArenaHeap, MADV_HUGEPAGE);
    std::free(block);
  }).join();
}

}  // namespace conversion
