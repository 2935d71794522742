// What the image browser shows of the file system, in what order and under what labels:
// the image files of a folder (thumbnail view), the sub-folders of a folder and the
// volumes at the top (folder tree), the thumbnail labels and their info tips.
//
// Plain logic over POSIX directory calls. Names and paths are the file system's bytes
// (UTF-8 on a usual desktop, but any bytes are kept as they are, so every file stays
// reachable); only ThumbnailLabel reads them as UTF-8, to count characters.
// Threads: every function works on its own data and may run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "formats/ImageFormats.h"

// The browser's order of names: letters without regard to ASCII case, runs of digits by
// their value ("img2" before "img10"), then byte order, so that no two different names
// compare equal and every listing has one order.
bool NameLess(std::string_view a, std::string_view b);

// True for the names a desktop hides: those starting with a dot.
bool IsHiddenName(std::string_view name);

// folder and name joined by one "/".
std::string JoinPath(std::string_view folder, std::string_view name);

struct ListedFile {
  std::string name;  // without folder
  int kind = kBrowsableNone;
};

// The image files of a folder as the thumbnail view lists them: every entry the folder
// holds (the first included) that is a regular file, or a link to one, with a browsable
// kind (BrowsableKindFromPath), hidden names left out, in NameLess order. Folders,
// devices, pipes and sockets are never listed, whatever their names: a pipe named like an
// image would stall the loader that reads it. allKinds lists every kind the kit reads.
// When otherKinds is not null it receives the number of files left out only for their
// kind (the ones allKinds would add; 0 with allKinds). Returns false, with out empty and
// otherKinds 0, when the folder cannot be opened.
bool ListImageFiles(const std::string& folder, std::vector<ListedFile>& out, bool allKinds = false,
                    size_t* otherKinds = nullptr);

struct Subfolder {
  std::string name;
  // False only when the folder's link count says it holds no folder; file systems that
  // do not count sub-folders that way report true.
  bool mayHaveSubfolders = true;
};

// The sub-folders of a folder as the folder tree shows them: directories and links to
// directories, hidden names left out, in NameLess order. Returns false, with out empty,
// when the folder cannot be opened.
bool ListSubfolders(const std::string& folder, std::vector<Subfolder>& out);

// True for a mounted file system that a user would call a volume (a USB stick, a second
// disk): mounted under /media, /run/media or /mnt, and not a system image or a pseudo
// file system.
bool IsUserVolume(std::string_view mountPoint, std::string_view fsType);

// Most characters a thumbnail label shows whole.
inline constexpr size_t kLabelMaxChars = 13;

// A thumbnail's label: the name whole when it has at most 13 characters, else its first 10
// characters followed by "...". Characters are UTF-8 sequences, never cut in the middle.
std::string ThumbnailLabel(std::string_view name);

// A thumbnail's info tip:
//   "FileName:\t<name>\nWidth:\t<w>\nHeight:\t<h>\nDate-Time:\t<createdText>\nFileSize:\t<n> Bytes\n"
// createdText keeps ctime's newline, so an empty line follows the date. Before the facts
// are read the numbers are 0 and the date is empty.
std::string ThumbnailInfoTip(const ImageFileInfo& info);

// The folder the browser shows for a path given to it (on the command line, or dropped
// from a file manager): a folder itself, a file's folder; empty when the path names
// neither (missing, or a file without a readable folder part).
std::string FolderToShow(const std::string& path);
