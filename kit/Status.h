// The result of a kit operation: a specific code and a short fixed message. It travels with
// the result or with the image (CKitImage::GetLastStatus), never through a global, so a
// front end can tell "too large" from "damaged" from "unsupported" without reading text.
#pragma once

#include <string>
#include <utility>

namespace kit {

enum class StatusCode {
  Ok,
  BadSignature,  // not this format
  BadHeader,     // this format, but the header is invalid
  Truncated,     // data ends early
  Corrupt,       // pixel data is invalid
  Unsupported,   // valid, but a variant this codec does not handle
  TooLarge,      // exceeds the pixel limit or the file size limit
  BadFrame,      // frame or page index outside the file
  Refused,       // encoder refuses this image (message is the fixed refusal text)
  IoError,       // the file could not be read or written
  Exists,        // the name is taken and the write was not to replace it
  Cancelled,     // the caller's cancel flag was raised during the work
  Failed,        // a pixel operation failed (message says which)
  Internal,      // a broken invariant of the kit itself: always a bug
};

struct Status {
  StatusCode code = StatusCode::Ok;
  std::string message;

  bool ok() const { return code == StatusCode::Ok; }
  static Status Ok() { return {}; }
  static Status Fail(StatusCode c, std::string msg) { return {c, std::move(msg)}; }
};

// A short English name of a code ("too large", "damaged" ...), for logs and reports.
const char* StatusCodeName(StatusCode code);

}  // namespace kit
