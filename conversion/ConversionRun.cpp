#include "conversion/ConversionRun.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>

#include "conversion/OctreeQuantizer.h"
#include "formats/ImageFormats.h"
#include "kit/FileIo.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "kit/Probe.h"

namespace conversion {

const char* SkipReasonText(SkipReason reason) {
  switch (reason) {
    case SkipReason::None: return "";
    case SkipReason::NotDecodable: return "not decodable";
    case SkipReason::ResampleFailed: return "resample failed";
    case SkipReason::SizeBelowOne: return "size below 1";
  }
  return "";
}

// --- depth rules ---------------------------------------------------------------------

namespace {

uint8_t Luminance(RGBQuad c) { return uint8_t((299u * c.r + 587u * c.g + 114u * c.b + 500u) / 1000u); }

// Rebuilds an image at a new palette depth, keeping its attributes, alpha plane and
// transparent index; pixel(x, y) gives each new index.
template <class PixelFn>
bool Rebuild(CKitImage& image, uint32_t bpp, const std::vector<RGBQuad>& palette, PixelFn pixel) {
  CKitImage out;
  const uint32_t w = image.GetWidth(), h = image.GetHeight();
  if (!out.Create(w, h, bpp, image.GetType())) return false;
  out.SetPalette(palette);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) out.SetPixelIndex(x, y, pixel(x, y));
  if (image.AlphaIsValid() && out.AlphaCreate())
    for (uint32_t y = 0; y < h; ++y) std::copy_n(image.AlphaRow(y), w, out.AlphaRow(y));
  out.SetFrame(image.GetFrame());
  out.SetNumFrames(image.GetNumFrames());
  out.SetJpegQuality(image.GetJpegQuality());
  out.SetCodecOption(image.GetCodecOption());
  image.Transfer(out);
  return true;
}

bool IsIdentityGreyRamp(const CKitImage& image) {
  if (image.GetBpp() != 8 || image.GetNumColors() != 256) return false;
  for (uint32_t i = 0; i < 256; ++i)
    if (image.GetPaletteColor(i) != MakeRGB(uint8_t(i), uint8_t(i), uint8_t(i), image.GetPaletteColor(i).a)) return false;
  return true;
}

std::vector<RGBQuad> GreyRamp() {
  std::vector<RGBQuad> pal(256);
  for (uint32_t i = 0; i < 256; ++i) pal[i] = MakeRGB(uint8_t(i), uint8_t(i), uint8_t(i));
  return pal;
}

}  // namespace

bool ReduceToPalette(CKitImage& image) {
  if (image.GetBpp() <= 8) return true;
  COctreeQuantizer quantizer(256, 7);
  if (!quantizer.InsertImage(image)) return false;
  std::vector<RGBQuad> table(256);
  quantizer.WritePalette(table.data());
  return image.DecreaseBpp(8, false, table.data(), 256);
}

namespace {

// The layout flag an image has as it stands (without the alpha bit).
bool HasLayout(const CKitImage& image, uint32_t layouts) {
  const uint32_t bpp = image.GetBpp();
  if (bpp == 24) return layouts & kit::kLayoutRgb24;
  if ((bpp == 1 && (layouts & kit::kLayoutPal1)) || (bpp == 4 && (layouts & kit::kLayoutPal4)) ||
      (bpp == 8 && (layouts & kit::kLayoutPal8)))
    return true;
  if ((layouts & kit::kLayoutGreyPalette) && image.IsGrayScale()) return true;
  return (layouts & kit::kLayoutGreyRamp8) && IsIdentityGreyRamp(image);
}

// The smallest colour-palette depth the layouts take that holds every index of a palette
// image of depth bpp; 0 when there is none.
uint32_t WiderPaletteDepth(uint32_t bpp, uint32_t layouts) {
  for (uint32_t depth : {1u, 4u, 8u}) {
    const uint32_t flag = depth == 1 ? kit::kLayoutPal1 : depth == 4 ? kit::kLayoutPal4 : kit::kLayoutPal8;
    if (depth >= bpp && (layouts & flag)) return depth;
  }
  return 0;
}

}  // namespace

void PrepareForTarget(CKitImage& image, int targetType) {
  if (!image.IsValid()) return;
  const kit::Codec* codec = kit::CodecForType(targetType);
  if (!codec || !codec->CanWrite()) return;
  const kit::EncoderLayouts& to = codec->accepts;
  if (HasLayout(image, to.layouts)) return;
  const uint32_t bpp = image.GetBpp();

  // A palette image keeps its colours where it can: more index bits, else true colour.
  if (bpp <= 8) {
    if (const uint32_t depth = WiderPaletteDepth(bpp, to.layouts)) {
      const int trans = image.GetTransIndex();
      CKitImage src(image);
      if (Rebuild(image, depth, src.GetPalette(), [&](uint32_t x, uint32_t y) { return src.GetPixelIndex(x, y); }))
        image.SetTransIndex(trans);
      return;
    }
    if (to.layouts & kit::kLayoutRgb24) {
      image.IncreaseBpp(24);
      return;
    }
  }
  // Fewer colours than the image has: an optimal palette, grey levels, or black and white.
  if (bpp > 8 && (to.layouts & kit::kLayoutPal8)) {
    ReduceToPalette(image);
  } else if (to.layouts & kit::kLayoutGreyRamp8) {
    CKitImage src(image);
    Rebuild(image, 8, GreyRamp(), [&](uint32_t x, uint32_t y) { return Luminance(src.GetPixelColor(x, y, false)); });
  } else if ((to.layouts & kit::kLayoutPal1) && (!to.maxWidth || image.GetWidth() <= to.maxWidth) &&
             (!to.maxHeight || image.GetHeight() <= to.maxHeight)) {
    CKitImage src(image);
    Rebuild(image, 1, {MakeRGB(0, 0, 0), MakeRGB(255, 255, 255)},
            [&](uint32_t x, uint32_t y) { return uint8_t(Luminance(src.GetPixelColor(x, y, false)) >= 128); });
  }
  // Anything else is left for the encoder to refuse.
}

// --- frame selection -----------------------------------------------------------------

namespace {

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// The leading decimal number of a text: white space and a sign may come first; no digits
// read as 0; values beyond 32 bits saturate.
int64_t LeadingNumber(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = std::min<int64_t>(v * 10 + (s[i] - '0'), INT64_C(1) << 32);
  return negative ? -v : v;
}

}  // namespace

bool ParseFrameSelection(FrameChoice choice, const std::string& rangeText, const std::string& listText,
                         int32_t frameCount, FrameSelection& selection) {
  selection.clear();
  switch (choice) {
    case FrameChoice::AllFrames:
      selection.push_back(-1);
      return true;
    case FrameChoice::Range: {
      const std::string text = Trim(rangeText);
      const size_t dash = text.find('-');
      if (dash == std::string::npos) return false;
      const int64_t first = LeadingNumber(text.substr(0, dash));
      const int64_t last = LeadingNumber(text.substr(dash + 1));
      for (int64_t v = std::max<int64_t>(first, 1); v <= last && v <= frameCount; ++v)
        selection.push_back(int32_t(v - 1));
      return true;
    }
    case FrameChoice::List: {
      std::string text = Trim(listText);
      if (text.find(',') == std::string::npos) return false;
      text += ',';
      size_t start = 0;
      for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
        const int64_t n = LeadingNumber(text.substr(start, comma - start));
        if (n >= 1 && n <= frameCount &&
            std::find(selection.begin(), selection.end(), int32_t(n - 1)) == selection.end())
          selection.push_back(int32_t(n - 1));
      }
      return true;
    }
  }
  return false;
}

// --- resizing ------------------------------------------------------------------------

ResizePlan PlanResize(const RunSettings& s, uint32_t srcWidth, uint32_t srcHeight) {
  ResizePlan plan;
  const double w = srcWidth, h = srcHeight;
  const int W = s.width, H = s.height;
  if (s.useBackColor) {
    // Exactly W x H: a larger image is fitted inside, then centred on the colour.
    if (W < 1 || H < 1) {
      plan.skip = SkipReason::SizeBelowOne;
      return plan;
    }
    if (w > W || h > H) {
      const double scale = h * (double(W) / H) > w ? H / h : W / w;
      plan.resample = true;
      // A very thin image would truncate to zero; one pixel keeps the output exact.
      plan.width = std::max(1L, long(w * scale));
      plan.height = std::max(1L, long(h * scale));
    }
    plan.expand = true;
    return plan;
  }
  // Aspect kept, never enlarged.
  long nw, nh;
  if (s.keepByWidth) {
    nw = W;
    nh = long(double(W) / w * h);
  } else {
    nh = H;
    nw = long(double(H) / h * w);
  }
  if (nw < long(w) && nh < long(h)) {
    plan.resample = true;
    plan.width = nw;
    plan.height = nh;
  }
  return plan;
}

namespace {

// Loads one file of a conversion run. A resizing run that shrinks a picture a lot asks the
// decoder for no more than twice the target size (JPEG then decodes at a reduced DCT scale,
// several times faster, and looks the same after the resample). The plan is always made
// from the file's full size, so the output sizes never depend on the path taken.
bool LoadFile(const RunSettings& s, const std::string& path, int frame, CKitImage& image, ResizePlan& plan) {
  const int type = ImageTypeFromPath(path);
  std::vector<uint8_t> data;
  kit::Status st = kit::ReadWholeFile(path, data, kit::MaxFileBytes(image.GetMaxPixelBytes()));
  if (!st.ok()) {
    image.SetLastStatus(std::move(st));
    return false;
  }
  kit::ReadRequest request;
  request.frame = frame;
  request.maxPixelBytes = image.GetMaxPixelBytes();
  bool planned = false;
  kit::ImageInfo info;
  if (s.kind == RunKind::Resize && s.fastJpegShrink && !s.stamp && kit::ProbeData(data, type, info).ok()) {
    plan = PlanResize(s, info.width, info.height);
    planned = true;
    if (plan.skip == SkipReason::None && plan.resample && plan.width > 0 && plan.height > 0 &&
        uint64_t(info.width) >= 4 * uint64_t(plan.width) && uint64_t(info.height) >= 4 * uint64_t(plan.height)) {
      request.minWidth = uint32_t(plan.width * 2);
      request.minHeight = uint32_t(plan.height * 2);
    }
  }
  if (!image.Decode(data, type, request)) return false;
  // Without a hint the decoded size is the full size; a frame other than the first may
  // differ from the header's (ICO entries), so the plan follows the picture.
  if (s.kind == RunKind::Resize && (!planned || request.minWidth == 0))
    plan = PlanResize(s, image.GetWidth(), image.GetHeight());
  return true;
}

}  // namespace

// --- the engine ----------------------------------------------------------------------

struct ConversionEngine::Run {
  RunSettings settings;
  std::vector<std::string> paths;  // conversion: the list
  std::string source;              // extraction: the file
  FrameSelection frames;           // extraction: frame per position
  size_t count = 0;
  std::atomic<size_t> next{0};

  std::mutex m;
  std::condition_variable cv;
  // Plain runs number only the images that loaded, in list order: each load outcome is
  // recorded, and numbers are handed out along the list as far as outcomes are known.
  std::vector<int8_t> loaded;  // -1 not yet known, 0 failed, 1 loaded
  std::vector<int> numbers;
  size_t numbered = 0;
  int lastNumber = 0;
  // Writes to one output path happen in list order, so the last file of the list wins as
  // in a single-worker run.
  struct PathSlot {
    long long last = -1;  // highest position written
    bool busy = false;
  };
  std::map<std::string, PathSlot> outputs;
  int progress = 0;  // moved only under the engine's observer lock
  RunSummary summary;
  // Extraction reads its source once and keeps one reader for the run. Frames are read
  // through it one at a time in selection order (readTurn is the position whose turn it
  // is), so a selection in increasing order continues from the frame read last instead of
  // decoding from the start for every frame; encoding and writing stay parallel.
  std::vector<uint8_t> sourceData;
  std::unique_ptr<kit::ImageReader> reader;
  const kit::Codec* codec = nullptr;
  std::mutex readMutex;
  std::condition_variable readCv;
  size_t readTurn = 0;
};

ConversionEngine::~ConversionEngine() {
  StopRun();
  {
    std::lock_guard lock(pauseMutex_);
    pauseSignalled_ = true;
  }
  pauseCv_.notify_all();
  Wait();
}

void ConversionEngine::Wait() {
  if (thread_.joinable()) thread_.join();
}

bool ConversionEngine::Notify(const std::function<void(RunObserver&)>& call) {
  std::lock_guard lock(observerMutex_);
  if (observer_) call(*observer_);
  return observer_ != nullptr;
}

bool ConversionEngine::StartRun(const RunSettings& settings, std::vector<std::string> paths,
                                RunObserver* observer) {
  if (active_.load() || !settings.outputPath) return false;
  Wait();  // the previous worker has ended; release its thread
  auto run = std::make_shared<Run>();
  run->settings = settings;
  if (run->settings.kind == RunKind::Extract) run->settings.kind = RunKind::Plain;
  run->paths = std::move(paths);
  run->count = run->paths.size();
  observer_ = observer;
  running_ = true;
  active_ = true;
  thread_ = std::thread(&ConversionEngine::Coordinator, this, run);
  return true;
}

bool ConversionEngine::StartExtract(const RunSettings& settings, std::string source, FrameSelection frames,
                                    RunObserver* observer) {
  if (active_.load() || !settings.outputPath) return false;
  Wait();
  auto run = std::make_shared<Run>();
  run->settings = settings;
  run->settings.kind = RunKind::Extract;
  run->source = std::move(source);
  run->frames = std::move(frames);
  observer_ = observer;
  running_ = true;
  active_ = true;
  thread_ = std::thread(&ConversionEngine::Coordinator, this, run);
  return true;
}

void ConversionEngine::StopRun() {
  if (!running_.load()) return;
  // The caption changes at once; the workers end after the files in hand.
  Notify([](RunObserver& o) { o.SetRunButtonCaption("Convert!"); });
  running_ = false;
}

bool ConversionEngine::ConfirmStopOnClose(const std::function<bool()>& askStop) {
  if (!running_.load() || !active_.load()) return true;
  {
    std::lock_guard lock(pauseMutex_);
    pauseSignalled_ = false;
  }
  pauseRequested_ = true;
  const bool stop = askStop();
  {
    std::lock_guard lock(pauseMutex_);
    pauseSignalled_ = true;
  }
  pauseRequested_ = false;
  pauseCv_.notify_all();
  if (stop) running_ = false;
  return stop;
}

void ConversionEngine::WaitWhilePaused() {
  if (!pauseRequested_.load()) return;
  std::unique_lock lock(pauseMutex_);
  pauseCv_.wait(lock, [&] { return pauseSignalled_; });
}

void ConversionEngine::Coordinator(std::shared_ptr<Run> runPtr) {
  Run& run = *runPtr;
  const bool extract = run.settings.kind == RunKind::Extract;
  {
    std::lock_guard lock(pauseMutex_);
    pauseSignalled_ = false;  // the pause event starts non-signalled
  }
  if (extract) {
    // A source that cannot be opened here is left to each frame's own load, which then
    // fails with the load's message.
    if (kit::ReadWholeFile(run.source, run.sourceData, kit::MaxFileBytes(0)).ok()) {
      kit::ReadRequest request;
      request.maxPixelBytes = CKitImage().GetMaxPixelBytes();
      if (!kit::OpenImage(run.sourceData, ImageTypeFromPath(run.source), request, run.reader, &run.codec).ok())
        run.reader.reset();
    }
    const bool all = run.frames.size() == 1 && run.frames[0] == -1;
    if (all) {
      // Header facts count the frames; nothing is decoded for that.
      const int frames = run.reader ? run.reader->Info().frames : 0;
      run.frames.clear();
      for (int f = 0; f < frames; ++f) run.frames.push_back(f);
    }
    run.count = run.frames.size();
  }
  run.loaded.assign(run.count, -1);
  run.numbers.assign(run.count, 0);

  const int upper = int(std::min<size_t>(run.count, INT_MAX));
  Notify([&](RunObserver& o) {
    o.ShowProgress(true);
    o.SetProgressRange(0, upper);
    o.SetRunButtonCaption("Stop!");
  });

  unsigned jobs = run.settings.jobs ? run.settings.jobs : std::max(1u, std::thread::hardware_concurrency());
  jobs = unsigned(std::min<size_t>(jobs, std::max<size_t>(run.count, 1)));
  std::vector<std::thread> helpers;
  for (unsigned j = 1; j < jobs; ++j) helpers.emplace_back([this, &run] { Worker(run); });
  Worker(run);
  for (std::thread& t : helpers) t.join();

  run.summary.stopped = run.next.load() < run.count;
  Notify([&](RunObserver& o) {
    o.SetRunButtonCaption(extract ? "Extract!" : "Convert!");
    o.ShowProgress(false);
  });
  running_ = false;
  {
    std::lock_guard lock(pauseMutex_);
    pauseSignalled_ = true;
  }
  Notify([&](RunObserver& o) { o.RunEnded(run.summary); });
  active_ = false;
}

void ConversionEngine::Worker(Run& run) {
  for (;;) {
    WaitWhilePaused();
    if (!running_.load()) return;
    const size_t position = run.next.fetch_add(1);
    if (position >= run.count) {
      run.next.store(run.count);
      return;
    }
    ProcessItem(run, position);
  }
}

bool ConversionEngine::ReadFrameInTurn(Run& run, size_t position, int frame, CKitImage& image) {
  if (!run.reader) return false;
  CKitImage read;
  read.SetFrame(frame);
  bool ok = false;
  {
    std::unique_lock lock(run.readMutex);
    run.readCv.wait(lock, [&] { return run.readTurn == position; });
    ok = run.reader->ReadFrame(frame, read).ok() && read.IsValid();
    ++run.readTurn;
  }
  run.readCv.notify_all();
  if (!ok) return false;
  // The attributes a load gives the image it decodes.
  read.SetType(run.codec->type);
  read.SetFrame(frame);
  read.SetLastStatus({});
  image.Transfer(read);
  return true;
}

void ConversionEngine::ProcessItem(Run& run, size_t position) {
  const RunSettings& s = run.settings;
  const bool extract = s.kind == RunKind::Extract;
  FileResult result;
  result.position = position;
  std::string status;
  CKitImage image;
  if (extract) {
    result.source = run.source;
    result.frame = run.frames[position];
    char text[32];
    std::snprintf(text, sizeof text, "Frame %d", result.frame + 1);
    status = text;
  } else {
    result.source = run.paths[position];
    status = result.source;
  }
  const int frame = extract ? result.frame : s.frame;
  Notify([&](RunObserver& o) { o.SetStatusText(status); });

  ResizePlan plan;
  bool loaded = extract && ReadFrameInTurn(run, position, frame, image);
  // A frame the run's reader cannot give goes through a load of its own, so that a failure
  // says exactly what loading that frame says.
  if (!loaded) loaded = LoadFile(s, result.source, frame, image, plan);
  if (!loaded) {
    result.reason = SkipReason::NotDecodable;
    result.message = image.GetLastError();
    result.code = image.GetLastStatus().code;
  }

  // The number this item saves under.
  int number = int(position) + 1;
  if (s.kind == RunKind::Plain) {
    std::unique_lock lock(run.m);
    run.loaded[position] = loaded ? 1 : 0;
    while (run.numbered < run.count && run.loaded[run.numbered] >= 0) {
      if (run.loaded[run.numbered]) run.numbers[run.numbered] = ++run.lastNumber;
      ++run.numbered;
    }
    run.cv.notify_all();
    run.cv.wait(lock, [&] { return run.numbered > position; });
    number = run.numbers[position];
  }

  if (loaded) {
    if (s.stamp && !extract) s.stamp(image);
    // The target's depth rule before any resizing.
    if (s.targetType == kTypeJpeg || s.targetType == kTypeGif) PrepareForTarget(image, s.targetType);
    if (s.kind == RunKind::Resize) {
      if (plan.skip != SkipReason::None) {
        result.reason = plan.skip;
      } else {
        bool ok = !plan.resample || image.Resample(plan.width, plan.height, 2);
        if (ok && plan.expand) ok = image.Expand(s.width, s.height, RGBQuadFromColorRef(s.backColor));
        if (!ok) result.reason = SkipReason::ResampleFailed;
      }
    }
  }

  if (loaded && result.reason == SkipReason::None) {
    PrepareForTarget(image, s.targetType);
    if (s.quality > 0) image.SetJpegQuality(s.quality);
    if (s.compression > 0) image.SetCodecOption(s.compression);
    result.output = s.outputPath(extract ? status : result.source, number);
    // Writes to one path go in list order.
    bool write = true;
    {
      std::unique_lock lock(run.m);
      Run::PathSlot& slot = run.outputs[result.output];
      run.cv.wait(lock, [&] { return !slot.busy; });
      if (slot.last > (long long)position) write = false;  // a later file already wrote it
      else slot.busy = true;
    }
    bool saved = true;
    if (write) {
      saved = image.Save(result.output, s.targetType);
      std::lock_guard lock(run.m);
      Run::PathSlot& slot = run.outputs[result.output];
      slot.busy = false;
      if (saved) slot.last = (long long)position;
      run.cv.notify_all();
    }
    if (saved) {
      result.outcome = FileOutcome::Written;
    } else {
      result.outcome = FileOutcome::Refused;
      result.message = image.GetLastError();
      result.code = image.GetLastStatus().code;
    }
  }

  {
    std::lock_guard lock(run.m);
    if (result.outcome == FileOutcome::Written) ++run.summary.written;
    else if (result.outcome == FileOutcome::Refused) ++run.summary.refused;
    else ++run.summary.skipped;
  }
  // Plain runs count only the images that loaded. The count moves under the observer's
  // lock so that positions reach the front end in increasing order.
  const bool counts = s.kind != RunKind::Plain || loaded;
  Notify([&](RunObserver& o) {
    if (counts) o.SetProgressPos(++run.progress);
    o.FileDone(result);
  });
}

}  // namespace conversion
