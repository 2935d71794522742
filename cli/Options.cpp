/*
 * Turns a command line into an Options value, and writes the help and completion words from the
 * same table of options. ParseArgs walks the arguments, looks each option up in Table() and lets
 * the row's apply function check and store the value; the first problem ends the walk with a
 * message. It does not ask whether the command takes the option: MisplacedOption does that
 * afterwards, from the spellings gathered in o.given. HelpText, OptionList and CompletionWords
 * read the same rows and the pages in kPages, so an option added to the table reaches the parser,
 * the help and the completion together.
 */
#include "cli/Options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>
#include <string_view>

#include "conversion/Batch.h"
#include "conversion/BatchPlan.h"
#include "conversion/Presets.h"
#include "conversion/RunSetup.h"
#include "formats/ImageFormats.h"
#include "kit/FileIo.h"
#include "kit/codecs/Codec.h"

namespace cli {

namespace {

// Sets of command bits, tested with & against the bit of the command given. presets is not in this
// set: it has a page but takes no files.
constexpr unsigned kTakingFiles = kConvert | kExtract | kInfo | kThumbnail | kWatch;
// info is in the set, so MisplacedOption lets these options pass for it; which of them its help
// and completion show is decided by each row's help entries, not by this mask.
constexpr unsigned kConverting = kConvert | kExtract | kInfo;

// --- values -------------------------------------------------------------------------------

bool ParseInt(const std::string& s, int& out) {
  // An empty text must be refused first: strtol would read nothing, leave end at the terminator
  // and give 0, which would look like a valid zero.
  if (s.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  // A character left over, as in "12a", refuses the whole text. The upper bound also catches
  // overflow, where strtol returns LONG_MAX, and makes the cast to int exact. out is written only
  // on success, so a refused value leaves the caller's number as it was.
  if (*end || v < 0 || v > 1000000) return false;
  out = int(v);
  return true;
}

// "#RRGGBB" or "RRGGBB" to the colour word 0x00BBGGRR.
std::optional<uint32_t> ParseColour(std::string s) {
  // One leading # is dropped; a second one fails the digit test below.
  if (!s.empty() && s[0] == '#') s.erase(0, 1);
  // The digits are checked before strtoul because it would also take spaces, a sign or a 0x
  // prefix: "0x12AB" has six characters but is refused here for its x.
  if (s.size() != 6 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
  const uint32_t rgb = uint32_t(std::strtoul(s.c_str(), nullptr, 16));
  // Red and blue change places and green stays: FF8000 is read as 0xFF8000, its FF moves to the
  // low byte, 0x8000 stays and the blue 00 goes on top, giving 0x000080FF.
  return ((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16);
}

// "WxH" with both sides within kMinSide..kMaxSide.
std::optional<std::pair<int, int>> ParseSize(const std::string& s) {
  // Either case of x separates the sides, so "800x600" and "800X600" are the same size.
  const size_t x = s.find_first_of("xX");
  if (x == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const long w = std::strtol(s.c_str(), &end, 10);
  // The width must end exactly at the x; anything between them, as in "800 x600", refuses the
  // text.
  if (end != s.c_str() + x) return std::nullopt;
  const long h = std::strtol(s.c_str() + x + 1, &end, 10);
  // The test on x + 1 catches "800x", where strtol has nothing to read and end already stands at
  // the terminator. The bounds are checked on the long values, so the casts below cannot cut
  // anything off.
  if (*end || x + 1 == s.size() || w < conversion::kMinSide || h < conversion::kMinSide ||
      w > conversion::kMaxSide || h > conversion::kMaxSide)
    return std::nullopt;
  return std::pair<int, int>(int(w), int(h));
}

// A watermark anchor as the command line spells it.
std::optional<WatermarkAnchor> ParseAnchor(const std::string& s) {
  // The position in this list is cast to WatermarkAnchor, so the names must stay in the order of
  // the enum's values, row by row from the top left.
  static constexpr const char* kNames[] = {"top-left", "top",         "top-right", "left",        "center",
                                           "right",    "bottom-left", "bottom",    "bottom-right"};
  for (int k = 0; k < 9; ++k)
    if (s == kNames[k]) return WatermarkAnchor(k);
  // The British spelling is a second name for the middle; it stays out of the list above, where an
  // extra entry would shift the positions after it.
  if (s == "centre") return WatermarkAnchor::Center;
  return std::nullopt;
}

// A whole number from low to high, with a "%" after it where sign allows one.
bool ParsePercent(std::string s, int low, int high, std::optional<int>& out, bool sign = true) {
  // Just one sign is dropped: "6%" becomes "6", while "6%%" keeps a sign that ParseInt refuses.
  // With sign false, "50%" is refused for the same reason.
  if (sign && !s.empty() && s.back() == '%') s.pop_back();
  int v = 0;
  // ParseInt has already refused negative and very large numbers, so low and high only narrow the
  // range. out keeps its former value on a refusal.
  if (!ParseInt(s, v) || v < low || v > high) return false;
  out = v;
  return true;
}

// The words of --naming, matched exactly and in lower case. An empty result turns into false in
// the table's row, which makes Apply answer with the row's needs text.
std::optional<NamingMode> ParseNaming(const std::string& s) {
  if (s == "title") return NamingMode::OriginalTitle;
  if (s == "name") return NamingMode::OriginalName;
  if (s == "sequence") return NamingMode::Sequence;
  if (s == "pattern") return NamingMode::Pattern;
  return std::nullopt;
}

// "512M", "2G", "1.5G", "2GiB", "800000000": a size in bytes (K, M, G, T are powers of
// 1024); 0 when the text is not a size.
uint64_t ParseBytes(const std::string& text) {
  char* end = nullptr;
  // strtod reports overflow and underflow through errno and does not clear it on success, so a
  // value left by an earlier call would otherwise refuse a good size.
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // Written as !(value > 0) rather than value <= 0 so that a NaN, which strtod can read from text,
  // is refused as well; every comparison with a NaN is false.
  if (end == text.c_str() || errno || !(value > 0) || text[0] == '-' || text[0] == '+') return 0;
  std::string unit(end);
  for (char& c : unit) c = char(std::toupper(static_cast<unsigned char>(c)));
  // Reduces the longer spellings to the bare letter: "2GiB" leaves "GIB", which loses two
  // characters and becomes "G"; "2GB" loses one and becomes "G" too. IB is tested first because
  // such a unit also ends in B.
  if (unit.size() > 1 && (unit.ends_with("IB") || unit.ends_with("B"))) unit.resize(unit.size() - (unit.ends_with("IB") ? 2 : 1));
  // The number is the shift that makes the unit's factor, and the empty name stands for plain
  // bytes.
  static constexpr std::pair<const char*, int> kUnits[] = {{"", 0}, {"K", 10}, {"M", 20}, {"G", 30}, {"T", 40}};
  for (auto [name, shift] : kUnits) {
    if (unit != name) continue;
    // Worked in floating point so that fractions count: "1.5G" is 1.5 times 1073741824, or
    // 1610612736 bytes.
    const double bytes = value * double(uint64_t(1) << shift);
    // A result under one byte becomes 0, the mark for no size. The upper limit keeps the
    // conversion to uint64_t defined, since a double out of range must not be converted; an
    // infinity read by strtod ends here too. What is left of a fraction of a byte is dropped.
    return bytes >= 1 && bytes < 9.0e18 ? uint64_t(bytes) : 0;
  }
  return 0;
}

// A --compression name to its TIFF compression tag; 0 for an unknown name.
uint32_t TiffCompressionTag(const std::string& name) {
  // No entry may have the tag 0, because the --compression row takes 0 to mean that the name was
  // refused.
  static const std::pair<const char*, uint32_t> kTags[] = {
      {"none", 1}, {"lzw", 5}, {"jpeg", 7}, {"deflate", 8}, {"packbits", 32773}};
  for (const auto& [n, tag] : kTags)
    if (name == n) return tag;
  return 0;
}

// A value kept as it is in a text member.
template <std::string Options::*field>
bool Text(Options& o, const std::string& v, std::string&) {
  // The member is a template argument, so each use is a plain function that fits the table's apply
  // pointer. Nothing is checked here: even an empty text is taken, and a wrong format or frame
  // selection is not noticed at this point.
  o.*field = v;
  return true;
}

// A file name: any text but an empty one.
template <std::string Options::*field>
bool FileName(Options& o, const std::string& v, std::string&) {
  // Stored before it is checked. That does no harm because a false result makes ParseArgs stop
  // with the row's needs text.
  o.*field = v;
  return !v.empty();
}

// A preset name is judged by PresetNameProblem, whose empty answer means that the name is
// accepted. Its words go out through why, so the message names the actual problem instead of the
// row's general text.
template <std::string Options::*field>
bool PresetName(Options& o, const std::string& v, std::string& why) {
  why = PresetNameProblem(v);
  o.*field = v;
  return why.empty();
}

// Refuses 0 as well as anything above 256. The number is read into a local, so o.jobs keeps its
// former value when the text is refused.
bool Jobs(Options& o, const std::string& v) {
  int n = 0;
  if (!ParseInt(v, n) || n < 1 || n > 256) return false;
  o.jobs = unsigned(n);
  return true;
}

// --- the table ----------------------------------------------------------------------------

// One line (or lines) of a command's help about an option.
struct HelpEntry {
  // Bits of the commands this entry speaks to. OptionList takes the options listed for completion
  // from here, not from the row's own commands, so an option without an entry for a command is
  // accepted there but not offered.
  unsigned commands = 0;
  const char* text = nullptr;      // "\n" between lines; none: listed by the completion only
  const char* argument = nullptr;  // as shown, when not the option's own (--resize P%)
  const char* heading = nullptr;   // a line before it ("Batches:")
  // The option's spelling in the line of options that work "as for convert"; the line
  // stands where its first option would.
  const char* asForConvert = nullptr;
};

// One row is all the program knows of an option: its spellings, its value, its commands, its check
// and its help. The apply functions are plain pointers, so the lambdas in the table must not
// capture anything. Those of the switches return the value of an assignment, as in o.help = true,
// which is true and so counts as taken.
struct OptionSpec {
  const char* name;       // "--format"
  const char* shortName;  // "-f"; nullptr: none
  // Also steers the parser: when it is set, ParseArgs takes the next argument as the value,
  // whatever it looks like; when it is null, apply gets an empty value.
  const char* argument;   // "FORMAT"; nullptr: a switch
  // Not enforced while parsing; MisplacedOption compares it with the command once all arguments
  // are read.
  unsigned commands;      // the commands that take it
  // What is said when its value is missing or not taken; nullptr: "missing value for" the
  // option as spelt.
  const char* needs;
  // Takes the value into o; false when it is not taken, with why set when needs does not
  // say it (said as "OPTION: why").
  bool (*apply)(Options& o, const std::string& value, std::string& why);
  // May hold several entries for one command, each giving its own line: --resize has one for WxH
  // and one for P%.
  std::vector<HelpEntry> help;
};

// Convert's options in the order of its help; extract and thumbnail list theirs in the
// same order.
// watch takes convert's options, as for convert, but those of a one-off batch (a plan, a
// retry, shards, a mirrored tree, paths from standard input, saving a preset, a name
// pattern, whose names are planned from each file's header); its report
// is a line appended for each file.
std::vector<OptionSpec> WithWatch(std::vector<OptionSpec> table) {
  // The help entries keep bare pointers into these strings, so the strings must neither move nor
  // die. A deque does not move its elements on push_back, whereas a vector would move them as it
  // grows, and with them the characters of short strings; static keeps them for the rest of the
  // run.
  static std::deque<std::string> spellings;
  // Rows in this set do not get the shared "as for convert" entry. --report is here because it
  // gets a text of its own below, and --help because its row already names watch through
  // kTakingFiles.
  const std::set<std::string> oneOff = {"--frames",  "--dry-run", "--retry",       "--shard", "--stdin0",
                                        "--keep-tree", "--report", "--save-preset", "--help",
                                        "--pattern"};
  for (OptionSpec& row : table) {
    // Rows that convert does not take, such as --size or --new-only, pass through unchanged.
    if (!(row.commands & kConvert) || oneOff.count(row.name)) continue;
    row.commands |= kWatch;
    // The long name is used even where a short one exists, so watch's help shows "--format FORMAT"
    // and not -f.
    spellings.push_back(row.argument ? std::string(row.name) + " " + row.argument : std::string(row.name));
    row.help.push_back({.commands = kWatch, .asForConvert = spellings.back().c_str()});
  }
  // A separate pass for --report, which the loop above has skipped: watch takes it, but with
  // another meaning than convert's, so its help needs its own words.
  for (OptionSpec& row : table)
    if (std::string(row.name) == "--report") {
      row.commands |= kWatch;
      row.help.push_back({kWatch, "append a line of JSON for each file as it is done (the\nentries of convert's report)"});
    }
  return table;
}

// Built on the first call and constant from then on, so the row pointers FindOption returns stay
// valid. The order of the rows is the order of the help lines and of the completion words.
const std::vector<OptionSpec>& Table() {
  using S = const std::string&;
  static const std::vector<OptionSpec> table = WithWatch({
      {"--help", "-h", nullptr, kTakingFiles, nullptr,
       [](Options& o, S, std::string&) { return o.help = true; },
       {{.commands = kTakingFiles | kPresets}}},
      {"--frames", nullptr, "SEL", kConverting, nullptr, &Text<&Options::frames>,
       {{kExtract, "frames counted from 1: all, one frame N, a range A-B or a\nlist a,b,c"}}},
      {"--format", "-f", "FORMAT", kConverting, nullptr, &Text<&Options::format>,
       {{kConvert | kExtract, "target: {FORMATS}"}}},
      {"--output", "-o", "DIR", kTakingFiles, nullptr, &Text<&Options::outDir>,
       {{kConvert | kThumbnail, "output folder, created when missing (relative: from here)"},
        {kExtract, "output folder, created when missing"}}},
      {"--size", nullptr, "WxH", kThumbnail, "--size needs WxH, each 1 to 30000",
       [](Options& o, S v, std::string&) { return bool(o.size = ParseSize(v)); },
       {{kThumbnail, "the box and the picture's size, 1 to 30000 (default 100x80)"}}},
      {"--canvas", nullptr, "#RRGGBB", kThumbnail, "--canvas needs a colour #RRGGBB",
       [](Options& o, S v, std::string&) { return bool(o.canvas = ParseColour(v)); },
       {{kThumbnail, "canvas colour (default #C8C8C8, light grey)"}}},
      {"--settings", nullptr, nullptr, kConverting, nullptr,
       [](Options& o, S, std::string&) { return o.storedSettings = true; },
       {{kConvert, "start from the program's stored conversion options; -f and\n-o may then be left out, options given "
                   "override them"}}},
      {"--naming", nullptr, "MODE", kConverting, "--naming needs title, name, sequence or pattern",
       [](Options& o, S v, std::string&) { return bool(o.naming = ParseNaming(v)); },
       {{kConvert, "title (photo.bmp -> photo.jpg, the default), name\n(photo.bmp -> photo.bmp.jpg), sequence "
                   "(NewImage0001.jpg ...)\nor pattern (--pattern)"}}},
      {"--pattern", nullptr, "TEXT", kConvert, nullptr,
       [](Options& o, S v, std::string&) { return bool(o.pattern = v); },
       {{kConvert, "names from a pattern, the extension after it (implies\n--naming pattern): {title} {name} {ext} "
                   "{n} {n:3} {date}\n{date:%Y} {camera} {width} {height}; / makes sub-folders:\n"
                   "{date:%Y}/{date:%m}/{title}"}}},
      {"--prefix", nullptr, "TEXT", kConverting, nullptr,
       [](Options& o, S v, std::string&) { return bool(o.prefix = v); },
       {{kConvert, "prefix of sequence names (default NewImage; no /, \\, .. or\ncontrol characters)"},
        {.commands = kExtract, .asForConvert = "--prefix TEXT"}}},
      {"--digits", nullptr, "N", kConverting, "--digits needs a number from 1 to 20",
       [](Options& o, S v, std::string&) {
         int n = 0;
         // The range comes from conversion::CheckNumber rather than being written here, so the
         // command line accepts what the conversion settings accept. ParseInt must come first,
         // since n is still 0 when the text is not a number.
         if (!ParseInt(v, n) || !conversion::CheckNumber(conversion::SettingsField::Digits, n).ok()) return false;
         o.digits = n;
         return true;
       },
       {{kConvert, "digits of sequence numbers, 1 to 20 (default 4)"},
        {.commands = kExtract, .asForConvert = "--digits N"}}},
      {"--resize", nullptr, "WxH", kConverting, "--resize needs WxH (each 1 to 30000) or P% (1 to 100)",
       [](Options& o, S v, std::string&) {
         // A final % chooses between the two forms: "50%" sets percent to 50, "800x600" fills
         // resize.
         if (v.ends_with('%')) {
           if (!ParseInt(v.substr(0, v.size() - 1), o.percent) || o.percent < 1 || o.percent > 100) return false;
           // --resize, --fit and --long-edge each set resizeRule, so it tells which was given
           // last. The percent form leaves o.resize as it was, so a size found there does not mean
           // that the size is in force.
           o.resizeRule = ResizeRule::Percent;
         } else {
           if (!(o.resize = ParseSize(v))) return false;
           o.resizeRule = ResizeRule::KeepSide;
         }
         return true;
       },
       {{kConvert, "shrink to W wide (or H high with --keep-by height), keeping\nthe aspect ratio and never enlarging; W "
                   "and H 1 to 30000"},
        {kConvert, "shrink both sides to P percent, 1 to 100", "P%"}}},
      {"--fit", nullptr, "WxH", kConvert, "--fit needs WxH, each 1 to 30000",
       [](Options& o, S v, std::string&) {
         // Reads the same size into the same member as --resize WxH; only the rule set below tells
         // the two apart.
         if (!(o.resize = ParseSize(v))) return false;
         o.resizeRule = ResizeRule::Fit;
         return true;
       },
       {{kConvert, "shrink into a W x H box, both sides within it, aspect kept"}}},
      {"--long-edge", nullptr, "N", kConvert, "--long-edge needs a number from 1 to 30000",
       [](Options& o, S v, std::string&) {
         int n = 0;
         if (!ParseInt(v, n) || !conversion::CheckNumber(conversion::SettingsField::Width, n).ok()) return false;
         // One length serves as both sides, since the longer side may turn out to be either:
         // "--long-edge 1600" stores 1600 by 1600.
         o.resize = std::pair<int, int>(n, n);
         o.resizeRule = ResizeRule::LongEdge;
         return true;
       },
       {{kConvert, "shrink so that the longer side is N, 1 to 30000\n(no size option enlarges a picture already within "
                   "the size)"}}},
      {"--keep-by", nullptr, "width|height", kConverting, "--keep-by needs width or height",
       [](Options& o, S v, std::string&) {
         // Checked before the assignment, which would otherwise take any other word to mean
         // height.
         if (v != "width" && v != "height") return false;
         o.keepByWidth = v == "width";
         return true;
       },
       {{kConvert, "which side --resize WxH keeps (default width)"}}},
      {"--pad", nullptr, "#RRGGBB", kConverting, "--pad needs a colour #RRGGBB",
       [](Options& o, S v, std::string&) { return bool(o.pad = ParseColour(v)); },
       {{kConvert, "with --resize WxH or --fit: every output exactly W x H, the\nimage fitted inside and centred on that "
                   "colour"}}},
      {"--full-decode", nullptr, nullptr, kConverting, nullptr,
       [](Options& o, S, std::string&) { return o.choices.fullDecode = true; },
       {{kConvert, "decode large JPEG files at full size even when they shrink\nat least three times (the faster reduced "
                   "decode is the default)"}}},
      {"--frame", nullptr, "K", kConverting, "--frame needs a number from 0",
       [](Options& o, S v, std::string&) { return (o.frameGiven = ParseInt(v, o.frame)); },
       {{kConvert, "frame or page K (from 0) of animations and multi-page files\nalone; single images convert as they are"},
        {kInfo, "decode frame or page K (from 0) for its size and depth"}}},
      {"--first-frame", nullptr, nullptr, kConverting, nullptr,
       [](Options& o, S, std::string&) { return o.firstFrame = true; },
       {{kConvert, "write animations and multi-page files as stills of their\nfirst frame (by default every frame is kept where the\ntarget holds frames, and a still says what it left out)"}}},
      {"--watermark", nullptr, nullptr, kConverting, nullptr,
       [](Options& o, S, std::string&) { return o.choices.watermark = o.storedWatermark = true; },
       {{kConvert, "stamp the program's stored watermark (its layers of a fixed\nsize before resizing)"}}},
      {"--watermark-text", nullptr, "TEXT", kConverting, nullptr,
       [](Options& o, S v, std::string&) {
         // Turns the watermark on but leaves storedWatermark alone, which only --watermark sets.
         // The two flags together tell a stamp made from the command line alone from one that
         // starts with the stored watermark.
         o.watermarkText = v;
         return o.choices.watermark = true;
       },
       {{kConvert, "stamp this text (\\n: new line; tokens {title} {name} {n}\n{n:4} {date} {date:FORMAT} {camera} {width} "
                   "{height});\nwith --watermark it replaces the stored text"}}},
      {"--watermark-image", nullptr, "FILE", kConverting, nullptr,
       [](Options& o, S v, std::string&) {
         o.watermarkImage = v;
         return o.choices.watermark = true;
       },
       {{kConvert, "stamp this picture (its transparency kept); with --watermark\nit replaces the stored picture"}}},
      {"--watermark-position", nullptr, "ANCHOR", kConverting,
       "--watermark-position needs top-left, top, top-right, left, center, right,\nbottom-left, bottom or bottom-right",
       [](Options& o, S v, std::string&) { return bool(o.watermarkPosition = ParseAnchor(v)); },
       {{kConvert, "place the watermark's text and picture at top-left, top,\ntop-right, left, center, right, bottom-left, "
                   "bottom or\nbottom-right of each output"}}},
      {"--watermark-size", nullptr, "P%", kConverting, "--watermark-size needs a percentage from 1 to 100, such as 6%",
       [](Options& o, S v, std::string&) { return ParsePercent(v, 1, 100, o.watermarkSize); },
       {{kConvert, "the text's line height P% of each output's height, the\npicture's width P% of its width; drawn "
                   "after resizing"}}},
      {"--watermark-colour", nullptr, "#RRGGBB", kConverting, "--watermark-colour needs a colour #RRGGBB",
       [](Options& o, S v, std::string&) { return bool(o.watermarkColour = ParseColour(v)); },
       {{kConvert, "the colour of the watermark's text"}}},
      {"--watermark-color", nullptr, "#RRGGBB", kConverting, "--watermark-color needs a color #RRGGBB",
       [](Options& o, S v, std::string&) { return bool(o.watermarkColour = ParseColour(v)); },
       {{kConvert, "the same as --watermark-colour"}}},
      {"--watermark-opacity", nullptr, "P", kConverting, "--watermark-opacity needs a number from 0 to 100",
       [](Options& o, S v, std::string&) { return ParsePercent(v, 0, 100, o.watermarkOpacity, false); },
       {{kConvert, "how solid the text and the picture are, 0 (invisible) to\n100 (solid)"}}},
      {"--watermark-margin", nullptr, "P%", kConverting, "--watermark-margin needs a percentage from 0 to 50, such as 2%",
       [](Options& o, S v, std::string&) { return ParsePercent(v, 0, 50, o.watermarkMargin); },
       {{kConvert, "with --watermark-position: the distance from the edges, P%\nof the width across and of the height "
                   "up and down (default 2%)"}}},
      {"--watermark-font", nullptr, "FACE", kConverting, nullptr,
       [](Options& o, S v, std::string& why) {
         // The length counts bytes, not characters, so a name outside ASCII reaches the limit
         // sooner. The limit is built into why, which Apply prints after the option's spelling;
         // the row has no needs text to fall back on.
         if (v.empty() || v.size() > kFaceNameMax) {
           why = "a font face name of 1 to " + std::to_string(kFaceNameMax) + " bytes";
           return false;
         }
         o.watermarkFont = v;
         return true;
       },
       {{kConvert, "the font face of the text (an installed face; the nearest\none where it is missing)"}}},
      {"--jobs", "-j", "N", kTakingFiles, "--jobs needs a number from 1 to 256",
       [](Options& o, S v, std::string&) { return Jobs(o, v); },
       {{kConvert, "files converted at once, 1 to 256 (default: one per core);\nthe outputs are the same for any N"},
        {kThumbnail, "files at once, 1 to 256 (default: one per core)"},
        {.commands = kExtract, .asForConvert = "-j N"}}},
      {"--quality", nullptr, "Q", kConverting, "--quality needs a number from 1 to 100",
       [](Options& o, S v, std::string&) {
         int q = 0;
         // Tested on a local, so choices.quality is set only to a number from 1 to 100 and is
         // otherwise left as it was.
         if (!ParseInt(v, q) || q < 1 || q > 100) return false;
         o.choices.quality = q;
         return true;
       },
       {{kConvert, "quality 1 to 100 of every lossy format: JPEG (also in TIFF),\nWebP, AVIF, HEIC and JPEG XL "
                   "(default: each its own, JPEG\nand TIFF 90, WebP 87, AVIF 70, HEIC 50, JPEG XL 88)"},
        {.commands = kExtract, .asForConvert = "--quality Q"}}},
      {"--memory-limit", nullptr, "SIZE", kConverting, "--memory-limit needs a size of at least 16M, such as 512M or 2G",
       [](Options& o, S v, std::string&) { return (o.memoryLimit = ParseBytes(v)) >= (uint64_t(16) << 20); },
       {{kConvert, "image memory of the whole run, all jobs together, such as\n512M or 4G (default 1G); jobs wait for "
                   "memory rather than\nexceed it, and a file that alone needs more is not written"},
        {.commands = kExtract, .asForConvert = "--memory-limit SIZE"}}},
      {"--max-bytes", nullptr, "SIZE", kConverting, "--max-bytes needs a size of at least 1K, such as 200K or 2M",
       [](Options& o, S v, std::string&) { return (o.maxBytes = ParseBytes(v)) >= 1024; },
       {{kConvert, "a size budget for each output of a lossy format (JPEG,\nWebP, AVIF, HEIC, JPEG XL, JPEG in TIFF): the "
                   "highest\nquality up to the run's whose file fits; a file that does not\nfit even at quality 1 is "
                   "written at it with a warning"},
        {.commands = kExtract, .asForConvert = "--max-bytes SIZE"}}},
      {"--compression", nullptr, "C", kConverting, "--compression needs none, lzw, deflate, jpeg or packbits",
       [](Options& o, S v, std::string&) { return (o.choices.compression = TiffCompressionTag(v)) != 0; },
       {{kConvert, "with -f tif: none, lzw, deflate, jpeg or packbits; a picture\nthat cannot take it gets its depth's "
                   "default (colour: JPEG,\nwith transparency: LZW, grey and palette: PackBits, black\nand white: CCITT "
                   "G4)"},
        {.commands = kExtract, .asForConvert = "--compression C"}}},
      {"--lossless", nullptr, nullptr, kConverting, nullptr,
       [](Options& o, S, std::string&) { return o.lossless = true; },
       {{kConvert, "lossless mode where the format has one"}, {.commands = kExtract, .asForConvert = "--lossless"}}},
      {"--subsampling", nullptr, "444|422|420", kConverting, "--subsampling needs 444, 422 or 420",
       [](Options& o, S v, std::string&) {
         int n = 0;
         // ParseInt alone would let through other numbers, such as 411, so the three accepted
         // values are compared one by one.
         if (!ParseInt(v, n) || (n != 444 && n != 422 && n != 420)) return false;
         o.subsampling = n;
         return true;
       },
       {{kConvert, "JPEG chroma subsampling: 444 keeps the colour at full size,\n422 halves it across, 420 "
                   "(the default) both ways"},
        {.commands = kExtract, .asForConvert = "--subsampling S"}}},
      {"--dither", nullptr, nullptr, kConverting, nullptr,
       [](Options& o, S, std::string&) { return o.dither = true; },
       {{kConvert, "dither (Floyd-Steinberg) where colours are reduced to a\npalette of 256 (GIF); by default "
                   "each pixel takes its\nnearest colour"},
        {.commands = kExtract, .asForConvert = "--dither"}}},
      {"--metadata", nullptr, "keep|no-gps|strip", kConverting, "--metadata needs keep, no-gps or strip",
       [](Options& o, S v, std::string&) {
         conversion::MetadataPolicy policy;
         // policy has no value until the parser has accepted the word, so it must not be read on
         // the way out through false.
         if (!conversion::ParseMetadataPolicy(v, policy)) return false;
         o.metadata = policy;
         return true;
       },
       {{kConvert, "EXIF, XMP and colour profile of the source: kept where the\nformat holds them (default), kept without "
                   "GPS position,\nor left out; colours are converted to sRGB where the\nprofile is not written"},
        {.commands = kExtract, .asForConvert = "--metadata M"}}},
      {"--keep-orientation", nullptr, nullptr, kConverting, nullptr,
       [](Options& o, S, std::string&) { return o.keepOrientation = true; },
       {{kConvert, "leave pictures as stored with their EXIF orientation,\ninstead of turning them upright"},
        {.commands = kExtract, .asForConvert = "--keep-orientation"}}},
      {"--progress", nullptr, nullptr, kTakingFiles, nullptr,
       [](Options& o, S, std::string&) { return o.progress = true; },
       {{kConvert, "progress bar on the terminal"},
        {.commands = kExtract | kThumbnail, .asForConvert = "--progress"}}},
      {"--quiet", "-q", nullptr, kTakingFiles, nullptr,
       [](Options& o, S, std::string&) { return o.quiet = true; },
       {{kConvert, "print only the failures"}, {.commands = kExtract | kThumbnail, .asForConvert = "-q"}}},
      {"--recursive", "-r", nullptr, kConvert | kThumbnail, nullptr,
       [](Options& o, S, std::string&) { return o.choices.recursive = true; },
       {{.commands = kConvert, .text = "folders given add the images of their sub-folders too", .heading = "Batches:"},
        {.commands = kThumbnail, .asForConvert = "-r"}}},
      {"--keep-tree", nullptr, nullptr, kConvert, nullptr,
       [](Options& o, S, std::string&) { return o.choices.keepTree = true; },
       {{kConvert, "write each file found in a folder into the sub-folder of DIR\nthat mirrors its place under that "
                   "folder"}}},
      {"--on-exists", nullptr, "MODE", kConvert, "--on-exists needs overwrite, skip or rename",
       [](Options& o, S v, std::string&) {
         conversion::OnExists rule;
         // As with --metadata, rule is read only after the word was accepted, and a refused word
         // leaves choices.onExists unchanged.
         if (!conversion::ParseOnExists(v, rule)) return false;
         o.choices.onExists = rule;
         return true;
       },
       {{kConvert, "when an output name is taken, by a file already there or an\nearlier file of the list: overwrite (the "
                   "default), skip, or\nrename (photo-1.jpg, photo-2.jpg ...); decided in list order,\nand skip and "
                   "rename never replace a file that appears meanwhile"}}},
      {"--stdin0", nullptr, nullptr, kConvert | kThumbnail, "--stdin0 given twice",
       [](Options& o, S, std::string&) {
         // Read once the options are known: the memory limit bounds the list.
         if (o.stdinAt) return false;
         // Remembers how many paths came before the option, so that those from standard input can
         // take its place in the order: for "a.jpg --stdin0 b.jpg" it is 1. Paths already added by
         // an @LIST count too.
         o.stdinAt = o.files.size();
         return true;
       },
       {{kConvert, "read more paths from standard input, separated by NULs (as\nfind -print0 writes them); converted as "
                   "they arrive unless\nthe run plans first (--dry-run, --report, --shard, --keep-tree,\n--on-exists "
                   "skip|rename)"},
        {.commands = kThumbnail, .asForConvert = "--stdin0"}}},
      {"--dry-run", nullptr, nullptr, kConvert, nullptr,
       [](Options& o, S, std::string&) { return o.dryRun = true; },
       {{kConvert, "print SOURCE -> OUTPUT for every file, marking collisions\nand the files that would be skipped or "
                   "kept; writes nothing"}}},
      {"--report", nullptr, "FILE.json", kConvert, "--report needs a file name", &FileName<&Options::report>,
       {{kConvert, "write a report: for every file its source, output, status,\nreason, bytes written and "
                   "milliseconds"}}},
      {"--retry", nullptr, "FILE.json", kConvert, "--retry needs a report file", &FileName<&Options::retry>,
       {{kConvert, "convert again the files of a report that were not written,\nunder the names it gives them (no FILE "
                   "arguments then); a name\noutside the output folder is refused"}}},
      {"--shard", nullptr, "K/N", kConvert, "--shard needs K/N with 1 <= K <= N (such as 2/4)",
       [](Options& o, S v, std::string&) { return conversion::ParseShard(v, o.shardK, o.shardN); },
       {{kConvert, "convert only the K-th of N parts of the list (every N-th\nfile); N processes with K = 1..N cover it "
                   "once, with the\nnames one process would give"}}},
      {"--keep-dates", nullptr, nullptr, kConvert, nullptr,
       [](Options& o, S, std::string&) { return o.choices.keepDates = true; },
       {{kConvert, "give each output its source's modification time"}}},
      {"--preset", nullptr, "NAME", kConvert, nullptr,
       [](Options& o, S v, std::string& why) {
         // Does its own work instead of using PresetName because the option may be repeated and
         // each name must be kept.
         why = PresetNameProblem(v);
         if (!why.empty()) return false;
         // The first name stays in o.preset while o.presets collects every one in order: "--preset
         // web --preset print" gives preset "web" and presets "web", "print". A name given twice
         // is listed twice.
         if (o.preset.empty()) o.preset = v;
         o.presets.push_back(v);
         return true;
       },
       {{kConvert, "start from a saved preset; the options given override it.\nRepeated: every preset converts each file, "
                   "which is read\nonce, into its own folder by its own names"}}},
      {"--save-preset", nullptr, "NAME", kConvert, nullptr, &PresetName<&Options::savePreset>,
       {{kConvert, "save the options in effect (format, size, folder, naming,\nquality, watermark, batch options) as "
                   "preset NAME; without\nfiles nothing is converted"}}},
      {"--new-only", nullptr, nullptr, kWatch, nullptr,
       [](Options& o, S, std::string&) { return o.newOnly = true; },
       {{kWatch, "leave the images already in FOLDER; convert only those\nthat appear from now on"}}},
  });
  return table;
}

// Compares whole spellings only, so neither a shortened name nor "--format=jpg" is found. Returns
// null for an unknown option; shortName is tested before it is compared because many rows have
// none.
const OptionSpec* FindOption(const std::string& spelt) {
  for (const OptionSpec& row : Table())
    if (spelt == row.name || (row.shortName && spelt == row.shortName)) return &row;
  return nullptr;
}

// Takes the row's value; an empty string when it was taken, else the problem.
std::string Apply(const OptionSpec& row, Options& o, const std::string& spelt, const std::string& value) {
  // The reason set by the row's function goes before the row's needs text, as it knows more about
  // the value. spelt is what the user typed, so a refusal through -f speaks of -f and not of
  // --format.
  std::string why;
  if (row.apply(o, value, why)) return {};
  if (!why.empty()) return spelt + ": " + why;
  return row.needs ? row.needs : "missing value for " + spelt;
}

// --- help ---------------------------------------------------------------------------------

// In the GNU form ("Usage:", then "  or:"), which help2man makes the manual's synopsis.
const char* kSynopsis =
    "Usage: tarnwell-cli convert -f FORMAT -o DIR [options] FILE|FOLDER|@LIST...\n"
    "  or:  tarnwell-cli extract --frames all|N|A-B|a,b,c -f FORMAT -o DIR [--digits N] [--prefix TEXT] FILE...\n"
    "  or:  tarnwell-cli info [--frame K] FILE...\n"
    "  or:  tarnwell-cli thumbnail -o DIR [--size WxH] [--canvas #RRGGBB] FILE|FOLDER|@LIST...\n"
    "  or:  tarnwell-cli watch -f FORMAT -o DIR [options] FOLDER\n"
    "  or:  tarnwell-cli presets\n"
    "  or:  tarnwell-cli help [COMMAND]\n"
    "  or:  tarnwell-cli --version\n";

// What each command's help says before and after its options.
struct HelpPage {
  Command command;
  const char* name;
  // Joined to the option lines and to after with nothing between, so each text must bring its own
  // line ends, and the blank line before the options where one is wanted.
  const char* before;
  const char* after;
};

// Also the list of commands: CommandOf, CommandNames and the completion read their names from
// here, in this order. A word without a page, such as help, has no command bit.
const HelpPage kPages[] = {
    {kConvert, "convert",
     "tarnwell-cli convert -f FORMAT -o DIR [options] FILE|FOLDER|@LIST...\n"
     "Converts the files, in their order, into FORMAT in the folder DIR. A folder adds its\n"
     "image files (found by their content or extension) in name order; @LIST adds the paths\n"
     "listed in the file LIST, one a line.\n"
     "\n",
     "With --shard, --retry, --report, --keep-tree or --on-exists skip|rename, sequence\n"
     "names are numbered by list position (as a resizing run numbers them), so that every\n"
     "part of a batch is named as the whole.\n"
     "Each written file is listed as SOURCE -> OUTPUT; a file not written is reported with\n"
     "the reason. Ctrl-C stops after the files in hand; no partial file is left.\n"
     "Exit status: 0 all written (or kept by --on-exists skip), 1 any not written, 2 usage\n"
     "error or unusable folder.\n"},
    {kExtract, "extract",
     "tarnwell-cli extract --frames all|N|A-B|a,b,c -f FORMAT -o DIR [options] FILE...\n"
     "Writes chosen frames of animations (GIF, WebP, AVIF, JPEG XL) or pages of a multi-page\n"
     "TIFF as separate files named TITLE_frame_0001.EXT, TITLE_frame_0002.EXT ... in the\n"
     "order chosen, each file's frames under its own title.\n"
     "\n",
     "Exit status: 0 all written, 1 a bad file or range or any frame not written, 2 usage.\n"},
    {kInfo, "info",
     "tarnwell-cli info [--frame K] FILE...\n"
     "Prints one line per file from its headers, without decoding the picture: path, type,\n"
     "width, height, bits per pixel, bits per sample in the file and frame count (0 for\n"
     "single images of most formats).\n",
     ""},
    {kThumbnail, "thumbnail",
     "tarnwell-cli thumbnail -o DIR [options] FILE|FOLDER|@LIST...\n"
     "Writes a thumbnail of each file's first frame into DIR as TITLE.png (a folder adds its\n"
     "images, -r its sub-folders' too, as convert takes them): the picture\n"
     "shrunk to fit the box keeping its aspect ratio (never enlarged) and centred on the\n"
     "canvas colour, which also shows through transparent parts. The browser's thumbnails\n"
     "are made the same way.\n"
     "\n",
     "Two files with the same title (photo.jpg, photo.gif) share one name: the later on\n"
     "the command line wins and the earlier is reported as replaced. A thumbnail never\n"
     "replaces a file given on the command line (photo.png thumbnailed into its own folder).\n"
     "Each written file is listed as SOURCE -> OUTPUT; a file not written is reported with\n"
     "the reason.\n"
     "Exit status: 0 all written, 1 any not written, 2 usage error or unusable folder.\n"},
    {kWatch, "watch",
     "tarnwell-cli watch -f FORMAT -o DIR [options] FOLDER\n"
     "Converts the images in FOLDER (-r: and its sub-folders) as convert does, then every\n"
     "image that appears there once it is complete (closed after writing, or moved in), until\n"
     "SIGINT or SIGTERM: the files in hand are finished, nothing partial is left, and the exit\n"
     "status is 0. DIR must not be FOLDER; a DIR inside it is not watched.\n"
     "\n",
     "Each written file is listed as SOURCE -> OUTPUT; a file not written is reported with\n"
     "the reason and the watch goes on.\n"
     "Exit status: 0 when ended by a signal, 1 the folder cannot be watched, 2 usage error or\n"
     "unusable folder.\n"},
    {kPresets, "presets",
     "tarnwell-cli presets\n"
     "Lists the saved presets, one a line: name, format and size. Save one with\n"
     "convert --save-preset NAME, use it with convert --preset NAME.\n",
     ""},
};

// Help lines: the option in a column of 24 (longer ones on a line of their own), its
// text from column 26, continuation lines indented to it.
constexpr size_t kTextColumn = 26;
// The line of options that work "as for convert" breaks before a spelling that would
// take it past this column.
constexpr size_t kGroupWidth = 90;

// Lays out one option. "-f, --format FORMAT" takes 21 columns with its indent, so 5 spaces bring
// the text to column 26.
std::string OptionLine(const std::string& left, const char* text) {
  std::string line = "  " + left;
  // At least two spaces must part the option from its text, which leaves 22 characters for the
  // option itself. "--watermark-position ANCHOR" has 27, so its text starts on the next line.
  line += line.size() + 2 <= kTextColumn ? std::string(kTextColumn - line.size(), ' ')
                                         : "\n" + std::string(kTextColumn, ' ');
  // Each line break in the text is followed by the indent, so the texts in the table hold bare
  // breaks and need not know the column.
  for (const char* c = text; *c; ++c) line += *c == '\n' ? "\n" + std::string(kTextColumn, ' ') : std::string(1, *c);
  return line + "\n";
}

// Puts the options that work as convert's into one entry. spellings must not be empty, since the
// first one is taken without a test; OptionsHelp calls this only when it has some.
std::string GroupLine(const std::vector<std::string>& spellings) {
  std::string joined;
  for (const std::string& s : spellings) joined += (joined.empty() ? "" : ", ") + s;
  // A short list fits into the option column, with the 2 of indent and 2 of gap counted by the 4,
  // and then looks like an ordinary option line.
  if (joined.size() + 4 <= kTextColumn) return OptionLine(joined, "as for convert");
  std::string text = "  " + spellings[0];
  // Where the current line begins within text; the difference from text.size() is the length of
  // that line alone.
  size_t lineStart = 0;
  for (size_t i = 1; i < spellings.size(); ++i) {
    // Counts the line so far, the comma and space, the spelling, and one more for the comma or
    // colon that will follow it. A line of 70 takes a spelling of 17, which makes 90 exactly; one
    // of 18 goes to the next line.
    if (text.size() - lineStart + 2 + spellings[i].size() + 1 > kGroupWidth) {
      text += ",\n  " + spellings[i];
      // Steps back over the spelling and its two spaces of indent to the first column of the new
      // line, so the indent counts towards the width.
      lineStart = text.size() - spellings[i].size() - 2;
    } else {
      text += ", " + spellings[i];
    }
  }
  return text + ":\n" + std::string(kTextColumn, ' ') + "as for convert\n";
}

// The option lines of one command's help, in the table's order.
std::string OptionsHelp(Command command) {
  std::string out;
  std::vector<std::string> group;
  // The group can only be written once all its members are known, so its place is kept as an
  // offset. The offset stays right because text is only added at the end until the group goes in.
  size_t groupAt = 0;
  for (const OptionSpec& row : Table())
    for (const HelpEntry& entry : row.help) {
      if (!(entry.commands & command)) continue;
      // Tested before text, so an entry with a spelling goes into the group even if it were to
      // have a text too.
      if (entry.asForConvert) {
        if (group.empty()) groupAt = out.size();
        group.emplace_back(entry.asForConvert);
        continue;
      }
      // An entry with neither serves the completion alone. --help is such a case, and it is the
      // only one naming presets, so the help of that command has no option lines.
      if (!entry.text) continue;
      if (entry.heading) out += std::string(entry.heading) + "\n";
      std::string left = row.shortName ? std::string(row.shortName) + ", " + row.name : std::string(row.name);
      // The entry's own argument goes before the row's: this is how --resize is shown once with
      // WxH and once with P%.
      if (const char* argument = entry.argument ? entry.argument : row.argument) left += std::string(" ") + argument;
      out += OptionLine(left, entry.text);
    }
  // Inserting an empty group would break GroupLine's need for at least one spelling.
  if (!group.empty()) out.insert(groupAt, GroupLine(group));
  return out;
}

// The result may still hold the {FORMATS} mark from the --format row; HelpText replaces it.
std::string PageText(const HelpPage& page) { return page.before + OptionsHelp(page.command) + page.after; }

// The target extensions that can be written, in the order of the format table.
std::string TargetList() {
  std::string list;
  for (const TargetFormat& t : kTargetFormats) {
    const kit::Codec* codec = kit::CodecForType(t.type);
    // Formats without a codec, or whose codec cannot write, are left out, so the help names only
    // the targets this build can produce.
    if (!codec || !codec->CanWrite()) continue;
    if (!list.empty()) list += ' ';
    // Drops the first character, the dot of the extension. An empty extension in the format table
    // would throw here.
    list += t.extension.substr(1);
  }
  return list;
}

}  // namespace

// Gives the bit that the command masks are tested against, or 0 for a word that has no page.
unsigned CommandOf(const std::string& name) {
  for (const HelpPage& page : kPages)
    if (name == page.name) return page.command;
  return 0;
}

// Built once from kPages and kept, so callers may hold on to the reference.
const std::vector<std::string>& CommandNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const HelpPage& page : kPages) out.emplace_back(page.name);
    return out;
  }();
  return names;
}

// Returns an empty text when everything was taken, else the message for the user. o is filled as
// the arguments are read, so after a problem it holds whatever came before it. The command word is
// stored without a check; CommandOf tells whether it is known.
std::string ParseArgs(int argc, char** argv, Options& o) {
  if (argc < 2) return "no command given";
  o.command = argv[1];
  // Set by a "--" and never cleared: from there on each argument is a file name, even if it starts
  // with - or @.
  bool filesOnly = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // -j4 is -j 4.
    if (!filesOnly && a.size() > 2 && a.compare(0, 2, "-j") == 0 && a[2] >= '0' && a[2] <= '9') {
      // The lookup is used without a test for null, so the table must keep a row with the short
      // name -j. The digit test above lets "-j4" in and leaves "-jx" to fail as an unknown option,
      // while "-j4x" comes here and is refused as a number.
      if (std::string problem = Apply(*FindOption("-j"), o, "-j", a.substr(2)); !problem.empty()) return problem;
      // Recorded as "-j" and not as typed, because MisplacedOption looks the spelling up again and
      // "-j4" is in no row.
      o.given.push_back("-j");
      continue;
    }
    // A lone @ is taken as a file name. With its first character removed it would give
    // ReadPathList an empty name, which there means standard input.
    if (!filesOnly && a.size() > 1 && a[0] == '@') {
      std::string why;
      // The paths go straight into o.files, so they stand where the @LIST stood among the other
      // files.
      if (!ReadPathList(a.substr(1), false, o.files, why)) return why;
      continue;
    }
    // A lone "-" and an empty argument are kept as file names too.
    if (filesOnly || a.empty() || a[0] != '-' || a == "-") {
      o.files.push_back(a);
      continue;
    }
    if (a == "--") {
      filesOnly = true;
      continue;
    }
    // Kept as typed, since MisplacedOption returns this spelling for the message.
    o.given.push_back(a);
    const OptionSpec* row = FindOption(a);
    if (!row) return "unknown option " + a;
    std::string value;
    if (row->argument) {
      // The last argument cannot have a value after it. Options with a needs text answer with
      // that, so a missing and a wrong value are reported in the same words.
      if (i + 1 >= argc) return row->needs ? row->needs : "missing value for " + a;
      // The next argument is taken even when it starts with a dash or an @, so "--prefix -x" gives
      // the prefix "-x". Moving i on keeps it from being read again as an option or a file.
      value = argv[++i];
    }
    if (std::string problem = Apply(*row, o, a, value); !problem.empty()) return problem;
  }
  return {};
}

// To be called after ParseArgs, which fills o.given and o.command. Returns the first option the
// command does not take, or an empty text. For a word that is no command the mask is 0, so the
// first option given is returned.
std::string MisplacedOption(const Options& o) {
  const unsigned command = CommandOf(o.command);
  for (const std::string& a : o.given)
    if (const OptionSpec* row = FindOption(a); row && !(row->commands & command)) return a;
  return {};
}

// A name without a page, the empty one included, gives the synopsis followed by every page.
std::string HelpText(const std::string& command) {
  std::string text;
  for (const HelpPage& page : kPages)
    if (command == page.name) text = PageText(page);
  if (text.empty()) {
    text = kSynopsis;
    for (const HelpPage& page : kPages) text += "\n" + PageText(page);
  }
  const std::string mark = "{FORMATS}";
  // Each round searches from the start, so the loop ends only because the list put in does not
  // contain the mark itself. The full help needs two rounds, as the pages of convert and extract
  // both show the --format text.
  for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), TargetList());
  return text;
}

// Describes each option by three sets of commands: those that accept it, those that list it for
// completion, and those whose help mentions it. Comparing them shows where the table's parts
// differ.
std::vector<OptionInfo> OptionList() {
  std::vector<OptionInfo> list;
  for (const OptionSpec& row : Table()) {
    OptionInfo info{row.name, row.shortName ? row.shortName : "", row.argument != nullptr, row.commands, 0, 0};
    for (const HelpEntry& entry : row.help) {
      // Counts every entry, so --help is listed for all the commands with pages though none of
      // their help texts mentions it.
      info.listed |= entry.commands;
      if (entry.text || entry.asForConvert) info.helped |= entry.commands;
    }
    list.push_back(std::move(info));
  }
  return list;
}

// One line per topic, its first word telling which: "commands" with the command names, then a line
// for each command with its options, and last "values" with the options that take a value.
std::string CompletionWords() {
  const std::vector<OptionInfo> options = OptionList();
  // Both spellings count as words of their own, the short one first: "-f --format".
  auto spellings = [](const OptionInfo& o) { return (o.shortName.empty() ? "" : o.shortName + " ") + o.name; };
  std::string out = "commands";
  for (const HelpPage& page : kPages) out += std::string(" ") + page.name;
  out += "\n";
  for (const HelpPage& page : kPages) {
    out += page.name;
    for (const OptionInfo& o : options)
      if (o.listed & page.command) out += " " + spellings(o);
    out += "\n";
  }
  std::string values;
  for (const OptionInfo& o : options)
    if (o.takesValue) {
      std::string words = spellings(o);
      // The last line is one unbroken word with bars between the spellings, so the space within a
      // pair must become a bar too: it starts "--frames|-f|--format|-o|--output".
      std::replace(words.begin(), words.end(), ' ', '|');
      values += (values.empty() ? "" : "|") + words;
    }
  return out + "values " + values + "\n";
}

// Adds the paths to the end of out and leaves what is there. An empty file name means standard
// input. Returns false with why set when the list cannot be read or is refused; paths read before
// the problem may then already be in out.
bool ReadPathList(const std::string& file, bool nulSeparated, std::vector<std::string>& out, std::string& why,
                  uint64_t maxBytes) {
  std::string problem;
  if (file.empty()) {
    // Standard input is read one way, whether the run waits for the whole list or not.
    const std::atomic<bool> never{false};
    // The 0 is the descriptor of standard input, and the flag that could stop the reading is one
    // that stays false. Paths are added as they are handed over, so they are in out before the end
    // is known. nulSeparated plays no part on this branch.
    const conversion::StreamEnd end = conversion::ReadStreamedPaths(
        0, maxBytes, never, [&](const std::vector<std::string>& paths) { out.insert(out.end(), paths.begin(), paths.end()); },
        problem);
    if (end == conversion::StreamEnd::ReadFailed) why = "cannot read standard input";
    if (end == conversion::StreamEnd::ListRefused) why = "standard input: " + problem;
    // Only a list read to its close counts as success; any other end returns false, even if
    // neither line above has given it words.
    return end == conversion::StreamEnd::Closed;
  }
  std::vector<uint8_t> bytes;
  // maxBytes is passed both to the reading of the file and to the splitter below.
  if (const kit::Status st = kit::ReadWholeFile(file, bytes, maxBytes); !st.ok()) {
    why = "cannot read the list " + file + ": " + st.message;
    return false;
  }
  conversion::PathListSplitter split(nulSeparated, maxBytes);
  // Finish runs only when Feed has accepted the bytes, so problem keeps Feed's reason and is not
  // overwritten by a later one.
  const bool ok =
      split.Feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), out, problem) &&
      split.Finish(out, problem);
  if (!ok) why = "the list " + file + ": " + problem;
  return ok;
}

}  // namespace cli
