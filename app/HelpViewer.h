// The program's own help viewer: the help pages in a plain window, for machines without a
// desktop browser. Links between pages follow inside it.
//
// Opening the help and the website never fails silently: what could not be opened is
// said in a message box, with the page or the address, so the user can go there by hand.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>

class QTextBrowser;
class QUrl;

class CHelpViewer : public QDialog {
 public:
  CHelpViewer(const QString& indexPath, QWidget* parent = nullptr);

 private:
  QTextBrowser* browser_;
};

// How the help and the website reach the desktop, replaceable so that tests answer
// without a browser or modal boxes.
struct HelpHooks {
  // Hands the address to the desktop's browser; false when none could be started.
  std::function<bool(const QUrl& url)> openUrl;
  // An OK message box saying what could not be opened.
  std::function<void(QWidget* parent, const QString& text)> message;
};
// The real ones: the desktop's browser through xdg-open (none without it) and a warning box.
HelpHooks DefaultHelpHooks();

// Opens the help index in the desktop's browser when one can be started, else in the
// program's own viewer (modeless, deleted on close). False, after saying so, when the page
// is missing.
bool OpenHelp(const QString& indexPath, QWidget* parent, const HelpHooks& hooks = DefaultHelpHooks());
// Opens the web address in the desktop's browser; false, after saying so with the
// address, when no browser could be started.
bool OpenWebsite(const QString& address, QWidget* parent, const HelpHooks& hooks = DefaultHelpHooks());
