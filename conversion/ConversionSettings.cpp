/*
 * Looks up, loads and stores the settings of a conversion run. LoadSettings fills a record from
 * one profile section, replacing out-of-range choices as it reads, and SaveSettings writes the
 * same keys back, so the two must change together. All access to per-format qualities goes through
 * QualitySlot, which maps an image type to its place in the record; a stored 0 stands for the
 * format's default until QualityFor resolves it. Output paths are built by reducing the record to
 * its naming part with NamingOf.
 */
#include "conversion/ConversionSettings.h"

#include <algorithm>
#include <iterator>
#include <type_traits>

#include "formats/PathStyle.h"
#include "profile/Profile.h"

std::string DefaultOutputDirectory() { return HomeFolder() + "/ConvImages"; }

const TargetFormat& TargetFormatAt(int formatIndex) {
  if (formatIndex < 0 || size_t(formatIndex) >= kTargetFormats.size()) formatIndex = 0;
  return kTargetFormats[size_t(formatIndex)];
}

namespace {

// Row 0 of kFormatQualities lives in `quality` and the other five in `formatQualities`. A row
// added without widening the array would make QualitySlot point past its end, so the build stops
// here instead.
static_assert(std::size(kFormatQualities) == 1 + std::extent_v<decltype(ConversionSettings::formatQualities)>);

// The record's place for the type's quality; null for a type without one.
template <class Settings>
auto* QualitySlot(Settings& s, int type) {
  for (size_t i = 0; i < std::size(kFormatQualities); ++i)
    if (kFormatQualities[i].type == type) return i == 0 ? &s.quality : &s.formatQualities[i - 1];
  // The cast gives this return the same pointer type as the one above, which the deduced return
  // type requires.
  return decltype(&s.quality)(nullptr);
}

}  // namespace

int StoredQuality(const ConversionSettings& s, int type) {
  const int* slot = QualitySlot(s, type);
  return slot ? *slot : 0;
}

// A stored value of 0 or less falls back to the table: AVIF with 0 stored gives 70, with 55 stored
// gives 55.
int QualityFor(const ConversionSettings& s, int type) {
  for (const FormatQuality& f : kFormatQualities)
    if (f.type == type) return StoredQuality(s, type) > 0 ? StoredQuality(s, type) : f.byDefault;
  return 0;
}

// A type without a slot is ignored, and the value is stored unchecked; LoadSettings does its own
// range test before calling.
void SetQuality(ConversionSettings& s, int type, int quality) {
  if (int* slot = QualitySlot(s, type)) *slot = quality;
}

void SetEveryQuality(ConversionSettings& s, int quality) {
  for (const FormatQuality& f : kFormatQualities) SetQuality(s, f.type, quality);
}

void LoadSettings(ConversionSettings& s, const Profile& p, const char* sec) {
  const int format = p.ReadInt(sec, "Format", 0);
  s.formatIndex = format >= 0 && size_t(format) < kTargetFormats.size() ? format : 0;
  s.resize = p.ReadInt(sec, "Is Thumb", 0) != 0;
  s.width = p.ReadInt(sec, "Width", 120);
  s.height = p.ReadInt(sec, "Height", 120);
  s.directory = p.ReadString(sec, "Directory", s.directory);
  s.backColor = uint32_t(p.ReadInt(sec, "Back Color", 0));
  // SaveSettings writes the enumerator's number, so these cases have to agree with the values of
  // NamingMode for a choice to survive a save and a load.
  switch (p.ReadInt(sec, "File Name Option", 0)) {
    case 0: s.namingMode = NamingMode::OriginalTitle; break;
    case 1: s.namingMode = NamingMode::OriginalName; break;
    case 3: s.namingMode = NamingMode::Pattern; break;
    default: s.namingMode = NamingMode::Sequence; break;
  }
  s.prefix = p.ReadString(sec, "Prefix", s.prefix);
  s.digits = p.ReadInt(sec, "Number", s.digits);
  s.pattern = p.ReadString(sec, "Pattern", s.pattern);
  s.useBackColor = p.ReadInt(sec, "Is back color", 0) != 0;
  s.keepByWidth = p.ReadInt(sec, "By Width", 1) != 0;
  s.keepByHeight = p.ReadInt(sec, "By Height", 0) != 0;
  for (const FormatQuality& f : kFormatQualities) {
    // An out-of-range quality is dropped, not clamped: 101 becomes 0, the default, and not 100.
    const int quality = p.ReadInt(sec, f.key, 0);
    SetQuality(s, f.type, quality >= 1 && quality <= 100 ? quality : 0);
  }
  s.lossless = p.ReadInt(sec, "Lossless", 0) != 0;
  const int compression = p.ReadInt(sec, "TIFF Compression", 0);
  s.tiffCompression = compression == int(kTiffNone) || compression == int(kTiffLzw) || compression == int(kTiffDeflate)
                          ? uint32_t(compression)
                          : 0;
  s.metadata = conversion::MetadataPolicyFromInt(p.ReadInt(sec, "Metadata", 0));
  s.firstFrame = p.ReadInt(sec, "First Frame", 0) != 0;
  const int subsampling = p.ReadInt(sec, "JPEG Subsampling", 0);
  s.subsampling = subsampling == 444 || subsampling == 422 || subsampling == 420 ? subsampling : 0;
  s.dither = p.ReadInt(sec, "Dither", 0) != 0;
  const int rule = p.ReadInt(sec, "Resize Rule", 0);
  // LongEdge serves as the upper bound, so a rule added after it needs this test changed too.
  s.resizeRule = rule >= 0 && rule <= int(ResizeRule::LongEdge) ? ResizeRule(rule) : ResizeRule::KeepSide;
  s.percent = std::clamp(p.ReadInt(sec, "Percent", s.percent), 1, 100);
  // Read as text because the value may be a digit or a word. A single character "0" to "2" is
  // converted directly; everything else, "10" included, goes to ParseOnExists.
  const std::string onExists = p.ReadString(sec, "On Exists", "0");
  if (onExists.size() == 1 && onExists[0] >= '0' && onExists[0] <= '2')
    s.onExists = conversion::OnExists(onExists[0] - '0');
  else if (!conversion::ParseOnExists(onExists, s.onExists))
    s.onExists = conversion::OnExists::Overwrite;
  s.keepDates = p.ReadInt(sec, "Keep Dates", 0) != 0;
  s.keepTree = p.ReadInt(sec, "Keep Tree", 0) != 0;
  // The negative is removed before the cast; -1 would otherwise turn into a budget close to 2^64.
  s.maxBytes = uint64_t(std::max(0, p.ReadInt(sec, "Max Bytes", 0)));
}

// The extension, mode and sourcePath are not stored, so a loaded record keeps whatever it held for
// them.
bool SaveSettings(const ConversionSettings& s, Profile& p, const char* sec) {
  p.WriteInt(sec, "Format", s.formatIndex);
  p.WriteInt(sec, "Is Thumb", s.resize ? 1 : 0);
  p.WriteInt(sec, "Width", s.width);
  p.WriteInt(sec, "Height", s.height);
  p.WriteString(sec, "Directory", s.directory);
  p.WriteInt(sec, "Back Color", int32_t(s.backColor));
  p.WriteInt(sec, "File Name Option", int32_t(s.namingMode));
  p.WriteString(sec, "Prefix", s.prefix);
  p.WriteInt(sec, "Number", s.digits);
  p.WriteInt(sec, "Is back color", s.useBackColor ? 1 : 0);
  p.WriteInt(sec, "By Width", s.keepByWidth ? 1 : 0);
  p.WriteInt(sec, "By Height", s.keepByHeight ? 1 : 0);
  // Stores the raw value and not QualityFor's, so an untouched format stays at 0 and follows its
  // default if that changes.
  for (const FormatQuality& f : kFormatQualities) p.WriteInt(sec, f.key, StoredQuality(s, f.type));
  p.WriteInt(sec, "Lossless", s.lossless ? 1 : 0);
  p.WriteInt(sec, "TIFF Compression", int32_t(s.tiffCompression));
  p.WriteInt(sec, "Metadata", int(s.metadata));
  p.WriteInt(sec, "First Frame", s.firstFrame ? 1 : 0);
  p.WriteInt(sec, "JPEG Subsampling", s.subsampling);
  p.WriteInt(sec, "Dither", s.dither ? 1 : 0);
  p.WriteInt(sec, "Resize Rule", int(s.resizeRule));
  p.WriteInt(sec, "Percent", s.percent);
  p.WriteInt(sec, "On Exists", int(s.onExists));
  p.WriteInt(sec, "Keep Dates", s.keepDates ? 1 : 0);
  p.WriteInt(sec, "Keep Tree", s.keepTree ? 1 : 0);
  p.WriteString(sec, "Pattern", s.pattern);
  // Capped before narrowing: a budget of 5000000000 is saved as 2147483647, where a bare cast
  // would leave 705032704.
  p.WriteInt(sec, "Max Bytes", int32_t(std::min<uint64_t>(s.maxBytes, INT32_MAX)));
  return p.Flush();
}

void PrepareFrameExtraction(ConversionSettings& s, const std::string& source) {
  s.mode = ConvertDlgMode::ExtractFrames;
  s.sourcePath = source;
  s.namingMode = NamingMode::Sequence;
  s.prefix = FrameExtractionPrefix(source);
}

// LoadSettings does not set the extension, so it must be filled in before paths are named from
// this.
NamingRecord NamingOf(const ConversionSettings& s) {
  return NamingRecord{s.directory, s.namingMode, s.prefix, s.digits, s.extension, s.pattern};
}

std::string MakeOutputPath(const PathStyle& style, const ConversionSettings& settings, std::string_view source,
                           long long number) {
  // The NamingRecord argument selects the other overload, so this does not call itself.
  return MakeOutputPath(style, NamingOf(settings), source, number);
}

std::string MakeOutputPath(const ConversionSettings& settings, std::string_view source, long long number) {
  return MakeOutputPath(NamingOf(settings), source, number);
}
