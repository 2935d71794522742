// The folder picker of the Convert dialog's Browse...: the desktop's folder chooser in
// directory mode, opened at the current folder text.
#pragma once

#include <string>

class QWidget;

class CFolderPicker {
 public:
  // initialFolder: where the chooser opens (its nearest existing folder when it does not
  // exist yet); owner may be none.
  CFolderPicker(std::string initialFolder, QWidget* owner);

  // 1 when the user chose a folder (Result is then its path), 2 when the user cancelled.
  int Run();
  const std::string& Result() const { return folder_; }

 private:
  std::string folder_;
  QWidget* owner_;
};
