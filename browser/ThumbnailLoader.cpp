#include "browser/ThumbnailLoader.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include <QPainter>

#include "controls/KitQImage.h"
#include "formats/FolderListing.h"

namespace {
// How much lower than the window thread the workers run (nice steps).
constexpr int kWorkerNiceness = 5;
}  // namespace

struct ThumbnailLoader::Run {
  std::vector<std::string> paths;
  // Set under `m` (so no waiting worker misses it), read anywhere; also the decode's
  // cancel flag.
  std::atomic<bool> stop{false};
  std::atomic<int> liveWorkers{0};

  mutable std::mutex m;
  std::condition_variable cv;
  std::vector<uint8_t> taken;          // under m
  int visibleFrom = 0, visibleTo = -1;  // under m
  int margin = 0;                      // under m
  int inHand = 0;                      // under m: taken and not yet taken by the view
  std::vector<ThumbnailResult> ready;  // under m
  std::vector<std::string> making;     // under m: the paths taken and not yet delivered
  std::vector<std::thread> threads;

  // The next item of the window to make: the first untaken one in view, else the nearest
  // untaken one of the margin; -1 when none is left. Caller holds m.
  int NextWanted() const {
    const int n = int(paths.size());
    if (visibleTo < visibleFrom || n == 0) return -1;
    const int from = std::clamp(visibleFrom, 0, n - 1), to = std::clamp(visibleTo, 0, n - 1);
    for (int i = from; i <= to; ++i)
      if (!taken[size_t(i)]) return i;
    for (int d = 1; d <= margin; ++d) {
      if (to + d < n && !taken[size_t(to + d)]) return to + d;
      if (from - d >= 0 && !taken[size_t(from - d)]) return from - d;
      if (to + d >= n && from - d < 0) break;
    }
    return -1;
  }
};

QImage FitToBox(const QImage& picture, int width, int height, RGBQuad canvas) {
  QImage box(width, height, QImage::Format_RGB32);
  box.fill(QColor(canvas.r, canvas.g, canvas.b));
  if (picture.isNull()) return box;
  uint64_t fitW = 0, fitH = 0;
  CKitImage::ThumbnailFit(uint64_t(picture.width()), uint64_t(picture.height()), uint64_t(width), uint64_t(height),
                          fitW, fitH);
  const QImage fitted = (int(fitW) == picture.width() && int(fitH) == picture.height())
                            ? picture
                            : picture.scaled(int(fitW), int(fitH), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // Centred as Expand centres: the odd pixel goes right and down.
  QPainter painter(&box);
  painter.drawImage((width - int(fitW)) / 2, (height - int(fitH)) / 2, fitted);
  return box;
}

ThumbnailLoader::ThumbnailLoader(Notify notify, Options options)
    : notify_(std::move(notify)),
      options_(std::move(options)),
      cache_(options_.cacheFolder ? *options_.cacheFolder : ThumbnailCache::DefaultFolder()) {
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
  const int workers = std::min<int>(options_.workers, int(run->paths.size()));
  run->liveWorkers = workers;
  for (int i = 0; i < workers; ++i) run->threads.emplace_back([this, r = run.get()] { Work(*r); });
  current_ = std::move(run);
}

void ThumbnailLoader::Update(std::vector<std::string> paths, const std::vector<uint8_t>& made) {
  const bool started = !current_;
  if (started) Start(std::move(paths));
  if (!current_) return;
  Run& run = *current_;
  {
    std::lock_guard lock(run.m);
    if (!started) run.paths = std::move(paths);
    run.taken.assign(run.paths.size(), 0);
    std::copy_n(made.begin(), std::min(made.size(), run.taken.size()), run.taken.begin());
    // The paths are in the listing's order, full paths of one folder: NameLess orders them
    // as it orders their names.
    for (const std::string& path : run.making) {
      const auto at = std::lower_bound(run.paths.begin(), run.paths.end(), path,
                                       [](const std::string& a, const std::string& b) { return NameLess(a, b); });
      if (at != run.paths.end() && *at == path) run.taken[size_t(at - run.paths.begin())] = 1;
    }
  }
  // A run started over a few files has as few workers: a grown list gets the rest.
  const int workers = std::min<int>(options_.workers, int(run.paths.size()));
  while (int(run.threads.size()) < workers) {
    ++run.liveWorkers;
    run.threads.emplace_back([this, r = &run] { Work(*r); });
  }
  run.cv.notify_all();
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

void ThumbnailLoader::SetVisibleRange(int from, int to, int margin) {
  if (!current_) return;
  {
    std::lock_guard lock(current_->m);
    current_->visibleFrom = from;
    current_->visibleTo = to;
    current_->margin = std::max(0, margin);
  }
  current_->cv.notify_all();
}

void ThumbnailLoader::Forget(const std::vector<int>& items) {
  if (!current_ || items.empty()) return;
  {
    std::lock_guard lock(current_->m);
    for (int item : items)
      if (item >= 0 && size_t(item) < current_->taken.size()) current_->taken[size_t(item)] = 0;
  }
  current_->cv.notify_all();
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
  return current_->inHand > 0 || current_->NextWanted() >= 0;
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
    int index = -1;
    std::string path;
    {
      std::unique_lock lock(run.m);
      run.cv.wait(lock, [&] {
        if (run.stop) return true;
        if (run.inHand >= options_.maxUntaken) return false;
        index = run.NextWanted();
        return index >= 0;
      });
      if (run.stop) break;
      run.taken[size_t(index)] = 1;
      ++run.inHand;
      // Copied under the lock: Update may replace the list while the item is made.
      path = run.paths[size_t(index)];
      run.making.push_back(path);
    }
    ThumbnailResult result;
    result.index = index;
    result.path = path;
    Make(run, path, request, image, result);
    // No budget job on this thread: the charge fails at once when the limit is reached.
    if (!result.picture.isNull() &&
        !kit::ChargeWorkingMemory(uint64_t(result.picture.sizeInBytes()), result.charge).ok()) {
      result.picture = QImage();
      result.refused = true;
    }
    image.Destroy();
    bool first;
    {
      std::lock_guard lock(run.m);
      std::erase(run.making, path);
      if (run.stop) break;
      run.ready.push_back(std::move(result));
      first = run.ready.size() == 1;
    }
    // One notice per batch: the window thread takes everything queued when it runs.
    if (first) notify_();
  }
  run.liveWorkers.fetch_sub(1);
}

void ThumbnailLoader::Make(const Run& run, const std::string& path, conversion::ThumbnailRequest& request,
                           CKitImage& image, ThumbnailResult& result) const {
  const conversion::ThumbnailRequest view;
  // The key before the decode: a file rewritten meanwhile is stored under its older time,
  // so its entry is stale at the next visit rather than wrong.
  const ThumbnailCache::FileKey key = cache_.enabled() ? ThumbnailCache::KeyOf(path) : ThumbnailCache::FileKey{};
  QImage cached;
  switch (cache_.Lookup(path, key, cached, result.failure)) {
    case ThumbnailCache::Found::Picture:
      ReadImageFileInfo(path, &result.facts);
      result.picture = FitToBox(cached, int(view.width), int(view.height), view.canvas);
      return;
    case ThumbnailCache::Found::Failure:
      ReadImageFileInfo(path, &result.facts);
      return;
    case ThumbnailCache::Found::None:
      break;
  }
  request.fitOnly = key.known;
  request.width = key.known ? ThumbnailCache::kNormalSize : view.width;
  request.height = key.known ? ThumbnailCache::kNormalSize : view.height;
  if (options_.make(path, request, image, &result.facts)) {
    QImage picture = ToQImage(image);
    if (!key.known) {
      result.picture = std::move(picture);
      return;
    }
    cache_.StorePicture(path, key, picture);
    result.picture = FitToBox(picture, int(view.width), int(view.height), view.canvas);
    return;
  }
  result.failure = image.GetLastError();
  if (result.failure.empty()) result.failure = "the file could not be decoded";
  // Only what the file's bytes decide is noted: a limit, a read error, a cancel or a
  // failed operation may go another way next time.
  using kit::StatusCode;
  const StatusCode code = image.GetLastStatus().code;
  const bool theFiles = code == StatusCode::BadSignature || code == StatusCode::BadHeader ||
                        code == StatusCode::Truncated || code == StatusCode::Corrupt || code == StatusCode::Unsupported;
  if (key.known && theFiles && !run.stop) cache_.StoreFailure(path, key, result.failure);
}
