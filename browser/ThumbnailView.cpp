#include "browser/ThumbnailView.h"

#include <QAction>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <algorithm>
#include <sys/stat.h>

#include "browser/DropFolder.h"
#include "controls/FsPath.h"
#include "formats/FolderListing.h"
#include "profile/QSettingsProfile.h"

namespace {

// Each item's cell; the picture box is 100 x 80 and the label goes under it.
constexpr int kCellWidth = 110;
constexpr int kCellHeight = 100;

// Either side of the items in view, in screenfuls: the items made, and the pictures kept.
constexpr int kLoadMarginScreens = 1;
constexpr int kKeepMarginScreens = 2;
// How long a picture refused by the memory budget waits before its item is made again.
constexpr int kRetryIntervalMs = 2000;
// How long after a change in the folder its listing is read again: the changes of that
// moment come as one update.
constexpr int kRefreshDelayMs = 300;

// Underlines the label of the item under the pointer.
class HotItemDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    if (option->state & QStyle::State_MouseOver) option->font.setUnderline(true);
  }
};

}  // namespace

CThumbnailView::CThumbnailView(QWidget* parent, ThumbnailLoader::Options options)
    : QListView(parent),
      table_(new ThumbnailTable(this)),
      // On a worker thread: the window thread collects the results when it next runs.
      loader_([this] { QMetaObject::invokeMethod(this, &CThumbnailView::TakeResults, Qt::QueuedConnection); },
              std::move(options)) {
  setModel(table_);
  setItemDelegate(new HotItemDelegate(this));
  setViewMode(QListView::IconMode);
  setIconSize(QSize(kThumbnailWidth, kThumbnailHeight));
  setGridSize(QSize(kCellWidth, kCellHeight));
  setMovement(QListView::Static);
  setResizeMode(QListView::Adjust);
  setFlow(QListView::LeftToRight);
  setWrapping(true);
  // Every cell is alike: the layout needs no item's data, so a large folder lays out at once.
  setUniformItemSizes(true);
  setWordWrap(false);
  setTextElideMode(Qt::ElideRight);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setDragDropMode(QAbstractItemView::DropOnly);
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  setMouseTracking(true);
  viewport()->setAttribute(Qt::WA_Hover);
  // The selection stays as visible when another pane has the focus.
  QPalette pal = palette();
  for (auto role : {QPalette::Highlight, QPalette::HighlightedText})
    pal.setBrush(QPalette::Inactive, role, pal.brush(QPalette::Active, role));
  setPalette(pal);

  visibleTimer_.setSingleShot(true);
  visibleTimer_.setInterval(0);
  connect(&visibleTimer_, &QTimer::timeout, this, &CThumbnailView::UpdateVisibleRange);
  retryTimer_.setSingleShot(true);
  retryTimer_.setInterval(kRetryIntervalMs);
  connect(&retryTimer_, &QTimer::timeout, this, &CThumbnailView::RetryRefused);
  refreshTimer_.setSingleShot(true);
  refreshTimer_.setInterval(kRefreshDelayMs);
  connect(&refreshTimer_, &QTimer::timeout, this, &CThumbnailView::Refresh);
  // Not restarted by later changes: a folder that never stops changing is still updated
  // every kRefreshDelay.
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
    if (!refreshTimer_.isActive()) refreshTimer_.start();
  });

  // The switch of the kinds listed: one action for the context menu, one check box in a
  // bar under the items (the viewport leaves its height free).
  allKindsAction_ = new QAction(tr("All image types"), this);
  allKindsAction_->setCheckable(true);
  connect(allKindsAction_, &QAction::toggled, this, &CThumbnailView::SetAllKinds);
  bar_ = new QWidget(this);
  auto* barLayout = new QHBoxLayout(bar_);
  barLayout->setContentsMargins(4, 0, 4, 0);
  allKindsBox_ = new QCheckBox(tr("All image types"), bar_);
  // Clicked, it leaves the keyboard where it was: the view's keys stay the view's.
  allKindsBox_->setFocusPolicy(Qt::NoFocus);
  allKindsBox_->setToolTip(tr("List every kind of image Tarnwell reads, not only the usual ones"));
  connect(allKindsBox_, &QCheckBox::toggled, this, &CThumbnailView::SetAllKinds);
  barLayout->addWidget(allKindsBox_);
  barLayout->addStretch(1);
  setViewportMargins(0, 0, 0, allKindsBox_->sizeHint().height() + 2);
  emptyNote_ = new QLabel(viewport());
  emptyNote_->setAlignment(Qt::AlignCenter);
  emptyNote_->setWordWrap(true);
  emptyNote_->setTextFormat(Qt::RichText);
  emptyNote_->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  connect(emptyNote_, &QLabel::linkActivated, this, [this] { SetAllKinds(true); });
  emptyNote_->hide();
}

CThumbnailView::~CThumbnailView() = default;

std::vector<ImageFileInfo> CThumbnailView::ListRecords(bool& listed) {
  std::vector<ListedFile> files;
  listed = ListImageFiles(folder_, files, allKinds_, &otherKinds_);
  std::vector<ImageFileInfo> records(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    records[i].name = std::move(files[i].name);
    records[i].path = JoinPath(folder_, records[i].name);
    records[i].kind = uint8_t(files[i].kind);
  }
  return records;
}

std::vector<std::string> CThumbnailView::PathsOf(const std::vector<ImageFileInfo>& records) {
  std::vector<std::string> paths;
  paths.reserve(records.size());
  for (const ImageFileInfo& record : records) paths.push_back(record.path);
  return paths;
}

void CThumbnailView::Watch(const std::string& folder) {
  const QStringList watched = watcher_.directories();
  const QString wanted = FromFsPath(folder);
  if (watched.size() == 1 && watched.front() == wanted) return;
  if (!watched.isEmpty()) watcher_.removePaths(watched);
  // A folder that cannot be watched (no inotify watches left) still shows; F5 updates it.
  if (!folder.empty()) watcher_.addPath(wanted);
}

Profile& CThumbnailView::Settings() {
  if (!profile_) {
    ownProfile_ = std::make_unique<QSettingsProfile>();
    profile_ = ownProfile_.get();
    allKinds_ = profile_->ReadInt(kThumbnailViewSection, kAllKindsKey, 0) != 0;
    const QSignalBlocker blockBox(allKindsBox_), blockAction(allKindsAction_);
    allKindsBox_->setChecked(allKinds_);
    allKindsAction_->setChecked(allKinds_);
  }
  return *profile_;
}

void CThumbnailView::UseProfile(Profile& profile) {
  profile_ = &profile;
  ownProfile_.reset();
  const bool all = profile.ReadInt(kThumbnailViewSection, kAllKindsKey, 0) != 0;
  // Taken, not stored again.
  const bool changed = all != allKinds_;
  allKinds_ = all;
  const QSignalBlocker blockBox(allKindsBox_), blockAction(allKindsAction_);
  allKindsBox_->setChecked(all);
  allKindsAction_->setChecked(all);
  if (changed && !folder_.empty()) Refresh();
}

void CThumbnailView::SetAllKinds(bool all) {
  Profile& settings = Settings();
  {
    const QSignalBlocker blockBox(allKindsBox_), blockAction(allKindsAction_);
    allKindsBox_->setChecked(all);
    allKindsAction_->setChecked(all);
  }
  if (all == allKinds_) return;
  allKinds_ = all;
  settings.WriteInt(kThumbnailViewSection, kAllKindsKey, all ? 1 : 0);
  if (!folder_.empty()) Refresh();
}

void CThumbnailView::UpdateEmptyNote() {
  if (table_->size() > 0 || otherKinds_ == 0 || allKinds_) {
    emptyNote_->hide();
    return;
  }
  const QString what = otherKinds_ == 1 ? tr("1 image of another type") : tr("%1 images of other types").arg(otherKinds_);
  emptyNote_->setText(what + QStringLiteral(": <a href=\"all\">") + tr("show all types") + QStringLiteral("</a>"));
  const QRect room = viewport()->rect().adjusted(8, 8, -8, -8);
  const int h = std::min(room.height(), emptyNote_->heightForWidth(room.width()));
  emptyNote_->setGeometry(room.x(), room.y() + (room.height() - h) / 2, room.width(), h);
  emptyNote_->show();
}

void CThumbnailView::PlaceBar() {
  // Under the viewport and as wide: the scroll bar keeps its whole side.
  const QRect items = viewport()->geometry();
  bar_->setGeometry(items.x(), items.bottom() + 1, items.width(), allKindsBox_->sizeHint().height() + 2);
}

void CThumbnailView::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  menu.addAction(allKindsAction_);
  menu.exec(event->globalPos());
}

bool CThumbnailView::ShowFolder(const std::string& folder) {
  // The stored choice is taken when the first folder is shown.
  Settings();
  StopLoader();
  refused_.clear();
  retryTimer_.stop();
  refreshTimer_.stop();
  stamps_.clear();
  folder_ = folder;
  Watch(folder);
  bool listed = false;
  std::vector<ImageFileInfo> records = ListRecords(listed);
  std::vector<std::string> paths = PathsOf(records);
  table_->Reset(std::move(records));
  scrollToTop();
  loader_.Start(std::move(paths));
  visible_ = keep_ = {0, -1};
  visibleTimer_.start();
  UpdateEmptyNote();
  return listed;
}

bool CThumbnailView::Refresh() {
  refreshTimer_.stop();
  if (folder_.empty()) return false;
  // A folder deleted and made again is a new watch.
  Watch(folder_);
  // What the loader has made so far goes into the rows it was made for.
  TakeResults();
  bool listed = false;
  std::vector<ImageFileInfo> records = ListRecords(listed);
  std::vector<std::string> paths = PathsOf(records);
  const std::vector<std::string> selected = SelectedPaths();
  const std::string current = currentIndex().isValid() ? table_->Record(currentIndex().row()).path : std::string();
  const int scrolled = verticalScrollBar()->value();
  if (table_->Update(std::move(records))) {
    // A reset forgets the selection and the place: both come back by path.
    std::vector<int> rows;
    for (const std::string& path : selected)
      if (const int row = table_->RowOf(path); row >= 0) rows.push_back(row);
    // One range for each run of rows: a folder all selected is one range, not thousands.
    QItemSelection selection;
    for (size_t first = 0; first < rows.size();) {
      size_t last = first;
      while (last + 1 < rows.size() && rows[last + 1] == rows[last] + 1) ++last;
      selection.select(table_->index(rows[first]), table_->index(rows[last]));
      first = last + 1;
    }
    selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    if (const int row = table_->RowOf(current); row >= 0)
      selectionModel()->setCurrentIndex(table_->index(row), QItemSelectionModel::NoUpdate);
    doItemsLayout();
    verticalScrollBar()->setValue(scrolled);
  }
  ForgetChangedFiles();
  // Rows moved: the refused ones are made again with the rest of the window.
  refused_.clear();
  retryTimer_.stop();
  loader_.Update(std::move(paths), table_->PictureFlags());
  visibleTimer_.start();
  UpdateEmptyNote();
  return listed;
}

CThumbnailView::FileStamp CThumbnailView::StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {uint64_t(st.st_ino), uint64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

void CThumbnailView::ForgetChangedFiles() {
  // Only the rows that show something of their file: a few screenfuls, whatever the folder.
  for (auto it = stamps_.begin(); it != stamps_.end();) {
    const int row = table_->RowOf(it->first);
    if (row < 0 || (!table_->HasPicture(row) && table_->Failure(row).empty())) {
      it = stamps_.erase(it);
    } else if (StampOf(it->first) != it->second) {
      table_->ClearMade(row);
      it = stamps_.erase(it);
    } else {
      ++it;
    }
  }
}

void CThumbnailView::StopLoader() {
  loader_.Stop();
  // Nothing is loaded again until a folder is shown.
  refreshTimer_.stop();
  Watch({});
}

void CThumbnailView::SelectAll() {
  selectAll();
  viewport()->update();
  setFocus(Qt::OtherFocusReason);
}

bool CThumbnailView::SelectFile(const std::string& path) {
  for (int row = 0; row < table_->size(); ++row) {
    if (table_->Record(row).path != path) continue;
    const QModelIndex at = table_->index(row);
    selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect);
    scrollTo(at);
    return true;
  }
  return false;
}

std::vector<int> CThumbnailView::SelectedIndices() const {
  std::vector<int> rows;
  for (const QModelIndex& index : selectionModel()->selectedIndexes()) rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

std::vector<std::string> CThumbnailView::SelectedPaths() const {
  std::vector<std::string> paths;
  for (int row : SelectedIndices()) paths.push_back(table_->Record(row).path);
  return paths;
}

void CThumbnailView::TakeResults() {
  // Results of a folder no longer shown never get here: a stopped run keeps them.
  std::vector<ThumbnailResult> results = loader_.TakeResults();
  if (results.empty()) return;
  std::vector<int> dropped;
  for (ThumbnailResult& result : results) {
    // Taken before the folder's list last changed: its row is found by its path.
    int row = result.index;
    if (row < 0 || row >= table_->size() || table_->Record(row).path != result.path) row = table_->RowOf(result.path);
    if (row < 0) continue;
    QPixmap picture;
    if (!result.picture.isNull()) {
      // Made for a place the view has since left far behind: to be made again if it comes back.
      if (Keeps(row)) picture = QPixmap::fromImage(std::move(result.picture));
      else dropped.push_back(row);
    }
    if (result.refused) refused_.push_back(row);
    table_->SetMade(row, result.facts, picture, std::move(result.charge), result.failure);
    if (!picture.isNull() || !result.failure.empty()) stamps_[result.path] = StampOf(result.path);
    emit thumbnailMade(row);
  }
  loader_.Forget(dropped);
  if (!refused_.empty() && !retryTimer_.isActive()) retryTimer_.start();
  if (!loader_.Running()) emit windowLoaded();
}

void CThumbnailView::RetryRefused() {
  // Items that have left the window meanwhile are made when they come back.
  loader_.Forget(refused_);
  refused_.clear();
}

void CThumbnailView::UpdateVisibleRange() {
  const int n = table_->size();
  const int h = viewport()->height();
  int from = 0, to = -1;
  if (n > 0 && h > 0 && isVisible()) {
    // Items lie row after row in index order, so their tops never decrease with the index:
    // two binary searches find the first item whose bottom is in view and the first whose
    // top is below it.
    auto rect = [&](int i) { return visualRect(table_->index(i)); };
    int lo = 0, hi = n;
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (rect(mid).bottom() < 0) lo = mid + 1;
      else hi = mid;
    }
    from = lo;
    hi = n;
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (rect(mid).top() < h) lo = mid + 1;
      else hi = mid;
    }
    to = lo - 1;
  }
  visible_ = {from, to};
  const int screen = std::max(1, to - from + 1);
  keep_ = {from - kKeepMarginScreens * screen, to + kKeepMarginScreens * screen};
  if (to < from) keep_ = {0, -1};
  loader_.SetVisibleRange(from, to, kLoadMarginScreens * screen);
  loader_.Forget(table_->KeepOnly(keep_.first, keep_.second));
}

void CThumbnailView::scrollContentsBy(int dx, int dy) {
  QListView::scrollContentsBy(dx, dy);
  UpdateVisibleRange();
}

void CThumbnailView::resizeEvent(QResizeEvent* event) {
  QListView::resizeEvent(event);
  PlaceBar();
  if (emptyNote_->isVisible()) UpdateEmptyNote();
  visibleTimer_.start();
}

void CThumbnailView::updateGeometries() {
  QListView::updateGeometries();
  visibleTimer_.start();
}

void CThumbnailView::dragEnterEvent(QDragEnterEvent* event) { AnswerFolderDrag(event); }

void CThumbnailView::dragMoveEvent(QDragMoveEvent* event) { AnswerFolderDrag(event); }

void CThumbnailView::dropEvent(QDropEvent* event) {
  const std::string path = TakeFolderDrop(event);
  if (!path.empty()) emit pathDropped(path);
}
