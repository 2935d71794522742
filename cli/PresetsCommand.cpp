// presets: the saved presets, one a line: name, format and how it resizes.
#include <cstdio>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "profile/QSettingsProfile.h"

namespace cli {

// Takes the preset names from the profile, loads each in turn and prints it with tabs between
// fields; a preset that fails to load is left out and the status stays 0.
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
        // With 800, 600 and keepByWidth set this gives "resize 800x600 by width".
        case ResizeRule::KeepSide: size = "resize " + box + " by " + (s.keepByWidth ? "width" : "height"); break;
        case ResizeRule::Fit: size = "fit " + box; break;
        case ResizeRule::Percent: size = "resize " + std::to_string(s.percent) + "%"; break;
        case ResizeRule::LongEdge: size = "long edge " + std::to_string(s.width); break;
      }
    }
    // The temporary strings live until printf returns, so their c_str() pointers stay valid.
    std::printf("%s\t%s\t%s\n", ListedName(name).c_str(),
                std::string(TargetFormatAt(s.formatIndex).extension.substr(1)).c_str(), size.c_str());
  }
  return 0;
}

}  // namespace cli
