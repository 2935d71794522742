// What every fuzz target does with the kit's answers: a status of code Internal is a
// broken invariant of the kit itself, so the target stops there as a crash the fuzzer
// records. Any other failure is an ordinary answer to bad input.
#pragma once

#include "kit/KitImage.h"
#include "kit/Status.h"

// Passes a status through, trapping on Internal.
inline const kit::Status& TrapOnInternal(const kit::Status& status) {
  if (status.code == kit::StatusCode::Internal) __builtin_trap();
  return status;
}

// Passes the result of a CKitImage call through; a failure is checked through the image's
// last status.
inline bool TrapOnInternal(bool ok, const CKitImage& image) {
  if (!ok) TrapOnInternal(image.GetLastStatus());
  return ok;
}
