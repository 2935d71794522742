// What a drop from a file manager names for the browser's folder tree and thumbnail view.
#pragma once

#include <string>

class QDragMoveEvent;
class QDropEvent;
class QMimeData;

// The folder to show for dropped data: the first local file or folder among its URLs,
// through FolderToShow (a folder itself, a file's folder); empty when there is none.
std::string DroppedFolder(const QMimeData* data);

// Accepts a drag (entering or moving) that names a folder, ignores any other.
void AnswerFolderDrag(QDragMoveEvent* event);

// The folder a drop names, the drop accepted; empty, the drop ignored, when it names none.
std::string TakeFolderDrop(QDropEvent* event);
