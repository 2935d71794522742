/*
 * Checks how EnsureDirectory creates the missing levels of an output path and how IsExistingFolder
 * recognises folders and drive roots. FakeFolders stands in for the disk, so Windows and POSIX
 * rules both run on one host; tests seed its sets, make the call, then compare the result with the
 * log of created folders. The last test repeats the basics on the real file system.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "formats/OutputFolders.h"
#include "tests/support/TestSupport.h"

using testsupport::TempDir;

namespace {

// A file system in memory: folders by their exact text, drive roots that a folder lookup
// does not find by name (as on Windows), files, and folders in which nothing can be made.
class FakeFolders final : public FolderSystem {
 public:
  // Roots must be given with their separator, as "C:\\", because MakeFolder compares them in that
  // form.
  FakeFolders(const PathStyle& style, std::vector<std::string> roots) : style_(style), roots_(std::move(roots)) {}

  // Public so that a test can seed them directly. MakeFolder adds to folders and created but
  // leaves files and readOnly as they were set.
  std::set<std::string> folders, files, readOnly;
  std::vector<std::string> created;  // successful creations, in order

  bool IsFolder(const std::string& path) const override { return folders.contains(path); }
  std::vector<std::string> DriveRoots() const override { return roots_; }
  // Makes a single level and fails when the parent is missing, so the code under test has to work
  // from the highest missing level down. A path that already exists also fails.
  bool MakeFolder(const std::string& path) override {
    if (folders.contains(path) || files.contains(path)) return false;
    if (std::find(roots_.begin(), roots_.end(), path) != roots_.end()) return false;
    const size_t sep = path.rfind(style_.separator);
    if (sep == std::string::npos) return false;  // a bare drive or relative name
    // "C:\\ConvImages" gives the parent "C:", and "/ConvImages" gives an empty one.
    const std::string parent = path.substr(0, sep);
    bool parentExists = parent.empty() || folders.contains(parent);  // "" is the current root
    // The cut above removed the separator from a drive root, so it is put back before the search:
    // "C:" is looked up as "C:\\", while "Q:" finds no root and the creation fails.
    if (style_.driveLetters && parent.size() == 2 && parent[1] == ':')
      parentExists = std::find(roots_.begin(), roots_.end(), parent + style_.separator) != roots_.end();
    if (!parentExists || readOnly.contains(parent)) return false;
    folders.insert(path);
    // Logged exactly as passed in, so blanks or separators that should have been dropped would
    // show up in the comparison.
    created.push_back(path);
    return true;
  }

 private:
  PathStyle style_;
  std::vector<std::string> roots_;
};

// An empty created list fits both a folder that was already there and a refused path; result tells
// the two apart.
struct FolderCase {
  const char* what;
  bool windows;
  const char* path;
  std::vector<std::string> existing;
  bool result;
  std::vector<std::string> created;
};

}  // namespace

TEST(EnsureDirectory, FolderRulesInBothStyles) {
  const std::vector<FolderCase> cases = {
      {"one missing level", true, "C:\\ConvImages", {}, true, {"C:\\ConvImages"}},
      {"one missing level", false, "/ConvImages", {}, true, {"/ConvImages"}},
      {"levels highest first", true, "D:\\a\\b\\c", {"D:\\a"}, true, {"D:\\a\\b", "D:\\a\\b\\c"}},
      {"levels highest first", false, "/a/b/c", {"/a"}, true, {"/a/b", "/a/b/c"}},
      {"relative without drive", true, "ConvImages", {}, false, {}},
      {"relative without drive", false, "ConvImages", {}, false, {}},
      {"relative under a missing folder", true, "out\\images", {}, false, {}},
      {"relative under a missing folder", false, "out/images", {}, false, {}},
      {"relative under an existing folder", true, "out\\images", {"out"}, true, {"out\\images"}},
      {"relative under an existing folder", false, "out/images", {"out"}, true, {"out/images"}},
      {"empty", true, "", {}, false, {}},
      {"empty", false, "", {}, false, {}},
      {"blanks only", false, "   ", {}, false, {}},
      {"drive alone", true, "C:", {}, true, {}},
      {"root alone", false, "/", {}, true, {}},
      {"drive root in another case", true, "c:\\", {}, true, {}},
      {"leading separator", true, "\\images", {}, true, {"\\images"}},
      {"missing drive is refused", true, "Q:\\x", {}, false, {}},
      {"trailing blanks dropped", true, "C:\\out  ", {}, true, {"C:\\out"}},
      {"trailing blanks dropped", false, "/out  ", {}, true, {"/out"}},
      {"trailing separator", true, "C:\\out\\", {"C:\\out"}, true, {}},
      {"trailing separator", false, "/out/", {"/out"}, true, {}},
      {"already there", false, "/a/b", {"/a", "/a/b"}, true, {}},
      {"home folder", false, "~/out/x", {"/home/u"}, true, {"/home/u/out", "/home/u/out/x"}},
  };
  for (const FolderCase& c : cases) {
    const PathStyle style = c.windows ? PathStyle::Windows() : PathStyle::Posix("/home/u");
    // A new fake for each row, so folders made by one case cannot satisfy the parent check of the
    // next.
    FakeFolders fs(style, c.windows ? std::vector<std::string>{"C:\\", "D:\\"} : std::vector<std::string>{});
    // The POSIX style has no drive roots, so "/" has to be an ordinary folder for the "root alone"
    // row to succeed.
    if (!c.windows) fs.folders.insert("/");
    fs.folders.insert(c.existing.begin(), c.existing.end());
    const std::string label = std::string(c.what) + (c.windows ? " (Windows)" : " (POSIX)") + ": " + c.path;
    EXPECT_EQ(EnsureDirectory(style, fs, c.path), c.result) << label;
    EXPECT_EQ(fs.created, c.created) << label;
  }
}

TEST(EnsureDirectory, FolderThatCannotBeMadeIsRefused) {
  for (const bool windows : {true, false}) {
    const PathStyle style = windows ? PathStyle::Windows() : PathStyle::Posix("/home/u");
    const std::string sep(1, style.separator);
    const std::string base = windows ? "C:\\locked" : "/locked";
    FakeFolders fs(style, {"C:\\"});
    fs.folders.insert({"/", base});
    // base is also in folders, so its children have an existing parent and it is this entry that
    // makes the creation of "new" fail.
    fs.readOnly.insert(base);
    fs.files.insert(base + sep + "file");
    EXPECT_FALSE(EnsureDirectory(style, fs, base + sep + "new")) << base;
    EXPECT_FALSE(EnsureDirectory(style, fs, base + sep + "file")) << "a file in the way";
    EXPECT_FALSE(EnsureDirectory(style, fs, base + sep + "file" + sep + "sub")) << "a file as a level";
    EXPECT_TRUE(fs.created.empty());
  }
}

TEST(IsExistingFolder, DriveRootsMatchOnlyAsThreeCharacters) {
  // No folders are seeded, so a true result can come from the drive roots alone. The match ignores
  // letter case but needs the separator.
  FakeFolders fs(PathStyle::Windows(), {"C:\\"});
  EXPECT_TRUE(IsExistingFolder(PathStyle::Windows(), fs, "C:\\"));
  EXPECT_TRUE(IsExistingFolder(PathStyle::Windows(), fs, "c:\\"));
  EXPECT_FALSE(IsExistingFolder(PathStyle::Windows(), fs, "C:"));
  EXPECT_FALSE(IsExistingFolder(PathStyle::Windows(), fs, "D:\\"));
  EXPECT_FALSE(IsExistingFolder(PathStyle::Posix(""), fs, "C:\\")) << "no drives in the POSIX style";
}

TEST(EnsureDirectory, RealFileSystem) {
  TempDir dir;
  const std::string deep = (dir.path() / "a" / "b" / "c").string();
  EXPECT_TRUE(EnsureDirectory(deep));
  EXPECT_TRUE(IsExistingFolder(deep));
  EXPECT_TRUE(EnsureDirectory(deep + "/")) << "an existing folder again";

  const std::string file = dir.file("plain");
  std::ofstream(file) << "x";
  EXPECT_FALSE(IsExistingFolder(file));
  EXPECT_FALSE(EnsureDirectory(file));
  EXPECT_FALSE(EnsureDirectory(file + "/sub"));
  // On Linux, /proc takes no new folders even from root, so this holds whatever rights the test
  // runs with.
  EXPECT_FALSE(EnsureDirectory("/proc/tarnwell-no-such-folder/x"));
  EXPECT_FALSE(std::filesystem::exists(file + "/sub"));
}
