// One memory budget for the whole process: every large allocation of image work (decoded
// pictures, the new images operations make, decoders' frame-sized working buffers, and the
// working memory the codec libraries declare) is charged to it, so the sum of what all
// jobs hold stays under one limit however many jobs run.
//
// Jobs. A `BudgetJob` marks the calling thread's work on one file: while it lives, charges
// made on that thread belong to it. When a charge does not fit because other jobs hold the
// memory, the job waits for them to release it, so two large files take turns instead of
// exceeding the limit together. Waiting can deadlock when every job holding memory is
// itself waiting; then the youngest waiter gives up its charge with a "contended" failure
// (the caller undoes the file and runs it again as an exclusive job, which starts only
// when no other job holds memory and is the last to give way). A charge that alone, added to what its own job holds,
// exceeds the limit fails at once: that file can never be done under this limit.
//
// Charges made by a thread without a job (set-up work, the window's own pictures) never
// wait: they fail when the limit is reached.
//
// Failures surface through allocation: a budgeted allocator throws `BudgetExceeded` (a
// std::bad_alloc) and the kit's catch sites turn it into a status with
// `AllocationFailureStatus()`. Charges of library working memory are made with
// `ChargeWorkingMemory`, which never throws, outside the library's callbacks.
//
// Threads: all members are thread-safe. A BudgetJob is used on the thread that made it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kit/Status.h"

namespace kit {

// Allocations below this size are not charged: they are row buffers and headers, bounded
// by the image's width, not by its area.
inline constexpr size_t kBudgetThreshold = size_t(64) << 10;
inline constexpr uint64_t kDefaultMemoryLimit = uint64_t(1) << 30;

struct BudgetJobState;
struct BudgetAccess;

// The process's limit and what is charged now.
uint64_t MemoryLimit();
// Sets the limit (bytes, at least 1 MiB). Meant for start-up, before work starts; a lower
// limit while jobs hold more makes later charges wait or fail, never frees anything.
void SetMemoryLimit(uint64_t bytes);
uint64_t MemoryCharged();
// The largest MemoryCharged() seen since the last reset (for tests and benchmarks).
uint64_t MemoryChargedPeak();
void ResetMemoryChargedPeak();

// Thrown by budgeted allocation when a charge fails. needed: what the job would hold with
// this charge; contended: the memory is held by other jobs (the file can be run again).
struct BudgetExceeded : std::bad_alloc {
  uint64_t needed = 0;
  uint64_t limit = 0;
  bool contended = false;
  bool cancelled = false;
  const char* what() const noexcept override { return "memory budget exceeded"; }
};

// The status for an allocation failure caught on this thread: TooLarge naming the limit
// after a budget failure, Cancelled when a wait for budget was cancelled, else "Out of
// memory". Call it from a catch block.
Status AllocationFailureStatus();

// Runs work (which returns a Status) and turns an allocation failure inside it into
// AllocationFailureStatus(): the catch site of code that allocates through the library's
// or the kit's allocators.
template <class Work>
Status GuardAllocation(Work&& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return AllocationFailureStatus();
  }
}

// "Image needs 3.8 GiB, over the memory limit of 1 GiB": the message of a budget failure.
std::string BudgetMessage(uint64_t needed, uint64_t limit);
// "1 GiB", "512 MiB", "3.8 GiB".
std::string FormatBytes(uint64_t bytes);

class BudgetJob {
 public:
  // cancel: polled while the job waits for memory. exclusive: wait until no other job
  // holds memory, keep new jobs from starting until this one ends, and be the last to
  // give way when jobs would wait for each other.
  explicit BudgetJob(const std::atomic<bool>* cancel = nullptr, bool exclusive = false);
  ~BudgetJob();
  BudgetJob(const BudgetJob&) = delete;
  BudgetJob& operator=(const BudgetJob&) = delete;

  // A charge of this job failed because other jobs held the memory: undo and run again
  // exclusively. Cleared by nothing; one job is one attempt.
  bool contended() const;
  // What this job holds now.
  uint64_t charged() const;
  // The thread's current job, or nullptr.
  static BudgetJob* Current();

 private:
  friend struct BudgetAccess;
  BudgetJobState* state_;
  BudgetJob* previous_;
  bool exclusive_;
};

// Charges bytes to the calling thread's job (waiting as described above) and returns a
// token that releases them. Never throws.
class BudgetCharge {
 public:
  BudgetCharge() = default;
  ~BudgetCharge() { Release(); }
  BudgetCharge(BudgetCharge&& o) noexcept : state_(o.state_), bytes_(o.bytes_) { o.bytes_ = 0, o.state_ = nullptr; }
  BudgetCharge& operator=(BudgetCharge&& o) noexcept;
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;
  void Release();
  // Keeps only bytes of the charge (no more than it holds), giving the rest back.
  void ShrinkTo(uint64_t bytes);
  uint64_t bytes() const { return bytes_; }

 private:
  friend Status ChargeWorkingMemory(uint64_t bytes, BudgetCharge& out);
  BudgetJobState* state_ = nullptr;
  uint64_t bytes_ = 0;
};

// Charges a library's declared working memory; out holds it until released. Returns
// TooLarge (naming the limit) or Cancelled on failure, and marks the job contended where
// BudgetJob::contended() says so.
Status ChargeWorkingMemory(uint64_t bytes, BudgetCharge& out);

namespace budget_detail {
// Set while a buffer is made by ZeroedBuffer: its block comes zeroed from calloc, which
// takes fresh pages from the kernel as they are instead of writing every byte.
inline thread_local bool tZeroed = false;
// Charge or throw BudgetExceeded; returns the job the bytes belong to (may be null).
BudgetJobState* Charge(uint64_t bytes);
// Gives bytes back; true when they were a large share of the limit (an eighth or more),
// for which the heap is to be trimmed once the block is freed (TrimHeap).
bool Release(BudgetJobState* job, uint64_t bytes);
// Called on a job's thread, outside the budget's lock, before the job first waits for
// memory in a charge: the kit's input files give back the pages of the thread's mapped
// files there, so that jobs waiting their turn hold nothing a decode has touched.
using WaitHook = void (*)();
void SetBeforeWait(WaitHook hook);
// After a large block (Release said so) went back to the heap: the heap gives all its
// free memory back to the system, so that freed pictures do not stay resident beside the
// budget. Runs of small files never get here and keep the heap's room
// (conversion/LargeBuffers.h).
void TrimHeap();
}  // namespace budget_detail

// An allocator that charges allocations of kBudgetThreshold bytes or more to the budget.
// Each such block carries a small header naming the job it was charged to, so a block
// freed after its job ended, or on another thread, is credited correctly.
template <class T>
struct BudgetAllocator {
  using value_type = T;
  BudgetAllocator() noexcept = default;
  template <class U>
  BudgetAllocator(const BudgetAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > (SIZE_MAX - kHeader) / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes < kBudgetThreshold) {
      void* p = ::operator new(bytes);
      if (budget_detail::tZeroed) std::memset(p, 0, bytes);
      return static_cast<T*>(p);
    }
    BudgetJobState* job = budget_detail::Charge(bytes);
    void* raw = budget_detail::tZeroed ? std::calloc(1, bytes + kHeader) : std::malloc(bytes + kHeader);
    if (!raw) {
      budget_detail::Release(job, bytes);
      throw std::bad_alloc();
    }
    *static_cast<BudgetJobState**>(raw) = job;
    return reinterpret_cast<T*>(static_cast<char*>(raw) + kHeader);
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kBudgetThreshold) {
      ::operator delete(p);
      return;
    }
    void* raw = reinterpret_cast<char*>(p) - kHeader;
    const bool large = budget_detail::Release(*static_cast<BudgetJobState**>(raw), bytes);
    std::free(raw);
    if (large) budget_detail::TrimHeap();
  }
  template <class U>
  bool operator==(const BudgetAllocator<U>&) const noexcept { return true; }

 private:
  // Keeps the data 16-byte aligned, as operator new's own blocks are.
  static constexpr size_t kHeader = 16;
};

template <class T>
using BudgetVector = std::vector<T, BudgetAllocator<T>>;

}  // namespace kit
