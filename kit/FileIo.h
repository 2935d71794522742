// Whole-file reading and atomic writing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kit {

// Reads a whole regular file. On failure returns false and sets error to a short text.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, std::string& error);

// Writes data to a temporary file in the destination's folder, flushes it and renames it
// over path. On any failure the temporary file is removed, the destination is left as it
// was, and error says why. A new file gets the permissions the user's umask allows.
bool WriteFileAtomic(const std::string& path, const std::vector<uint8_t>& data, std::string& error);

}  // namespace kit
