/*
 * Opens the local help pages and the website, each by way of the two hooks. The desktop's browser
 * is tried first in both cases. When it does not start, the help falls back to a window of the
 * program's own, while the website can only be reported with its address.
 */
#include "app/HelpViewer.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QMessageBox>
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
  // A file URL gives the browser a base against which it resolves the relative links between
  // pages.
  browser_->setSource(QUrl::fromLocalFile(indexPath));
  layout->addWidget(browser_);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(close, 0, Qt::AlignRight);
}

HelpHooks DefaultHelpHooks() {
  HelpHooks hooks;
  hooks.openUrl = [](const QUrl& url) {
    // Without xdg-open nothing can start a browser, and openUrl would fail silently.
    return !QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty() && QDesktopServices::openUrl(url);
  };
  hooks.message = [](QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Warning, QApplication::applicationDisplayName(), text, QMessageBox::Ok, parent);
    // The page or the address can be copied from the box.
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Blocks until the box is dismissed, so the box can live on the stack.
    box.exec();
  };
  return hooks;
}

// Both hooks must be set, as calling an empty std::function throws.
bool OpenHelp(const QString& indexPath, QWidget* parent, const HelpHooks& hooks) {
  // Checked before any browser is asked, since one could start successfully and then show only its
  // own error page.
  if (!QFile::exists(indexPath)) {
    hooks.message(parent, QApplication::translate("CHelpViewer", "The help could not be opened: its pages are not "
                                                                  "installed.\n%1 is missing.")
                              .arg(indexPath));
    return false;
  }
  if (hooks.openUrl(QUrl::fromLocalFile(indexPath))) return true;
  // On the heap because show() returns at once: closing the viewer deletes it, or its parent does
  // if that goes first.
  auto* viewer = new CHelpViewer(indexPath, parent);
  viewer->setAttribute(Qt::WA_DeleteOnClose);
  viewer->show();
  return true;
}

bool OpenWebsite(const QString& address, QWidget* parent, const HelpHooks& hooks) {
  if (hooks.openUrl(QUrl(address))) return true;
  hooks.message(parent, QApplication::translate("CHelpViewer", "The website could not be opened: no web browser "
                                                               "was found.\nIts address is %1")
                            .arg(address));
  return false;
}
