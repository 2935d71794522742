// ICO codec (type 5): icons and cursors (CUR), read only.
//
// Entries and frames: GetNumFrames reports the number of usable directory entries: those
// whose data starts inside the file with a valid PNG stream or uncompressed bitmap header
// (others are left out). Frames are the usable entries in order of preference: the largest area
// first, then the greatest depth, then directory order. So a plain load (frame 0) returns
// the largest, deepest entry, and SetFrame(k) returns the k-th entry in that order; a k
// outside 0..entries-1 fails. Sizes and depths come from each entry's own header, never
// from the directory's bytes, which writers often get wrong.
//
// BMP-encoded entries (1, 2, 4, 8, 16, 24, 32 bits, uncompressed or bit fields): the DIB
// height counts the XOR bitmap and the AND mask together. Transparency:
//  - 32-bit entries whose alpha byte is non-zero somewhere use it as the alpha plane; the
//    AND mask is ignored then.
//  - other true-colour entries (24-bit, 16-bit, 32-bit with an all-zero alpha byte) become
//    24-bit with an alpha plane of 0 where the mask bit is set, 255 elsewhere.
//  - palette entries stay palette images; masked pixels take a transparent index that no
//    visible pixel uses (widening 1 -> 4 -> 8 bits when all entries are taken; an 8-bit
//    image that uses all 256 entries gets the 0/255 alpha plane instead).
//  A mask that is missing or cut short leaves the entry opaque.
// A file that ends before an entry the directory lists does (cut short: the picture may
// then come from another entry, or lose its mask) decodes with "ICO data ends early".
// PNG-encoded entries decode through the PNG codec. Such an entry is usable when its chunks
// chain from IHDR through IDAT to IEND inside the entry's bytes, with the checksums of
// IHDR, PLTE, IDAT and IEND right; bytes after IEND are ignored. Writers leave damaged
// PNG entries beside good bitmap ones (a PNG header with garbage after it), and the
// picture then comes from the entries that can be read.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "kit/Bytes.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codecs.h"
#include "kit/codecs/SingleImage.h"
#include "kit/codecs/Dib.h"

namespace kit {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct Entry {
  Bytes data;            // the entry's bytes, clipped to the file
  bool png = false;
  uint64_t width = 0, height = 0;
  uint32_t depth = 0;
};

bool IsPng(Bytes d) { return d.size() >= 8 && std::memcmp(d.data(), kPngSignature, 8) == 0; }

// True when the chunks after the signature chain from IHDR to IEND within d, with at least
// one IDAT, and every critical chunk's checksum matches (the decoder refuses those that
// do not).
bool PngChunksComplete(Bytes d) {
  ByteReader r(d);
  r.Seek(8);
  bool first = true, sawData = false;
  while (r.remaining() >= 12) {
    const size_t start = r.pos();
    const uint32_t length = r.U32BE(), type = r.U32BE();
    if (length > r.remaining() - 4) return false;
    const bool critical = !(type & 0x20000000u);  // lower-case first letter: ancillary
    if (critical) {
      const Bytes typeAndData = d.subspan(start + 4, size_t(length) + 4);
      r.Skip(length);
      if (r.U32BE() != uint32_t(crc32(0, typeAndData.data(), uInt(typeAndData.size())))) return false;
    } else {
      r.Skip(size_t(length) + 4);
    }
    if (first && type != 0x49484452u) return false;  // "IHDR"
    first = false;
    if (type == 0x49444154u) sawData = true;         // "IDAT"
    if (type == 0x49454E44u) return sawData;         // "IEND"
  }
  return false;
}

// Size and depth from the entry's own header (the directory's bytes are often wrong).
// False for an entry that cannot be decoded: an invalid or incomplete PNG stream, an
// invalid bitmap header, or a compressed bitmap.
bool ReadEntryHeader(Entry& e) {
  ByteReader r(e.data);
  if (e.png) {
    r.Seek(12);
    const uint32_t chunk = r.U32BE(), w = r.U32BE(), h = r.U32BE();
    const uint32_t bitDepth = r.U8(), colourType = r.U8();
    if (!r.ok() || chunk != 0x49484452u || w == 0 || h == 0) return false;  // "IHDR"
    if (!PngChunksComplete(e.data)) return false;
    const uint32_t channels = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
    e.width = w;
    e.height = h;
    e.depth = bitDepth * channels;
    return true;
  }
  dib::InfoHeader h;
  if (!dib::ReadInfoHeader(r, h).ok()) return false;
  if (h.compression != dib::Compression::Rgb && h.compression != dib::Compression::BitFields) return false;
  e.width = uint64_t(h.width);
  e.height = std::max<uint64_t>(uint64_t(h.height) / 2, 1);  // colour rows and mask rows
  e.depth = h.bitCount;
  return true;
}

// endsEarly, when given, tells whether an entry reaches past the end of the data.
Status ReadDirectory(Bytes data, std::vector<Entry>& entries, bool* endsEarly = nullptr) {
  ByteReader r(data);
  const uint16_t reserved = r.U16LE(), type = r.U16LE(), count = r.U16LE();
  if (!r.ok() || reserved != 0 || (type != 1 && type != 2) || count == 0)
    return Status::Fail(StatusCode::BadSignature, "Not an ICO file");
  const uint64_t dirEnd = 6 + 16 * uint64_t(count);
  if (dirEnd > data.size()) return Status::Fail(StatusCode::Truncated, "ICO directory is truncated");
  entries.clear();
  for (uint32_t i = 0; i < count; ++i) {
    Entry e;
    r.Skip(8);  // size, colour count, reserved, planes or hotspot
    const uint32_t bytes = r.U32LE(), offset = r.U32LE();
    if (endsEarly && offset >= dirEnd && bytes != 0 && uint64_t(offset) + bytes > data.size()) *endsEarly = true;
    // The size field is often wrong; an entry reaches at most to the end of the file.
    if (offset < dirEnd || offset >= data.size() || bytes == 0) continue;
    e.data = data.subspan(offset, std::min<uint64_t>(bytes, data.size() - offset));
    e.png = IsPng(e.data);
    if (ReadEntryHeader(e)) entries.push_back(e);
  }
  if (entries.empty()) return Status::Fail(StatusCode::BadHeader, "ICO has no readable entries");
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const uint64_t areaA = a.width * a.height, areaB = b.width * b.height;
    if (areaA != areaB) return areaA > areaB;
    return a.depth > b.depth;
  });
  return Status::Ok();
}

bool SniffIco(Bytes head) {
  ByteReader r(head);
  const uint16_t reserved = r.U16LE(), type = r.U16LE(), count = r.U16LE();
  if (!r.ok() || reserved != 0 || (type != 1 && type != 2) || count == 0) return false;
  const uint64_t dirEnd = 6 + 16 * uint64_t(count);
  // Every entry the head shows must look like one; at least one must be visible.
  uint32_t seen = 0;
  for (uint32_t i = 0; i < count && r.remaining() >= 16; ++i, ++seen) {
    r.Skip(3);
    const uint8_t entryReserved = r.U8();
    const uint16_t planes = r.U16LE(), bits = r.U16LE();
    const uint32_t bytes = r.U32LE(), offset = r.U32LE();
    if (bytes < 8 || offset < dirEnd) return false;
    if (entryReserved != 0 && entryReserved != 255) return false;
    if (type == 1) {
      if (planes > 1) return false;
      if (bits != 0 && bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return false;
    }
  }
  return seen > 0;
}

Status ProbeIco(Bytes data, ImageInfo& info) {
  std::vector<Entry> entries;
  Status st = ReadDirectory(data, entries);
  if (!st.ok()) return st;
  const Entry& e = entries.front();
  info.width = uint32_t(std::min<uint64_t>(e.width, UINT32_MAX));
  info.height = uint32_t(std::min<uint64_t>(e.height, UINT32_MAX));
  info.bpp = e.png || e.depth > 8 ? 24 : e.depth <= 1 ? 1 : e.depth <= 4 ? 4 : 8;
  info.frames = int(entries.size());
  return Status::Ok();
}

Status DecodePngEntry(const Entry& e, const ReadRequest& request, CKitImage& image) {
  ReadRequest sub = request;
  sub.frame = 0;
  Status st = kit::DecodeFrame(kPngCodec, e.data, sub, image);
  if (st.ok() && !image.IsValid()) st = Status::Fail(StatusCode::Corrupt, "Icon PNG entry is empty");
  return st;
}

Status DecodeDibEntry(const Entry& e, const ReadRequest& request, CKitImage& image) {
  ByteReader r(e.data);
  dib::InfoHeader h;
  Status st = dib::ReadInfoHeader(r, h);
  if (!st.ok()) return st;
  // ReadEntryHeader has checked the header and its compression. The DIB height covers
  // the colour rows and the mask rows.
  h.height = std::max<int64_t>(h.height / 2, 1);

  std::vector<RGBQuad> palette;
  if (!dib::ReadPalette(r, dib::DeclaredPaletteEntries(h), dib::PaletteEntryBytes(h), palette))
    return Status::Fail(StatusCode::Truncated, "Icon palette is truncated");
  const Bytes pixels = e.data.subspan(r.pos());
  dib::PixelResult result;
  st = dib::DecodePixels(h, palette, pixels, request.maxPixelBytes, image, &result);
  if (!st.ok()) return st;
  if (h.bitCount == 32 && result.alphaUsed) return Status::Ok();

  const uint64_t xorBytes = dib::RowBytes(h) * uint64_t(h.height);
  const uint64_t maskBytes = dib::AndMaskBytes(image.GetWidth(), image.GetHeight());
  if (pixels.size() < xorBytes || pixels.size() - xorBytes < maskBytes) return Status::Ok();
  return dib::ApplyAndMask(image, pixels.subspan(size_t(xorBytes), size_t(maskBytes)), h.topDown);
}

Status DecodeIco(Bytes data, const ReadRequest& request, CKitImage& image) {
  if (request.frame >= kMaxFrames) return FrameBeyondCap(request.frame);
  std::vector<Entry> entries;
  bool endsEarly = false;
  Status st = ReadDirectory(data, entries, &endsEarly);
  if (!st.ok()) return st;
  if (request.frame < 0 || size_t(request.frame) >= entries.size())
    return Status::Fail(StatusCode::BadFrame, "Icon entry index out of range");
  const Entry& e = entries[size_t(request.frame)];
  st = e.png ? DecodePngEntry(e, request, image) : DecodeDibEntry(e, request, image);
  if (!st.ok()) return st;
  image.SetNumFrames(int(entries.size()));
  if (endsEarly) image.SetWarning("ICO data ends early");
  return Status::Ok();
}

}  // namespace

const Codec kIcoCodec{kTypeIco, "ICO", "ico cur", kMultiFrame, SniffIco, OpenWith<ProbeIco, DecodeIco>, nullptr,
                      {0, 0, 0, "Save ICO not supported"}};

}  // namespace kit
