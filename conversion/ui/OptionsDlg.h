// The Convert dialog's Options...: the encoder's choices for the chosen target format
// (its own quality where it has one, its lossless switch where it has one, the TIFF
// compression for TIFF, the chroma subsampling for JPEG, dithering where colours are
// reduced to a palette), what of the source's metadata the written files carry, and
// whether animations and multi-page files are written as stills of their first frame; and
// the batch's choices: what a run does with an output name already taken (overwrite,
// skip, rename), whether the outputs get their sources' modification times, and whether
// the folder tree of the added files is mirrored in the output folder (the rule and the
// tree are disabled for a frame extraction, which writes one file's frames); and a size
// budget per file in KiB, for the targets whose files it can bound (SizeBudgetApplies:
// lossy as chosen, TIFF with JPEG compression).
//
// The dialog edits a copy of the conversion settings; Accept() gives the choices back
// (OK), reject leaves the settings as they were. Controls the chosen format has no use for
// are disabled, their values kept. Threads: the user-interface thread.
#pragma once

#include <QDialog>

#include "conversion/ConversionSettings.h"

class QCheckBox;
class QComboBox;
class QSpinBox;

// Control ids of the Options dialog; each control's objectName is its id.
namespace OptionsIds {
inline constexpr int kOk = 1;
inline constexpr int kCancel = 2;
inline constexpr int kQuality = 1301;
inline constexpr int kLossless = 1302;
inline constexpr int kCompression = 1303;
inline constexpr int kMetadata = 1304;
inline constexpr int kFirstFrame = 1305;
inline constexpr int kSubsampling = 1306;
inline constexpr int kDither = 1307;
inline constexpr int kOnExists = 1308;
inline constexpr int kKeepDates = 1309;
inline constexpr int kKeepTree = 1310;
inline constexpr int kSizeBudget = 1311;
inline constexpr int kBudgetKib = 1312;
}  // namespace OptionsIds

class COptionsDlg : public QDialog {
  Q_OBJECT

 public:
  // The rows of the compression list, in order, as the settings store them.
  static constexpr uint32_t kCompressionRows[] = {0, kTiffLzw, kTiffDeflate, kTiffNone};
  // The rows of the JPEG subsampling list (0: the default, 4:2:0).
  static constexpr int kSubsamplingRows[] = {0, 422, 444};
  // The KiB field's range, and its value while no budget was ever set.
  static constexpr int kMaxBudgetKib = 2097151;
  static constexpr int kDefaultBudgetKib = 300;

  COptionsDlg(const ConversionSettings& settings, QWidget* parent = nullptr);

  // The control with this id, or nullptr.
  QWidget* Control(int id) const;
  // The settings with the dialog's choices.
  ConversionSettings Choices() const;

 private:
  void UpdateEnabling();

  ConversionSettings settings_;
  int type_;  // the chosen target format, whose quality the dialog shows
  QSpinBox* quality_ = nullptr;
  QCheckBox* lossless_ = nullptr;
  QComboBox* compression_ = nullptr;
  QComboBox* subsampling_ = nullptr;
  QComboBox* metadata_ = nullptr;
  QCheckBox* firstFrame_ = nullptr;
  QCheckBox* dither_ = nullptr;
  QComboBox* onExists_ = nullptr;
  QCheckBox* keepDates_ = nullptr;
  QCheckBox* keepTree_ = nullptr;
  QCheckBox* sizeBudget_ = nullptr;
  QSpinBox* budgetKib_ = nullptr;
};
