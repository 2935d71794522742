// Telling AVIF from HEIC by the brands of the ISO base media file type box at the start of
// the file. Both are HEIF files; an AV1 brand anywhere makes the file AVIF, any other HEIF
// brand (HEVC, or only the generic image brands) HEIC.
#pragma once

#include <cstring>

#include "kit/Bytes.h"
#include "kit/codecs/Codec.h"

namespace kit {

enum class HeifFamily { None, Avif, Heic };

inline HeifFamily HeifFamilyOf(Bytes head) {
  ByteReader r(head);
  const uint32_t size = r.U32BE();
  if (!r.ok() || size < 16 || head.size() < 12 || std::memcmp(head.data() + 4, "ftyp", 4) != 0) return HeifFamily::None;
  static constexpr const char* kHeic[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs", "mif1", "msf1"};
  bool heif = false;
  const size_t end = std::min<size_t>(size, head.size());
  // The major brand at 8, the minor version at 12, then the compatible brands.
  for (size_t pos = 8; pos + 4 <= end; pos += pos == 8 ? 8 : 4) {
    const char* brand = reinterpret_cast<const char*>(head.data() + pos);
    if (std::memcmp(brand, "avif", 4) == 0 || std::memcmp(brand, "avis", 4) == 0) return HeifFamily::Avif;
    for (const char* b : kHeic) heif = heif || std::memcmp(brand, b, 4) == 0;
  }
  return heif ? HeifFamily::Heic : HeifFamily::None;
}

}  // namespace kit
