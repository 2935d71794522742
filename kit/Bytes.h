// Byte helpers shared by the hand-written codecs: a bounds-checked reader with explicit
// byte orders, a writer into a byte sink, and row packing for 1/4/8-bit, 5-5-5 and 24/32-bit rows.
//
// ByteReader never reads outside its span. A read past the end returns 0 and makes the
// reader fail for good (ok() false), so a decoder may read a whole header and test once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "kit/ByteSink.h"

namespace kit {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t size() const { return data_.size(); }
  size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  std::span<const uint8_t> data() const { return data_; }

  bool Seek(size_t pos) {
    if (pos > data_.size()) return Fail();
    pos_ = pos;
    return ok_;
  }
  bool Skip(size_t n) {
    if (n > remaining()) return Fail();
    pos_ += n;
    return ok_;
  }
  // The next n bytes without copying; empty span (and failure) when fewer remain.
  std::span<const uint8_t> Take(size_t n) {
    if (n > remaining()) {
      Fail();
      return {};
    }
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  bool Read(void* dst, size_t n) {
    auto s = Take(n);
    if (s.size() != n) return false;
    if (n) std::memcpy(dst, s.data(), n);
    return true;
  }

  uint8_t U8() { return uint8_t(Get(1)); }
  uint16_t U16LE() { return uint16_t(Get(2)); }
  uint32_t U32LE() { return uint32_t(Get(4)); }
  int32_t I32LE() { return int32_t(U32LE()); }
  int16_t I16LE() { return int16_t(U16LE()); }
  uint16_t U16BE() { return uint16_t(GetBE(2)); }
  uint32_t U32BE() { return uint32_t(GetBE(4)); }
  int32_t I32BE() { return int32_t(U32BE()); }

 private:
  bool Fail() {
    ok_ = false;
    pos_ = data_.size();
    return false;
  }
  uint64_t Get(size_t n) {
    if (n > remaining()) {
      Fail();
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(data_[pos_ + i]) << (8 * i);
    pos_ += n;
    return v;
  }
  uint64_t GetBE(size_t n) {
    if (n > remaining()) {
      Fail();
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    return v;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Writes values in explicit byte orders into a sink (or, made on a vector, appends to
// it). A failed write sticks in the sink (ByteSink), so a writer may write a whole header
// and test the sink once.
class ByteWriter {
 public:
  explicit ByteWriter(ByteSink& sink) : sink_(&sink) {}
  explicit ByteWriter(std::vector<uint8_t>& out) : memory_(std::make_unique<MemorySink>(out)), sink_(memory_.get()) {}
  bool ok() const { return sink_->ok(); }
  // Bytes written into the sink so far.
  uint64_t size() const { return sink_->Tell(); }
  void U8(uint8_t v) { sink_->Write(&v, 1); }
  void U16LE(uint16_t v) { Put(v, 2); }
  void U32LE(uint32_t v) { Put(v, 4); }
  void I32LE(int32_t v) { Put(uint32_t(v), 4); }
  void U16BE(uint16_t v) { PutBE(v, 2); }
  void U32BE(uint32_t v) { PutBE(v, 4); }
  bool Bytes(const void* p, size_t n) { return sink_->Write(p, n); }
  void Fill(uint8_t v, size_t n) {
    uint8_t run[256];
    std::memset(run, v, sizeof run);
    for (size_t left = n; left;) {
      const size_t take = left < sizeof run ? left : sizeof run;
      sink_->Write(run, take);
      left -= take;
    }
  }

 private:
  void Put(uint64_t v, int n) {
    uint8_t b[8];
    for (int i = 0; i < n; ++i) b[i] = uint8_t(v >> (8 * i));
    sink_->Write(b, size_t(n));
  }
  void PutBE(uint64_t v, int n) {
    uint8_t b[8];
    for (int i = 0; i < n; ++i) b[i] = uint8_t(v >> (8 * (n - 1 - i)));
    sink_->Write(b, size_t(n));
  }
  std::unique_ptr<MemorySink> memory_;
  ByteSink* sink_;
};

// Row packing. Packed rows hold pixels most significant bits first (the order of BMP,
// PCX, TIFF, PNG and every other format the kit reads).

// Unpacks `width` samples of `bits` (1, 2, 4 or 8) bits each from src into one byte each.
// src must hold at least (width * bits + 7) / 8 bytes.
void UnpackRow(const uint8_t* src, uint32_t bits, uint32_t width, uint8_t* dst);
// Packs `width` samples (one byte each, only the low `bits` bits used) into src order.
void PackRow(const uint8_t* src, uint32_t bits, uint32_t width, uint8_t* dst);
// Bytes of a packed row without padding.
inline uint64_t PackedRowBytes(uint64_t width, uint32_t bits) { return (width * bits + 7) / 8; }

// Expands a 5-bit or 6-bit channel value to 8 bits (exact: v * 255 / max, rounded).
inline uint8_t Expand5(uint32_t v) { return uint8_t((v << 3) | (v >> 2)); }
inline uint8_t Expand6(uint32_t v) { return uint8_t((v << 2) | (v >> 4)); }
// Scales a value of `bits` bits (1..16) to 8 bits, rounded.
inline uint8_t ScaleTo8(uint32_t v, uint32_t bits) {
  if (bits == 8) return uint8_t(v);
  const uint32_t max = (bits >= 32) ? 0xFFFFFFFFu : ((1u << bits) - 1);
  if (max == 0) return 0;
  return uint8_t((uint64_t(v) * 255 + max / 2) / max);
}
// Converts a row of little-endian 5-5-5 pixels (x1r5g5b5) to blue-green-red.
void Row555ToBGR(const uint8_t* src, uint32_t width, uint8_t* dst);
// Converts a row of 32-bit blue-green-red-x pixels to blue-green-red, and writes the fourth
// bytes to alpha when alpha is not null.
void RowBGRAToBGR(const uint8_t* src, uint32_t width, uint8_t* dst, uint8_t* alpha);
// Swaps red and blue of a row of 3-byte pixels in place.
void SwapRedBlue(uint8_t* row, uint32_t width);

}  // namespace kit
