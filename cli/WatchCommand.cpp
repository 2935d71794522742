// watch: a folder whose pictures are converted as they arrive. The images already there
// go first (unless --new-only), then each one that appears once it is complete: closed
// after writing (inotify's IN_CLOSE_WRITE) or moved in whole (IN_MOVED_TO), so a file
// still being written is never read. One open run of the engine takes them all, with the
// run's naming and collision rules; SIGINT or SIGTERM ends it after the files in hand.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "conversion/Batch.h"
#include "conversion/BatchPlan.h"
#include "conversion/BatchReport.h"
#include "conversion/Presets.h"
#include "formats/FolderListing.h"
#include "formats/ImageFormats.h"
#include "profile/QSettingsProfile.h"

namespace cli {

namespace {

// Each file's result as it is printed, and as a line appended to the report when one is
// asked (the report is opened for each line, so it may be read, moved or rotated meanwhile).
class WatchObserver : public ConsoleObserver {
 public:
  WatchObserver(bool progress, bool quiet, std::string report)
      : ConsoleObserver(progress, quiet), report_(std::move(report)) {}
  void FileDone(conversion::RunId id, const conversion::FileResult& r) override {
    ConsoleObserver::FileDone(id, r);
    if (report_.empty()) return;
    const std::string line = conversion::ReportEntryJson(conversion::ReportEntryOf(r)) + "\n";
    const int fd = ::open(report_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < line.size();) {
      const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += size_t(n);
    }
    if (fd >= 0) ::close(fd);
    if (!ok && !warned_) {
      std::fprintf(stderr, "tarnwell-cli: cannot append to the report %s: %s\n", ListedName(report_).c_str(),
                   std::strerror(errno));
      warned_ = true;
    }
  }

 private:
  std::string report_;
  bool warned_ = false;
};

// The same folder: device and inode.
bool SameFolder(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The inotify watches of the folder (and, with recursive, its sub-folders), never the
// output folder's tree.
class FolderWatch {
 public:
  FolderWatch(bool recursive, std::optional<struct stat> output) : recursive_(recursive), output_(output) {}
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Open() {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return fd_ >= 0;
  }
  int fd() const { return fd_; }

  // Watches the folder, and with recursive every folder under it; false when the folder
  // itself cannot be watched.
  bool Add(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (output_ && SameFolder(st, *output_)) return true;
    // Each folder once: a link back up is not followed again.
    if (!watched_.insert({st.st_dev, st.st_ino}).second) return true;
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR);
    if (wd < 0) return false;
    folders_[wd] = folder;
    if (!recursive_) return true;
    conversion::PosixBatchFileSystem fs;
    std::vector<std::string> names;
    std::string why;
    if (!fs.List(folder, names, why)) return true;
    for (const std::string& name : names)
      if (!IsHiddenName(name) && fs.KindOf(JoinPath(folder, name)) == conversion::BatchFileSystem::Kind::Folder)
        Add(JoinPath(folder, name));
    return true;
  }

  // The events read so far: complete files, folders made (their files will come as events
  // of their own) and folders moved in whole (with recursive).
  void Read(std::vector<std::string>& files, std::vector<std::string>& made, std::vector<std::string>& moved) {
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += ssize_t(sizeof(struct inotify_event) + e->len);
        const auto folder = folders_.find(e->wd);
        if (folder == folders_.end() || e->len == 0) continue;
        const std::string name = e->name;
        if (IsHiddenName(name)) continue;  // temporary files of writers, ours among them
        const std::string path = JoinPath(folder->second, name);
        if (e->mask & IN_ISDIR) {
          if (recursive_ && (e->mask & IN_CREATE)) made.push_back(path);
          if (recursive_ && (e->mask & IN_MOVED_TO)) moved.push_back(path);
        } else if (e->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
          files.push_back(path);
        }
      }
    }
  }

 private:
  bool recursive_;
  std::optional<struct stat> output_;
  int fd_ = -1;
  std::map<int, std::string> folders_;
  std::set<std::pair<dev_t, ino_t>> watched_;
};

// A complete file that appeared: a regular file the kit would take from a folder.
bool IsPicture(const std::string& path) {
  conversion::PosixBatchFileSystem fs;
  if (fs.KindOf(path) != conversion::BatchFileSystem::Kind::File) return false;
  const size_t slash = path.find_last_of('/');
  return ImageTypeFromPath(slash == std::string::npos ? path : path.substr(slash + 1)) >= 0 || fs.LooksLikeImage(path);
}

}  // namespace

int RunWatch(const Options& o) {
  if (o.files.size() != 1) return Usage("watch takes one folder", o.command);
  const std::string dir = o.files[0];
  struct stat watched {};
  if (::stat(dir.c_str(), &watched) != 0 || !S_ISDIR(watched.st_mode))
    return Usage(ListedName(dir) + " is not a folder", o.command);

  if (o.presets.size() > 1) return Usage("watch takes one --preset", o.command);
  Options options = o;
  std::optional<Preset> preset;
  if (!o.preset.empty()) {
    QSettingsProfile profile;
    Preset p;
    if (!LoadPreset(profile, o.preset, p))
      return Usage("no preset named '" + o.preset + "' (tarnwell-cli presets lists them)", o.command);
    conversion::MergePreset(p, !o.format.empty(), options.choices);
    preset = p;
  }
  conversion::BatchOptions batch;
  batch.recursive = options.choices.recursive;
  if (const std::string problem = ConvertSettings(options, batch.settings, preset ? &*preset : nullptr); !problem.empty())
    return Usage(problem, o.command);
  const ConversionSettings& settings = batch.settings;
  const std::string folder = options.outDir.empty() ? settings.directory : conversion::FromWorkingFolder(settings.directory);
  if (!UsableOutputFolder(folder, settings.directory)) return 2;
  struct stat output {};
  const bool haveOutput = ::stat(folder.c_str(), &output) == 0;
  // Outputs written into the watched folder would be converted again, for ever.
  if (haveOutput && SameFolder(output, watched))
    return Usage("watch needs an output folder other than the folder it watches", o.command);

  conversion::RunSettings rs = EngineSettings(options, settings);
  const conversion::OnExists onExists = options.choices.onExists.value_or(conversion::OnExists::Overwrite);
  if (onExists == conversion::OnExists::Skip) rs.whenTaken = conversion::WhenTaken::Skip;
  if (onExists == conversion::OnExists::Rename) rs.whenTaken = conversion::WhenTaken::Rename;
  rs.outputsNeverListed = true;

  // The watch starts before the folder is listed, so that no file is missed between.
  FolderWatch watch(batch.recursive, haveOutput ? std::optional<struct stat>(output) : std::nullopt);
  if (!watch.Open() || !watch.Add(dir)) {
    std::fprintf(stderr, "tarnwell-cli: cannot watch %s: %s\n", ListedName(dir).c_str(), std::strerror(errno));
    return 1;
  }
  CatchInterrupts();
  WatchObserver observer(options.progress, options.quiet, options.report);
  conversion::ConversionEngine engine;
  const conversion::RunId id = engine.StartOpenRun(rs, &observer);
  if (id == 0) {
    std::fprintf(stderr, "tarnwell-cli: the run could not start\n");
    return 1;
  }
  // A folder's pictures as a folder argument gives them (an empty one is no problem here).
  auto addFolder = [&](const std::string& path) {
    std::vector<std::string> paths;
    ExpandArguments(batch, {path}, paths, true);
    engine.AddToList(id, paths);
  };
  if (!options.newOnly) addFolder(dir);
  if (!options.quiet) std::fprintf(stderr, "watching %s (Ctrl-C ends)\n", ListedName(dir).c_str());
  while (!Interrupted()) {
    struct pollfd p {watch.fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    std::vector<std::string> files, made, moved;
    watch.Read(files, made, moved);
    std::vector<std::string> pictures;
    for (const std::string& f : files)
      if (IsPicture(f)) pictures.push_back(f);
    if (!pictures.empty()) engine.AddToList(id, pictures);
    // A folder that appears is watched; one moved in whole brings complete files, taken
    // as a folder argument's.
    for (const std::string& f : made) watch.Add(f);
    for (const std::string& f : moved) {
      watch.Add(f);
      addFolder(f);
    }
  }
  engine.EndList(id);
  observer.WaitForEnd(engine, false);
  return 0;
}

}  // namespace cli
