// Enhanced Metafiles: the header and the playback of the records onto a player. Where the
// picture lies (frame, bounds, reference device) is the layout's business
// (MetafileLayout.h).
#pragma once

#include <cstdint>

#include "kit/codecs/Codec.h"
#include "kit/codecs/MetafilePlayer.h"

namespace kit::metafile {

struct EmfHeader {
  int32_t bounds[4] = {0, 0, 0, 0};  // inclusive, reference-device pixels
  int32_t frame[4] = {0, 0, 0, 0};   // hundredths of a millimetre
  int32_t device[2] = {0, 0};        // reference device in pixels
  int32_t mm[2] = {0, 0};            // and in millimetres
  uint16_t handles = 0;              // object slots the records use
  uint32_t fileBytes = 0;            // the file size the header declares
};

// Whether the data starts with an EMF header record (its type and signature).
bool IsEmf(Bytes data);
// The header: BadSignature when IsEmf is false, BadHeader when the header record is
// shorter than its fields, unaligned, or longer than the data.
Status ReadEmfHeader(Bytes data, EmfHeader& h);

// Plays the records onto p, whose mapping the caller has set, until the end-of-file
// record, the end of the records or of the work budget. maxPixelBytes is the caller's
// pixel limit (0: none), which embedded bitmaps are held to as well. False when the data
// ends early (see DataEndsEarly in MetafileRecords.h): what was there is drawn.
bool PlayEmf(Bytes data, const EmfHeader& h, Player& p, uint64_t maxPixelBytes);

}  // namespace kit::metafile
