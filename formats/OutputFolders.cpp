#include "formats/OutputFolders.h"

#include <cerrno>
#include <deque>
#include <sys/stat.h>

namespace {

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The path in the form a folder lookup finds: trailing separators dropped (a root keeps
// its one), and a bare drive "C:" as its root "C:\".
std::string LookupForm(const PathStyle& style, std::string path) {
  while (path.size() > 1 && path.back() == style.separator) path.pop_back();
  if (style.driveLetters && path.size() == 2 && path[1] == ':') path += style.separator;
  return path;
}

}  // namespace

bool PosixFolderSystem::IsFolder(const std::string& path) const {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PosixFolderSystem::MakeFolder(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

bool IsExistingFolder(const PathStyle& style, const FolderSystem& fs, const std::string& path) {
  if (fs.IsFolder(path)) return true;
  if (style.driveLetters && path.size() == 3)
    for (const std::string& root : fs.DriveRoots())
      if (SameIgnoringAsciiCase(path, root)) return true;
  return false;
}

bool IsExistingFolder(const std::string& path) {
  PosixFolderSystem fs;
  return IsExistingFolder(ProgramPathStyle(), fs, path);
}

bool EnsureDirectory(const PathStyle& style, FolderSystem& fs, const std::string& text) {
  const std::string folder = OutputFolderPath(style, text);
  if (folder.empty()) return false;
  const std::string path = LookupForm(style, folder);

  // Walk up from the full path to the nearest existing folder; the levels to create
  // collect highest first.
  std::deque<std::string> levels{path};
  std::string rest = path;
  size_t sep = rest.rfind(style.separator);
  bool reachedFolder = false;
  while (sep != std::string::npos && sep > 0) {
    rest.resize(sep);
    if (IsExistingFolder(style, fs, rest)) {
      reachedFolder = true;
      break;
    }
    levels.push_front(rest);
    sep = rest.rfind(style.separator);
  }
  // Out of separators without an existing folder: only a drive may remain. A separator
  // at position 0 means the path starts at a root, which always exists.
  if (!reachedFolder && sep == std::string::npos) {
    if (!style.driveLetters || rest.empty() || rest.back() != ':') return false;
  }

  // A level that already exists or cannot be made shows in the final check.
  for (const std::string& level : levels) fs.MakeFolder(level);
  return IsExistingFolder(style, fs, path);
}

bool EnsureDirectory(const std::string& path) {
  PosixFolderSystem fs;
  return EnsureDirectory(ProgramPathStyle(), fs, path);
}
