/*
 * Drag and drop are decided by the same search for a path, so the answer shown while dragging
 * matches what the drop then does.
 */
#include "browser/DropFolder.h"

#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include "controls/FsPath.h"
#include "formats/FolderListing.h"

std::string DroppedPath(const QMimeData* data) {
  if (!data || !data->hasUrls()) return {};
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) continue;
    std::string path = ToFsPath(url.toLocalFile());
    // An unsuitable entry does not end the search: a web link followed by a local folder gives the
    // folder.
    if (!FolderToShow(path).empty()) return path;
  }
  return {};
}

void AnswerFolderDrag(QDragMoveEvent* event) {
  if (!DroppedPath(event->mimeData()).empty()) event->acceptProposedAction();
  else event->ignore();
}

std::string TakeFolderDrop(QDropEvent* event) {
  std::string path = DroppedPath(event->mimeData());
  if (path.empty()) event->ignore();
  else event->acceptProposedAction();
  return path;
}
