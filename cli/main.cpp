// tarnwell-cli: the command-line front end.
//
//   tarnwell-cli convert -f FORMAT -o DIR [--frame K] [naming options] FILE...
//   tarnwell-cli info [--frame K] FILE...
//
// Exit status 0 when every file succeeded, 1 when any failed, 2 on a usage error or an
// unusable output folder.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "conversion/ConversionSettings.h"
#include "formats/ImageFormats.h"
#include "formats/OutputFolders.h"
#include "formats/OutputNaming.h"
#include "kit/KitImage.h"
#include "profile/QSettingsProfile.h"

namespace {

const char* kUsage =
    "usage:\n"
    "  tarnwell-cli convert -f FORMAT -o DIR [--frame K] [--naming MODE] [--prefix TEXT]\n"
    "                       [--digits N] [--settings] FILE...\n"
    "  tarnwell-cli info [--frame K] FILE...\n"
    "\n"
    "FORMAT is a target extension: bmp jpg gif png tif tga pcx wbmp wmf ras pnm pgx.\n"
    "DIR is created when missing; a relative DIR is taken from the working directory.\n"
    "--frame K selects frame or page K (counted from 0) of animated GIF and multi-page TIFF.\n"
    "--naming MODE names the outputs: title (photo.bmp -> photo.jpg, the default),\n"
    "  name (photo.bmp -> photo.bmp.jpg) or sequence (PREFIX and a running number of N\n"
    "  digits: NewImage0001.jpg, NewImage0002.jpg ...).\n"
    "--prefix TEXT sets the sequence prefix (default NewImage); --digits N its digit count\n"
    "  (1 to 20, default 4).\n"
    "--settings starts from the stored conversion options of the program (format, folder,\n"
    "  naming); -f and -o may then be left out, and the options given override them.\n";

int Usage(const char* problem) {
  if (problem) std::fprintf(stderr, "tarnwell-cli: %s\n", problem);
  std::fputs(kUsage, stderr);
  return 2;
}

struct Options {
  std::string command;
  std::string format;
  std::string outDir;
  int frame = 0;
  std::optional<NamingMode> naming;
  std::optional<std::string> prefix;
  std::optional<int> digits;
  bool storedSettings = false;
  std::vector<std::string> files;
};

std::optional<NamingMode> ParseNaming(const std::string& s) {
  if (s == "title") return NamingMode::OriginalTitle;
  if (s == "name") return NamingMode::OriginalName;
  if (s == "sequence") return NamingMode::Sequence;
  return std::nullopt;
}

bool ParseInt(const std::string& s, int& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (*end || v < 0 || v > 1000000) return false;
  out = int(v);
  return true;
}

// Returns an empty string on success, else the problem.
std::string ParseArgs(int argc, char** argv, Options& o) {
  if (argc < 2) return "no command given";
  o.command = argv[1];
  bool filesOnly = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& dst) -> bool {
      if (i + 1 >= argc) return false;
      dst = argv[++i];
      return true;
    };
    if (filesOnly || a.empty() || a[0] != '-' || a == "-") {
      o.files.push_back(a);
    } else if (a == "--") {
      filesOnly = true;
    } else if (a == "-f" || a == "--format") {
      if (!value(o.format)) return "missing value for " + a;
    } else if (a == "-o" || a == "--output") {
      if (!value(o.outDir)) return "missing value for " + a;
    } else if (a == "--frame") {
      std::string v;
      if (!value(v) || !ParseInt(v, o.frame)) return "--frame needs a number from 0";
    } else if (a == "--naming") {
      std::string v;
      if (!value(v) || !(o.naming = ParseNaming(v))) return "--naming needs title, name or sequence";
    } else if (a == "--prefix") {
      std::string v;
      if (!value(v)) return "missing value for " + a;
      o.prefix = v;
    } else if (a == "--digits") {
      std::string v;
      int n = 0;
      if (!value(v) || !ParseInt(v, n) || n < kMinDigits || n > kMaxDigits)
        return "--digits needs a number from 1 to 20";
      o.digits = n;
    } else if (a == "--settings") {
      o.storedSettings = true;
    } else {
      return "unknown option " + a;
    }
  }
  return {};
}

bool LoadFile(const std::string& path, int frame, CKitImage& img) {
  img.SetFrame(frame);
  return img.Load(path, ImageTypeFromPath(path));
}

int RunInfo(const Options& o) {
  int failures = 0;
  for (const std::string& path : o.files) {
    CKitImage img;
    if (!LoadFile(path, o.frame, img)) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), img.GetLastError().c_str());
      ++failures;
      continue;
    }
    std::printf("%s\ttype=%d\twidth=%u\theight=%u\tbpp=%u\tframes=%d\n", path.c_str(), img.GetType(),
                img.GetWidth(), img.GetHeight(), img.GetBpp(), img.GetNumFrames());
  }
  return failures ? 1 : 0;
}

// The simple reduction used for GIF targets: a 6 x 7 x 6 colour cube.
std::vector<RGBQuad> CubePalette() {
  std::vector<RGBQuad> pal;
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 7; ++g)
      for (int b = 0; b < 6; ++b)
        pal.push_back(MakeRGB(uint8_t(r * 255 / 5), uint8_t(g * 255 / 6), uint8_t(b * 255 / 5)));
  return pal;
}

// The folder check takes a relative folder given on the command line from the working
// directory (the names keep the text as given, so the listing shows it unchanged); "~" is
// left to the folder rules, which expand it.
std::string CommandLineFolder(const std::string& dir) {
  if (dir.empty() || dir[0] == '/' || dir[0] == '~') return dir;
  return "./" + dir;
}

// The settings of a convert command: the start values or the stored ones, then the
// options given. Returns an empty string on success, else the problem.
std::string ConvertSettings(const Options& o, ConversionSettings& s) {
  if (o.storedSettings) {
    QSettingsProfile profile;
    LoadSettings(s, profile);
  }
  if (!o.format.empty() || !o.storedSettings) {
    const int index = TargetFormatIndexFromExtension(o.format);
    if (index < 0) return "unknown format '" + o.format + "'";
    s.formatIndex = index;
  }
  if (!o.outDir.empty())
    s.directory = o.outDir;
  else if (!o.storedSettings)
    return "convert needs -o DIR";
  if (o.naming) s.namingMode = *o.naming;
  if (o.prefix) s.prefix = *o.prefix;
  if (o.digits) s.digits = *o.digits;
  if (s.digits < kMinDigits || s.digits > kMaxDigits)
    return "the stored digit count " + std::to_string(s.digits) + " is outside 1 to 20; give --digits";
  s.extension = std::string(TargetFormatAt(s.formatIndex).extension);
  return {};
}

int RunConvert(const Options& o) {
  ConversionSettings settings;
  const std::string problem = ConvertSettings(o, settings);
  if (!problem.empty()) return Usage(problem.c_str());
  // The folder is checked and created before any file is read or written.
  const std::string folder = o.outDir.empty() ? settings.directory : CommandLineFolder(settings.directory);
  if (!EnsureDirectory(folder)) {
    std::fprintf(stderr, "tarnwell-cli: invalid output folder: %s\n", settings.directory.c_str());
    return 2;
  }
  const TargetFormat& target = TargetFormatAt(settings.formatIndex);

  int failures = 0;
  long long number = 0;  // counts the images that loaded
  for (const std::string& path : o.files) {
    CKitImage img;
    if (!LoadFile(path, o.frame, img)) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), img.GetLastError().c_str());
      ++failures;
      continue;
    }
    bool ok = true;
    if (target.type == kTypeJpeg && img.GetBpp() < 24) ok = img.IncreaseBpp(24);
    if (ok && target.type == kTypeGif && img.GetBpp() > 8) {
      static const std::vector<RGBQuad> cube = CubePalette();
      ok = img.DecreaseBpp(8, false, cube.data(), uint32_t(cube.size()));
    }
    const std::string out = MakeOutputPath(settings, path, ++number);
    if (ok) ok = img.Save(out, target.type);
    if (!ok) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), img.GetLastError().c_str());
      ++failures;
      continue;
    }
    std::printf("%s -> %s\n", path.c_str(), out.c_str());
  }
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Options o;
  std::string problem = ParseArgs(argc, argv, o);
  if (!problem.empty()) return Usage(problem.c_str());
  if (o.files.empty()) return Usage("no files given");
  if (o.command == "info") return RunInfo(o);
  if (o.command == "convert") return RunConvert(o);
  return Usage(("unknown command '" + o.command + "'").c_str());
}
