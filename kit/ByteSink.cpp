/*
 * Carries an encoder's bytes to a vector or a file descriptor, turning allocation and system
 * errors into a Status. ByteSink's Write and Patch check the sticky status and the range before
 * they call Append and Overwrite, which therefore test neither. In a FileSink, drained_ splits the
 * output: earlier bytes are in the file, later ones in the buffer.
 */
#include "kit/ByteSink.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "kit/MemoryBudget.h"

namespace kit {

void MemorySink::Expect(uint64_t bytes) {
  if (!ok()) return;
  try {
    // Tested before the sum and the cast, so a huge hint cannot wrap round to a small reservation.
    if (bytes > out_.max_size() - out_.size()) throw std::bad_alloc();
    out_.reserve(out_.size() + size_t(bytes));
  } catch (const std::bad_alloc&) {
    Fail(AllocationFailureStatus());
  }
}

Status MemorySink::Append(const uint8_t* data, size_t n) {
  try {
    out_.insert(out_.end(), data, data + n);
  } catch (const std::bad_alloc&) {
    return AllocationFailureStatus();
  }
  return Status::Ok();
}

Status MemorySink::Overwrite(uint64_t at, const uint8_t* data, size_t n) {
  // Offsets count from start_, since the vector may have held bytes before this sink.
  std::memcpy(out_.data() + start_ + size_t(at), data, n);
  return Status::Ok();
}

namespace {
Status WriteFailed() { return Status::Fail(StatusCode::IoError, std::string("Can't write file: ") + std::strerror(errno)); }

// Writes all n bytes at the descriptor's position.
Status WriteOut(int fd, const uint8_t* p, size_t n) {
  // write() may take fewer bytes than asked, so the loop goes on with the rest.
  while (n) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return WriteFailed();
    }
    p += w;
    n -= size_t(w);
  }
  return Status::Ok();
}
}  // namespace

Status FileSink::Drain() {
  Status st = WriteOut(fd_, buffer_.get(), used_);
  if (!st.ok()) return st;
  drained_ += used_;
  used_ = 0;
  return Status::Ok();
}

Status FileSink::Overwrite(uint64_t at, const uint8_t* data, size_t n) {
  // The part still in the buffer is changed there, the rest in the file.
  if (at + n > drained_) {
    // With drained_ 100, at 98 and n 5, skip is 2: three bytes go to the buffer's start and two to
    // the file.
    const size_t from = at > drained_ ? size_t(at - drained_) : 0;
    const size_t skip = at > drained_ ? 0 : size_t(drained_ - at);
    std::memcpy(buffer_.get() + from, data + skip, n - skip);
    n = skip;
  }
  while (n) {
    // pwrite leaves the descriptor's position alone, so later appends still continue at the end.
    const ssize_t w = ::pwrite(fd_, data, n, off_t(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      return WriteFailed();
    }
    data += w;
    at += uint64_t(w);
    n -= size_t(w);
  }
  return Status::Ok();
}

Status FileSink::Append(const uint8_t* data, size_t n) {
  // Only with an empty buffer, or this block would overtake the bytes waiting there.
  if (used_ == 0 && n >= kBufferBytes) {
    // A block at least as large as the buffer goes to the file as it is.
    Status st = WriteOut(fd_, data, n);
    if (st.ok()) drained_ += n;
    return st;
  }
  if (!buffer_) buffer_.reset(new (std::nothrow) uint8_t[kBufferBytes]);
  if (!buffer_) return Status::Fail(StatusCode::IoError, "Out of memory");
  while (n) {
    const size_t take = std::min(n, kBufferBytes - used_);
    std::memcpy(buffer_.get() + used_, data, take);
    used_ += take;
    data += take;
    n -= take;
    // Draining as soon as it is full leaves room for the next pass, so take is never 0.
    if (used_ == kBufferBytes) {
      Status st = Drain();
      if (!st.ok()) return st;
    }
  }
  return Status::Ok();
}

bool FileSink::Flush() {
  if (!ok()) return false;
  Status st = Drain();
  if (!st.ok()) Fail(std::move(st));
  return ok();
}

Status WriteWhole(ByteSink& out, const void* data, size_t n) {
  // Lives until the return, so the charge covers the whole write.
  BudgetCharge held;
  Status st = ChargeWorkingMemory(n, held);
  if (!st.ok()) return st;
  out.Write(data, n);
  return out.status();
}

}  // namespace kit
