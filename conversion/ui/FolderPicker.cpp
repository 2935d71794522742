/*
 * Runs a modal folder chooser from the nearest folder that exists and keeps the path chosen as the
 * result.
 */
#include "conversion/ui/FolderPicker.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

#include "controls/FsPath.h"

CFolderPicker::CFolderPicker(std::string initialFolder, QWidget* owner)
    : folder_(std::move(initialFolder)), owner_(owner) {}

int CFolderPicker::Run() {
  // A folder that Convert! has not created yet opens the chooser at its nearest ancestor.
  QString start = FromFsPath(folder_).trimmed();
  // Climbs one level a turn; the root is its own parent and a bare name's parent is ".", and both
  // end the loop.
  while (!start.isEmpty() && !QFileInfo(start).isDir()) {
    const QString up = QFileInfo(start).path();
    if (up == start || up == QStringLiteral(".")) start.clear();
    else start = up;
  }
  QFileDialog dialog(owner_);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  if (!start.isEmpty()) dialog.setDirectory(start);
  // folder_ stays as it was here.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return 2;
  folder_ = ToFsPath(QDir::toNativeSeparators(dialog.selectedFiles().first()));
  return 1;
}
