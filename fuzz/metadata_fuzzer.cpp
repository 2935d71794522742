// Feeds arbitrary bytes to the metadata paths: the JPEG and PNG block finders, the EXIF
// editor, orientation reader and directory reader on the bytes as an EXIF block (and on
// the block a file holds), the XMP orientation reset, and lcms2 through the sRGB test and
// conversion.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/ColourProfile.h"
#include "kit/KitImage.h"
#include "kit/codecs/Metadata.h"

namespace {

void EditEveryWay(const std::vector<uint8_t>& block) {
  for (int edit = 0; edit < 4; ++edit) {
    std::vector<uint8_t> exif = block;
    kit::ExifEdits edits;
    edits.orientation = edit & 1 ? 1 : 0;
    edits.removeGps = edit >= 2;
    edits.dropThumbnail = edit != 2;
    edits.pixelWidth = edit == 3 ? 70000 : 0;
    edits.pixelHeight = 12;
    if (kit::EditExif(exif, edits)) kit::ExifOrientation(exif);
  }
  kit::ExifOrientation(block);
  // The block as a TIFF structure, its directories laid out anew and read again.
  kit::TiffDir dir;
  bool big = false;
  if (kit::ReadFirstTiffDir(block, {}, dir, big)) kit::ReadFirstTiffDir(kit::ExifBlockOf(dir, big), {}, dir, big);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  const kit::Bytes data(d, n);
  EditEveryWay(std::vector<uint8_t>(d, d + n));
  kit::ImageMetadata meta;
  for (auto read : {kit::ReadJpegMetadata, kit::ReadPngMetadata}) {
    read(data, meta);
    if (!meta.exif.empty()) EditEveryWay(meta.exif);
    if (!meta.xmp.empty()) kit::ResetXmpOrientation(meta.xmp);
    if (!meta.icc.empty() && kit::DiffersFromSrgb(meta.icc)) {
      CKitImage img;
      if (img.Create(4, 4, 24)) kit::ConvertToSrgb(img, meta.icc);
    }
  }
  // The bytes as a profile of their own.
  if (kit::DiffersFromSrgb(data)) {
    CKitImage img;
    if (img.Create(4, 4, 8)) kit::ConvertToSrgb(img, data);
  }
  std::vector<uint8_t> xmp(d, d + n);
  kit::ResetXmpOrientation(xmp);
  return 0;
}
