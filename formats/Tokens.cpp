/*
 * Expands {token} texts and gathers the values they show. Walk does the parsing and hands each
 * token to a callback in ExpandTokens, which appends the value or refuses the token; CheckTokens
 * runs the same path with nearly empty values, so checking and expanding cannot disagree about
 * syntax. FillSourceTokens and FillPhotoTokens each set their own fields of a TokenValues and
 * leave the others alone, so they can be called in either order before expansion.
 */
#include "formats/Tokens.h"

#include <sys/stat.h>

#include <cstdio>

#include "formats/PathStyle.h"
#include "kit/codecs/Metadata.h"

namespace {

// Walks the text: plain runs go to out, each token to `token` (its name and its argument
// after ':', if any); false at the first fault, with why.
template <class TokenFn>
bool Walk(std::string_view text, std::string& out, std::string* why, TokenFn token) {
  // Clears what was already written, so a caller never sees half an expanded text.
  auto fail = [&](std::string what) {
    if (why) *why = std::move(what);
    out.clear();
    return false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      return fail("a } without its { (write }} for a brace)");
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    // The first closing brace ends the token, so an argument cannot contain one. In "{n:4}" end is
    // 4, the inner text is "n:4", and the walk goes on at position 5.
    const size_t end = text.find('}', i);
    if (end == std::string_view::npos) return fail("a { without its } (write {{ for a brace)");
    const std::string_view inner = text.substr(i + 1, end - i - 1);
    // Only the first colon splits, so {date:%H:%M} keeps "%H:%M" as its argument.
    const size_t colon = inner.find(':');
    const std::string_view name = inner.substr(0, colon);
    const std::string_view arg = colon == std::string_view::npos ? std::string_view() : inner.substr(colon + 1);
    std::string problem;
    // A callback that refuses without giving a problem gets the general message, as for {foo} or
    // {title:3}.
    if (!token(name, arg, colon != std::string_view::npos, problem))
      return fail(problem.empty() ? "unknown token {" + std::string(inner) + "}" : problem);
    i = end;
  }
  return true;
}

// Two characters at most, so the sum cannot overflow: "04" gives 4, while "0", "21" and an empty
// argument are refused.
bool Width(std::string_view arg, int& width) {
  if (arg.empty() || arg.size() > 2) return false;
  width = 0;
  for (char c : arg) {
    if (c < '0' || c > '9') return false;
    width = width * 10 + (c - '0');
  }
  return width >= 1 && width <= 20;
}

}  // namespace

bool ExpandTokens(std::string_view text, const TokenValues& v, std::string& out, std::string* why) {
  out.clear();
  return Walk(text, out, why, [&](std::string_view name, std::string_view arg, bool hasArg, std::string& problem) {
    auto plain = [&](const std::string& value) {
      if (hasArg) return false;
      out += value;
      return true;
    };
    if (name == "title") return plain(v.title);
    if (name == "name") return plain(v.name);
    if (name == "ext") return plain(v.ext);
    if (name == "camera") return plain(v.camera);
    // Zero means the size is not known and shows as nothing rather than "0".
    if (name == "width") return plain(v.width ? std::to_string(v.width) : std::string());
    if (name == "height") return plain(v.height ? std::to_string(v.height) : std::string());
    if (name == "n") {
      int width = 1;
      if (hasArg && !Width(arg, width)) {
        problem = "{n:WIDTH} needs a width from 1 to 20";
        return false;
      }
      // Large enough: the width is at most 20, and the longest long long, sign included, also
      // takes 20 characters.
      char digits[32];
      std::snprintf(digits, sizeof digits, "%0*lld", width, v.number);
      out += digits;
      return true;
    }
    if (name == "date") {
      const std::string format = hasArg ? std::string(arg) : std::string("%Y-%m-%d");
      if (format.empty() || format.size() > 64) {
        problem = "{date:FORMAT} needs a format such as %Y-%m-%d";
        return false;
      }
      // Comes after the format check, so that CheckTokens, which has no date, still reports a bad
      // format.
      if (!v.date) return true;
      char text[256];
      // strftime returns 0 when the result does not fit, and then nothing is appended.
      const size_t n = std::strftime(text, sizeof text, format.c_str(), &*v.date);
      out.append(text, n);
      return true;
    }
    return false;
  });
}

bool CheckTokens(std::string_view text, std::string* why) {
  std::string out;
  TokenValues sample;
  sample.number = 1;
  return ExpandTokens(text, sample, out, why);
}

// Looks only for an opening brace that is not doubled: "{{n}}" gives false, "{{{n}" true. An
// unclosed "{n" also gives true, since the syntax is left to CheckTokens.
bool HasTokens(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{') continue;
    if (i + 1 < text.size() && text[i + 1] == '{') {
      ++i;
      continue;
    }
    return true;
  }
  return false;
}

void FillSourceTokens(const PathStyle& style, std::string_view source, std::string_view extension, long long number,
                      TokenValues& values) {
  values.title = FileTitle(style, source);
  values.name = FileNamePart(style, source);
  values.ext = extension.starts_with('.') ? extension.substr(1) : extension;
  values.number = number;
}

std::optional<std::tm> ExifDate(std::string_view text) {
  // "YYYY:MM:DD HH:MM:SS"; cameras also write "YYYY-MM-DD ..." at times.
  if (text.size() < 10) return std::nullopt;
  // Reads n digits at a fixed position. On failure out may hold a partial number, so the fields go
  // into t only after their checks pass.
  auto number = [&](size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  std::tm t{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The lower limits also turn away an all-zero date such as "0000:00:00 00:00:00".
  if (!number(0, 4, y) || !number(5, 2, mo) || !number(8, 2, d) || y < 1 || mo < 1 || mo > 12 || d < 1 || d > 31)
    return std::nullopt;
  // A missing or bad time does not reject the date; it stays at midnight. Second 60 is allowed as
  // a leap second.
  if (text.size() >= 19 && number(11, 2, h) && number(14, 2, mi) && number(17, 2, s) && h < 24 && mi < 60 && s < 61) {
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
  }
  // tm counts years from 1900 and months from 0, so 2024:05 is stored as 124 and 4.
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  // Lets mktime work out whether daylight saving time applies.
  t.tm_isdst = -1;
  // Fills the weekday and the day of the year, for the formats that show them.
  std::tm norm = t;
  // mktime may shift fields of its argument, so it gets the copy, and only the two derived fields
  // are taken back.
  if (std::mktime(&norm) != -1) {
    t.tm_wday = norm.tm_wday;
    t.tm_yday = norm.tm_yday;
  }
  return t;
}

void FillPhotoTokens(std::span<const uint8_t> exif, const std::string& path, TokenValues& values) {
  values.camera = kit::ExifText(exif, kit::kExifTagModel);
  values.date = ExifDate(kit::ExifText(exif, kit::kExifTagDateTimeOriginal));
  // The EXIF date wins; the file is looked up only without one. If that fails too, the date stays
  // empty and {date} expands to nothing.
  if (values.date) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  std::tm local{};
  if (localtime_r(&st.st_mtime, &local)) values.date = local;
}
