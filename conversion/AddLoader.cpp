#include "conversion/AddLoader.h"

#include <mutex>

namespace conversion {

namespace {

// Workers whose loader went away while they were still in a file. They hold only shared
// state, so they may finish at leisure; joining them at exit keeps a worker from running
// on while the program's statics are torn down.
class Abandoned {
 public:
  static void Keep(std::thread worker) {
    static Abandoned list;
    std::lock_guard lock(list.mutex_);
    list.workers_.push_back(std::move(worker));
  }
  ~Abandoned() {
    for (std::thread& w : workers_)
      if (w.joinable()) w.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

}  // namespace

AddLoader::AddLoader(std::vector<std::string> batch, std::shared_ptr<AddObserver> observer)
    : shared_(std::make_shared<Shared>()) {
  worker_ = std::thread([shared = shared_, batch = std::move(batch), observer = std::move(observer)] {
    bool stopped = false;
    for (const std::string& path : batch) {
      if (shared->stop.load()) {
        stopped = true;
        break;
      }
      observer->FileDone(path, ReadConversionRow(path));
    }
    observer->Finished(stopped);
    shared->running.store(false);
  });
}

AddLoader::~AddLoader() {
  Stop();
  if (!worker_.joinable()) return;
  if (!shared_->running.load())
    worker_.join();
  else
    Abandoned::Keep(std::move(worker_));
}

void AddLoader::Stop() { shared_->stop.store(true); }

}  // namespace conversion
