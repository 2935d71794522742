/*
 * Shows the controller's record table as two columns and turns the user's gestures into signals.
 * The model answers the view's questions straight from the shared table, without a copy of its
 * own, and brackets a change of rows with Qt's begin and end calls so that the view and its
 * selection follow. The view keeps the row under the pointer, which the delegate reads back when a
 * cell is drawn. Drops and the Delete key change nothing here: they are emitted for a receiver to
 * act on.
 */
#include "browser/ConversionListView.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QHoverEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QStyledItemDelegate>
#include <QUrl>
#include <algorithm>

#include "controls/FsPath.h"
#include "kit/codecs/Codec.h"

CConversionListModel::CConversionListModel(conversion::RowInfoTable& table, QObject* parent)
    : QAbstractTableModel(parent), table_(table) {}

// A valid parent is a cell, and the cells of a table have no children, so only the invisible root
// has rows.
int CConversionListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(table_.size());
}

int CConversionListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant CConversionListModel::data(const QModelIndex& index, int role) const {
  // A valid index has no negative row, so this comparison is enough to keep an index past the
  // table's end from reading outside the records.
  if (!index.isValid() || size_t(index.row()) >= table_.size()) return {};
  const conversion::ConversionRow& row = table_[size_t(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      return index.column() == kFileName ? FromFsPath(row.info.path) : QString::fromStdString(kit::FrameCountText(row.frames, row.moreFrames));
    case Qt::ToolTipRole: {
      // As rich text with everything escaped: a file name with markup in it is shown as
      // it is, never interpreted. The tabs line the values up.
      QString tip = FromFsPath(conversion::InfoTipText(row.info)).toHtmlEscaped();
      // Only after the escaping, which would otherwise turn the inserted break tags into visible
      // text.
      tip.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
      return QStringLiteral("<p style=\"white-space:pre\">") + tip + QStringLiteral("</p>");
    }
    case Qt::TextAlignmentRole:
      return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    default:
      return {};
  }
}

QVariant CConversionListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  if (role == Qt::DisplayRole) return section == kFileName ? tr("FileName") : tr("Frames");
  if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
  return {};
}

Qt::ItemFlags CConversionListModel::flags(const QModelIndex& index) const {
  return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

bool CConversionListModel::Append(conversion::ConversionRow row) {
  // Tested before beginInsertRows, which must be matched by endInsertRows: a duplicate leaves with
  // the view told nothing.
  if (table_.Contains(row.info.path)) return false;
  const int at = int(table_.size());
  beginInsertRows({}, at, at);
  table_.Append(std::move(row));
  endInsertRows();
  return true;
}

void CConversionListModel::RemoveRows(std::vector<int> rows) {
  // unique drops equal neighbours only, so it needs the sort first. Rows 2, 5, 4, 5 become 5, 4,
  // 2; the loop then removes 4 to 5 in one step of two rows, and row 2 after it.
  std::sort(rows.begin(), rows.end(), std::greater<>());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  // Runs of neighbouring rows go in one step each, the highest run first, so the indices
  // still to remove stay valid.
  for (size_t i = 0; i < rows.size();) {
    const int last = rows[i];
    int first = last;
    while (++i < rows.size() && rows[i] == first - 1) first = rows[i];
    // A run that reaches outside the table is skipped whole; i already stands behind it, so the
    // loop goes on with the next run.
    if (first < 0 || size_t(last) >= table_.size()) continue;
    beginRemoveRows({}, first, last);
    table_.RemoveRange(size_t(first), size_t(last - first + 1));
    endRemoveRows();
  }
}

namespace {

// Underlines the row under the pointer, as the list's hot item.
class HotRowDelegate : public QStyledItemDelegate {
 public:
  explicit HotRowDelegate(CConversionListView* view) : QStyledItemDelegate(view), view_(view) {}

  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    // The base call fills the option from the index, font included, so the underline is added
    // last. A hot row of -1 matches no cell.
    if (index.row() == view_->hotRow()) option->font.setUnderline(true);
  }

 private:
  const CConversionListView* view_;
};

std::vector<std::string> LocalPaths(const QMimeData* mime) {
  std::vector<std::string> out;
  if (!mime || !mime->hasUrls()) return out;
  for (const QUrl& url : mime->urls())
    if (url.isLocalFile()) out.push_back(ToFsPath(url.toLocalFile()));
  return out;
}

}  // namespace

CConversionListView::CConversionListView(QWidget* parent) : QTableView(parent) {
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setShowGrid(true);
  setWordWrap(false);
  setCornerButtonEnabled(false);
  // Tab and Backtab move on to the window's other controls, never from cell to cell.
  setTabKeyNavigation(false);
  // Without tracking, mouse moves arrive only while a button is held down.
  viewport()->setMouseTracking(true);
  viewport()->setAttribute(Qt::WA_Hover);
  // A view does not own its delegate; this one is freed because its constructor makes the view its
  // parent.
  setItemDelegate(new HotRowDelegate(this));
  verticalHeader()->hide();
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setStretchLastSection(false);
  // Files come from the desktop's file manager; rows are never dragged out or moved.
  setAcceptDrops(true);
  setDragDropMode(QAbstractItemView::DropOnly);
  setDropIndicatorShown(false);
}

std::vector<int> CConversionListView::SelectedRows() const {
  std::vector<int> rows;
  // There is no selection model until a model is set on the view.
  if (!selectionModel()) return rows;
  for (const QModelIndex& index : selectionModel()->selectedRows()) rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

bool CConversionListView::viewportEvent(QEvent* event) {
  switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
      // Below the last row rowAt gives -1, which takes the underline away.
      SetHotRow(rowAt(static_cast<QHoverEvent*>(event)->position().toPoint().y()));
      break;
    case QEvent::MouseMove:
      SetHotRow(rowAt(static_cast<QMouseEvent*>(event)->position().toPoint().y()));
      break;
    case QEvent::HoverLeave:
    case QEvent::Leave:
      SetHotRow(-1);
      break;
    default:
      break;
  }
  // The base class still gets every event, as its own hover and mouse handling depends on them.
  return QTableView::viewportEvent(event);
}

void CConversionListView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Delete && event->modifiers() == Qt::NoModifier) {
    emit deletePressed();
    return;
  }
  QTableView::keyPressEvent(event);
}

void CConversionListView::SetHotRow(int row) {
  if (row == hotRow_) return;
  hotRow_ = row;
  // The whole viewport, because the row losing the underline and the row gaining it both change.
  viewport()->update();
}

// The base handler is not called: it asks the model whether it takes the data, and this model's
// flags allow no drops.
void CConversionListView::dragEnterEvent(QDragEnterEvent* event) {
  if (LocalPaths(event->mimeData()).empty()) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

void CConversionListView::dragMoveEvent(QDragMoveEvent* event) {
  if (LocalPaths(event->mimeData()).empty()) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

void CConversionListView::dropEvent(QDropEvent* event) {
  std::vector<std::string> paths = LocalPaths(event->mimeData());
  if (paths.empty()) {
    event->ignore();
    return;
  }
  // Answering with a copy, whatever was proposed, keeps the source from treating the drop as a
  // move and deleting its files.
  event->setDropAction(Qt::CopyAction);
  event->accept();
  emit pathsDropped(paths);
}
