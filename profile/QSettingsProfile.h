// The program's settings store, over QSettings: organisation "Halvardsoft", application
// "Tarnwell", one group per section. On Linux this is an INI file under the user's config
// folder ($XDG_CONFIG_HOME or ~/.config, Halvardsoft/Tarnwell.conf).
// This header includes no Qt header; only this store's library links QtCore.
#pragma once

#include <memory>
#include <string>

#include "profile/Profile.h"

class QSettings;

class QSettingsProfile final : public Profile {
 public:
  // The user's store of the program.
  QSettingsProfile();
  // An INI file at an explicit path (tests, portable set-ups).
  explicit QSettingsProfile(const std::string& iniPath);
  ~QSettingsProfile() override;  // writes pending changes
  QSettingsProfile(const QSettingsProfile&) = delete;
  QSettingsProfile& operator=(const QSettingsProfile&) = delete;

  int32_t ReadInt(std::string_view section, std::string_view key, int32_t def) const override;
  std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const override;
  void WriteInt(std::string_view section, std::string_view key, int32_t value) override;
  void WriteString(std::string_view section, std::string_view key, std::string_view value) override;
  bool Flush() override;

  // The file the store lives in.
  std::string FileName() const;

 private:
  std::unique_ptr<QSettings> settings_;
};

inline constexpr const char* kProfileOrganisation = "Halvardsoft";
inline constexpr const char* kProfileApplication = "Tarnwell";
