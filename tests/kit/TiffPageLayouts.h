// The grey and RGB page layouts, with and without alpha, that the TIFF reader converts
// itself: the tests of sample depths write a page of each.
#pragma once

#include <tiffio.h>

#include <cstdint>

namespace tifftest {

struct PageLayout {
  const char* what;
  uint16_t photometric, colours, extra;  // extra: 0, or the alpha's EXTRASAMPLE_ kind
};

inline constexpr PageLayout kGreyAndRgbLayouts[] = {
    {"grey", PHOTOMETRIC_MINISBLACK, 1, 0},
    {"white is zero", PHOTOMETRIC_MINISWHITE, 1, 0},
    {"grey and alpha", PHOTOMETRIC_MINISBLACK, 1, EXTRASAMPLE_UNASSALPHA},
    {"RGB", PHOTOMETRIC_RGB, 3, 0},
    {"RGBA, associated", PHOTOMETRIC_RGB, 3, EXTRASAMPLE_ASSOCALPHA},
    {"RGBA, unassociated", PHOTOMETRIC_RGB, 3, EXTRASAMPLE_UNASSALPHA},
};
inline constexpr const PageLayout& kRgbLayout = kGreyAndRgbLayouts[3];

}  // namespace tifftest
