// Where an encoder's bytes go: appended to a vector in memory, or written through a small
// buffer into an open file. Encoders write the file front to back and never read it back,
// so a picture is saved without a second copy of it in memory.
//
// Errors stick: the first failed write keeps its status, every later write does nothing
// and returns false, and status() says why. Writers of long runs of rows stop at the
// first false; the caller of the encoder takes the sink's status as the save's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kit/Status.h"

namespace kit {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  ByteSink() = default;
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;

  bool Write(const void* data, size_t n) {
    if (!status_.ok()) return false;
    if (n == 0) return true;
    Status st = Append(static_cast<const uint8_t*>(data), n);
    if (!st.ok()) {
      status_ = std::move(st);
      return false;
    }
    written_ += n;
    return true;
  }
  bool Write(std::span<const uint8_t> data) { return Write(data.data(), data.size()); }
  // Writes n bytes over bytes already written, from offset `at` of what this sink was
  // given (at + n <= Tell()): for formats whose header points to data written after it
  // (TIFF's first directory).
  bool Patch(uint64_t at, const void* data, size_t n) {
    if (!status_.ok()) return false;
    if (at > written_ || n > written_ - at) {
      status_ = Status::Fail(StatusCode::Internal, "Write outside the file");
      return false;
    }
    if (n == 0) return true;
    Status st = Overwrite(at, static_cast<const uint8_t*>(data), n);
    if (!st.ok()) status_ = std::move(st);
    return status_.ok();
  }
  // A hint that about this many more bytes follow; a memory sink reserves them.
  virtual void Expect(uint64_t /*bytes*/) {}

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  // Fails the sink with st unless it failed before.
  void Fail(Status st) {
    if (status_.ok()) status_ = std::move(st);
  }
  // Bytes written so far.
  uint64_t Tell() const { return written_; }

 protected:
  virtual Status Append(const uint8_t* data, size_t n) = 0;
  virtual Status Overwrite(uint64_t at, const uint8_t* data, size_t n) = 0;

 private:
  Status status_;
  uint64_t written_ = 0;
};

// Appends to a vector (which it does not clear). Running out of memory fails the sink
// with AllocationFailureStatus().
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(std::vector<uint8_t>& out) : out_(out), start_(out.size()) {}
  void Expect(uint64_t bytes) override;

 protected:
  Status Append(const uint8_t* data, size_t n) override;
  Status Overwrite(uint64_t at, const uint8_t* data, size_t n) override;

 private:
  std::vector<uint8_t>& out_;
  size_t start_;  // where this sink's bytes begin in out_
};

// Writes a new file from its start, through its open descriptor and a buffer of
// kBufferBytes. Flush() writes what is buffered; a sink destroyed unflushed drops it (its
// file is being discarded). A failed write is IoError "Can't write file: <the system's
// reason>".
class FileSink final : public ByteSink {
 public:
  static constexpr size_t kBufferBytes = size_t(256) << 10;
  explicit FileSink(int fd) : fd_(fd) {}
  // False (with status() set) when the buffered bytes could not be written.
  bool Flush();

 protected:
  Status Append(const uint8_t* data, size_t n) override;
  Status Overwrite(uint64_t at, const uint8_t* data, size_t n) override;

 private:
  Status Drain();
  int fd_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t used_ = 0;
  uint64_t drained_ = 0;  // bytes written to the file; the buffer holds those after them
};

// Writes a buffer a library handed back whole, charged to the memory budget while it is
// held for the write: the sink's status, or the charge's failure.
Status WriteWhole(ByteSink& out, const void* data, size_t n);

}  // namespace kit
