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
  pictures_.assign(records_.size(), QPixmap());
  endResetModel();
}

void ThumbnailTable::SetMade(int row, const ImageFileInfo& facts, const QPixmap& picture) {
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
  pictures_[size_t(row)] = picture;
  const QModelIndex at = index(row);
  emit dataChanged(at, at, {Qt::DecorationRole, Qt::ToolTipRole});
}
