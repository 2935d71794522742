/*
 * Shows the encoder, metadata and output options of a conversion and gives them back as a changed
 * set of settings. The constructor builds the controls from a table, fills them from the settings
 * passed in and connects the few whose state decides what else can be used. UpdateEnabling greys
 * what the target format's codec does not offer; the format is fixed for the life of the dialog.
 * Nothing is written back while the user works: Choices reads the controls when it is called and
 * lays them over the settings the dialog was opened with.
 */
#include "conversion/ui/OptionsDlg.h"

#include <QCheckBox>
#include <algorithm>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

#include "controls/DialogUnits.h"
#include "conversion/Pipeline.h"
#include "kit/codecs/Codec.h"

using namespace OptionsIds;

namespace {

enum class Kind { Label, Spin, Check, List, Button };

using Template = ControlTemplate<Kind>;

constexpr int kTemplateWidth = 220;
constexpr int kTemplateHeight = 232;
// Each label stands directly before the control it names. A new control goes in by its place in
// the tab order, and a new check box or spin box also needs its case in the constructor.
constexpr Template kControls[] = {
    {0, Kind::Label, QT_TRANSLATE_NOOP("COptionsDlg", "&Quality:"), 10, 12, 70, 8},
    {kQuality, Kind::Spin, "", 85, 10, 40, 14},
    {kLossless, Kind::Check, QT_TRANSLATE_NOOP("COptionsDlg", "&Lossless"), 135, 12, 75, 10},
    {0, Kind::Label, QT_TRANSLATE_NOOP("COptionsDlg", "TIFF &compression:"), 10, 34, 70, 8},
    {kCompression, Kind::List, "", 85, 32, 125, 60},
    {0, Kind::Label, QT_TRANSLATE_NOOP("COptionsDlg", "JPEG &subsampling:"), 10, 56, 70, 8},
    {kSubsampling, Kind::List, "", 85, 54, 125, 60},
    {0, Kind::Label, QT_TRANSLATE_NOOP("COptionsDlg", "&Metadata:"), 10, 78, 70, 8},
    {kMetadata, Kind::List, "", 85, 76, 125, 60},
    {kFirstFrame, Kind::Check, QT_TRANSLATE_NOOP("COptionsDlg", "&Animations and pages: first frame only"), 10, 100,
     200, 10},
    {kDither, Kind::Check, QT_TRANSLATE_NOOP("COptionsDlg", "&Dither reduced colours (Floyd-Steinberg)"), 10, 116,
     200, 10},
    {0, Kind::Label, QT_TRANSLATE_NOOP("COptionsDlg", "When a file &exists:"), 10, 136, 70, 8},
    {kOnExists, Kind::List, "", 85, 134, 125, 60},
    {kKeepDates, Kind::Check, QT_TRANSLATE_NOOP("COptionsDlg", "&Keep the sources' modification dates"), 10, 156,
     200, 10},
    {kKeepTree, Kind::Check, QT_TRANSLATE_NOOP("COptionsDlg", "Keep the folder &tree of added folders"), 10, 172,
     200, 10},
    {kSizeBudget, Kind::Check, QT_TRANSLATE_NOOP("COptionsDlg", "Size &budget per file (KiB):"), 10, 190, 120, 10},
    {kBudgetKib, Kind::Spin, "", 135, 188, 55, 14},
    {kOk, Kind::Button, QT_TRANSLATE_NOOP("COptionsDlg", "OK"), 105, 210, 50, 14},
    {kCancel, Kind::Button, QT_TRANSLATE_NOOP("COptionsDlg", "Cancel"), 160, 210, 50, 14},
};

// Row i is the name of kCompressionRows[i], by which the constructor picks the row and Choices
// reads it back, so the two tables must change together.
constexpr const char* kCompressionNames[] = {
    QT_TRANSLATE_NOOP("COptionsDlg", "By depth (default)"), QT_TRANSLATE_NOOP("COptionsDlg", "LZW"),
    QT_TRANSLATE_NOOP("COptionsDlg", "Deflate"), QT_TRANSLATE_NOOP("COptionsDlg", "None")};
// In MetadataPolicy's order.
constexpr const char* kMetadataNames[] = {QT_TRANSLATE_NOOP("COptionsDlg", "Keep"),
                                          QT_TRANSLATE_NOOP("COptionsDlg", "Keep, without GPS position"),
                                          QT_TRANSLATE_NOOP("COptionsDlg", "Strip")};

// In OnExists' order.
constexpr const char* kOnExistsNames[] = {QT_TRANSLATE_NOOP("COptionsDlg", "Overwrite"),
                                          QT_TRANSLATE_NOOP("COptionsDlg", "Skip (keep the file there)"),
                                          QT_TRANSLATE_NOOP("COptionsDlg", "Rename (photo-1.jpg ...)")};

// Row i is the name of kSubsamplingRows[i]; keep both in the same order.
constexpr const char* kSubsamplingNames[] = {QT_TRANSLATE_NOOP("COptionsDlg", "4:2:0 (default)"),
                                             QT_TRANSLATE_NOOP("COptionsDlg", "4:2:2"),
                                             QT_TRANSLATE_NOOP("COptionsDlg", "4:4:4 (full colour)")};

}  // namespace

COptionsDlg::COptionsDlg(const ConversionSettings& settings, QWidget* parent)
    : QDialog(parent), settings_(settings), type_(TargetFormatAt(settings.formatIndex).type) {
  setWindowTitle(tr("Options"));
  const DialogUnits du(font());
  MnemonicBuddies buddies;
  for (const Template& t : kControls) {
    QWidget* w = nullptr;
    const QString text = tr(t.text);
    switch (t.kind) {
      case Kind::Label: w = new QLabel(text, this); break;
      case Kind::Spin: w = (t.id == kBudgetKib ? budgetKib_ : quality_) = new QSpinBox(this); break;
      case Kind::Check: {
        // A reference to the member pointer, so the one assignment below sets both the member and
        // w. An id not tested here falls through to firstFrame_ and would overwrite it.
        QCheckBox*& box = t.id == kLossless    ? lossless_
                          : t.id == kDither    ? dither_
                          : t.id == kKeepDates ? keepDates_
                          : t.id == kKeepTree  ? keepTree_
                          : t.id == kSizeBudget ? sizeBudget_
                                               : firstFrame_;
        w = box = new QCheckBox(text, this);
        break;
      }
      case Kind::List: w = new QComboBox(this); break;
      case Kind::Button: {
        auto* button = new QPushButton(text, this);
        button->setAutoDefault(false);
        w = button;
        break;
      }
    }
    if (t.id) w->setObjectName(QString::number(t.id));
    buddies.Add(w);
    QRect place = du.Rect(t.x, t.y, t.w, t.h);
    if (t.kind == Kind::List) place.setHeight(du.Y(14));  // the template gives the open list's height
    w->setGeometry(place);
  }
  setFixedSize(du.X(kTemplateWidth), du.Y(kTemplateHeight));

  compression_ = qobject_cast<QComboBox*>(Control(kCompression));
  subsampling_ = qobject_cast<QComboBox*>(Control(kSubsampling));
  metadata_ = qobject_cast<QComboBox*>(Control(kMetadata));
  for (const char* name : kCompressionNames) compression_->addItem(tr(name));
  for (const char* name : kSubsamplingNames) subsampling_->addItem(tr(name));
  for (const char* name : kMetadataNames) metadata_->addItem(tr(name));
  onExists_ = qobject_cast<QComboBox*>(Control(kOnExists));
  for (const char* name : kOnExistsNames) onExists_->addItem(tr(name));
  auto* ok = qobject_cast<QPushButton*>(Control(kOk));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(qobject_cast<QPushButton*>(Control(kCancel)), &QPushButton::clicked, this, &QDialog::reject);

  // The range comes before the value: a new QSpinBox stops at 99 and would cut a quality of 100.
  quality_->setRange(1, 100);
  // A format without a quality shows JPEG's, greyed.
  const int quality = QualityFor(settings, type_);
  quality_->setValue(quality > 0 ? quality : QualityFor(settings, kTypeJpeg));
  lossless_->setChecked(settings.lossless);
  // A stored value that is not in the table leaves row 0, the default entry, chosen.
  int row = 0;
  for (int i = 0; i < int(std::size(kCompressionRows)); ++i)
    if (kCompressionRows[i] == settings.tiffCompression) row = i;
  compression_->setCurrentIndex(row);
  row = 0;
  for (int i = 0; i < int(std::size(kSubsamplingRows)); ++i)
    if (kSubsamplingRows[i] == settings.subsampling) row = i;
  subsampling_->setCurrentIndex(row);
  dither_->setChecked(settings.dither);
  // The enum's number is used as the row, so the names must keep the enum's order.
  metadata_->setCurrentIndex(int(settings.metadata));
  firstFrame_->setChecked(settings.firstFrame);
  onExists_->setCurrentIndex(int(settings.onExists));
  keepDates_->setChecked(settings.keepDates);
  keepTree_->setChecked(settings.keepTree);
  budgetKib_->setRange(1, kMaxBudgetKib);
  // Bytes are rounded up to whole KiB, so a small budget never shows as 0: 1500 bytes give (1500 +
  // 1023) / 1024 = 2, which Choices returns as 2048. Without a budget the field offers the default
  // while its box stays clear.
  budgetKib_->setValue(settings.maxBytes
                           ? int(std::clamp<uint64_t>((settings.maxBytes + 1023) / 1024, 1, kMaxBudgetKib))
                           : kDefaultBudgetKib);
  sizeBudget_->setChecked(settings.maxBytes > 0);
  // In a frame extraction the rule for existing files and the folder tree cannot be changed; their
  // values still show and pass through Choices.
  const bool batch = settings.mode != ConvertDlgMode::ExtractFrames;
  onExists_->setEnabled(batch);
  keepTree_->setEnabled(batch);
  // Connected after the fields are filled, so that filling them does not run UpdateEnabling each
  // time; the call below then sets the first state. The other controls decide nothing about their
  // neighbours and need no connection.
  connect(lossless_, &QCheckBox::toggled, this, &COptionsDlg::UpdateEnabling);
  connect(sizeBudget_, &QCheckBox::toggled, this, &COptionsDlg::UpdateEnabling);
  connect(compression_, &QComboBox::currentIndexChanged, this, &COptionsDlg::UpdateEnabling);
  UpdateEnabling();
}

QWidget* COptionsDlg::Control(int id) const {
  return findChild<QWidget*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

// Works out every state afresh from the codec's flags and the boxes. The order matters: the
// quality and the budget ask whether the lossless box is enabled, and the KiB field whether the
// budget box is. A type without a codec has no flags, which greys the options that depend on them.
void COptionsDlg::UpdateEnabling() {
  const kit::Codec* codec = kit::CodecForType(type_);
  const uint32_t flags = codec ? codec->flags : 0;
  const uint32_t layouts = codec ? codec->accepts.layouts : 0;
  lossless_->setEnabled(flags & kit::kLosslessOption);
  // A lossless file has no quality to choose.
  quality_->setEnabled((flags & kit::kQualityOption) && !(lossless_->isEnabled() && lossless_->isChecked()));
  compression_->setEnabled(flags & kit::kCompressionOption);
  subsampling_->setEnabled(flags & kit::kSubsamplingOption);
  // Colours are reduced where the format takes a palette but no true colour.
  dither_->setEnabled((layouts & kit::kLayoutPal8) && !(layouts & kit::kLayoutRgb24));
  // A budget bounds the files of a lossy target as chosen here.
  sizeBudget_->setEnabled(conversion::SizeBudgetApplies(
      type_, kCompressionRows[std::max(0, compression_->currentIndex())], lossless_->isEnabled() && lossless_->isChecked()));
  budgetKib_->setEnabled(sizeBudget_->isEnabled() && sizeBudget_->isChecked());
}

// Starts from the settings given, so what the dialog has no control for is kept. The boxes are
// read whether enabled or not: a lossless tick greyed for this format is still returned as ticked.
ConversionSettings COptionsDlg::Choices() const {
  ConversionSettings s = settings_;
  // The quality is the chosen format's. Left at its default it stays unset, so a later
  // change of that default reaches settings that never chose one.
  if (StoredQuality(settings_, type_) > 0 || quality_->value() != QualityFor(settings_, type_))
    SetQuality(s, type_, quality_->value());
  s.subsampling = kSubsamplingRows[std::max(0, subsampling_->currentIndex())];
  s.dither = dither_->isChecked();
  s.lossless = lossless_->isChecked();
  s.tiffCompression = kCompressionRows[std::max(0, compression_->currentIndex())];
  s.metadata = conversion::MetadataPolicyFromInt(metadata_->currentIndex());
  s.firstFrame = firstFrame_->isChecked();
  // The bounds match the three rows of kOnExistsNames; a fourth row would be returned as the third
  // until the upper bound grows with it.
  s.onExists = conversion::OnExists(std::clamp(onExists_->currentIndex(), 0, 2));
  s.keepDates = keepDates_->isChecked();
  s.keepTree = keepTree_->isChecked();
  // Widened before the multiplication, so the product is not limited to int; 500 KiB become 512000
  // bytes, and 0 stands for no budget.
  s.maxBytes = sizeBudget_->isChecked() ? uint64_t(budgetKib_->value()) * 1024 : 0;
  return s;
}
