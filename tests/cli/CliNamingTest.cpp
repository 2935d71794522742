// The command line's naming and folder options, run through the built tarnwell-cli.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "formats/ImageFormats.h"
#include "kit/KitImage.h"
#include "kit/codecs/Codec.h"
#include "tests/support/CliRunner.h"
#include "tests/support/MetadataFixtures.h"
#include "tests/support/TestSupport.h"

using testsupport::CliResult;
using testsupport::FileNames;
using testsupport::Quote;
using testsupport::RunCli;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Stored conversion options as the program's store keeps them.
void WriteStoredOptions(const fs::path& config, const std::string& lines) {
  fs::create_directories(config / "Halvardsoft");
  std::ofstream(config / "Halvardsoft" / "Tarnwell.conf") << "[Conversion%20Options]\n" << lines;
}


// Small 24-bit images a.bmp and b.bmp and an undecodable bad.bmp in dir.
void MakeInputs(const fs::path& dir) {
  for (const char* name : {"a.bmp", "b.bmp"}) {
    CKitImage img;
    ASSERT_TRUE(img.Create(4, 3, 24));
    img.SetPixelColor(1, 1, MakeRGB(200, 10, 30));
    ASSERT_TRUE(img.Save((dir / name).string(), kTypeBmp)) << img.GetLastError();
  }
  std::ofstream(dir / "bad.bmp") << "not an image";
}

// A 32 x 16 JPEG with EXIF Model `camera` and DateTimeOriginal `date`.
void WritePhoto(const std::string& path, const std::string& camera, const std::string& date) {
  kit::ImageMetadata meta;
  testsupport::ExifFields fields;
  fields.gps = false;
  fields.thumbnail = false;
  meta.exif = testsupport::ExifBlock(fields, {camera, date});
  kit::EncodeOptions options;
  options.metadata = &meta;
  CKitImage img = testsupport::UprightPicture();
  ASSERT_TRUE(img.Save(path, kTypeJpeg, options)) << img.GetLastError();
}

}  // namespace

TEST(CliOptions, UnusableOutputFolderStopsBeforeAnyFile) {
  TempDir dir;
  std::ofstream(dir.file("plain")) << "x";
  for (const std::string& out : {dir.file("plain") + "/sub", std::string("/proc/tarnwell-none/x")}) {
    const CliResult r = RunCli(dir.path(), dir.path(), "convert -f png -o " + Quote(out) + " missing.bmp");
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("invalid output folder"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("missing.bmp"), std::string::npos) << "no file was read: " << r.output;
  }
}

TEST(CliOptions, RelativeOutputFolderIsCreatedFromTheWorkingDirectory) {
  TempDir dir;
  const CliResult r = RunCli(dir.path(), dir.path(), "convert -f bmp -o out/deep missing.bmp");
  EXPECT_EQ(r.status, 1) << r.output;  // the folder is made, the missing file fails
  EXPECT_TRUE(fs::is_directory(dir.path() / "out" / "deep")) << r.output;
}

TEST(CliOptions, BadNamingOptionsAreUsageErrors) {
  TempDir dir;
  struct Case {
    const char* args;
    const char* message;
  } cases[] = {
      {"--digits 0", "--digits needs a number from 1 to 20"},
      {"--digits 21", "--digits needs a number from 1 to 20"},
      {"--digits four", "--digits needs a number from 1 to 20"},
      {"--naming date", "--naming needs title, name, sequence or pattern"},
      {"--prefix", "missing value for --prefix"},
      // Patterns that would leave the output folder, or are not patterns.
      {"--pattern '../{title}'", "a part is '..'"},
      {"--pattern '{title}/../..'", "a part is '..'"},
      {"--pattern '/tmp/{title}'", "starts with '/'"},
      {"--pattern 'a//{title}'", "a part between slashes is empty"},
      {"--pattern '{title}/'", "a part between slashes is empty"},
      {"--pattern \"$(printf 'a\\tb')\"", "control character"},
      {"--pattern '{nope}'", "unknown token {nope}"},
      {"--pattern ''", "it is empty"},
      {"--naming pattern", "--naming pattern needs --pattern TEXT"},
  };
  for (const Case& c : cases) {
    const CliResult r = RunCli(dir.path(), dir.path(), std::string("convert -f png -o out x.bmp ") + c.args);
    EXPECT_EQ(r.status, 2) << c.args << ": " << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << ": " << r.output;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "out")) << "a usage error creates no folder";
}

TEST(CliOptions, StoredDigitCountIsCheckedAndCanBeOverridden) {
  TempDir dir;
  WriteStoredOptions(dir.path(), "Number=0\nDirectory=" + dir.file("stored") + "\n");
  CliResult r = RunCli(dir.path(), dir.path(), "convert --settings missing.bmp");
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("digit count 0"), std::string::npos) << r.output;
  r = RunCli(dir.path(), dir.path(), "convert --settings --digits 3 missing.bmp");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(fs::is_directory(dir.path() / "stored")) << "the stored folder is used";
}

TEST(CliNaming, ModesNameTheOutputs) {
  TempDir dir;
  MakeInputs(dir.path());
  struct Case {
    const char* args;
    int status;
    std::vector<std::string> outputs;
  } cases[] = {
      {"a.bmp b.bmp", 0, {"a.bmp", "b.bmp"}},
      {"--naming title a.bmp b.bmp", 0, {"a.bmp", "b.bmp"}},
      {"--naming name a.bmp b.bmp", 0, {"a.bmp.bmp", "b.bmp.bmp"}},
      {"--naming sequence a.bmp b.bmp", 0, {"NewImage0001.bmp", "NewImage0002.bmp"}},
      // The prefix is data; a file that does not load uses no number.
      {"--naming sequence --prefix 'p%s%n_' --digits 3 a.bmp bad.bmp b.bmp", 1, {"p%s%n_001.bmp", "p%s%n_002.bmp"}},
  };
  int run = 0;
  for (const Case& c : cases) {
    const std::string out = "out" + std::to_string(run++);
    const CliResult r = RunCli(dir.path(), dir.path(), std::string("convert -f bmp -o ") + out + " " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.output;
    EXPECT_EQ(FileNames(dir.path() / out), c.outputs) << c.args << ": " << r.output;
  }
}

TEST(CliNaming, StoredOptionsWithOverrides) {
  TempDir dir;
  MakeInputs(dir.path());
  WriteStoredOptions(dir.path(), "Format=0\nDirectory=" + dir.file("stored") +
                                     "\nFile%20Name%20Option=2\nPrefix=Shot\nNumber=2\n");
  CliResult r = RunCli(dir.path(), dir.path(), "convert --settings a.bmp b.bmp");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(FileNames(dir.path() / "stored"), (std::vector<std::string>{"Shot01.bmp", "Shot02.bmp"})) << r.output;

  r = RunCli(dir.path(), dir.path(), "convert --settings --naming title -o other a.bmp");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(FileNames(dir.path() / "other"), std::vector<std::string>{"a.bmp"}) << r.output;

  // Without --settings the stored options are not read.
  r = RunCli(dir.path(), dir.path(), "convert -f bmp -o plain a.bmp");
  EXPECT_EQ(FileNames(dir.path() / "plain"), std::vector<std::string>{"a.bmp"}) << r.output;
}

TEST(CliRun, SummaryResizeWatermarkAndExitStatus) {
  TempDir dir;
  for (const char* name : {"wide.bmp", "plain.bmp"}) {
    CKitImage img;
    ASSERT_TRUE(img.Create(300, 100, 24));
    ASSERT_TRUE(img.Save((dir.path() / name).string(), kTypeBmp));
  }
  std::ofstream(dir.path() / "bad.bmp") << "not an image";
  CliResult r = RunCli(dir.path(), dir.path(),
                       "convert -f bmp -o out --resize 60x60 --pad '#ff0000' --jobs 2 wide.bmp bad.bmp");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("bad.bmp: skipped (unknown format)"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("1 written, 1 skipped, 0 not written"), std::string::npos) << r.output;
  CKitImage out;
  ASSERT_TRUE(out.Load((dir.path() / "out" / "wide.bmp").string()));
  EXPECT_EQ(out.GetWidth(), 60u);
  EXPECT_EQ(out.GetHeight(), 60u);
  EXPECT_EQ(out.GetPixelColor(30, 0, false), MakeRGB(255, 0, 0));  // padding above the 60 x 20 picture

  r = RunCli(dir.path(), dir.path(), "convert -q -f bmp -o marked --watermark-text 'X\\nY' plain.bmp");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.output.empty()) << r.output;
  ASSERT_TRUE(out.Load((dir.path() / "marked" / "plain.bmp").string()));
  int coloured = 0;
  for (uint32_t y = 0; y < 60; ++y)
    for (uint32_t x = 0; x < 40; ++x) coloured += out.GetPixelColor(x, y, false) == RGBQuadFromColorRef(0x00A032FF);
  EXPECT_GT(coloured, 20) << "the stored text colour marks the top-left corner";

  r = RunCli(dir.path(), dir.path(), "convert -f wbmp -o big plain.bmp");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("plain.bmp: not written: Can't save this image as WBMP"), std::string::npos) << r.output;
}

// Thumbnails: TITLE.png in the box on the canvas, a failure reported with its reason, the
// later of two files with one title winning, and never a thumbnail over a given file.
TEST(CliRun, ThumbnailWritesPngPicturesOnTheCanvas) {
  TempDir dir;
  MakeInputs(dir.path());
  CKitImage wide;
  ASSERT_TRUE(wide.Create(300, 100, 24));
  for (uint32_t y = 0; y < 100; ++y)
    for (uint32_t x = 0; x < 300; ++x) wide.SetPixelColor(x, y, MakeRGB(255, 0, 0));
  ASSERT_TRUE(wide.Save(dir.file("wide.jpg"), kTypeJpeg));
  ASSERT_TRUE(wide.Save(dir.file("a.gif"), kTypeGif));  // same title as a.bmp, later in the list
  ASSERT_TRUE(wide.Save(dir.file("own.png"), kTypePng));
  const std::vector<uint8_t> ownBytes = testsupport::ReadFileBytes(dir.file("own.png"));

  CliResult r = RunCli(dir.path(), dir.path(), "thumbnail -j2 -o thumbs wide.jpg bad.bmp missing.jpg");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("wide.jpg -> thumbs/wide.png"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("bad.bmp: skipped (unknown format)"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("missing.jpg: skipped (not read): File not found"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("1 written, 2 skipped"), std::string::npos) << r.output;
  CKitImage out;
  ASSERT_TRUE(out.Load(dir.file("thumbs/wide.png")));
  EXPECT_EQ(out.GetWidth(), 100u);
  EXPECT_EQ(out.GetHeight(), 80u);
  EXPECT_EQ(out.GetPixelColor(50, 5, false), MakeRGB(200, 200, 200));  // above the 100 x 33 picture
  const RGBQuad middle = out.GetPixelColor(50, 40, false);
  EXPECT_GE(middle.r, 250);
  EXPECT_LE(std::max(middle.g, middle.b), 5);

  r = RunCli(dir.path(), dir.path(), "thumbnail -q --size 30x30 --canvas '#102030' -o small wide.jpg");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.output.empty()) << r.output;
  ASSERT_TRUE(out.Load(dir.file("small/wide.png")));
  EXPECT_EQ(out.GetWidth(), 30u);
  EXPECT_EQ(out.GetPixelColor(0, 0, false), MakeRGB(0x10, 0x20, 0x30));

  r = RunCli(dir.path(), dir.path(), "thumbnail -o . a.bmp a.gif own.png");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("a.bmp -> ./a.png: replaced by the output of a.gif (same name)"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("own.png: not written: ./own.png is the file itself and is kept"), std::string::npos)
      << r.output;
  ASSERT_TRUE(out.Load(dir.file("a.png")));
  EXPECT_EQ(out.GetPixelColor(50, 40, false), MakeRGB(255, 0, 0));  // the GIF's red, not the BMP's black
  EXPECT_EQ(testsupport::ReadFileBytes(dir.file("own.png")), ownBytes);
}

// Extraction refuses what it cannot do with an error that names the file (exit 1), takes
// one frame number as that frame, and needs a selection (exit 2 without one).
TEST(CliRun, ExtractChecksItsSourceAndSelection) {
  TempDir dir;
  MakeInputs(dir.path());
  CKitImage gif;
  ASSERT_TRUE(gif.Create(4, 3, 8));
  ASSERT_TRUE(gif.Save(dir.file("one.gif"), kTypeGif));  // a GIF of one frame
  struct Case {
    const char* args;
    int status;
    const char* says;  // in the output
  } cases[] = {
      {"--frames 1 x.gif", 1, "x.gif: File not found"},
      {"--frames all bad.bmp", 1, "bad.bmp:"},
      {"--frames all a.bmp", 1, "a.bmp: a single image"},
      {"--frames 2-1 one.gif", 1, "one.gif: no frame in '2-1'"},
      {"--frames 3 one.gif", 1, "one.gif: no frame in '3'"},
      {"--frames 1 one.gif", 0, "one_frame_0001.png"},
      {"one.gif", 2, "extract needs --frames"},
  };
  for (const Case& c : cases) {
    const CliResult r = RunCli(dir.path(), dir.path(), std::string("extract -f png -o out ") + c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << ": " << r.output;
  }
}

// Usage errors give one line and a hint, never the whole help; help and the version are
// asked for and go to standard output with status 0.
TEST(CliOptions, UsageErrorsAreOneLineAndHelpIsThere) {
  TempDir dir;
  MakeInputs(dir.path());
  struct Case {
    const char* args;
    int status;
    const char* says;
  } cases[] = {
      {"frob", 2, "unknown command 'frob'\nTry 'tarnwell-cli --help'"},
      {"convert --bogus a.bmp", 2, "unknown option --bogus\nTry 'tarnwell-cli convert --help'"},
      {"convert -f wmf -o out a.bmp", 2, "cannot write wmf files (Save WMF not supported)"},
      {"convert -f png -o out -j1 a.bmp", 0, "1 written"},
      {"convert -f png -o out -j 2 a.bmp", 0, "1 written"},
      {"convert -f tif -o out --compression zip a.bmp", 2, "--compression needs none, lzw, deflate, jpeg or packbits"},
      {"convert -f png -o out --compression none a.bmp", 2, "--compression is for TIFF output only"},
      {"--version", 0, "tarnwell-cli 0."},
      {"help extract", 0, "--frames SEL"},
      {"info --help", 0, "without decoding the picture"},
      {"help thumbnail", 0, "--canvas #RRGGBB"},
      {"thumbnail a.bmp", 2, "thumbnail needs -o DIR"},
      {"thumbnail -o out --size 0x5 a.bmp", 2, "--size needs WxH, each 1 to 30000"},
      {"thumbnail -o out --canvas red a.bmp", 2, "--canvas needs a colour #RRGGBB"},
      {"thumbnail -o out --resize 10x10 a.bmp", 2, "--resize does not apply to thumbnail"},
      {"convert -f png -o out --canvas '#000000' a.bmp", 2, "--canvas does not apply to convert"},
  };
  for (const Case& c : cases) {
    const CliResult r = RunCli(dir.path(), dir.path(), c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << ": " << r.output;
    if (c.status == 2) {
      EXPECT_LT(std::count(r.output.begin(), r.output.end(), '\n'), 3) << r.output;
    }
  }
}

// Each --compression name gives its TIFF compression tag on a 24-bit picture.
TEST(CliRun, CompressionChoosesTheTiffCompression) {
  TempDir dir;
  MakeInputs(dir.path());
  const std::pair<const char*, uint32_t> cases[] = {
      {"none", 1}, {"lzw", 5}, {"jpeg", 7}, {"deflate", 8}, {"packbits", 32773}};
  for (const auto& [name, tag] : cases) {
    const std::string out = std::string("out_") + name;
    const CliResult r = RunCli(dir.path(), dir.path(), "convert -q -f tif -o " + out + " --compression " + name + " a.bmp");
    EXPECT_EQ(r.status, 0) << name << ": " << r.output;
    CKitImage img;
    ASSERT_TRUE(img.Load((dir.path() / out / "a.tif").string())) << name;
    EXPECT_EQ(img.GetCodecOption(), tag) << name;
  }
}

// A watermark picture that cannot be used is reported once for the run, and every file is
// still converted with the text stamped.
TEST(CliRun, UnusableWatermarkPictureIsReportedOnce) {
  TempDir dir;
  MakeInputs(dir.path());
  const CliResult r =
      RunCli(dir.path(), dir.path(), "convert -f bmp -o out --watermark-text Hi --watermark-image gone.png a.bmp b.bmp");
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string said = "watermark picture gone.png: File not found";
  const size_t at = r.output.find(said);
  ASSERT_NE(at, std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(said, at + 1), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("2 written"), std::string::npos) << r.output;
}

// An existing folder that takes no files stops the command before any file is read; a
// listing whose reader goes away does not end the batch; a closed terminal stops the run
// like Ctrl-C, leaving no file of ours behind.
TEST(CliRun, UnwritableFolderClosedPipeAndHangup) {
  TempDir dir;
  MakeInputs(dir.path());
  CliResult r = RunCli(dir.path(), dir.path(), "convert -f png -o /sys/kernel a.bmp");
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("cannot write into the output folder /sys/kernel"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("a.bmp"), std::string::npos) << "no file was read: " << r.output;

  std::vector<uint8_t> out;
  const std::string piped = "cd " + Quote(dir.path().string()) + " && bash -c " +
                            Quote(Quote(TARNWELL_CLI) + " convert -j1 -f png -o piped a.bmp b.bmp a.bmp b.bmp | head -c 1 >/dev/null; echo status=${PIPESTATUS[0]}");
  testsupport::RunCapture(piped, out);
  const std::string said(out.begin(), out.end());
  EXPECT_NE(said.find("status=1"), std::string::npos) << said;  // two names are replaced: 1, not 141
  EXPECT_EQ(FileNames(dir.path() / "piped"), (std::vector<std::string>{"a.png", "b.png"}));

  // Enough work (a few seconds) that the signal comes in the middle of it.
  CKitImage big;
  ASSERT_TRUE(big.Create(800, 600, 24));
  for (uint32_t y = 0; y < 600; ++y)
    for (uint32_t x = 0; x < 800; ++x) big.SetPixelColor(x, y, MakeRGB(uint8_t(x * 7), uint8_t(y * 3), uint8_t(x ^ y)));
  ASSERT_TRUE(big.Save(dir.file("big.bmp"), kTypeBmp));
  std::string many;
  for (int i = 0; i < 400; ++i) many += " big.bmp";
  const std::string hangup = "cd " + Quote(dir.path().string()) + " && bash -c " +
                             Quote(Quote(TARNWELL_CLI) + " convert -j2 --naming sequence -f png -o hup" + many +
                                   " >/dev/null 2>&1 & sleep 0.2; kill -HUP $!; wait $!; echo status=$?");
  testsupport::RunCapture(hangup, out);
  const std::string hup(out.begin(), out.end());
  EXPECT_NE(hup.find("status=1\n"), std::string::npos) << "ended by itself, not by the signal: " << hup;
  for (const std::string& name : FileNames(dir.path() / "hup")) EXPECT_NE(name[0], '.') << "a temporary file is left";
}

// Inputs that cannot be read say why in a word, a FIFO among them never blocks the run,
// and names are listed so that every line reads one way.
TEST(CliRun, MessagesSayWhatHappenedAndNamesAreQuoted) {
  TempDir dir;
  MakeInputs(dir.path());
  ASSERT_EQ(::mkfifo(dir.file("pipe.bmp").c_str(), 0644), 0);
  fs::create_directory(dir.path() / "folder.bmp");
  fs::copy_file(dir.path() / "a.bmp", dir.path() / "new\nline.bmp");
  const CliResult r = RunCli(dir.path(), dir.path(),
                             "convert -f png -o out pipe.bmp folder.bmp missing.bmp bad.bmp /dev/zero " +
                                 Quote("new\nline.bmp"));
  EXPECT_EQ(r.status, 1) << r.output;
  for (const char* said : {"pipe.bmp: skipped (not read): Not a regular file",
                           "/dev/zero: skipped (not read): Not a regular file",
                           // A folder adds its images: this one has none.
                           "folder.bmp: a folder without image files",
                           "missing.bmp: skipped (not read): File not found", "bad.bmp: skipped (unknown format)",
                           "$'new\\nline.bmp' -> $'out/new\\nline.png'"})
    EXPECT_NE(r.output.find(said), std::string::npos) << said << "\n" << r.output;
}

// The limit is the user's to set: a picture over it is refused at once naming the limit
// and the option, and a higher limit converts it.
TEST(CliRun, MemoryLimitRefusesNamingItselfAndCanBeRaised) {
  TempDir dir;
  CKitImage big;
  ASSERT_TRUE(big.Create(3000, 2000, 24));
  ASSERT_TRUE(big.Save(dir.file("big.bmp"), kTypeBmp));
  CliResult r = RunCli(dir.path(), dir.path(), "convert -f png -o out --memory-limit 16M big.bmp");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("big.bmp: skipped (too large): Image needs 17.2 MiB, over the memory limit of 16 MiB "
                          "(see --memory-limit)"),
            std::string::npos)
      << r.output;
  r = RunCli(dir.path(), dir.path(), "convert -f png -o out --memory-limit 64M big.bmp");
  EXPECT_EQ(r.status, 0) << r.output;
  r = RunCli(dir.path(), dir.path(), "convert -f png -o out --memory-limit 1K big.bmp");
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("--memory-limit needs a size of at least 16M"), std::string::npos) << r.output;
}

// Every format the program writes: a small colour picture converted to it and back, with
// the info command on the written file. Under the leak-checking build this runs every
// encoder and decoder once through the command line.
TEST(CliRun, EveryWritableFormatWritesAndReadsBack) {
  TempDir dir;
  CKitImage img;
  ASSERT_TRUE(img.Create(20, 12, 24));
  for (uint32_t y = 0; y < 12; ++y)
    for (uint32_t x = 0; x < 20; ++x) img.SetPixelColor(x, y, MakeRGB(uint8_t(x * 12), uint8_t(y * 20), 90));
  ASSERT_TRUE(img.Save((dir.path() / "a.bmp").string(), kTypeBmp));
  int formats = 0;
  for (const TargetFormat& target : kTargetFormats) {
    const kit::Codec* codec = kit::CodecForType(target.type);
    if (!codec || !codec->CanWrite()) continue;
    ++formats;
    const std::string ext(target.extension.substr(1));
    const std::string out = "out-" + ext;
    CliResult r = RunCli(dir.path(), dir.path(), "convert -q -f " + ext + " -o " + out + " a.bmp");
    EXPECT_EQ(r.status, 0) << codec->name << ": " << r.output;
    const std::string written = out + "/a." + ext;
    ASSERT_TRUE(fs::exists(dir.path() / written)) << codec->name << ": " << r.output;
    r = RunCli(dir.path(), dir.path(), "info " + written);
    EXPECT_EQ(r.status, 0) << codec->name << ": " << r.output;
    EXPECT_NE(r.output.find("width=20\theight=12"), std::string::npos) << codec->name << ": " << r.output;
    r = RunCli(dir.path(), dir.path(), "convert -q -f png -o back-" + ext + " " + written);
    EXPECT_EQ(r.status, 0) << codec->name << ": " << r.output;
  }
  EXPECT_GE(formats, 12);
}

TEST(CliPattern, DateFoldersTitlesAndNumbers) {
  TempDir dir;
  fs::create_directories(dir.path() / "in");
  WritePhoto(dir.file("in/a.jpg"), "TestCam", "2024:05:06 10:00:00");
  WritePhoto(dir.file("in/b.jpg"), "TestCam", "2024:07:01 09:30:00");
  WritePhoto(dir.file("in/c.jpg"), "TestCam", "2023:12:24 18:00:00");
  const CliResult r = RunCli(dir.path(), dir.path(),
                             "convert -f jpg -o out --naming pattern --pattern '{date:%Y}/{date:%m}/{title}-{n:3}' "
                             "in/a.jpg in/b.jpg in/c.jpg");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* name : {"2024/05/a-001.jpg", "2024/07/b-002.jpg", "2023/12/c-003.jpg"})
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "out" / name)) << name << ": " << r.output;
  EXPECT_EQ(FileNames(dir.path() / "out"), (std::vector<std::string>{"2023", "2024"})) << r.output;
}

// A camera model with '/' makes no folder, two files of one name follow the rule for
// taken names, and the size is the output's.
TEST(CliPattern, ValuesNeverMakeFoldersAndTakenNamesFollowTheRule) {
  TempDir dir;
  WritePhoto(dir.file("a.jpg"), "../Maker/X", "2024:05:06 10:00:00");
  WritePhoto(dir.file("b.jpg"), "../Maker/X", "2024:05:07 10:00:00");
  CliResult r = RunCli(dir.path(), dir.path(),
                       "convert -f png -o out --on-exists rename --pattern '{camera}' a.jpg b.jpg");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(FileNames(dir.path() / "out"), (std::vector<std::string>{".._Maker_X-1.png", ".._Maker_X.png"}))
      << r.output;

  r = RunCli(dir.path(), dir.path(), "convert -f png -o sized --resize 16x16 --pattern '{title}_{width}x{height}' a.jpg");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(FileNames(dir.path() / "sized"), std::vector<std::string>{"a_16x8.png"}) << r.output;
}
