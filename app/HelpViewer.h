// The program's own help viewer: the help pages in a plain window, for machines without a
// desktop browser. Links between pages follow inside it.
#pragma once

#include <QDialog>
#include <QString>

class QTextBrowser;

class CHelpViewer : public QDialog {
 public:
  CHelpViewer(const QString& indexPath, QWidget* parent = nullptr);

 private:
  QTextBrowser* browser_;
};

// Opens the help index in the desktop's browser when one can be started, else in the
// program's own viewer (modeless, deleted on close). False when the page is missing.
bool OpenHelp(const QString& indexPath, QWidget* parent);
