// A file system of paths for the batch tests: what each path is, what a folder lists,
// which files look like images, which folders cannot be made or take no files, and the
// content of files that are read whole. "./x" and "x/" name "x", as they do on disk.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "conversion/BatchPlan.h"

namespace batchtest {

class FakeFs final : public conversion::BatchFileSystem {
 public:
  struct Entry {
    Kind kind = Kind::File;
    bool image = true;
    std::string id;  // identity; empty: the path itself
  };
  void File(const std::string& path, bool image = true) { entries_[Key(path)] = {Kind::File, image, {}}; }
  void Folder(const std::string& path, std::string id = {}) { entries_[Key(path)] = {Kind::Folder, false, std::move(id)}; }
  void Pipe(const std::string& path) { entries_[Key(path)] = {Kind::Other, false, {}}; }
  void Unreadable(const std::string& folder) { unreadable_.insert(Key(folder)); }
  // A file with content, for ReadFile.
  void Content(const std::string& path, std::string bytes) {
    File(path, false);
    contents_[Key(path)] = std::move(bytes);
  }
  // A folder in which no folder can be made.
  void NoNewFolders(const std::string& folder) { noNewFolders_.insert(Key(folder)); }
  // A folder in which no file can be made, and why.
  void TakesNoFiles(const std::string& folder, std::string why) { noFiles_[Key(folder)] = std::move(why); }
  // The folders MakeFolder made, in order.
  const std::vector<std::string>& Made() const { return made_; }

  Kind KindOf(const std::string& path) const override {
    const std::string key = Key(path);
    if (key == ".") return Kind::Folder;
    const auto it = entries_.find(key);
    return it == entries_.end() ? Kind::Missing : it->second.kind;
  }
  bool List(const std::string& folder, std::vector<std::string>& names, std::string& why) const override {
    names.clear();
    if (unreadable_.count(Key(folder))) {
      why = "Permission denied";
      return false;
    }
    for (const auto& [path, e] : entries_) {
      const size_t slash = path.rfind('/');
      if (slash != std::string::npos && path.substr(0, slash) == Key(folder)) names.push_back(path.substr(slash + 1));
    }
    // Listing order is the file system's: the plan must not depend on it.
    std::reverse(names.begin(), names.end());
    return true;
  }
  bool LooksLikeImage(const std::string& path) const override {
    const auto it = entries_.find(Key(path));
    return it != entries_.end() && it->second.image;
  }
  std::string Identity(const std::string& path) const override {
    const auto it = entries_.find(Key(path));
    if (it == entries_.end()) return {};
    return it->second.id.empty() ? Key(path) : it->second.id;
  }
  bool MakeFolder(const std::string& folder) override {
    // Each missing level, highest first, in a parent that takes new folders.
    const std::string key = Key(folder);
    std::vector<std::string> levels;
    for (std::string at = key; KindOf(at) == Kind::Missing;) {
      levels.push_back(at);
      const size_t slash = at.rfind('/');
      if (slash == std::string::npos) break;
      at.erase(slash);
    }
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
      const size_t slash = level->rfind('/');
      if (noNewFolders_.count(slash == std::string::npos ? "." : level->substr(0, slash))) return false;
      Folder(*level);
      made_.push_back(*level);
    }
    return KindOf(key) == Kind::Folder;
  }
  std::string RefusesFiles(const std::string& folder) const override {
    const auto it = noFiles_.find(Key(folder));
    return it == noFiles_.end() ? std::string() : it->second;
  }
  bool ReadFile(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>& bytes,
                std::string& why) const override {
    const auto it = contents_.find(Key(path));
    if (it == contents_.end() || it->second.size() > maxBytes) {
      why = it == contents_.end() ? "No such file or directory" : "File too large";
      return false;
    }
    bytes.assign(it->second.begin(), it->second.end());
    return true;
  }

 private:
  static std::string Key(std::string path) {
    while (path.size() > 2 && path.compare(0, 2, "./") == 0) path.erase(0, 2);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
  }
  std::map<std::string, Entry> entries_;
  std::set<std::string> unreadable_;
  std::set<std::string> noNewFolders_;
  std::map<std::string, std::string> noFiles_;
  std::map<std::string, std::string> contents_;
  std::vector<std::string> made_;
};

}  // namespace batchtest
