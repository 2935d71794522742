/*
 * Checks what a folder browser shows: the image files and sub-folders of a folder, their order,
 * and the texts and paths made from them. The listing tests build a real temporary folder with
 * look-alikes such as pipes, links and folders with image names, list it, and compare names in
 * order. The remaining tests feed tables of strings to the helpers for name order, labels, info
 * tips, mount points and paths. The files hold a single character, so the listing has to judge by
 * name and file type, not by content.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "formats/FolderListing.h"
#include "tests/support/TestSupport.h"

using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// The temporary stream is closed at the end of the statement, so the file is complete on disk
// before a listing starts.
void Touch(const TempDir& dir, const std::string& name) { std::ofstream(dir.file(name)) << "x"; }

std::vector<std::string> Names(const std::vector<ListedFile>& files) {
  std::vector<std::string> out;
  for (const ListedFile& f : files) out.push_back(f.name);
  return out;
}

}  // namespace

// Links are followed: link.bmp leads to a regular file and is listed, while dangling.bmp has no
// target and folderlink.gif leads to a folder. Names starting with a dot are left out, and so are
// PNG, TGA and ICO unless the caller asks for every kind.
TEST(FolderListing, ListsBrowsableRegularFilesInNameOrder) {
  TempDir dir;
  for (const char* name : {"b.JPG", "a.bmp", "c.jpeg", "d.gif", "e.tif", "f.TIFF", "g.pcx", "h.wmf",
                           "logo.png", "shot.tga", "icon.ico", "x.wbmp", "x.emf", "notes.txt", "noext",
                           ".hidden.jpg", "img10.jpg", "img9.jpg", "IMG9.jpg"})
    Touch(dir, name);
  fs::create_directory(dir.path() / "folder.jpg");
  // Named like a picture but not a regular file. Opening a pipe for reading would wait for a
  // writer, so it has to be ruled out by its type.
  ASSERT_EQ(::mkfifo(dir.file("pipe.jpg").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "a.bmp", dir.path() / "link.bmp");
  fs::create_symlink(dir.path() / "missing.bmp", dir.path() / "dangling.bmp");
  fs::create_directory_symlink(dir.path() / "folder.jpg", dir.path() / "folderlink.gif");

  std::vector<ListedFile> files;
  ASSERT_TRUE(ListImageFiles(dir.path().string(), files));
  // Case-blind, digits by value, and two names that differ only in case both kept.
  const std::vector<std::string> expected{"a.bmp", "b.JPG",    "c.jpeg",   "d.gif",  "e.tif", "f.TIFF", "g.pcx",
                                          "h.wmf", "IMG9.jpg", "img9.jpg", "img10.jpg", "link.bmp"};
  EXPECT_EQ(Names(files), expected);
  // The indexes follow the sorted order above, so a new file name in this test can shift them.
  EXPECT_EQ(files[0].kind, kBrowsableBmp);
  EXPECT_EQ(files[1].kind, kBrowsableJpeg);
  EXPECT_EQ(files[4].kind, kBrowsableTiff);
  EXPECT_EQ(files[6].kind, kBrowsablePcx);
  EXPECT_EQ(files[7].kind, kBrowsableWmf);
}

TEST(FolderListing, OnlyFileAndUnreadableFolder) {
  // A folder whose only entry is an image lists it: the first entry is never skipped.
  TempDir dir;
  Touch(dir, "only.gif");
  std::vector<ListedFile> files;
  // A trailing slash on the folder must not matter.
  ASSERT_TRUE(ListImageFiles(dir.path().string() + "/", files));
  EXPECT_EQ(Names(files), std::vector<std::string>{"only.gif"});

  // PNG, TGA and ICO alone make an empty but successful listing that counts them; with
  // every kind they are listed. A folder named like an image and a text file never count.
  TempDir other;
  for (const char* name : {"a.png", "b.tga", "c.ico", "notes.txt", ".hidden.png"}) Touch(other, name);
  fs::create_directory(other.path() / "folder.webp");
  // Starts at a wrong value to prove that the call sets the count itself and does not add to it.
  size_t others = 99;
  ASSERT_TRUE(ListImageFiles(other.path().string(), files, false, &others));
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(others, 3u);
  ASSERT_TRUE(ListImageFiles(other.path().string(), files, true, &others));
  EXPECT_EQ(Names(files), (std::vector<std::string>{"a.png", "b.tga", "c.ico"}));
  EXPECT_EQ(files[0].kind, kBrowsableOther);
  EXPECT_EQ(others, 0u);

  // A failed listing must empty the vector, or the caller would go on showing the previous
  // folder's files.
  files = {{"stale", 0}};
  EXPECT_FALSE(ListImageFiles(dir.file("missing"), files, false, &others));
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(others, 0u);
  // An existing path that is a file fails just like a missing one.
  EXPECT_FALSE(ListImageFiles(dir.file("only.gif"), files));
}

TEST(FolderListing, SubfoldersLeaveOutFilesAndHiddenOnes) {
  TempDir dir;
  fs::create_directories(dir.path() / "Photos" / "2024");
  fs::create_directory(dir.path() / "empty");
  fs::create_directory(dir.path() / ".cache");
  fs::create_directory(dir.path() / "art");
  fs::create_directory_symlink(dir.path() / "Photos", dir.path() / "linked");
  Touch(dir, "file.jpg");
  std::vector<Subfolder> folders;
  ASSERT_TRUE(ListSubfolders(dir.path().string(), folders));
  std::vector<std::string> names;
  for (const Subfolder& f : folders) names.push_back(f.name);
  // Sorted without regard to case, so Photos comes last; in byte order it would come first. The
  // link to a folder counts as a folder.
  EXPECT_EQ(names, (std::vector<std::string>{"art", "empty", "linked", "Photos"}));
  // Where the file system counts sub-folders in the link count, an empty folder says so.
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "Photos").c_str(), &st), 0);
  // Photos has three links where sub-folders are counted: its entry in the parent, its own "." and
  // the ".." of 2024. Other file systems report another number, and there the hint is not checked.
  if (st.st_nlink == 3) {
    EXPECT_FALSE(folders[1].mayHaveSubfolders);
    EXPECT_TRUE(folders[3].mayHaveSubfolders);
  }
  EXPECT_FALSE(ListSubfolders(dir.file("nothing"), folders));
  EXPECT_TRUE(folders.empty());
}

TEST(FolderListing, NameOrder) {
  struct Case {
    const char* a;
    const char* b;
  } less[] = {
      {"a", "B"},          {"img2", "img10"}, {"img2.jpg", "img02x"}, {"IMG1", "img1"},  // byte order breaks ties
      {"img02", "img2"},   {"a", "a1"},       {"a1b", "a1c"},         {"9", "a"},
      {"Zebra", "zulu"},   {"x1y2", "x1y10"},
  };
  for (const Case& c : less) {
    EXPECT_TRUE(NameLess(c.a, c.b)) << c.a << " < " << c.b;
    // Sorting needs a strict order, so each pair is also tried in reverse, and a name is not less
    // than itself.
    EXPECT_FALSE(NameLess(c.b, c.a)) << c.b << " !< " << c.a;
  }
  EXPECT_FALSE(NameLess("same", "same"));
}

// Ten characters and three dots make thirteen again, so a cut label is no longer than the longest
// whole one. The name of invalid bytes counts 11 + 4 = 15 characters and is cut after its tenth
// byte.
TEST(FolderListing, LabelsCutAtThirteenCharacters) {
  struct Case {
    const char* name;
    const char* label;
  } cases[] = {
      {"abcdefghi.jpg", "abcdefghi.jpg"},        // 13: whole
      {"abcdefghij.jpg", "abcdefghij..."},       // 14: ten and dots
      {"a.bmp", "a.bmp"},
      {"", ""},
      // Thirteen characters in 22 bytes stay whole; fourteen are cut after the tenth
      // character, not inside one.
      {"\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\xc3\xb6\xc3\xbc.jpg", "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\xc3\xb6\xc3\xbc.jpg"},
      {"\xe5\x86\x99\xe7\x9c\x9f\xe5\x86\x99\xe7\x9c\x9f\xe5\x86\x99\xe7\x9c\x9f\xe5\x86\x99\xe7\x9c\x9f\xe5\x86\x99\xe7\x9c\x9f.jpg", "\xe5\x86\x99\xe7\x9c\x9f\xe5\x86\x99\xe7\x9c\x9f\xe5\x86\x99\xe7\x9c\x9f\xe5\x86\x99\xe7\x9c\x9f\xe5\x86\x99\xe7\x9c\x9f..."},
      // Bytes that are not UTF-8 count one character each.
      {"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7\xf6\xf5.bmp", "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7\xf6..."},
  };
  for (const Case& c : cases) EXPECT_EQ(ThumbnailLabel(c.name), c.label) << c.name;
}

TEST(FolderListing, InfoTip) {
  ImageFileInfo info;
  // The percent sign must come out as it is, so the name cannot serve as a format string.
  info.name = "100%_sun.jpg";
  EXPECT_EQ(ThumbnailInfoTip(info),
            "FileName:\t100%_sun.jpg\nWidth:\t0\nHeight:\t0\nDate-Time:\t\nFileSize:\t0 Bytes\n");
  info.width = 3000;
  info.height = 2000;
  // The text brings its own line end, as ctime's does, and the tip adds another; hence the empty
  // line before FileSize.
  info.createdText = "Wed Jun 30 21:49:08 1993\n";
  info.fileSize = 5'000'000'000;  // more than 32 bits hold
  EXPECT_EQ(ThumbnailInfoTip(info),
            "FileName:\t100%_sun.jpg\nWidth:\t3000\nHeight:\t2000\nDate-Time:\tWed Jun 30 21:49:08 1993\n\n"
            "FileSize:\t5000000000 Bytes\n");
}

// A volume has to lie below /media, /run/media or /mnt; those folders themselves do not count. The
// prefix ends at a slash, so /mntx/disk fails, and squashfs and tmpfs are refused even in the
// right place.
TEST(FolderListing, UserVolumes) {
  struct Case {
    const char* mountPoint;
    const char* type;
    bool volume;
  } cases[] = {
      {"/media/ann/USB STICK", "vfat", true}, {"/run/media/ann/Disk", "ext4", true}, {"/mnt/backup", "btrfs", true},
      {"/media/ann/share", "fuse.sshfs", true}, {"/", "ext4", false},               {"/home", "ext4", false},
      {"/boot/efi", "vfat", false},            {"/mnt", "ext4", false},             {"/media/", "ext4", false},
      {"/mnt/snap", "squashfs", false},        {"/run/user/1000", "tmpfs", false},  {"/mnt/ram", "tmpfs", false},
      {"/mntx/disk", "ext4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsUserVolume(c.mountPoint, c.type), c.volume) << c.mountPoint;
}

// Exactly one slash joins the parts, whether or not the folder already ends in one.
TEST(FolderListing, JoinPath) {
  EXPECT_EQ(JoinPath("/a", "b.jpg"), "/a/b.jpg");
  EXPECT_EQ(JoinPath("/a/", "b.jpg"), "/a/b.jpg");
  EXPECT_EQ(JoinPath("/", "b.jpg"), "/b.jpg");
}

// A folder stands for itself and a file for the folder it lies in. A missing or empty path gives
// an empty string, not the nearest existing parent or the current folder.
TEST(FolderListing, FolderToShow) {
  TempDir dir;
  Touch(dir, "photo.jpg");
  const std::string folder = dir.path().string();
  EXPECT_EQ(FolderToShow(folder), folder);
  EXPECT_EQ(FolderToShow(dir.file("photo.jpg")), folder);
  EXPECT_EQ(FolderToShow(dir.file("missing.jpg")), "");
  EXPECT_EQ(FolderToShow(""), "");
  EXPECT_EQ(FolderToShow("/"), "/");
}
