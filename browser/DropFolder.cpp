#include "browser/DropFolder.h"

#include <QFile>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include "formats/FolderListing.h"

std::string DroppedFolder(const QMimeData* data) {
  if (!data || !data->hasUrls()) return {};
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) continue;
    std::string folder = FolderToShow(QFile::encodeName(url.toLocalFile()).toStdString());
    if (!folder.empty()) return folder;
  }
  return {};
}

void AnswerFolderDrag(QDragMoveEvent* event) {
  if (!DroppedFolder(event->mimeData()).empty()) event->acceptProposedAction();
  else event->ignore();
}

std::string TakeFolderDrop(QDropEvent* event) {
  std::string folder = DroppedFolder(event->mimeData());
  if (folder.empty()) event->ignore();
  else event->acceptProposedAction();
  return folder;
}
