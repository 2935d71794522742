#include "kit/codecs/Metadata.h"

#include <algorithm>
#include <cstring>
#include <map>

#include <zlib.h>

#include "kit/Bytes.h"

namespace kit {

namespace {

// No real profile or packet comes near this; a larger one is dropped.
constexpr size_t kMaxBlock = size_t(16) << 20;

bool StartsWith(Bytes b, const char* prefix, size_t n) { return b.size() >= n && std::memcmp(b.data(), prefix, n) == 0; }

// Inflates a zlib stream of at most kMaxBlock bytes of output.
bool Inflate(Bytes in, std::vector<uint8_t>& out) {
  out.clear();
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(std::min<size_t>(in.size(), UINT32_MAX));
  uint8_t chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = sizeof chunk - z.avail_out;
    if (out.size() + got > kMaxBlock) {
      rc = Z_MEM_ERROR;
      break;
    }
    out.insert(out.end(), chunk, chunk + got);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) out.clear();
  return rc == Z_STREAM_END;
}

}  // namespace

int ExifOrientation(Bytes exif) {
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
    const uint16_t value = u16();
    u16();
    if (r.ok() && tag == 0x0112 && type == 3) return value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}

Status ReadJpegMetadata(Bytes data, ImageMetadata& out) {
  out = {};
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
    const Bytes body = r.Take(length - 2u);
    if (!r.ok()) break;
    if (marker == 0xE1 && out.exif.empty() && StartsWith(body, "Exif\0\0", 6)) {
      out.exif.assign(body.begin() + 6, body.end());
    } else if (marker == 0xE1 && out.xmp.empty() && StartsWith(body, "http://ns.adobe.com/xap/1.0/\0", 29)) {
      out.xmp.assign(body.begin() + 29, body.end());
    } else if (marker == 0xE2 && StartsWith(body, "ICC_PROFILE\0", 12) && body.size() >= 14) {
      const int seq = body[12], count = body[13];
      if (seq >= 1 && seq <= count && (iccCount == 0 || iccCount == count) && !iccChunks.count(seq)) {
        iccCount = count;
        iccChunks[seq].assign(body.begin() + 14, body.end());
      }
    }
  }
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
  while (r.ok() && r.remaining() >= 12) {
    const uint32_t length = r.U32BE();
    const Bytes type = r.Take(4);
    const Bytes body = r.Take(length);
    r.Skip(4);  // CRC: the decoder judges the file; metadata is taken as found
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
      if (rest.size() < 2) continue;
      const bool compressed = rest[0] != 0;
      rest = rest.subspan(2);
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

namespace kit {

namespace {
bool IsTiffHeader(Bytes d) {
  return d.size() >= 8 && ((d[0] == 'I' && d[1] == 'I' && d[2] == 42 && d[3] == 0) ||
                           (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && d[3] == 42));
}
}  // namespace

Bytes ExifTiffBlock(Bytes exif) {
  static constexpr uint8_t kPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (exif.size() >= 6 && std::memcmp(exif.data(), kPrefix, 6) == 0) exif = exif.subspan(6);
  return IsTiffHeader(exif) ? exif : Bytes{};
}

Bytes ExifAfterOffset(Bytes payload) {
  ByteReader r(payload);
  const uint32_t offset = r.U32BE();
  if (!r.ok() || offset > payload.size() - 4) return {};
  return ExifTiffBlock(payload.subspan(4 + offset));
}

std::vector<uint8_t> ExifWithOffset(Bytes tiff) {
  std::vector<uint8_t> out(tiff.size() + 4, 0);
  if (!tiff.empty()) std::memcpy(out.data() + 4, tiff.data(), tiff.size());
  return out;
}

}  // namespace kit
