// Colour profiles: telling an sRGB profile from others, and converting pixels described by
// a profile into sRGB for targets that cannot carry the profile. lcms2 does the colour
// science; each call has a context of its own, so no state is shared between threads and
// a faulty profile's messages go nowhere.
#pragma once

#include <cstdint>

#include "kit/KitImage.h"
#include "kit/MemoryBudget.h"
#include "kit/codecs/Codec.h"

namespace kit {

// True when an RGB or grey profile maps colours differently from sRGB (by more than one
// level on a set of probe colours). False for an empty, unreadable or other profile
// (CMYK, Lab), which the kit does not convert.
bool DiffersFromSrgb(Bytes icc);

// Converts the image's colours from the profile to sRGB with relative colorimetric
// intent: 24-bit pixels for an RGB profile, palette entries for palette images (a grey
// profile converts grey palettes). The alpha plane is kept. Fails, with the image as it
// was, on a profile lcms2 cannot use or a picture it does not describe (an RGB profile
// on a grey palette stays valid: its entries are colours).
Status ConvertToSrgb(CKitImage& image, Bytes icc);

// CMYK samples into sRGB for the readers of CMYK pictures (JPEG, TIFF). Through the
// picture's own CMYK profile where lcms2 can use it (relative colorimetric with black point
// compensation, so the ink's deepest black is sRGB's black); without one, or with a
// profile of another colour space or one lcms2 refuses, the conversion viewers use without
// a profile: the ink taken off white paper, R = (1 - C)(1 - K). The converted picture is
// sRGB either way, so its reader hands no CMYK profile on. Made once per picture, before
// the decode; Convert is thread-safe on one converter.
class CmykToSrgb {
 public:
  CmykToSrgb() = default;
  ~CmykToSrgb();
  CmykToSrgb(const CmykToSrgb&) = delete;
  CmykToSrgb& operator=(const CmykToSrgb&) = delete;

  // Sets the converter up for the profile (may be empty); inverted: 255 is no ink (Adobe's
  // CMYK JPEGs), else 0 is. lcms2's tables are charged to the memory budget while the
  // converter lives: fails only when that charge fails (TooLarge, Cancelled).
  Status Open(Bytes icc, bool inverted);
  // n pixels of four 8-bit samples (C, M, Y, K) into n pixels of B, G, R.
  void Convert(const uint8_t* cmyk, uint8_t* bgr, uint32_t n) const;

 private:
  void Close();

  bool inverted_ = false;
  void* context_ = nullptr;    // lcms2's context and transform, kept out of this header
  void* transform_ = nullptr;
  BudgetCharge tables_;
};

}  // namespace kit
