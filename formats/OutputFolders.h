// Output folders: whether a folder text is usable, and creating its missing levels.
// The rules are string logic over a path style; the file system is reached only through
// FolderSystem, so the Windows style can be checked against a fake one.
#pragma once

#include <string>
#include <vector>

#include "formats/PathStyle.h"

// The few file-system operations the folder rules need.
class FolderSystem {
 public:
  virtual ~FolderSystem() = default;
  // True when the path names an existing folder.
  virtual bool IsFolder(const std::string& path) const = 0;
  // Root folders that a folder lookup does not find by name (Windows drive roots such as
  // "C:\"); empty where every root is an ordinary folder.
  virtual std::vector<std::string> DriveRoots() const { return {}; }
  // Creates one folder whose parent exists; false when it could not be made.
  virtual bool MakeFolder(const std::string& path) = 0;
};

// The real file system of this machine (stat and mkdir). Stateless.
class PosixFolderSystem final : public FolderSystem {
 public:
  bool IsFolder(const std::string& path) const override;
  bool MakeFolder(const std::string& path) override;
};

// True when the path is an existing folder. In the drive-letter style a three-character
// path that equals a drive root without regard to case ("c:\") is one too.
bool IsExistingFolder(const PathStyle& style, const FolderSystem& fs, const std::string& path);
bool IsExistingFolder(const std::string& path);

// Decides whether a folder text is usable for output and creates every missing level,
// highest first. Works on the folder the output names use (trailing white space removed,
// "~" expanded). False, with nothing created, for an empty text and for a path whose
// levels run out without reaching an existing folder, a drive ("C:") or a leading
// separator (a relative "ConvImages"). Otherwise the levels are created and the result
// is whether the full path is an existing folder afterwards: a folder that could not be
// made (a missing drive, no permission, a file in the way) is refused rather than
// accepted.
bool EnsureDirectory(const PathStyle& style, FolderSystem& fs, const std::string& path);
// The same in the program's path style over the real file system.
bool EnsureDirectory(const std::string& path);
