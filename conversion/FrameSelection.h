// The frames a user chooses to extract from a file: all of them, a range or a list, as the
// Extract Frames dialog and the command line's --frames take them. Plain text rules; the
// words shown for a bad choice belong to the front ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace conversion {

// The frames a user chose: exactly {-1} for all frames, else 0-based indices in order.
using FrameSelection = std::vector<int32_t>;

enum class FrameChoice { AllFrames, Range, List };

// Parses the Extract Frames dialog's choice for a file of frameCount frames into
// selection (cleared first). False (and selection empty) for a range without "-" or a list
// without ","; each front end then says so in its own words.
bool ParseFrameSelection(FrameChoice choice, const std::string& rangeText, const std::string& listText,
                         int32_t frameCount, FrameSelection& selection);

}  // namespace conversion
