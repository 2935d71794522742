// Tokens in watermark texts and name patterns: {title}, {name}, {ext}, {n} or {n:4} (the
// file's number, zero-padded to the width given), {date} (YYYY-MM-DD) or {date:FORMAT}
// (strftime), {camera}, {width}, {height}; {{ and }} stand for braces. Plain logic, one
// function for every front end.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <cstdint>
#include <span>

struct TokenValues {
  std::string title;   // the source's file name without its extension
  std::string name;    // the source's file name
  std::string ext;     // the output's extension without the dot ("jpg")
  long long number = 0;
  // The capture date (EXIF DateTimeOriginal), else the file's modification time, local.
  std::optional<std::tm> date;
  std::string camera;  // EXIF Model
  uint32_t width = 0, height = 0;  // the output's
};

// The text with every token replaced. False, with why ("unknown token {foo}", "a { without
// its }"), when the text is not well formed; out is then empty. Checking a text without
// values (CheckTokens) gives the same answer.
bool ExpandTokens(std::string_view text, const TokenValues& values, std::string& out, std::string* why = nullptr);
bool CheckTokens(std::string_view text, std::string* why = nullptr);
// Whether the text holds any token (so that a front end knows it needs the values).
bool HasTokens(std::string_view text);

struct PathStyle;
// The values a source's path and its place give: title, name, the output's extension
// (with or without its dot) and the number.
void FillSourceTokens(const PathStyle& style, std::string_view source, std::string_view extension, long long number,
                      TokenValues& values);

// EXIF "YYYY:MM:DD HH:MM:SS" as a date; nullopt when it is not one.
std::optional<std::tm> ExifDate(std::string_view text);
// The capture date and camera of an EXIF block (kit/codecs/Metadata.h ExifText), the date
// falling back to the file's modification time.
void FillPhotoTokens(std::span<const uint8_t> exif, const std::string& path, TokenValues& values);
