// CMYK fixtures made in code: a print-like CMYK profile, CMYK JPEGs (plain, Adobe-inverted,
// YCCK) and TIFFs written with libjpeg and libtiff, and the reference colours lcms2 gives
// for CMYK samples through a profile. Free of any test framework and of the kit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A CMYK output profile (ICC v4, Lab PCS) whose inks are far from the plain conversion:
// off-white paper, dot gain, inks that absorb in their neighbours' bands, a black that is
// not black.
std::vector<uint8_t> PrintCmykProfile();

// A picture of w x h CMYK samples (0 = no ink), smooth ramps of every ink and their mixes.
std::vector<uint8_t> CmykRamps(uint32_t w, uint32_t h);

enum class CmykJpegKind {
  Plain,     // CMYK, 0 = no ink, no Adobe marker
  Adobe,     // CMYK stored inverted (255 = no ink) under Adobe's marker
  AdobeYcck  // YCCK of the inverted ink under Adobe's marker
};

// A JPEG of the samples (0 = no ink) at quality 95 without subsampling, the profile (when
// not empty) in APP2 chunks.
std::vector<uint8_t> CmykJpeg(const std::vector<uint8_t>& cmyk, uint32_t w, uint32_t h, CmykJpegKind kind,
                              const std::vector<uint8_t>& icc);
// The CMYK samples libjpeg decodes from such a file, as stored (inverted where Adobe's
// marker says so; inverted is set then); empty on failure.
std::vector<uint8_t> DecodeCmykJpeg(const std::vector<uint8_t>& jpeg, bool& inverted);

// A CMYK TIFF page of the samples (0 = no ink) at 8 or 16 bits per sample, chunky or
// planar, with the profile when not empty; false when libtiff failed.
bool WriteCmykTiff(const std::string& path, const std::vector<uint8_t>& cmyk, uint32_t w, uint32_t h, int bits,
                   bool planar, const std::vector<uint8_t>& icc);

// The samples through the profile into sRGB as lcms2 converts them (relative colorimetric,
// black point compensation): 3 bytes R, G, B a pixel; empty when lcms2 refuses the profile.
std::vector<uint8_t> CmykToSrgbReference(const std::vector<uint8_t>& cmyk, bool inverted,
                                         const std::vector<uint8_t>& icc);

// The plain conversion without a profile: R = (1 - C)(1 - K) and so on, 3 bytes a pixel.
std::vector<uint8_t> CmykToRgbPlain(const std::vector<uint8_t>& cmyk, bool inverted);

// PSNR of two RGB buffers of the same size in dB (1000 when equal).
double RgbPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

}  // namespace testsupport
