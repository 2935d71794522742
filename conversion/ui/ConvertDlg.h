// The Convert dialog: target format, resizing, output folder and naming, and the run.
//
// Opened by the main window's Convert over the paths of the conversion list (mode
// Convert); SetExtract turns it into the frame extraction of one file and SetWatermark
// into a conversion that stamps every image. The dialog shows "Conversion Options" from
// the profile when it opens and writes them back at each Convert! whose fields are valid.
//
// The run: Convert! checks the fields and the folder and runs the list as a batch
// (conversion/Batch.h), as the command line does: the plan names every output and settles
// the names already taken by the rule of Options... (overwrite, skip, rename), the
// mirrored folders of "keep the folder tree" are made, and the engine converts the rest;
// while the run works the button reads "Stop!" and stops it, the status line shows the file in hand and
// the progress bar files done of total with an estimate of the time left. The engine's
// reports arrive as queued signals (CRunRelay): the window never waits for a worker. A
// run that stopped or ended never blocks the next Convert!. Every run ends with its
// summary in the status line ("12 of 12 written (0.4 s)", "Stopped: 153 of 306 written
// (1:02)"); when files were skipped, refused, protected or written with warnings it says
// how many. After every conversion run Details lists each file that was not written
// cleanly with its reason, in the order of the list, saves the run's JSON report (the
// command line's --report) and converts the files that were not written again under the
// names they were given (its --retry). Preview names... lists SOURCE -> OUTPUT for the
// list as the run would name it, collisions and the files to be kept marked, writing
// nothing (its --dry-run).
//
// The size rule (width or height with the aspect kept, a box, a percentage, the long
// edge) is shown and chosen beside the size; "Stamp the watermark" shows and sets whether
// the run stamps the watermark (SetWatermark's, else the stored one).
//
// The preset chooser lists the presets of the profile ("Presets/NAME"); choosing one
// loads it into the controls (an extraction keeps its frame naming), Presets > Save As...
// stores the controls under a name, Presets > Delete removes the chosen one. A preset's
// options the dialog has no control for (TIFF compression, full decoding ...) travel with it;
// a preset that stamps ticks "Stamp the watermark", one that does not leaves it as it is.
//
// Closing (Close, Escape, the close box) during a run asks whether to stop; on Yes the
// dialog closes at once and the engine, handed off, finishes the file in hand on its own
// and is deleted when the run's end reaches the window thread.
//
// Threads: the user-interface thread. The profile must outlive the dialog.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conversion/Batch.h"
#include "conversion/ConversionRun.h"
#include "conversion/ConversionSettings.h"
#include "conversion/Presets.h"
#include "conversion/ui/RunRelay.h"
#include "watermark/WatermarkSettings.h"

class CColorPickerButton;
class Profile;
class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;

// Control ids of the Convert dialog; each control's objectName is its id.
namespace ConvertIds {
inline constexpr int kRun = 1;  // Convert! / Stop! / Extract!
inline constexpr int kClose = 2;
inline constexpr int kFormat = 1003;
inline constexpr int kWidth = 1005;
inline constexpr int kHeight = 1006;
inline constexpr int kProgress = 1010;
inline constexpr int kStatus = 1011;
inline constexpr int kResize = 1012;
inline constexpr int kWidthLabel = 1013;
inline constexpr int kHeightLabel = 1014;
inline constexpr int kDirectory = 1016;
inline constexpr int kBrowse = 1017;
inline constexpr int kOriginalTitle = 1018;
inline constexpr int kOriginalName = 1019;
inline constexpr int kSequence = 1020;
inline constexpr int kPrefix = 1021;
inline constexpr int kDigits = 1027;
inline constexpr int kDigitsSpin = 1028;
inline constexpr int kSequenceNote = 1029;
inline constexpr int kExample = 1044;
inline constexpr int kBackColor = 1054;
inline constexpr int kUseBackColor = 1114;
inline constexpr int kKeepByWidth = 1115;
inline constexpr int kKeepByHeight = 1116;
// Beyond the template: the report of the last run, the preset chooser, and the encoder
// and metadata options.
inline constexpr int kDetails = 1200;
inline constexpr int kPreset = 1201;
inline constexpr int kPresetMenu = 1202;
inline constexpr int kOptions = 1203;
inline constexpr int kSizeRule = 1204;
inline constexpr int kPercent = 1205;
inline constexpr int kStamp = 1206;
inline constexpr int kPreview = 1207;
// Pattern naming: its radio, the pattern and the pattern's own example line.
inline constexpr int kPatternNaming = 1208;
inline constexpr int kPattern = 1209;
inline constexpr int kPatternExample = 1210;
}  // namespace ConvertIds

// The actions of the Details window.
struct ConvertDetailsActions {
  std::function<void()> saveReport;   // Save Report...
  std::function<void()> retryFailed;  // Convert failed again
};

// What the dialog asks of the user, replaceable so that tests answer without modal boxes.
struct ConvertDlgPrompts {
  // The stop question while closing over a run; true = Yes (stop and close).
  std::function<bool(QWidget* parent)> askStop;
  // An OK message box: range messages and "Invalid Directory!".
  std::function<void(QWidget* parent, const QString& text)> message;
  // Browse...: the folder chosen from the current folder text, or nothing when cancelled.
  std::function<std::optional<std::string>(QWidget* parent, const std::string& current)> pickFolder;
  // The Details window over the report's text, with its two actions (each null when it
  // cannot be used now).
  std::function<void(QWidget* parent, const QString& text, const ConvertDetailsActions& actions)> showDetails;
  // Save Report...: the file the JSON report is written to (offered: suggested), or
  // nothing when cancelled.
  std::function<std::optional<std::string>(QWidget* parent, const std::string& suggested)> pickReportFile;
  // Preview names...: the window over the plan's lines.
  std::function<void(QWidget* parent, const QString& text)> showPreview;
  // Presets > Save As...: the name for the preset, or nothing when cancelled.
  std::function<std::optional<std::string>(QWidget* parent)> askPresetName;
  // Options...: the settings with the choices made, or nothing when cancelled.
  std::function<std::optional<ConversionSettings>(QWidget* parent, const ConversionSettings& settings)> editOptions;
};
// The real ones: message boxes, CFolderPicker, a text window and COptionsDlg.
ConvertDlgPrompts DefaultConvertDlgPrompts();

class CConvertDlg : public QDialog {
  Q_OBJECT

 public:
  inline static const char* const kStopQuestion = "Processing.....\nWould you like to stop processing and exit?";
  inline static const char* const kInvalidDirectory = "Invalid Directory!";
  inline static const char* const kInvalidPrefix =
      "The prefix is part of the file names: it cannot hold \"/\", \"\\\", \"..\" or control characters.";
  // %1: why (PatternProblem's words).
  inline static const char* const kInvalidPattern =
      "The pattern cannot name files inside the output folder: %1.";

  // Mode Convert over paths (the conversion list's, in row order).
  CConvertDlg(Profile& profile, std::vector<std::string> paths, QWidget* parent = nullptr,
              ConvertDlgPrompts prompts = DefaultConvertDlgPrompts());
  // A running job is stopped and handed off (see the top of this file); never waits.
  ~CConvertDlg() override;

  // Before the dialog is shown: extract frames of source (mode ExtractFrames). Naming is
  // forced to a sequence with the prefix "<title>_frame_" and the other naming radios
  // are disabled; every run (the button reads "Extract!" after the first) writes the
  // same selection.
  void SetExtract(const std::string& source, conversion::FrameSelection frames);
  // Before the dialog is shown: stamp every image with this watermark (mode
  // ConvertWithWatermark).
  void SetWatermark(const WatermarkSettings& watermark);

  // The folder each path was added from (roots[i] for paths()[i]; empty: added as a file),
  // the top of its mirrored tree; without one a file's tree starts at the folder the files
  // share.
  void SetListRoots(std::vector<std::string> roots) { roots_ = std::move(roots); }

  // The control with this id, or nullptr.
  QWidget* Control(int id) const;
  const ConversionSettings& settings() const { return settings_; }
  // The files a conversion runs over.
  const std::vector<std::string>& paths() const { return paths_; }
  // True while a run takes new files.
  bool running() const;
  // True while a run's threads have not ended (a stopped run finishing its file).
  bool active() const;
  // The report of the last run, once it has ended: one line a file that was not written
  // cleanly, in list order.
  const QString& report() const { return report_; }
  // The JSON report of the last conversion run (empty before one), as the command line's
  // --report writes it.
  const conversion::BatchReport& batchReport() const { return batch_.report; }
  // The files of the last conversion run's report that a retry converts again.
  size_t failedCount() const;

 signals:
  // The last run has ended (after the dialog has shown its end).
  void runFinished(const conversion::RunSummary& summary);

 public slots:
  // The run button: Stop! during a run, else validate, save, check the folder and start.
  void OnRun();
  // Close, Escape and the close box (QDialog routes it here): during a run, ask first.
  void reject() override;
  // Details' actions: the report into a file chosen, and the run over the files of the
  // report that were not written (nothing while a run works or none failed).
  void SaveReport();
  void RetryFailed();
  // Preview names...: the plan of the list as the fields stand, shown; writes nothing.
  void PreviewNames();

 private:
  struct Engine;  // the engine with its relay, handed off when the dialog closes over a run

  void CreateControls();
  void Initialise();
  // Field exchange. Reading with validation stops at the first value out of range,
  // reports it and puts the focus there; a quiet read takes every valid value and leaves
  // the others as they were (handlers that run while the user types).
  void ShowFields();
  bool ReadFields(bool validate);
  void SizeGroupRule(bool on);
  // The two keep-aspect boxes: one on, the other off.
  void KeepAspectBy(bool width);
  void BackgroundRule();
  void NamingRule(NamingMode mode);
  void UpdateExample();
  void UpdatePatternExample();
  void Browse();
  // Convert! and Convert failed again: fields, settings and folder checked, then the run.
  bool CheckAndSave();
  bool StartRun(bool retry = false);
  // The batch options of the fields; a retry's take the last run's report.
  conversion::BatchOptions BatchOptionsNow() const;
  void ShowRuleFields();
  void SetStamp(bool on);
  void SetRunCaption(const QString& caption);
  QString IdleCaption() const;

  void OnState(quint64 run, conversion::EngineState state);
  void OnProgressRange(quint64 run, int upper);
  void OnProgressPos(quint64 run, int pos);
  void OnItemStarted(quint64 run, const conversion::RunItem& item);
  void OnFileDone(quint64 run, const conversion::FileResult& result);
  void OnRunEnded(quint64 run, const conversion::RunSummary& summary);
  void ShowProgressText();
  void StepDigits(int step);
  // The preset chooser: fill the list (choosing `current` when given), load, save, delete.
  void ListPresets(const std::string& current = {});
  void LoadPresetNamed(const std::string& name);
  void SavePresetAs();
  void DeleteChosenPreset();

  Profile& profile_;
  std::vector<std::string> paths_;
  std::vector<std::string> roots_;
  ConvertDlgPrompts prompts_;
  ConversionSettings settings_;
  conversion::FrameSelection frames_;
  std::optional<WatermarkSettings> watermark_;
  bool initialised_ = false;
  bool asking_ = false;
  bool extractedOnce_ = false;

  std::unique_ptr<Engine> engine_;
  quint64 currentRun_ = 0;  // the run the dialog shows; reports of others are dropped
  int upper_ = 0;
  int pos_ = 0;
  QString currentFile_;
  QElapsedTimer runClock_;
  QString report_;
  conversion::Batch batch_;         // the last conversion run's plan and report
  conversion::BatchReport retried_;  // the report a retry plans from
  std::vector<std::optional<conversion::FileResult>> results_;  // by the run's path index
  QString settledLines_;            // the lines of the files the plan settled, until the run ends
  conversion::BatchCounts settled_;  // the plan's counts of the run shown
  size_t listed_ = 0;               // the run's files, the settled ones with them
  std::vector<std::pair<size_t, QString>> reportLines_;  // the run's lines by list position, until it ends
  size_t abandoned_ = 0;  // files in hand when the run was stopped: not counted as skipped

  QComboBox* format_ = nullptr;
  QCheckBox* resize_ = nullptr;
  QCheckBox* useBackColor_ = nullptr;
  CColorPickerButton* backColor_ = nullptr;
  QLineEdit* width_ = nullptr;
  QLineEdit* height_ = nullptr;
  QCheckBox* keepByWidth_ = nullptr;
  QCheckBox* keepByHeight_ = nullptr;
  QLineEdit* directory_ = nullptr;
  QRadioButton* naming_[4] = {};  // in NamingMode's order
  QLineEdit* prefix_ = nullptr;
  QLineEdit* digits_ = nullptr;
  QWidget* digitsSpin_ = nullptr;
  QLineEdit* example_ = nullptr;
  QLineEdit* pattern_ = nullptr;
  QLineEdit* patternExample_ = nullptr;
  QLineEdit* status_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* run_ = nullptr;
  QPushButton* details_ = nullptr;
  QComboBox* preset_ = nullptr;
  QComboBox* sizeRule_ = nullptr;
  QLineEdit* percent_ = nullptr;
  QCheckBox* stamp_ = nullptr;
  Preset preset_record_;  // the options of the preset loaded last that the dialog does not show
};
