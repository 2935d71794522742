// ThumbnailTable: the thumbnail view's items, one ImageFileInfo record per listed file
// (item j is record j), with the pictures made for the items near the view.
//
// Items answer with a short red label (ThumbnailLabel), their picture or the "Loading.."
// placeholder while they have none, and the info tip of their facts. An item whose file
// could not be read shows the "cannot be read" picture instead, and its tip ends with the
// reason. The table lives on
// the window thread and only changes there: the loader's results reach it through SetMade.
//
// When the folder changes on disk the table takes its new listing (Update): rows of files
// that stay keep their facts, pictures and failures; the others go or come as stretches of
// removed and inserted rows, so a view keeps its selection and its place.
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
// The picture of a file that cannot be read: the placeholder's frame around a struck-out
// circle and the words "Cannot be read".
QImage UnreadableImage();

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
  // back) the placeholder. A failure (why the file could not be read) shows the "cannot
  // be read" picture and is added to the tip; a later SetMade without one clears it.
  void SetMade(int row, const ImageFileInfo& facts, const QPixmap& picture, kit::BudgetCharge charge = {},
               const std::string& failure = {});
  // The folder's new listing (records with name, path and kind, in the listing's order):
  // rows whose name stays keep what they have; rows of names that went are removed and
  // rows of new names inserted, stretch by stretch. A change of more stretches than a
  // view can take one by one resets the model instead; true then.
  bool Update(std::vector<ImageFileInfo> listed);
  // The row of this path (a listed record's `path`), or -1.
  int RowOf(const std::string& path) const;
  // For each row, whether it has its picture (the loader's `made` flags).
  std::vector<uint8_t> PictureFlags() const;
  // Why the row's file could not be read; empty when it was read or is not yet.
  const std::string& Failure(int row) const;
  // The row shows the placeholder again, its picture and failure gone (its file changed).
  void ClearMade(int row);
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
  // The rows first..last go, and the rows after them move up.
  void RemoveRows(int first, int last);
  // `rows` come in at row `at`, and the rows from there move down.
  void InsertRows(int at, std::vector<ImageFileInfo>::iterator first, std::vector<ImageFileInfo>::iterator last);

  std::vector<ImageFileInfo> records_;
  std::map<int, Kept> pictures_;          // by row
  std::map<int, std::string> failures_;   // by row
  QPixmap placeholder_;
  QPixmap unreadable_;
};
