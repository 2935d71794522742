/*
 * Keeps the listed files in a vector and, in two maps keyed by row number, the pictures and
 * failures of those rows that have them. Because the keys are positions, each insertion or removal
 * of rows has to renumber both maps in step with the vector. Pictures come in through SetMade and
 * leave through KeepOnly, ClearMade, a removal or a Reset, and a record's thumbnailIndex is
 * nonzero only while its row has one. Row changes run between the model's begin and end calls, and
 * changes to a row's content are announced with dataChanged.
 */
#include "browser/ThumbnailTable.h"

#include <QColor>
#include <QPainter>
#include <algorithm>

#include "controls/FsPath.h"
#include "controls/SharedImages.h"
#include "formats/FolderListing.h"

namespace {

// A change of more stretches than this resets the model: each stretch costs a view a pass
// over its items, a reset one pass in all.
constexpr size_t kMaxStretches = 32;

// The empty thumbnail box: a one-pixel frame, light at the top and left, dark at the
// bottom and right, white inside.
QImage FramedBox() {
  QImage image(kThumbnailWidth, kThumbnailHeight, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  const int r = kThumbnailWidth - 1, b = kThumbnailHeight - 1;
  p.setPen(QColor(240, 240, 240));
  p.drawLine(0, 0, r, 0);
  p.drawLine(0, 0, 0, b);
  // The dark lines are drawn last, so the top right and bottom left corners, shared with the light
  // lines, end up dark.
  p.setPen(QColor(100, 100, 100));
  p.drawLine(0, b, r, b);
  p.drawLine(r, 0, r, b);
  return image;
}

// Moves the keys from `from` on by delta (rows that moved).
template <class Map>
void ShiftKeys(Map& map, int from, int delta) {
  // The nodes are collected in a second map because a new key may still belong to a row that has
  // not moved: shifting rows 4 and 5 by 1 in place would run 4 into 5. Moving nodes also spares
  // copying the values.
  Map moved;
  for (auto it = map.lower_bound(from); it != map.end();) {
    // The iterator steps on before the extraction, which would leave it pointing at a node outside
    // the map.
    auto node = map.extract(it++);
    node.key() += delta;
    moved.insert(std::move(node));
  }
  map.merge(moved);
}

// How many runs of consecutive numbers an ascending list holds.
size_t Stretches(const std::vector<int>& rows) {
  // For example, 3, 4, 7 gives 2: the 4 continues the 3, and the 7 starts anew.
  size_t n = 0;
  for (size_t i = 0; i < rows.size(); ++i)
    if (i == 0 || rows[i] != rows[i - 1] + 1) ++n;
  return n;
}

}  // namespace

QImage PlaceholderImage() {
  QImage image = FramedBox();
  QPainter p(&image);
  p.drawImage(18, 12, QImage(QString::fromLatin1(kLoadingImage)));
  return image;
}

QImage UnreadableImage() {
  QImage image = FramedBox();
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor red(200, 40, 40);
  p.setPen(QPen(red, 3));
  const QRectF sign(kThumbnailWidth / 2.0 - 17, 10, 34, 34);
  p.drawEllipse(sign);
  // The circle's radius is 17. Insetting the square's corners by 6 puts the bar's ends 11 across
  // and 11 down from the centre, about 15.6 away, so they stay inside the ring.
  p.drawLine(sign.topLeft() + QPointF(6, 6), sign.bottomRight() - QPointF(6, 6));
  QFont font = p.font();
  font.setPixelSize(12);
  p.setFont(font);
  p.setPen(QColor(60, 60, 60));
  p.drawText(QRect(2, 50, kThumbnailWidth - 4, 24), Qt::AlignCenter, QObject::tr("Cannot be read"));
  return image;
}

// Both stock pictures are drawn once here and shared by the rows without a picture. Since they are
// pixmaps, the application object must exist before a table does.
ThumbnailTable::ThumbnailTable(QObject* parent)
    : QAbstractListModel(parent),
      placeholder_(QPixmap::fromImage(PlaceholderImage())),
      unreadable_(QPixmap::fromImage(UnreadableImage())) {}

int ThumbnailTable::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : size(); }

QVariant ThumbnailTable::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= size()) return {};
  const ImageFileInfo& record = Record(index.row());
  switch (role) {
    case Qt::DisplayRole: return FromFsPath(ThumbnailLabel(record.name));
    case Qt::DecorationRole: return Picture(index.row());
    case Qt::ToolTipRole: {
      QString tip = FromFsPath(ThumbnailInfoTip(record));
      const std::string& failure = Failure(index.row());
      if (!failure.empty()) tip += tr("Cannot be read: %1").arg(QString::fromStdString(failure));
      return tip;
    }
    case Qt::ForegroundRole: return QColor(255, 0, 0);
    case kPathRole: return QByteArray::fromStdString(record.path);
    default: return {};
  }
}

void ThumbnailTable::Reset(std::vector<ImageFileInfo> records) {
  beginResetModel();
  records_ = std::move(records);
  pictures_.clear();
  failures_.clear();
  endResetModel();
}

bool ThumbnailTable::Update(std::vector<ImageFileInfo> listed) {
  // Both lists are in the listing's order: one merge finds the rows that go and come.
  std::vector<int> gone, added;
  // Old row to new row, -1 for a row that goes. With a, c, d listed again as a, b, d this becomes
  // 0, -1, 2, while gone and added each hold 1. Only the reset below reads it.
  std::vector<int> newRow(records_.size(), -1);
  size_t i = 0, j = 0;
  while (i < records_.size() || j < listed.size()) {
    if (j == listed.size() || (i < records_.size() && NameLess(records_[i].name, listed[j].name))) {
      gone.push_back(int(i++));
    } else if (i == records_.size() || NameLess(listed[j].name, records_[i].name)) {
      added.push_back(int(j++));
    } else {
      // Neither name sorts before the other, so it is the same file and both sides advance.
      newRow[i++] = int(j++);
    }
  }
  if (gone.empty() && added.empty()) return false;

  // 32 stretches are still applied one by one; 33 reset the model.
  if (Stretches(gone) + Stretches(added) > kMaxStretches) {
    beginResetModel();
    std::map<int, Kept> pictures;
    std::map<int, std::string> failures;
    for (size_t row = 0; row < records_.size(); ++row) {
      const int to = newRow[row];
      if (to < 0) continue;
      // The old record replaces the freshly listed one, so the facts already read survive; new
      // files keep their listed record.
      listed[size_t(to)] = std::move(records_[row]);
      if (auto node = pictures_.extract(int(row))) {
        node.key() = to;
        pictures.insert(std::move(node));
      }
      if (auto node = failures_.extract(int(row))) {
        node.key() = to;
        failures.insert(std::move(node));
      }
    }
    records_ = std::move(listed);
    pictures_ = std::move(pictures);
    failures_ = std::move(failures);
    endResetModel();
    return true;
  }
  // The rows that go, from the bottom up, leave the rows that stay in their order; the new
  // rows, from the top down, each find the rows before them in place.
  for (size_t end = gone.size(); end > 0;) {
    size_t first = end - 1;
    while (first > 0 && gone[first - 1] == gone[first] - 1) --first;
    // The numbers in `gone` are rows of the old list, valid only while nothing above them has been
    // removed. With 1, 2, 5 gone, row 5 goes first, then 1 to 2.
    RemoveRows(gone[first], gone[end - 1]);
    end = first;
  }
  for (size_t first = 0; first < added.size();) {
    size_t last = first;
    while (last + 1 < added.size() && added[last + 1] == added[last] + 1) ++last;
    InsertRows(added[first], listed.begin() + added[first], listed.begin() + added[last] + 1);
    first = last + 1;
  }
  return false;
}

void ThumbnailTable::RemoveRows(int first, int last) {
  beginRemoveRows({}, first, last);
  records_.erase(records_.begin() + first, records_.begin() + last + 1);
  // The removed rows' entries must go before the shift, because the rows below take over their
  // numbers. Removing 2 to 4 shifts by -3, so row 5 becomes row 2.
  pictures_.erase(pictures_.lower_bound(first), pictures_.upper_bound(last));
  failures_.erase(failures_.lower_bound(first), failures_.upper_bound(last));
  ShiftKeys(pictures_, last + 1, first - last - 1);
  ShiftKeys(failures_, last + 1, first - last - 1);
  endRemoveRows();
}

void ThumbnailTable::InsertRows(int at, std::vector<ImageFileInfo>::iterator first,
                                std::vector<ImageFileInfo>::iterator last) {
  const int n = int(last - first);
  beginInsertRows({}, at, at + n - 1);
  // Opens a gap of n keys at `at`, so the new rows start with neither picture nor failure.
  ShiftKeys(pictures_, at, n);
  ShiftKeys(failures_, at, n);
  records_.insert(records_.begin() + at, std::make_move_iterator(first), std::make_move_iterator(last));
  endInsertRows();
}

int ThumbnailTable::RowOf(const std::string& path) const {
  // Paths of one folder in the listing's order: NameLess orders them as their names.
  const auto at = std::lower_bound(records_.begin(), records_.end(), path,
                                   [](const ImageFileInfo& r, const std::string& p) { return NameLess(r.path, p); });
  // The search gives the first record not before the path, which may be another file or the end,
  // hence the comparison.
  return at != records_.end() && at->path == path ? int(at - records_.begin()) : -1;
}

std::vector<uint8_t> ThumbnailTable::PictureFlags() const {
  std::vector<uint8_t> flags(records_.size(), 0);
  // Failed rows stay 0, so a loader given these flags may try them again.
  for (const auto& [row, kept] : pictures_) flags[size_t(row)] = 1;
  return flags;
}

const std::string& ThumbnailTable::Failure(int row) const {
  // A lasting empty string lets the method return a reference for rows without a failure too.
  static const std::string kNone;
  const auto at = failures_.find(row);
  return at == failures_.end() ? kNone : at->second;
}

void ThumbnailTable::ClearMade(int row) {
  if (row < 0 || row >= size()) return;
  records_[size_t(row)].thumbnailIndex = 0;
  pictures_.erase(row);
  failures_.erase(row);
  const QModelIndex at = index(row);
  emit dataChanged(at, at, {Qt::DecorationRole, Qt::ToolTipRole});
}

const QPixmap& ThumbnailTable::Picture(int row) const {
  const auto at = pictures_.find(row);
  // A row's own picture wins over a noted failure.
  if (at != pictures_.end()) return at->second.picture;
  return failures_.count(row) ? unreadable_ : placeholder_;
}

void ThumbnailTable::SetMade(int row, const ImageFileInfo& facts, const QPixmap& picture, kit::BudgetCharge charge,
                             const std::string& failure) {
  if (row < 0 || row >= size()) return;
  ImageFileInfo& record = records_[size_t(row)];
  record.valid = facts.valid;
  record.bitsPerPixel = facts.bitsPerPixel;
  record.fileSize = facts.fileSize;
  record.width = facts.width;
  record.height = facts.height;
  record.created = facts.created;
  record.createdText = facts.createdText;
  // One more than the row, so that row 0 with a picture still differs from 0, which means none.
  record.thumbnailIndex = picture.isNull() ? 0 : row + 1;
  // With a null picture the charge is not stored and ends with this call.
  if (picture.isNull()) pictures_.erase(row);
  else pictures_[row] = Kept{picture, std::move(charge)};
  if (failure.empty()) failures_.erase(row);
  else failures_[row] = failure;
  const QModelIndex at = index(row);
  emit dataChanged(at, at, {Qt::DecorationRole, Qt::ToolTipRole});
}

std::vector<int> ThumbnailTable::KeepOnly(int from, int to) {
  std::vector<int> rows;
  Drop(pictures_.begin(), pictures_.lower_bound(from), rows);
  // An empty range such as 0 to -1 gives the bound -1, so every picture is dropped. Failures are
  // not touched.
  Drop(pictures_.upper_bound(std::max(from - 1, to)), pictures_.end(), rows);
  return rows;
}

void ThumbnailTable::Drop(std::map<int, Kept>::iterator first, std::map<int, Kept>::iterator last,
                          std::vector<int>& rows) {
  if (first == last) return;
  // Both row numbers are read before the erase, which invalidates the iterators they come from.
  const int top = first->first, bottom = std::prev(last)->first;
  for (auto it = first; it != last; ++it) {
    rows.push_back(it->first);
    records_[size_t(it->first)].thumbnailIndex = 0;
  }
  // Erasing the entries also gives up the budget charges kept with the pictures.
  pictures_.erase(first, last);
  // One notice for the stretch: rows in it without a picture do not change, which is harmless.
  emit dataChanged(index(top), index(bottom), {Qt::DecorationRole});
}
