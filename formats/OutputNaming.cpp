/*
 * Turns an image's source path, number and naming settings into a full output path, and judges
 * beforehand whether a pattern or prefix may be used. MakeOutputPath resolves the folder, then
 * takes the name from SequenceName, PatternName or the source path itself. Patterns are handled
 * with '/' between folders throughout and get the style's separator only at the end. PatternName
 * runs PatternProblem itself and answers a refused pattern with an empty name, so patterns need
 * checking before files are named. No state is kept between calls.
 */
#include "formats/OutputNaming.h"

#include <algorithm>
#include <charconv>
#include <vector>


// With -7 and 4 digits, the sign takes one place of the width and two zeros go before the "7",
// which gives "-007".
std::string PaddedNumber(long long number, int digits) {
  digits = std::clamp(digits, kMinDigits, kMaxDigits);
  char buf[32];
  const bool negative = number < 0;
  // The magnitude as unsigned, so the most negative value has one too.
  const unsigned long long magnitude = negative ? 0ull - (unsigned long long)number : (unsigned long long)number;
  // The magnitude has at most 19 digits, so it fits the buffer and no error check is needed.
  // to_chars writes no terminator, so the length comes from the end pointer.
  const auto res = std::to_chars(buf, buf + sizeof buf, magnitude);
  const size_t length = size_t(res.ptr - buf);
  std::string out;
  if (negative) out += '-';
  // The clamp keeps digits at 1 or more, so giving up a place to the sign cannot wrap below zero.
  const size_t width = size_t(digits) - (negative ? 1 : 0);
  if (length < width) out.append(width - length, '0');
  out.append(buf, length);
  return out;
}

std::string SequenceName(std::string_view prefix, int digits, long long number, std::string_view extension) {
  std::string out(prefix);
  out += PaddedNumber(number, digits);
  out += extension;
  return out;
}

std::string MakeOutputPath(const PathStyle& style, const NamingRecord& settings, std::string_view source,
                           long long number, const TokenValues* photo) {
  std::string out = OutputFolderPath(style, settings.directory);
  if (out.empty() || out.back() != style.separator) out += style.separator;
  switch (settings.mode) {
    case NamingMode::Sequence:
      out += SequenceName(settings.prefix, settings.digits, number, settings.extension);
      return out;
    case NamingMode::Pattern: {
      // Works on a copy, so the caller's photo values stay unchanged while this file's title,
      // name, extension and number are filled in.
      TokenValues values = photo ? *photo : TokenValues();
      FillSourceTokens(style, source, settings.extension, number, values);
      std::string name = PatternName(settings.pattern, values, settings.extension);
      if (style.separator != '/') std::replace(name.begin(), name.end(), '/', style.separator);
      out += name;
      return out;
    }
    case NamingMode::OriginalTitle:
      out += FileTitle(style, source);
      break;
    default:
      // The old extension stays: walk.gif written as .jpg becomes walk.gif.jpg here, but walk.jpg
      // under OriginalTitle.
      out += FileNamePart(style, source);
      break;
  }
  out += settings.extension;
  return out;
}

std::string MakeOutputPath(const NamingRecord& settings, std::string_view source, long long number,
                           const TokenValues* photo) {
  return MakeOutputPath(ProgramPathStyle(), settings, source, number, photo);
}

namespace {

// The unsigned parameter matters: as a signed char, bytes from 0x80 up (UTF-8 names) would be
// negative and count as control characters.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A value read from a file as part of one name: no folder, no control character.
std::string NameSafe(std::string value) {
  for (char& c : value)
    if (c == '/' || IsControl((unsigned char)c)) c = '_';
  return value;
}

// The parts between slashes, empty ones too.
std::vector<std::string_view> Parts(std::string_view text) {
  std::vector<std::string_view> parts;
  // Even an empty text gives one part, so back() is valid on the result. The views point into
  // text, which must outlive them.
  for (size_t start = 0;;) {
    const size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

}  // namespace

std::string PatternProblem(std::string_view pattern) {
  // Must come first, because front() below needs at least one character.
  if (pattern.empty()) return "it is empty";
  for (unsigned char c : pattern)
    if (IsControl(c)) return "it holds a control character";
  if (pattern.front() == '/') return "it starts with '/'";
  std::string why;
  if (!CheckTokens(pattern, &why)) return why;
  for (std::string_view part : Parts(pattern)) {
    if (part.empty()) return "a part between slashes is empty";
    if (part == "..") return "a part is '..'";
  }
  return {};
}

PatternNeeds NeedsOf(std::string_view pattern) {
  // A value is needed when the name changes with it.
  auto differs = [&](const TokenValues& with) {
    // A malformed pattern leaves both texts empty and therefore equal, so it needs nothing.
    std::string a, b;
    ExpandTokens(pattern, TokenValues(), a);
    ExpandTokens(pattern, with, b);
    return a != b;
  };
  TokenValues photo;
  photo.camera = "x";
  photo.date = ExifDate("2024:05:06 14:30:00");
  TokenValues size;
  // Zero expands to nothing, just like no size at all, so the sample has to be nonzero to show a
  // difference.
  size.width = size.height = 1;
  return {differs(photo), differs(size)};
}

std::string PatternName(std::string_view pattern, const TokenValues& values, std::string_view extension) {
  if (!PatternProblem(pattern).empty()) return {};
  TokenValues safe = values;
  // The date is not in this list, so a '/' in its format does make folders: {date:%Y/%m}/{title}
  // can give 2024/05/walk.
  for (std::string* text : {&safe.title, &safe.name, &safe.ext, &safe.camera}) *text = NameSafe(std::move(*text));
  std::string expanded;
  if (!ExpandTokens(pattern, safe, expanded)) return {};
  // A date format may still give control characters (%n, %t).
  for (char& c : expanded)
    if (IsControl((unsigned char)c)) c = '_';
  const std::vector<std::string_view> parts = Parts(expanded);
  std::string out;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // Without a camera, {camera}/{title} expands to "/walk"; dropping the empty part keeps the
    // name relative to the output folder.
    if (parts[i].empty() || parts[i] == ".") continue;
    out += parts[i] == ".." ? std::string_view("_") : parts[i];
    out += '/';
  }
  out += parts.back().empty() ? std::string_view("_") : parts.back();
  out += extension;
  return out;
}

std::string NamePartProblem(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '/') return "it holds a '/'";
    if (c == '\\') return "it holds a '\\'";
    if (c < 0x20 || c == 0x7f) return "it holds a control character";
  }
  // Only the whole text is compared, so "a..b" passes, and so does an empty prefix.
  if (text == "..") return "it is '..'";
  return {};
}

std::string ExampleOutputName(std::string_view prefix, int digits) { return SequenceName(prefix, digits, 1, ".jpg"); }

// For instance, {title}_{width}x{height} with ".png" gives example_1600x1200.png.
std::string ExamplePatternName(std::string_view pattern, std::string_view extension) {
  TokenValues sample;
  sample.title = "example";
  sample.name = "example.jpg";
  sample.ext = extension.starts_with('.') ? extension.substr(1) : extension;
  sample.number = 1;
  sample.date = ExifDate("2024:05:06 14:30:00");
  sample.camera = "Camera";
  sample.width = 1600;
  sample.height = 1200;
  return PatternName(pattern, sample, extension);
}

std::string FrameExtractionPrefix(const PathStyle& style, std::string_view source) {
  return std::string(FileTitle(style, source)) + "_frame_";
}

std::string FrameExtractionPrefix(std::string_view source) { return FrameExtractionPrefix(ProgramPathStyle(), source); }
