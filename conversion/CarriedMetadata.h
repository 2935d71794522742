// What of a source's metadata (EXIF, XMP, ICC profile) a written file carries, for every
// front end: the run's policy, the target's capacity (its codec row's kStores* flags) and
// what the run did to the picture decide it. Plain functions; no state.
#pragma once

#include <cstdint>
#include <string_view>

#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"

namespace conversion {

// Stored as its number ("Metadata" of the conversion options): keep 0, no-gps 1, strip 2.
enum class MetadataPolicy : int { Keep = 0, NoGps = 1, Strip = 2 };

// "keep", "no-gps", "strip"; false for any other word.
bool ParseMetadataPolicy(std::string_view word, MetadataPolicy& policy);
// A stored number as a policy; an unknown number reads as Keep.
MetadataPolicy MetadataPolicyFromInt(int value);

// What the run did to the picture between load and save.
struct PictureChanges {
  bool turnedUpright = false;  // the stored orientation was applied on load
  bool pixelsChanged = false;  // resized, stamped, recoloured: the EXIF thumbnail is stale
  uint32_t width = 0, height = 0;  // the written size
  bool grey = false;               // the written picture is grey levels (a palette of greys)
};

// The blocks to hand the encoder of targetType: none with Strip; without the GPS IFD
// with NoGps; EXIF with orientation 1 (and XMP's tiff:Orientation 1) when the picture was
// turned upright, the EXIF thumbnail dropped when the pixels changed, the EXIF pixel
// dimensions set to the written size; the profile only when its colour space is the
// written picture's (GRAY for grey, RGB otherwise: a CMYK or Lab profile never goes into
// an RGB file); only the blocks the target stores. An EXIF block that cannot be edited
// soundly is dropped rather than written with stale facts.
kit::ImageMetadata MetadataForTarget(const kit::ImageMetadata& source, MetadataPolicy policy, int targetType,
                                     const PictureChanges& changes);

// Whether the image is written as grey levels into targetType: a palette of greys stays
// grey where the target takes palettes or grey levels, and becomes RGB where it takes true
// colour only. What PictureChanges::grey is set from.
bool WrittenAsGrey(const CKitImage& image, int targetType);

// Converts the picture to sRGB when the profile will not be written (the target cannot
// hold one, the policy strips it, or it does not describe the written picture's colour
// space) and differs from sRGB, so colours stay right without it. converted (when given)
// tells whether the pixels changed. False, with the image's last status set, when the
// conversion failed; an unusable profile is ignored.
bool MatchColoursToTarget(CKitImage& image, const kit::ImageMetadata& source, MetadataPolicy policy, int targetType,
                          bool* converted = nullptr);

}  // namespace conversion
