// Windows Metafiles: the standard header and the playback of the records onto a player.
// The placeable header in front of it, and where the picture lies, belong to the layout
// (MetafileLayout.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kit/codecs/Codec.h"
#include "kit/codecs/MetafilePlayer.h"

namespace kit::metafile {

struct WmfHeader {
  uint16_t objects = 0;  // object slots the records use
  size_t records = 0;    // offset of the first record
  // The file size the header declares. Some writers count the placeable header in it,
  // so it is held against the whole data.
  uint64_t fileBytes = 0;
};

// Reads the standard header at offset `at`: false unless it is a whole header of a memory
// or disk metafile of version 1 or 3.
bool ReadWmfHeader(Bytes data, size_t at, WmfHeader& h);

// The window origin and extent the records set first, in logical units.
struct WmfWindow {
  std::optional<Pt> org, ext;
};
WmfWindow FirstWindow(Bytes data, const WmfHeader& h);

// Plays the records onto p, whose mapping the caller has set, until the end of the
// records or of the work budget. maxPixelBytes is the caller's pixel limit (0: none),
// which embedded bitmaps are held to as well. False when the data ends early (see
// DataEndsEarly in MetafileRecords.h): what was there is drawn.
bool PlayWmf(Bytes data, const WmfHeader& h, Player& p, uint64_t maxPixelBytes);

}  // namespace kit::metafile
