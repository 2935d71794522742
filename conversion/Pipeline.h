// The steps one file goes through in a conversion run, as plain functions: load (with the
// run's hints), flatten transparency the target cannot keep, fit the image to the target's
// layouts, resize, encode and write. The engine (ConversionRun.h) schedules them over the
// list; the dialogs, the thumbnail loader and the tests call them directly, without threads.
// No function here keeps state; each works on the image it is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/ConversionSettings.h"
#include "conversion/CarriedMetadata.h"
#include "formats/OutputNaming.h"
#include "kit/ByteSink.h"
#include "kit/KitImage.h"
#include "kit/Status.h"

namespace conversion {

// Thumbnail runs write each file's MakeThumbnail picture (Thumbnail.h) instead of the image.
enum class RunKind { Plain, Resize, Extract, Thumbnail };

// Why a file was not written although nothing refused it.
// Taken: the output's name was taken when the file was to be written (WhenTaken::Skip).
enum class SkipReason { None, NotDecodable, ResampleFailed, SizeBelowOne, Stopped, Taken };

// What the final write of a file does when a file already holds its name at that moment:
// one that appeared after the names were planned (another program, another run into the
// same folder) is seen only then. Replace writes over it (a file that is not a regular
// file or a link is never replaced); Skip keeps it and skips the file (SkipReason::Taken);
// Rename gives the output the next free numbered name (NumberedName of BatchPlan.h).
enum class WhenTaken { Replace, Skip, Rename };

const char* SkipReasonText(SkipReason reason);

// What a watermark hook is told of the picture it stamps.
struct StampContext {
  std::string_view source;   // the source file
  long long number = 0;      // the file's number in the list (1 for the first; 0: none given)
  const kit::ImageMetadata* metadata = nullptr;  // the source's EXIF, XMP and ICC (may be null)
  uint32_t outputWidth = 0, outputHeight = 0;    // the size the output is written at
};
using StampHook = std::function<void(CKitImage&, const StampContext&)>;

// The settings a run uses, copied at StartRun.
struct RunSettings {
  RunKind kind = RunKind::Plain;
  int targetType = kTypeBmp;
  // Resize (RunKind::Resize only); for RunKind::Thumbnail the box and its canvas colour.
  int width = 0, height = 0;
  bool useBackColor = false;
  uint32_t backColor = 0;   // 0x00BBGGRR; also what transparency is flattened onto
  bool keepByWidth = true;
  // The size rule (width and height are its box; LongEdge uses width) and its percent.
  ResizeRule resizeRule = ResizeRule::KeepSide;
  int percent = 100;
  // The run's plan of outputs: the name of each list position decided before the run (a
  // batch plan), and for the positions it leaves out (all of them when it is empty, and
  // every frame of an extraction) the naming rule, MakeOutputPath(naming, source, number),
  // with the number the run gives the file (plain runs count the images that load).
  std::vector<std::string> plannedOutputs;
  NamingRecord naming;
  // A run of several outputs (ConversionEngine::StartRun with several settings): the list
  // positions this output is made for (its own batch plan settled the others); empty: all.
  std::vector<bool> madeAt;
  WhenTaken whenTaken = WhenTaken::Replace;
  // Rename: each list position's planned output before numbering and the number it has
  // (0: none); a name taken at the write gives way to the numbers after it. Positions
  // without an entry number from their planned output.
  struct NumberedOutput {
    std::string unnumbered;
    int number = 0;
  };
  std::vector<NumberedOutput> renameFrom;
  // Each written file gets its source's modification time.
  bool keepDates = false;
  // An open list's front end never lists a file that could be an output of the run (a
  // watched folder apart from the output folder): an output whose name a file already
  // holds is written at once instead of waiting for the end of the list.
  bool outputsNeverListed = false;
  // Watermark hooks (not for extraction): stamp right after a successful load, on the
  // picture at its full size; stampResized after the resize, on the picture at the
  // output's size (the layers sized relative to the output). Each is given a canvas
  // without transparency. Called on the run's worker threads, several at once when
  // jobs > 1, each on its image.
  StampHook stamp;
  StampHook stampResized;
  // Worker threads; 0 means one per core. One job behaves exactly as a single worker.
  unsigned jobs = 1;
  // Quality handed to the encoder (the target format's); 0 keeps the kit's default.
  int quality = 0;
  // JPEG chroma subsampling (EncodeOptions::subsampling): 444, 422 or 420; 0: 420.
  int subsampling = 0;
  // Pictures reduced to an octree palette (GIF) are dithered (Floyd-Steinberg).
  bool dither = false;
  // The encoder's speed against size (EncodeOptions::effort); -1 keeps its default.
  int effort = -1;
  // TIFF compression tag handed to the images before saving (their codec option); 0 keeps
  // the one they have, which the kit's default replaces where it does not suit.
  uint32_t compression = 0;
  // The lossless mode of targets that have one (EncodeOptions::lossless).
  bool lossless = false;
  // A size budget per output of a lossy target (SizeBudgetApplies): each picture is written
  // at the highest quality up to the run's whose file fits, found by bisection on the
  // quality, re-encoding the fitted picture without decoding it again. One that does not
  // fit even at quality 1 is written at it, with a warning. Files whose frames are kept are
  // written at the run's quality, with a warning. 0: no budget.
  uint64_t maxBytes = 0;
  // What of the source's EXIF, XMP and ICC profile the written files carry.
  MetadataPolicy metadata = MetadataPolicy::Keep;
  // Pictures are loaded as stored, not turned upright, and their EXIF orientation is kept.
  bool keepOrientation = false;
  // Frame or page loaded from each multi-frame file of a conversion run (single images
  // convert as they are; extraction chooses its own frames).
  int frame = 0;
  // The user chose that frame. Otherwise a file of several frames written as one picture
  // is reported with the warning "1 of N frames kept".
  bool frameChosen = false;
  // Animations and multi-page files become stills of their first frame on purpose: no
  // file keeps its frames and none is warned of the frames left out.
  bool firstFrame = false;
  // Resizing runs decode JPEG files at a reduced scale when they shrink them at least
  // three times (never with a watermark layer of a fixed size, which is drawn at full size).
  bool fastJpegShrink = true;
};

// What a resizing run does with an image of a given size: skip it, resample it to
// width x height, and (with the background colour) expand it to the settings' size.
// Without a background colour the settings' resizeRule sizes the picture; no rule
// enlarges one (a picture already within the size is written at its size). With the
// background colour every output is exactly W x H, the picture fitted inside. Planned
// sides are the nearest whole pixel.
struct ResizePlan {
  SkipReason skip = SkipReason::None;
  bool resample = false;
  long width = 0, height = 0;
  bool expand = false;
};
ResizePlan PlanResize(const RunSettings& settings, uint32_t srcWidth, uint32_t srcHeight);

// Loads frame `frame` of one file for a run (the type from its name, else detected).
// Resizing runs that shrink a picture at least three times ask the decoder for no more
// than one and a half times the target size; `plan` is made from the file's full size
// either way. A
// frame above 0 of a single image loads the image itself. The picture is turned upright
// unless the settings keep the orientation; the plan is made on the size as loaded. The
// image's cancel flag (and `cancel`) abandons the decode. With `metadata` the file's EXIF,
// XMP and ICC blocks are read too. False with the image's last status set on failure.
bool LoadForRun(const RunSettings& settings, const std::string& path, int frame, CKitImage& image, ResizePlan& plan,
                const std::atomic<bool>* cancel = nullptr, kit::ImageMetadata* metadata = nullptr);

// The colour transparency is flattened onto: the background colour when one is set,
// else white.
RGBQuad FlattenColour(const RunSettings& settings);

// Flattens the transparency the target cannot store (an alpha plane without an alpha
// layout; a transparent index or colour without a transparency layout) onto background.
// GIF keeps its transparency as a transparent index. False only when flattening failed.
bool FlattenForTarget(CKitImage& image, int targetType, RGBQuad background);

// Makes an image storable by the target just before the save, from the layouts the
// target's codec row declares: more index bits or true colour for palette images the
// target cannot take at their depth, an octree palette, grey levels or black and white
// for images with more colours than it takes. Images the target still cannot take are
// left for the encoder to refuse. With dither an octree palette is applied with
// Floyd-Steinberg dithering. False, with the image as it was and its last status set, when
// an operation failed (out of memory budget, cancelled).
bool PrepareForTarget(CKitImage& image, int targetType, bool dither = false);

// Reduces an image above 8 bits to 8 bits: through a palette of exactly its colours when
// it has no more than 256, else through an octree palette of 256 colours (dithered, with
// dither).
bool ReduceToPalette(CKitImage& image, bool dither = false);

// The resize step of a resizing run: resample and expand by the plan. Returns the reason
// when the file is to be skipped (plan.skip, or ResampleFailed).
SkipReason ResizeForRun(const RunSettings& settings, const ResizePlan& plan, CKitImage& image);

// Encodes the image for the target with the run's quality, effort and lossless switch, and
// the metadata blocks given (already fitted: MetadataForTarget). False with the image's
// last status set when the encoder refuses.
bool EncodeForRun(const RunSettings& settings, CKitImage& image, std::vector<uint8_t>& bytes,
                  const kit::ImageMetadata* metadata = nullptr);
// The same into a sink (the output file being written). With consume the picture is freed
// as soon as the encoder's library holds its own copy of it (WebP, AVIF, HEIC, JPEG XL),
// so the two are never held together; the image may then be empty after the call.
bool EncodeForRun(const RunSettings& settings, CKitImage& image, kit::ByteSink& out,
                  const kit::ImageMetadata* metadata = nullptr, bool consume = false);

// What one file's conversion made: the encoded output, or why there is none.
struct ConvertedFile {
  bool loaded = false;  // the picture loaded (plain runs number only those)
  // Not written although nothing refused it: not loaded, stopped, size rules.
  SkipReason reason = SkipReason::None;
  // A step or the encoder refused the picture; status says why.
  bool refused = false;
  kit::Status status;    // the load's error (NotDecodable, ResampleFailed) or the refusal
  std::string warning;   // the source decoded only in part: what the decoder said
  std::vector<uint8_t> bytes;  // the output, when neither skipped nor refused (and no sink was given)
  bool encoded = false;        // the output was made, into bytes or the sink
};

// Where a job's picture comes from when the caller already holds it open (extraction reads
// every frame through one reader): fills image and the source's metadata, or returns
// false, and the job then loads the file itself so that its error is the load's.
using PictureSource = std::function<bool(CKitImage& image, kit::ImageMetadata& metadata)>;

// Whether a conversion run writes every frame of a file with several (KeepsFrames of the
// file's codec row and frame count): a Plain or Resize run whose user neither chose a frame
// nor asked for stills, into a target whose codec writes frames, from a source whose codec
// lists frames (animations, pages; not an icon's entries) with more than one.
bool KeepsFrames(const RunSettings& settings);
bool KeepsFrames(const RunSettings& settings, const kit::Codec& source, int frames);

// One file through every step, in order, with no threads and no state: open the file once
// (facts, the resize plan and the decoder's size hint, the frame, the metadata; a
// thumbnail run makes the MakeThumbnail picture instead), match the colours to the target,
// stamp the watermark (on a flattened canvas, not for extraction), the target's depth rule
// for JPEG and GIF, resize (Resize runs), stamp the watermark's relative layers, fit to the
// target's layouts, fit the metadata, and
// encode. cancel abandons the work between bands of rows. The output is encoded into the
// sink `into` when one is given (a failed write refuses the file with the sink's status),
// else into the result's bytes.
// A file whose frames the run keeps (KeepsFrames) goes through the same steps frame by
// frame, each read through the one reader as the one before it is handed to the target's
// frame writer, with its delay and the file's loop count; only one frame is decoded at a
// time. Frames of an animation take the first output frame's size (a page of another
// size is fitted onto that canvas) except where the writer keeps each page's own size
// (TIFF). A frame that cannot be read for damaged data ends the file there: the frames
// before it are written and the warning says how many were kept and why.

// number is the file's number in the list, for the watermark's {n}.
ConvertedFile ConvertFile(const RunSettings& settings, const std::string& source, int frame,
                          const std::atomic<bool>* cancel, const PictureSource& preloaded = {},
                          kit::ByteSink* into = nullptr, long long number = 0);

// --- several outputs of one read ------------------------------------------------------
// A run of several outputs (one per preset) reads and decodes each file once and makes
// every output from that picture, each on a copy of its own, so a job holds the decoded
// picture and one working copy at a time.

// A file's picture as read once for several outputs.
struct SharedPicture {
  bool loaded = false;
  CKitImage image;  // the picture as decoded (reduced where SharedSizeHint allowed it); its status on failure
  kit::ImageMetadata metadata;
  uint32_t width = 0, height = 0;  // the full size, which every output plans its resize from
  bool framesListed = false;       // the file has several frames or pages (kFramesListed)
};

// Reads frame `frame` of a file once for every output: at the largest size any of them
// needs, so reduced (a JPEG decoded at a smaller scale) only when every output is a
// resizing run that shrinks the picture at least three times and none is stamped; deep
// where any target writes deep samples; upright unless the first output keeps the
// orientation; with the file's EXIF, XMP and ICC blocks. False with the image's status set.
bool LoadShared(const std::vector<const RunSettings*>& outputs, const std::string& path, int frame,
                const std::atomic<bool>* cancel, SharedPicture& picture);

// One output of a shared picture: ConvertFile's steps after the load (its own fit, resize,
// stamp, quality and format) on a copy of the picture, or with take on the picture itself,
// which is then gone (the last output of a file). A picture that did not load gives its
// failure. A file whose frames this output keeps (KeepsFrames) goes through ConvertFile,
// reading its frames itself.
ConvertedFile ConvertShared(const RunSettings& settings, SharedPicture& picture, const std::string& source, int frame,
                            const std::atomic<bool>* cancel, kit::ByteSink* into = nullptr, bool take = false,
                            long long number = 0);

// Whether a size budget can apply to a target: one whose encoder takes a quality and is
// lossy as asked (not --lossless; TIFF only with JPEG compression, asked or by default).
bool SizeBudgetApplies(int targetType, uint32_t compression, bool lossless);

// Gives `to` the modification time of `from` (to the nanosecond where the file system
// keeps it). False when either file's time cannot be read or set.
bool CopyModificationTime(const std::string& from, const std::string& to);

}  // namespace conversion
