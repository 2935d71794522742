// The per-user settings store: integers and strings by section and key.
//
// Profile is the interface the settings records load from and save to. Two stores
// implement it: QSettingsProfile (profile/QSettingsProfile.h, the program's store) and
// MemoryProfile (below, for tests and for front ends that keep nothing).
// Integers are 32-bit; booleans are stored as 0 or 1 and colours as their integer value
// by the callers. A store is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

class Profile {
 public:
  virtual ~Profile() = default;
  // The stored integer, or def when the key is absent or does not hold an integer.
  virtual int32_t ReadInt(std::string_view section, std::string_view key, int32_t def) const = 0;
  // The stored string, or def when the key is absent.
  virtual std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const = 0;
  virtual void WriteInt(std::string_view section, std::string_view key, int32_t value) = 0;
  virtual void WriteString(std::string_view section, std::string_view key, std::string_view value) = 0;
  // Makes the writes so far permanent; false when the store could not be written.
  virtual bool Flush() { return true; }
};

// A store in memory that remembers the type each value was written with.
class MemoryProfile final : public Profile {
 public:
  using Value = std::variant<int32_t, std::string>;

  int32_t ReadInt(std::string_view section, std::string_view key, int32_t def) const override;
  std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const override;
  void WriteInt(std::string_view section, std::string_view key, int32_t value) override;
  void WriteString(std::string_view section, std::string_view key, std::string_view value) override;

  // The stored value, if any.
  std::optional<Value> Find(std::string_view section, std::string_view key) const;
  // The keys of a section in the order they were first written.
  std::vector<std::string> Keys(std::string_view section) const;
  void Clear() { values_.clear(); order_.clear(); }

 private:
  using Slot = std::pair<std::string, std::string>;  // section, key
  std::map<Slot, Value, std::less<>> values_;
  std::vector<Slot> order_;
};
