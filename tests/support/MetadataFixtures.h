// Metadata for the tests of orientation, EXIF editing and colour profiles: EXIF blocks
// laid out as cameras write them, a Display P3 profile made with lcms2, and a small
// picture that no turn or mirror maps onto itself. Free of any test framework.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/KitImage.h"

namespace testsupport {

// What ExifBlock puts in.
struct ExifFields {
  bool bigEndian = false;
  int orientation = 0;        // 0: no orientation tag
  bool gps = true;            // a GPS IFD with a latitude (an out-of-line RATIONAL triple)
  bool thumbnail = true;      // IFD1 with a JPEGInterchangeFormat thumbnail at the end
  uint16_t pixelWidth = 0;    // the Exif IFD's PixelX/YDimension (SHORT); 0: none
  uint16_t pixelHeight = 0;
};

// The texts ExifBlock writes.
struct ExifStrings {
  std::string model;                          // IFD0's Model, after Make; empty: none
  std::string date = "2024:05:01 10:20:30";   // DateTimeOriginal, 19 characters
};

// A TIFF-structured EXIF block: IFD0 (Make "Tarnwell test" and Model out of line, orientation,
// pointers), an Exif IFD (DateTimeOriginal "2024:05:01 10:20:30", pixel dimensions), the
// GPS IFD after it, then IFD1 and its 64 bytes of 0xAB thumbnail, in that order.
std::vector<uint8_t> ExifBlock(const ExifFields& fields, const ExifStrings& strings = {});

// The offset of a byte string in a block, or -1.
long Find(const std::vector<uint8_t>& block, const std::string& text);

// A Display P3 profile (P3 primaries, D65, the sRGB curve) made with lcms2.
std::vector<uint8_t> DisplayP3Profile();
// lcms2's own sRGB profile.
std::vector<uint8_t> SrgbProfile();
// A grey profile of linear light (far from sRGB's curve), and lcms2's Lab v4 profile.
std::vector<uint8_t> LinearGreyProfile();
std::vector<uint8_t> LabProfile();

// The upright test picture: 32 x 16, a 4 x 2 grid of 8 x 8 blocks in distinct colours,
// light and dark (Light(col, row)) so that even black and white targets show how it lies.
CKitImage UprightPicture();
bool Light(int col, int row);
// The picture as a camera stores it for an EXIF orientation 1..8: upright once turned by
// that orientation. Built from the orientation's definition, not by the kit.
CKitImage StoredForOrientation(const CKitImage& upright, int orientation);

}  // namespace testsupport
