// The codec interface: one codec per format, one row per codec in the registry.
//
// Contract:
//  - sniff(head) looks only at the first bytes of the file (up to kSniffBytes). Formats
//    without a strong signature (TGA, WBMP, PCX) accept only after validating their whole
//    header, so that detection never mistakes another format for them.
//  - probe(data, info) reads the header only: size, depth, frame count. No pixel buffer.
//  - decode(data, request, image) decodes frame request.frame into an empty image. It
//    checks dimensions against request.maxPixelBytes before allocating, bounds-checks
//    every read and never throws. It sets the frame count (0 for single-image formats).
//  - encode(image, out) appends the encoded file to out, or refuses with a status whose
//    message is the fixed refusal text.
// Codecs keep no state between calls and may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

class CKitImage;

namespace kit {

using Bytes = std::span<const uint8_t>;

enum class StatusCode {
  Ok,
  BadSignature,  // not this format
  BadHeader,     // this format, but the header is invalid
  Truncated,     // data ends early
  Corrupt,       // pixel data is invalid
  Unsupported,   // valid, but a variant this codec does not handle
  TooLarge,      // exceeds the pixel limit
  BadFrame,      // frame or page index outside the file
  Refused,       // encoder refuses this image (message is the fixed refusal text)
  IoError,
};

struct Status {
  StatusCode code = StatusCode::Ok;
  std::string message;

  bool ok() const { return code == StatusCode::Ok; }
  static Status Ok() { return {}; }
  static Status Fail(StatusCode c, std::string msg) { return {c, std::move(msg)}; }
};

struct ImageProbe {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bpp = 0;   // depth the decoder will produce: 1, 4, 8 or 24
  int frames = 0;     // frames or pages; 0 for single-image formats
};

struct DecodeRequest {
  int frame = 0;
  uint64_t maxPixelBytes = 0;  // 0: the kit default
};

inline constexpr size_t kSniffBytes = 64;

struct Codec {
  int type;                 // image type id
  const char* name;         // short name for messages ("BMP")
  const char* extensions;   // space-separated, lower case, without dots
  bool (*sniff)(Bytes head);
  Status (*probe)(Bytes data, ImageProbe& info);
  Status (*decode)(Bytes data, const DecodeRequest& request, CKitImage& image);
  Status (*encode)(const CKitImage& image, std::vector<uint8_t>& out);  // nullptr: no encoder
};

// All codecs in detection order.
std::span<const Codec* const> Codecs();
// The codec for a type id, or nullptr.
const Codec* CodecForType(int type);

// Validates dimensions and depth for a new pixel buffer against the limit; Ok or TooLarge /
// BadHeader with a message. Every decoder calls this before Create.
Status CheckImageSize(uint64_t width, uint64_t height, uint32_t bpp, uint64_t maxPixelBytes);

}  // namespace kit
