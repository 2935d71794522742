// Output file names: every file a run writes gets its full path from MakeOutputPath.
// Plain string logic; the prefix is always inserted as data, never read as a format.
#pragma once

#include <string>
#include <string_view>

#include "formats/PathStyle.h"

enum class NamingMode : int {
  OriginalTitle = 0,  // folder + source title + extension
  OriginalName = 1,   // folder + source file name + extension
  Sequence = 2,       // folder + prefix + number of `digits` digits + extension
};

// What naming needs of a run's settings.
struct NamingRecord {
  std::string directory;  // output folder as the user gave it (trailing blanks allowed)
  NamingMode mode = NamingMode::OriginalTitle;
  std::string prefix;
  int digits = 4;
  std::string extension;  // dot included
};

// Shortest and longest digit count of sequence names; counts outside are brought to the
// nearest end (the dialog and the command line refuse them before a run starts).
inline constexpr int kMinDigits = 1;
inline constexpr int kMaxDigits = 20;

// The number with at least `digits` digits, zero-padded as printf's "%0*d" pads (a minus
// sign counts towards the width). The width is a minimum: longer numbers stay whole.
std::string PaddedNumber(long long number, int digits);

// The sequence name without folder: prefix + PaddedNumber(number, digits) + extension.
std::string SequenceName(std::string_view prefix, int digits, long long number, std::string_view extension);

// Full output path for one image: the folder of naming.directory (trailing white space
// removed, a separator appended unless it ends in one), then by naming.mode the source
// title, the source file name, or the sequence name, then naming.extension (dot
// included). Modes other than OriginalTitle and Sequence name by the file name. Whether
// the file exists is not checked. `source` is ignored in sequence naming.
std::string MakeOutputPath(const PathStyle& style, const NamingRecord& naming, std::string_view source,
                           long long number);
// The same in the program's path style.
std::string MakeOutputPath(const NamingRecord& naming, std::string_view source, long long number);

// Why a text the user or a stored record gives cannot become part of an output name (a
// sequence prefix), or empty when it can: it would climb out of or into another folder
// ("/", "\\", a part that is ".."), or hold a control character (a byte below 0x20, or
// 0x7f). Checked before any file is read, so nothing read from settings or presets can
// name a file outside the output folder.
std::string NamePartProblem(std::string_view text);

// The Convert dialog's example line: the sequence name of number 1 with ".jpg", whatever
// the naming mode and target format ("NewImage0001.jpg" for the start values).
std::string ExampleOutputName(std::string_view prefix, int digits);

// The prefix of extracted frames: the source file's title followed by "_frame_"
// (C:\anim\walk.gif gives "walk_frame_").
std::string FrameExtractionPrefix(const PathStyle& style, std::string_view source);
std::string FrameExtractionPrefix(std::string_view source);
