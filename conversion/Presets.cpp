/*
 * Keeps named presets in a Profile: each one's values sit in a section of its own, and one text
 * value lists the names. That list decides what exists, so loading and deleting first look the
 * name up through PresetNames and ignore a section whose name is not listed. Saving and deleting
 * both end in WriteNames, which rewrites the whole list and flushes the store.
 */
#include "conversion/Presets.h"

#include <algorithm>

#include "profile/Profile.h"

namespace {

std::string SectionOf(const std::string& name) { return std::string(kPresetsSection) + "/" + name; }

// The only flush here, so its result also covers the values SavePreset wrote just before.
bool WriteNames(Profile& profile, const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += n + "\n";
  profile.WriteString(kPresetsSection, "Names", text);
  return profile.Flush();
}

}  // namespace

std::string PresetNameProblem(const std::string& name) {
  if (name.empty()) return "a preset needs a name";
  if (name.size() > 64) return "a preset name has at most 64 bytes";
  if (name.front() == ' ' || name.back() == ' ') return "a preset name cannot start or end with a blank";
  // The byte is read as unsigned so that UTF-8 bytes from 0x80 up pass; as negative chars they
  // would count as below 0x20. A line feed in a name would split its entry in the list.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return "a preset name cannot hold '/', '\\' or control characters";
  return {};
}

// Entries that fail PresetNameProblem are dropped and a repeated name counts once, at its first
// place: a, b, a gives a, b.
std::vector<std::string> PresetNames(const Profile& profile) {
  const std::string text = profile.ReadString(kPresetsSection, "Names", "");
  std::vector<std::string> names;
  for (const std::string& n : conversion::SplitPathList(text, false))
    if (PresetNameProblem(n).empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  return names;
}

bool LoadPreset(const Profile& p, const std::string& name, Preset& preset) {
  const std::vector<std::string> names = PresetNames(p);
  if (std::find(names.begin(), names.end(), name) == names.end()) return false;
  const std::string section = SectionOf(name);
  const char* sec = section.c_str();
  // Works on a copy, whose values serve as the defaults for the reads below.
  Preset r = preset;
  LoadSettings(r.settings, p, sec);
  const int rule = p.ReadInt(sec, "Resize Rule", int(r.settings.resizeRule));
  // The range is checked before the cast; an unknown number becomes KeepSide, not the caller's
  // rule.
  r.settings.resizeRule = rule >= 0 && rule <= int(ResizeRule::LongEdge) ? ResizeRule(rule) : ResizeRule::KeepSide;
  // A stored 0 becomes 1 and 250 becomes 100.
  r.settings.percent = std::clamp(p.ReadInt(sec, "Percent", r.settings.percent), 1, 100);
  r.compression = uint32_t(p.ReadInt(sec, "Compression", int32_t(r.compression)));
  r.watermark = p.ReadInt(sec, "Watermark", r.watermark) != 0;
  r.fullDecode = p.ReadInt(sec, "Full Decode", r.fullDecode) != 0;
  if (!conversion::ParseOnExists(p.ReadString(sec, "On Exists", conversion::OnExistsWord(r.onExists)), r.onExists))
    r.onExists = conversion::OnExists::Overwrite;
  r.recursive = p.ReadInt(sec, "Recursive", r.recursive) != 0;
  r.keepTree = p.ReadInt(sec, "Keep Tree", r.keepTree) != 0;
  r.keepDates = p.ReadInt(sec, "Keep Dates", r.keepDates) != 0;
  preset = std::move(r);
  return true;
}

bool SavePreset(Profile& p, const std::string& name, const Preset& preset) {
  const std::string section = SectionOf(name);
  const char* sec = section.c_str();
  SaveSettings(preset.settings, p, sec);
  p.WriteInt(sec, "Resize Rule", int(preset.settings.resizeRule));
  p.WriteInt(sec, "Percent", preset.settings.percent);
  p.WriteInt(sec, "Compression", int32_t(preset.compression));
  p.WriteInt(sec, "Watermark", preset.watermark);
  p.WriteInt(sec, "Full Decode", preset.fullDecode);
  p.WriteString(sec, "On Exists", conversion::OnExistsWord(preset.onExists));
  p.WriteInt(sec, "Recursive", preset.recursive);
  p.WriteInt(sec, "Keep Tree", preset.keepTree);
  p.WriteInt(sec, "Keep Dates", preset.keepDates);
  // A name already listed keeps its place and a new one goes last.
  std::vector<std::string> names = PresetNames(p);
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  return WriteNames(p, names);
}

bool DeletePreset(Profile& p, const std::string& name) {
  std::vector<std::string> names = PresetNames(p);
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return false;
  // One erase is enough, since PresetNames returns no name twice.
  names.erase(it);
  return WriteNames(p, names);
}
