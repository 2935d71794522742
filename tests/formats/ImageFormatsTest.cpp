#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include "formats/ImageFormats.h"
#include "kit/codecs/Codec.h"
#include "tests/support/TestSupport.h"

using testsupport::TempDir;

// With every kind shown, the default kinds keep their ids and every extension of a codec
// row is listed; names without an extension or with an unknown one stay out.
TEST(ImageTypeFromPath, EveryKindTheKitReads) {
  struct Case {
    const char* path;
    int kind;
  } cases[] = {
      {"a.jpg", kBrowsableJpeg}, {"a.WMF", kBrowsableWmf}, {"a.png", kBrowsableOther},  {"a.emf", kBrowsableOther},
      {"a.Webp", kBrowsableOther}, {"a.avif", kBrowsableOther}, {"a.heic", kBrowsableOther}, {"a.jxl", kBrowsableOther},
      {"a.tga", kBrowsableOther},  {"a.ico", kBrowsableOther},  {"a.ppm", kBrowsableOther},  {"a.j2k", kBrowsableOther},
      {"a.txt", kBrowsableNone},   {"xpng", kBrowsableNone},    {"png", kBrowsableNone},     {"a.", kBrowsableNone},
      {"/my.png/scan", kBrowsableNone},
  };
  for (const Case& c : cases) EXPECT_EQ(BrowsableKindFromPath(c.path, true), c.kind) << c.path;
}

TEST(ImageTypeFromPath, TypeAndBrowsableKindByName) {
  struct Case {
    const char* path;
    int type;
    int kind;
  } cases[] = {
      {"Holiday.JPEG", 3, 1},
      {"scan.Tiff", 6, 2},
      {"logo.png", 4, -1},  // typed, but the folder listing does not show PNG
      {"a.bmp", 1, 0},
      {"a.gif", 2, 3},
      {"a.tif", 6, 2},
      {"a.jpg", 3, 1},
      {"a.pcx", 8, 5},
      {"a.wmf", 10, 4},
      {"a.EMF", 10, -1},
      {"a.ico", 5, -1},
      {"a.tga", 7, -1},
      {"a.wbmp", 9, -1},
      {"phone.HEIC", kTypeHeic, -1},
      {"a.heif", kTypeHeic, -1},
      {"a.webp", kTypeWebp, -1},
      {"a.avif", kTypeAvif, -1},
      {"a.jxl", kTypeJxl, -1},
      {"picture.jp2", -1, -1},
      {"/my.pictures/scan", -1, -1},  // the only dot is in a folder name
      {"C:\\my.pictures\\scan", -1, -1},
      {"name.", -1, -1},
      {"noext", -1, -1},
      {"BMP", -1, -1},  // a whole name that reads like an extension
      {"", -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ImageTypeFromPath(c.path), c.type) << c.path;
    EXPECT_EQ(BrowsableKindFromPath(c.path), c.kind) << c.path;
  }
}

TEST(TargetFormats, TableOrderAndLookup) {
  // An ASSERT, because the rows indexed below, up to 12, must exist before they are read.
  ASSERT_EQ(kTargetFormats.size(), 16u);
  EXPECT_EQ(kTargetFormats[1].label, "JEPG Image (*.jpg,*.jpeg)");
  EXPECT_EQ(kTargetFormats[9].type, 15);
  EXPECT_EQ(kTargetFormats[11].extension, ".pgx");
  // The lookup takes an extension with or without its dot and in either case, and "jpeg" lands on
  // the same row 1 as the .jpg target.
  EXPECT_EQ(TargetFormatIndexFromExtension("png"), 3);
  EXPECT_EQ(TargetFormatIndexFromExtension(".TIF"), 4);
  EXPECT_EQ(TargetFormatIndexFromExtension("jpeg"), 1);
  EXPECT_EQ(TargetFormatIndexFromExtension("xyz"), -1);
  // The photo formats join at the end; the stored indices before them keep their rows.
  EXPECT_EQ(kTargetFormats[12].type, kTypeWebp);
  EXPECT_EQ(TargetFormatIndexFromExtension("AVIF"), 13);
  EXPECT_EQ(TargetFormatIndexFromExtension("heif"), 14);
  EXPECT_EQ(TargetFormatIndexFromExtension("jxl"), 15);
}

TEST(OpenFilter, EntriesAndCoverage) {
  ASSERT_EQ(OpenFilter.size(), 19u);
  EXPECT_EQ(OpenFilter.front().description, "All Support Image Files");
  EXPECT_EQ(OpenFilter.front().patterns,
            "*.bmp;*.jpg;*.jpeg;*.gif;*.png;*.tif;*.tiff;*.tga;*.pcx;*.wbmp;*.wmf;*.emf;*.j2k;*.jp2;*.jbg;"
            "*.webp;*.avif;*.heic;*.heif;*.jxl");
  EXPECT_EQ(OpenFilter[13].description, "Icon File(*.ico)");
  EXPECT_EQ(OpenFilter.back().patterns, "*.*");
  // Every target extension has an entry of its own.
  for (const TargetFormat& t : kTargetFormats) {
    const std::string pattern = "*" + std::string(t.extension);
    bool found = false;
    // Skips the first entry, whose combined pattern list would match "*.bmp" by itself, and the
    // closing "*.*". A prefix comparison is enough, since an entry may list further patterns after
    // the target's own.
    for (size_t i = 1; i + 1 < OpenFilter.size(); ++i)
      found = found || OpenFilter[i].patterns.substr(0, pattern.size()) == pattern;
    EXPECT_TRUE(found) << pattern;
  }
}

// The program's own extension tables (the type a name suggests, the browsable kinds, the
// target extensions, the open dialog's patterns) against the codec rows, which hold what
// the kit knows of each format: every extension a table names belongs to the row of the
// type it names, and every extension of a row is either typed by name or one of the
// deliberate differences below.
TEST(ExtensionTables, AgreeWithTheCodecRows) {
  auto rowHas = [](int type, const std::string& ext) {
    const kit::Codec* codec = kit::CodecForType(type);
    if (!codec) return false;
    const std::string list = std::string(" ") + codec->extensions + " ";
    return list.find(" " + ext + " ") != std::string::npos;
  };
  // Extensions of the rows that a file name does not type: detection finds those files.
  const std::set<std::string> untyped = {"dib", "jpe", "jfif", "cur", "jp2", "jpx", "j2k", "jpc", "j2c",
                                         "pgx", "pnm", "pbm", "pgm", "ppm", "ras", "sun", "im1", "im8",
                                         "im24", "im32", "rs", "hif"};
  for (const kit::Codec* codec : kit::Codecs()) {
    std::istringstream words(codec->extensions);
    for (std::string ext; words >> ext;) {
      const int typed = ImageTypeFromPath("x." + ext);
      if (untyped.count(ext))
        EXPECT_EQ(typed, -1) << ext << " is typed by name now: take it off the list of differences";
      else
        EXPECT_EQ(typed, codec->type) << ext;
    }
  }
  for (const TargetFormat& t : kTargetFormats) EXPECT_TRUE(rowHas(t.type, std::string(t.extension.substr(1)))) << t.extension;
  const std::pair<const char*, int> browsable[] = {{"bmp", kTypeBmp}, {"jpg", kTypeJpeg}, {"jpeg", kTypeJpeg},
                                                   {"gif", kTypeGif},  {"tif", kTypeTiff}, {"tiff", kTypeTiff},
                                                   {"pcx", kTypePcx},  {"wmf", kTypeWmf}};
  for (const auto& [ext, type] : browsable) {
    EXPECT_GE(BrowsableKindFromPath(std::string("x.") + ext), 0) << ext;
    EXPECT_TRUE(rowHas(type, ext)) << ext;
  }
  // Every pattern of the open dialog names a row's extension; ".jbg" (JBIG) has no decoder
  // and stays in the list as the program always offered it.
  for (const FileFilter& f : OpenFilter) {
    std::istringstream patterns(std::string(f.patterns));
    for (std::string p; std::getline(patterns, p, ';');) {
      if (p == "*.*" || p == "*.jbg") continue;
      const std::string ext = p.substr(2);
      bool found = false;
      for (const kit::Codec* codec : kit::Codecs()) found = found || rowHas(codec->type, ext);
      EXPECT_TRUE(found) << p;
    }
  }
}

namespace {

void WriteBytes(const std::string& path, const std::string& bytes) {
  // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
  // the file closed before the caller reads it.
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

TEST(ReadImageFileInfo, FailsWithoutRecordOrFile) {
  TempDir dir;
  EXPECT_FALSE(ReadImageFileInfo(dir.file("x.bmp"), nullptr));
  ImageFileInfo info;
  EXPECT_FALSE(ReadImageFileInfo(dir.file("missing.bmp"), &info));
  EXPECT_EQ(info.valid, 0);
}

TEST(ReadImageFileInfo, UndecodableFileStillHasItsStatus) {
  TempDir dir;
  const std::string path = dir.file("broken.bmp");
  WriteBytes(path, "not an image at all");
  ImageFileInfo info;
  info.width = 7;  // overwritten by the failed load's zero
  ASSERT_TRUE(ReadImageFileInfo(path, &info));
  EXPECT_EQ(info.valid, 1);
  EXPECT_EQ(info.width, 0);
  EXPECT_EQ(info.height, 0);
  EXPECT_EQ(info.bitsPerPixel, 0);
  // The length of the text written above, which reaches the disk unchanged because WriteBytes
  // opens in binary mode.
  EXPECT_EQ(info.fileSize, 19);
  EXPECT_LE(std::abs(info.created - int64_t(time(nullptr))), 60);
  EXPECT_EQ(info.createdText, CtimeText(info.created));
  // ctime's form, with its newline: a tooltip line "Date-Time:\t%s\n" gets an empty line.
  EXPECT_TRUE(std::regex_match(info.createdText,
                               std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n")))
      << info.createdText;
}

TEST(ReadImageFileInfo, DimensionsAndDepthOfADecodableFile) {
  TempDir dir;
  const std::string path = dir.file("pic.bmp");
  CKitImage img;
  // Width and height differ so that swapped dimensions would fail the checks below.
  ASSERT_TRUE(img.Create(5, 3, 8));
  ASSERT_TRUE(img.Save(path, kTypeBmp));
  ImageFileInfo info;
  ASSERT_TRUE(ReadImageFileInfo(path, &info));
  EXPECT_EQ(info.width, 5);
  EXPECT_EQ(info.height, 3);
  EXPECT_EQ(info.bitsPerPixel, 8);
  EXPECT_GT(info.fileSize, 0);
}

TEST(ReadImageFileInfo, FifoNamedLikeAnImageDoesNotStall) {
  TempDir dir;
  const std::string path = dir.file("pipe.bmp");
  // Opening a FIFO for reading normally blocks until a writer appears, so a regression here shows
  // as a hung test, not as a failed expectation.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  ImageFileInfo info;
  EXPECT_TRUE(ReadImageFileInfo(path, &info));  // returns at all: nothing writes the pipe
  EXPECT_EQ(info.width, 0);
}
