// The add-loader: reads the rows of a batch of files for the conversion list on a worker
// thread of its own.
//
// Protocol:
//  - The constructor starts the worker over the batch. For each path, in batch order, the
//    worker calls observer.FileDone once: with the row when the file is listed, with none
//    when it is left out (ReadConversionRow). Then it calls observer.Finished once, last.
//  - Stop asks the worker to end before its next file; the file in hand is finished and
//    reported first. Finished then says stopped.
//  - The destructor stops the worker without waiting for it: a worker still in its file
//    is left to finish on its own and is joined when the program ends. The observer is
//    shared so that it lives as long as the worker uses it.
// Threads: constructor, Stop and the destructor on one (the window's) thread.
// Observer calls come from the worker, one at a time, never on the constructing thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conversion/ConversionRows.h"

namespace conversion {

class AddObserver {
 public:
  virtual ~AddObserver() = default;
  // One file of the batch is done; row is empty when the file is left out.
  virtual void FileDone(const std::string& path, std::optional<ConversionRow> row) = 0;
  // The worker is done: every file reported, or stopped before the next one.
  virtual void Finished(bool stopped) = 0;
};

class AddLoader {
 public:
  AddLoader(std::vector<std::string> batch, std::shared_ptr<AddObserver> observer);
  ~AddLoader();
  AddLoader(const AddLoader&) = delete;
  AddLoader& operator=(const AddLoader&) = delete;

  void Stop();

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> running{true};  // until the worker has made its last call
  };
  std::shared_ptr<Shared> shared_;
  std::thread worker_;
};

}  // namespace conversion
