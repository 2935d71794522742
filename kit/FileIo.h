// Input files (read or mapped), whole-file reading and atomic writing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kit/ByteSink.h"
#include "kit/MemoryBudget.h"
#include "kit/Status.h"

namespace kit {

// The largest input file read for a decode whose pixel budget is maxPixelBytes (0: the
// kit default): four times the budget, as no image file the budget admits is larger than
// its pixels by more, and a multi-page file gets room for several pages.
uint64_t MaxFileBytes(uint64_t maxPixelBytes);

// The status of a file as its facts need it.
struct FileStatus {
  bool known = false;   // the file could be opened and its status read
  uint64_t size = 0;
  int64_t created = 0;  // seconds since 1970: the birth time where the file system keeps one, else the change time
  bool regular = false;
};

// Reads a whole regular file of at most maxBytes bytes. A file that is not regular (a FIFO,
// a device, a folder) is refused before anything is read from it, so it cannot block;
// a larger file is refused with TooLarge. Other failures are IoError, with a short text.
// status (when given) receives the file's status, also when the file is then refused;
// its `known` is false when the file could not be opened or its status not read.
Status ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, uint64_t maxBytes,
                     FileStatus* status = nullptr);

// How an input file is about to be read: a decode goes through it from the front, a header
// probe looks at a few places of it. Only the mapping's hints to the system differ.
enum class InputUse { Decode, Header };

// A whole input file as read-only bytes, without holding a copy of a large one: a file of
// at most kReadLimit bytes is read into memory charged to the memory budget, a larger one
// is mapped (private, read-only), so only the pages a decoder touches are ever read and
// the system may drop them again at will. The checks are ReadWholeFile's, with its
// messages: only a regular file of at most maxBytes bytes is opened, and a FIFO or device
// is refused before anything is read from it.
//
// A mapped file that another process truncates while it is read does not end the process:
// a page past the new end reads as zeros and the file counts as changed(), and whatever
// was decoded from it is then to be failed with Verify(). The bytes stay valid until the
// file is closed or destroyed, so a reader over them must go first.
class InputFile {
 public:
  // The largest file that is read into memory rather than mapped.
  static constexpr uint64_t kReadLimit = uint64_t(4) << 20;

  InputFile() = default;
  ~InputFile() { Close(); }
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens path (closing what was open first). status as with ReadWholeFile. A read file's
  // memory is charged to the calling thread's budget job; a charge that fails fails the
  // open with the budget's status.
  Status Open(const std::string& path, uint64_t maxBytes, FileStatus* status = nullptr,
              InputUse use = InputUse::Decode);
  void Close();

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  bool mapped() const { return mapLength_ != 0; }
  // The mapped file lost pages while open: it was truncated by someone else.
  bool changed() const;
  // result, unless the file changed while it was read: then IoError "The file changed
  // while it was read" whatever result was, as nothing decoded from it can be trusted,
  // not even a failure.
  Status Verify(Status result = Status::Ok()) const;

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::vector<uint8_t> buffer_;  // a read file
  BudgetCharge charge_;          // what buffer_ holds of the budget
  size_t mapLength_ = 0;         // a mapped file: the length of its mapping
  int slot_ = -1;                // the mapping's entry in the table the SIGBUS handler reads
};

// A decoder that reads data (the bytes of an InputFile, or a part of them) from the front
// is done with its first `consumed` bytes: where data lies in a mapped file, the pages
// wholly inside that part are given back to the system, in steps of some MiB, so that a
// decode streaming through a large file holds only what it has not read yet. The bytes
// stay readable (read from the file again). Elsewhere it does nothing. Cheap enough to be
// called once a band of rows; used by one reader of the file at a time.
void ReleaseConsumed(std::span<const uint8_t> data, size_t consumed);

// Gives back every page of the mapped file that data lies in (nothing where data is not in
// one): for a reader that walked the file's headers and decodes later. The bytes stay
// readable.
void GiveBackPages(std::span<const uint8_t> data);

// Whether WriteFileAtomic may replace an entry that already has the name.
enum class Replace {
  Allowed,  // a regular file or a symbolic link under the name is replaced
  Never,    // any entry under the name (file, dangling link, folder ...) fails the write
};

// Writes data to an anonymous file in the destination's folder (O_TMPFILE) and gives it
// its name only when complete; where the file system has no anonymous files, to a
// temporary file named by TemporaryFileName() in that folder, which then takes the name.
//
// The destination is looked at first without following a link. With Replace::Allowed a
// regular file there is replaced, keeping its mode, and a symbolic link is replaced
// itself by the new file (the file it names is not touched; the new file takes that
// file's mode); an existing entry is flushed to the new contents before it is replaced.
// Any other entry (a folder, FIFO, device, socket) is never replaced: IoError "Not a
// regular file", and the entry stays as it was. With Replace::Never any entry under the
// name fails the write with StatusCode::Exists "File exists", also one that appears
// while the data is written: the last step, which gives the file its name, fails
// atomically when the name is taken (a hard link, else a rename that does not replace,
// else an exclusively created empty file that the rename then takes).
//
// On any failure no temporary file is left, the destination is left as it was, and the
// status says why (IoError with a short text, or Exists). A new file gets the permissions
// the process's umask allows, as any file the program creates. No process-wide state is
// touched, so saves may run on several threads at once.
Status WriteFileAtomic(const std::string& path, std::span<const uint8_t> data, Replace replace = Replace::Allowed);

// The same with the contents made by produce, which writes them into the sink it is given
// (the new file, through a small buffer): the file is never held in memory. A failure of
// produce or of a write fails the whole write as any other failure does, and its status is
// the one returned. The destination is looked at before produce runs and again when the
// file takes its name.
using FileProducer = std::function<Status(ByteSink& out)>;
Status WriteFileAtomic(const std::string& path, const FileProducer& produce, Replace replace = Replace::Allowed);

namespace detail {
enum class NameClaim;
}

// A file being written in a folder that takes a name only when complete: the two halves
// of WriteFileAtomic, for a writer that learns the name (or whether it is free) only after
// the contents are made. Open starts an anonymous file in the folder (a temporary name of
// TemporaryFileName() where the file system has none); Commit gives it a name by exactly
// WriteFileAtomic's rules, looking at the destination then. A Commit that fails with
// Exists leaves the file ready for another name; a file never committed is removed with
// its temporary name when the object goes or Discard is called. A name in another folder
// than the one opened in gets a copy of the contents, written as WriteFileAtomic writes.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile() { Discard(); }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Starts the file in the folder of path (the name it is meant to get). anonymous false
  // takes the named way at once (tests).
  Status Open(const std::string& path, bool anonymous = true);
  bool IsOpen() const { return fd_ >= 0 || !tmp_.empty(); }
  // Where the contents go; valid while the file is open.
  ByteSink& Sink() { return *sink_; }
  // Bytes written so far.
  uint64_t Size() const { return sink_ ? sink_->Tell() : 0; }
  Status Commit(const std::string& path, Replace replace);
  Status Commit(const std::string& path, Replace replace, detail::NameClaim claim);
  void Discard();

 private:
  Status CopyTo(const std::string& path, Replace replace, detail::NameClaim claim);
  std::string dir_;
  int fd_ = -1;
  std::string tmp_;  // the named way's temporary file
  std::unique_ptr<FileSink> sink_;
};

// Writes data to path as a shell's "> path" does, for reports and other streams a user
// may direct anywhere:
// - path (links followed) is a FIFO or a character or block device: it is opened for
//   writing (a FIFO waits for a reader, as the shell does) and the bytes written to it as
//   a stream; the node stays what it is. A reader that goes away fails the write
//   ("Broken pipe") instead of ending the process with SIGPIPE.
// - path begins with "/dev/" or "/proc/" and names a regular file (/dev/stdout when the
//   standard output goes to a file): the bytes are appended through that name, so what the
//   process already wrote there stays and the file is not swapped for another.
// - otherwise (a regular file, or no file yet) the chain of symbolic links of the last
//   name is followed (at most 40 links) and the name it ends in, which may not exist yet,
//   is written with WriteFileAtomic; the links stay links.
// A socket or a folder is refused. Every failure is IoError with a short text saying why
// ("Can't open file: No such file or directory", "Too many levels of symbolic links" ...).
Status WriteFileLikeRedirection(const std::string& path, std::span<const uint8_t> data);

// A fresh name (without folder) for a temporary file of this process, as WriteFileAtomic's
// named way makes them: ".tarnwell-<key>-<pid>-<start>-<6 random letters or digits>".
// <key> is 16 lowercase hex digits hashing this machine's id, the boot and the process's
// PID namespace; <pid> is getpid() and <start> the process's start time in clock ticks
// after boot. Together they name the process beyond doubt, so RemoveStaleTemporaries can
// tell a leftover of a killed run from a file being written. At most 70 bytes long.
std::string TemporaryFileName();

// Removes, from dir, the temporary files WriteFileAtomic's named way left when its process
// was killed. An entry is removed only when all of these hold:
// - its name is exactly of TemporaryFileName()'s form, and its key is this process's own
//   (same machine, same boot, same PID namespace: a maker elsewhere can never be proven
//   gone, so its files stay);
// - it is a regular file (a link is not followed) owned by the effective user;
// - it is not this process's own, and its maker is gone: no process has its pid, or the
//   process with that pid started at another time (a pid used again). Start times are
//   read from /proc only when /proc shows this process's PID namespace; otherwise a live
//   pid keeps the file.
// Names of other forms (such as an older ".tarnwell-<pid>-XXXXXX") are never removed.
// Nothing is removed when this process's own key or start time cannot be read. Returns
// how many were removed.
int RemoveStaleTemporaries(const std::string& dir);

namespace detail {

// How WriteFileAtomic's named way gives the new file a name it must not replace; each
// step falls to the next where the file system does not support it.
enum class NameClaim : int {
  HardLink,         // link(temporary, name), then the temporary name goes
  RenameNoReplace,  // renameat2(RENAME_NOREPLACE)
  Exclusive,        // an empty file created with O_EXCL, then renamed over
};

// WriteFileAtomic by its named way, without trying O_TMPFILE first, and with Replace::Never
// starting at the given claim. For tests: the way and the steps the file systems under
// test would not otherwise take.
Status WriteFileAtomicNamed(const std::string& path, std::span<const uint8_t> data, Replace replace,
                            NameClaim claim = NameClaim::HardLink);

}  // namespace detail

}  // namespace kit
