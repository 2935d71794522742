/*
 * Checks how the path of a converted file is put together from a target folder, a naming mode, the
 * source path, a running number and an extension. The fixed Windows and POSIX styles below are
 * handed in with most calls, so the rules for both separators run on one machine. Two helpers have
 * their results checked too: the frame prefix, which goes back into the path builder as a sequence
 * prefix, and the example names. The pattern tests cover refusal, then the cleaning of token
 * values, and at last whole paths. The tests share nothing but the two constant styles, so they
 * can run in any order.
 */
#include <gtest/gtest.h>

#include "conversion/ConversionSettings.h"
#include "formats/OutputNaming.h"

namespace {

// Cases point at these two objects, and the failure text tells the styles apart by address, so a
// copy of kWin in a case would be reported as POSIX.
const PathStyle kWin = PathStyle::Windows();
// The home folder is given here, so the "~" cases expect /home/u whatever account runs the test.
const PathStyle kPosix = PathStyle::Posix("/home/u");

// One call and its expected path. The members with defaults stand last so that a row can leave
// them out; a new member without a default belongs before them, and every row then needs a value
// for it.
struct NameCase {
  const char* what;
  const PathStyle* style;
  const char* directory;
  NamingMode mode;
  const char* source;
  const char* extension;
  long long number;
  const char* expected;
  const char* prefix = "NewImage";
  int digits = 4;
};

}  // namespace

// In Sequence mode the source plays no part: prefix NewImage, number 12 and 4 digits give
// NewImage0012, while 123456 is longer than 4 places and is written whole. A digit count of 99
// gives twenty places, and 0 gives the bare number. The minus sign takes one of the places, so -5
// in four is -005. Two sources with the same title get the same path, and an output may equal its
// source: the function only builds the name and does not make it unique.
TEST(MakeOutputPath, NamingRulesInBothStyles) {
  const NameCase cases[] = {
      {"trailing blanks dropped", &kWin, "C:\\out  ", NamingMode::OriginalTitle, "C:\\in\\photo.bmp", ".jpg", 1,
       "C:\\out\\photo.jpg"},
      {"trailing blanks dropped", &kPosix, "/out  ", NamingMode::OriginalTitle, "/in/photo.bmp", ".jpg", 1,
       "/out/photo.jpg"},
      {"no second separator", &kWin, "C:\\out\\", NamingMode::OriginalTitle, "C:\\in\\photo.bmp", ".jpg", 1,
       "C:\\out\\photo.jpg"},
      {"no second separator", &kPosix, "/out/", NamingMode::OriginalTitle, "/in/photo.bmp", ".jpg", 1,
       "/out/photo.jpg"},
      {"file name kept", &kWin, "C:\\out", NamingMode::OriginalName, "C:\\in\\photo.bmp", ".jpg", 1,
       "C:\\out\\photo.bmp.jpg"},
      {"file name kept", &kPosix, "/out", NamingMode::OriginalName, "/in/photo.bmp", ".jpg", 1,
       "/out/photo.bmp.jpg"},
      {"only the last dot counts", &kWin, "C:\\out", NamingMode::OriginalTitle, "archive.tar.gif", ".png", 1,
       "C:\\out\\archive.tar.png"},
      {"only the last dot counts", &kPosix, "/out", NamingMode::OriginalTitle, "archive.tar.gif", ".png", 1,
       "/out/archive.tar.png"},
      {"sequence", &kWin, "C:\\out", NamingMode::Sequence, "C:\\in\\photo.bmp", ".tif", 12,
       "C:\\out\\NewImage0012.tif"},
      {"sequence", &kPosix, "/out", NamingMode::Sequence, "/in/photo.bmp", ".tif", 12, "/out/NewImage0012.tif"},
      {"width is a minimum", &kWin, "C:\\out", NamingMode::Sequence, "", ".tif", 123456,
       "C:\\out\\NewImage123456.tif"},
      {"width is a minimum", &kPosix, "/out", NamingMode::Sequence, "", ".tif", 123456, "/out/NewImage123456.tif"},
      {"twenty digits", &kWin, "C:\\out", NamingMode::Sequence, "", ".tif", 1,
       "C:\\out\\NewImage00000000000000000001.tif", "NewImage", 20},
      {"twenty digits", &kPosix, "/out", NamingMode::Sequence, "", ".tif", 1,
       "/out/NewImage00000000000000000001.tif", "NewImage", 20},
      {"same title from two folders", &kWin, "C:\\out", NamingMode::OriginalTitle, "C:\\a\\pic.bmp", ".jpg", 1,
       "C:\\out\\pic.jpg"},
      {"same title from two folders", &kWin, "C:\\out", NamingMode::OriginalTitle, "C:\\b\\pic.png", ".jpg", 2,
       "C:\\out\\pic.jpg"},
      {"same title from two folders", &kPosix, "/out", NamingMode::OriginalTitle, "/b/pic.png", ".jpg", 2,
       "/out/pic.jpg"},
      {"output is the source", &kWin, "C:\\in", NamingMode::OriginalTitle, "C:\\in\\photo.bmp", ".bmp", 1,
       "C:\\in\\photo.bmp"},
      {"output is the source", &kPosix, "/in", NamingMode::OriginalTitle, "/in/photo.bmp", ".bmp", 1,
       "/in/photo.bmp"},
      // Beyond the examples.
      {"no dot: whole name is the title", &kWin, "C:\\out", NamingMode::OriginalTitle, "C:\\in\\README", ".png", 1,
       "C:\\out\\README.png"},
      {"no dot: whole name is the title", &kPosix, "/out", NamingMode::OriginalTitle, "/in/README", ".png", 1,
       "/out/README.png"},
      {"leading dot only", &kPosix, "/out", NamingMode::OriginalTitle, "/in/.face", ".png", 1, "/out/.face.png"},
      {"dot only in a folder name", &kWin, "C:\\out", NamingMode::OriginalTitle, "C:\\my.pics\\scan", ".png", 1,
       "C:\\out\\scan.png"},
      {"dot only in a folder name", &kPosix, "/out", NamingMode::OriginalTitle, "/my.pics/scan", ".png", 1,
       "/out/scan.png"},
      {"prefix is data", &kPosix, "/out", NamingMode::Sequence, "", ".png", 3, "/out/%s%n%d_003.png", "%s%n%d_", 3},
      {"mode outside the three names by file name", &kWin, "C:\\out", NamingMode(7), "C:\\in\\a.gif", ".png", 1,
       "C:\\out\\a.gif.png"},
      {"home folder", &kPosix, "~/out", NamingMode::OriginalTitle, "/in/a.gif", ".png", 1, "/home/u/out/a.png"},
      {"home folder alone", &kPosix, "~", NamingMode::OriginalTitle, "/in/a.gif", ".png", 1, "/home/u/a.png"},
      {"another user's folder is a name", &kPosix, "~bob", NamingMode::OriginalTitle, "/in/a.gif", ".png", 1,
       "~bob/a.png"},
      {"no home in the Windows style", &kWin, "~\\out", NamingMode::OriginalTitle, "a.gif", ".png", 1,
       "~\\out\\a.png"},
      {"digit count below range", &kPosix, "/out", NamingMode::Sequence, "", ".png", 7, "/out/p7.png", "p", 0},
      {"digit count above range", &kPosix, "/out", NamingMode::Sequence, "", ".png", 7,
       "/out/p00000000000000000007.png", "p", 99},
      {"negative number pads like printf", &kPosix, "/out", NamingMode::Sequence, "", ".png", -5, "/out/p-005.png",
       "p", 4},
  };
  for (const NameCase& c : cases) {
    // A fresh record for each row, so that no setting carries over from the row before.
    ConversionSettings s;
    s.directory = c.directory;
    s.namingMode = c.mode;
    s.prefix = c.prefix;
    s.digits = c.digits;
    s.extension = c.extension;
    // The label is needed because many rows share their description between the two styles.
    EXPECT_EQ(MakeOutputPath(*c.style, s, c.source, c.number), c.expected)
        << c.what << (c.style == &kWin ? " (Windows)" : " (POSIX)");
  }
}

// The overload without a style works with the real home folder of the account, so the expected
// path is built from HomeFolder(). The mode is left at its start value, which names by title:
// a.gif becomes a.png.
TEST(MakeOutputPath, ProgramStyleUsesTheHomeFolder) {
  ConversionSettings s;  // start values: ~/ConvImages as an absolute path
  s.extension = ".png";
  EXPECT_EQ(MakeOutputPath(s, "/in/a.gif", 1), HomeFolder() + "/ConvImages/a.png");
}

// The example is the Sequence form with number 1 and .jpg. An empty prefix leaves just the number,
// and a percent sign in the prefix is plain text: "100%" with two digits gives 100%01.jpg.
TEST(ExampleOutputName, SequenceFormWithJpeg) {
  EXPECT_EQ(ExampleOutputName("NewImage", 4), "NewImage0001.jpg");
  EXPECT_EQ(ExampleOutputName("", 1), "1.jpg");
  EXPECT_EQ(ExampleOutputName("100%", 2), "100%01.jpg");
}

// The prefix is the source's title followed by _frame_. A dot in a folder name does not cut the
// title, so my.anims\walk still gives walk.
TEST(FrameExtractionPrefix, TitleOfTheSourceInBothStyles) {
  EXPECT_EQ(FrameExtractionPrefix(kWin, "C:\\anim\\walk.gif"), "walk_frame_");
  EXPECT_EQ(FrameExtractionPrefix(kPosix, "/anim/walk.gif"), "walk_frame_");
  EXPECT_EQ(FrameExtractionPrefix(kWin, "C:\\my.anims\\walk"), "walk_frame_");
  EXPECT_EQ(FrameExtractionPrefix(kPosix, "/anim/walk"), "walk_frame_");

  // The prefix has to work with Sequence mode, where each frame's number tells the files apart:
  // numbers 1 and 2 in four digits end in 0001 and 0002.
  ConversionSettings s;
  s.directory = "C:\\out";
  s.digits = 4;
  s.extension = ".gif";
  s.namingMode = NamingMode::Sequence;
  s.prefix = FrameExtractionPrefix(kWin, "C:\\anim\\walk.gif");
  EXPECT_EQ(MakeOutputPath(kWin, s, "ignored", 1), "C:\\out\\walk_frame_0001.gif");
  EXPECT_EQ(MakeOutputPath(kWin, s, "ignored", 2), "C:\\out\\walk_frame_0002.gif");
}

// PatternProblem answers with a reason, or with empty text for a usable pattern, and PatternName
// gives an empty name for each refused one. A caller can therefore take an empty name as a
// refusal.
TEST(PatternNames, RefusedPatterns) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "it is empty"},
      {"../{title}", "a part is '..'"},
      {"{title}/..", "a part is '..'"},
      {"/abs/{title}", "starts with '/'"},
      {"a//b", "a part between slashes is empty"},
      {"a/", "a part between slashes is empty"},
      {"a\x7f", "control character"},
      {"{title", "a { without its }"},
      {"{when}", "unknown token {when}"},
  };
  for (const auto& [pattern, why] : cases) {
    // Looks for a part of the message, so the words around it may change without breaking the
    // test.
    EXPECT_NE(PatternProblem(pattern).find(why), std::string::npos) << pattern << ": " << PatternProblem(pattern);
    EXPECT_EQ(PatternName(pattern, {}, ".jpg"), "") << pattern;
  }
  // Two dots are refused only as a whole part, so a..b passes; doubled braces are literal text, so
  // {{x}} is not an unknown token.
  for (const char* fine : {"{title}", "{date:%Y}/{date:%m}/{title}-{n:3}", "./{title}", "a..b/{{x}}", "~/{name}"})
    EXPECT_EQ(PatternProblem(fine), "") << fine;
}

// Values read from files are data: they never make, climb or empty a folder.
TEST(PatternNames, ValuesStayInsideOneName) {
  // Title, number and date stay the same for all rows; only the camera changes. A slash, a control
  // character or a value of ".." turns into an underscore. A folder part that comes out empty or
  // as "." is dropped, but the last part must name a file, so an empty one becomes "_". The %n in
  // a date format yields a line break, which is replaced as well: 2024_05.
  TokenValues v;
  v.title = "a";
  v.number = 7;
  v.date = ExifDate("2024:05:06 14:30:00");
  const struct {
    const char* pattern;
    const char* camera;
    const char* expected;
  } cases[] = {
      {"{date:%Y}/{date:%m}/{title}-{n:3}", "", "2024/05/a-007.jpg"},
      {"{camera}/{title}", "Maker/X", "Maker_X/a.jpg"},
      {"{camera}/{title}", "..", "_/a.jpg"},
      {"{camera}/{title}", ".", "a.jpg"},
      {"{camera}/{title}", "", "a.jpg"},
      {"{title}/{camera}", "", "a/_.jpg"},
      {"{camera}", "x\ty\n", "x_y_.jpg"},
      {"{date:%Y%n%m}", "", "2024_05.jpg"},
  };
  for (const auto& c : cases) {
    v.camera = c.camera;
    EXPECT_EQ(PatternName(c.pattern, v, ".jpg"), c.expected) << c.pattern << " with " << c.camera;
  }
}

// Date and camera tokens ask for the photo's data, width and height for its size. A doubled brace
// asks for nothing, so {{date}} needs neither.
TEST(PatternNames, WhatAPatternReadsOfEachFile) {
  const struct {
    const char* pattern;
    bool photo, size;
  } cases[] = {
      {"{title}-{n:4}.{ext}", false, false}, {"{date:%Y}/{title}", true, false}, {"{camera}", true, false},
      {"{width}x{height}", false, true},     {"{{date}}", false, false},
  };
  for (const auto& c : cases) {
    const PatternNeeds needs = NeedsOf(c.pattern);
    EXPECT_EQ(needs.photo, c.photo) << c.pattern;
    EXPECT_EQ(needs.size, c.size) << c.pattern;
  }
}

TEST(PatternNames, OutputPathAndExample) {
  // The slash in the pattern makes a folder below the target: {name} keeps the source's .bmp,
  // while {ext} is the new extension without its dot. Number 3 in two places gives 03, and the
  // slash ending the directory is not doubled.
  NamingRecord naming;
  naming.directory = "/out/";
  naming.mode = NamingMode::Pattern;
  naming.pattern = "{name}/{title}_{ext}_{n:2}";
  naming.extension = ".png";
  EXPECT_EQ(MakeOutputPath(kPosix, naming, "/in/photo.bmp", 3), "/out/photo.bmp/photo_png_03.png");
  naming.pattern = "{title}/{camera}";
  EXPECT_EQ(MakeOutputPath(kPosix, naming, "/in/photo.bmp", 3), "/out/photo/_.png") << "no EXIF given: no camera";
  EXPECT_EQ(ExamplePatternName("{date:%Y}/{date:%m}/{title}-{n:3} {camera} {width}", ".jpg"),
            "2024/05/example-001 Camera 1600.jpg");
  EXPECT_EQ(ExamplePatternName("../x", ".jpg"), "");
}
