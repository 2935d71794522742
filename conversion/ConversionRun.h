// The conversion engine: conversion runs (plain and resizing) and frame extraction.
//
// A run takes a snapshot of its settings at StartRun and works through its list on one or
// more worker threads. The front end (Convert dialog, command line) sees it only through a
// RunObserver: progress range and position, status text, run-button caption, visibility
// of the progress controls, and one FileResult per file or frame.
//
// Protocol:
//  - StartRun starts a worker when no worker is active (a run that was stopped but whose
//    worker still finishes its file counts as active: StartRun refuses until it ends).
//  - StopRun sets the caption "Convert!" at once and clears the running flag; every worker
//    finishes the file in hand and the run ends.
//  - ConfirmStopOnClose pauses the run before its next file while the front end asks the
//    user, then continues or stops by the answer.
//  - The engine object outlives its workers: the destructor stops the run and waits.
// Threads: StartRun, StopRun, ConfirmStopOnClose, Wait and the destructor are called from
// one (the front end's) thread. Observer calls come from worker threads, one at a time
// (the engine serialises them), never while the engine holds the front end waiting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/Status.h"

class CKitImage;

namespace conversion {

enum class RunKind { Plain, Resize, Extract };

enum class FileOutcome {
  Written,   // the output file was written
  Skipped,   // nothing written; see SkipReason
  Refused,   // the encoder refused the image or the save failed; message says why
};

enum class SkipReason { None, NotDecodable, ResampleFailed, SizeBelowOne };

const char* SkipReasonText(SkipReason reason);

struct FileResult {
  size_t position = 0;      // index in the list (or in the frame selection)
  std::string source;       // source path (extraction: the source file)
  int frame = -1;           // extraction: the frame index; else -1
  std::string output;       // output path when one was made
  FileOutcome outcome = FileOutcome::Skipped;
  SkipReason reason = SkipReason::None;
  std::string message;      // load error for NotDecodable, kit error for Refused
  // The kit's code for NotDecodable and Refused (too large, damaged, unsupported, refused,
  // i/o error ...), so a front end can sort failures without reading the message.
  kit::StatusCode code = kit::StatusCode::Ok;
};

struct RunSummary {
  size_t written = 0, skipped = 0, refused = 0;
  bool stopped = false;     // the run was stopped before the end of its list
};

// What a front end shows. Calls arrive on worker threads, serialised by the engine.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void ShowProgress(bool visible) = 0;                 // progress bar and status text
  virtual void SetProgressRange(int lower, int upper) = 0;
  virtual void SetProgressPos(int pos) = 0;
  virtual void SetStatusText(const std::string& text) = 0;
  virtual void SetRunButtonCaption(const std::string& caption) = 0;
  virtual void FileDone(const FileResult&) {}
  virtual void RunEnded(const RunSummary&) {}
};

// The settings a run uses, copied at StartRun.
struct RunSettings {
  RunKind kind = RunKind::Plain;
  int targetType = 1;
  // Resize (RunKind::Resize only).
  int width = 0, height = 0;
  bool useBackColor = false;
  uint32_t backColor = 0;   // 0x00BBGGRR
  bool keepByWidth = true;
  // Output path for a source (extraction: the status text) and its number.
  std::function<std::string(const std::string& source, int number)> outputPath;
  // Watermark hook, called right after a successful load when set (not for extraction).
  std::function<void(CKitImage&)> stamp;
  // Worker threads; 0 means one per core. One job behaves exactly as a single worker.
  unsigned jobs = 1;
  // JPEG quality handed to the images before saving; 0 keeps the kit's default.
  int quality = 0;
  // TIFF compression tag handed to the images before saving (their codec option); 0 keeps
  // the one they have, which the kit's default replaces where it does not suit.
  uint32_t compression = 0;
  // Frame or page loaded from each file of a conversion run (extraction chooses its own).
  int frame = 0;
  // Resizing runs decode JPEG files at a reduced scale when they shrink them at least
  // four times (never with a watermark, which is drawn at full size).
  bool fastJpegShrink = true;
};

// Makes an image storable by the target just before the save (the depth rules of JPEG and
// GIF, and the conversions that keep the kit's refusals from silently dropping files:
// PNM/RAS raise colour palettes, TGA raises below 8 bits, PGX turns grey, WBMP thresholds
// to 1 bit). Images the target still cannot take are left for the encoder to refuse.
void PrepareForTarget(CKitImage& image, int targetType);
// What a resizing run does with an image of a given size: skip it, resample it to
// width x height, and (with the background colour) expand it to the settings' size.
struct ResizePlan {
  SkipReason skip = SkipReason::None;
  bool resample = false;
  long width = 0, height = 0;
  bool expand = false;
};
ResizePlan PlanResize(const RunSettings& settings, uint32_t srcWidth, uint32_t srcHeight);

// Reduces an image above 8 bits to 8 bits through an octree palette of 256 colours.
bool ReduceToPalette(CKitImage& image);

// The frames a user chose: exactly {-1} for all frames, else 0-based indices in order.
using FrameSelection = std::vector<int32_t>;

enum class FrameChoice { AllFrames, Range, List };

// Parses the Extract Frames dialog's choice for a file of frameCount frames into
// selection (cleared first). False (and selection empty) for a range without "-" or a list
// without ","; the dialog then shows "Invalid Range!\nPlease try again.".
bool ParseFrameSelection(FrameChoice choice, const std::string& rangeText, const std::string& listText,
                         int32_t frameCount, FrameSelection& selection);
inline constexpr const char* kInvalidRangeText = "Invalid Range!\nPlease try again.";

class ConversionEngine {
 public:
  ConversionEngine() = default;
  ~ConversionEngine();
  ConversionEngine(const ConversionEngine&) = delete;
  ConversionEngine& operator=(const ConversionEngine&) = delete;

  // Conversion run over paths (RunKind Plain or Resize). False when a worker is still
  // active or the settings have no outputPath.
  bool StartRun(const RunSettings& settings, std::vector<std::string> paths, RunObserver* observer);
  // Frame extraction of one source (settings.kind is taken as Extract).
  bool StartExtract(const RunSettings& settings, std::string source, FrameSelection frames,
                    RunObserver* observer);
  void StopRun();
  // The pause protocol around a question: pauses the workers before their next file,
  // calls askStop (true = stop), resumes them, and stops the run on true. Returns the
  // answer; without an active run it returns true without asking.
  bool ConfirmStopOnClose(const std::function<bool()>& askStop);

  bool IsRunning() const { return running_.load(); }
  // True while a worker thread has not yet ended.
  bool IsActive() const { return active_.load(); }
  // Waits for the worker to end.
  void Wait();

 private:
  struct Run;
  void Coordinator(std::shared_ptr<Run> run);
  void Worker(Run& run);
  void ProcessItem(Run& run, size_t position);
  // Extraction: reads the frame through the run's reader once every earlier position has
  // read its own; false when there is no reader or it fails (the image is then untouched).
  bool ReadFrameInTurn(Run& run, size_t position, int frame, CKitImage& image);
  void WaitWhilePaused();
  bool Notify(const std::function<void(RunObserver&)>& call);

  std::atomic<bool> running_{false};
  std::atomic<bool> active_{false};
  std::atomic<bool> pauseRequested_{false};
  std::mutex pauseMutex_;
  std::condition_variable pauseCv_;
  bool pauseSignalled_ = true;
  std::mutex observerMutex_;
  RunObserver* observer_ = nullptr;
  std::thread thread_;
};

}  // namespace conversion
