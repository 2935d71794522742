// ConversionSettings: everything a conversion run needs besides its list of files, and
// its persistence in the profile section "Conversion Options".
//
// The Convert dialog holds one record: it starts from the start values below, is filled
// by LoadSettings when the dialog opens and written by SaveSettings at Convert!. Values
// are not validated when read; every front end checks a record with ValidateSettings
// (RunSetup.h) before a run.
#pragma once

#include <cstdint>
#include <string>

#include "conversion/BatchPlan.h"
#include "conversion/CarriedMetadata.h"
#include "formats/ImageFormats.h"
#include "formats/OutputNaming.h"

class Profile;

enum class ConvertDlgMode : int {
  Convert = 0,
  ExtractFrames = 1,
  ConvertWithWatermark = 2,
};

inline constexpr const char* kConversionSection = "Conversion Options";

// How a resizing run sizes each picture. None of the rules enlarges a picture.
enum class ResizeRule : int {
  KeepSide = 0,  // the width (or the height, by keepByWidth) becomes W (H), aspect kept
  Fit = 1,       // inside a W x H box: both sides within it, aspect kept
  Percent = 2,   // both sides scaled to `percent` percent
  LongEdge = 3,  // the longer side becomes W, aspect kept
};

// The output folder a new dialog starts with: the home folder followed by "/ConvImages".
std::string DefaultOutputDirectory();

struct ConversionSettings {
  int formatIndex = 0;         // row of kTargetFormats
  bool resize = false;
  int width = 120;
  int height = 120;
  std::string directory = DefaultOutputDirectory();
  uint32_t backColor = 0;      // colour word 0x00BBGGRR
  bool useBackColor = false;
  bool keepByWidth = false;    // the load's default for "By Width" is 1
  bool keepByHeight = false;
  NamingMode namingMode = NamingMode::OriginalTitle;
  std::string prefix = "NewImage";
  int digits = 4;
  // Pattern naming's pattern (tokens of formats/Tokens.h, "/" between sub-folders).
  std::string pattern = "{date:%Y}/{date:%m}/{title}";
  ResizeRule resizeRule = ResizeRule::KeepSide;
  int percent = 100;           // ResizeRule::Percent, 1..100
  std::string extension;       // the target row's extension, set when a run starts
  ConvertDlgMode mode = ConvertDlgMode::Convert;
  std::string sourcePath;      // the file whose frames are extracted (ExtractFrames)
  // The Options... dialog's choices.
  int quality = 0;             // JPEG quality 1..100; 0: the format's default
  // The other formats' qualities, in kFormatQualities' order after JPEG; 0: the default.
  int formatQualities[5] = {};
  int subsampling = 0;         // JPEG chroma: 444, 422 or 420; 0: 420
  bool dither = false;         // Floyd-Steinberg where colours are reduced (GIF)
  bool lossless = false;       // lossless mode where the target has one
  uint32_t tiffCompression = 0;  // kTiffLzw, kTiffDeflate, kTiffNone; 0: by depth
  conversion::MetadataPolicy metadata = conversion::MetadataPolicy::Keep;
  bool firstFrame = false;     // animations and multi-page files written as stills
  // A size budget per output of a lossy target (RunSettings::maxBytes); 0: none.
  uint64_t maxBytes = 0;
  // The batch's choices: a name already taken, the sources' modification times, and the
  // folder tree of the folders the files were added from.
  conversion::OnExists onExists = conversion::OnExists::Overwrite;
  bool keepDates = false;
  bool keepTree = false;
};

// The formats with a quality of their own, its key in the section and its default. One
// quality number means a different picture in each (HEIC's 90 is three to four times the
// bytes of JPEG's 90): each default gives files no larger than 0.8 of the default JPEG's
// at a PSNR within 1 dB of it, on generated and on camera photos (docs/benchmarks.md,
// bench/quality.sh). JPEG's is "Quality", the key
// older settings already have; JPEG inside TIFF starts from JPEG's 90.
struct FormatQuality {
  ImageType type;
  const char* key;
  int byDefault;
};
inline constexpr FormatQuality kFormatQualities[] = {
    {kTypeJpeg, "Quality", 90},      {kTypeTiff, "Quality TIFF", 90}, {kTypeWebp, "Quality WebP", 87},
    {kTypeAvif, "Quality AVIF", 70}, {kTypeHeic, "Quality HEIC", 50}, {kTypeJxl, "Quality JPEG XL", 88},
};

// The quality stored for the target type (0: its default; 0 too for a type without one),
// the one a run uses (stored, else the default; 0 for a type without one), and the store.
int StoredQuality(const ConversionSettings& settings, int type);
int QualityFor(const ConversionSettings& settings, int type);
void SetQuality(ConversionSettings& settings, int type, int quality);
// Every format's quality at once, as --quality sets it.
void SetEveryQuality(ConversionSettings& settings, int quality);

// The TIFF compressions the Options... dialog offers (TIFF compression tags).
inline constexpr uint32_t kTiffNone = 1;
inline constexpr uint32_t kTiffLzw = 5;
inline constexpr uint32_t kTiffDeflate = 8;

// The target row a format index names; an index outside the table names row 0, so a
// stored value from elsewhere never indexes past the table.
const TargetFormat& TargetFormatAt(int formatIndex);

// Reads the section into the record. Absent keys take their defaults: "Format" 0,
// "Is Thumb" 0, "Width" and "Height" 120, "Back Color" 0, "File Name Option" 0,
// "Is back color" 0, "By Width" 1, "By Height" 0; "Directory", "Prefix" and "Number" keep
// the record's current value. "File Name Option" 3 is pattern naming, with the pattern in
// "Pattern" (absent: the record's); any other than 0, 1 and 3 reads as sequence naming; a "Format" outside the table reads as 0. The Options... dialog's keys: the
// qualities of kFormatQualities (outside 1..100 reads as 0, the default), "Lossless" 0,
// "TIFF Compression" (0, 1, 5 or 8; any other reads as 0, by depth), "Metadata" (0 keep,
// 1 no GPS, 2 strip; any other reads as 0), "First Frame" 0, "JPEG Subsampling" (444, 422
// or 420; any other reads as 0, 420), "Dither" 0. The size rule: "Resize Rule" (0..3 in
// ResizeRule's order; any other reads as 0) and "Percent" (clamped to 1..100, absent: the
// record's). The batch's: "On Exists" (0 overwrite, 1 skip, 2 rename; the words
// "overwrite", "skip" and "rename", as a preset stores them, read too; anything else reads
// as overwrite), "Keep Dates" 0, "Keep Tree" 0. "Max Bytes": the size budget in bytes (0:
// none; a negative value reads as 0).
// `section` is another section with the same keys (a preset's).
void LoadSettings(ConversionSettings& settings, const Profile& profile, const char* section = kConversionSection);

// Writes the thirty keys of the section (booleans as 0 or 1); the result of the store's
// flush.
bool SaveSettings(const ConversionSettings& settings, Profile& profile, const char* section = kConversionSection);

// The naming part of the record, and output paths named by it.
NamingRecord NamingOf(const ConversionSettings& settings);
std::string MakeOutputPath(const PathStyle& style, const ConversionSettings& settings, std::string_view source,
                           long long number);
std::string MakeOutputPath(const ConversionSettings& settings, std::string_view source, long long number);

// Readies the record for frame extraction from source: mode ExtractFrames, sequence
// naming with the prefix "<title>_frame_" (data: a "%" in the title stays a "%").
void PrepareFrameExtraction(ConversionSettings& settings, const std::string& source);
