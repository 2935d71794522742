#include "browser/ConversionListController.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QProgressBar>

#include "controls/FsPath.h"
#include "controls/ImageFileDialog.h"
#include "controls/QueuedTarget.h"
#include "formats/ImageFormats.h"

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
  connect(controls_.remove, &QAbstractButton::clicked, this, &CConversionListController::Remove);
  connect(controls_.convert, &QAbstractButton::clicked, this, &CConversionListController::Convert);
  connect(controls_.watermark, &QAbstractButton::clicked, this, &CConversionListController::Watermark);
  connect(controls_.extract, &QAbstractButton::clicked, this, &CConversionListController::Extract);

  // Nothing to remove, convert, watermark or extract yet.
  for (QAbstractButton* b : {controls_.remove, controls_.extract, controls_.convert, controls_.watermark})
    b->setEnabled(false);
}

CConversionListController::~CConversionListController() {
  if (relay_) relay_->Detach();
  // The loader's destructor stops it and leaves a worker still in its file to finish
  // on its own.
  loader_.reset();
}

void CConversionListController::Add(const std::vector<std::string>& paths) {
  std::vector<std::string> batch = conversion::NewPaths(paths, table_, pending_);
  if (batch.empty()) {
    UpdateRunButtons();
    return;
  }
  pending_.insert(batch.begin(), batch.end());
  const bool start = !loading_;
  if (start) {
    loading_ = true;
    total_ = done_ = 0;
    controls_.progress->setValue(0);
    controls_.progress->show();
  }
  // The bar's range is an int: a batch is never cut to 16 bits.
  total_ += int(batch.size());
  controls_.progress->setRange(0, total_);
  controls_.progress->setValue(done_);
  waiting_.push_back(std::move(batch));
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

void CConversionListController::AddDropped(const std::vector<std::string>& paths) {
  Add(conversion::FilesToAdd(paths));
}

void CConversionListController::StartNext() {
  std::vector<std::string> batch = std::move(waiting_.front());
  waiting_.pop_front();
  if (relay_) relay_->Detach();
  // The old loader has reported its end; its destructor only joins a finished worker.
  loader_.reset();
  relay_ = std::make_shared<Relay>(this, ++generation_);
  loader_ = std::make_unique<conversion::AddLoader>(std::move(batch), relay_);
}

void CConversionListController::OnFileDone(uint64_t generation, const std::string& path,
                                           std::optional<conversion::ConversionRow> row) {
  if (generation != generation_) return;
  pending_.erase(path);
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
  loading_ = false;
  controls_.progress->setRange(0, 0);
  controls_.progress->hide();
  UpdateRunButtons();
  emit loadingFinished();
}

void CConversionListController::Remove() {
  model_.RemoveRows(controls_.list->SelectedRows());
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
