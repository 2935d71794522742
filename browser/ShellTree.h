// CShellTree: the folders of the machine as a tree.
//
// The top level is the user's home folder, the mounted volumes (IsUserVolume) and the
// root folder "/", in that order, volumes by name. Below them every node is a folder;
// hidden folders are left out and siblings are in NameLess order. A node's children are
// read once, at its first expansion or its first selection, whichever comes first (a
// selection reads them without expanding the node); later changes on disk do not show.
// A node may have no path (FolderRoot with an empty path): selecting it changes nothing.
//
// Selecting a node with a path reports it (folderSelected), and so does SelectPath. Dropping
// a folder or files from a file manager onto the tree reports what was dropped
// (pathDropped); the window shows that folder, or the file's folder.
//
// Threads: the window thread only; folders are read there, as they are needed.
#pragma once

#include <QIcon>
#include <QString>
#include <QTreeWidget>
#include <string>
#include <vector>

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
  void OnCurrentChanged(QTreeWidgetItem* current);
  QIcon folderIcon_;
};
