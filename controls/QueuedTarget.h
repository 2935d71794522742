// A worker's way back to an object on the window thread that may go before the worker
// ends.
//
// The window thread makes one for a piece of work, shares it with the worker (a
// shared_ptr both hold) and never waits for that worker. The worker calls Post with what
// is to run on the target's thread; the window thread calls Detach once it wants no more
// answers (the work was overtaken, or the target is being destroyed). After Detach returns
// nothing more is queued; a call queued before it still runs, unless the target has been
// destroyed meanwhile (Qt drops the calls queued for a deleted object), so the target
// tells a stale answer from the current one itself.
//
// Threads: Post on any thread; Detach on the target's. The lock is held only while a call
// is queued, never while it runs.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <mutex>
#include <utility>

class QueuedTarget {
 public:
  explicit QueuedTarget(QObject* target) : target_(target) {}
  QueuedTarget(const QueuedTarget&) = delete;
  QueuedTarget& operator=(const QueuedTarget&) = delete;

  void Detach() {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
  }

  // Queues call on the target's thread; false when detached (call is dropped).
  template <class Call>
  bool Post(Call&& call) {
    std::lock_guard lock(mutex_);
    if (!target_) return false;
    QMetaObject::invokeMethod(target_, std::forward<Call>(call), Qt::QueuedConnection);
    return true;
  }

 private:
  std::mutex mutex_;
  QObject* target_;
};
