// The Extract Frames dialog: which frames of one multi-frame file to extract.
//
// Three radios choose all frames, a range ("2-5") or a list ("1,2,5,8"); only the edit of
// the checked radio takes input. OK parses the choice with ParseFrameSelection
// (conversion/ConversionRun.h) against the file's frame count and closes only when the
// text is well formed and names at least one frame of the file; otherwise it shows a
// message and the dialog stays open with the user's text in place. After exec() returned
// Accepted, Selection() holds the chosen frames (0-based, in the order given, no
// duplicates, or the single -1 for all frames).
//
// Threads: the user-interface thread.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <string>

#include "conversion/ConversionRun.h"

class QLabel;
class QLineEdit;
class QRadioButton;

// Control ids of the dialog.
namespace ExtractIds {
inline constexpr int kOk = 1;
inline constexpr int kCancel = 2;
inline constexpr int kAllFrames = 1036;
inline constexpr int kFrameCount = 1037;
inline constexpr int kRange = 1038;
inline constexpr int kRangeEdit = 1039;
inline constexpr int kList = 1040;
inline constexpr int kListEdit = 1041;
}  // namespace ExtractIds

class CExtractFramesDlg : public QDialog {
  Q_OBJECT

 public:
  // Shows a message to the user with an OK button and returns once it is dismissed.
  using MessageHook = std::function<void(QWidget* parent, const QString& text)>;

  explicit CExtractFramesDlg(int frameCount, QWidget* parent = nullptr);

  // Replaces the message box, so that a test sees the messages without a modal box.
  void setMessageHook(MessageHook hook) { message_ = std::move(hook); }

  // The frames chosen by the last successful OK; empty before it.
  const conversion::FrameSelection& Selection() const { return selection_; }
  int frameCount() const { return frameCount_; }

  // The control with this id, or nullptr.
  QWidget* Control(int id) const;

  // OK: closes only when the choice parses and names some frame.
  void accept() override;

 private:
  void CreateControls();
  // Enables the edit of the checked radio and disables the other.
  void UpdateEdits();
  conversion::FrameChoice Choice() const;

  int frameCount_;
  QRadioButton* allFrames_ = nullptr;
  QRadioButton* range_ = nullptr;
  QRadioButton* list_ = nullptr;
  QLineEdit* rangeEdit_ = nullptr;
  QLineEdit* listEdit_ = nullptr;
  QLabel* countLabel_ = nullptr;
  std::string rangeText_;
  std::string listText_;
  conversion::FrameSelection selection_;
  MessageHook message_;
};
