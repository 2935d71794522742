#include "browser/ShellTree.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileIconProvider>
#include <QHeaderView>
#include <QShowEvent>
#include <QStorageInfo>
#include <QTimer>
#include <algorithm>

#include "browser/DropFolder.h"
#include "controls/FsPath.h"
#include "formats/FolderListing.h"

namespace {

constexpr int kPathRole = Qt::UserRole + 1;
constexpr int kReadRole = Qt::UserRole + 2;

// The path without trailing slashes ("/" stays).
std::string Trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The rest of `path` below `root`, or false when root is not one of its folders.
bool Below(const std::string& root, const std::string& path, std::string& rest) {
  if (root == "/") {
    if (path.empty() || path[0] != '/') return false;
    rest = path.substr(1);
    return true;
  }
  if (path == root) {
    rest.clear();
    return true;
  }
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

  connect(this, &QTreeWidget::itemExpanded, this, &CShellTree::ReadChildren);
  connect(this, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* current, QTreeWidgetItem*) { OnCurrentChanged(current); });
}

void CShellTree::Fill(const std::vector<FolderRoot>& roots) {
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
  for (const Subfolder& folder : folders) {
    auto* child = new QTreeWidgetItem(QStringList{FromFsPath(folder.name)});
    child->setIcon(0, folderIcon_);
    child->setData(0, kPathRole, QByteArray::fromStdString(JoinPath(path, folder.name)));
    child->setChildIndicatorPolicy(folder.mayHaveSubfolders ? QTreeWidgetItem::ShowIndicator
                                                            : QTreeWidgetItem::DontShowIndicatorWhenChildless);
    children.append(child);
  }
  item->addChildren(children);
}

void CShellTree::OnCurrentChanged(QTreeWidgetItem* current) {
  if (!current) return;
  ReadChildren(current);
  const std::string path = PathOf(current);
  if (!path.empty()) emit folderSelected(path);
}

bool CShellTree::SelectPath(const std::string& folder) {
  const std::string target = Trimmed(folder);
  // The top-level node that holds the target most closely.
  QTreeWidgetItem* node = nullptr;
  std::string rest;
  size_t best = 0;
  for (int i = 0; i < topLevelItemCount(); ++i) {
    const std::string root = PathOf(topLevelItem(i));
    std::string below;
    if (root.empty() || !Below(root, target, below)) continue;
    if (!node || root.size() > best) {
      node = topLevelItem(i);
      rest = below;
      best = root.size();
    }
  }
  if (!node) return false;
  // Down one name at a time; empty names ("a//b") are skipped.
  size_t at = 0;
  while (at < rest.size()) {
    const size_t slash = std::min(rest.find('/', at), rest.size());
    const std::string name = rest.substr(at, slash - at);
    at = slash + 1;
    if (name.empty() || name == ".") continue;
    ReadChildren(node);
    QTreeWidgetItem* next = nullptr;
    const QByteArray wanted = QByteArray::fromStdString(JoinPath(PathOf(node), name));
    for (int i = 0; i < node->childCount() && !next; ++i)
      if (node->child(i)->data(0, kPathRole).toByteArray() == wanted) next = node->child(i);
    if (!next) return false;
    node = next;
  }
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
      if (QTreeWidgetItem* current = currentItem()) scrollToItem(current, QAbstractItemView::PositionAtCenter);
    });
}

void CShellTree::dragEnterEvent(QDragEnterEvent* event) { AnswerFolderDrag(event); }

void CShellTree::dragMoveEvent(QDragMoveEvent* event) { AnswerFolderDrag(event); }

void CShellTree::dropEvent(QDropEvent* event) {
  const std::string path = TakeFolderDrop(event);
  if (!path.empty()) emit pathDropped(path);
}
