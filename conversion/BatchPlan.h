// Batch plans: what a batch converts and where each file goes, decided before anything is
// read or written, so that a dry run, a run, a retry and every shard of a run spread over
// machines agree on every name.
//
//  1. ExpandInputs turns the arguments (files and folders) into the list of sources, each
//     with the sub-folder it sits in under the folder argument it came from.
//  2. PlanOutputs names each source's output (the naming rules of OutputNaming.h, in the
//     mirrored sub-folder with keepTree) and settles taken names by the OnExists rule in
//     list order. The plan depends only on the list, the options and the files present
//     when it is made, never on how many jobs or machines run it.
//  3. ShardPositions picks the positions one of N processes converts.
//
// Plain logic: the file system is reached through BatchFileSystem, so the rules are tested
// against a fake one. Functions keep no state and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "formats/OutputNaming.h"

namespace conversion {

// The file-system questions a plan and the batch service (Batch.h) ask, and the few
// things the service does there: make a folder, try a file in it, read a report.
class BatchFileSystem {
 public:
  virtual ~BatchFileSystem() = default;
  enum class Kind { Missing, File, Folder, Other };
  // What the path names, links followed.
  virtual Kind KindOf(const std::string& path) const = 0;
  // The entries of a folder (names only, "." and ".." left out); false when it cannot be
  // read, with why set.
  virtual bool List(const std::string& folder, std::vector<std::string>& names, std::string& why) const = 0;
  // Whether the file's content is an image the kit recognises (its first bytes); false
  // for a file that cannot be read.
  virtual bool LooksLikeImage(const std::string& path) const = 0;
  // A key that is equal for two paths of one file or folder (device and inode), empty
  // when the path does not exist.
  virtual std::string Identity(const std::string& path) const = 0;
  // The path made absolute (against the working directory), with ".", ".." and symbolic
  // links resolved as far as it exists and the rest folded by its text. The default folds
  // the text alone, for file systems without links.
  virtual std::string Resolved(const std::string& path) const;
  // Makes the folder and its missing parents by the output-folder rules (EnsureDirectory
  // of OutputFolders.h); true when it is a folder afterwards.
  virtual bool MakeFolder(const std::string& folder) = 0;
  // Why no file can be created in the folder ("" when one can): a file is made there and
  // removed at once.
  virtual std::string RefusesFiles(const std::string& folder) const = 0;
  // The whole content of a file of at most maxBytes; false with why set otherwise.
  virtual bool ReadFile(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>& bytes,
                        std::string& why) const = 0;
  // What a name pattern shows of a picture, from its header: its size, upright, and with
  // exif its EXIF block. False when it is no picture the kit opens; the default has none.
  struct HeaderFacts {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> exif;
  };
  virtual bool ReadHeader(const std::string& path, bool exif, HeaderFacts& facts) const;
};

// The real file system: stat, opendir, mkdir and the kit's signatures.
class PosixBatchFileSystem final : public BatchFileSystem {
 public:
  Kind KindOf(const std::string& path) const override;
  bool List(const std::string& folder, std::vector<std::string>& names, std::string& why) const override;
  bool LooksLikeImage(const std::string& path) const override;
  std::string Identity(const std::string& path) const override;
  std::string Resolved(const std::string& path) const override;
  bool MakeFolder(const std::string& folder) override;
  std::string RefusesFiles(const std::string& folder) const override;
  bool ReadFile(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>& bytes,
                std::string& why) const override;
  // The kit's one open (kit/Probe.h) over an InputFile read for its header.
  bool ReadHeader(const std::string& path, bool exif, HeaderFacts& facts) const override;
};

// Whether path lies strictly inside folder (in it or in a sub-folder of it), both taken as
// fs.Resolved gives them: "..", absolute paths and symbolic links to folders elsewhere are
// followed to where they lead.
bool IsInsideFolder(const BatchFileSystem& fs, const std::string& folder, const std::string& path);

// The batch's own files: the one rule by which an output is known to land on a file of
// the list, used by the plan before the run and by the engine at each write. A path is a
// file of the list when it names one (once resolved: "./a.png" and "a.png" are one name)
// or is another name of the same file on disk (a hard link) while that file still is the
// listed one (a listed file replaced since keeps its name but not its identity). Not
// thread-safe: a caller that shares one guards it, and may read a path's key first,
// outside its lock (KeyOf asks the file system; Add and Find with a key ask it only to
// confirm an identity match).
class BatchOwnFiles {
 public:
  explicit BatchOwnFiles(const BatchFileSystem& fs) : fs_(&fs) {}
  struct Key {
    std::string name;      // Resolved
    std::string identity;  // Identity; empty for a path that does not exist
  };
  Key KeyOf(const std::string& path) const { return {fs_->Resolved(path), fs_->Identity(path)}; }
  // Lists the file at position; a name or identity listed before keeps its first position.
  void Add(const std::string& path, size_t position) { Add(KeyOf(path), path, position); }
  void Add(const Key& key, const std::string& path, size_t position);
  // The position of the listed file the key names, or npos.
  size_t Find(const Key& key) const;
  size_t Find(const std::string& path) const { return Find(KeyOf(path)); }
  // The resolved name of the file listed at position (empty when none is).
  const std::string& NameAt(size_t position) const;

 private:
  const BatchFileSystem* fs_;
  std::map<std::string, size_t> names_, identities_;
  std::map<size_t, std::pair<std::string, std::string>> listed_;  // position -> path, name
};

struct BatchSource {
  std::string path;
  // The sub-folder (relative, "/"-separated, empty at the top) of the folder argument the
  // file was found in; empty for files given by name.
  std::string tree;
  // A retry's recorded output: the name this file was given before, kept so a retry
  // names it as the first run did. Empty: named by the naming rules.
  std::string output;
  // The sequence number of its name; 0: its position in the list plus one. A retry keeps
  // the numbers of the first run's list.
  long long number = 0;
};

struct ExpandOptions {
  bool recursive = false;
  // Folders never entered (the output folder, so a second run does not pick up the
  // first one's outputs).
  std::vector<std::string> exclude;
};

// Appends the sources of the arguments in their order. A file (or anything not a folder,
// missing paths included, so that the run reports them) is taken as given. A folder adds
// its files whose content the kit recognises, and those whose extension names an image
// type (a damaged or unreadable image is reported by the run rather than silently
// passed over), in the browser's name order; with recursive its sub-folders follow the
// same rule in place, each folder entered once (a link back up is not followed again).
// Hidden names (starting with ".") are left out. A folder that cannot be read is named in
// problems ("FOLDER: why") and the rest goes on. Folder arguments that add no file are
// named in empty (when given), so a front end can say so.
void ExpandInputs(const BatchFileSystem& fs, const std::vector<std::string>& args, const ExpandOptions& options,
                  std::vector<BatchSource>& out, std::vector<std::string>& problems,
                  std::vector<std::string>* empty = nullptr);

// The paths of a list text: one a line (LF or CR LF), or separated by NULs with nulSeparated
// (find -print0). Empty entries are dropped; nothing else is trimmed, since blanks can be
// part of a name.
std::vector<std::string> SplitPathList(std::string_view text, bool nulSeparated);

// The longest path a list may hold, in bytes (PATH_MAX less its terminating NUL): no
// system call takes a longer one.
inline constexpr size_t kMaxListedPath = 4095;

// The same split for a text that arrives in pieces (standard input, a pipe that never
// ends), within a memory bound: every path kept is charged its bytes and the bookkeeping
// of a string, and the whole text its bytes, against maxBytes. Feed and Finish return false
// with why set once a path is longer than maxPath or the bound is passed; the
// splitter then takes nothing more.
class PathListSplitter {
 public:
  PathListSplitter(bool nulSeparated, uint64_t maxBytes, size_t maxPath = kMaxListedPath)
      : separator_(nulSeparated ? '\0' : '\n'), maxBytes_(maxBytes), maxPath_(maxPath) {}
  // Takes the next piece and appends the paths it completes to out.
  bool Feed(std::string_view piece, std::vector<std::string>& out, std::string& why);
  // The end of the text: the last path, when no separator ends it.
  bool Finish(std::vector<std::string>& out, std::string& why);

 private:
  bool Take(std::vector<std::string>& out, std::string& why);
  char separator_;
  uint64_t maxBytes_;
  size_t maxPath_;
  uint64_t charged_ = 0;
  std::string pending_;
  bool failed_ = false;
};

// What happens when an output's name is already taken, by a file on disk or by an
// earlier file of the list.
enum class OnExists { Overwrite, Skip, Rename };
// "overwrite", "skip", "rename"; false for any other word.
bool ParseOnExists(std::string_view word, OnExists& out);
const char* OnExistsWord(OnExists rule);

enum class PlanStatus {
  Convert,    // to be converted into output
  Exists,     // Skip: the output is there already (it is kept)
  Taken,      // Skip: an earlier file of the list has the name
  Protected,  // the output would land on another file of the list, which is kept
  Outside,    // a recorded output (a retry's) that lies outside the output folder: not converted
};

struct PlannedFile {
  std::string source;
  std::string output;
  PlanStatus status = PlanStatus::Convert;
  // Overwrite: another file of the list has the same output; the later one's output
  // stays. Rename: the name the naming rules gave was taken and output is the renamed one.
  bool collision = false;
  bool renamed = false;
  std::string other;  // Taken, Protected, collision: the other file's source
  // Rename: the name before numbering and the number the plan gave it (0: none), so that
  // a name taken while the run goes on gives way to the next number.
  std::string unnumbered;
  int number = 0;
  // Overwrite: a file that was there before the batch (not one this batch writes) holds
  // the output's name and is replaced; the first of a collision's files carries it.
  bool replacesExisting = false;
};

struct PlanOptions {
  NamingRecord naming;    // directory: the output folder
  bool keepTree = false;  // mirror each source's tree under the output folder
  OnExists onExists = OnExists::Overwrite;
  // Pattern naming: the output's size for a picture of this size (the run's resize plan);
  // unset, the picture's own.
  std::function<void(uint32_t& width, uint32_t& height)> outputSize;
};

// The plan of a list: one entry per source, in list order. Sequence numbers are list
// positions (1 for the first), so a part of the list is named as in the whole. Rename
// adds "-1", "-2" ... before the extension until the name is free on disk, unused by an
// earlier entry and not a file of the list; a recorded output (a retry's) is final, since
// other parts of the batch may have written theirs meanwhile, but only inside the output
// folder (naming.directory): a recorded output elsewhere is Outside, whatever a report
// says. With Overwrite and Skip an output that is
// another file of the list is Protected; a file converted onto itself is allowed.
// Pattern naming reads each file's header (fs.ReadHeader) only when the pattern shows its
// date, camera or size (NeedsOf); the date falls back to the modification time.
std::vector<PlannedFile> PlanOutputs(const BatchFileSystem& fs, const std::vector<BatchSource>& sources,
                                     const PlanOptions& options);

// The name with "-n" before its extension (the text from the last dot of the file name):
// out/photo.jpg -> out/photo-2.jpg; a name without an extension gets it at the end.
std::string NumberedName(const std::string& path, int n);

// "K/N" with 1 <= K <= N <= 100000; false otherwise.
bool ParseShard(std::string_view text, int& k, int& n);

// The positions shard k of n converts out of count: every n-th, starting at k - 1, so
// that files of one folder (often alike in size) spread over the shards. The n shards
// cover 0 .. count-1 exactly once.
std::vector<size_t> ShardPositions(size_t count, int k, int n);

// For each position of a shard (`mine`, increasing): the position of the last file of
// the whole list planned to the same output when that file belongs to another shard, else
// npos. That file's output is the one a single run leaves, so the shard need not write
// this one (it would be replaced, or would replace it if the shards finish out of order).
std::vector<size_t> ReplacedByOtherShards(const std::vector<PlannedFile>& plan, const std::vector<size_t>& mine);

}  // namespace conversion
