// Hand-built PNG files for the codec tests: chunks with their length and CRC.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace pngchunks {

// A PNG chunk with its length and CRC.
inline void PutChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& body) {
  const uint32_t n = uint32_t(body.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(n >> s));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  const uint32_t crc = uint32_t(crc32(0, out.data() + start, uInt(out.size() - start)));
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(crc >> s));
}

// An IDAT chunk holding the raw (filtered) scanlines.
inline void PutIdat(std::vector<uint8_t>& out, const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> packed(compressBound(uLong(raw.size())));
  uLongf len = uLongf(packed.size());
  compress(packed.data(), &len, raw.data(), uLong(raw.size()));
  packed.resize(len);
  PutChunk(out, "IDAT", packed);
}

}  // namespace pngchunks
