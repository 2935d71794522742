/*
 * Turns batch arguments into a list of sources, gives each source an output name and divides the
 * resulting positions between shards. The POSIX class at the top answers the disk questions, and
 * the planning code below asks them only through the base interface. List order links the steps: a
 * source's position supplies its default sequence number, decides which of two equal outputs came
 * earlier and selects its shard. Within one plan, BatchOwnFiles knows the input files and a map of
 * used outputs knows the names handed out so far. Both are built anew for each plan, so nothing
 * carries over from one call to the next.
 */
#include "conversion/BatchPlan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "formats/FolderListing.h"
#include "formats/ImageFormats.h"
#include "formats/OutputFolders.h"
#include "formats/Tokens.h"
#include "kit/FileIo.h"
#include "kit/Probe.h"
#include "kit/codecs/Codec.h"

namespace conversion {

// --- the real file system -------------------------------------------------------------

BatchFileSystem::Kind PosixBatchFileSystem::KindOf(const std::string& path) const {
  struct stat st {};
  // Only a path that surely does not exist counts as Missing. Any other failure, such as a folder
  // that may not be searched, gives Other, so the plan treats the name as taken rather than free.
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? Kind::Missing : Kind::Other;
  if (S_ISDIR(st.st_mode)) return Kind::Folder;
  return S_ISREG(st.st_mode) ? Kind::File : Kind::Other;
}

bool PosixBatchFileSystem::List(const std::string& folder, std::vector<std::string>& names, std::string& why) const {
  names.clear();
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    why = std::strerror(errno);
    return false;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return true;
}

bool PosixBatchFileSystem::LooksLikeImage(const std::string& path) const {
  // O_NONBLOCK: a pipe that got past the kind check never stalls the listing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t head[kit::kSniffBytes];
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n <= 0) return false;
  // A file shorter than the buffer is still tried: the codecs see just the n bytes that were read.
  const kit::Bytes bytes(head, size_t(n));
  for (const kit::Codec* codec : kit::Codecs())
    if (codec->sniff(bytes)) return true;
  return false;
}

std::string PosixBatchFileSystem::Identity(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // The device is part of the key because inode numbers are unique only within one file system.
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string BatchFileSystem::Resolved(const std::string& path) const {
  std::error_code ec;
  const std::filesystem::path whole = std::filesystem::absolute(path, ec);
  return (ec ? std::filesystem::path(path) : whole).lexically_normal().string();
}

std::string PosixBatchFileSystem::Resolved(const std::string& path) const {
  std::error_code ec;
  // Made absolute first because weakly_canonical can leave a relative path relative when its
  // leading part does not exist, and such a result would not match the absolute names it is
  // compared with.
  const std::filesystem::path whole = std::filesystem::absolute(path, ec);
  if (ec) return BatchFileSystem::Resolved(path);
  const std::filesystem::path real = std::filesystem::weakly_canonical(whole, ec);
  return ec ? BatchFileSystem::Resolved(path) : real.lexically_normal().string();
}

bool PosixBatchFileSystem::MakeFolder(const std::string& folder) { return EnsureDirectory(folder); }

std::string PosixBatchFileSystem::RefusesFiles(const std::string& folder) const {
  // mkstemp replaces the X's in this very string, so it must be writable, and afterwards it holds
  // the real name that unlink needs. Creating a file also notices read-only mounts, which
  // permission bits do not show.
  std::string probe = folder + "/.tarnwell-probe-XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

bool PosixBatchFileSystem::ReadFile(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>& bytes,
                                    std::string& why) const {
  const kit::Status st = kit::ReadWholeFile(path, bytes, maxBytes);
  if (!st.ok()) why = st.message;
  return st.ok();
}

bool BatchFileSystem::ReadHeader(const std::string&, bool, HeaderFacts& facts) const {
  facts = {};
  return false;
}

bool PosixBatchFileSystem::ReadHeader(const std::string& path, bool exif, HeaderFacts& facts) const {
  facts = {};
  kit::InputFile file;
  if (!file.Open(path, kit::MaxFileBytes(0), nullptr, kit::InputUse::Header).ok()) return false;
  std::unique_ptr<kit::ImageReader> reader;
  kit::Status st = kit::OpenImage(file.bytes(), ImageTypeFromPath(path), kit::ReadRequest{}, reader);
  if (st.ok()) {
    facts.width = reader->Info().width;
    facts.height = reader->Info().height;
    kit::ImageMetadata metadata;
    // The EXIF block is optional: when its metadata cannot be read, the size still stands and the
    // result can still be true.
    if (exif && reader->Metadata(metadata).ok()) facts.exif = std::move(metadata.exif);
  }
  reader.reset();
  if (file.Verify(st).ok()) return true;
  // The facts were filled in before Verify gave its result, so they are emptied again on failure.
  // PhotoValues ignores the return value and relies on false meaning empty facts.
  facts = {};
  return false;
}

bool IsInsideFolder(const BatchFileSystem& fs, const std::string& folder, const std::string& path) {
  std::string root = fs.Resolved(folder);
  const std::string file = fs.Resolved(path);
  if (root.empty() || file.empty()) return false;
  // The closing slash makes the prefix end at a whole folder name: "/out" must not contain
  // "/output/a.jpg". With root "/out/", the path "/out" itself is too short to pass, so a folder
  // is not inside itself.
  if (root.back() != '/') root += '/';
  return file.size() > root.size() && file.compare(0, root.size(), root) == 0;
}

// --- inputs ---------------------------------------------------------------------------

namespace {

// One walker serves all arguments of a call, so the set of entered folders also stops a folder
// reached through two different arguments from being listed twice.
struct Walker {
  const BatchFileSystem& fs;
  const ExpandOptions& options;
  std::vector<BatchSource>& out;
  std::vector<std::string>& problems;
  std::set<std::string> entered;  // folder identities

  void Folder(const std::string& folder, const std::string& tree) {
    const std::string id = fs.Identity(folder);
    // The identity is recorded before the folder is listed, which is what ends a loop of links. A
    // folder without an identity is not tracked; it goes on to List, which can report why it
    // fails.
    if (!id.empty() && !entered.insert(id).second) return;
    std::vector<std::string> names;
    std::string why;
    if (!fs.List(folder, names, why)) {
      problems.push_back(folder + ": " + why);
      return;
    }
    // readdir returns names in no useful order. Sorting keeps list positions, and with them
    // sequence numbers and shards, the same for the same folder content.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return NameLess(a, b); });
    for (const std::string& name : names) {
      if (IsHiddenName(name)) continue;
      const std::string path = JoinPath(folder, name);
      switch (fs.KindOf(path)) {
        case BatchFileSystem::Kind::Folder:
          // The tree grows by one name per level: below the argument "in", files of "in/a/b" get
          // the tree "a/b", and files directly in "in" get an empty one.
          if (options.recursive) Folder(path, tree.empty() ? name : tree + "/" + name);
          break;
        case BatchFileSystem::Kind::File:
          // The extension is tested first, so only files without a known image extension are
          // opened to look at their content.
          if (ImageTypeFromPath(name) >= 0 || fs.LooksLikeImage(path)) out.push_back({path, tree, {}, 0});
          break;
        default:
          // Pipes, devices and dangling links are never images of a folder.
          break;
      }
    }
  }
};

}  // namespace

void ExpandInputs(const BatchFileSystem& fs, const std::vector<std::string>& args, const ExpandOptions& options,
                  std::vector<BatchSource>& out, std::vector<std::string>& problems, std::vector<std::string>* empty) {
  Walker walker{fs, options, out, problems, {}};
  // Excluded folders are marked as already entered, so the walk turns back at them by identity,
  // however their path is spelled. One that does not exist yet has no identity and needs no mark.
  for (const std::string& excluded : options.exclude)
    if (std::string id = fs.Identity(excluded); !id.empty()) walker.entered.insert(std::move(id));
  for (const std::string& arg : args) {
    if (fs.KindOf(arg) != BatchFileSystem::Kind::Folder) {
      out.push_back({arg, {}, {}, 0});
      continue;
    }
    // A folder given twice, or inside the output folder, adds nothing the second time.
    std::string folder = arg;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const size_t before = out.size();
    walker.Folder(folder, {});
    // The list is compared with its length before the walk, so a folder that had already been
    // entered is named here too.
    if (empty && out.size() == before) empty->push_back(arg);
  }
}

std::vector<std::string> SplitPathList(std::string_view text, bool nulSeparated) {
  std::vector<std::string> paths;
  std::string why;
  // With both limits at their maximum neither check can trip, which is why the results of Feed and
  // Finish and the text in why are not looked at.
  PathListSplitter split(nulSeparated, UINT64_MAX, SIZE_MAX);
  split.Feed(text, paths, why);
  split.Finish(paths, why);
  return paths;
}

namespace {
// What a kept path costs besides its bytes: the string and its place in the list.
constexpr uint64_t kPathBookkeeping = sizeof(std::string) + 16;
}  // namespace

// Ends the path collected in pending_, at a separator or at the end of the text. In line mode one
// closing CR is dropped, so "a.png\r" gives "a.png" and a line holding only CR counts as empty.
bool PathListSplitter::Take(std::vector<std::string>& out, std::string& why) {
  std::string_view entry = pending_;
  if (separator_ == '\n' && entry.ends_with('\r')) entry.remove_suffix(1);
  if (!entry.empty()) {
    // Charged before the path is appended, so the path that passes the bound is not kept. Feed has
    // already charged the same bytes as text.
    charged_ += entry.size() + kPathBookkeeping;
    if (charged_ > maxBytes_) {
      why = "the list of paths is larger than the memory limit";
      failed_ = true;
      return false;
    }
    out.emplace_back(entry);
  }
  // entry is a view into pending_, so it may be cleared only after the path has been copied out.
  pending_.clear();
  return true;
}

bool PathListSplitter::Feed(std::string_view piece, std::vector<std::string>& out, std::string& why) {
  if (failed_) return false;
  // The text itself counts too, so an endless run of separators (/dev/zero) ends as well.
  charged_ += piece.size();
  while (!piece.empty()) {
    const size_t end = piece.find(separator_);
    const std::string_view part = piece.substr(0, end);
    // A line's CR is not part of its path.
    if (pending_.size() + part.size() > maxPath_ + (separator_ == '\n' && maxPath_ < SIZE_MAX ? 1 : 0)) {
      why = "a path in the list is longer than " + std::to_string(maxPath_) + " bytes";
      failed_ = true;
      return false;
    }
    // The length was checked before this append, so pending_ stays bounded even when no separator
    // ever arrives. A path cut between two pieces is joined here.
    pending_.append(part);
    if (end == std::string_view::npos) break;
    if (!Take(out, why)) return false;
    piece.remove_prefix(end + 1);
  }
  // Take checks the bound only for non-empty entries; this check covers text made of separators or
  // an unfinished path.
  if (charged_ > maxBytes_) {
    why = "the list of paths is larger than the memory limit";
    failed_ = true;
    return false;
  }
  return true;
}

// A text that ends in a separator leaves pending_ empty, so no extra path is added.
bool PathListSplitter::Finish(std::vector<std::string>& out, std::string& why) {
  return !failed_ && Take(out, why);
}

// --- names ----------------------------------------------------------------------------

bool ParseOnExists(std::string_view word, OnExists& out) {
  // Matches against OnExistsWord, so parsing and printing share one set of words. For an unknown
  // word out is left as it was.
  for (OnExists rule : {OnExists::Overwrite, OnExists::Skip, OnExists::Rename})
    if (word == OnExistsWord(rule)) {
      out = rule;
      return true;
    }
  return false;
}

const char* OnExistsWord(OnExists rule) {
  switch (rule) {
    case OnExists::Overwrite: return "overwrite";
    case OnExists::Skip: return "skip";
    case OnExists::Rename: return "rename";
  }
  return "";
}

// A dot counts only after the first character of the file name. "out.d/photo" becomes
// "out.d/photo-1", since its dot belongs to the folder, and "out/.hidden" becomes "out/.hidden-1".
std::string NumberedName(const std::string& path, int n) {
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string::npos || dot <= nameStart) dot = path.size();
  return path.substr(0, dot) + "-" + std::to_string(n) + path.substr(dot);
}

namespace {

// The path with "." and ".." folded and repeated separators dropped, for comparing names
// that do not exist yet.
std::string Lexical(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

// The date, camera and output size of a source, as far as the pattern shows them.
TokenValues PhotoValues(const BatchFileSystem& fs, const std::string& path, PatternNeeds needs,
                        const std::function<void(uint32_t&, uint32_t&)>& outputSize) {
  TokenValues values;
  // Patterns that show neither photo facts nor a size return here without opening the file.
  if (!needs.photo && !needs.size) return values;
  BatchFileSystem::HeaderFacts facts;
  fs.ReadHeader(path, needs.photo, facts);
  if (needs.photo) FillPhotoTokens(facts.exif, path, values);
  // A size of zero means the header gave none; the width and height tokens then keep their default
  // values. Otherwise outputSize, when set, changes both numbers in place.
  if (needs.size && facts.width && facts.height) {
    if (outputSize) outputSize(facts.width, facts.height);
    values.width = facts.width;
    values.height = facts.height;
  }
  return values;
}

}  // namespace

void BatchOwnFiles::Add(const Key& key, const std::string& path, size_t position) {
  // emplace leaves an existing entry alone, so the first position wins. listed_ still gets an
  // entry for each new position, which lets NameAt answer for a file given twice although Find
  // returns the first.
  names_.emplace(key.name, position);
  if (!key.identity.empty()) identities_.emplace(key.identity, position);
  listed_.emplace(position, std::make_pair(path, key.name));
}

size_t BatchOwnFiles::Find(const Key& key) const {
  if (auto it = names_.find(key.name); it != names_.end()) return it->second;
  if (key.identity.empty()) return std::string::npos;
  const auto it = identities_.find(key.identity);
  if (it == identities_.end()) return std::string::npos;
  // Another name of a listed file, as long as the listed name still is that file.
  const auto at = listed_.find(it->second);
  return at != listed_.end() && fs_->Identity(at->second.first) == key.identity ? it->second : std::string::npos;
}

const std::string& BatchOwnFiles::NameAt(size_t position) const {
  static const std::string kNone;
  const auto it = listed_.find(position);
  return it == listed_.end() ? kNone : it->second.second;
}

std::vector<PlannedFile> PlanOutputs(const BatchFileSystem& fs, const std::vector<BatchSource>& sources,
                                     const PlanOptions& options) {
  BatchOwnFiles own(fs);
  // The whole list is registered before any output is named, so an output is also checked against
  // sources that come later in the list.
  for (size_t i = 0; i < sources.size(); ++i) own.Add(sources[i].path, i);
  auto sourceAt = [&](const std::string& path) { return own.Find(path); };

  std::vector<PlannedFile> plan(sources.size());
  std::map<std::string, size_t> used;  // output (lexical) -> the entry that has it
  const PatternNeeds needs =
      options.naming.mode == NamingMode::Pattern ? NeedsOf(options.naming.pattern) : PatternNeeds();
  for (size_t i = 0; i < sources.size(); ++i) {
    const BatchSource& src = sources[i];
    PlannedFile& p = plan[i];
    p.source = src.path;
    if (!src.output.empty()) {
      p.output = src.output;
      if (!IsInsideFolder(fs, OutputFolderPath(ProgramPathStyle(), options.naming.directory), p.output)) {
        p.status = PlanStatus::Outside;
        // Leaves before the name is entered in used, so an output that will not be written takes
        // no name from later files.
        continue;
      }
    } else {
      NamingRecord naming = options.naming;
      if (options.keepTree && !src.tree.empty()) {
        // The folder rules strip trailing blanks and add the separator; the tree goes
        // after the folder as the user gave it.
        std::string dir = naming.directory;
        while (!dir.empty() && (dir.back() == ' ' || dir.back() == '\t')) dir.pop_back();
        // For example, directory "out " and tree "a/b" give "out/a/b"; an empty directory gives
        // just "a/b".
        naming.directory = (dir.empty() || dir.back() == '/' ? dir : dir + "/") + src.tree;
      }
      const long long number = src.number > 0 ? src.number : (long long)(i) + 1;
      if (naming.mode == NamingMode::Pattern) {
        const TokenValues photo = PhotoValues(fs, src.path, needs, options.outputSize);
        p.output = MakeOutputPath(naming, src.path, number, &photo);
      } else {
        p.output = MakeOutputPath(naming, src.path, number);
      }
    }
    const size_t self = i;
    // A file converted onto itself is the user's choice; onto another file of the list, not.
    auto otherSource = [&](const std::string& path) {
      const size_t at = sourceAt(path);
      // Comparing names as well as positions covers a file listed twice. For "a.png" and
      // "./a.png", Find returns position 0 for both, but the resolved names are equal, so the
      // second entry is not taken for another file.
      return at != std::string::npos && at != self && own.NameAt(at) != own.NameAt(self) ? at : std::string::npos;
    };
    const auto earlier = used.find(Lexical(p.output));
    switch (options.onExists) {
      case OnExists::Overwrite:
        // The order of these tests matters: landing on a listed source outranks a clash between
        // outputs, and the disk is asked only when neither applies.
        if (const size_t at = otherSource(p.output); at != std::string::npos) {
          p.status = PlanStatus::Protected;
          p.other = sources[at].path;
        } else if (earlier != used.end()) {
          p.collision = plan[earlier->second].collision = true;
          p.other = plan[earlier->second].source;
          // Only an empty other is filled. If a, b and c share one output, a names b, b names a,
          // and c names b, because used has moved on to b by then.
          if (plan[earlier->second].other.empty()) plan[earlier->second].other = p.source;
        } else if (fs.KindOf(p.output) != BatchFileSystem::Kind::Missing) {
          p.replacesExisting = true;
        }
        break;
      case OnExists::Skip:
        if (const size_t at = otherSource(p.output); at != std::string::npos) {
          p.status = PlanStatus::Protected;
          p.other = sources[at].path;
        } else if (earlier != used.end()) {
          p.status = PlanStatus::Taken;
          p.other = plan[earlier->second].source;
        } else if (fs.KindOf(p.output) != BatchFileSystem::Kind::Missing) {
          p.status = PlanStatus::Exists;
        }
        break;
      case OnExists::Rename: {
        const std::string first = p.output;
        // A recorded output skips the loop entirely. Otherwise each try is numbered from the first
        // name, not the last: with photo.jpg and photo-1.jpg taken, the result is photo-2.jpg and
        // number 2. Unlike the other rules, a file's own source name counts as taken here.
        for (int n = 1; src.output.empty(); ++n) {
          const bool taken = used.count(Lexical(p.output)) || sourceAt(p.output) != std::string::npos ||
                             fs.KindOf(p.output) != BatchFileSystem::Kind::Missing;
          if (!taken) break;
          p.output = NumberedName(first, n);
          p.renamed = true;
          p.number = n;
        }
        p.unnumbered = first;
        break;
      }
    }
    // Only entries to be converted hold a name. Under Overwrite a later entry replaces the earlier
    // one here, so the map points at the file whose output stays.
    if (p.status == PlanStatus::Convert) used[Lexical(p.output)] = i;
  }
  return plan;
}

// --- shards ---------------------------------------------------------------------------

bool ParseShard(std::string_view text, int& k, int& n) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  auto number = [](std::string_view s, int& v) {
    // At most six digits keeps stoi within int, and signs and blanks are refused. k and n may
    // already have been written when the whole text is rejected.
    if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
    v = std::stoi(std::string(s));
    return true;
  };
  return number(text.substr(0, slash), k) && number(text.substr(slash + 1), n) && k >= 1 && n >= 1 && k <= n &&
         n <= 100000;
}

std::vector<size_t> ShardPositions(size_t count, int k, int n) {
  std::vector<size_t> positions;
  if (k < 1 || n < 1 || k > n) return positions;
  // For example, count 10 with shard 2 of 4 gives positions 1, 5 and 9. A shard number beyond the
  // count gets an empty list.
  for (size_t p = size_t(k - 1); p < count; p += size_t(n)) positions.push_back(p);
  return positions;
}

std::vector<size_t> ReplacedByOtherShards(const std::vector<PlannedFile>& plan, const std::vector<size_t>& mine) {
  // Filled in list order, so each output ends up with the last position that converts to it.
  std::map<std::string, size_t> last;
  for (size_t p = 0; p < plan.size(); ++p)
    if (plan[p].status == PlanStatus::Convert) last[Lexical(plan[p].output)] = p;
  std::vector<size_t> out(mine.size(), std::string::npos);
  for (size_t i = 0; i < mine.size(); ++i) {
    const PlannedFile& p = plan[mine[i]];
    if (p.status != PlanStatus::Convert) continue;
    // The lookup always finds an entry, because the loop above recorded each Convert output of the
    // same plan.
    const size_t writer = last[Lexical(p.output)];
    // The binary search needs mine in increasing order, as ShardPositions returns it. With two
    // shards and positions 0 and 3 sharing an output, shard 1 holds 0 but not 3, so its entry for
    // 0 becomes 3. A later writer within the same shard leaves npos.
    if (writer != mine[i] && !std::binary_search(mine.begin(), mine.end(), writer)) out[i] = writer;
  }
  return out;
}

}  // namespace conversion
