// Image type ids, the target-format table, the open-dialog filter, type detection from
// file names and the facts of one image file. Plain logic over strings, except the file
// read and header probe of ReadImageFileInfo.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/ImageType.h"
#include "kit/codecs/Codec.h"

namespace kit {
struct FileStatus;
struct ImageInfo;
}

struct TargetFormat {
  ImageType type;
  std::string_view label;
  std::string_view extension;  // dot included
};

// The formats a run can write, in the order the Convert dialog lists them; the index is
// what the profile stores as "Format". Rows are only ever added at the end, so a stored
// index keeps its meaning.
inline constexpr std::array<TargetFormat, 16> kTargetFormats{{
    {kTypeBmp, "Windows Bitmap (*.bmp)", ".bmp"},
    {kTypeJpeg, "JEPG Image (*.jpg,*.jpeg)", ".jpg"},
    {kTypeGif, "Graphics Interchange Format(*.gif)", ".gif"},
    {kTypePng, "Portable NetWork Graphics(*.png)", ".png"},
    {kTypeTiff, "Tag Image File Format(*.tif,*.tiff)", ".tif"},
    {kTypeTga, "Targa Files(*.tga)", ".tga"},
    {kTypePcx, "ZSoft Publisher's Paintbrush(*.pcx)", ".pcx"},
    {kTypeWbmp, "Wireless Bitmap(*.wbmp)", ".wbmp"},
    {kTypeWmf, "Windows (Enhanced)Metafile Format(*.wmf,*.emf)", ".wmf"},
    {kTypeRas, "RAS File(*.ras)", ".ras"},
    {kTypePnm, "PNM File(*.pnm)", ".pnm"},
    {kTypePgx, "PGX File(*.pgx)", ".pgx"},
    {kTypeWebp, "WebP Image(*.webp)", ".webp"},
    {kTypeAvif, "AVIF Image(*.avif)", ".avif"},
    {kTypeHeic, "HEIC Image(*.heic,*.heif)", ".heic"},
    {kTypeJxl, "JPEG XL Image(*.jxl)", ".jxl"},
}};

// The type id the extension of a path names (the text after the path's last dot, compared
// without regard to ASCII case), or -1.
int ImageTypeFromPath(std::string_view path);

// Index in kTargetFormats of the row whose extension (without its dot) equals ext,
// compared without regard to ASCII case; -1 when none does.
int TargetFormatIndexFromExtension(std::string_view ext);

// One entry of the image-file open dialogs' filter: a description and its patterns,
// separated by ";".
struct FileFilter {
  std::string_view description;
  std::string_view patterns;
};

// The filter list of the image-file open dialogs; the first entry is the default.
inline constexpr std::array<FileFilter, 19> OpenFilter{{
    {"All Support Image Files",
     "*.bmp;*.jpg;*.jpeg;*.gif;*.png;*.tif;*.tiff;*.tga;*.pcx;*.wbmp;*.wmf;*.emf;*.j2k;*.jp2;*.jbg;"
     "*.webp;*.avif;*.heic;*.heif;*.jxl"},
    {"Windows Bitmap Files(*.bmp)", "*.bmp"},
    {"JPEG Files(*.jpg,*.jpeg)", "*.jpg;*.jpeg"},
    {"Graphics Interchange Format(*.gif)", "*.gif"},
    {"Portable NetWork Graphics(*.png)", "*.png"},
    {"Tag Image File Format(*.tif,*.tiff)", "*.tif;*.tiff"},
    {"Targa Files(*.tga)", "*.tga"},
    {"ZSoft Publisher's Paintbrush(*.pcx)", "*.pcx"},
    {"Wireless Bitmap(*.wbmp)", "*.wbmp"},
    {"Windows (Enhanced)Metafile Format(*.wmf,*.emf)", "*.wmf;*.emf"},
    {"RAS File(*.ras)", "*.ras"},
    {"PNM File(*.pnm)", "*.pnm"},
    {"PGX File(*.pgx)", "*.pgx"},
    {"Icon File(*.ico)", "*.ico"},
    {"WebP Files(*.webp)", "*.webp"},
    {"AVIF Files(*.avif)", "*.avif"},
    {"HEIC Files(*.heic,*.heif)", "*.heic;*.heif"},
    {"JPEG XL Files(*.jxl)", "*.jxl"},
    {"All Files(*.*)", "*.*"},
}};

// Kinds of file the folder listing shows; every other file is -1.
enum BrowsableKind : int {
  kBrowsableNone = -1,
  kBrowsableBmp = 0,
  kBrowsableJpeg = 1,
  kBrowsableTiff = 2,
  kBrowsableGif = 3,
  kBrowsableWmf = 4,
  kBrowsablePcx = 5,
  // Any other kind the kit reads (PNG, WebP, AVIF, HEIC, JPEG XL, TGA, ICO, PNM, JPEG 2000
  // ...): listed only when the browser shows every kind.
  kBrowsableOther = 6,
};

// The browsable kind the text from the path's last dot names (compared without regard to
// ASCII case), or -1. By default PNG, TGA, ICO, WBMP and the rest are not browsable; with
// allKinds, an extension of any codec row (kit::Codecs()) is kBrowsableOther.
int BrowsableKindFromPath(std::string_view path, bool allKinds = false);

// The facts of one image file, as the browser's tooltips and lists show them.
struct ImageFileInfo {
  int valid = 0;              // 1 once ReadImageFileInfo has read the file's status
  uint8_t kind = 0;           // browsable kind, set by the folder listing
  uint8_t bitsPerPixel = 0;   // depth of the first frame; 0 when it does not decode
  int thumbnailIndex = 0;     // set by the thumbnail loader
  int64_t fileSize = 0;       // bytes
  int width = 0;              // pixels; 0 when the image does not decode
  int height = 0;
  int64_t created = 0;        // seconds since 1970: birth time where known, else change time
  std::string name;           // file name without folder, set by the caller
  std::string path;           // full path, set by the caller
  std::string createdText;    // `created` in ctime's form, newline included
};

// Fills width, height and bitsPerPixel from the file's header (zero when it cannot be
// read or probed; that is not an error here), then fileSize, created and createdText from the
// file's status, and sets valid. Returns false, leaving valid as it was, when info is
// null or the file cannot be opened or its status read.
bool ReadImageFileInfo(const std::string& path, ImageFileInfo* info);

// What the header gave while the facts were read: frames and pages included.
struct HeaderFacts {
  bool read = false;    // the file is a regular file and a codec read its header
  kit::ImageInfo info;  // zero unless read
};
// As above, and header receives the header facts, so a caller that also needs the frame
// count reads the file once.
bool ReadImageFileInfo(const std::string& path, ImageFileInfo* info, HeaderFacts& header);
// The two halves of ReadImageFileInfo, for a caller that reads the file itself
// (kit::InputFile with a FileStatus) and goes on to decode it: SetStatusFacts fills
// fileSize, created and createdText and sets valid, or returns false leaving them as they
// were when the status is not known; SetHeaderFacts fills width, height and bitsPerPixel
// from the header of the bytes (zeros from an empty ImageInfo).
bool SetStatusFacts(const kit::FileStatus& status, ImageFileInfo& info);
void SetHeaderFacts(const kit::ImageInfo& header, ImageFileInfo& info);

// The ctime rendering of a time in local time ("Wed Jun 30 21:49:08 1993\n"); empty when
// the time cannot be rendered.
std::string CtimeText(int64_t seconds);
