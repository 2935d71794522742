// ThumbnailTable: the thumbnail view's items, one ImageFileInfo record per listed file
// (item j is record j), with the picture made for it.
//
// Items answer with a short red label (ThumbnailLabel), their picture or the "Loading.."
// placeholder until it is made, and the info tip of their facts. The table lives on the
// window thread and only changes there: the loader's results reach it through SetMade.
#pragma once

#include <QAbstractListModel>
#include <QImage>
#include <QPixmap>
#include <string>
#include <vector>

#include "formats/ImageFormats.h"

// The picture box of a thumbnail.
inline constexpr int kThumbnailWidth = 100;
inline constexpr int kThumbnailHeight = 80;

// The placeholder: a one-pixel frame, light at the top and left, dark at the bottom and
// right, white inside, and the "Loading.." art (64 x 56) centred at (18, 12).
QImage PlaceholderImage();

class ThumbnailTable : public QAbstractListModel {
  Q_OBJECT

 public:
  // The record's full path, as the file system's bytes (QByteArray).
  static constexpr int kPathRole = Qt::UserRole + 1;

  explicit ThumbnailTable(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // Replaces every item; each shows the placeholder until SetMade.
  void Reset(std::vector<ImageFileInfo> records);
  // Takes the facts that ReadImageFileInfo fills from `facts` (name, path and kind stay)
  // and the item's picture; a null picture keeps the placeholder.
  void SetMade(int row, const ImageFileInfo& facts, const QPixmap& picture);

  int size() const { return int(records_.size()); }
  const ImageFileInfo& Record(int row) const { return records_[size_t(row)]; }
  bool HasPicture(int row) const { return records_[size_t(row)].thumbnailIndex != 0; }
  const QPixmap& Picture(int row) const { return HasPicture(row) ? pictures_[size_t(row)] : placeholder_; }

 private:
  std::vector<ImageFileInfo> records_;
  std::vector<QPixmap> pictures_;
  QPixmap placeholder_;
};
