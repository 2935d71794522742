// Path styles: the string rules of output names and output folders, written once for two
// styles of path. The program uses the POSIX style; the Windows style ("\" separator,
// drive letters) exists so the rules can be checked against Windows paths too.
// Plain string logic: nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>
#include <utility>

struct PathStyle {
  char separator = '/';
  // Windows: a path whose levels run out at a text ending in ":" names a drive.
  bool driveLetters = false;
  // What a leading "~" (alone or followed by the separator) stands for; empty: "~" is
  // an ordinary name.
  std::string home;

  static PathStyle Windows() { return PathStyle{'\\', true, {}}; }
  static PathStyle Posix(std::string home) { return PathStyle{'/', false, std::move(home)}; }
};

// The style the program uses: POSIX, with the user's home folder ($HOME, else the
// password database; empty when neither gives one).
PathStyle ProgramPathStyle();

// The user's home folder as ProgramPathStyle sees it.
std::string HomeFolder();

// The text with trailing blanks, tabs and line breaks removed.
std::string_view TrimTrailingSpace(std::string_view text);

// "~" and "~<sep>..." with the style's home in place of "~"; any other text unchanged.
std::string ExpandHome(const PathStyle& style, std::string_view path);

// The output folder a directory text names: trailing white space removed, then the home
// folder expanded. Output names and folder creation both go through this, so files land
// in the folder that was checked and created.
std::string OutputFolderPath(const PathStyle& style, std::string_view directory);

// The part of a path after its last separator (all of it when it has none).
std::string_view FileNamePart(const PathStyle& style, std::string_view path);

// The file name of a path cut before its last dot. A name without a dot, or whose only
// dot is its first character (".profile"), is its own title, so that such files do not
// all share one empty title.
std::string_view FileTitle(const PathStyle& style, std::string_view path);
