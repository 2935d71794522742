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
// the progress bar then counts both. Folders (Add Folder..., a drop) are first listed on a
// worker as the command line lists its folder arguments (ExpandInputs), the bar busy
// meanwhile; their files then join the add in their place in the queue, each row
// remembering the folder it came from (RootOf). StopAdding ends the listing, the loader
// and every waiting add; the rows read so far stay.
//
// Threads: the user-interface thread. The add-loader's and the listing's reports arrive as
// queued calls; nothing here ever waits for either.
#pragma once

#include <QObject>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "browser/ConversionListView.h"
#include "conversion/AddLoader.h"
#include "conversion/ConversionRows.h"

class QAbstractButton;
class QProgressBar;
class QWidget;

// The main window's controls that the conversion list uses; all must outlive the
// controller's use of them (they are the window's children, the controller its member).
struct ConversionListControls {
  CConversionListView* list = nullptr;
  QProgressBar* progress = nullptr;
  QAbstractButton* addImages = nullptr;
  QAbstractButton* addFolder = nullptr;
  QAbstractButton* remove = nullptr;
  QAbstractButton* convert = nullptr;
  QAbstractButton* watermark = nullptr;
  QAbstractButton* extract = nullptr;
};

// What the Add Folder... dialog answered: the folder, and whether its sub-folders come too.
struct FolderChoice {
  std::string folder;
  bool subfolders = false;
};

// The real Add Folder... dialog: a folder dialog opening in start (or its own place when
// empty) with a "With sub-folders" box set as given; nothing on Cancel.
std::optional<FolderChoice> ChooseFolderToAdd(QWidget* parent, const std::string& start, bool subfolders);

class CConversionListController : public QObject {
  Q_OBJECT

 public:
  // Puts the model on the list, connects the buttons it carries (Add Images..., Add
  // Folder..., Remove, Convert, Watermark, Extract) and disables Remove, Extract, Convert
  // and Watermark.
  explicit CConversionListController(const ConversionListControls& controls, QObject* parent = nullptr);
  // Stops the add-loader before its next file, without waiting for it; adds that wait
  // behind it are dropped.
  ~CConversionListController() override;

  // Add: these files (the thumbnail view's selection, in its order).
  void Add(const std::vector<std::string>& paths);
  // Add Images...: the open dialog for several files, then Add of the files chosen.
  void AddImages();
  // Add Folder...: the folder dialog (the chooser), then AddFolders of the folder chosen.
  // The sub-folders choice is kept for the next time.
  void AddFolder();
  // The image files of these folders, in the order the command line takes folder
  // arguments (ExpandInputs: name order, sub-folders in place with subfolders), each row's
  // root its folder. Anything given that is not a folder adds nothing.
  void AddFolders(const std::vector<std::string>& folders, bool subfolders);
  // Files and folders dropped on the list, in their order: a regular file as it is (no
  // root), a folder with its image files as AddFolders without sub-folders; anything
  // else nothing.
  void AddDropped(const std::vector<std::string>& paths);
  // Ends the add in hand (a folder's listing or the reading of rows) and drops the adds
  // waiting behind it. The rows read so far stay.
  void StopAdding();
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
  // The folder Add Images... and Add Folder... open in (the one the window shows); none:
  // the dialog's own.
  void setStartFolder(std::function<std::string()> folder) { startFolder_ = std::move(folder); }
  // Asks for the folder of Add Folder...: the start folder and the last sub-folders
  // choice in. ChooseFolderToAdd unless a test puts its answer here.
  using FolderChooser = std::function<std::optional<FolderChoice>(const std::string& start, bool subfolders)>;
  void setFolderChooser(FolderChooser chooser) { chooseFolder_ = std::move(chooser); }
  const conversion::RowInfoTable& rows() const { return table_; }
  // The paths of all rows in row order, for a run.
  std::vector<std::string> Paths() const { return table_.Paths(); }
  // The folder row's file was added from (Add Folder..., a dropped folder), so that a run
  // can keep the tree below it; empty for a file added by name or a row out of range.
  std::string RootOf(size_t row) const { return row < table_.size() ? table_[row].root : std::string(); }
  // The roots of all rows in row order, beside Paths.
  std::vector<std::string> Roots() const;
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
  struct Listing;
  // One add in the queue: files to read, or (listed) paths still to list into files.
  struct Job {
    std::vector<std::string> paths;
    std::vector<std::string> roots;  // beside paths; a listing fills them
    bool toList = false;
    bool subfolders = false;
  };

  void Enqueue(Job job);
  void StartNext();
  void StartListing(Job job);
  void OnListed(uint64_t generation, std::vector<std::string> paths, std::vector<std::string> roots);
  // Takes the new files of a batch into pending; false when none is new.
  bool TakeNew(Job& job);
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
  FolderChooser chooseFolder_;
  bool subfolders_ = false;  // the last sub-folders choice of Add Folder...
  conversion::RowInfoTable table_;
  CConversionListModel model_{table_};

  // The add in hand and the adds waiting behind it; pending_ holds every path of both
  // that is not reported yet.
  std::unique_ptr<conversion::AddLoader> loader_;
  std::shared_ptr<Relay> relay_;
  std::shared_ptr<Listing> listing_;
  std::deque<Job> waiting_;
  std::unordered_set<std::string> pending_;
  std::unordered_map<std::string, std::string> pendingRoots_;  // the pending paths' non-empty roots
  bool loading_ = false;
  uint64_t generation_ = 0;  // of the loader in hand: reports of earlier ones are stale
  // The progress bar counts every file of the adds since loading began.
  int total_ = 0;
  int done_ = 0;
};
