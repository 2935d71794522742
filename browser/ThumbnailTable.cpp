#include "browser/ThumbnailTable.h"

#include <QColor>
#include <QPainter>

#include "controls/FsPath.h"
#include "controls/SharedImages.h"
#include "formats/FolderListing.h"

QImage PlaceholderImage() {
  QImage image(kThumbnailWidth, kThumbnailHeight, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  const int r = kThumbnailWidth - 1, b = kThumbnailHeight - 1;
  p.setPen(QColor(240, 240, 240));
  p.drawLine(0, 0, r, 0);
  p.drawLine(0, 0, 0, b);
  p.setPen(QColor(100, 100, 100));
  p.drawLine(0, b, r, b);
  p.drawLine(r, 0, r, b);
  p.drawImage(18, 12, QImage(QString::fromLatin1(kLoadingImage)));
  return image;
}

ThumbnailTable::ThumbnailTable(QObject* parent)
    : QAbstractListModel(parent), placeholder_(QPixmap::fromImage(PlaceholderImage())) {}

int ThumbnailTable::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : size(); }

QVariant ThumbnailTable::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= size()) return {};
  const ImageFileInfo& record = Record(index.row());
  switch (role) {
    case Qt::DisplayRole: return FromFsPath(ThumbnailLabel(record.name));
    case Qt::DecorationRole: return Picture(index.row());
    case Qt::ToolTipRole: return FromFsPath(ThumbnailInfoTip(record));
    case Qt::ForegroundRole: return QColor(255, 0, 0);
    case kPathRole: return QByteArray::fromStdString(record.path);
    default: return {};
  }
}

void ThumbnailTable::Reset(std::vector<ImageFileInfo> records) {
  beginResetModel();
  records_ = std::move(records);
  pictures_.clear();
  endResetModel();
}

const QPixmap& ThumbnailTable::Picture(int row) const {
  const auto at = pictures_.find(row);
  return at == pictures_.end() ? placeholder_ : at->second.picture;
}

void ThumbnailTable::SetMade(int row, const ImageFileInfo& facts, const QPixmap& picture, kit::BudgetCharge charge) {
  if (row < 0 || row >= size()) return;
  ImageFileInfo& record = records_[size_t(row)];
  record.valid = facts.valid;
  record.bitsPerPixel = facts.bitsPerPixel;
  record.fileSize = facts.fileSize;
  record.width = facts.width;
  record.height = facts.height;
  record.created = facts.created;
  record.createdText = facts.createdText;
  record.thumbnailIndex = picture.isNull() ? 0 : row + 1;
  if (picture.isNull()) pictures_.erase(row);
  else pictures_[row] = Kept{picture, std::move(charge)};
  const QModelIndex at = index(row);
  emit dataChanged(at, at, {Qt::DecorationRole, Qt::ToolTipRole});
}

std::vector<int> ThumbnailTable::KeepOnly(int from, int to) {
  std::vector<int> rows;
  Drop(pictures_.begin(), pictures_.lower_bound(from), rows);
  Drop(pictures_.upper_bound(std::max(from - 1, to)), pictures_.end(), rows);
  return rows;
}

void ThumbnailTable::Drop(std::map<int, Kept>::iterator first, std::map<int, Kept>::iterator last,
                          std::vector<int>& rows) {
  if (first == last) return;
  const int top = first->first, bottom = std::prev(last)->first;
  for (auto it = first; it != last; ++it) {
    rows.push_back(it->first);
    records_[size_t(it->first)].thumbnailIndex = 0;
  }
  pictures_.erase(first, last);
  // One notice for the stretch: rows in it without a picture do not change, which is harmless.
  emit dataChanged(index(top), index(bottom), {Qt::DecorationRole});
}
