#include "browser/ShellTree.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileIconProvider>
#include <QHeaderView>
#include <QShowEvent>
#include <QStorageInfo>
#include <QTimer>
#include <QTreeWidgetItemIterator>
#include <algorithm>

#include "browser/DropFolder.h"
#include "controls/FsPath.h"
#include "formats/FolderListing.h"

namespace {

constexpr int kPathRole = Qt::UserRole + 1;
constexpr int kReadRole = Qt::UserRole + 2;
// How long after a change in a watched folder it is read again: the changes of that
// moment come as one update.
constexpr int kRefreshDelayMs = 300;

// The name of a node's folder: the last part of its path.
std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The node or one of its descendants is `item`.
bool Holds(const QTreeWidgetItem* node, const QTreeWidgetItem* item) {
  for (; item; item = item->parent())
    if (item == node) return true;
  return false;
}

// The path without trailing slashes ("/" stays).
std::string Trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The rest of `path` below `root`, or false when root is not one of its folders.
bool Below(const std::string& root, const std::string& path, std::string& rest) {
  // "/" needs its own case: the general test below looks for a slash right after the root, and for
  // "/mnt" it would find 'm' at index 1.
  if (root == "/") {
    if (path.empty() || path[0] != '/') return false;
    rest = path.substr(1);
    return true;
  }
  if (path == root) {
    rest.clear();
    return true;
  }
  // The slash test keeps whole names apart: "/mnt/a" holds "/mnt/a/pics" (rest "pics") but not
  // "/mnt/ab", though both begin with its bytes.
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') {
    rest = path.substr(root.size() + 1);
    return true;
  }
  return false;
}

}  // namespace

std::vector<FolderRoot> DefaultFolderRoots() {
  QFileIconProvider icons;
  std::vector<FolderRoot> roots;
  const std::string home = Trimmed(ToFsPath(QDir::homePath()));
  if (home != "/") roots.push_back({QObject::tr("Home"), home, QIcon::fromTheme(QStringLiteral("user-home"), icons.icon(QFileIconProvider::Folder))});
  std::vector<FolderRoot> volumes;
  for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
    const std::string mountPoint = ToFsPath(volume.rootPath());
    if (!volume.isValid() || !IsUserVolume(mountPoint, volume.fileSystemType().toStdString())) continue;
    volumes.push_back({volume.displayName(), mountPoint, icons.icon(QFileIconProvider::Drive)});
  }
  std::sort(volumes.begin(), volumes.end(), [](const FolderRoot& a, const FolderRoot& b) {
    return NameLess(a.name.toStdString(), b.name.toStdString());
  });
  roots.insert(roots.end(), volumes.begin(), volumes.end());
  roots.push_back({QObject::tr("File System"), "/", icons.icon(QFileIconProvider::Drive)});
  return roots;
}

CShellTree::CShellTree(QWidget* parent) : QTreeWidget(parent) {
  setColumnCount(1);
  header()->hide();
  setRootIsDecorated(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  setDragDropMode(QAbstractItemView::DropOnly);
  QPalette pal = palette();
  for (auto role : {QPalette::Highlight, QPalette::HighlightedText})
    pal.setBrush(QPalette::Inactive, role, pal.brush(QPalette::Active, role));
  setPalette(pal);
  folderIcon_ = QFileIconProvider().icon(QFileIconProvider::Folder);

  connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
    // Read before, it was not watched while collapsed.
    if (ChildrenRead(item)) UpdateChildren(item);
    else ReadChildren(item);
    UpdateWatch(item);
  });
  connect(this, &QTreeWidget::itemCollapsed, this, &CShellTree::UpdateWatch);
  connect(this, &QTreeWidget::currentItemChanged, this, &CShellTree::OnCurrentChanged);

  refreshTimer_.setSingleShot(true);
  refreshTimer_.setInterval(kRefreshDelayMs);
  connect(&refreshTimer_, &QTimer::timeout, this, &CShellTree::UpdateChanged);
  // Not restarted by later changes: a folder that never stops changing is still updated
  // every kRefreshDelay.
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this](const QString& folder) {
    changed_.insert(ToFsPath(folder));
    if (!refreshTimer_.isActive()) refreshTimer_.start();
  });
}

void CShellTree::Fill(const std::vector<FolderRoot>& roots) {
  // Nothing is current while the nodes go, so no notice names a deleted one.
  setCurrentItem(nullptr);
  if (!watcher_.directories().isEmpty()) watcher_.removePaths(watcher_.directories());
  changed_.clear();
  clear();
  for (const FolderRoot& root : roots) {
    auto* item = new QTreeWidgetItem(this, QStringList{root.name});
    item->setIcon(0, root.icon);
    item->setData(0, kPathRole, QByteArray::fromStdString(root.path));
    item->setToolTip(0, FromFsPath(root.path));
    item->setChildIndicatorPolicy(root.path.empty() ? QTreeWidgetItem::DontShowIndicator
                                                    : QTreeWidgetItem::ShowIndicator);
  }
}

void CShellTree::SelectFirst() {
  if (QTreeWidgetItem* first = topLevelItem(0)) {
    // Read its children without waiting for the user, as a selection would.
    ReadChildren(first);
    // Any further ReadChildren call that these two steps cause returns at once on the read mark.
    first->setExpanded(true);
    setCurrentItem(first);
  }
}

std::string CShellTree::PathOf(const QTreeWidgetItem* item) {
  return item ? item->data(0, kPathRole).toByteArray().toStdString() : std::string();
}

bool CShellTree::ChildrenRead(const QTreeWidgetItem* item) { return item && item->data(0, kReadRole).toBool(); }

std::string CShellTree::SelectedPath() const { return PathOf(currentItem()); }

void CShellTree::ReadChildren(QTreeWidgetItem* item) {
  if (!item || ChildrenRead(item)) return;
  item->setData(0, kReadRole, true);
  const std::string path = PathOf(item);
  std::vector<Subfolder> folders;
  if (path.empty() || !ListSubfolders(path, folders) || folders.empty()) {
    item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
    return;
  }
  QList<QTreeWidgetItem*> children;
  children.reserve(qsizetype(folders.size()));
  for (const Subfolder& folder : folders) children.append(MakeChild(path, folder));
  item->addChildren(children);
}

QTreeWidgetItem* CShellTree::MakeChild(const std::string& parent, const Subfolder& folder) const {
  auto* child = new QTreeWidgetItem(QStringList{FromFsPath(folder.name)});
  child->setIcon(0, folderIcon_);
  child->setData(0, kPathRole, QByteArray::fromStdString(JoinPath(parent, folder.name)));
  child->setChildIndicatorPolicy(folder.mayHaveSubfolders ? QTreeWidgetItem::ShowIndicator
                                                          : QTreeWidgetItem::DontShowIndicatorWhenChildless);
  return child;
}

void CShellTree::UpdateChildren(QTreeWidgetItem* item) {
  const std::string path = PathOf(item);
  if (path.empty() || !ChildrenRead(item)) return;
  // A folder that cannot be read any more (removed, no permission) has no children.
  std::vector<Subfolder> folders;
  ListSubfolders(path, folders);
  // Both in NameLess order: one merge finds the children that go and the folders that come.
  int row = 0;
  size_t next = 0;
  while (row < item->childCount() || next < folders.size()) {
    QTreeWidgetItem* child = row < item->childCount() ? item->child(row) : nullptr;
    const std::string name = child ? NameOf(PathOf(child)) : std::string();
    if (child && (next == folders.size() || NameLess(name, folders[next].name))) {
      // Gone: the selection moves up out of it before it is deleted, not to a sibling.
      if (Holds(child, currentItem())) setCurrentItem(item);
      const std::string gone = PathOf(child);
      QStringList unwatch;
      for (const QString& watched : watcher_.directories()) {
        std::string rest;
        if (Below(gone, ToFsPath(watched), rest)) unwatch << watched;
      }
      if (!unwatch.isEmpty()) watcher_.removePaths(unwatch);
      delete item->takeChild(row);
    } else if (!child || NameLess(folders[next].name, name)) {
      item->insertChild(row++, MakeChild(path, folders[next++]));
    } else {
      // Stays; one not read yet takes the new listing's word on its sub-folders.
      if (!ChildrenRead(child))
        child->setChildIndicatorPolicy(folders[next].mayHaveSubfolders
                                           ? QTreeWidgetItem::ShowIndicator
                                           : QTreeWidgetItem::DontShowIndicatorWhenChildless);
      ++row;
      ++next;
    }
  }
  item->setChildIndicatorPolicy(item->childCount() ? QTreeWidgetItem::ShowIndicator
                                                   : QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

void CShellTree::UpdateChanged() {
  refreshTimer_.stop();
  const std::set<std::string> changed = std::move(changed_);
  changed_.clear();
  // The node at the top of the view stays there: folders coming and going above it do
  // not move the rows under the pointer.
  auto rootIndex = [this](QTreeWidgetItem* item) {
    while (item && item->parent()) item = item->parent();
    return item ? indexOfTopLevelItem(item) : -1;
  };
  QTreeWidgetItem* top = itemAt(0, 0);
  const std::string topPath = PathOf(top);
  const int topRoot = rootIndex(top);
  for (const std::string& folder : changed)
    for (QTreeWidgetItem* node : NodesOf(folder, false)) {
      UpdateChildren(node);
      // A folder removed and made again is a new folder: watched again.
      UpdateWatch(node);
    }
  if (topRoot < 0 || topPath.empty()) return;
  // Found again by path under the same top-level node: the old one may be gone.
  for (QTreeWidgetItem* node : NodesOf(topPath, false)) {
    if (rootIndex(node) != topRoot) continue;
    if (itemAt(0, 0) != node) scrollToItem(node, QAbstractItemView::PositionAtTop);
    break;
  }
}

void CShellTree::Refresh() {
  // The nodes that would be watched, also where a watch could not be set (no inotify
  // watches left). By path, parents first: a parent's update may delete a child's node.
  for (QTreeWidgetItemIterator it(this); *it; ++it)
    if (ChildrenRead(*it) && ((*it)->isExpanded() || *it == currentItem()) && !PathOf(*it).empty())
      changed_.insert(PathOf(*it));
  UpdateChanged();
}

void CShellTree::UpdateWatch(QTreeWidgetItem* item) {
  const std::string path = PathOf(item);
  if (path.empty()) return;
  const QString folder = FromFsPath(path);
  const bool wanted = ChildrenRead(item) && (item->isExpanded() || item == currentItem());
  const bool watched = watcher_.directories().contains(folder);
  // A folder that cannot be watched (no inotify watches left) still shows; F5 updates it.
  if (wanted && !watched) watcher_.addPath(folder);
  else if (!wanted && watched) watcher_.removePath(folder);
}

void CShellTree::OnCurrentChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous) {
  if (previous) UpdateWatch(previous);
  if (!current) return;
  ReadChildren(current);
  UpdateWatch(current);
  const std::string path = PathOf(current);
  if (!path.empty()) emit folderSelected(path);
}

std::vector<QTreeWidgetItem*> CShellTree::NodesOf(const std::string& folder, bool read) {
  const std::string target = Trimmed(folder);
  // Every top-level node that holds the target, the closest first.
  std::vector<std::pair<QTreeWidgetItem*, std::string>> starts;
  for (int i = 0; i < topLevelItemCount(); ++i) {
    const std::string root = PathOf(topLevelItem(i));
    std::string below;
    if (!root.empty() && Below(root, target, below)) starts.emplace_back(topLevelItem(i), below);
  }
  std::stable_sort(starts.begin(), starts.end(),
                   [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
  std::vector<QTreeWidgetItem*> nodes;
  for (auto& [node, rest] : starts) {
    // Down one name at a time; empty names ("a//b") are skipped.
    size_t at = 0;
    while (node && at < rest.size()) {
      const size_t slash = std::min(rest.find('/', at), rest.size());
      const std::string name = rest.substr(at, slash - at);
      at = slash + 1;
      if (name.empty() || name == ".") continue;
      if (read) ReadChildren(node);
      QTreeWidgetItem* next = nullptr;
      const QByteArray wanted = QByteArray::fromStdString(JoinPath(PathOf(node), name));
      for (int i = 0; i < node->childCount() && !next; ++i)
        if (node->child(i)->data(0, kPathRole).toByteArray() == wanted) next = node->child(i);
      node = next;
    }
    if (node) nodes.push_back(node);
    // Reading goes down under the closest node only: a folder missing there is missing.
    if (read) break;
  }
  return nodes;
}

bool CShellTree::SelectPath(const std::string& folder) {
  const std::vector<QTreeWidgetItem*> found = NodesOf(folder, true);
  QTreeWidgetItem* node = found.empty() ? nullptr : found.front();
  if (!node) return false;
  for (QTreeWidgetItem* up = node->parent(); up; up = up->parent()) up->setExpanded(true);
  if (currentItem() == node) {
    emit folderSelected(PathOf(node));
  } else {
    setCurrentItem(node);
  }
  scrollToItem(node, QAbstractItemView::PositionAtCenter);
  return true;
}

void CShellTree::showEvent(QShowEvent* event) {
  QTreeWidget::showEvent(event);
  // A node chosen before the first showing was scrolled to with a size the tree did not
  // have yet.
  if (!event->spontaneous())
    QTimer::singleShot(0, this, [this] {
      // The current item is looked up when the timer fires, not captured earlier, since it may
      // have changed or been deleted by then.
      if (QTreeWidgetItem* current = currentItem()) scrollToItem(current, QAbstractItemView::PositionAtCenter);
    });
}

void CShellTree::dragEnterEvent(QDragEnterEvent* event) { AnswerFolderDrag(event); }

void CShellTree::dragMoveEvent(QDragMoveEvent* event) { AnswerFolderDrag(event); }

// The base class handler is not called, so the tree widget does not try to insert the dropped data
// as items.
void CShellTree::dropEvent(QDropEvent* event) {
  const std::string path = TakeFolderDrop(event);
  if (!path.empty()) emit pathDropped(path);
}
