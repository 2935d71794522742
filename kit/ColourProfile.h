// Colour profiles: telling an sRGB profile from others, and converting pixels described by
// a profile into sRGB for targets that cannot carry the profile. lcms2 does the colour
// science; each call has a context of its own, so no state is shared between threads and
// a faulty profile's messages go nowhere.
#pragma once

#include "kit/KitImage.h"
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

}  // namespace kit
