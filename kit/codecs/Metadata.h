// Metadata blocks as files store them: EXIF, ICC and XMP found by walking a JPEG's markers
// or a PNG's chunks (never the pixel data), and the orientation read from an EXIF block.
// Everything is bounds-checked and bounded: damaged metadata yields less metadata, never a
// failure of the file.
#pragma once

#include "kit/codecs/Codec.h"

namespace kit {

// The orientation tag (1..8) of IFD0 of an EXIF block (TIFF structure); 1 when there is
// none or it is out of range. readable, where given, is set false when the block is no
// TIFF structure or IFD0 runs past its end, so that the tag could not be looked for.
int ExifOrientation(Bytes exif, bool* readable = nullptr);
// An ASCII value of IFD0 or of the EXIF sub-directory (Model 0x0110, DateTimeOriginal
// 0x9003), without its NUL and trailing blanks; empty when absent or unreadable.
std::string ExifText(Bytes exif, uint16_t tag);
inline constexpr uint16_t kExifTagModel = 0x0110;
inline constexpr uint16_t kExifTagDateTimeOriginal = 0x9003;

// Edits of an EXIF block that keep its layout: values are changed where they stand, and
// removed parts are zeroed (and cut off when they end the block), so every offset the rest
// of the block holds (maker notes' own among them) stays valid.
struct ExifEdits {
  int orientation = 0;             // 1..8 into IFD0's orientation tag where there is one; 0 leaves it
  bool removeGps = false;          // the GPS IFD, its values and IFD0's pointer to it
  bool dropThumbnail = false;      // IFD1 and the thumbnail it points to
  uint32_t pixelWidth = 0;         // the Exif IFD's pixel dimensions where present; 0 leaves them
  uint32_t pixelHeight = 0;
};
// False, with the block as it was, when it is not a TIFF structure that can be walked
// within its bounds.
bool EditExif(std::vector<uint8_t>& exif, const ExifEdits& edits);

// True when an ICC profile describes the colour space the file stores: GRAY for grey
// pictures, RGB for colour and palette ones. Encoders leave any other profile out (a CMYK
// profile on RGB pixels would describe colours the file has not).
bool ProfileFits(const std::vector<uint8_t>& icc, bool grey);

// Sets tiff:Orientation in an XMP packet to 1 (attribute or element form) where present.
void ResetXmpOrientation(std::vector<uint8_t>& xmp);

// JPEG: APP1 "Exif", APP1 XMP and the APP2 ICC_PROFILE chunks (joined in sequence order).
Status ReadJpegMetadata(Bytes data, ImageMetadata& out);
// PNG: eXIf, iCCP (inflated) and the iTXt chunk "XML:com.adobe.xmp".
Status ReadPngMetadata(Bytes data, ImageMetadata& out);
// Hands out the metadata a reader kept from its open: a copy, or empty blocks and the
// allocation failure when the copy cannot be made.
Status CopyKeptMetadata(const ImageMetadata& kept, ImageMetadata& out);

}  // namespace kit

namespace kit {

// The TIFF structure of an EXIF block as a container stores it: a leading "Exif\0\0" (some
// WebP writers add one) is dropped; an empty span when what is left is no TIFF header.
Bytes ExifTiffBlock(Bytes exif);
// HEIF and JPEG XL put a 4-byte big-endian offset to the TIFF header before the block;
// the TIFF structure after it, or an empty span when the offset leads nowhere.
Bytes ExifAfterOffset(Bytes payload);
// The payload HEIF and JPEG XL store for a TIFF-structured EXIF block: a zero offset, then
// the block.
std::vector<uint8_t> ExifWithOffset(Bytes tiff);

}  // namespace kit

// --- directories of a TIFF structure ---------------------------------------------------

namespace kit {

// A directory entry with its value as the structure stores it (its own byte order).
struct TiffEntry {
  uint16_t tag = 0, type = 0;
  uint32_t count = 0;
  std::vector<uint8_t> value;
};
struct TiffSubDir;
// A directory of a TIFF structure and the EXIF directories its pointer entries lead to
// (the Exif IFD 0x8769, the GPS IFD 0x8825, the Interop IFD 0xA005): entries in any order,
// pointer entries only as subs.
struct TiffDir {
  std::vector<TiffEntry> entries;
  std::vector<TiffSubDir> subs;
  bool empty() const { return entries.empty() && subs.empty(); }
};
struct TiffSubDir {
  uint16_t tag = 0;
  TiffDir dir;
};

// The first directory of a TIFF structure: a classic or BigTIFF file, or an EXIF block.
// At the top only the tags in `keep` are read (every tag when it is empty); the EXIF
// directories below are read whole. Entries classic TIFF cannot hold (8-byte types,
// counts past 32 bits) and entries whose values leave the data are dropped; pointers are
// followed a few levels deep at most. bigEndian is the structure's byte order. False when
// the header or the first directory does not fit.
bool ReadFirstTiffDir(Bytes data, std::span<const uint16_t> keep, TiffDir& dir, bool& bigEndian);
// The directory as classic TIFF in the given byte order, for the offset `base` (even) of
// the file or block it goes into: the directory, its values, then each sub-directory the
// same way, all at even offsets, entries in tag order and pointers set. Empty when it
// would reach past 4 GiB.
std::vector<uint8_t> LayOutTiffDir(const TiffDir& dir, bool bigEndian, uint64_t base);
// An EXIF block (TIFF header, then the directory as IFD0).
std::vector<uint8_t> ExifBlockOf(const TiffDir& ifd0, bool bigEndian);

}  // namespace kit
