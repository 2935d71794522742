/*
 * Decides which metadata blocks go with a picture into its target format, and converts the pixels
 * to sRGB when a needed colour profile cannot go along. Both decisions start from the storage
 * flags of the target's codec and the policy. MatchColoursToTarget and MetadataForTarget apply the
 * same profile test, so PictureChanges::grey must agree with WrittenAsGrey; otherwise a profile
 * could be dropped without its colours having been converted.
 */
#include "conversion/CarriedMetadata.h"

#include "kit/ColourProfile.h"
#include "kit/codecs/Metadata.h"

namespace conversion {

// Words match exactly, case included; policy is left unchanged when the word is unknown.
bool ParseMetadataPolicy(std::string_view word, MetadataPolicy& policy) {
  if (word == "keep") policy = MetadataPolicy::Keep;
  else if (word == "no-gps") policy = MetadataPolicy::NoGps;
  else if (word == "strip") policy = MetadataPolicy::Strip;
  else return false;
  return true;
}

MetadataPolicy MetadataPolicyFromInt(int value) {
  return value == 1 ? MetadataPolicy::NoGps : value == 2 ? MetadataPolicy::Strip : MetadataPolicy::Keep;
}

namespace {

// An unknown target type stores nothing, so callers then drop every block.
uint32_t StoredBlocks(int targetType) {
  const kit::Codec* codec = kit::CodecForType(targetType);
  return codec ? codec->flags & (kit::kStoresExif | kit::kStoresIcc | kit::kStoresXmp) : 0;
}

}  // namespace

bool WrittenAsGrey(const CKitImage& image, int targetType) {
  const kit::Codec* codec = kit::CodecForType(targetType);
  constexpr uint32_t kKeepsGrey =
      kit::kLayoutPal1 | kit::kLayoutPal4 | kit::kLayoutPal8 | kit::kLayoutGreyPalette | kit::kLayoutGreyRamp8;
  if (!codec || !image.IsValid()) return false;
  // Deep grey is written as deep grey, or as 8-bit grey where the target has no deep layout.
  if (image.GetBpp() == 16)
    return (codec->accepts.layouts & kit::kLayoutGrey16) ||
           (!(codec->accepts.layouts & kit::kLayoutsDeep) && (codec->accepts.layouts & kKeepsGrey));
  // Shallow pictures must both be grey in content and have a target layout that keeps grey; an
  // 8-bit colour palette fails the first test.
  return (codec->accepts.layouts & kKeepsGrey) && image.GetBpp() <= 8 && image.IsGrayScale();
}

kit::ImageMetadata MetadataForTarget(const kit::ImageMetadata& source, MetadataPolicy policy, int targetType,
                                     const PictureChanges& changes) {
  kit::ImageMetadata out;
  if (policy == MetadataPolicy::Strip) return out;
  const uint32_t stores = StoredBlocks(targetType);
  if ((stores & kit::kStoresExif) && !source.exif.empty()) {
    out.exif = source.exif;
    kit::ExifEdits edits;
    // The pixels are already turned, so the old orientation value would make a viewer turn them
    // again.
    if (changes.turnedUpright) edits.orientation = 1;
    edits.removeGps = policy == MetadataPolicy::NoGps;
    edits.dropThumbnail = changes.pixelsChanged || changes.turnedUpright;
    edits.pixelWidth = changes.width;
    edits.pixelHeight = changes.height;
    if (!kit::EditExif(out.exif, edits)) out.exif.clear();
  }
  if ((stores & kit::kStoresIcc) && kit::ProfileFits(source.icc, changes.grey)) out.icc = source.icc;
  if ((stores & kit::kStoresXmp) && !source.xmp.empty()) {
    out.xmp = source.xmp;
    if (changes.turnedUpright) kit::ResetXmpOrientation(out.xmp);
  }
  return out;
}

bool MatchColoursToTarget(CKitImage& image, const kit::ImageMetadata& source, MetadataPolicy policy, int targetType,
                          bool* converted) {
  if (converted) *converted = false;
  // The profile stays only if policy, target and colour space all allow it.
  const bool kept = policy != MetadataPolicy::Strip && (StoredBlocks(targetType) & kit::kStoresIcc) &&
                    kit::ProfileFits(source.icc, WrittenAsGrey(image, targetType));
  if (kept || source.icc.empty() || !image.IsValid() || !kit::DiffersFromSrgb(source.icc)) return true;
  const kit::Status st = kit::ConvertToSrgb(image, source.icc);
  // The pixels keep their values and converted stays false, so this counts as success.
  if (st.code == kit::StatusCode::Unsupported) return true;  // a profile lcms2 cannot use is ignored
  if (!st.ok()) {
    image.SetLastStatus(st);
    return false;
  }
  if (converted) *converted = true;
  return true;
}

}  // namespace conversion
