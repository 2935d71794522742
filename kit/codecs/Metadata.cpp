/*
 * Pulls EXIF, XMP and ICC data out of JPEG and PNG files, edits EXIF blocks, and copies
 * directories out of a TIFF or BigTIFF structure to lay them out again in classic form. ExifText
 * and EditExif work on a private copy through TiffBlock, with ReadIfd listing entries by position
 * so that edits patch bytes where they stand. ReadFirstTiffDir instead has DirReader copy values
 * into a TiffDir tree, which LayOut turns back into bytes. Those values keep the byte order of
 * their source, so the bigEndian flag it reports must be handed on to LayOutTiffDir or
 * ExifBlockOf.
 */
#include "kit/codecs/Metadata.h"

#include <algorithm>
#include <cstring>
#include <cctype>
#include <map>
#include <string>

#include <zlib.h>

#include "kit/Bytes.h"
#include "kit/MemoryBudget.h"

namespace kit {

namespace {

// No real profile or packet comes near this; a larger one is dropped.
constexpr size_t kMaxBlock = size_t(16) << 20;

// The length is passed in because the prefixes used here contain NUL bytes, at which strlen would
// stop short.
bool StartsWith(Bytes b, const char* prefix, size_t n) { return b.size() >= n && std::memcmp(b.data(), prefix, n) == 0; }

// Inflates a zlib stream of at most kMaxBlock bytes of output.
bool Inflate(Bytes in, std::vector<uint8_t>& out) {
  // The result is all or nothing: out holds the whole decompressed stream when this returns true
  // and is empty when it returns false.
  out.clear();
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in.data());
  // avail_in is a 32-bit count in zlib, so the size is clamped before the cast rather than left to
  // wrap.
  z.avail_in = uInt(std::min<size_t>(in.size(), UINT32_MAX));
  uint8_t chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = sizeof chunk - z.avail_out;
    // Tested before the chunk is appended, so out never grows past kMaxBlock however far a small
    // input expands.
    if (out.size() + got > kMaxBlock) {
      rc = Z_MEM_ERROR;
      break;
    }
    out.insert(out.end(), chunk, chunk + got);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  // Only Z_STREAM_END counts as success. A truncated stream uses up its input and then gets
  // Z_BUF_ERROR for want of progress, and what it had produced so far is dropped.
  if (rc != Z_STREAM_END) out.clear();
  return rc == Z_STREAM_END;
}

}  // namespace

// Walks the first directory for tag 0x0112 and returns 1, the upright orientation, whenever no
// usable value turns up. The readable flag tells the cases apart: it is true if the tag was found
// as a SHORT or the directory was walked to its end without a failed read, and false for a bad
// header or a cut-off directory.
int ExifOrientation(Bytes exif, bool* readable) {
  bool walked = false;
  if (!readable) readable = &walked;
  *readable = false;
  if (exif.size() < 8) return 1;
  const bool little = exif[0] == 'I' && exif[1] == 'I';
  if (!little && !(exif[0] == 'M' && exif[1] == 'M')) return 1;
  ByteReader r(exif);
  auto u16 = [&] { return little ? r.U16LE() : r.U16BE(); };
  auto u32 = [&] { return little ? r.U32LE() : r.U32BE(); };
  r.Skip(2);
  if (u16() != 42) return 1;
  const uint32_t ifd = u32();
  if (!r.ok() || !r.Seek(ifd)) return 1;
  const uint16_t count = u16();
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    const uint16_t tag = u16(), type = u16();
    u32();  // count
    // A SHORT sits in the first two bytes of the four-byte value field in either byte order, so it
    // is read as a u16 and the other two bytes are skipped to reach the next entry.
    const uint16_t value = u16();
    u16();
    if (r.ok() && tag == 0x0112 && type == 3) {
      *readable = true;
      // A value out of range, such as 0 or 9, becomes 1 but still counts as readable.
      return value >= 1 && value <= 8 ? value : 1;
    }
  }
  *readable = r.ok();
  return 1;
}

// Walks the marker segments up to the start of scan. Data that is no JPEG, or is damaged part way,
// still gives Ok, with whatever was found before the damage.
Status ReadJpegMetadata(Bytes data, ImageMetadata& out) {
  out = {};
  // Keyed by sequence number, so the chunks come out in order even if the file stores them
  // shuffled.
  std::map<int, std::vector<uint8_t>> iccChunks;
  int iccCount = 0;
  ByteReader r(data);
  if (r.U8() != 0xFF || r.U8() != 0xD8) return Status::Ok();
  while (r.ok()) {
    // Markers may be preceded by any number of fill bytes.
    if (r.U8() != 0xFF) break;
    uint8_t marker = r.U8();
    while (r.ok() && marker == 0xFF) marker = r.U8();
    if (!r.ok() || marker == 0xD9 || marker == 0xDA) break;  // end of image, start of scan
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    const uint16_t length = r.U16BE();
    if (!r.ok() || length < 2) break;
    // The stored length includes its own two bytes: a length of 2 is an empty body, and anything
    // less was rejected above because the subtraction would go below zero.
    const Bytes body = r.Take(length - 2u);
    if (!r.ok()) break;
    // The first non-empty EXIF block wins, and so does the first XMP packet; later ones are passed
    // over.
    if (marker == 0xE1 && out.exif.empty() && StartsWith(body, "Exif\0\0", 6)) {
      out.exif.assign(body.begin() + 6, body.end());
    } else if (marker == 0xE1 && out.xmp.empty() && StartsWith(body, "http://ns.adobe.com/xap/1.0/\0", 29)) {
      out.xmp.assign(body.begin() + 29, body.end());
    } else if (marker == 0xE2 && StartsWith(body, "ICC_PROFILE\0", 12) && body.size() >= 14) {
      // After the 12-byte identifier come the 1-based chunk number and the total number of chunks,
      // so the profile data starts at byte 14.
      const int seq = body[12], count = body[13];
      // The first accepted chunk fixes the total. Chunks that disagree with it, lie outside 1 to
      // count, or repeat a number are ignored.
      if (seq >= 1 && seq <= count && (iccCount == 0 || iccCount == count) && !iccChunks.count(seq)) {
        iccCount = count;
        iccChunks[seq].assign(body.begin() + 14, body.end());
      }
    }
  }
  // A profile is only joined when complete: if chunks 1 and 3 of 3 are present, the map holds two
  // entries, not three, and icc stays empty.
  if (iccCount > 0 && int(iccChunks.size()) == iccCount)
    for (auto& [seq, chunk] : iccChunks) out.icc.insert(out.icc.end(), chunk.begin(), chunk.end());
  return Status::Ok();
}

Status ReadPngMetadata(Bytes data, ImageMetadata& out) {
  out = {};
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (data.size() < 8 || std::memcmp(data.data(), kSig, 8) != 0) return Status::Ok();
  ByteReader r(data);
  r.Skip(8);
  // The smallest chunk takes 12 bytes: four of length, four of type, no body and four of CRC.
  while (r.ok() && r.remaining() >= 12) {
    const uint32_t length = r.U32BE();
    const Bytes type = r.Take(4);
    const Bytes body = r.Take(length);
    r.Skip(4);  // CRC: the decoder judges the file; metadata is taken as found
    // A declared length that runs past the data ends the walk here, and what earlier chunks gave
    // is kept.
    if (!r.ok()) break;
    if (StartsWith(type, "IDAT", 4) || StartsWith(type, "IEND", 4)) {
      // Profiles come before the image data; EXIF and XMP may follow it, so keep going
      // past IDAT for those.
      if (StartsWith(type, "IEND", 4)) break;
      continue;
    }
    if (StartsWith(type, "eXIf", 4) && out.exif.empty() && body.size() <= kMaxBlock) {
      out.exif.assign(body.begin(), body.end());
    } else if (StartsWith(type, "iCCP", 4) && out.icc.empty()) {
      // name (1-79 bytes), NUL, compression method 0, zlib stream
      const auto nul = std::find(body.begin(), body.end(), uint8_t(0));
      if (nul != body.end() && nul + 2 <= body.end() && nul[1] == 0)
        Inflate(Bytes(&*(nul + 2), size_t(body.end() - (nul + 2))), out.icc);
    } else if (StartsWith(type, "iTXt", 4) && out.xmp.empty() && StartsWith(body, "XML:com.adobe.xmp\0", 18)) {
      // compression flag, method, language tag NUL, translated keyword NUL, text
      Bytes rest = body.subspan(18);
      // The flag and method bytes must both be present before they are read and stepped over.
      if (rest.size() < 2) continue;
      const bool compressed = rest[0] != 0;
      rest = rest.subspan(2);
      // Each pass drops one NUL-terminated field, first the language tag and then the translated
      // keyword. If a terminator is missing, rest becomes empty and no text is stored, which
      // leaves xmp open for a later chunk.
      for (int field = 0; field < 2; ++field) {
        const auto n = std::find(rest.begin(), rest.end(), uint8_t(0));
        if (n == rest.end()) {
          rest = {};
          break;
        }
        rest = rest.subspan(size_t(n - rest.begin()) + 1);
      }
      if (compressed)
        Inflate(rest, out.xmp);
      else if (rest.size() <= kMaxBlock)
        out.xmp.assign(rest.begin(), rest.end());
    }
  }
  return Status::Ok();
}

}  // namespace kit

// --- editing EXIF ------------------------------------------------------------------------

namespace kit {

namespace {

constexpr uint16_t kTagOrientation = 0x0112;
constexpr uint16_t kTagExifIfd = 0x8769;
constexpr uint16_t kTagGpsIfd = 0x8825;
constexpr uint16_t kTagInteropIfd = 0xA005;
constexpr uint16_t kTagPixelX = 0xA002;
constexpr uint16_t kTagPixelY = 0xA003;
constexpr uint16_t kTagThumbOffset = 0x0201;
constexpr uint16_t kTagThumbLength = 0x0202;
// Strip offsets and counts locate the pixels of an uncompressed thumbnail, whereas 0x0201 and
// 0x0202 locate a JPEG one.
constexpr uint16_t kTagStripOffsets = 0x0111;
constexpr uint16_t kTagStripCounts = 0x0117;
// More entries than any real directory has; a larger count is damage.
constexpr uint32_t kMaxEntries = 1000;

// A TIFF-structured block addressed by absolute offsets, every access bounds-checked: a
// read outside gives 0 and clears ok, a write outside is dropped and clears ok.
class TiffBlock {
 public:
  // Holds a reference, so the vector must outlive this object. Only the first byte decides the
  // byte order here; callers check both bytes and the 42 beforehand.
  explicit TiffBlock(std::vector<uint8_t>& b) : b_(b) { little_ = b.size() >= 2 && b[0] == 'I'; }
  // Sticky: once cleared it stays false until a caller sets it again, so a run of accesses can be
  // checked once at the end.
  bool ok = true;

  // Compares n with the room left after at, since at + n could wrap around for large values.
  bool Fits(uint64_t at, uint64_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  uint32_t Get(uint64_t at, int n) {
    if (!Fits(at, uint64_t(n))) return Bad();
    uint32_t v = 0;
    // The bytes 01 02 give 0x0201 in little-endian order and 0x0102 in big-endian order.
    for (int i = 0; i < n; ++i) v |= uint32_t(b_[at + i]) << (8 * (little_ ? i : n - 1 - i));
    return v;
  }
  uint16_t U16(uint64_t at) { return uint16_t(Get(at, 2)); }
  uint32_t U32(uint64_t at) { return Get(at, 4); }
  void Put(uint64_t at, uint32_t v, int n) {
    if (!Fits(at, uint64_t(n))) {
      Bad();
      return;
    }
    for (int i = 0; i < n; ++i) b_[at + i] = uint8_t(v >> (8 * (little_ ? i : n - 1 - i)));
  }
  // Unlike Put, a range that does not fit is skipped without clearing ok, so a bad value offset
  // does not make the whole edit fail.
  void Zero(uint64_t at, uint64_t n) {
    if (Fits(at, n)) std::fill_n(b_.begin() + ptrdiff_t(at), n, uint8_t(0));
  }
  size_t size() const { return b_.size(); }
  std::vector<uint8_t>& bytes() { return b_; }

 private:
  uint32_t Bad() {
    ok = false;
    return 0;
  }
  std::vector<uint8_t>& b_;
  bool little_ = true;
};

// Bytes per element of a TIFF field type. Unknown types give 0, which ReadIfd treats as a value
// without outside data and DirReader::Read as a reason to skip the entry.
uint32_t TypeSize(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

// Records positions rather than contents, so a list of entries goes stale as soon as the
// directory's bytes are moved.
struct Entry {
  uint64_t at = 0;  // of the 12-byte entry
  uint16_t tag = 0, type = 0;
  uint32_t count = 0;
  uint64_t valueBytes = 0;  // count * type size
  uint64_t valueAt = 0;     // where the value is: inside the entry, or at its offset
};

// The entries of the directory at `ifd`; false when the directory does not fit.
bool ReadIfd(TiffBlock& t, uint64_t ifd, std::vector<Entry>& entries) {
  entries.clear();
  const uint32_t n = t.U16(ifd);
  // The whole directory is checked up front, so the reads in the loop below cannot fall outside
  // the block. Value ranges are not checked here; whoever follows valueAt must do that.
  if (!t.ok || n > kMaxEntries || !t.Fits(ifd, 2 + 12ull * n + 4)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    Entry e;
    e.at = ifd + 2 + 12ull * i;
    e.tag = t.U16(e.at);
    e.type = t.U16(e.at + 2);
    e.count = t.U32(e.at + 4);
    e.valueBytes = uint64_t(e.count) * TypeSize(e.type);
    // Values of up to four bytes are stored in the entry itself: one SHORT is 2 bytes and sits at
    // e.at + 8, while one RATIONAL is 8 bytes and sits at the offset written there.
    e.valueAt = e.valueBytes > 4 ? t.U32(e.at + 8) : e.at + 8;
    entries.push_back(e);
  }
  return t.ok;
}

// A two-byte count, 12 bytes per entry and the four-byte offset of the next directory: three
// entries take 2 + 36 + 4 = 42 bytes.
uint64_t IfdBytes(size_t entries) { return 2 + 12ull * entries + 4; }

const Entry* Find(const std::vector<Entry>& entries, uint16_t tag) {
  for (const Entry& e : entries)
    if (e.tag == tag) return &e;
  return nullptr;
}

// The directory a pointer entry names, or 0.
uint64_t Pointee(TiffBlock& t, const Entry* e) {
  // Only a single LONG or IFD value can be a pointer. An offset of 0 would name the header, so 0
  // can double as the answer for no directory.
  if (!e || e->count != 1 || (e->type != 4 && e->type != 13)) return 0;
  return t.U32(e->at + 8);
}

// Zeroes a directory and the values it holds outside itself.
void ZeroIfd(TiffBlock& t, uint64_t ifd, const std::vector<Entry>& entries) {
  // Values of four bytes or fewer lie inside the entries and go when the directory itself is
  // zeroed.
  for (const Entry& e : entries)
    if (e.valueBytes > 4) t.Zero(e.valueAt, e.valueBytes);
  t.Zero(ifd, IfdBytes(entries.size()));
}

// The end of a directory and of every value it holds (for the cut-off of freed space).
uint64_t IfdEnd(uint64_t ifd, const std::vector<Entry>& entries) {
  uint64_t end = ifd + IfdBytes(entries.size());
  for (const Entry& e : entries)
    if (e.valueBytes > 4) end = std::max(end, e.valueAt + e.valueBytes);
  return end;
}

// Overwrites a single SHORT or LONG in its own entry, so nothing else moves. A value of 0 means no
// change; 70000 in a SHORT entry turns it into a LONG, which still fits the four-byte field.
void SetCount(TiffBlock& t, const Entry* e, uint32_t value) {
  if (!e || e->count != 1 || value == 0) return;
  if (e->type == 3 && value <= 0xFFFF) {
    t.Put(e->at + 8, value, 2);
  } else if (e->type == 3 || e->type == 4) {
    t.Put(e->at + 2, 4, 2);  // a SHORT too small for the new size becomes a LONG
    t.Put(e->at + 8, value, 4);
  }
}

}  // namespace

// Looks in the first directory and falls back to the Exif directory only if the tag is absent
// there. An entry found in the first one with the wrong type gives an empty string without that
// fallback.
std::string ExifText(Bytes exif, uint16_t tag) {
  if (exif.size() < 8 || !((exif[0] == 'I' && exif[1] == 'I') || (exif[0] == 'M' && exif[1] == 'M'))) return {};
  // TiffBlock needs a writable vector, hence the copy, although nothing is changed here.
  std::vector<uint8_t> work(exif.begin(), exif.end());
  TiffBlock t(work);
  if (t.U16(2) != 42) return {};
  std::vector<Entry> e0, sub;
  if (!ReadIfd(t, t.U32(4), e0)) return {};
  const Entry* e = Find(e0, tag);
  if (!e) {
    const uint64_t exifAt = Pointee(t, Find(e0, kTagExifIfd));
    if (exifAt && ReadIfd(t, exifAt, sub)) e = Find(sub, tag);
  }
  if (!e || e->type != 2 || e->count == 0 || e->count > 4096 || !t.Fits(e->valueAt, e->valueBytes)) return {};
  std::string text(reinterpret_cast<const char*>(work.data() + e->valueAt), size_t(e->valueBytes));
  // ASCII values end at their first NUL; trailing blanks are padding.
  text = text.substr(0, text.find('\0'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

// Returns false with exif untouched when the header or first directory cannot be read, because
// every change is made to a copy that is swapped in only at the end.
bool EditExif(std::vector<uint8_t>& exif, const ExifEdits& edits) {
  if (exif.size() < 8 || !((exif[0] == 'I' && exif[1] == 'I') || (exif[0] == 'M' && exif[1] == 'M'))) return false;
  std::vector<uint8_t> work = exif;
  TiffBlock t(work);
  if (t.U16(2) != 42) return false;
  const uint64_t ifd0 = t.U32(4);
  std::vector<Entry> e0;
  if (!ReadIfd(t, ifd0, e0)) return false;
  // The last four bytes of the directory hold the offset of the next one, which describes the
  // thumbnail.
  const uint64_t next0At = ifd0 + IfdBytes(e0.size()) - 4;

  // Done before any entry is removed, since the positions in e0 no longer match the bytes after
  // that.
  if (edits.orientation >= 1 && edits.orientation <= 8)
    if (const Entry* o = Find(e0, kTagOrientation); o && o->type == 3 && o->count == 1)
      t.Put(o->at + 8, uint32_t(edits.orientation), 2);

  std::vector<Entry> exifIfd, interop;
  const uint64_t exifAt = Pointee(t, Find(e0, kTagExifIfd));
  const bool hasExif = exifAt && ReadIfd(t, exifAt, exifIfd);
  const uint64_t interopAt = hasExif ? Pointee(t, Find(exifIfd, kTagInteropIfd)) : 0;
  const bool hasInterop = interopAt && ReadIfd(t, interopAt, interop);
  if (hasExif) {
    SetCount(t, Find(exifIfd, kTagPixelX), edits.pixelWidth);
    SetCount(t, Find(exifIfd, kTagPixelY), edits.pixelHeight);
  }

  std::vector<Entry> gps;
  const uint64_t gpsAt = Pointee(t, Find(e0, kTagGpsIfd));
  const bool hasGps = gpsAt && ReadIfd(t, gpsAt, gps);
  t.ok = true;  // damaged sub-directories are left alone; IFD0 was whole
  bool cut = false;
  if (edits.removeGps && Find(e0, kTagGpsIfd)) {
    if (hasGps) ZeroIfd(t, gpsAt, gps);
    // The pointer entry goes: later entries and the next-directory offset move up one slot,
    // and the slot freed at the end is zeroed.
    const Entry* g = Find(e0, kTagGpsIfd);
    // With three entries at offset 8, the directory ends at 50. If the pointer is the second
    // entry, at 22, the 16 bytes from 34 move to 22, bytes 38 to 49 are zeroed and the count
    // becomes 2.
    const uint64_t from = g->at + 12, end = ifd0 + IfdBytes(e0.size());
    std::memmove(work.data() + g->at, work.data() + from, size_t(end - from));
    t.Zero(end - 12, 12);
    t.Put(ifd0, uint32_t(e0.size() - 1), 2);
    cut = true;
  }
  // The next-directory offset moved up with the later entries, in the example above from 46 to 34.
  const uint64_t next0At2 = edits.removeGps && cut ? next0At - 12 : next0At;
  if (edits.dropThumbnail) {
    const uint64_t ifd1 = t.U32(next0At2);
    std::vector<Entry> e1;
    if (t.ok && ifd1 && ReadIfd(t, ifd1, e1)) {
      const Entry* off = Find(e1, kTagThumbOffset);
      const Entry* len = Find(e1, kTagThumbLength);
      if (off && len && off->count == 1 && len->count == 1) t.Zero(t.U32(off->at + 8), t.U32(len->at + 8));
      const Entry* so = Find(e1, kTagStripOffsets);
      const Entry* sc = Find(e1, kTagStripCounts);
      if (so && sc && so->count == 1 && sc->count == 1 && so->type == 4 && sc->type == 4)
        t.Zero(t.U32(so->at + 8), t.U32(sc->at + 8));
      ZeroIfd(t, ifd1, e1);
    }
    // An unreadable thumbnail directory must not fail the edit; the link to it is cleared below in
    // either case.
    t.ok = true;
    t.Put(next0At2, 0, 4);
    cut = true;
  }
  if (!t.ok) return false;

  if (cut) {
    // Freed space that ends the block is cut off, as long as nothing kept lies in it: the
    // end of every kept directory and value bounds what may go, and only zeroes go.
    std::vector<Entry> kept0;
    // Read afresh because e0 still describes the directory as it was before the pointer entry was
    // taken out.
    ReadIfd(t, ifd0, kept0);
    uint64_t end = std::max<uint64_t>(8, IfdEnd(ifd0, kept0));
    if (hasExif) end = std::max(end, IfdEnd(exifAt, exifIfd));
    if (hasInterop) end = std::max(end, IfdEnd(interopAt, interop));
    if (hasGps && !edits.removeGps) end = std::max(end, IfdEnd(gpsAt, gps));
    // Suppose 500 bytes, kept data ending at 200 and zeroes from 300 on: last stops at 300 and the
    // block shrinks to that. Bytes that are not zero stay even if no kept directory refers to
    // them.
    uint64_t last = work.size();
    while (last > end && work[last - 1] == 0) --last;
    if (last < work.size()) work.resize(size_t(std::max(last, end)));
  }
  exif.swap(work);
  return true;
}

// An ICC header is 128 bytes long and names the data colour space in the four bytes at 16, padded
// with a space in the case of RGB.
bool ProfileFits(const std::vector<uint8_t>& icc, bool grey) {
  return icc.size() >= 128 && std::memcmp(icc.data() + 16, grey ? "GRAY" : "RGB ", 4) == 0;
}

// Sets the orientation to 1 in both attribute forms and in the element form. One digit replaces
// another, so the length and the search positions stay valid.
void ResetXmpOrientation(std::vector<uint8_t>& xmp) {
  std::string s(xmp.begin(), xmp.end());
  bool changed = false;
  for (const char* open : {"tiff:Orientation=\"", "tiff:Orientation='", "<tiff:Orientation>"}) {
    for (size_t at = s.find(open); at != std::string::npos; at = s.find(open, at + 1)) {
      const size_t v = at + std::strlen(open);
      // The digit must be followed by a non-digit, so 6 is rewritten but a value such as 12 is
      // left alone.
      if (v < s.size() && s[v] >= '1' && s[v] <= '8' && v + 1 < s.size() && !std::isdigit(uint8_t(s[v + 1]))) {
        s[v] = '1';
        changed = true;
      }
    }
  }
  if (changed) xmp.assign(s.begin(), s.end());
}

}  // namespace kit

namespace kit {

namespace {
bool IsTiffHeader(Bytes d) {
  return d.size() >= 8 && ((d[0] == 'I' && d[1] == 'I' && d[2] == 42 && d[3] == 0) ||
                           (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && d[3] == 42));
}
}  // namespace

// Accepts a block with or without the six-byte Exif prefix and returns the part starting at the
// TIFF header, or nothing if no classic header is there.
Bytes ExifTiffBlock(Bytes exif) {
  static constexpr uint8_t kPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (exif.size() >= 6 && std::memcmp(exif.data(), kPrefix, 6) == 0) exif = exif.subspan(6);
  return IsTiffHeader(exif) ? exif : Bytes{};
}

Bytes ExifAfterOffset(Bytes payload) {
  ByteReader r(payload);
  const uint32_t offset = r.U32BE();
  // The four offset bytes are known to exist once ok holds, so the subtraction cannot wrap. The
  // offset counts from just after them: 6 puts the header at byte 10.
  if (!r.ok() || offset > payload.size() - 4) return {};
  return ExifTiffBlock(payload.subspan(4 + offset));
}

// The inverse of ExifAfterOffset: the four leading zero bytes are an offset of 0, so the TIFF
// header follows at once.
std::vector<uint8_t> ExifWithOffset(Bytes tiff) {
  std::vector<uint8_t> out(tiff.size() + 4, 0);
  if (!tiff.empty()) std::memcpy(out.data() + 4, tiff.data(), tiff.size());
  return out;
}

Status CopyKeptMetadata(const ImageMetadata& kept, ImageMetadata& out) {
  const Status st = GuardAllocation([&] {
    out = kept;
    return Status::Ok();
  });
  // A failed copy may have filled some fields already, so out is emptied rather than left half
  // set.
  if (!st.ok()) out = {};
  return st;
}

}  // namespace kit

// --- directories of a TIFF structure ---------------------------------------------------

namespace kit {

namespace {

// Exif -> Interop is the deepest real chain; a loop of pointers ends here.
constexpr int kMaxDirDepth = 3;

bool IsExifPointer(uint16_t tag) { return tag == kTagExifIfd || tag == kTagGpsIfd || tag == kTagInteropIfd; }

// Reads directories of a classic or BigTIFF structure, every access bounds-checked. The
// values copied are bounded in all; each directory follows one pointer of each kind, so
// at most 3^kMaxDirDepth directories are read whatever the structure holds.
struct DirReader {
  Bytes data;
  bool big = false;
  bool bigTiff = false;
  // Shared by the whole recursion, and reduced only for values that are really copied.
  uint64_t valueBudget = kMaxBlock;

  uint64_t Get(uint64_t at, int n, bool& ok) const {
    if (at > data.size() || uint64_t(n) > data.size() - at) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t(data[at + i]) << (8 * (big ? n - 1 - i : i));
    return v;
  }

  bool Read(uint64_t at, std::span<const uint16_t> keep, int depth, TiffDir& dir) {
    // Classic entries take 4 + 2 * 4 = 12 bytes after a two-byte count; BigTIFF entries take 4 + 2
    // * 8 = 20 after an eight-byte one.
    const int countBytes = bigTiff ? 8 : 2, field = bigTiff ? 8 : 4, entryBytes = 4 + 2 * field;
    bool ok = true;
    const uint64_t n = Get(at, countBytes, ok);
    if (!ok || n > kMaxEntries || !Fits(at + countBytes, n * entryBytes)) return false;
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t e = at + countBytes + i * entryBytes, valueField = e + 4 + field;
      const auto tag = uint16_t(Get(e, 2, ok)), type = uint16_t(Get(e + 2, 2, ok));
      const uint64_t count = Get(e + 4, field, ok);
      // An empty list keeps everything. The filter also covers pointer tags, so a subdirectory is
      // followed only if its tag is listed.
      if (!keep.empty() && std::find(keep.begin(), keep.end(), tag) == keep.end()) continue;
      if (IsExifPointer(tag)) {
        const bool wide = type == 16 || type == 18;  // LONG8, IFD8
        const bool seen = std::any_of(dir.subs.begin(), dir.subs.end(), [&](const TiffSubDir& s) { return s.tag == tag; });
        if (seen || depth >= kMaxDirDepth || count != 1 || !(wide || type == 4 || type == 13)) continue;
        TiffSubDir sub;
        sub.tag = tag;
        // Subdirectories are read with an empty keep list, hence in full. One that cannot be read
        // is left out without failing its parent.
        if (Read(Get(valueField, wide ? 8 : 4, ok), {}, depth + 1, sub.dir)) dir.subs.push_back(std::move(sub));
        continue;
      }
      const uint32_t size = type <= 13 ? TypeSize(type) : 0;
      // An entry too large for the remaining budget is skipped, but smaller ones after it can
      // still be taken. Limiting count to 32 bits also keeps count * size from overflowing.
      if (size == 0 || count > UINT32_MAX || count * size > valueBudget) continue;
      const uint64_t bytes = count * size;
      const uint64_t valueAt = bytes <= uint64_t(field) ? valueField : Get(valueField, field, ok);
      if (!Fits(valueAt, bytes)) continue;
      valueBudget -= bytes;
      TiffEntry entry;
      entry.tag = tag, entry.type = type, entry.count = uint32_t(count);
      // Copied byte for byte with no swapping, so the value is only right when written out in the
      // same byte order.
      entry.value.assign(data.begin() + ptrdiff_t(valueAt), data.begin() + ptrdiff_t(valueAt + bytes));
      dir.entries.push_back(std::move(entry));
    }
    return true;
  }

  bool Fits(uint64_t at, uint64_t n) const { return at <= data.size() && n <= data.size() - at; }
};

// Appends the directory to out, whose byte i lands at offset origin + i of the structure.
bool LayOut(const TiffDir& dir, bool big, uint64_t origin, std::vector<uint8_t>& out) {
  auto put = [&](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out[at + size_t(i)] = uint8_t(v >> (8 * (big ? n - 1 - i : i)));
  };
  auto align = [&] {
    if (out.size() & 1) out.push_back(0);
  };
  struct Slot {
    uint16_t tag;
    const TiffEntry* entry;
    const TiffSubDir* sub;
  };
  std::vector<Slot> slots;
  for (const TiffEntry& e : dir.entries) slots.push_back({e.tag, &e, nullptr});
  for (const TiffSubDir& s : dir.subs) slots.push_back({s.tag, nullptr, &s});
  // TIFF wants ascending tags. Entries were added before subdirectories and the sort is stable, so
  // on a shared tag the plain entry comes first and is the one unique keeps.
  std::stable_sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.tag < b.tag; });
  slots.erase(std::unique(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.tag == b.tag; }),
              slots.end());

  align();
  const size_t at = out.size();
  // Zero filling pads short inline values and leaves the next-directory offset at 0, which ends
  // the chain. Values are appended after this table, so it is addressed by index and not by
  // pointer, as out may reallocate.
  out.resize(at + size_t(IfdBytes(slots.size())), 0);
  put(at, slots.size(), 2);
  for (size_t i = 0; i < slots.size(); ++i) {
    const size_t e = at + 2 + 12 * i;
    put(e, slots[i].tag, 2);
    if (const TiffEntry* v = slots[i].entry) {
      put(e + 2, v->type, 2);
      put(e + 4, v->count, 4);
      if (v->value.size() <= 4) {
        std::copy(v->value.begin(), v->value.end(), out.begin() + ptrdiff_t(e + 8));
      } else {
        align();
        // With origin 0, a table at 8 with two entries takes 30 bytes, so the first outside value
        // gets offset 38. In BigTIFF a value of 5 to 8 bytes was inline; here it goes outside.
        put(e + 8, origin + out.size(), 4);
        out.insert(out.end(), v->value.begin(), v->value.end());
      }
    }
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].sub) continue;
    const size_t e = at + 2 + 12 * i;
    // Aligning first makes out.size() the exact place where the nested call starts its table, so
    // the offset can be written before that call.
    align();
    put(e + 2, 4, 2);  // LONG
    put(e + 4, 1, 4);
    put(e + 8, origin + out.size(), 4);
    if (!LayOut(slots[i].sub->dir, big, origin, out)) return false;
  }
  align();
  // Offsets are 32 bits wide and put would cut off larger ones, so a structure ending beyond 4 GiB
  // is refused and the callers discard the bytes.
  return origin + out.size() <= (uint64_t(1) << 32);
}

}  // namespace

// On failure dir is left empty. bigEndian is set only once the header has been accepted, so it
// should be used only after a true result.
bool ReadFirstTiffDir(Bytes data, std::span<const uint16_t> keep, TiffDir& dir, bool& bigEndian) {
  dir = {};
  if (data.size() < 8) return false;
  DirReader r;
  r.data = data;
  r.big = data[0] == 'M' && data[1] == 'M';
  if (!r.big && !(data[0] == 'I' && data[1] == 'I')) return false;
  bool ok = true;
  const uint64_t version = r.Get(2, 2, ok);
  uint64_t first = 0;
  if (version == 42) {
    first = r.Get(4, 4, ok);
  } else if (version == 43) {
    r.bigTiff = true;
    // BigTIFF states its offset size at byte 4 and has the first directory's offset in the eight
    // bytes at 8; only eight-byte offsets are handled.
    if (r.Get(4, 2, ok) != 8) return false;
    first = r.Get(8, 8, ok);
  } else {
    return false;
  }
  bigEndian = r.big;
  return ok && r.Read(first, keep, 0, dir);
}

std::vector<uint8_t> LayOutTiffDir(const TiffDir& dir, bool bigEndian, uint64_t base) {
  std::vector<uint8_t> out;
  // LayOut aligns by the size of out alone, so offsets come out even only if the base is even too.
  if ((base & 1) || !LayOut(dir, bigEndian, base, out)) out.clear();
  return out;
}

std::vector<uint8_t> ExifBlockOf(const TiffDir& ifd0, bool bigEndian) {
  std::vector<uint8_t> out = bigEndian ? std::vector<uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 8}
                                       : std::vector<uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0};
  // The eight header bytes are already in out and point at offset 8, where LayOut puts the
  // directory; they count towards the offsets, so the origin is 0.
  if (!LayOut(ifd0, bigEndian, 0, out)) out.clear();
  return out;
}

}  // namespace kit
