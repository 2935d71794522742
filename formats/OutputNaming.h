// Output file names: every file a run writes gets its full path from MakeOutputPath.
// Plain string logic; the prefix is always inserted as data, never read as a format.
#pragma once

#include <string>
#include <string_view>

#include "formats/PathStyle.h"
#include "formats/Tokens.h"

enum class NamingMode : int {
  OriginalTitle = 0,  // folder + source title + extension
  OriginalName = 1,   // folder + source file name + extension
  Sequence = 2,       // folder + prefix + number of `digits` digits + extension
  Pattern = 3,        // folder + the name pattern's name (sub-folders too) + extension
};

// What naming needs of a run's settings.
struct NamingRecord {
  std::string directory;  // output folder as the user gave it (trailing blanks allowed)
  NamingMode mode = NamingMode::OriginalTitle;
  std::string prefix;
  int digits = 4;
  std::string extension;  // dot included
  std::string pattern = {};  // Pattern: tokens of Tokens.h, "/" between sub-folders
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
// included). Modes other than OriginalTitle, Sequence and Pattern name by the file name.
// Whether the file exists is not checked. `source` is ignored in sequence naming. Pattern
// naming takes the capture date, camera and output size from `photo` (when given; its
// title, name, extension and number are replaced by the file's); without it they are
// empty.
std::string MakeOutputPath(const PathStyle& style, const NamingRecord& naming, std::string_view source,
                           long long number, const TokenValues* photo = nullptr);
// The same in the program's path style.
std::string MakeOutputPath(const NamingRecord& naming, std::string_view source, long long number,
                           const TokenValues* photo = nullptr);

// Why a name pattern cannot name files inside the output folder, or empty when it can:
// empty, not well formed (CheckTokens), starting with "/" (an absolute path), holding a
// control character, or with a part between slashes that is empty or "..". Checked before
// any file is read, as NamePartProblem checks a prefix.
std::string PatternProblem(std::string_view pattern);

// What the pattern's names take from each file besides its name and number: its EXIF
// (capture date, camera) and its output size. Each is needed when some value of it
// changes the name, so a header is read only for patterns that show it.
struct PatternNeeds {
  bool photo = false;  // {date}, {camera}
  bool size = false;   // {width}, {height}
};
PatternNeeds NeedsOf(std::string_view pattern);

// The pattern's name (relative to the output folder, "/" between folders) with the
// extension (dot included) after it. A value read from a file never makes or leaves a
// folder: "/" and control characters in values become "_", a folder part that comes out
// empty or "." is left out, one that comes out ".." becomes "_", and an empty last part
// becomes "_". A pattern PatternProblem refuses gives an empty name.
std::string PatternName(std::string_view pattern, const TokenValues& values, std::string_view extension);

// Why a text the user or a stored record gives cannot become part of an output name (a
// sequence prefix), or empty when it can: it would climb out of or into another folder
// ("/", "\\", a part that is ".."), or hold a control character (a byte below 0x20, or
// 0x7f). Checked before any file is read, so nothing read from settings or presets can
// name a file outside the output folder.
std::string NamePartProblem(std::string_view text);

// The Convert dialog's example line: the sequence name of number 1 with ".jpg", whatever
// the naming mode and target format ("NewImage0001.jpg" for the start values).
std::string ExampleOutputName(std::string_view prefix, int digits);

// The pattern's example line: the name of a sample photo (example.jpg, number 1, taken
// 2024-05-06 14:30:00 by "Camera", 1600 x 1200) written as extension; empty for a pattern
// PatternProblem refuses.
std::string ExamplePatternName(std::string_view pattern, std::string_view extension);

// The prefix of extracted frames: the source file's title followed by "_frame_"
// (C:\anim\walk.gif gives "walk_frame_").
std::string FrameExtractionPrefix(const PathStyle& style, std::string_view source);
std::string FrameExtractionPrefix(std::string_view source);
