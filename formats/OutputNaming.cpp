#include "formats/OutputNaming.h"

#include <algorithm>
#include <charconv>


std::string PaddedNumber(long long number, int digits) {
  digits = std::clamp(digits, kMinDigits, kMaxDigits);
  char buf[32];
  const bool negative = number < 0;
  // The magnitude as unsigned, so the most negative value has one too.
  const unsigned long long magnitude = negative ? 0ull - (unsigned long long)number : (unsigned long long)number;
  const auto res = std::to_chars(buf, buf + sizeof buf, magnitude);
  const size_t length = size_t(res.ptr - buf);
  std::string out;
  if (negative) out += '-';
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
                           long long number) {
  std::string out = OutputFolderPath(style, settings.directory);
  if (out.empty() || out.back() != style.separator) out += style.separator;
  switch (settings.mode) {
    case NamingMode::Sequence:
      out += SequenceName(settings.prefix, settings.digits, number, settings.extension);
      return out;
    case NamingMode::OriginalTitle:
      out += FileTitle(style, source);
      break;
    default:
      out += FileNamePart(style, source);
      break;
  }
  out += settings.extension;
  return out;
}

std::string MakeOutputPath(const NamingRecord& settings, std::string_view source, long long number) {
  return MakeOutputPath(ProgramPathStyle(), settings, source, number);
}

std::string NamePartProblem(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '/') return "it holds a '/'";
    if (c == '\\') return "it holds a '\\'";
    if (c < 0x20 || c == 0x7f) return "it holds a control character";
  }
  if (text == "..") return "it is '..'";
  return {};
}

std::string ExampleOutputName(std::string_view prefix, int digits) { return SequenceName(prefix, digits, 1, ".jpg"); }

std::string FrameExtractionPrefix(const PathStyle& style, std::string_view source) {
  return std::string(FileTitle(style, source)) + "_frame_";
}

std::string FrameExtractionPrefix(std::string_view source) { return FrameExtractionPrefix(ProgramPathStyle(), source); }
