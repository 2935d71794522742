// ThumbnailTable: the thumbnail view's items, one ImageFileInfo record per listed file
// (item j is record j), with the pictures made for the items near the view.
//
// Items answer with a short red label (ThumbnailLabel), their picture or the "Loading.."
// placeholder while they have none, and the info tip of their facts. The table lives on
// the window thread and only changes there: the loader's results reach it through SetMade.
//
// Memory: every record is kept, but pictures only for the rows the view keeps (KeepOnly),
// each with the budget charge of its pixels, so what the pictures hold grows with the
// view, not with the folder. A record's facts stay once read.
#pragma once

#include <QAbstractListModel>
#include <QImage>
#include <QPixmap>
#include <map>
#include <string>
#include <vector>

#include "formats/ImageFormats.h"
#include "kit/MemoryBudget.h"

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
  // and the item's picture with the charge of its pixels; a null picture keeps (or brings
  // back) the placeholder.
  void SetMade(int row, const ImageFileInfo& facts, const QPixmap& picture, kit::BudgetCharge charge = {});
  // Drops the pictures of the rows outside from..to (their items show the placeholder
  // again) and returns those rows, ascending.
  std::vector<int> KeepOnly(int from, int to);

  int size() const { return int(records_.size()); }
  const ImageFileInfo& Record(int row) const { return records_[size_t(row)]; }
  bool HasPicture(int row) const { return records_[size_t(row)].thumbnailIndex != 0; }
  const QPixmap& Picture(int row) const;
  // How many rows have their picture now.
  int PictureCount() const { return int(pictures_.size()); }

 private:
  struct Kept {
    QPixmap picture;
    kit::BudgetCharge charge;
  };
  void Drop(std::map<int, Kept>::iterator first, std::map<int, Kept>::iterator last, std::vector<int>& rows);

  std::vector<ImageFileInfo> records_;
  std::map<int, Kept> pictures_;  // by row
  QPixmap placeholder_;
};
