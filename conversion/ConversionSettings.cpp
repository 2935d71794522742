#include "conversion/ConversionSettings.h"

#include "formats/PathStyle.h"
#include "profile/Profile.h"

std::string DefaultOutputDirectory() { return HomeFolder() + "/ConvImages"; }

const TargetFormat& TargetFormatAt(int formatIndex) {
  if (formatIndex < 0 || size_t(formatIndex) >= kTargetFormats.size()) formatIndex = 0;
  return kTargetFormats[size_t(formatIndex)];
}

void LoadSettings(ConversionSettings& s, const Profile& p, const char* sec) {
  const int format = p.ReadInt(sec, "Format", 0);
  s.formatIndex = format >= 0 && size_t(format) < kTargetFormats.size() ? format : 0;
  s.resize = p.ReadInt(sec, "Is Thumb", 0) != 0;
  s.width = p.ReadInt(sec, "Width", 120);
  s.height = p.ReadInt(sec, "Height", 120);
  s.directory = p.ReadString(sec, "Directory", s.directory);
  s.backColor = uint32_t(p.ReadInt(sec, "Back Color", 0));
  switch (p.ReadInt(sec, "File Name Option", 0)) {
    case 0: s.namingMode = NamingMode::OriginalTitle; break;
    case 1: s.namingMode = NamingMode::OriginalName; break;
    default: s.namingMode = NamingMode::Sequence; break;
  }
  s.prefix = p.ReadString(sec, "Prefix", s.prefix);
  s.digits = p.ReadInt(sec, "Number", s.digits);
  s.useBackColor = p.ReadInt(sec, "Is back color", 0) != 0;
  s.keepByWidth = p.ReadInt(sec, "By Width", 1) != 0;
  s.keepByHeight = p.ReadInt(sec, "By Height", 0) != 0;
  const int quality = p.ReadInt(sec, "Quality", 0);
  s.quality = quality >= 1 && quality <= 100 ? quality : 0;
  s.lossless = p.ReadInt(sec, "Lossless", 0) != 0;
  const int compression = p.ReadInt(sec, "TIFF Compression", 0);
  s.tiffCompression = compression == int(kTiffNone) || compression == int(kTiffLzw) || compression == int(kTiffDeflate)
                          ? uint32_t(compression)
                          : 0;
  s.metadata = conversion::MetadataPolicyFromInt(p.ReadInt(sec, "Metadata", 0));
  s.firstFrame = p.ReadInt(sec, "First Frame", 0) != 0;
}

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
  p.WriteInt(sec, "Quality", s.quality);
  p.WriteInt(sec, "Lossless", s.lossless ? 1 : 0);
  p.WriteInt(sec, "TIFF Compression", int32_t(s.tiffCompression));
  p.WriteInt(sec, "Metadata", int(s.metadata));
  p.WriteInt(sec, "First Frame", s.firstFrame ? 1 : 0);
  return p.Flush();
}

void PrepareFrameExtraction(ConversionSettings& s, const std::string& source) {
  s.mode = ConvertDlgMode::ExtractFrames;
  s.sourcePath = source;
  s.namingMode = NamingMode::Sequence;
  s.prefix = FrameExtractionPrefix(source);
}

NamingRecord NamingOf(const ConversionSettings& s) {
  return NamingRecord{s.directory, s.namingMode, s.prefix, s.digits, s.extension};
}

std::string MakeOutputPath(const PathStyle& style, const ConversionSettings& settings, std::string_view source,
                           long long number) {
  return MakeOutputPath(style, NamingOf(settings), source, number);
}

std::string MakeOutputPath(const ConversionSettings& settings, std::string_view source, long long number) {
  return MakeOutputPath(NamingOf(settings), source, number);
}
