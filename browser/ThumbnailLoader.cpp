#include "browser/ThumbnailLoader.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "controls/KitQImage.h"

namespace {
// How much lower than the window thread the workers run (nice steps).
constexpr int kWorkerNiceness = 5;
}  // namespace

struct ThumbnailLoader::Run {
  std::vector<std::string> paths;
  // Set under `m` (so no waiting worker misses it), read anywhere; also the decode's
  // cancel flag.
  std::atomic<bool> stop{false};
  std::atomic<int> visibleFrom{0};
  std::atomic<int> visibleTo{-1};
  std::atomic<int> liveWorkers{0};

  mutable std::mutex m;
  std::condition_variable cv;
  std::vector<uint8_t> taken;          // under m
  size_t walk = 0;                     // under m: no item before it is untaken
  size_t untaken = 0;                  // under m
  int inHand = 0;                      // under m: taken and not yet taken by the view
  std::vector<ThumbnailResult> ready;  // under m
  std::vector<std::thread> threads;

  // The next item to make, marked taken; -1 when none is left. Caller holds m.
  int TakeNext() {
    const int n = int(paths.size());
    const int from = std::max(0, visibleFrom.load());
    const int to = std::min(n - 1, visibleTo.load());
    int j = -1;
    for (int i = from; i <= to && j < 0; ++i)
      if (!taken[size_t(i)]) j = i;
    if (j < 0) {
      while (walk < paths.size() && taken[walk]) ++walk;
      if (walk == paths.size()) return -1;
      j = int(walk);
    }
    taken[size_t(j)] = 1;
    --untaken;
    return j;
  }
};

ThumbnailLoader::ThumbnailLoader(Notify notify, Options options)
    : notify_(std::move(notify)), options_(std::move(options)) {
  if (!options_.make) options_.make = conversion::MakeThumbnail;
  options_.workers = std::max(1, options_.workers);
  // Every worker needs a slot, or one would wait for nothing.
  options_.maxUntaken = std::max(options_.workers, options_.maxUntaken);
}

ThumbnailLoader::~ThumbnailLoader() {
  Stop();
  for (auto& run : stopping_)
    for (std::thread& t : run->threads) t.join();
}

void ThumbnailLoader::Start(std::vector<std::string> paths) {
  Stop();
  if (paths.empty()) return;
  auto run = std::make_shared<Run>();
  run->paths = std::move(paths);
  run->taken.assign(run->paths.size(), 0);
  run->untaken = run->paths.size();
  const int workers = std::min<int>(options_.workers, int(run->paths.size()));
  run->liveWorkers = workers;
  for (int i = 0; i < workers; ++i) run->threads.emplace_back([this, r = run.get()] { Work(*r); });
  current_ = std::move(run);
}

void ThumbnailLoader::Stop() {
  if (current_) {
    {
      std::lock_guard lock(current_->m);
      current_->stop = true;
      current_->ready.clear();
    }
    current_->cv.notify_all();
    stopping_.push_back(std::move(current_));
    current_.reset();
  }
  Reap();
}

void ThumbnailLoader::Reap() {
  // Only runs whose workers have all left their loop are joined: that takes no time.
  std::erase_if(stopping_, [](const std::shared_ptr<Run>& run) {
    if (run->liveWorkers.load() != 0) return false;
    for (std::thread& t : run->threads) t.join();
    return true;
  });
}

void ThumbnailLoader::SetVisibleRange(int from, int to) {
  if (!current_) return;
  current_->visibleFrom = from;
  current_->visibleTo = to;
}

std::vector<ThumbnailResult> ThumbnailLoader::TakeResults() {
  std::vector<ThumbnailResult> results;
  if (!current_) return results;
  {
    std::lock_guard lock(current_->m);
    results.swap(current_->ready);
    current_->inHand -= int(results.size());
  }
  if (!results.empty()) current_->cv.notify_all();
  return results;
}

bool ThumbnailLoader::Running() const {
  if (!current_) return false;
  std::lock_guard lock(current_->m);
  return current_->untaken > 0 || current_->inHand > 0;
}

int ThumbnailLoader::StoppingWorkers() const {
  int n = 0;
  for (const auto& run : stopping_) n += run->liveWorkers.load();
  return n;
}

void ThumbnailLoader::Work(Run& run) {
  // With a worker per core, the window thread competes for a core whenever it wakes; a
  // lower priority for the workers (per thread on Linux) lets it in at once, so clicks
  // and scrolling are answered while every core decodes.
  const id_t tid = id_t(::gettid());
  ::setpriority(PRIO_PROCESS, tid, ::getpriority(PRIO_PROCESS, tid) + kWorkerNiceness);
  CKitImage image;
  conversion::ThumbnailRequest request;
  request.cancel = &run.stop;
  for (;;) {
    int index;
    {
      std::unique_lock lock(run.m);
      run.cv.wait(lock, [&] { return run.stop.load() || run.inHand < options_.maxUntaken; });
      if (run.stop) break;
      index = run.TakeNext();
      if (index < 0) break;
      ++run.inHand;
    }
    ThumbnailResult result;
    result.index = index;
    if (options_.make(run.paths[size_t(index)], request, image, &result.facts)) result.picture = ToQImage(image);
    image.Destroy();
    bool first;
    {
      std::lock_guard lock(run.m);
      if (run.stop) break;
      run.ready.push_back(std::move(result));
      first = run.ready.size() == 1;
    }
    // One notice per batch: the window thread takes everything queued when it runs.
    if (first) notify_();
  }
  run.liveWorkers.fetch_sub(1);
}
