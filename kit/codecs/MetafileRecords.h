// Metafile records: the walk over a WMF's or an EMF's records, and the reader that hands
// out a record's parameters.
//
// Both formats are a run of records, each starting with its size, so the walk never
// reads outside the data: a record is handed out only when its whole size lies inside it.
// The walk ends for good after the end-of-file record (handed out for EMF), on the first
// record it cannot take (a short header, a size too small, unaligned or past the end) and
// after kMaxRecords. What a record means, and whether its contents are consistent, is the
// format's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/Bytes.h"
#include "kit/codecs/Codec.h"
#include "kit/codecs/MetafilePlayer.h"

namespace kit::metafile {

inline constexpr uint64_t kMaxRecords = 1'000'000;

// A record's parameters: a ByteReader over the whole record (so that offsets a record
// gives count from its start) with the metafile's value types. Like any ByteReader it
// fails for good on the first read past the record, and reads 0 from then on.
class ParamReader : public ByteReader {
 public:
  using ByteReader::ByteReader;

  double S16() { return I16LE(); }  // a 16-bit logical coordinate (WMF and the EMF "16" records)
  double S32() { return I32LE(); }  // a 32-bit logical coordinate
  float F32();                      // an IEEE single (EMF transforms and angles)
  // Up to n points, x then y, of 16-bit or 32-bit coordinates: fewer when the record ends
  // first, so the caller compares the count.
  std::vector<Pt> Points(size_t n, bool small);
  // A logical pen and a logical font: 16-bit fields and an 8-bit face name (WMF), or
  // 32-bit fields and a UTF-16 face name (EMF).
  Pen LogPen(bool emf);
  Font LogFont(bool emf);
  // The size bytes of the record at offset (from its start), or an empty span
  // when it does not lie inside the record. Does not move the reader.
  Bytes Slice(uint64_t offset, uint64_t size) const;
};

struct Record {
  uint32_t type = 0;  // the WMF function number or the EMF record type
  Bytes bytes;        // the whole record, its header included
  size_t headerBytes = 0;

  Bytes Params() const { return bytes.subspan(headerBytes); }
  // A reader over the record, at its first parameter.
  ParamReader Reader() const;
};

class RecordWalker {
 public:
  // WMF records from `start` (the end of the file header): a 32-bit size in 16-bit
  // words, then the 16-bit function number. Function 0 ends the file.
  static RecordWalker Wmf(Bytes data, size_t start);
  // EMF records from the start of the data (the header is the first record): a 32-bit
  // type, then a 32-bit size in bytes, a multiple of four. EMR_EOF ends the file.
  static RecordWalker Emf(Bytes data);

  // The next record; false once the walk has ended.
  bool Next(Record& record);
  // Whether the walk ended short of the end-of-file record: the data ran out (in a
  // record's header or inside its size) or held a record it could not take. False while
  // the walk goes on and after kMaxRecords.
  bool EndedEarly() const { return early_; }

 private:
  RecordWalker(Bytes data, bool wmf) : r_(data), wmf_(wmf) {}
  ByteReader r_;
  bool wmf_;
  bool ended_ = false;
  bool early_ = false;
  uint64_t count_ = 0;
};

// Whether a file's data ends early: the walk over its records ended short of the end
// record, or the header declares more bytes than there are. Playback stopped by the work
// budget is no early end.
inline bool DataEndsEarly(const RecordWalker& walk, uint64_t declaredBytes, Bytes data) {
  return walk.EndedEarly() || declaredBytes > data.size();
}

}  // namespace kit::metafile
