/*
 * Keeps settings in a map from a section and key pair to a typed value, beside a vector that
 * records the order in which the pairs were first written. Both writers add a pair to the vector
 * only while the map lacks it, so the two stay in step. The readers go through Find, and Keys
 * walks the vector instead of the map.
 */
#include "profile/Profile.h"

namespace {

using Slot = std::pair<std::string, std::string>;

Slot MakeSlot(std::string_view section, std::string_view key) { return {std::string(section), std::string(key)}; }

}  // namespace

std::optional<MemoryProfile::Value> MemoryProfile::Find(std::string_view section, std::string_view key) const {
  const auto it = values_.find(MakeSlot(section, key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

int32_t MemoryProfile::ReadInt(std::string_view section, std::string_view key, int32_t def) const {
  const auto value = Find(section, key);
  // Text is not parsed here: "5" stored by WriteString gives def, not 5.
  if (!value || !std::holds_alternative<int32_t>(*value)) return def;
  return std::get<int32_t>(*value);
}

std::string MemoryProfile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
  const auto value = Find(section, key);
  if (!value) return std::string(def);
  if (const auto* text = std::get_if<std::string>(&*value)) return *text;
  return std::to_string(std::get<int32_t>(*value));
}

void MemoryProfile::WriteInt(std::string_view section, std::string_view key, int32_t value) {
  Slot slot = MakeSlot(section, key);
  if (!values_.contains(slot)) order_.push_back(slot);
  // The slot is moved from last, after the lookup and the copy into order_ have used it.
  values_[std::move(slot)] = value;
}

void MemoryProfile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  Slot slot = MakeSlot(section, key);
  if (!values_.contains(slot)) order_.push_back(slot);
  values_[std::move(slot)] = std::string(value);
}

std::vector<std::string> MemoryProfile::Keys(std::string_view section) const {
  std::vector<std::string> keys;
  for (const Slot& slot : order_)
    if (slot.first == section) keys.push_back(slot.second);
  return keys;
}
