// Image type ids, the target-format table and type detection from file names.
// Plain logic over strings.
#pragma once

#include <array>
#include <string>
#include <string_view>

// The kit's image type id; any value outside 1..15 makes the kit detect the format.
enum ImageType : int {
  kTypeUnknown = -1,
  kTypeNone = 0,
  kTypeBmp = 1,
  kTypeGif = 2,
  kTypeJpeg = 3,
  kTypePng = 4,
  kTypeIco = 5,
  kTypeTiff = 6,
  kTypeTga = 7,
  kTypePcx = 8,
  kTypeWbmp = 9,
  kTypeWmf = 10,
  kTypeJp2 = 11,
  kTypeJpc = 12,
  kTypePgx = 13,
  kTypePnm = 14,
  kTypeRas = 15,
};

struct TargetFormat {
  int type;
  std::string_view label;
  std::string_view extension;  // dot included
};

// The formats a run can write, in the order the Convert dialog lists them; the index is
// what the profile stores as "Format".
inline constexpr std::array<TargetFormat, 12> kTargetFormats{{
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
}};

// The type id the extension of a path names (the text after the path's last dot, compared
// without regard to ASCII case), or -1.
int ImageTypeFromPath(std::string_view path);

// Index in kTargetFormats of the row whose extension (without its dot) equals ext,
// compared without regard to ASCII case; -1 when none does.
int TargetFormatIndexFromExtension(std::string_view ext);
