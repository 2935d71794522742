// tarnwell-cli: the command-line front end.
//
//   tarnwell-cli convert -f FORMAT -o DIR [options] FILE...
//   tarnwell-cli extract --frames all|A-B|a,b,c -f FORMAT -o DIR [options] FILE
//   tarnwell-cli info [--frame K] FILE...
//   tarnwell-cli thumbnail -o DIR [--size WxH] [--canvas #RRGGBB] FILE...
//
// Exit status 0 when every file was written, 1 when any was not, 2 on a usage error or an
// unusable output folder.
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
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conversion/ConversionRun.h"
#include "conversion/ConversionSettings.h"
#include "conversion/LargeBuffers.h"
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

const char* kSynopsis =
    "usage:\n"
    "  tarnwell-cli convert -f FORMAT -o DIR [options] FILE...\n"
    "  tarnwell-cli extract --frames all|N|A-B|a,b,c -f FORMAT -o DIR [--digits N] [--prefix TEXT] FILE\n"
    "  tarnwell-cli info [--frame K] FILE...\n"
    "  tarnwell-cli thumbnail -o DIR [--size WxH] [--canvas #RRGGBB] FILE...\n"
    "  tarnwell-cli help [COMMAND]     tarnwell-cli --version\n";

const char* kConvertHelp =
    "tarnwell-cli convert -f FORMAT -o DIR [options] FILE...\n"
    "Converts the files, in their order, into FORMAT in the folder DIR.\n"
    "\n"
    "  -f, --format FORMAT     target: {FORMATS}\n"
    "  -o, --output DIR        output folder, created when missing (relative: from here)\n"
    "  --settings              start from the program's stored conversion options; -f and\n"
    "                          -o may then be left out, options given override them\n"
    "  --naming MODE           title (photo.bmp -> photo.jpg, the default), name\n"
    "                          (photo.bmp -> photo.bmp.jpg) or sequence (NewImage0001.jpg ...)\n"
    "  --prefix TEXT           prefix of sequence names (default NewImage)\n"
    "  --digits N              digits of sequence numbers, 1 to 20 (default 4)\n"
    "  --resize WxH            shrink to W wide (or H high with --keep-by height), keeping\n"
    "                          the aspect ratio and never enlarging; W and H 1 to 30000\n"
    "  --keep-by width|height  which side --resize keeps (default width)\n"
    "  --pad #RRGGBB           with --resize: every output exactly W x H, the image fitted\n"
    "                          inside and centred on that colour\n"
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
    "  --progress              progress bar on the terminal\n"
    "  -q, --quiet             print only the failures\n"
    "Each written file is listed as SOURCE -> OUTPUT; a file not written is reported with\n"
    "the reason. Ctrl-C stops after the files in hand; no partial file is left.\n"
    "Exit status: 0 all written, 1 any not written, 2 usage error or unusable folder.\n";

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
    "  --progress, -q:\n"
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
                                              : std::string(kSynopsis) + "\n" + kConvertHelp + "\n" + kExtractHelp +
                                                 "\n" + kInfoHelp + "\n" + kThumbnailHelp;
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
  std::optional<bool> keepByWidth;
  std::optional<uint32_t> pad;  // colour word 0x00BBGGRR
  unsigned jobs = 0;            // 0: one per core
  uint64_t memoryLimit = 0;     // bytes; 0: the kit's default
  int quality = 0;              // 0: the kit's default
  uint32_t compression = 0;     // TIFF compression tag; 0: the kit's default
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
};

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
      if (!value(v) || !(o.resize = ParseSize(v))) return "--resize needs WxH, each 1 to 30000";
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
  for (const std::string& a : o.given) {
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
      std::fprintf(stderr, "%s: %s\n", path.c_str(), st.message.c_str());
      ++failures;
      continue;
    }
    std::printf("%s\ttype=%s\twidth=%u\theight=%u\tbpp=%u\tframes=%d\n", path.c_str(), TypeName(type), info.width,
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
  if (o.compression && TargetFormatAt(s.formatIndex).type != kTypeTiff) return "--compression is for TIFF output only";
  if (!o.outDir.empty())
    s.directory = o.outDir;
  else if (!o.storedSettings)
    return o.command + " needs -o DIR";
  if (o.naming) s.namingMode = *o.naming;
  if (o.prefix) s.prefix = *o.prefix;
  if (o.digits) s.digits = *o.digits;
  if (o.resize) {
    s.resize = true;
    s.width = o.resize->first;
    s.height = o.resize->second;
  }
  if (o.keepByWidth || !o.storedSettings) {
    // Without stored settings the command line resizes by width unless told otherwise.
    s.keepByWidth = o.keepByWidth.value_or(true);
    s.keepByHeight = !s.keepByWidth;
  }
  if (o.pad) {
    s.useBackColor = true;
    s.backColor = *o.pad;
  }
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

// A name as the listing shows it: as it is, or $'...' with C escapes (as ls quotes names)
// when it holds a control character, a quote, a backslash or " -> ".
std::string ListedName(const std::string& name) {
  bool plain = name.find(" -> ") == std::string::npos;
  for (unsigned char c : name) plain = plain && c >= 0x20 && c != 0x7f && c != '\'' && c != '\\';
  if (plain) return name;
  std::string out = "$'";
  for (unsigned char c : name) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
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
  void ProgressRange(conversion::RunId, int upper) override {
    upper_ = upper;
    start_ = std::chrono::steady_clock::now();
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
    std::string name = current_.substr(current_.find_last_of('/') == std::string::npos ? 0 : current_.find_last_of('/') + 1);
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
  std::optional<WatermarkSettings> ws;
  if (o.watermark) ws = CommandLineWatermark(o);
  std::string markError;
  conversion::RunSettings rs = conversion::MakeRunSettings(s, ws ? &*ws : nullptr, options, &markError);
  // A picture that cannot be used is said once; the text is still stamped.
  if (!markError.empty()) std::fprintf(stderr, "tarnwell-cli: watermark picture %s; stamping without it\n", markError.c_str());
  return rs;
}

// The summary line: what exists at the end, then each kind of file that was not.
int Finish(const Options& o, const conversion::RunSummary& sum, size_t total) {
  if (!o.quiet) {
    std::string line = std::to_string(sum.written) + " written";
    if (sum.withWarnings) line += " (" + std::to_string(sum.withWarnings) + " with warnings)";
    line += ", " + std::to_string(sum.skipped) + " skipped, " + std::to_string(sum.refused) + " not written";
    if (sum.protectedFiles) line += ", " + std::to_string(sum.protectedFiles) + " kept from overwriting the batch";
    if (sum.replaced) line += ", " + std::to_string(sum.replaced) + " replaced by a later file";
    if (sum.stopped) line += " (stopped)";
    std::printf("%s\n", line.c_str());
  }
  return sum.written == total && !sum.stopped ? 0 : 1;
}

// Checks and creates the output folder before any file is read or written; false after
// saying why. `shown` is the folder as the user gave it.
bool UsableOutputFolder(const std::string& folder, const std::string& shown) {
  if (!EnsureDirectory(folder)) {
    std::fprintf(stderr, "tarnwell-cli: invalid output folder: %s\n", shown.c_str());
    return false;
  }
  // A folder that exists but takes no files (read-only mount, no permission) is found now,
  // not after every file has been decoded and encoded.
  if (const std::string why = FolderRefusesFiles(folder); !why.empty()) {
    std::fprintf(stderr, "tarnwell-cli: cannot write into the output folder %s: %s\n", shown.c_str(), why.c_str());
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
template <class Start>
int RunAndReport(const Options& o, size_t total, Start start) {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  std::signal(SIGHUP, OnInterrupt);
  // A listing piped into a reader that goes away (| head) must not end the batch: the
  // files are still converted and the exit status still tells.
  std::signal(SIGPIPE, SIG_IGN);
  ConsoleObserver observer(o.progress, o.quiet);
  conversion::ConversionEngine engine;
  if (!start(engine, observer)) {
    std::fprintf(stderr, "tarnwell-cli: the run could not start\n");
    return 1;
  }
  const conversion::RunSummary sum = observer.WaitForEnd(engine);
  engine.Wait();
  return Finish(o, sum, total ? total : sum.written + sum.skipped + sum.refused);
}

int RunEngine(const Options& o, bool extract) {
  ConversionSettings settings;
  const std::string problem = ConvertSettings(o, settings);
  if (!problem.empty()) return Usage(problem, o.command);
  if (extract) {
    if (o.files.size() != 1) return Usage("extract takes exactly one file", o.command);
    PrepareFrameExtraction(settings, o.files[0]);
    if (o.prefix) settings.prefix = *o.prefix;
  }
  const std::string folder = o.outDir.empty() ? settings.directory : CommandLineFolder(settings.directory);
  if (!UsableOutputFolder(folder, settings.directory)) return 2;
  conversion::RunSettings rs = EngineSettings(o, settings);
  conversion::FrameSelection frames;
  if (extract) {
    const std::string& file = o.files[0];
    // The file's frames come from its headers; a file that cannot be read, or that holds
    // a single image, has nothing to extract.
    kit::ImageInfo info;
    const kit::Status st = kit::ProbeFile(file, ImageTypeFromPath(file), info);
    if (!st.ok()) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), st.message.c_str());
      return 1;
    }
    if (info.frames < 1) {
      std::fprintf(stderr, "%s: a single image, no frames to extract\n", file.c_str());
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
      std::fprintf(stderr, "%s: no frame in '%s' (the file has %d)\n", file.c_str(), sel.c_str(), info.frames);
      return 1;
    }
  }
  if (extract)
    return RunAndReport(o, 0, [&](conversion::ConversionEngine& engine, ConsoleObserver& observer) {
      return engine.StartExtract(rs, o.files[0], frames, &observer);
    });
  return RunAndReport(o, o.files.size(), [&](conversion::ConversionEngine& engine, ConsoleObserver& observer) {
    return engine.StartRun(rs, o.files, &observer);
  });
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
  if (o.files.empty()) return Usage("no files given", o.command);
  if (o.memoryLimit) kit::SetMemoryLimit(o.memoryLimit);
  if (o.command == "info") return RunInfo(o);
  if (o.command == "thumbnail") return RunThumbnail(o);
  if (o.command == "convert") return RunEngine(o, false);
  if (o.frames.empty()) return Usage("extract needs --frames all, N, A-B or a,b,c", o.command);
  return RunEngine(o, true);
}
