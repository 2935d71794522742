#include "browser/ConversionListController.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QMessageBox>
#include <QProgressBar>
#include <QThreadPool>
#include <atomic>

#include "controls/FsPath.h"
#include "controls/ImageFileDialog.h"
#include "controls/QueuedTarget.h"
#include "conversion/BatchPlan.h"
#include "formats/ImageFormats.h"

namespace {

// The real file system for a folder's listing, which answers nothing more once the
// listing is stopped: ExpandInputs then runs out at its next question.
class StoppableFileSystem final : public conversion::BatchFileSystem {
 public:
  explicit StoppableFileSystem(const std::atomic<bool>& stop) : stop_(stop) {}
  Kind KindOf(const std::string& path) const override { return stop_ ? Kind::Missing : real_.KindOf(path); }
  bool List(const std::string& folder, std::vector<std::string>& names, std::string& why) const override {
    if (stop_) {
      why = "stopped";
      return false;
    }
    return real_.List(folder, names, why);
  }
  bool LooksLikeImage(const std::string& path) const override { return !stop_ && real_.LooksLikeImage(path); }
  std::string Identity(const std::string& path) const override { return real_.Identity(path); }
  std::string Resolved(const std::string& path) const override { return real_.Resolved(path); }
  bool MakeFolder(const std::string&) override { return false; }
  std::string RefusesFiles(const std::string&) const override { return "listing only"; }
  bool ReadFile(const std::string&, uint64_t, std::vector<uint8_t>&, std::string& why) const override {
    why = "listing only";
    return false;
  }

 private:
  const std::atomic<bool>& stop_;
  conversion::PosixBatchFileSystem real_;
};

// A folder as its rows' root: without the trailing "/" a drop's URL may carry.
std::string RootName(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// What an add of these paths reads, with the folder each came from: a folder's files as
// the command line lists a folder argument, a regular file as it is; anything else
// nothing.
void ListForAdd(const std::vector<std::string>& given, bool subfolders, const std::atomic<bool>& stop,
                std::vector<std::string>& paths, std::vector<std::string>& roots) {
  StoppableFileSystem fs(stop);
  conversion::ExpandOptions options;
  options.recursive = subfolders;
  for (const std::string& path : given) {
    if (stop) return;
    switch (fs.KindOf(path)) {
      case conversion::BatchFileSystem::Kind::File:
        paths.push_back(path);
        roots.emplace_back();
        break;
      case conversion::BatchFileSystem::Kind::Folder: {
        const std::string root = RootName(path);
        std::vector<conversion::BatchSource> sources;
        std::vector<std::string> problems;
        conversion::ExpandInputs(fs, {root}, options, sources, problems);
        for (conversion::BatchSource& source : sources) {
          paths.push_back(std::move(source.path));
          roots.push_back(root);
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

std::optional<FolderChoice> ChooseFolderToAdd(QWidget* parent, const std::string& start, bool subfolders) {
  QFileDialog dialog(parent, CConversionListController::tr("Add Folder"));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  // The box below the dialog's own rows needs the dialog drawn here.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  if (!start.empty()) dialog.setDirectory(FromFsPath(start));
  auto* box = new QCheckBox(CConversionListController::tr("With &sub-folders"), &dialog);
  box->setObjectName(QStringLiteral("subfolders"));
  box->setChecked(subfolders);
  if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) grid->addWidget(box, grid->rowCount(), 0, 1, -1);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return FolderChoice{ToFsPath(dialog.selectedFiles().first()), box->isChecked()};
}

// A folder's listing on a pool thread. The controller drops its share when it stops the
// listing or goes away; the thread keeps its own until it ends.
struct CConversionListController::Listing {
  explicit Listing(QObject* target) : queue(target) {}
  QueuedTarget queue;
  std::atomic<bool> stop{false};
};

// Hands the loader's reports to the controller as queued calls. The loader may outlive
// the controller (a worker still in its file when the window closes): Detach makes sure
// no call is queued for a controller that is going away, and Qt drops the calls queued
// before.
class CConversionListController::Relay : public conversion::AddObserver {
 public:
  Relay(CConversionListController* target, uint64_t generation)
      : queue_(target), target_(target), generation_(generation) {}

  void Detach() { queue_.Detach(); }

  void FileDone(const std::string& path, std::optional<conversion::ConversionRow> row) override {
    queue_.Post([t = target_, g = generation_, path, row = std::move(row)] { t->OnFileDone(g, path, row); });
  }

  void Finished(bool) override {
    queue_.Post([t = target_, g = generation_] { t->OnFinished(g); });
  }

 private:
  QueuedTarget queue_;
  CConversionListController* const target_;
  const uint64_t generation_;
};

CConversionListController::CConversionListController(const ConversionListControls& controls, QObject* parent)
    : QObject(parent), controls_(controls) {
  message_ = [list = controls_.list](const QString& text) {
    QMessageBox::information(list->window(), QGuiApplication::applicationDisplayName(), text);
  };
  controls_.list->setModel(&model_);
  controls_.list->setColumnWidth(CConversionListModel::kFileName, 500);
  controls_.list->setColumnWidth(CConversionListModel::kFrames, 58);
  connect(controls_.list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &CConversionListController::UpdateSelectionButtons);
  connect(controls_.list, &CConversionListView::pathsDropped, this, &CConversionListController::AddDropped);

  connect(controls_.addImages, &QAbstractButton::clicked, this, &CConversionListController::AddImages);
  if (controls_.addFolder)
    connect(controls_.addFolder, &QAbstractButton::clicked, this, &CConversionListController::AddFolder);
  chooseFolder_ = [list = controls_.list](const std::string& start, bool subfolders) {
    return ChooseFolderToAdd(list->window(), start, subfolders);
  };
  connect(controls_.remove, &QAbstractButton::clicked, this, &CConversionListController::Remove);
  connect(controls_.convert, &QAbstractButton::clicked, this, &CConversionListController::Convert);
  connect(controls_.watermark, &QAbstractButton::clicked, this, &CConversionListController::Watermark);
  connect(controls_.extract, &QAbstractButton::clicked, this, &CConversionListController::Extract);

  // Nothing to remove, convert, watermark or extract yet.
  for (QAbstractButton* b : {controls_.remove, controls_.extract, controls_.convert, controls_.watermark})
    b->setEnabled(false);
}

CConversionListController::~CConversionListController() {
  if (listing_) {
    listing_->stop = true;
    listing_->queue.Detach();
  }
  if (relay_) relay_->Detach();
  // The loader's destructor stops it and leaves a worker still in its file to finish
  // on its own.
  loader_.reset();
}

void CConversionListController::Add(const std::vector<std::string>& paths) {
  Job job;
  job.paths = paths;
  job.roots.resize(paths.size());
  if (!TakeNew(job)) {
    UpdateRunButtons();
    return;
  }
  Enqueue(std::move(job));
}

bool CConversionListController::TakeNew(Job& job) {
  std::vector<std::string> batch = conversion::NewPaths(job.paths, table_, pending_);
  if (batch.empty()) return false;
  // The first root given for a path goes with it.
  std::unordered_map<std::string, std::string> rootOf;
  for (size_t i = 0; i < job.paths.size(); ++i)
    if (!job.roots[i].empty()) rootOf.emplace(job.paths[i], job.roots[i]);
  for (const std::string& path : batch)
    if (auto it = rootOf.find(path); it != rootOf.end()) pendingRoots_[path] = it->second;
  pending_.insert(batch.begin(), batch.end());
  // The bar's range is an int: a batch is never cut to 16 bits.
  total_ += int(batch.size());
  job.paths = std::move(batch);
  job.roots.clear();
  return true;
}

void CConversionListController::Enqueue(Job job) {
  const bool start = !loading_;
  if (start) {
    loading_ = true;
    controls_.progress->setValue(0);
    controls_.progress->show();
  }
  // A listing in hand keeps the bar busy until it knows its files.
  if (!job.toList && !listing_) {
    controls_.progress->setRange(0, total_);
    controls_.progress->setValue(done_);
  }
  waiting_.push_back(std::move(job));
  UpdateRunButtons();
  if (start) StartNext();
}

void CConversionListController::AddImages() {
  QFileDialog dialog(controls_.list->window());
  dialog.setFileMode(QFileDialog::ExistingFiles);
  PrepareOpenImageDialog(dialog);
  if (startFolder_)
    if (const std::string folder = startFolder_(); !folder.empty()) dialog.setDirectory(FromFsPath(folder));
  if (dialog.exec() != QDialog::Accepted) return;
  std::vector<std::string> paths;
  for (const QString& file : dialog.selectedFiles()) paths.push_back(ToFsPath(file));
  Add(paths);
}

void CConversionListController::AddFolder() {
  if (!chooseFolder_) return;
  const std::string start = startFolder_ ? startFolder_() : std::string();
  const std::optional<FolderChoice> choice = chooseFolder_(start, subfolders_);
  if (!choice || choice->folder.empty()) return;
  subfolders_ = choice->subfolders;
  AddFolders({choice->folder}, choice->subfolders);
}

void CConversionListController::AddFolders(const std::vector<std::string>& folders, bool subfolders) {
  if (folders.empty()) return;
  Job job;
  job.paths = folders;
  job.toList = true;
  job.subfolders = subfolders;
  Enqueue(std::move(job));
}

void CConversionListController::AddDropped(const std::vector<std::string>& paths) { AddFolders(paths, false); }

void CConversionListController::StartNext() {
  Job job = std::move(waiting_.front());
  waiting_.pop_front();
  if (relay_) relay_->Detach();
  relay_.reset();
  // The old loader has reported its end; its destructor only joins a finished worker.
  loader_.reset();
  if (job.toList) {
    StartListing(std::move(job));
    return;
  }
  relay_ = std::make_shared<Relay>(this, ++generation_);
  loader_ = std::make_unique<conversion::AddLoader>(std::move(job.paths), relay_);
}

void CConversionListController::StartListing(Job job) {
  // How many files the folders hold is not known yet: the bar runs busy.
  controls_.progress->setRange(0, 0);
  listing_ = std::make_shared<Listing>(this);
  QThreadPool::globalInstance()->start(
      [listing = listing_, given = std::move(job.paths), subfolders = job.subfolders, g = ++generation_, this] {
        std::vector<std::string> paths, roots;
        ListForAdd(given, subfolders, listing->stop, paths, roots);
        listing->queue.Post([this, g, paths = std::move(paths), roots = std::move(roots)]() mutable {
          OnListed(g, std::move(paths), std::move(roots));
        });
      });
}

void CConversionListController::OnListed(uint64_t generation, std::vector<std::string> paths,
                                         std::vector<std::string> roots) {
  if (generation != generation_) return;
  listing_.reset();
  Job job;
  job.paths = std::move(paths);
  job.roots = std::move(roots);
  const bool any = TakeNew(job);
  controls_.progress->setRange(0, total_);
  controls_.progress->setValue(done_);
  if (any) {
    // The folders' files are read in the listing's place in the queue.
    waiting_.push_front(std::move(job));
    StartNext();
  } else {
    OnFinished(generation);
  }
}

void CConversionListController::StopAdding() {
  if (!loading_) return;
  // Every report still on its way is stale from here.
  ++generation_;
  if (listing_) {
    listing_->stop = true;
    listing_->queue.Detach();
    listing_.reset();
  }
  EndLoading();
}

std::vector<std::string> CConversionListController::Roots() const {
  std::vector<std::string> out;
  out.reserve(table_.size());
  for (size_t i = 0; i < table_.size(); ++i) out.push_back(table_[i].root);
  return out;
}

void CConversionListController::OnFileDone(uint64_t generation, const std::string& path,
                                           std::optional<conversion::ConversionRow> row) {
  if (generation != generation_) return;
  pending_.erase(path);
  const auto root = pendingRoots_.find(path);
  if (row && root != pendingRoots_.end()) row->root = root->second;
  if (root != pendingRoots_.end()) pendingRoots_.erase(root);
  if (row) model_.Append(std::move(*row));
  controls_.progress->setValue(++done_);
}

void CConversionListController::OnFinished(uint64_t generation) {
  if (generation != generation_) return;
  if (!waiting_.empty()) {
    StartNext();
    return;
  }
  EndLoading();
}

void CConversionListController::EndLoading() {
  if (relay_) relay_->Detach();
  relay_.reset();
  loader_.reset();
  waiting_.clear();
  pending_.clear();
  pendingRoots_.clear();
  loading_ = false;
  total_ = done_ = 0;
  controls_.progress->setRange(0, 0);
  controls_.progress->hide();
  UpdateRunButtons();
  emit loadingFinished();
}

void CConversionListController::Remove() {
  model_.RemoveRows(controls_.list->SelectedRows());
  // No signal reports the row count to these buttons, so they are refreshed here; removing the
  // last row disables them unless an add runs.
  UpdateRunButtons();
  UpdateSelectionButtons();
}

bool CConversionListController::StillAdding(const QString& command) {
  if (!loading_) return false;
  message_(tr("Files are still being added to the list (%1 of %2 read).\n%3 works once they are all in.")
               .arg(done_)
               .arg(total_)
               .arg(command));
  return true;
}

void CConversionListController::Convert() {
  if (StillAdding(tr("Convert"))) return;
  emit convertRequested(table_.Paths());
}

void CConversionListController::Watermark() {
  if (StillAdding(tr("Watermark"))) return;
  emit watermarkRequested();
}

void CConversionListController::Extract() {
  // The rows come sorted, so with rows 4 and 2 selected the front is row 2. The empty check is
  // needed because Extract can stay enabled after the selection is cleared.
  const std::vector<int> selected = controls_.list->SelectedRows();
  if (selected.empty()) return;
  const conversion::ConversionRow& row = table_[size_t(selected.front())];
  // A single image has no frames to choose from.
  if (row.frames <= 1) return;
  emit extractRequested(row.info.path, row.frames);
}

void CConversionListController::UpdateRunButtons() {
  const bool any = !table_.empty() || loading_;
  controls_.convert->setEnabled(any);
  controls_.watermark->setEnabled(any);
}

void CConversionListController::UpdateSelectionButtons() {
  const std::vector<int> selected = controls_.list->SelectedRows();
  controls_.remove->setEnabled(!selected.empty());
  if (!selected.empty()) controls_.extract->setEnabled(table_[size_t(selected.front())].frames > 1);
  emit buttonsChanged();
}
