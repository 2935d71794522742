/*
 * Turns the user's text for a range or list of 1-based frame numbers into 0-based indices.
 * ParseFrameSelection trims the text, splits it at "-" or "," and reads each piece with
 * LeadingNumber, which never fails, so bad pieces show up as numbers outside the file and are left
 * out. A true result can therefore come with an empty selection.
 */
#include "conversion/FrameSelection.h"

#include <algorithm>

namespace conversion {

namespace {

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// The leading decimal number of a text: white space and a sign may come first; no digits
// read as 0; values beyond 32 bits saturate.
int64_t LeadingNumber(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  // The cap at 2^32 keeps v * 10 well inside 64 bits however many digits follow.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = std::min<int64_t>(v * 10 + (s[i] - '0'), INT64_C(1) << 32);
  return negative ? -v : v;
}

}  // namespace

bool ParseFrameSelection(FrameChoice choice, const std::string& rangeText, const std::string& listText,
                         int32_t frameCount, FrameSelection& selection) {
  selection.clear();
  switch (choice) {
    case FrameChoice::AllFrames:
      selection.push_back(-1);
      return true;
    case FrameChoice::Range: {
      const std::string text = Trim(rangeText);
      const size_t dash = text.find('-');
      if (dash == std::string::npos) return false;
      const int64_t first = LeadingNumber(text.substr(0, dash));
      const int64_t last = LeadingNumber(text.substr(dash + 1));
      // Clamped to the file at both ends: "2-5" gives 1, 2, 3, 4, and "-5" starts at frame 1. "3-"
      // has 0 as its end and selects nothing.
      for (int64_t v = std::max<int64_t>(first, 1); v <= last && v <= frameCount; ++v)
        selection.push_back(int32_t(v - 1));
      return true;
    }
    case FrameChoice::List: {
      std::string text = Trim(listText);
      if (text.find(',') == std::string::npos) return false;
      // The added comma closes the last item, so the loop needs no special case for it.
      text += ',';
      size_t start = 0;
      for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
        const int64_t n = LeadingNumber(text.substr(start, comma - start));
        // Keeps the typed order and drops repeats: "3,1,3" gives 2, 0. An empty item reads as 0
        // and is skipped.
        if (n >= 1 && n <= frameCount &&
            std::find(selection.begin(), selection.end(), int32_t(n - 1)) == selection.end())
          selection.push_back(int32_t(n - 1));
      }
      return true;
    }
  }
  return false;
}

}  // namespace conversion
