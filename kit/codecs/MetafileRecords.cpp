/*
 * Splits metafile data into records and decodes their parameters into points, pens and fonts. The
 * walker's Next checks a record's size against the data left before handing out its bytes;
 * Record::Reader then opens those bytes just past the header. WMF and EMF differ in header layout
 * and field widths, so a flag picks between them throughout.
 */
#include "kit/codecs/MetafileRecords.h"

#include <algorithm>
#include <cstring>

#include "kit/codecs/MetafileText.h"

namespace kit::metafile {

namespace {
constexpr uint32_t kEmfEof = 14;  // EMR_EOF
}  // namespace

float ParamReader::F32() {
  const uint32_t bits = U32LE();
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

std::vector<Pt> ParamReader::Points(size_t n, bool small) {
  // Bounding n by the bytes left keeps a huge declared count from forcing a huge allocation: 10
  // bytes left give at most 2 small points.
  std::vector<Pt> pts(std::min(n, remaining() / (small ? 4 : 8)));
  for (Pt& q : pts) {
    if (small) q.x = S16(), q.y = S16();
    else q.x = S32(), q.y = S32();
  }
  return pts;
}

Pen ParamReader::LogPen(bool emf) {
  Pen pen;
  pen.style = emf ? U32LE() : U16LE();
  pen.width = emf ? S32() : S16();
  Skip(emf ? 4 : 2);  // the y of the width, unused
  pen.color = U32LE() & 0xFFFFFF;
  pen.cosmetic = false;
  return pen;
}

Font ParamReader::LogFont(bool emf) {
  auto field = [&] { return emf ? S32() : S16(); };
  Font f;
  f.height = field();
  f.width = field();
  f.escapement = field();
  field();  // orientation: glyphs follow the escapement
  f.weight = emf ? I32LE() : I16LE();
  f.italic = U8(), f.underline = U8(), f.strikeout = U8(), f.charset = U8();
  Skip(3);  // output precision, clipping precision, quality
  f.pitchFamily = U8();
  const Bytes face = Take(std::min<size_t>(emf ? 64 : 32, remaining()));
  f.face = FaceName(emf ? FromUtf16(face) : FromAnsi(face));
  return f;
}

Bytes ParamReader::Slice(uint64_t offset, uint64_t size) const {
  const Bytes rec = data();
  // Subtracting after the offset check avoids offset + size, which could wrap around and pass.
  if (offset > rec.size() || size > rec.size() - offset) return {};
  return rec.subspan(size_t(offset), size_t(size));
}

ParamReader Record::Reader() const {
  ParamReader r(bytes);
  r.Skip(headerBytes);
  return r;
}

RecordWalker RecordWalker::Wmf(Bytes data, size_t start) {
  RecordWalker w(data, true);
  w.r_.Seek(start);
  return w;
}

RecordWalker RecordWalker::Emf(Bytes data) { return RecordWalker(data, false); }

bool RecordWalker::Next(Record& record) {
  if (ended_ || count_ == kMaxRecords) return false;
  ++count_;
  const size_t at = r_.pos();
  uint64_t size = 0;
  if (wmf_) {
    // Widened before doubling, so 0x80000000 words become 4 GiB instead of wrapping to 0.
    size = uint64_t(r_.U32LE()) * 2;
    record.type = r_.U16LE();
    record.headerBytes = 6;
    // The end record has no parameters: its size does not matter. A header cut short
    // reads zeros, which are no end record.
    if (record.type == 0 && r_.ok()) {
      ended_ = true;
      return false;
    }
  } else {
    record.type = r_.U32LE();
    size = r_.U32LE();
    record.headerBytes = 8;
  }
  // The header is already consumed, so only the rest is compared with remaining(); testing size
  // against headerBytes first keeps that subtraction from underflowing.
  if (!r_.ok() || size < record.headerBytes || (!wmf_ && size % 4 != 0) || size - record.headerBytes > r_.remaining()) {
    ended_ = early_ = true;
    return false;
  }
  // The EMF end record is still returned; the following call returns false.
  ended_ = !wmf_ && record.type == kEmfEof;
  r_.Skip(size_t(size - record.headerBytes));
  record.bytes = r_.data().subspan(at, size_t(size));
  return true;
}

}  // namespace kit::metafile
