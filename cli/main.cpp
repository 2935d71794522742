// tarnwell-cli: the command-line front end.
//
//   tarnwell-cli convert -f FORMAT -o DIR [options] FILE...
//   tarnwell-cli extract --frames all|A-B|a,b,c -f FORMAT -o DIR [options] FILE
//   tarnwell-cli info [--frame K] FILE...
//   tarnwell-cli thumbnail -o DIR [--size WxH] [--canvas #RRGGBB] FILE...
//   tarnwell-cli presets
//
// Exit status 0 when every file was written, 1 when any was not, 2 on a usage error or an
// unusable output folder.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <set>
#include <span>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conversion/BatchPlan.h"
#include "conversion/BatchReport.h"
#include "conversion/ConversionRun.h"
#include "conversion/ConversionSettings.h"
#include "conversion/LargeBuffers.h"
#include "conversion/Presets.h"
#include "conversion/RunSetup.h"
#include "formats/ImageFormats.h"
#include "formats/OutputFolders.h"
#include "formats/OutputNaming.h"
#include "kit/FileIo.h"
#include "kit/KitImage.h"
#include "kit/Probe.h"
#include "kit/codecs/Codec.h"
#include "profile/QSettingsProfile.h"
#include "watermark/WatermarkRenderer.h"
#include "watermark/WatermarkSettings.h"

namespace {

// In the GNU form ("Usage:", then "  or:"), which help2man makes the manual's synopsis.
const char* kSynopsis =
    "Usage: tarnwell-cli convert -f FORMAT -o DIR [options] FILE|FOLDER|@LIST...\n"
    "  or:  tarnwell-cli extract --frames all|N|A-B|a,b,c -f FORMAT -o DIR [--digits N] [--prefix TEXT] FILE\n"
    "  or:  tarnwell-cli info [--frame K] FILE...\n"
    "  or:  tarnwell-cli thumbnail -o DIR [--size WxH] [--canvas #RRGGBB] FILE...\n"
    "  or:  tarnwell-cli presets\n"
    "  or:  tarnwell-cli help [COMMAND]\n"
    "  or:  tarnwell-cli --version\n";

const char* kConvertHelp =
    "tarnwell-cli convert -f FORMAT -o DIR [options] FILE|FOLDER|@LIST...\n"
    "Converts the files, in their order, into FORMAT in the folder DIR. A folder adds its\n"
    "image files (found by their content or extension) in name order; @LIST adds the paths\n"
    "listed in the file LIST, one a line.\n"
    "\n"
    "  -f, --format FORMAT     target: {FORMATS}\n"
    "  -o, --output DIR        output folder, created when missing (relative: from here)\n"
    "  --settings              start from the program's stored conversion options; -f and\n"
    "                          -o may then be left out, options given override them\n"
    "  --naming MODE           title (photo.bmp -> photo.jpg, the default), name\n"
    "                          (photo.bmp -> photo.bmp.jpg) or sequence (NewImage0001.jpg ...)\n"
    "  --prefix TEXT           prefix of sequence names (default NewImage; no /, \\, .. or\n"
    "                          control characters)\n"
    "  --digits N              digits of sequence numbers, 1 to 20 (default 4)\n"
    "  --resize WxH            shrink to W wide (or H high with --keep-by height), keeping\n"
    "                          the aspect ratio and never enlarging; W and H 1 to 30000\n"
    "  --resize P%             shrink both sides to P percent, 1 to 100\n"
    "  --fit WxH               shrink into a W x H box, both sides within it, aspect kept\n"
    "  --long-edge N           shrink so that the longer side is N, 1 to 30000\n"
    "                          (no size option enlarges a picture already within the size)\n"
    "  --keep-by width|height  which side --resize WxH keeps (default width)\n"
    "  --pad #RRGGBB           with --resize WxH or --fit: every output exactly W x H, the\n"
    "                          image fitted inside and centred on that colour\n"
    "  --full-decode           decode large JPEG files at full size even when they shrink\n"
    "                          at least four times (the faster reduced decode is the default)\n"
    "  --frame K               frame or page K (from 0) of animated GIF and multi-page TIFF;\n"
    "                          single images convert as they are\n"
    "  --watermark             stamp the program's stored watermark before resizing\n"
    "  --watermark-text TEXT   replace its text and switch the text on (\\n: new line)\n"
    "  --watermark-image FILE  replace its picture and switch the picture on\n"
    "  -j, --jobs N            files converted at once, 1 to 256 (default: one per core);\n"
    "                          the outputs are the same for any N\n"
    "  --quality Q             quality 1 to 100 of JPEG (also in TIFF), WebP, AVIF, HEIC and\n"
    "                          JPEG XL (default 90)\n"
    "  --memory-limit SIZE     image memory of the whole run, all jobs together, such as\n"
    "                          512M or 4G (default 1G); jobs wait for memory rather than\n"
    "                          exceed it, and a file that alone needs more is not written\n"
    "  --compression C         with -f tif: none, lzw, deflate, jpeg or packbits; a picture\n"
    "                          that cannot take it gets its depth's default (colour: JPEG,\n"
    "                          with transparency: LZW, grey and palette: PackBits, black\n"
    "                          and white: CCITT G4)\n"
    "  --lossless              lossless mode where the format has one\n"
    "  --metadata keep|no-gps|strip\n"
    "                          EXIF, XMP and colour profile of the source: kept where the\n"
    "                          format holds them (default), kept without GPS position,\n"
    "                          or left out; colours are converted to sRGB where the\n"
    "                          profile is not written\n"
    "  --keep-orientation      leave pictures as stored with their EXIF orientation,\n"
    "                          instead of turning them upright\n"
    "  --progress              progress bar on the terminal\n"
    "  -q, --quiet             print only the failures\n"
    "Batches:\n"
    "  -r, --recursive         folders given add the images of their sub-folders too\n"
    "  --keep-tree             write each file found in a folder into the sub-folder of DIR\n"
    "                          that mirrors its place under that folder\n"
    "  --on-exists MODE        when an output name is taken, by a file already there or an\n"
    "                          earlier file of the list: overwrite (the default), skip, or\n"
    "                          rename (photo-1.jpg, photo-2.jpg ...); decided in list order,\n"
    "                          and skip and rename never replace a file that appears meanwhile\n"
    "  --stdin0                read more paths from standard input, separated by NULs (as\n"
    "                          find -print0 writes them); converted as they arrive unless\n"
    "                          the run plans first (--dry-run, --report, --shard, --keep-tree,\n"
    "                          --on-exists skip|rename)\n"
    "  --dry-run               print SOURCE -> OUTPUT for every file, marking collisions\n"
    "                          and the files that would be skipped or kept; writes nothing\n"
    "  --report FILE.json      write a report: for every file its source, output, status,\n"
    "                          reason, bytes written and milliseconds\n"
    "  --retry FILE.json       convert again the files of a report that were not written,\n"
    "                          under the names it gives them (no FILE arguments then); a name\n"
    "                          outside the output folder is refused\n"
    "  --shard K/N             convert only the K-th of N parts of the list (every N-th\n"
    "                          file); N processes with K = 1..N cover it once, with the\n"
    "                          names one process would give\n"
    "  --keep-dates            give each output its source's modification time\n"
    "  --preset NAME           start from a saved preset; the options given override it\n"
    "  --save-preset NAME      save the options in effect (format, size, folder, naming,\n"
    "                          quality, watermark, batch options) as preset NAME; without\n"
    "                          files nothing is converted\n"
    "With --shard, --retry, --report, --keep-tree or --on-exists skip|rename, sequence\n"
    "names are numbered by list position (as a resizing run numbers them), so that every\n"
    "part of a batch is named as the whole.\n"
    "Each written file is listed as SOURCE -> OUTPUT; a file not written is reported with\n"
    "the reason. Ctrl-C stops after the files in hand; no partial file is left.\n"
    "Exit status: 0 all written (or kept by --on-exists skip), 1 any not written, 2 usage\n"
    "error or unusable folder.\n";

const char* kPresetsHelp =
    "tarnwell-cli presets\n"
    "Lists the saved presets, one a line: name, format and size. Save one with\n"
    "convert --save-preset NAME, use it with convert --preset NAME.\n";

const char* kExtractHelp =
    "tarnwell-cli extract --frames all|N|A-B|a,b,c -f FORMAT -o DIR [options] FILE\n"
    "Writes chosen frames of an animated GIF or pages of a multi-page TIFF as separate\n"
    "files named TITLE_frame_0001.EXT, TITLE_frame_0002.EXT ... in the order chosen.\n"
    "\n"
    "  --frames SEL            frames counted from 1: all, one frame N, a range A-B or a\n"
    "                          list a,b,c\n"
    "  -f, --format FORMAT     target: {FORMATS}\n"
    "  -o, --output DIR        output folder, created when missing\n"
    "  --digits N, --prefix TEXT, -j N, --quality Q, --compression C, --memory-limit SIZE,\n"
    "  --lossless, --metadata M, --keep-orientation, --progress, -q:\n"
    "                          as for convert\n"
    "Exit status: 0 all written, 1 a bad file or range or any frame not written, 2 usage.\n";

const char* kInfoHelp =
    "tarnwell-cli info [--frame K] FILE...\n"
    "Prints one line per file from its headers, without decoding the picture: path, type,\n"
    "width, height, bits per pixel and frame count (0 for single images of most formats).\n"
    "  --frame K               decode frame or page K (from 0) for its size and depth\n";

const char* kThumbnailHelp =
    "tarnwell-cli thumbnail -o DIR [options] FILE...\n"
    "Writes a thumbnail of each file's first frame into DIR as TITLE.png: the picture\n"
    "shrunk to fit the box keeping its aspect ratio (never enlarged) and centred on the\n"
    "canvas colour, which also shows through transparent parts. The browser's thumbnails\n"
    "are made the same way.\n"
    "\n"
    "  -o, --output DIR        output folder, created when missing (relative: from here)\n"
    "  --size WxH              the box and the picture's size, 1 to 30000 (default 100x80)\n"
    "  --canvas #RRGGBB        canvas colour (default #C8C8C8, light grey)\n"
    "  -j, --jobs N            files at once, 1 to 256 (default: one per core)\n"
    "  --progress, -q          as for convert\n"
    "Two files with the same title (photo.jpg, photo.gif) share one name: the later on\n"
    "the command line wins and the earlier is reported as replaced. A thumbnail never\n"
    "replaces a file given on the command line (photo.png thumbnailed into its own folder).\n"
    "Each written file is listed as SOURCE -> OUTPUT; a file not written is reported with\n"
    "the reason.\n"
    "Exit status: 0 all written, 1 any not written, 2 usage error or unusable folder.\n";

// The target extensions that can be written, in the order of the format table.
std::string TargetList() {
  std::string list;
  for (const TargetFormat& t : kTargetFormats) {
    const kit::Codec* codec = kit::CodecForType(t.type);
    if (!codec || !codec->CanWrite()) continue;
    if (!list.empty()) list += ' ';
    list += t.extension.substr(1);
  }
  return list;
}

// The help of a command ("" for the overview), with the target list filled in.
std::string HelpText(const std::string& command) {
  std::string text = command == "convert" ? kConvertHelp
                     : command == "extract" ? kExtractHelp
                     : command == "info"      ? kInfoHelp
                     : command == "thumbnail" ? kThumbnailHelp
                     : command == "presets"   ? kPresetsHelp
                                              : std::string(kSynopsis) + "\n" + kConvertHelp + "\n" + kExtractHelp +
                                                 "\n" + kInfoHelp + "\n" + kThumbnailHelp + "\n" + kPresetsHelp;
  const std::string mark = "{FORMATS}";
  for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), TargetList());
  return text;
}

// A usage error: one line and where to look, never the whole help.
int Usage(const std::string& problem, const std::string& command = {}) {
  std::fprintf(stderr, "tarnwell-cli: %s\nTry 'tarnwell-cli %s--help' for more information.\n", problem.c_str(),
               command.empty() ? "" : (command + " ").c_str());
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
  std::optional<std::pair<int, int>> resize;
  std::optional<ResizeRule> resizeRule;  // with resize (the box; LongEdge: N x N) or percent
  int percent = 100;
  std::optional<bool> keepByWidth;
  std::optional<uint32_t> pad;  // colour word 0x00BBGGRR
  unsigned jobs = 0;            // 0: one per core
  uint64_t memoryLimit = 0;     // bytes; 0: the kit's default
  int quality = 0;              // 0: the kit's default
  uint32_t compression = 0;     // TIFF compression tag; 0: the kit's default
  bool lossless = false;
  std::optional<conversion::MetadataPolicy> metadata;
  bool keepOrientation = false;
  bool progress = false;
  bool quiet = false;
  bool fullDecode = false;
  std::string frames;
  bool watermark = false;
  std::optional<std::string> watermarkText;
  std::optional<std::string> watermarkImage;
  std::optional<std::pair<int, int>> size;  // thumbnail box
  std::optional<uint32_t> canvas;           // thumbnail canvas, 0x00BBGGRR
  std::vector<std::string> given;           // the options given, as spelt
  std::vector<std::string> files;
  bool help = false;
  // Batches.
  bool recursive = false;
  bool keepTree = false;
  std::optional<conversion::OnExists> onExists;
  bool dryRun = false;
  bool keepDates = false;
  std::string report;
  std::string retry;
  int shardK = 0, shardN = 0;  // 0: the whole list
  std::string preset;
  std::string savePreset;
  // --stdin0: where in files the paths of standard input go.
  std::optional<size_t> stdinAt;
};

// The paths of a list file (@LIST) or of standard input (--stdin0), appended to out; false
// with why. Standard input is split as it arrives, so an endless or absurd input (a path
// longer than the system takes, more paths than maxBytes holds) ends with a reason
// instead of filling the memory.
bool ReadPathList(const std::string& file, bool nulSeparated, std::vector<std::string>& out, std::string& why,
                  uint64_t maxBytes = uint64_t(1) << 31) {
  conversion::PathListSplitter split(nulSeparated, maxBytes);
  const std::string what = file.empty() ? "standard input" : "the list " + file;
  std::string problem;
  bool ok = true;
  if (file.empty()) {
    char buf[65536];
    size_t n;
    while (ok && (n = std::fread(buf, 1, sizeof buf, stdin)) > 0) ok = split.Feed(std::string_view(buf, n), out, problem);
    if (ok && std::ferror(stdin)) {
      why = "cannot read standard input";
      return false;
    }
  } else {
    std::vector<uint8_t> bytes;
    if (const kit::Status st = kit::ReadWholeFile(file, bytes, maxBytes); !st.ok()) {
      why = "cannot read the list " + file + ": " + st.message;
      return false;
    }
    ok = split.Feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), out, problem);
  }
  if (ok) ok = split.Finish(out, problem);
  if (!ok) why = what + ": " + problem;
  return ok;
}

// A --compression name to its TIFF compression tag; 0 for an unknown name.
uint32_t TiffCompressionTag(const std::string& name) {
  static const std::pair<const char*, uint32_t> kTags[] = {
      {"none", 1}, {"lzw", 5}, {"jpeg", 7}, {"deflate", 8}, {"packbits", 32773}};
  for (const auto& [n, tag] : kTags)
    if (name == n) return tag;
  return 0;
}

// "#RRGGBB" or "RRGGBB" to the colour word 0x00BBGGRR.
std::optional<uint32_t> ParseColour(std::string s) {
  if (!s.empty() && s[0] == '#') s.erase(0, 1);
  if (s.size() != 6 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
  const uint32_t rgb = uint32_t(std::strtoul(s.c_str(), nullptr, 16));
  return ((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16);
}

std::optional<std::pair<int, int>> ParseSize(const std::string& s) {
  const size_t x = s.find_first_of("xX");
  if (x == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const long w = std::strtol(s.c_str(), &end, 10);
  if (end != s.c_str() + x) return std::nullopt;
  const long h = std::strtol(s.c_str() + x + 1, &end, 10);
  if (*end || x + 1 == s.size() || w < 1 || h < 1 || w > 30000 || h > 30000) return std::nullopt;
  return std::pair<int, int>(int(w), int(h));
}

std::optional<NamingMode> ParseNaming(const std::string& s) {
  if (s == "title") return NamingMode::OriginalTitle;
  if (s == "name") return NamingMode::OriginalName;
  if (s == "sequence") return NamingMode::Sequence;
  return std::nullopt;
}

// "512M", "2G", "1.5G", "2GiB", "800000000": a size in bytes (K, M, G, T are powers of
// 1024); 0 when the text is not a size.
uint64_t ParseBytes(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || errno || !(value > 0) || text[0] == '-' || text[0] == '+') return 0;
  std::string unit(end);
  for (char& c : unit) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (unit.size() > 1 && (unit.ends_with("IB") || unit.ends_with("B"))) unit.resize(unit.size() - (unit.ends_with("IB") ? 2 : 1));
  static constexpr std::pair<const char*, int> kUnits[] = {{"", 0}, {"K", 10}, {"M", 20}, {"G", 30}, {"T", 40}};
  for (auto [name, shift] : kUnits) {
    if (unit != name) continue;
    const double bytes = value * double(uint64_t(1) << shift);
    return bytes >= 1 && bytes < 9.0e18 ? uint64_t(bytes) : 0;
  }
  return 0;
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
    // -j4 is -j 4.
    if (!filesOnly && a.size() > 2 && a.compare(0, 2, "-j") == 0 && a[2] >= '0' && a[2] <= '9') {
      int n = 0;
      if (!ParseInt(a.substr(2), n) || n < 1 || n > 256) return "--jobs needs a number from 1 to 256";
      o.jobs = unsigned(n);
      o.given.push_back("-j");
      continue;
    }
    if (!filesOnly && a.size() > 1 && a[0] == '@') {
      std::string why;
      if (!ReadPathList(a.substr(1), false, o.files, why)) return why;
      continue;
    }
    if (filesOnly || a.empty() || a[0] != '-' || a == "-") {
      o.files.push_back(a);
      continue;
    }
    if (a != "--") o.given.push_back(a);
    if (a == "--help" || a == "-h") {
      o.help = true;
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
    } else if (a == "--resize") {
      std::string v;
      if (!value(v)) return "--resize needs WxH (each 1 to 30000) or P% (1 to 100)";
      if (v.ends_with('%')) {
        if (!ParseInt(v.substr(0, v.size() - 1), o.percent) || o.percent < 1 || o.percent > 100)
          return "--resize needs WxH (each 1 to 30000) or P% (1 to 100)";
        o.resizeRule = ResizeRule::Percent;
      } else {
        if (!(o.resize = ParseSize(v))) return "--resize needs WxH (each 1 to 30000) or P% (1 to 100)";
        o.resizeRule = ResizeRule::KeepSide;
      }
    } else if (a == "--fit") {
      std::string v;
      if (!value(v) || !(o.resize = ParseSize(v))) return "--fit needs WxH, each 1 to 30000";
      o.resizeRule = ResizeRule::Fit;
    } else if (a == "--long-edge") {
      std::string v;
      int n = 0;
      if (!value(v) || !ParseInt(v, n) || n < 1 || n > 30000) return "--long-edge needs a number from 1 to 30000";
      o.resize = std::pair<int, int>(n, n);
      o.resizeRule = ResizeRule::LongEdge;
    } else if (a == "-r" || a == "--recursive") {
      o.recursive = true;
    } else if (a == "--keep-tree") {
      o.keepTree = true;
    } else if (a == "--on-exists") {
      std::string v;
      conversion::OnExists rule;
      if (!value(v) || !conversion::ParseOnExists(v, rule)) return "--on-exists needs overwrite, skip or rename";
      o.onExists = rule;
    } else if (a == "--stdin0") {
      // Read once the options are known: the memory limit bounds the list.
      if (o.stdinAt) return "--stdin0 given twice";
      o.stdinAt = o.files.size();
    } else if (a == "--dry-run") {
      o.dryRun = true;
    } else if (a == "--keep-dates") {
      o.keepDates = true;
    } else if (a == "--report") {
      if (!value(o.report) || o.report.empty()) return "--report needs a file name";
    } else if (a == "--retry") {
      if (!value(o.retry) || o.retry.empty()) return "--retry needs a report file";
    } else if (a == "--shard") {
      std::string v;
      if (!value(v) || !conversion::ParseShard(v, o.shardK, o.shardN))
        return "--shard needs K/N with 1 <= K <= N (such as 2/4)";
    } else if (a == "--preset" || a == "--save-preset") {
      std::string v;
      if (!value(v)) return "missing value for " + a;
      if (const std::string why = PresetNameProblem(v); !why.empty()) return a + ": " + why;
      (a == "--preset" ? o.preset : o.savePreset) = v;
    } else if (a == "--keep-by") {
      std::string v;
      if (!value(v) || (v != "width" && v != "height")) return "--keep-by needs width or height";
      o.keepByWidth = v == "width";
    } else if (a == "--pad") {
      std::string v;
      if (!value(v) || !(o.pad = ParseColour(v))) return "--pad needs a colour #RRGGBB";
    } else if (a == "--jobs" || a == "-j") {
      std::string v;
      int n = 0;
      if (!value(v) || !ParseInt(v, n) || n < 1 || n > 256) return "--jobs needs a number from 1 to 256";
      o.jobs = unsigned(n);
    } else if (a == "--memory-limit") {
      std::string v;
      if (!value(v) || !(o.memoryLimit = ParseBytes(v)) || o.memoryLimit < (uint64_t(16) << 20))
        return "--memory-limit needs a size of at least 16M, such as 512M or 2G";
    } else if (a == "--quality") {
      std::string v;
      int q = 0;
      if (!value(v) || !ParseInt(v, q) || q < 1 || q > 100) return "--quality needs a number from 1 to 100";
      o.quality = q;
    } else if (a == "--compression") {
      std::string v;
      if (!value(v) || !(o.compression = TiffCompressionTag(v)))
        return "--compression needs none, lzw, deflate, jpeg or packbits";
    } else if (a == "--full-decode") {
      o.fullDecode = true;
    } else if (a == "--lossless") {
      o.lossless = true;
    } else if (a == "--metadata") {
      std::string v;
      conversion::MetadataPolicy policy;
      if (!value(v) || !conversion::ParseMetadataPolicy(v, policy)) return "--metadata needs keep, no-gps or strip";
      o.metadata = policy;
    } else if (a == "--keep-orientation") {
      o.keepOrientation = true;
    } else if (a == "--progress") {
      o.progress = true;
    } else if (a == "--quiet" || a == "-q") {
      o.quiet = true;
    } else if (a == "--watermark") {
      o.watermark = true;
    } else if (a == "--watermark-text") {
      std::string v;
      if (!value(v)) return "missing value for " + a;
      o.watermarkText = v;
      o.watermark = true;
    } else if (a == "--watermark-image") {
      std::string v;
      if (!value(v)) return "missing value for " + a;
      o.watermarkImage = v;
      o.watermark = true;
    } else if (a == "--frames") {
      if (!value(o.frames)) return "missing value for " + a;
    } else if (a == "--size") {
      std::string v;
      if (!value(v) || !(o.size = ParseSize(v))) return "--size needs WxH, each 1 to 30000";
    } else if (a == "--canvas") {
      std::string v;
      if (!value(v) || !(o.canvas = ParseColour(v))) return "--canvas needs a colour #RRGGBB";
    } else {
      return "unknown option " + a;
    }
  }
  return {};
}

// The first option given that the command does not take, or "". The thumbnail command
// takes few options; --size and --canvas belong to it alone.
std::string MisplacedOption(const Options& o) {
  static const char* const kThumbnailOptions[] = {"-o", "--output", "--size", "--canvas", "-j", "--jobs",
                                                  "--progress", "-q", "--quiet", "-h", "--help"};
  // Options of batches and presets, which only convert takes.
  static const char* const kConvertOnly[] = {"-r", "--recursive", "--keep-tree", "--on-exists", "--stdin0",
                                             "--dry-run", "--keep-dates", "--report", "--retry", "--shard",
                                             "--preset", "--save-preset", "--fit", "--long-edge"};
  for (const std::string& a : o.given) {
    if (o.command != "convert" &&
        std::find(std::begin(kConvertOnly), std::end(kConvertOnly), a) != std::end(kConvertOnly))
      return a;
    const bool thumbnailOption =
        std::find(std::begin(kThumbnailOptions), std::end(kThumbnailOptions), a) != std::end(kThumbnailOptions);
    if (o.command == "thumbnail" ? !thumbnailOption : (a == "--size" || a == "--canvas")) return a;
  }
  return {};
}

const char* TypeName(ImageType type) {
  const kit::Codec* codec = kit::CodecForType(type);
  return codec ? codec->name : "unknown";
}

// The length of the valid UTF-8 sequence at s[i] that is not a C1 control (U+0080 to
// U+009F, which some terminals read as escape codes), or 0.
size_t PrintableSequence(const std::string& s, size_t i) {
  const unsigned char c = s[i];
  const size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t cp = c & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    const unsigned char t = s[i + k];
    if ((t & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (t & 0x3f);
  }
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp <= 0x9f) return 0;
  return n;
}

// A name as the listing shows it: as it is, or $'...' with C escapes (as ls quotes names)
// when it holds a control character (C1 controls too), a byte that is not UTF-8, a quote,
// a backslash or " -> ". No byte of a name reaches the terminal as a control sequence.
std::string ListedName(const std::string& name) {
  bool plain = name.find(" -> ") == std::string::npos;
  for (size_t i = 0; plain && i < name.size(); ++i) {
    const unsigned char c = name[i];
    if (c >= 0x80) {
      const size_t n = PrintableSequence(name, i);
      plain = n > 0;
      i += n ? n - 1 : 0;
    } else {
      plain = c >= 0x20 && c != 0x7f && c != '\'' && c != '\\';
    }
  }
  if (plain) return name;
  std::string out = "$'";
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = name[i];
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (const size_t n = c >= 0x80 ? PrintableSequence(name, i) : 0; n > 0) {
          out.append(name, i, n);
          i += n - 1;
        } else if (c < 0x20 || c >= 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += char(c);
        }
    }
  }
  return out + "'";
}

// The facts of each file from its headers; no pixel is decoded, except for a frame other
// than the first, whose size and depth only its own decode can tell.
int RunInfo(const Options& o) {
  int failures = 0;
  for (const std::string& path : o.files) {
    kit::ImageInfo info;
    ImageType type = kTypeNone;
    kit::Status st = kit::ProbeFile(path, ImageTypeFromPath(path), info, &type);
    if (st.ok() && o.frame != 0) {
      CKitImage img;
      img.SetFrame(o.frame);
      if (img.Load(path, type)) {
        info.width = img.GetWidth();
        info.height = img.GetHeight();
        info.bpp = img.GetBpp();
      } else {
        st = img.GetLastStatus();
      }
    }
    if (!st.ok()) {
      std::fprintf(stderr, "%s: %s\n", ListedName(path).c_str(), st.message.c_str());
      ++failures;
      continue;
    }
    std::printf("%s\ttype=%s\twidth=%u\theight=%u\tbpp=%u\tframes=%d\n", ListedName(path).c_str(), TypeName(type), info.width,
                info.height, info.bpp, info.frames);
  }
  return failures ? 1 : 0;
}

// The folder check takes a relative folder given on the command line from the working
// directory (the names keep the text as given, so the listing shows it unchanged); "~" is
// left to the folder rules, which expand it.
std::string CommandLineFolder(const std::string& dir) {
  if (dir.empty() || dir[0] == '/' || dir[0] == '~') return dir;
  return "./" + dir;
}

// The settings of a convert or extract command: the start values or the stored ones,
// then the options given. Returns an empty string on success, else the problem.
std::string ConvertSettings(const Options& o, ConversionSettings& s, const Preset* preset = nullptr) {
  if (o.storedSettings) {
    QSettingsProfile profile;
    LoadSettings(s, profile);
  }
  if (preset) s = preset->settings;
  const bool stored = o.storedSettings || preset;
  if (o.format.empty() && !stored) return "no target format: give -f FORMAT (or --settings, or --preset NAME)";
  if (!o.format.empty()) {
    const int index = TargetFormatIndexFromExtension(o.format);
    if (index < 0) return "unknown format '" + o.format + "'";
    s.formatIndex = index;
  }
  if (o.compression && TargetFormatAt(s.formatIndex).type != kTypeTiff) return "--compression is for TIFF output only";
  if (!o.outDir.empty())
    s.directory = o.outDir;
  else if (!stored)
    return o.command + " needs -o DIR";
  if (o.naming) s.namingMode = *o.naming;
  if (o.prefix) s.prefix = *o.prefix;
  if (o.digits) s.digits = *o.digits;
  if (o.resizeRule) {
    s.resize = true;
    s.resizeRule = *o.resizeRule;
    if (o.resize) {
      s.width = o.resize->first;
      s.height = o.resize->second;
    }
    if (*o.resizeRule == ResizeRule::Percent) s.percent = o.percent;
  }
  if (s.resize && o.pad && s.resizeRule != ResizeRule::KeepSide && s.resizeRule != ResizeRule::Fit)
    return "--pad needs --resize WxH or --fit";
  if (o.keepByWidth || !stored) {
    // Without stored settings the command line resizes by width unless told otherwise.
    s.keepByWidth = o.keepByWidth.value_or(true);
    s.keepByHeight = !s.keepByWidth;
  }
  if (o.pad) {
    s.useBackColor = true;
    s.backColor = *o.pad;
  }
  if (o.metadata) s.metadata = *o.metadata;
  // A prefix is part of every sequence name: one that would climb out of the output folder
  // or put a control character into a name is refused, whether given or stored.
  if (o.prefix || s.namingMode == NamingMode::Sequence)
    if (const std::string why = NamePartProblem(o.prefix ? *o.prefix : s.prefix); !why.empty())
      return std::string(o.prefix ? "--prefix " : preset ? "the preset's prefix " : "the stored prefix ") +
             ListedName(o.prefix ? *o.prefix : s.prefix) + " cannot be part of a file name: " + why;
  if (s.digits < kMinDigits || s.digits > kMaxDigits)
    return "the stored digit count " + std::to_string(s.digits) + " is outside 1 to 20; give --digits";
  if (s.resize && (s.width < 1 || s.width > 30000 || s.height < 1 || s.height > 30000))
    return "the resize width and height must be 1 to 30000";
  s.extension = std::string(TargetFormatAt(s.formatIndex).extension);
  // The window lists every target; here a target nothing can be written in is refused
  // before any file is read.
  const kit::Codec* codec = kit::CodecForType(TargetFormatAt(s.formatIndex).type);
  if (!codec || !codec->CanWrite())
    return "cannot write " + s.extension.substr(1) + " files (" + (codec ? codec->accepts.refusal : "no encoder") + ")";
  return {};
}

// Why no file can be created in the folder, or empty when one can: a probe file is made
// and removed at once.
std::string FolderRefusesFiles(const std::string& folder) {
  std::string probe = folder + "/.tarnwell-probe-XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

// Ctrl-C, termination and a closed terminal (SIGHUP) ask the run to stop.
std::atomic<bool> gInterrupted{false};
extern "C" void OnInterrupt(int) { gInterrupted = true; }

// Shows the run on the terminal: a progress bar when asked, one line per written file
// unless quiet, and every file that was not written.
class ConsoleObserver : public conversion::RunObserver {
 public:
  ConsoleObserver(bool progress, bool quiet) : progress_(progress && isatty(2)), quiet_(quiet) {}
  void StateChanged(conversion::RunId, conversion::EngineState state) override {
    if (state == conversion::EngineState::Ended && barShown_) std::fputs("\r\033[K", stderr);
  }
  // An open list's range grows as its paths arrive; the pace counts from the first.
  void ProgressRange(conversion::RunId, int upper) override {
    if (upper_ == 0) start_ = std::chrono::steady_clock::now();
    upper_ = upper;
  }
  // done/total, percent, the file in hand and the time left at the pace so far.
  void ProgressPos(conversion::RunId, int pos) override {
    pos_ = pos;
    DrawBar();
  }
  void ItemStarted(conversion::RunId, const conversion::RunItem& item) override {
    current_ = item.frame >= 0 ? "frame " + std::to_string(item.frame + 1) : item.source;
    DrawBar();
  }
  // Results arrive as the jobs finish them; they are printed in list order.
  void FileDone(conversion::RunId, const conversion::FileResult& r) override {
    pending_.emplace(r.position, r);
    for (auto it = pending_.begin(); it != pending_.end() && it->first == nextPosition_; it = pending_.erase(it)) {
      Print(it->second);
      ++nextPosition_;
    }
  }
  void Print(conversion::FileResult r) {
    // Names with control characters or quotes, or with " -> " in them, are quoted so that
    // every line reads one way.
    r.source = ListedName(r.source);
    r.output = ListedName(r.output);
    // The message is another file's name for these two; otherwise it is the kit's text.
    if (r.outcome == conversion::FileOutcome::Protected || r.outcome == conversion::FileOutcome::Replaced)
      r.message = ListedName(r.message);
    const std::string what = r.frame >= 0 ? r.source + " frame " + std::to_string(r.frame + 1) : r.source;
    // The kit names the limit; the way to raise it is ours to say.
    if (r.code == kit::StatusCode::TooLarge && r.message.starts_with("Image needs "))
      r.message += " (see --memory-limit)";
    if (barShown_) std::fputs("\r\033[K", stderr);
    switch (r.outcome) {
      case conversion::FileOutcome::Written:
        if (!r.warning.empty())
          std::fprintf(stderr, "%s -> %s: written with warnings: %s\n", what.c_str(), r.output.c_str(),
                       r.warning.c_str());
        else if (!quiet_ && r.renamed)
          std::printf("%s -> %s (renamed: the name was taken during the run)\n", what.c_str(), r.output.c_str());
        else if (!quiet_)
          std::printf("%s -> %s\n", what.c_str(), r.output.c_str());
        break;
      case conversion::FileOutcome::Protected:
        if (r.message == r.source)
          std::fprintf(stderr, "%s: not written: %s is the file itself and is kept\n", what.c_str(), r.output.c_str());
        else
          std::fprintf(stderr, "%s: not written: %s is another file of this batch and is kept\n", what.c_str(),
                       r.output.c_str());
        break;
      case conversion::FileOutcome::Replaced:
        std::fprintf(stderr, "%s -> %s: replaced by the output of %s (same name)\n", what.c_str(), r.output.c_str(),
                     r.message.c_str());
        break;
      case conversion::FileOutcome::Skipped: {
        if (r.reason == conversion::SkipReason::Taken) {
          std::fprintf(stderr, "%s -> %s: skipped (the name was taken during the run; the file there is kept)\n",
                       what.c_str(), r.output.c_str());
          break;
        }
        // A file that did not load says why in a word: not read (missing, no permission, not
        // a regular file), unknown format, damaged, truncated, too large, unsupported.
        const char* why = conversion::SkipWhy(r);
        std::fprintf(stderr, "%s: skipped (%s)%s%s\n", what.c_str(), why, r.message.empty() ? "" : ": ",
                     r.message.c_str());
        break;
      }
      case conversion::FileOutcome::Refused:
        std::fprintf(stderr, "%s: not written: %s\n", what.c_str(), r.message.c_str());
        break;
    }
    std::fflush(stdout);
  }
  void RunEnded(conversion::RunId, const conversion::RunSummary& s) override {
    // A stopped run leaves gaps: print what is left in order.
    for (auto& [position, result] : pending_) Print(result);
    pending_.clear();
    std::lock_guard lock(m_);
    summary_ = s;
    ended_ = true;
    cv_.notify_all();
  }
  // Waits for the end of the run, passing Ctrl-C on as a stop.
  conversion::RunSummary WaitForEnd(conversion::ConversionEngine& engine) {
    std::unique_lock lock(m_);
    while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return ended_; }))
      if (gInterrupted.load()) engine.StopRun();
    return summary_;
  }

 private:
  void DrawBar() {
    if (!progress_ || upper_ <= 0) return;
    const int width = 30, filled = int(int64_t(pos_) * width / upper_);
    std::string eta = "--:--";
    if (pos_ > 0) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
      const long left = long(elapsed / pos_ * (upper_ - pos_) + 0.5);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%ld:%02ld", left / 60, left % 60);
      eta = buf;
    }
    // The file name's tail, so the line fits a terminal of 100 columns.
    // The tail is quoted like the listing, so no byte of a name reaches the terminal raw.
    std::string name = current_.substr(current_.find_last_of('/') == std::string::npos ? 0 : current_.find_last_of('/') + 1);
    name = ListedName(name);
    if (name.size() > 28) name = "..." + name.substr(name.size() - 25);
    std::fprintf(stderr, "\r\033[K[%.*s%*s] %d/%d %3d%% ETA %s %s", filled, "##############################",
                 width - filled, "", pos_, upper_, int(int64_t(pos_) * 100 / upper_), eta.c_str(), name.c_str());
    barShown_ = true;
  }

  bool progress_, quiet_;
  bool barShown_ = false;
  int upper_ = 0;
  int pos_ = 0;
  std::string current_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::mutex m_;
  std::condition_variable cv_;
  bool ended_ = false;
  conversion::RunSummary summary_;
  std::map<size_t, conversion::FileResult> pending_;
  size_t nextPosition_ = 0;
};

// The watermark record of --watermark: the stored one with the options' text and picture.
WatermarkSettings CommandLineWatermark(const Options& o) {
  WatermarkSettings ws;
  QSettingsProfile profile;
  LoadWatermarkSettings(ws, profile);
  ApplyDefaultFont(ws, DefaultWatermarkFont());
  if (o.watermarkText) {
    // "\n" in the argument starts a new line, stored as the dialog stores it: CR LF.
    std::string text;
    for (size_t i = 0; i < o.watermarkText->size(); ++i) {
      if ((*o.watermarkText)[i] == '\\' && i + 1 < o.watermarkText->size() && (*o.watermarkText)[i + 1] == 'n') {
        text += "\r\n";
        ++i;
      } else {
        text += (*o.watermarkText)[i];
      }
    }
    ws.text = text;
    ws.hasText = true;
  }
  if (o.watermarkImage) {
    ws.imageMark = *o.watermarkImage;
    ws.hasImage = true;
  }
  return ws;
}

conversion::RunSettings EngineSettings(const Options& o, const ConversionSettings& s) {
  conversion::RunOptions options;
  options.jobs = o.jobs;
  options.quality = o.quality;
  options.compression = o.compression;
  options.frame = o.frame;
  options.fastJpegShrink = !o.fullDecode;
  options.keepDates = o.keepDates;
  options.lossless = o.lossless;
  options.keepOrientation = o.keepOrientation;
  std::optional<WatermarkSettings> ws;
  if (o.watermark) ws = CommandLineWatermark(o);
  std::string markError;
  conversion::RunSettings rs = conversion::MakeRunSettings(s, ws ? &*ws : nullptr, options, &markError);
  // A picture that cannot be used is said once; the text is still stamped.
  if (!markError.empty()) std::fprintf(stderr, "tarnwell-cli: watermark picture %s; stamping without it\n", markError.c_str());
  return rs;
}

// Files a batch plan settled before the run: kept because their name was taken
// (--on-exists skip), and kept from landing on a file of the batch.
struct PlanCounts {
  size_t kept = 0, protectedFiles = 0, replaced = 0, refused = 0;
};

// The summary line: what exists at the end, then each kind of file that was not.
int Finish(const Options& o, conversion::RunSummary sum, size_t total, const PlanCounts& planned = {}) {
  sum.protectedFiles += planned.protectedFiles;
  sum.replaced += planned.replaced;
  sum.refused += planned.refused;
  if (!o.quiet) {
    std::string line = std::to_string(sum.written) + " written";
    if (sum.withWarnings) line += " (" + std::to_string(sum.withWarnings) + " with warnings)";
    line += ", " + std::to_string(sum.skipped) + " skipped, " + std::to_string(sum.refused) + " not written";
    if (planned.kept + sum.kept) line += ", " + std::to_string(planned.kept + sum.kept) + " kept (name taken)";
    if (sum.protectedFiles) line += ", " + std::to_string(sum.protectedFiles) + " kept from overwriting the batch";
    if (sum.replaced) line += ", " + std::to_string(sum.replaced) + " replaced by a later file";
    if (sum.stopped) line += " (stopped)";
    std::printf("%s\n", line.c_str());
  }
  return sum.written + sum.kept == total && !sum.stopped && !planned.protectedFiles && !planned.refused ? 0 : 1;
}

// Checks and creates the output folder before any file is read or written; false after
// saying why. `shown` is the folder as the user gave it.
bool UsableOutputFolder(const std::string& folder, const std::string& shown) {
  if (!EnsureDirectory(folder)) {
    std::fprintf(stderr, "tarnwell-cli: invalid output folder: %s\n", ListedName(shown).c_str());
    return false;
  }
  // A folder that exists but takes no files (read-only mount, no permission) is found now,
  // not after every file has been decoded and encoded.
  if (const std::string why = FolderRefusesFiles(folder); !why.empty()) {
    std::fprintf(stderr, "tarnwell-cli: cannot write into the output folder %s: %s\n", ListedName(shown).c_str(), why.c_str());
    return false;
  }
  // Files an earlier run was killed in the middle of writing (where the file system has no
  // anonymous files) go now.
  kit::RemoveStaleTemporaries(folder);
  return true;
}

// Starts a run through start(engine, observer), shows it on the terminal until it ends
// (Ctrl-C stops it) and returns the exit status. total: the files the run should write,
// 0 for all the run reports.
// afterEnd (when given) runs once the run has ended, before the engine goes.
template <class Start>
int RunAndReport(const Options& o, size_t total, Start start, ConsoleObserver* shown = nullptr,
                 const PlanCounts& planned = {}, const std::function<void()>& afterEnd = {}) {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  std::signal(SIGHUP, OnInterrupt);
  // A listing piped into a reader that goes away (| head) must not end the batch: the
  // files are still converted and the exit status still tells.
  std::signal(SIGPIPE, SIG_IGN);
  ConsoleObserver own(o.progress, o.quiet);
  ConsoleObserver& observer = shown ? *shown : own;
  conversion::ConversionEngine engine;
  if (!start(engine, observer)) {
    std::fprintf(stderr, "tarnwell-cli: the run could not start\n");
    return 1;
  }
  const conversion::RunSummary sum = observer.WaitForEnd(engine);
  if (afterEnd) afterEnd();
  engine.Wait();
  return Finish(o, sum, total ? total : sum.written + sum.skipped + sum.refused + sum.kept, planned);
}

// extract: the chosen frames of one file, each written under a sequence name.
int RunExtract(const Options& o) {
  ConversionSettings settings;
  const std::string problem = ConvertSettings(o, settings);
  if (!problem.empty()) return Usage(problem, o.command);
  if (o.files.size() != 1) return Usage("extract takes exactly one file", o.command);
  PrepareFrameExtraction(settings, o.files[0]);
  if (o.prefix) settings.prefix = *o.prefix;
  const std::string folder = o.outDir.empty() ? settings.directory : CommandLineFolder(settings.directory);
  if (!UsableOutputFolder(folder, settings.directory)) return 2;
  conversion::RunSettings rs = EngineSettings(o, settings);
  conversion::FrameSelection frames;
  const std::string& file = o.files[0];
  // The file's frames come from its headers; a file that cannot be read, or that holds
  // a single image, has nothing to extract.
  kit::ImageInfo info;
  const kit::Status st = kit::ProbeFile(file, ImageTypeFromPath(file), info);
  if (!st.ok()) {
    std::fprintf(stderr, "%s: %s\n", ListedName(file).c_str(), st.message.c_str());
    return 1;
  }
  if (info.frames < 1) {
    std::fprintf(stderr, "%s: a single image, no frames to extract\n", ListedName(file).c_str());
    return 1;
  }
  const std::string& sel = o.frames;
  const conversion::FrameChoice choice = sel == "all"                         ? conversion::FrameChoice::AllFrames
                                         : sel.find(',') != std::string::npos ? conversion::FrameChoice::List
                                         : sel.find('-') != std::string::npos ? conversion::FrameChoice::Range
                                                                              : conversion::FrameChoice::List;
  // A single number is the list of that one frame.
  const std::string text = choice == conversion::FrameChoice::List && sel.find(',') == std::string::npos ? sel + "," : sel;
  if (!conversion::ParseFrameSelection(choice, text, text, info.frames, frames)) {
    std::fprintf(stderr, "tarnwell-cli: %s\n", conversion::kInvalidRangeText);
    return 2;
  }
  if (frames.empty()) {
    std::fprintf(stderr, "%s: no frame in '%s' (the file has %d)\n", ListedName(file).c_str(), ListedName(sel).c_str(), info.frames);
    return 1;
  }
  return RunAndReport(o, 0, [&](conversion::ConversionEngine& engine, ConsoleObserver& observer) {
    return engine.StartExtract(rs, file, frames, &observer);
  });
}

// Collects each result for the report as the console shows it.
class BatchObserver final : public ConsoleObserver {
 public:
  BatchObserver(bool progress, bool quiet, size_t count) : ConsoleObserver(progress, quiet), results_(count) {}
  void FileDone(conversion::RunId id, const conversion::FileResult& r) override {
    if (r.position < results_.size()) results_[r.position] = r;
    ConsoleObserver::FileDone(id, r);
  }
  const std::optional<conversion::FileResult>& Result(size_t position) const { return results_[position]; }

 private:
  std::vector<std::optional<conversion::FileResult>> results_;
};

// The line of a file the plan settles, or that a dry run shows.
void PrintPlanned(const conversion::PlannedFile& p, bool dryRun, bool quiet) {
  const std::string source = ListedName(p.source), output = ListedName(p.output), other = ListedName(p.other);
  switch (p.status) {
    case conversion::PlanStatus::Convert:
      if (!dryRun || quiet) return;
      if (p.renamed)
        std::printf("%s -> %s (renamed: the name was taken)\n", source.c_str(), output.c_str());
      else if (p.collision)
        std::printf("%s -> %s (collision with %s)\n", source.c_str(), output.c_str(), other.c_str());
      else
        std::printf("%s -> %s\n", source.c_str(), output.c_str());
      return;
    case conversion::PlanStatus::Exists:
      std::fprintf(dryRun ? stdout : stderr, "%s -> %s: %s (the file is there and is kept)\n", source.c_str(),
                   output.c_str(), dryRun ? "would be skipped" : "skipped");
      return;
    case conversion::PlanStatus::Taken:
      std::fprintf(dryRun ? stdout : stderr, "%s -> %s: %s (the output of %s)\n", source.c_str(), output.c_str(),
                   dryRun ? "would be skipped" : "skipped", other.c_str());
      return;
    case conversion::PlanStatus::Protected:
      std::fprintf(dryRun ? stdout : stderr, "%s: %s: %s is another file of this batch and is kept\n", source.c_str(),
                   dryRun ? "would not be written" : "not written", output.c_str());
      return;
    case conversion::PlanStatus::Outside:
      std::fprintf(dryRun ? stdout : stderr, "%s -> %s: %s: %s\n", source.c_str(), output.c_str(),
                   dryRun ? "would not be converted" : "not converted", conversion::kOutsideTheOutputFolder);
      return;
  }
}

// The report goes where a shell redirection would put it: into a pipe or a device as a
// stream (--report /dev/stdout follows the listing), through a link to its target, over a
// regular file atomically.
bool WriteReport(const std::string& path, const conversion::BatchReport& report) {
  const std::string json = conversion::ReportJson(report);
  std::fflush(stdout);
  const kit::Status st = kit::WriteFileLikeRedirection(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  if (!st.ok()) std::fprintf(stderr, "tarnwell-cli: cannot write the report %s: %s\n", ListedName(path).c_str(), st.message.c_str());
  return st.ok();
}

// The preset the options save: the settings in effect and the batch options; the folder
// is stored whole, so the preset means the same from any working directory.
Preset PresetOf(const Options& o, const ConversionSettings& s) {
  Preset p;
  p.settings = s;
  if (!s.directory.empty() && s.directory[0] != '/' && s.directory[0] != '~') {
    std::error_code ec;
    const std::filesystem::path whole = std::filesystem::absolute(s.directory, ec);
    if (!ec) p.settings.directory = whole.lexically_normal().string();
  }
  if (o.quality) p.settings.quality = o.quality;
  p.compression = o.compression;
  p.watermark = o.watermark;
  p.fullDecode = o.fullDecode;
  p.onExists = o.onExists.value_or(conversion::OnExists::Overwrite);
  p.recursive = o.recursive;
  p.keepTree = o.keepTree;
  p.keepDates = o.keepDates;
  return p;
}

// The files of arguments, expanded as a batch takes them (folders to their image files,
// the output folder left out), with each problem said; false when a folder could not be
// read.
bool ExpandArguments(const Options& o, const ConversionSettings& settings, const std::vector<std::string>& args,
                     std::vector<conversion::BatchSource>& sources) {
  conversion::ExpandOptions expand;
  expand.recursive = o.recursive;
  expand.exclude.push_back(OutputFolderPath(ProgramPathStyle(), settings.directory));
  std::vector<std::string> problems, empty;
  conversion::ExpandInputs(conversion::PosixBatchFileSystem(), args, expand, sources, problems, &empty);
  for (const std::string& problem : problems) std::fprintf(stderr, "%s: folder not read\n", ListedName(problem).c_str());
  for (const std::string& folder : empty)
    std::fprintf(stderr, "%s: a folder without image files%s\n", ListedName(folder).c_str(),
                 o.recursive ? "" : " (-r takes its sub-folders too)");
  return problems.empty();
}

// convert --stdin0 without a plan: the run starts at once and takes the paths of standard
// input as they arrive (after the files given before --stdin0, before those after it).
// The reader polls, so a stop or the end of the run never waits for input that does not
// come; an input that breaks the list's limits ends the list with its reason (exit 2).
int RunOpenList(const Options& o, const ConversionSettings& settings) {
  const std::string folder = CommandLineFolder(settings.directory);
  if (!UsableOutputFolder(folder, settings.directory)) return 2;
  const conversion::RunSettings rs = EngineSettings(o, settings);
  std::atomic<bool> done{false}, listProblems{false};
  std::string inputError;
  std::thread reader;
  auto add = [&](conversion::ConversionEngine& engine, conversion::RunId id, const std::vector<std::string>& args) {
    std::vector<conversion::BatchSource> sources;
    if (!ExpandArguments(o, settings, args, sources)) listProblems = true;
    std::vector<std::string> paths;
    for (conversion::BatchSource& src : sources) paths.push_back(std::move(src.path));
    engine.AddToList(id, paths);
  };
  const int status = RunAndReport(
      o, 0,
      [&](conversion::ConversionEngine& engine, ConsoleObserver& observer) {
        const conversion::RunId id = engine.StartOpenRun(rs, &observer);
        if (id == 0) return false;
        const size_t at = *o.stdinAt;
        add(engine, id, std::vector<std::string>(o.files.begin(), o.files.begin() + std::ptrdiff_t(at)));
        reader = std::thread([&, id, at] {
          conversion::PathListSplitter split(true, kit::MemoryLimit());
          char buf[65536];
          std::string problem;
          while (!done.load()) {
            pollfd pfd{0, POLLIN, 0};
            const int ready = ::poll(&pfd, 1, 100);
            if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
            const ssize_t n = ready < 0 ? -1 : ::read(0, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) {
              inputError = std::string("cannot read standard input: ") + std::strerror(errno);
              break;
            }
            std::vector<std::string> paths;
            const bool ok =
                n == 0 ? split.Finish(paths, problem) : split.Feed(std::string_view(buf, size_t(n)), paths, problem);
            if (!paths.empty()) add(engine, id, paths);
            if (!ok) inputError = "standard input: " + problem;
            if (!ok || n == 0) break;
          }
          if (!done.load() && inputError.empty())
            add(engine, id, std::vector<std::string>(o.files.begin() + std::ptrdiff_t(at), o.files.end()));
          engine.CloseList(id);
        });
        return true;
      },
      nullptr, {}, [&] {
        done = true;
        if (reader.joinable()) reader.join();
      });
  if (!inputError.empty()) {
    std::fprintf(stderr, "tarnwell-cli: %s\n", ListedName(inputError).c_str());
    return 2;
  }
  return status == 0 && listProblems.load() ? 1 : status;
}

// convert: expand the arguments, plan the names, then a dry run prints the plan and a run
// converts the files the plan gives it (this shard's), reporting each file.
int RunBatch(Options o) {
  std::optional<Preset> preset;
  if (!o.preset.empty()) {
    QSettingsProfile profile;
    Preset p;
    if (!LoadPreset(profile, o.preset, p))
      return Usage("no preset named '" + o.preset + "' (tarnwell-cli presets lists them)", o.command);
    // The options given win; switches add to the preset's.
    if (!o.quality) o.quality = p.settings.quality;
    if (!o.compression && o.format.empty()) o.compression = p.compression;
    o.watermark = o.watermark || p.watermark;
    o.fullDecode = o.fullDecode || p.fullDecode;
    if (!o.onExists) o.onExists = p.onExists;
    o.recursive = o.recursive || p.recursive;
    o.keepTree = o.keepTree || p.keepTree;
    o.keepDates = o.keepDates || p.keepDates;
    preset = p;
  }
  // Shards that settle taken names each against the folder would see each other's files.
  if (o.shardN && o.retry.empty() && o.onExists && *o.onExists != conversion::OnExists::Overwrite)
    return Usage("--shard with --on-exists " + std::string(conversion::OnExistsWord(*o.onExists)) +
                     " needs one plan for all shards: make it with --dry-run --report PLAN.json, then run each "
                     "shard with --retry PLAN.json (see docs/scaling.md)",
                 o.command);
  ConversionSettings settings;
  if (const std::string problem = ConvertSettings(o, settings, preset ? &*preset : nullptr); !problem.empty())
    return Usage(problem, o.command);
  if (!o.savePreset.empty()) {
    QSettingsProfile profile;
    if (!SavePreset(profile, o.savePreset, PresetOf(o, settings))) {
      std::fprintf(stderr, "tarnwell-cli: cannot save the preset in %s\n", profile.FileName().c_str());
      return 1;
    }
    if (!o.quiet) std::printf("preset %s saved\n", o.savePreset.c_str());
    if (o.files.empty() && !o.stdinAt && o.retry.empty()) return 0;
  }
  // Paths from standard input: a run that plans nothing converts them as they come; the
  // others need the whole list first, held within the memory limit.
  if (o.stdinAt) {
    if (!o.dryRun && o.report.empty() && !o.shardN && !o.keepTree &&
        o.onExists.value_or(conversion::OnExists::Overwrite) == conversion::OnExists::Overwrite)
      return RunOpenList(o, settings);
    std::vector<std::string> listed;
    std::string why;
    if (!ReadPathList({}, true, listed, why, kit::MemoryLimit())) {
      std::fprintf(stderr, "tarnwell-cli: %s\n", ListedName(why).c_str());
      return 2;
    }
    o.files.insert(o.files.begin() + std::ptrdiff_t(*o.stdinAt), std::make_move_iterator(listed.begin()),
                   std::make_move_iterator(listed.end()));
  }

  // The list, and for a retry the report it comes from.
  std::vector<conversion::BatchSource> sources;
  conversion::BatchReport earlier;
  std::vector<size_t> retried;  // report index of each source of a retry
  bool listProblems = false;
  if (!o.retry.empty()) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (const kit::Status st = kit::ReadWholeFile(o.retry, bytes, uint64_t(1) << 31); !st.ok())
      error = st.message;
    else if (!conversion::ParseReportJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                          earlier, error))
      error = "not a report: " + error;
    if (!error.empty()) {
      std::fprintf(stderr, "tarnwell-cli: --retry %s: %s\n", ListedName(o.retry).c_str(), ListedName(error).c_str());
      return 2;
    }
    for (size_t i = 0; i < earlier.files.size(); ++i)
      if (conversion::NeedsRetry(earlier.files[i])) {
        sources.push_back({earlier.files[i].source, {}, earlier.files[i].output, (long long)(i) + 1});
        retried.push_back(i);
      }
  } else {
    listProblems = !ExpandArguments(o, settings, o.files, sources);
  }

  conversion::PlanOptions planOptions;
  planOptions.naming = NamingOf(settings);
  planOptions.naming.extension = settings.extension;
  planOptions.keepTree = o.keepTree;
  planOptions.onExists = o.onExists.value_or(conversion::OnExists::Overwrite);
  const std::vector<conversion::PlannedFile> plan =
      conversion::PlanOutputs(conversion::PosixBatchFileSystem(), sources, planOptions);
  std::vector<size_t> mine;
  if (o.shardN)
    mine = conversion::ShardPositions(plan.size(), o.shardK, o.shardN);
  else
    for (size_t p = 0; p < plan.size(); ++p) mine.push_back(p);
  if (mine.empty()) {
    if (!o.quiet)
      std::printf("%s\n", !o.retry.empty() ? "nothing to retry: every file of the report was written"
                                           : "no image files to convert");
    return listProblems ? 1 : 0;
  }

  // A plain run names in sequence only the images that load; every planned feature needs
  // names fixed before the run, so those number by list position. A report is one: a
  // retry must know each file's name, or it would number afresh over the first run's.
  const bool fixedNames = !(settings.namingMode == NamingMode::Sequence && !settings.resize) || o.shardN ||
                          !o.retry.empty() || !o.report.empty() || o.keepTree ||
                          planOptions.onExists != conversion::OnExists::Overwrite;

  // What the report will hold: this shard's files, or the whole earlier report for a retry.
  conversion::BatchReport report;
  std::vector<size_t> slot(plan.size(), SIZE_MAX);  // report index of each plan position
  if (!o.retry.empty()) {
    report = earlier;
    for (size_t i = 0; i < retried.size(); ++i) slot[i] = retried[i];
  }
  PlanCounts counts;
  std::vector<size_t> toRun;  // plan positions handed to the engine
  const std::vector<size_t> replacedBy = conversion::ReplacedByOtherShards(plan, mine);
  for (size_t i = 0; i < mine.size(); ++i) {
    const size_t p = mine[i];
    if (o.retry.empty()) {
      slot[p] = report.files.size();
      report.files.emplace_back();
    }
    report.files[slot[p]] = conversion::ReportEntryOf(plan[p], o.dryRun);
    if (replacedBy[i] != SIZE_MAX) {
      // A later file of another shard writes this name: a single run would leave its output.
      conversion::ReportEntry& e = report.files[slot[p]];
      e.status = "replaced";
      e.reason = "replaced by the output of " + plan[replacedBy[i]].source + " (same name, another shard)";
      std::fprintf(o.dryRun ? stdout : stderr, "%s -> %s: %s by the output of %s (same name, another shard)\n",
                   ListedName(plan[p].source).c_str(), ListedName(plan[p].output).c_str(),
                   o.dryRun ? "would be replaced" : "replaced", ListedName(plan[replacedBy[i]].source).c_str());
      ++counts.replaced;
      continue;
    }
    PrintPlanned(plan[p], o.dryRun, o.quiet);
    switch (plan[p].status) {
      case conversion::PlanStatus::Convert: toRun.push_back(p); break;
      case conversion::PlanStatus::Exists:
      case conversion::PlanStatus::Taken: ++counts.kept; break;
      case conversion::PlanStatus::Protected: ++counts.protectedFiles; break;
      case conversion::PlanStatus::Outside: ++counts.refused; break;
    }
  }

  if (o.dryRun) {
    size_t collisions = 0, renamed = 0;
    for (size_t p : toRun) {
      collisions += plan[p].collision;
      renamed += plan[p].renamed;
    }
    if (!o.quiet)
      std::printf("dry run: %zu files, %zu to convert (%zu renamed, %zu in collisions), %zu skipped, %zu kept from "
                  "overwriting the batch; nothing written\n",
                  mine.size(), toRun.size(), renamed, collisions, counts.kept, counts.protectedFiles);
    if (counts.refused && !o.quiet)
      std::printf("dry run: %zu files of the report would not be converted (%s)\n", counts.refused,
                  conversion::kOutsideTheOutputFolder);
    if (!o.report.empty() && !WriteReport(o.report, report)) return 1;
    return counts.refused ? 1 : 0;
  }

  const std::string folder = o.outDir.empty() ? settings.directory : CommandLineFolder(settings.directory);
  if (!UsableOutputFolder(folder, settings.directory)) return 2;
  // The mirrored sub-folders, made and tried before any file is read: the files of one
  // that cannot be made or takes no files are not converted, and say why.
  std::map<std::string, std::string> folderProblem;
  std::vector<size_t> writable;
  for (size_t p : toRun) {
    const size_t slash = plan[p].output.rfind('/');
    const std::string sub = slash == std::string::npos ? "." : plan[p].output.substr(0, slash);
    auto [it, fresh] = folderProblem.emplace(sub, std::string());
    if (fresh && sub != ".") {
      const std::string there = CommandLineFolder(sub);
      if (!EnsureDirectory(there)) {
        // The reason is the nearest existing folder's: it refused the new one.
        std::string parent = there;
        for (size_t cut; !IsExistingFolder(parent) && (cut = parent.find_last_of('/')) != std::string::npos && cut > 0;)
          parent.erase(cut);
        const std::string why = IsExistingFolder(parent) ? FolderRefusesFiles(parent) : std::string();
        it->second = "cannot create the folder " + sub + (why.empty() ? "" : ": " + why);
      } else if (const std::string why = FolderRefusesFiles(there); !why.empty()) {
        it->second = "cannot write into the folder " + sub + ": " + why;
      }
    }
    if (it->second.empty()) {
      writable.push_back(p);
      continue;
    }
    conversion::ReportEntry& e = report.files[slot[p]];
    e.status = "refused";
    e.reason = it->second;
    std::fprintf(stderr, "%s: not written: %s\n", ListedName(plan[p].source).c_str(), ListedName(it->second).c_str());
    ++counts.refused;
  }
  toRun = std::move(writable);

  conversion::RunSettings rs = EngineSettings(o, settings);
  std::vector<std::string> paths;
  // Names taken while the run goes on (another program, another run into the folder) are
  // settled at the write by the same rule as the plan's.
  if (planOptions.onExists == conversion::OnExists::Skip) rs.whenTaken = conversion::WhenTaken::Skip;
  if (planOptions.onExists == conversion::OnExists::Rename) rs.whenTaken = conversion::WhenTaken::Rename;
  for (size_t p : toRun) {
    paths.push_back(plan[p].source);
    if (fixedNames) rs.plannedOutputs.push_back(plan[p].output);
    rs.renameFrom.push_back({plan[p].unnumbered, plan[p].number});
  }
  BatchObserver observer(o.progress, o.quiet, toRun.size());
  const int status = RunAndReport(
      o, toRun.size(),
      [&](conversion::ConversionEngine& engine, ConsoleObserver& shown) {
        return engine.StartRun(rs, paths, &shown);
      },
      &observer, counts);
  for (size_t i = 0; i < toRun.size(); ++i)
    if (const auto& r = observer.Result(i)) {
      conversion::ReportEntry& e = report.files[slot[toRun[i]]];
      e = conversion::ReportEntryOf(*r);
      // A file not read keeps its planned name, so a retry gives it the same one.
      if (e.output.empty() && fixedNames) e.output = plan[toRun[i]].output;
    }
  if (!o.report.empty() && !WriteReport(o.report, report)) return 1;
  return status == 0 && listProblems ? 1 : status;
}

// The saved presets, one a line: name, format and how it resizes.
int RunPresets() {
  QSettingsProfile profile;
  for (const std::string& name : PresetNames(profile)) {
    Preset p;
    if (!LoadPreset(profile, name, p)) continue;
    const ConversionSettings& s = p.settings;
    std::string size = "no resize";
    if (s.resize) {
      const std::string box = std::to_string(s.width) + "x" + std::to_string(s.height);
      switch (s.resizeRule) {
        case ResizeRule::KeepSide: size = "resize " + box + " by " + (s.keepByWidth ? "width" : "height"); break;
        case ResizeRule::Fit: size = "fit " + box; break;
        case ResizeRule::Percent: size = "resize " + std::to_string(s.percent) + "%"; break;
        case ResizeRule::LongEdge: size = "long edge " + std::to_string(s.width); break;
      }
    }
    std::printf("%s\t%s\t%s\n", ListedName(name).c_str(), std::string(TargetFormatAt(s.formatIndex).extension.substr(1)).c_str(),
                size.c_str());
  }
  return 0;
}

// Each file's thumbnail as PNG, through the same engine as convert: jobs, the order of
// same-named outputs, the batch's files kept, atomic writes and Ctrl-C are the engine's.
int RunThumbnail(const Options& o) {
  if (o.outDir.empty()) return Usage("thumbnail needs -o DIR", o.command);
  const std::string folder = CommandLineFolder(o.outDir);
  if (!UsableOutputFolder(folder, o.outDir)) return 2;
  const auto [width, height] = o.size.value_or(std::pair<int, int>(100, 80));
  const conversion::RunSettings rs =
      conversion::MakeThumbnailRunSettings(o.outDir, width, height, o.canvas.value_or(0xC8C8C8), o.jobs);
  return RunAndReport(o, o.files.size(), [&](conversion::ConversionEngine& engine, ConsoleObserver& observer) {
    return engine.StartRun(rs, o.files, &observer);
  });
}

}  // namespace

int main(int argc, char** argv) {
  conversion::KeepLargeBuffersInTheHeap();
  const std::string first = argc >= 2 ? argv[1] : "";
  if (first == "--help" || first == "-h" || first == "help") {
    const std::string topic = first == "help" && argc >= 3 ? argv[2] : "";
    std::fputs(HelpText(topic).c_str(), stdout);
    return 0;
  }
  if (first == "--version" || first == "-V") {
    std::printf("tarnwell-cli %s\n", TARNWELL_VERSION);
    return 0;
  }
  if (first.empty()) return Usage("no command given");
  if (first == "presets") {
    if (argc > 2 && (std::string(argv[2]) == "--help" || std::string(argv[2]) == "-h")) {
      std::fputs(HelpText(first).c_str(), stdout);
      return 0;
    }
    return argc > 2 ? Usage("presets takes no arguments", first) : RunPresets();
  }
  if (first != "convert" && first != "extract" && first != "info" && first != "thumbnail")
    return Usage("unknown command '" + first + "'");
  Options o;
  const std::string problem = ParseArgs(argc, argv, o);
  if (o.help) {
    std::fputs(HelpText(o.command).c_str(), stdout);
    return 0;
  }
  if (!problem.empty()) return Usage(problem, o.command);
  if (const std::string misplaced = MisplacedOption(o); !misplaced.empty())
    return Usage(misplaced + " does not apply to " + o.command, o.command);
  if (o.storedSettings && !o.preset.empty()) return Usage("--settings and --preset cannot be used together", o.command);
  if (o.memoryLimit) kit::SetMemoryLimit(o.memoryLimit);
  if (!o.retry.empty() && (!o.files.empty() || o.stdinAt))
    return Usage("--retry takes its files from the report; give no files", o.command);
  if (o.files.empty() && !o.stdinAt && o.retry.empty() && o.savePreset.empty()) return Usage("no files given", o.command);
  if (o.command == "info") return RunInfo(o);
  if (o.command == "thumbnail") return RunThumbnail(o);
  if (o.command == "convert") return RunBatch(o);
  if (o.frames.empty()) return Usage("extract needs --frames all, N, A-B or a,b,c", o.command);
  return RunExtract(o);
}
