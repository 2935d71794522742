// What a drop from a file manager names for the browser's folder tree and thumbnail view.
#pragma once

#include <string>

class QDragMoveEvent;
class QDropEvent;
class QMimeData;

// The first local folder or file among the dropped URLs that has a folder to show
// (FolderToShow), as the file system's bytes; empty when there is none.
std::string DroppedPath(const QMimeData* data);

// Accepts a drag (entering or moving) that names such a path, ignores any other.
void AnswerFolderDrag(QDragMoveEvent* event);

// The path a drop names, the drop accepted; empty, the drop ignored, when it names none.
std::string TakeFolderDrop(QDropEvent* event);
