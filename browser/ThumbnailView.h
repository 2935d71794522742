// CThumbnailView: the image files of one folder as 100 x 80 thumbnails with short red
// labels, in icon mode; several items selectable, the selection shown also without focus,
// the hot item underlined, each item's facts in its tool tip.
//
// ShowFolder lists the folder at once with placeholders (no file is read for that) and
// starts a ThumbnailLoader, which makes the items the view shows first: the view reports
// its visible index range to the loader whenever it scrolls, resizes or lays out again.
// Pictures arrive as QImages and become pixmaps here, on the window thread.
//
// Memory follows the view, not the folder: the loader makes the items in view and a
// screenful either side (the load margin), and the table keeps pictures for the items in
// view and two screenfuls either side (the keep margin, wider so that scrolling back a
// little finds its pictures). A picture that leaves the keep margin is dropped and its
// item handed back to the loader, to be made again when it comes near the view; one that
// arrives outside it is not kept. A picture the memory budget had no room for is not kept
// either: its item shows the placeholder and is tried again, while near the view, a
// moment later (kRetryInterval), so it shows once memory frees.
//
// The folder shown is watched: files that come, go or are renamed there show a moment
// later (kRefreshDelay), a burst of changes coalesced into one update every so often, so
// a folder receiving thousands of files keeps the window answering. The update keeps the
// selection, the place and the pictures of the files that stay (ThumbnailTable::Update)
// and lets the loader go on over the new list. A file whose picture or failure is shown
// and that was replaced or rewritten since (another inode, size or modification time) is
// made again. Refresh does the same at once (F5).
//
// Dropping a folder or files from a file manager onto the view reports what was dropped
// (pathDropped); the window shows that folder, or the file's folder.
//
// The kinds listed: the usual ones by default; "All image types" (the check box in the
// view's bar along its bottom edge, and the context menu) lists every kind the kit reads.
// The choice is stored as "All Kinds" (0 or 1) in the "Thumbnail View" section of the
// profile given (UseProfile), else of the program's own store, read when the first folder
// is shown. A folder with no image of a listed kind but some of the others says so in the
// empty view, with a link that shows every kind.
//
// Thumbnails come from the desktop's shared cache when it has them, and the ones made
// here go into it (ThumbnailLoader, ThumbnailCache).
//
// Threads: the window thread only. Nothing here waits for the loader.
#pragma once

#include <QFileSystemWatcher>
#include <QListView>
#include <QTimer>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "browser/ThumbnailLoader.h"
#include "browser/ThumbnailTable.h"

class Profile;
class QAction;
class QCheckBox;
class QLabel;

// Where the view's choices are stored.
inline constexpr const char* kThumbnailViewSection = "Thumbnail View";
inline constexpr const char* kAllKindsKey = "All Kinds";

class CThumbnailView : public QListView {
  Q_OBJECT

 public:
  explicit CThumbnailView(QWidget* parent = nullptr, ThumbnailLoader::Options options = {});
  ~CThumbnailView() override;

  // Lists the folder's image files (ListImageFiles) with placeholders, replacing what was
  // shown, and starts loading their thumbnails. A folder that cannot be read leaves the
  // view empty and returns false.
  bool ShowFolder(const std::string& folder);
  // Lists the folder shown again now and takes what changed; the pending update of a
  // watched change is done with it. False when the folder cannot be read (the view is
  // emptied then).
  bool Refresh();
  // Stops the loader without waiting for it, and the watching of the folder; what it
  // still delivers is dropped.
  void StopLoader();
  // The Select All command: every item selected, the view takes the keyboard focus.
  void SelectAll();
  // Selects only the item of this path and scrolls to it; false when it is not listed.
  bool SelectFile(const std::string& path);

  // The store of the view's choices from now on; its "All Kinds" is taken at once (the
  // folder shown is listed again when that changes it). Kept by reference: it outlives
  // the view.
  void UseProfile(Profile& profile);
  // Every kind the kit reads is listed, or only the usual ones. A change is stored and
  // lists the folder shown again.
  void SetAllKinds(bool all);
  bool AllKinds() const { return allKinds_; }
  // The "All image types" switch: the context menu's action and the bar's check box.
  QAction* allKindsAction() const { return allKindsAction_; }
  QCheckBox* allKindsBox() const { return allKindsBox_; }
  // The empty view's note of the images of other kinds; hidden when there is none.
  QLabel* emptyNote() const { return emptyNote_; }

  // Indices of the selected items, ascending.
  std::vector<int> SelectedIndices() const;
  // Paths of the selected items (the records' `path`, the file system's bytes), in
  // ascending item order. For the conversion list's Add command.
  std::vector<std::string> SelectedPaths() const;

  const ThumbnailTable& table() const { return *table_; }
  const std::string& folder() const { return folder_; }
  // The loader of the folder shown has items left or being made.
  bool LoaderRunning() const { return loader_.Running(); }
  // Workers of earlier folders that are still finishing their item.
  int StoppingWorkers() const { return loader_.StoppingWorkers(); }
  // First and last index of the items in view, as last reported to the loader (to < from:
  // none).
  std::pair<int, int> VisibleRange() const { return visible_; }

 signals:
  // Item `index` of the folder shown has its facts, and its picture when it decoded.
  void thumbnailMade(int index);
  // A result left the loader with nothing more to make near the view: every item of
  // the load window has its facts, and its picture when it decoded and memory allowed.
  void windowLoaded();
  // A folder or a file was dropped here (the first one that exists, when several were).
  void pathDropped(const std::string& path);

 protected:
  void scrollContentsBy(int dx, int dy) override;
  void resizeEvent(QResizeEvent* event) override;
  void updateGeometries() override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void TakeResults();
  void Watch(const std::string& folder);
  // The folder's image files as records (name, path, kind); listed: the folder was read.
  // Counts the images of kinds not listed too (otherKinds_).
  std::vector<ImageFileInfo> ListRecords(bool& listed);
  // The profile in use: the one given, else the program's store, opened now.
  Profile& Settings();
  void PlaceBar();
  void UpdateEmptyNote();
  static std::vector<std::string> PathsOf(const std::vector<ImageFileInfo>& records);
  void UpdateVisibleRange();
  void RetryRefused();
  bool Keeps(int row) const { return row >= keep_.first && row <= keep_.second; }

  ThumbnailTable* table_;
  QTimer visibleTimer_;
  QTimer retryTimer_;
  QTimer refreshTimer_;
  QFileSystemWatcher watcher_;
  std::pair<int, int> visible_{0, -1};
  std::pair<int, int> keep_{0, -1};  // the rows whose pictures are kept
  std::vector<int> refused_;         // rows whose pictures the budget had no room for
  // The file as it was when its picture or failure arrived, by path: a change shows in
  // the next update.
  struct FileStamp {
    uint64_t inode = 0, size = 0;
    int64_t modifiedNs = 0;
    bool operator==(const FileStamp&) const = default;
  };
  static FileStamp StampOf(const std::string& path);
  void ForgetChangedFiles();
  std::unordered_map<std::string, FileStamp> stamps_;
  std::string folder_;
  bool allKinds_ = false;
  size_t otherKinds_ = 0;  // images of the folder shown of kinds not listed
  Profile* profile_ = nullptr;
  std::unique_ptr<Profile> ownProfile_;
  QWidget* bar_;
  QCheckBox* allKindsBox_;
  QAction* allKindsAction_;
  QLabel* emptyNote_;
  // Last member: destroyed first, joining its workers while everything they post to
  // still exists.
  ThumbnailLoader loader_;
};
