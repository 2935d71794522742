#include "kit/MemoryBudget.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

namespace kit {

struct BudgetJobState {
  uint64_t seq = 0;
  uint64_t used = 0;
  // The job object itself and every block charged to it hold a reference, so a block that
  // outlives its job still finds the state it was charged to.
  uint64_t refs = 1;
  bool live = true;
  bool waiting = false;
  bool victim = false;
  bool contended = false;
  bool exclusive = false;
  bool cancelled = false;
  const std::atomic<bool>* cancel = nullptr;
};

namespace {

// Waits are short so that a cancel flag (set without notifying) is seen promptly.
constexpr auto kPoll = std::chrono::milliseconds(20);

struct Budget {
  std::mutex m;
  std::condition_variable cv;
  uint64_t limit = kDefaultMemoryLimit;
  uint64_t charged = 0;
  uint64_t peak = 0;
  uint64_t nextSeq = 1;
  int exclusivePending = 0;
  // An exclusive job is running: exclusive jobs take turns, or two of them would start
  // together and each find the other in its way with nobody left to give way.
  bool exclusiveRunning = false;
  std::vector<BudgetJobState*> live;
};

Budget& TheBudget() {
  static Budget b;
  return b;
}

struct Failure {
  bool set = false;
  uint64_t needed = 0;
  uint64_t limit = 0;
  bool cancelled = false;
};
thread_local Failure tFailure;
thread_local BudgetJob* tCurrent = nullptr;
std::atomic<budget_detail::WaitHook> gBeforeWait{nullptr};

enum class ChargeResult { Ok, Alone, Contended, Cancelled };

bool Cancelled(const BudgetJobState* job) {
  return job->cancelled || (job->cancel && job->cancel->load(std::memory_order_relaxed));
}

void Unref(BudgetJobState* job) {
  if (--job->refs == 0) delete job;
}

// Called with the lock held. True when waiting could help: another job holds memory and is
// still running, so it will release it.
bool SomeHolderRuns(const Budget& b, const BudgetJobState* self) {
  return std::any_of(b.live.begin(), b.live.end(),
                     [self](const BudgetJobState* j) { return j != self && j->used > 0 && !j->waiting; });
}

// Called with the lock held when every job holding memory waits. The youngest of them gives
// way; it is the one that has done the least work.
// An exclusive job (a file run again alone) gives way only when nobody else can.
BudgetJobState* PickVictim(const Budget& b, BudgetJobState* self) {
  BudgetJobState* victim = self->used > 0 && !self->exclusive ? self : nullptr;
  for (BudgetJobState* j : b.live)
    if (j->used > 0 && j->waiting && !j->exclusive && (!victim || j->seq > victim->seq)) victim = j;
  return victim ? victim : self;
}

bool OthersHoldMemory(const Budget& b, const BudgetJobState* self) {
  return std::any_of(b.live.begin(), b.live.end(), [self](const BudgetJobState* j) { return j != self && j->used > 0; });
}

ChargeResult ChargeLocked(Budget& b, std::unique_lock<std::mutex>& lock, BudgetJobState* job, uint64_t bytes,
                          uint64_t& needed) {
  if (!job) {
    needed = b.charged + bytes;
    if (needed > b.limit) return ChargeResult::Alone;
  } else {
    needed = job->used + bytes;
    if (needed > b.limit) return ChargeResult::Alone;
    bool hooked = false;
    while (b.charged + bytes > b.limit) {
      if (Cancelled(job)) return ChargeResult::Cancelled;
      if (job->victim) {
        job->victim = false;
        job->contended = true;
        return ChargeResult::Contended;
      }
      if (!SomeHolderRuns(b, job)) {
        BudgetJobState* victim = PickVictim(b, job);
        if (victim == job) {
          // An exclusive job has nobody to wait for: what is left is held outside jobs.
          if (job->exclusive) return ChargeResult::Alone;
          job->contended = true;
          return ChargeResult::Contended;
        }
        victim->victim = true;
        b.cv.notify_all();
      }
      // Before the first wait, the thread lets go of what it holds outside the budget and
      // can take again (the pages of its mapped input files), then looks again.
      if (const budget_detail::WaitHook hook = gBeforeWait.load(std::memory_order_acquire); hook && !hooked) {
        hooked = true;
        lock.unlock();
        hook();
        lock.lock();
        continue;
      }
      job->waiting = true;
      b.cv.wait_for(lock, kPoll);
      job->waiting = false;
    }
    job->used += bytes;
    ++job->refs;
  }
  b.charged += bytes;
  b.peak = std::max(b.peak, b.charged);
  return ChargeResult::Ok;
}

}  // namespace

struct BudgetAccess {
  static BudgetJobState* Current() { return tCurrent ? tCurrent->state_ : nullptr; }
};

namespace {
BudgetJobState* CurrentState() { return BudgetAccess::Current(); }
}  // namespace

uint64_t MemoryLimit() {
  Budget& b = TheBudget();
  std::lock_guard lock(b.m);
  return b.limit;
}

void SetMemoryLimit(uint64_t bytes) {
  Budget& b = TheBudget();
  std::lock_guard lock(b.m);
  b.limit = std::max<uint64_t>(bytes, uint64_t(1) << 20);
  b.cv.notify_all();
}

uint64_t MemoryCharged() {
  Budget& b = TheBudget();
  std::lock_guard lock(b.m);
  return b.charged;
}

uint64_t MemoryChargedPeak() {
  Budget& b = TheBudget();
  std::lock_guard lock(b.m);
  return b.peak;
}

void ResetMemoryChargedPeak() {
  Budget& b = TheBudget();
  std::lock_guard lock(b.m);
  b.peak = b.charged;
}

std::string FormatBytes(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  double value = double(bytes);
  while (value >= 1024 && unit < 4) value /= 1024, ++unit;
  char text[32];
  if (unit == 0 || value == double(uint64_t(value)))
    std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(value), kUnits[unit]);
  else
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string BudgetMessage(uint64_t needed, uint64_t limit) {
  return "Image needs " + FormatBytes(needed) + ", over the memory limit of " + FormatBytes(limit);
}

namespace {

Status FailureStatus(ChargeResult r, uint64_t needed, uint64_t limit) {
  if (r == ChargeResult::Cancelled) return Status::Fail(StatusCode::Cancelled, "Cancelled");
  // A contended failure is undone and run again by the caller; its text says the same.
  return Status::Fail(StatusCode::TooLarge, BudgetMessage(needed, limit));
}

}  // namespace

Status AllocationFailureStatus() {
  Failure f = tFailure;
  tFailure = {};
  if (!f.set) return Status::Fail(StatusCode::TooLarge, "Out of memory");
  if (f.cancelled) return Status::Fail(StatusCode::Cancelled, "Cancelled");
  return Status::Fail(StatusCode::TooLarge, BudgetMessage(f.needed, f.limit));
}

namespace budget_detail {

void SetBeforeWait(WaitHook hook) { gBeforeWait.store(hook, std::memory_order_release); }

void TrimHeap() { (void)malloc_trim(0); }

BudgetJobState* Charge(uint64_t bytes) {
  Budget& b = TheBudget();
  BudgetJobState* job = CurrentState();
  std::unique_lock lock(b.m);
  uint64_t needed = 0;
  const ChargeResult r = ChargeLocked(b, lock, job, bytes, needed);
  if (r == ChargeResult::Ok) return job;
  BudgetExceeded e;
  e.needed = needed;
  e.limit = b.limit;
  e.contended = r == ChargeResult::Contended;
  e.cancelled = r == ChargeResult::Cancelled;
  tFailure = {true, e.needed, e.limit, e.cancelled};
  throw e;
}

bool Release(BudgetJobState* job, uint64_t bytes) {
  Budget& b = TheBudget();
  std::lock_guard lock(b.m);
  b.charged -= bytes;
  if (job) {
    job->used -= bytes;
    Unref(job);
  }
  b.cv.notify_all();
  return bytes >= b.limit / 8;
}

}  // namespace budget_detail

Status ChargeWorkingMemory(uint64_t bytes, BudgetCharge& out) {
  out.Release();
  // Nothing to hold: a charge of nothing would take a reference on the job that the empty
  // token never gives back.
  if (bytes == 0) return Status::Ok();
  Budget& b = TheBudget();
  BudgetJobState* job = CurrentState();
  std::unique_lock lock(b.m);
  uint64_t needed = 0;
  const ChargeResult r = ChargeLocked(b, lock, job, bytes, needed);
  if (r != ChargeResult::Ok) return FailureStatus(r, needed, b.limit);
  out.state_ = job;
  out.bytes_ = bytes;
  return Status::Ok();
}

void BudgetCharge::Release() {
  if (bytes_ == 0) return;
  budget_detail::Release(state_, bytes_);
  state_ = nullptr;
  bytes_ = 0;
}

void BudgetCharge::ShrinkTo(uint64_t bytes) {
  if (bytes >= bytes_) return;
  if (bytes == 0) return Release();
  Budget& b = TheBudget();
  {
    std::lock_guard lock(b.m);
    b.charged -= bytes_ - bytes;
    if (state_) state_->used -= bytes_ - bytes;
  }
  b.cv.notify_all();
  bytes_ = bytes;
}

BudgetCharge& BudgetCharge::operator=(BudgetCharge&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = o.state_;
    bytes_ = o.bytes_;
    o.state_ = nullptr;
    o.bytes_ = 0;
  }
  return *this;
}

BudgetJob::BudgetJob(const std::atomic<bool>* cancel, bool exclusive)
    : state_(new BudgetJobState), previous_(tCurrent), exclusive_(exclusive) {
  Budget& b = TheBudget();
  std::unique_lock lock(b.m);
  state_->cancel = cancel;
  state_->exclusive = exclusive;
  if (exclusive) {
    // Announce first, so no new job starts while the running ones let go of their memory.
    // Jobs that hold none (one waiting for its turn to read a frame) are not waited for:
    // they may be waiting for a job this announcement holds back.
    ++b.exclusivePending;
    while ((b.exclusiveRunning || OthersHoldMemory(b, state_)) && !Cancelled(state_)) b.cv.wait_for(lock, kPoll);
    b.exclusiveRunning = true;
  } else {
    while (b.exclusivePending > 0 && !Cancelled(state_)) b.cv.wait_for(lock, kPoll);
  }
  // A job cancelled while it waited to start fails its first charge.
  if (Cancelled(state_)) state_->cancelled = true;
  state_->seq = b.nextSeq++;
  b.live.push_back(state_);
  tCurrent = this;
}

BudgetJob::~BudgetJob() {
  Budget& b = TheBudget();
  {
    std::lock_guard lock(b.m);
    b.live.erase(std::find(b.live.begin(), b.live.end(), state_));
    if (exclusive_) {
      --b.exclusivePending;
      b.exclusiveRunning = false;
    }
    state_->live = false;
    Unref(state_);
    b.cv.notify_all();
  }
  tCurrent = previous_;
}

bool BudgetJob::contended() const {
  Budget& b = TheBudget();
  std::lock_guard lock(b.m);
  return state_->contended;
}

uint64_t BudgetJob::charged() const {
  Budget& b = TheBudget();
  std::lock_guard lock(b.m);
  return state_->used;
}

BudgetJob* BudgetJob::Current() { return tCurrent; }

}  // namespace kit
