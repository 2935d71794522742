// tarnwell-cli: the command-line front end.
//
//   tarnwell-cli convert -f FORMAT -o DIR [--frame K] FILE...
//   tarnwell-cli info [--frame K] FILE...
//
// Exit status 0 when every file succeeded, 1 when any failed, 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/ImageFormats.h"
#include "kit/KitImage.h"

namespace {

const char* kUsage =
    "usage:\n"
    "  tarnwell-cli convert -f FORMAT -o DIR [--frame K] FILE...\n"
    "  tarnwell-cli info [--frame K] FILE...\n"
    "\n"
    "FORMAT is a target extension: bmp jpg gif png tif tga pcx wbmp wmf ras pnm pgx.\n"
    "--frame K selects frame or page K (counted from 0) of animated GIF and multi-page TIFF.\n";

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
  std::vector<std::string> files;
};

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
    } else {
      return "unknown option " + a;
    }
  }
  return {};
}

// Output title: the file name after the last '/', cut before its last '.'; a name
// without a dot keeps its whole name.
std::string OutputTitle(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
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

int RunConvert(const Options& o) {
  const int index = TargetFormatIndexFromExtension(o.format);
  if (index < 0) return Usage(("unknown format '" + o.format + "'").c_str());
  if (o.outDir.empty()) return Usage("convert needs -o DIR");
  const TargetFormat& target = kTargetFormats[size_t(index)];
  std::string dir = o.outDir;
  if (dir.back() != '/') dir += '/';

  int failures = 0;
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
    const std::string out = dir + OutputTitle(path) + std::string(target.extension);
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
