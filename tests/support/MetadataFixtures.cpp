/*
 * Builds metadata test data in memory: EXIF blocks written byte by byte, ICC profiles made by
 * lcms2, and a block picture with its eight stored orientations. ExifBlock works out the offset of
 * every part before it writes, because the directories point forward to data that follows them;
 * TiffWriter then puts the values in place in the chosen byte order. The profile functions hand
 * their handle to Save, which serialises and closes it. StoredForOrientation takes an upright
 * picture, such as the one from UprightPicture, and rearranges its pixels.
 */
#include <algorithm>
#include "tests/support/MetadataFixtures.h"

#include <string>

#include <lcms2.h>

namespace testsupport {

namespace {

// Writes TIFF-structured data in one byte order.
struct TiffWriter {
  bool big = false;
  std::vector<uint8_t> b;
  // Writes the low n bytes of v and grows the buffer when needed, so parts may be written in any
  // order and gaps read as zero. With n = 2, 0x0112 is stored as 01 12 when big is set and as 12
  // 01 otherwise.
  void Put(size_t at, uint32_t v, int n) {
    if (b.size() < at + n) b.resize(at + n);
    for (int i = 0; i < n; ++i) b[at + i] = uint8_t(v >> (8 * (big ? n - 1 - i : i)));
  }
  // One IFD entry at `at` (slot i of the IFD at ifd).
  void Entry(size_t ifd, int i, uint16_t tag, uint16_t type, uint32_t count, uint32_t value, int valueBytes = 4) {
    const size_t at = ifd + 2 + 12 * size_t(i);
    Put(at, tag, 2);
    Put(at + 2, type, 2);
    Put(at + 4, count, 4);
    // Values shorter than four bytes sit at the start of the value field, and the rest must be
    // zero. An orientation of 6 in big-endian order gives 00 06 00 00.
    Put(at + 8, 0, 4);
    Put(at + 8, value, valueBytes);
  }
  void Bytes(size_t at, const std::string& s) {
    if (b.size() < at + s.size()) b.resize(at + s.size());
    std::copy(s.begin(), s.end(), b.begin() + long(at));
  }
};

}  // namespace

std::vector<uint8_t> ExifBlock(const ExifFields& fields, const ExifStrings& strings) {
  TiffWriter w;
  w.big = fields.bigEndian;
  w.Bytes(0, fields.bigEndian ? "MM" : "II");
  w.Put(2, 42, 2);
  w.Put(4, 8, 4);
  // IFD0 at 8: Make, [Orientation], ExifIFD, [GPS]; then next-IFD offset.
  const int n0 = 2 + (strings.model.empty() ? 0 : 1) + (fields.orientation ? 1 : 0) + (fields.gps ? 1 : 0);
  // An IFD takes 2 bytes of count, 12 per entry and 4 for the next offset. With default arguments
  // n0 is 3, so IFD0 ends at 50, the Exif IFD starts at 64, the date at 82, the GPS IFD at 102,
  // the latitude at 144, IFD1 at 168 and the thumbnail at 198. A part added or resized here must
  // keep this chain and the writes below in step.
  const size_t ifd0 = 8, ifd0End = ifd0 + 2 + 12 * size_t(n0) + 4;
  // The explicit length keeps the terminating NUL, which a TIFF ASCII count includes.
  const std::string make("Tarnwell test\0", 14);
  const size_t makeAt = ifd0End;
  const std::string model = strings.model.empty() ? std::string() : strings.model + std::string(1, '\0');
  const size_t modelAt = makeAt + make.size();
  const size_t exifAt = modelAt + model.size();
  const int nExif = 1 + (fields.pixelWidth ? 2 : 0);
  const size_t exifEnd = exifAt + 2 + 12 * size_t(nExif) + 4;
  // Comes out at 20 bytes whatever the input: a longer date is cut to 19 characters and a shorter
  // one is padded with NULs, so a 10-character date gets 10 of them.
  const std::string date = strings.date.substr(0, 19) + std::string(20 - std::min<size_t>(19, strings.date.size()), '\0');
  const size_t dateAt = exifEnd;
  const size_t gpsAt = dateAt + date.size();
  const size_t gpsEnd = gpsAt + (fields.gps ? 2 + 12 * 3 + 4 : 0);
  const size_t latAt = gpsEnd;
  const size_t ifd1 = latAt + (fields.gps ? 24 : 0);
  const size_t ifd1End = ifd1 + 2 + 12 * 2 + 4;
  const size_t thumbAt = ifd1End;

  w.Put(ifd0, uint32_t(n0), 2);
  int i = 0;
  // TIFF wants the entries of an IFD in ascending tag order, so an optional entry has to keep its
  // place in this sequence, and n0 has to count it.
  w.Entry(ifd0, i++, 0x010F, 2, uint32_t(make.size()), uint32_t(makeAt));
  if (!model.empty()) w.Entry(ifd0, i++, 0x0110, 2, uint32_t(model.size()), uint32_t(modelAt));
  if (fields.orientation) w.Entry(ifd0, i++, 0x0112, 3, 1, uint32_t(fields.orientation), 2);
  w.Entry(ifd0, i++, 0x8769, 4, 1, uint32_t(exifAt));
  if (fields.gps) w.Entry(ifd0, i++, 0x8825, 4, 1, uint32_t(gpsAt));
  // An offset of 0 ends the chain of IFDs, so without a thumbnail IFD1 is neither linked nor
  // written.
  w.Put(ifd0End - 4, fields.thumbnail ? uint32_t(ifd1) : 0, 4);
  w.Bytes(makeAt, make);
  if (!model.empty()) w.Bytes(modelAt, model);

  w.Put(exifAt, uint32_t(nExif), 2);
  w.Entry(exifAt, 0, 0x9003, 2, uint32_t(date.size()), uint32_t(dateAt));
  if (fields.pixelWidth) {
    w.Entry(exifAt, 1, 0xA002, 3, 1, fields.pixelWidth, 2);
    w.Entry(exifAt, 2, 0xA003, 3, 1, fields.pixelHeight, 2);
  }
  w.Put(exifEnd - 4, 0, 4);
  w.Bytes(dateAt, date);

  if (fields.gps) {
    w.Put(gpsAt, 3, 2);
    // These are four single bytes, not a number, but Entry writes them as one 32-bit value. The
    // constant is therefore chosen by byte order, so that the file holds 02 02 00 00 either way.
    w.Entry(gpsAt, 0, 0x0000, 1, 4, fields.bigEndian ? 0x02020000u : 0x00000202u);  // version 2.2.0.0
    // One byte is written for a count of two; the zeroed value field supplies the NUL.
    w.Entry(gpsAt, 1, 0x0001, 2, 2, 'N', 1);
    w.Entry(gpsAt, 2, 0x0002, 5, 3, uint32_t(latAt));
    w.Put(gpsEnd - 4, 0, 4);
    // Three RATIONALs as numerator and denominator pairs, 24 bytes in all, which is the room
    // reserved between latAt and ifd1.
    const uint32_t lat[6] = {59, 1, 54, 1, 4321, 100};  // 59 deg 54' 43.21"
    for (int k = 0; k < 6; ++k) w.Put(latAt + 4 * size_t(k), lat[k], 4);
  }
  if (fields.thumbnail) {
    w.Put(ifd1, 2, 2);
    w.Entry(ifd1, 0, 0x0201, 4, 1, uint32_t(thumbAt));
    w.Entry(ifd1, 1, 0x0202, 4, 1, 64);
    w.Put(ifd1End - 4, 0, 4);
    w.Bytes(thumbAt, std::string(64, char(0xAB)));
  }
  return w.b;
}

// Gives the first occurrence. Both sides carry their lengths, so NUL bytes in the block or the
// text do not cut the search short.
long Find(const std::vector<uint8_t>& block, const std::string& text) {
  const std::string s(block.begin(), block.end());
  const size_t at = s.find(text);
  return at == std::string::npos ? -1 : long(at);
}

namespace {

// Takes ownership of p and closes it on success and failure alike. The first lcms2 call, with no
// buffer, only asks for the size; the second fills the buffer. A null profile gives an empty
// vector.
std::vector<uint8_t> Save(cmsHPROFILE p) {
  cmsUInt32Number n = 0;
  std::vector<uint8_t> out;
  if (p && cmsSaveProfileToMem(p, nullptr, &n) && n) {
    out.resize(n);
    cmsSaveProfileToMem(p, out.data(), &n);
  }
  if (p) cmsCloseProfile(p);
  return out;
}

}  // namespace

std::vector<uint8_t> DisplayP3Profile() {
  const cmsCIExyY white = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries = {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  // Parameters g, a, b, c, d of lcms2's type 4 curve: (aX + b)^g from d upwards and cX below it.
  const cmsFloat64Number srgbCurve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgbCurve);
  // One curve serves all three channels, so it is freed once. The profile keeps its own copies,
  // which lets the free come before Save.
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  return Save(p);
}

std::vector<uint8_t> SrgbProfile() { return Save(cmsCreate_sRGBProfile()); }

std::vector<uint8_t> LinearGreyProfile() {
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  std::vector<uint8_t> icc = Save(cmsCreateGrayProfile(cmsD50_xyY(), linear));
  cmsFreeToneCurve(linear);
  return icc;
}

std::vector<uint8_t> LabProfile() { return Save(cmsCreateLab4Profile(nullptr)); }

// Four cells are light and four dark, matching the four entries in each colour table of
// UprightPicture. Changing the pattern means changing those tables too.
bool Light(int col, int row) {
  static const bool kLight[2][4] = {{true, false, false, false}, {true, true, false, true}};
  return kLight[row][col];
}

CKitImage UprightPicture() {
  static const RGBQuad kLightColours[] = {MakeRGB(255, 230, 140), MakeRGB(170, 255, 210), MakeRGB(250, 190, 250),
                                          MakeRGB(200, 220, 255)};
  static const RGBQuad kDarkColours[] = {MakeRGB(20, 40, 130), MakeRGB(110, 10, 30), MakeRGB(10, 80, 20),
                                         MakeRGB(60, 20, 90)};
  CKitImage img;
  img.Create(32, 16, 24);
  int light = 0, dark = 0;
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < 4; ++col) {
      const RGBQuad c = Light(col, row) ? kLightColours[light++] : kDarkColours[dark++];
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) img.SetPixelColor(col * 8 + x, row * 8 + y, c);
    }
  return img;
}

// Walks the stored pixels and looks up where each one shows in the upright picture. Orientations 5
// to 8 swap the sides: for 6, a 32 x 16 picture is stored as 16 x 32, and stored pixel (0, 0)
// comes from upright (31, 0), the top right corner.
CKitImage StoredForOrientation(const CKitImage& upright, int o) {
  const long uw = upright.GetWidth(), uh = upright.GetHeight();
  const bool transposed = o >= 5;
  const long sw = transposed ? uh : uw, sh = transposed ? uw : uh;
  CKitImage stored;
  stored.Create(uint32_t(sw), uint32_t(sh), 24);
  for (long sy = 0; sy < sh; ++sy)
    for (long sx = 0; sx < sw; ++sx) {
      long ux = sx, uy = sy;  // where stored pixel (sx, sy) shows once upright
      switch (o) {
        case 2: ux = sw - 1 - sx; break;
        case 3: ux = sw - 1 - sx, uy = sh - 1 - sy; break;
        case 4: uy = sh - 1 - sy; break;
        case 5: ux = sy, uy = sx; break;
        case 6: ux = sh - 1 - sy, uy = sx; break;
        case 7: ux = sh - 1 - sy, uy = sw - 1 - sx; break;
        case 8: ux = sy, uy = sw - 1 - sx; break;
        // Orientation 1, like any value outside 2 to 8, reads the same position.
        default: break;
      }
      stored.SetPixelColor(sx, sy, upright.GetPixelColor(ux, uy, false));
    }
  return stored;
}

}  // namespace testsupport
