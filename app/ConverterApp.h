// The application object: the command line, the settings store and the main window.
//
// The program is one QApplication whose only top-level window is CMainDlg, run modally;
// when it closes, the program ends.
#pragma once

#include <QApplication>
#include <QString>
#include <QStringList>
#include <optional>

struct StartOptions {
  // Offer the Tip of the Day when the start-up timer fires.
  bool showStartupTip = true;
  // A file or folder to start in: the folder given, else the first file.
  QString startPath;
  // The files given (anything not a folder), absolute, for the conversion list.
  QStringList startFiles;
  // Open the Convert dialog once the files given are in the list.
  bool convertAtStart = false;
  // Save a picture of the main window here shortly after start-up, then end.
  QString screenshotPath;
};

struct ParsedCommandLine {
  std::optional<StartOptions> options;  // none: end at once with exitCode
  int exitCode = 0;
  QString output;  // for standard output (help, version) or standard error (errors)
};

// Reads the program's arguments (argv[0] first). Needs no application object, so that
// --help and --version work where no display is available.
ParsedCommandLine ParseCommandLine(const QStringList& arguments);

class CConverterApp : public QApplication {
  Q_OBJECT

 public:
  CConverterApp(int& argc, char** argv);

  // Runs the main window modally and returns the exit status once it has closed.
  int Run(const StartOptions& options);

  bool showStartupTip() const { return showStartupTip_; }

 private:
  bool showStartupTip_ = true;
};

// The whole program: parses the command line, then runs the application.
int RunTarnwell(int argc, char** argv);
