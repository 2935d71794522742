#include "app/HelpViewer.h"

#include <QDesktopServices>
#include <QFile>
#include <QPushButton>
#include <QStandardPaths>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

CHelpViewer::CHelpViewer(const QString& indexPath, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Tarnwell Help"));
  resize(760, 560);
  auto* layout = new QVBoxLayout(this);
  browser_ = new QTextBrowser(this);
  browser_->setObjectName(QStringLiteral("helpBrowser"));
  // Pages link to each other; web addresses go to whatever the desktop offers.
  browser_->setOpenExternalLinks(true);
  browser_->setSource(QUrl::fromLocalFile(indexPath));
  layout->addWidget(browser_);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(close, 0, Qt::AlignRight);
}

bool OpenHelp(const QString& indexPath, QWidget* parent) {
  if (!QFile::exists(indexPath)) return false;
  // Without xdg-open nothing can start a browser, and openUrl would fail silently.
  if (!QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty() &&
      QDesktopServices::openUrl(QUrl::fromLocalFile(indexPath)))
    return true;
  auto* viewer = new CHelpViewer(indexPath, parent);
  viewer->setAttribute(Qt::WA_DeleteOnClose);
  viewer->show();
  return true;
}
