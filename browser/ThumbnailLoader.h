// ThumbnailLoader: makes the thumbnail view's pictures in the background.
//
// A run is one visit of a folder: a list of paths. It makes only the items of the window
// the view last reported: the visible range and a margin either side. Its workers (two by
// default, one per core) take items one at a time: first any item in the visible range,
// then the item of the margin nearest to it (after, then before). Items outside the
// window are never taken, so when the view scrolls, what was wanted for the old place is
// simply no longer taken and the new place comes first. With nothing left to take in the
// window, the workers wait for the window to move.
//
// Each item is taken once per run, whether it decodes or not, so a file that cannot be
// read costs one attempt per visit (its result says why: `failure`); the view hands an item back with Forget when it has
// dropped its picture (it left the view far behind, or memory was short), and the item is
// made again the next time it is in the window. The worker reads the file's facts and
// makes the picture with the one thumbnail function (conversion::MakeThumbnail), turns it
// into a QImage, charges its pixels to the memory budget and puts both in the run's
// queue; when the queue stops being empty it calls `notify`, and the window thread takes
// the results (TakeResults) and makes the pixmaps.
//
// Memory: at most `maxUntaken` results of a run exist at once, counting the ones being
// made (one decode per worker) and the ones waiting in the queue. A worker waits on the
// run's condition variable while the window thread falls behind. A result's pixels are
// charged to the budget on the worker, which holds no budget job, so the charge never
// waits: when the limit is reached the picture is dropped and the result says so
// (`refused`); its facts still count.
//
// The desktop's thumbnail cache (ThumbnailCache) comes first: a valid entry of the file
// gives its picture without a decode (a noted failure gives the failure), and only the
// facts of the file's header are read. Otherwise the worker makes a picture that fits
// 128 x 128, stores it in the cache (or notes the failure) and shows it fitted to the
// view's box on the grey canvas as every thumbnail is; a picture from the cache goes
// through the same fitting, whoever made it. Without a cache the picture is made for the
// box at once.
//
// When the folder changes on disk the view hands the run the new list (Update): the
// workers go on over it without a new start, so a folder that keeps changing still gets
// its pictures; the items being made meanwhile are finished and delivered under their
// path, and the view finds their row by it.
//
// Stop and Start never wait for a worker: the run is marked stopped, its cancel flag stops
// a decode in progress, and its workers end on their own, throwing away what they made.
// The destructor stops every run and joins its threads (a stopped worker needs nothing
// from the window thread to end).
//
// Threads: everything but `notify` is called from one thread (the window's). `notify` runs
// on a worker thread and must not block: it posts. The run's lock is held only to take an
// item or a result, or to change the window, never during a decode.
#pragma once

#include <QImage>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/ThumbnailCache.h"
#include "conversion/Thumbnail.h"
#include "formats/ImageFormats.h"
#include "kit/MemoryBudget.h"

struct ThumbnailResult {
  int index = -1;       // in the list the run had when the item was taken
  std::string path;     // of that item: its row, when the list has changed since
  ImageFileInfo facts;  // ReadImageFileInfo's fields; name, path and kind are the caller's
  QImage picture;       // null when the file did not decode or its pixels were refused
  kit::BudgetCharge charge;  // the picture's pixels, held for as long as they are kept
  bool refused = false;      // decoded, but the budget had no room for the picture
  std::string failure;       // the file could not be read or decoded: why (never empty then)
};

// The thumbnail function's shape; tests put a gate in its place.
using ThumbnailMaker = std::function<bool(const std::string& path, const conversion::ThumbnailRequest& request,
                                          CKitImage& out, ImageFileInfo* facts)>;

struct ThumbnailLoaderOptions {
  int workers = 2;
  int maxUntaken = 8;
  ThumbnailMaker make;  // empty: conversion::MakeThumbnail
  // The thumbnails folder of the shared cache; unset: the desktop's
  // (ThumbnailCache::DefaultFolder()); empty: no cache.
  std::optional<std::string> cacheFolder;
};

// A picture fitted to the view's box (never enlarged, as CKitImage::Thumbnail fits it) and
// centred on the canvas colour, see-through parts in that colour: RGB32 of the box's size.
QImage FitToBox(const QImage& picture, int width, int height, RGBQuad canvas);

class ThumbnailLoader {
 public:
  using Options = ThumbnailLoaderOptions;
  using Notify = std::function<void()>;

  explicit ThumbnailLoader(Notify notify, Options options = {});
  ~ThumbnailLoader();
  ThumbnailLoader(const ThumbnailLoader&) = delete;
  ThumbnailLoader& operator=(const ThumbnailLoader&) = delete;

  // Stops the current run (without waiting) and starts one over these paths. With no
  // paths nothing starts.
  void Start(std::vector<std::string> paths);
  // Stops the current run without waiting for it; its results are not delivered.
  void Stop();
  // The folder's list has changed: the current run goes on over `paths` (the same folder,
  // in the view's order), taking no item whose `made` flag is set (made.size() may be
  // shorter than paths). Items being made and results not yet taken keep their old index;
  // an item being made is not taken again. Without a current run this is Start(paths).
  void Update(std::vector<std::string> paths, const std::vector<uint8_t>& made);
  // The items the view shows now, first and last index (to < from: none), and how many
  // items either side are made too. Read by the workers each time they take an item.
  void SetVisibleRange(int from, int to, int margin = 0);
  // These items of the current run are to be made again when they are in the window.
  void Forget(const std::vector<int>& items);
  // The current run's results made since the last call, in the order they were made.
  std::vector<ThumbnailResult> TakeResults();
  // The current run has items of its window not yet taken, being made, or made and not
  // yet taken.
  bool Running() const;
  // Workers of stopped runs that have not ended yet (their decode is being cancelled).
  int StoppingWorkers() const;

 private:
  struct Run;
  void Work(Run& run);
  // The item's picture or failure, from the cache or made (and then stored there).
  void Make(const Run& run, const std::string& path, conversion::ThumbnailRequest& request, CKitImage& image,
            ThumbnailResult& result) const;
  void Reap();

  Notify notify_;
  Options options_;
  ThumbnailCache cache_;
  std::shared_ptr<Run> current_;
  std::vector<std::shared_ptr<Run>> stopping_;
};
