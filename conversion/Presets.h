// Presets: named sets of conversion options, kept in the program's settings store in the
// section "Presets/NAME" with the keys of "Conversion Options" (format, size, folder,
// naming) and the options only the command line sets (quality, compression, watermark,
// size rule, collisions, tree, dates). The names are listed under "Presets", key "Names"
// (one a line), since a store cannot enumerate its sections.
// Used by the command line (--preset, --save-preset, presets) and the Convert dialog's
// chooser. Plain logic over Profile; a store is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "conversion/BatchPlan.h"
#include "conversion/ConversionSettings.h"

class Profile;

inline constexpr const char* kPresetsSection = "Presets";

struct Preset {
  // Format, resize and its rule, folder, naming, and the Options... dialog's choices
  // (quality, lossless, TIFF compression, metadata).
  ConversionSettings settings;
  // The command line's TIFF compression, which may name a scheme the dialog does not
  // offer (JPEG, PackBits); 0: the settings' own.
  uint32_t compression = 0;
  bool watermark = false;       // stamp the stored watermark
  bool fullDecode = false;
  conversion::OnExists onExists = conversion::OnExists::Overwrite;
  bool recursive = false;
  bool keepTree = false;
  bool keepDates = false;
};

// Why a name cannot name a preset ("" when it can): empty, longer than 64 bytes, blanks at
// either end, a control character, "/" or "\".
std::string PresetNameProblem(const std::string& name);

// The stored names in the order they were first saved.
std::vector<std::string> PresetNames(const Profile& profile);

// Fills preset from the stored one (values it lacks keep the record's); false, with the
// record untouched, when no preset has the name.
bool LoadPreset(const Profile& profile, const std::string& name, Preset& preset);

// Stores (or replaces) the preset and lists its name; the result of the store's flush.
// The name must pass PresetNameProblem.
bool SavePreset(Profile& profile, const std::string& name, const Preset& preset);

// Takes the name off the list (a store cannot remove keys: the values stay unlisted and
// a later save of the name writes every one of them again). False when no preset has
// the name or the store cannot be written.
bool DeletePreset(Profile& profile, const std::string& name);
