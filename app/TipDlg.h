// The Tip of the Day dialog.
//
// Construction reads the next tip from the tips file at the position stored in the
// profile's "Tip" section; destruction stores the position behind it, so every
// construction moves on by one tip whether the dialog is shown or not. OK stores the
// check box as "StartUp" (0: show at start-up, 1: do not); closing any other way
// stores nothing. When the tips file cannot be opened the profile is left untouched and
// Show says so in a message box, with the file and the reason, instead of the dialog.
//
// Threads: the user-interface thread. The profile must outlive the dialog.
#pragma once

#include <QDialog>
#include <QImage>
#include <QString>

#include "app/TipsFile.h"

class Profile;
class QCheckBox;

// Control ids of the dialog.
namespace TipIds {
inline constexpr int kOk = 1;
inline constexpr int kBulb = 102;
inline constexpr int kFrame = 158;
inline constexpr int kNext = 170;
inline constexpr int kStartup = 171;
inline constexpr int kTipText = 172;
}  // namespace TipIds

class CTipDlg : public QDialog {
  Q_OBJECT

 public:
  CTipDlg(Profile& profile, const QString& tipsPath, QWidget* parent = nullptr);
  ~CTipDlg() override;

  // Runs the dialog modally when the tips file is open; otherwise says why it cannot.
  void Show();
  // Why the tips file could not be opened, as Show words it; empty when it is open.
  QString openProblem() const { return openProblem_; }

  bool showAtStartup() const { return showAtStartup_; }
  const QString& tip() const { return tip_; }
  bool tipsFileOpen() const { return tipsFile_.IsOpen(); }

  // Next: reads the following tip, keeps the check box and repaints.
  void NextTip();
  // OK: closes and stores the check box as "StartUp".
  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void FindNextTip();
  void TroubleReading();

  Profile& profile_;
  TipsFile tipsFile_;
  QString tip_;
  QString openProblem_;
  bool showAtStartup_ = true;
  QCheckBox* startupBox_ = nullptr;
  QImage bulb_;
};
