// CShellTree: the folders of the machine as a tree.
//
// The top level is the user's home folder, the mounted volumes (IsUserVolume) and the
// root folder "/", in that order, volumes by name. Below them every node is a folder;
// hidden folders are left out and siblings are in NameLess order. A node's children are
// read at its first expansion or its first selection, whichever comes first (a selection
// reads them without expanding the node).
//
// The folders of the expanded nodes and of the selected one are watched: a folder made,
// removed or renamed there shows a moment later (kRefreshDelay; a burst of changes is one
// update), children that stay keep their nodes, expansion and selection. A node expanded
// again is read again, since it was not watched while collapsed. When the selected node's
// folder goes, its parent is selected. Refresh (F5) reads every watched node again at once.
// A node may have no path (FolderRoot with an empty path): selecting it changes nothing.
//
// Selecting a node with a path reports it (folderSelected), and so does SelectPath. Dropping
// a folder or files from a file manager onto the tree reports what was dropped
// (pathDropped); the window shows that folder, or the file's folder.
//
// Threads: the window thread only; folders are read there, as they are needed.
#pragma once

#include <QFileSystemWatcher>
#include <QIcon>
#include <QString>
#include <QTimer>
#include <QTreeWidget>
#include <set>
#include <string>
#include <vector>

struct Subfolder;

struct FolderRoot {
  QString name;      // shown
  std::string path;  // the file system's bytes; empty: a node without a path
  QIcon icon;
};

// The top level for this machine: home, the mounted volumes by name, "/".
std::vector<FolderRoot> DefaultFolderRoots();

class CShellTree : public QTreeWidget {
  Q_OBJECT

 public:
  explicit CShellTree(QWidget* parent = nullptr);

  // Builds the top level from roots, in their order, replacing what was there. Selects
  // nothing.
  void Fill(const std::vector<FolderRoot>& roots);
  // Selects the first top-level node (and so reports its folder).
  void SelectFirst();
  // Selects the node of this folder, reading the children of the nodes on the way down
  // and expanding them; reports the folder even when its node was selected already.
  // False, selecting nothing, when the folder has no node (missing, hidden, or under no
  // top-level node).
  bool SelectPath(const std::string& folder);

  // The file-system path of the selected node; empty when nothing is selected or the node
  // has no path.
  std::string SelectedPath() const;
  static std::string PathOf(const QTreeWidgetItem* item);
  // Whether the node's children have been read.
  static bool ChildrenRead(const QTreeWidgetItem* item);
  // Reads the children of every expanded node and of the selected one again now (F5),
  // watched or not; the pending update of a watched change is done with it.
  void Refresh();
  // The folders watched now (tests).
  QStringList WatchedFolders() const { return watcher_.directories(); }

 signals:
  void folderSelected(const std::string& path);
  // A folder or a file was dropped here (the first one that exists, when several were).
  void pathDropped(const std::string& path);

 protected:
  void showEvent(QShowEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void ReadChildren(QTreeWidgetItem* item);
  QTreeWidgetItem* MakeChild(const std::string& parent, const Subfolder& folder) const;
  // Reads the children of a node whose children were read again, keeping the nodes of
  // the folders that stay.
  void UpdateChildren(QTreeWidgetItem* item);
  void UpdateChanged();
  // Watches the node's folder while it is read and expanded or selected.
  void UpdateWatch(QTreeWidgetItem* item);
  // The nodes of this folder under every top-level node that holds it, the closest first,
  // as far as the tree has read them (read: reading children on the way down).
  std::vector<QTreeWidgetItem*> NodesOf(const std::string& folder, bool read);
  void OnCurrentChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
  QIcon folderIcon_;
  QFileSystemWatcher watcher_;
  QTimer refreshTimer_;
  std::set<std::string> changed_;  // watched folders that changed since the last update
};
