// The conversion list on screen: a report view with the columns "FileName" (500 px) and
// "Frames" (58 px), full-row selection of several rows, grid lines, an info tip per row
// and the row under the pointer underlined. It also takes files and folders dropped from
// the desktop's file manager. Delete asks for the selected rows to go (deletePressed); Tab
// leaves the list for the next control instead of moving between cells.
//
// CConversionListModel shows a RowInfoTable, which its owner (the conversion list's
// controller) keeps; rows change only through Append and RemoveRows, so every row of the
// view is the record of the same index.
//
// Threads: the user-interface thread only.
#pragma once

#include <QAbstractTableModel>
#include <QTableView>
#include <string>
#include <vector>

#include "conversion/ConversionRows.h"

class CConversionListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { kFileName = 0, kFrames = 1 };

  // table must outlive the model; it is changed only through this model.
  explicit CConversionListModel(conversion::RowInfoTable& table, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // Appends the row at the end; false when its path is listed already.
  bool Append(conversion::ConversionRow row);
  // Removes the given rows (any order, repeats ignored), from the highest to the lowest.
  void RemoveRows(std::vector<int> rows);

 private:
  conversion::RowInfoTable& table_;
};

class CConversionListView : public QTableView {
  Q_OBJECT

 public:
  explicit CConversionListView(QWidget* parent = nullptr);

  // The selected rows in ascending order.
  std::vector<int> SelectedRows() const;
  // The row under the pointer, or -1.
  int hotRow() const { return hotRow_; }

 signals:
  // Local files and folders were dropped on the list, in the order the drop lists them.
  void pathsDropped(const std::vector<std::string>& paths);
  // Delete was pressed in the list: the window removes the selected rows.
  void deletePressed();

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void SetHotRow(int row);
  int hotRow_ = -1;
};
