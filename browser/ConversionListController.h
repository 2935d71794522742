// The conversion list's controller: it owns the list's records, adds files through the
// add-loader with the main window's progress bar, removes rows, and keeps the enabled
// state of Remove, Extract, Convert and Watermark.
//
// Rules of the buttons:
//  - Remove is enabled while some row is selected.
//  - Selecting rows enables Extract when the first selected row has more than one frame
//    and disables it otherwise; a selection that becomes empty leaves Extract as it was.
//  - Convert and Watermark are enabled while the list has rows or an add is running.
// Adding: the paths of an add that are listed already, or held by an add that runs or
// waits, are left out (paths compare exactly). An add while another runs waits behind it;
// the progress bar then counts both.
//
// Threads: the user-interface thread. The add-loader's reports arrive as queued calls;
// nothing here ever waits for the loader.
#pragma once

#include <QObject>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "browser/ConversionListView.h"
#include "conversion/AddLoader.h"
#include "conversion/ConversionRows.h"

class QAbstractButton;
class QProgressBar;

// The main window's controls that the conversion list uses; all must outlive the
// controller's use of them (they are the window's children, the controller its member).
struct ConversionListControls {
  CConversionListView* list = nullptr;
  QProgressBar* progress = nullptr;
  QAbstractButton* addImages = nullptr;
  QAbstractButton* remove = nullptr;
  QAbstractButton* convert = nullptr;
  QAbstractButton* watermark = nullptr;
  QAbstractButton* extract = nullptr;
};

class CConversionListController : public QObject {
  Q_OBJECT

 public:
  // Puts the model on the list, connects the buttons it carries (Add Images..., Remove,
  // Convert, Watermark, Extract) and disables Remove, Extract, Convert and Watermark.
  explicit CConversionListController(const ConversionListControls& controls, QObject* parent = nullptr);
  // Stops the add-loader before its next file, without waiting for it; adds that wait
  // behind it are dropped.
  ~CConversionListController() override;

  // Add: these files (the thumbnail view's selection, in its order).
  void Add(const std::vector<std::string>& paths);
  // Add Images...: the open dialog for several files, then Add of the files chosen.
  void AddImages();
  // Files and folders dropped on the list: added as Add Images... adds them, a folder
  // with its image files.
  void AddDropped(const std::vector<std::string>& paths);
  // Remove: the selected rows with their records.
  void Remove();
  // Convert, Watermark and Extract hand their work on through the signals below. Convert
  // and Watermark only say, while an add runs, that the files are still being added (a
  // run would miss the files still being read). Extract takes the first selected row, and does nothing without a selected row
  // or when that row holds a single frame.
  void Convert();
  void Watermark();
  void Extract();

  bool loading() const { return loading_; }
  // The OK message box of a command that cannot run now; tests put a recorder here.
  void setMessageHook(std::function<void(const QString& text)> message) { message_ = std::move(message); }
  // The folder Add Images... opens in (the one the window shows); none: the dialog's own.
  void setStartFolder(std::function<std::string()> folder) { startFolder_ = std::move(folder); }
  const conversion::RowInfoTable& rows() const { return table_; }
  // The paths of all rows in row order, for a run.
  std::vector<std::string> Paths() const { return table_.Paths(); }

 signals:
  void convertRequested(const std::vector<std::string>& paths);
  // The watermark editor comes first; the paths are taken (Paths) once it is done.
  void watermarkRequested();
  void extractRequested(const std::string& path, int frames);
  // The selection or the rows changed the buttons: the window repaints its skin buttons.
  void buttonsChanged();
  // Every add, waiting ones included, is done.
  void loadingFinished();

 private:
  class Relay;

  void StartNext();
  void OnFileDone(uint64_t generation, const std::string& path, std::optional<conversion::ConversionRow> row);
  void OnFinished(uint64_t generation);
  void EndLoading();
  void UpdateRunButtons();
  void UpdateSelectionButtons();
  // True, after saying so, while an add runs.
  bool StillAdding(const QString& command);

  ConversionListControls controls_;
  std::function<void(const QString& text)> message_;
  std::function<std::string()> startFolder_;
  conversion::RowInfoTable table_;
  CConversionListModel model_{table_};

  // The add in hand and the adds waiting behind it; pending_ holds every path of both
  // that is not reported yet.
  std::unique_ptr<conversion::AddLoader> loader_;
  std::shared_ptr<Relay> relay_;
  std::deque<std::vector<std::string>> waiting_;
  std::unordered_set<std::string> pending_;
  bool loading_ = false;
  uint64_t generation_ = 0;  // of the loader in hand: reports of earlier ones are stale
  // The progress bar counts every file of the adds since loading began.
  int total_ = 0;
  int done_ = 0;
};
