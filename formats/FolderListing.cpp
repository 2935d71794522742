#include "formats/FolderListing.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// -1, 0 or 1 for a against b, letters folded and digit runs by value.
int NaturalCompare(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      // Leading zeros do not count; then the longer run is the larger number.
      size_t si = i, sj = j;
      while (si < a.size() && a[si] == '0') ++si;
      while (sj < b.size() && b[sj] == '0') ++sj;
      size_t ei = si, ej = sj;
      while (ei < a.size() && IsDigit(a[ei])) ++ei;
      while (ej < b.size() && IsDigit(b[ej])) ++ej;
      if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
      const int c = a.substr(si, ei - si).compare(b.substr(sj, ej - sj));
      if (c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    const unsigned char ca = static_cast<unsigned char>(Fold(a[i]));
    const unsigned char cb = static_cast<unsigned char>(Fold(b[j]));
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// Reads a folder's entries; false when it cannot be opened. The callback gets the open
// folder's descriptor (for fstatat) and each entry but "." and "..".
template <class F>
bool ForEachEntry(const std::string& folder, F&& f) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return false;
  const int fd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    f(fd, name, e->d_type);
  }
  ::closedir(dir);
  return true;
}

// The entry's status, links followed; false for a dangling link or an unreadable entry.
bool StatAt(int fd, std::string_view name, struct stat& st) {
  return ::fstatat(fd, std::string(name).c_str(), &st, 0) == 0;
}

}  // namespace

bool NameLess(std::string_view a, std::string_view b) {
  const int c = NaturalCompare(a, b);
  return c != 0 ? c < 0 : a < b;
}

bool IsHiddenName(std::string_view name) { return !name.empty() && name.front() == '.'; }

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool ListImageFiles(const std::string& folder, std::vector<ListedFile>& out, bool allKinds, size_t* otherKinds) {
  out.clear();
  size_t others = 0;
  const bool opened = ForEachEntry(folder, [&](int fd, std::string_view name, unsigned char type) {
    if (IsHiddenName(name)) return;
    // Only the default list needs to know of the others.
    const int kind = BrowsableKindFromPath(name, allKinds || otherKinds);
    if (kind < 0) return;
    // The name decides first, so only image-named entries cost a status call, and only
    // when the folder's listing does not already say what they are.
    if (type != DT_REG) {
      if (type != DT_LNK && type != DT_UNKNOWN) return;
      struct stat st {};
      if (!StatAt(fd, name, st) || !S_ISREG(st.st_mode)) return;
    }
    if (kind == kBrowsableOther && !allKinds) ++others;
    else out.push_back({std::string(name), kind});
  });
  if (otherKinds) *otherKinds = opened ? others : 0;
  if (!opened) return false;
  std::sort(out.begin(), out.end(), [](const ListedFile& a, const ListedFile& b) { return NameLess(a.name, b.name); });
  return true;
}

bool ListSubfolders(const std::string& folder, std::vector<Subfolder>& out) {
  out.clear();
  const bool opened = ForEachEntry(folder, [&](int fd, std::string_view name, unsigned char type) {
    if (IsHiddenName(name)) return;
    if (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) return;
    struct stat st {};
    if (!StatAt(fd, name, st) || !S_ISDIR(st.st_mode)) return;
    // A folder's link count is 2 plus its sub-folders where the file system keeps the
    // traditional count; 2 means none. Others report 1 (or anything): then we cannot tell.
    out.push_back({std::string(name), st.st_nlink != 2});
  });
  if (!opened) return false;
  std::sort(out.begin(), out.end(), [](const Subfolder& a, const Subfolder& b) { return NameLess(a.name, b.name); });
  return true;
}

bool IsUserVolume(std::string_view mountPoint, std::string_view fsType) {
  static constexpr std::array<std::string_view, 3> kPlaces{"/media/", "/run/media/", "/mnt/"};
  const bool under = std::any_of(kPlaces.begin(), kPlaces.end(), [&](std::string_view place) {
    return mountPoint.size() > place.size() && mountPoint.substr(0, place.size()) == place;
  });
  if (!under) return false;
  // Read-only system images (snaps) and memory or kernel file systems are not volumes.
  static constexpr std::array<std::string_view, 16> kNotVolumes{
      "squashfs", "proc",    "sysfs",    "tmpfs",   "devtmpfs", "devpts",     "cgroup",    "cgroup2",
      "autofs",   "overlay", "ramfs",    "debugfs", "tracefs",  "securityfs", "fusectl",   "binfmt_misc"};
  return std::find(kNotVolumes.begin(), kNotVolumes.end(), fsType) == kNotVolumes.end();
}

std::string ThumbnailLabel(std::string_view name) {
  // Byte offset after each character; a character is a lead byte and its continuation
  // bytes (10xxxxxx), so a malformed sequence still counts and is never split.
  size_t chars = 0, cutAt = name.size();
  for (size_t i = 0; i < name.size(); ++i) {
    if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80 && i > 0) continue;
    if (chars == kLabelMaxChars - 3) cutAt = i;
    ++chars;
  }
  if (chars <= kLabelMaxChars) return std::string(name);
  return std::string(name.substr(0, cutAt)) + "...";
}

std::string ThumbnailInfoTip(const ImageFileInfo& info) {
  char numbers[3][24];
  std::snprintf(numbers[0], sizeof numbers[0], "%d", info.width);
  std::snprintf(numbers[1], sizeof numbers[1], "%d", info.height);
  std::snprintf(numbers[2], sizeof numbers[2], "%" PRId64, info.fileSize);
  // Built by appending: a name may hold any byte, "%" included.
  std::string tip = "FileName:\t" + info.name;
  tip += "\nWidth:\t";
  tip += numbers[0];
  tip += "\nHeight:\t";
  tip += numbers[1];
  tip += "\nDate-Time:\t" + info.createdText;
  tip += "\nFileSize:\t";
  tip += numbers[2];
  tip += " Bytes\n";
  return tip;
}

std::string FolderToShow(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return path;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}
