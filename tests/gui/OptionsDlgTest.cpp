// The Options... dialog: what it offers for each target format, the choices it gives back,
// and the Convert dialog's button that opens it and the settings that keep its choices; the
// size budget, honoured by a window run.
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include "controls/DialogUnits.h"
#include "conversion/ui/ConvertDlg.h"
#include "conversion/ui/OptionsDlg.h"
#include "kit/KitImage.h"
#include "profile/Profile.h"

namespace {

// Gives a format's row in kTargetFormats, the number that formatIndex and the format list work
// with, so the tests do not depend on the table's order. A type that is not in the table gives -1,
// which offersWhatTheFormatHas() rules out for its own cases.
int RowOf(ImageType type) {
  for (size_t i = 0; i < kTargetFormats.size(); ++i)
    if (kTargetFormats[i].type == type) return int(i);
  return -1;
}

}  // namespace

// The tests reach the dialogs' widgets through Control() and a command id, then cast them to the
// widget class they expect. qobject_cast gives null for another class, so changing a control's
// type means changing its casts here.
class OptionsDlgTest : public QObject {
  Q_OBJECT

 private slots:
  void offersWhatTheFormatHas() {
    using namespace OptionsIds;
    // One row of expectations for a format: which controls are enabled when the dialog opens on
    // it. JPEG, for example, has quality and subsampling but no lossless, compression or dither
    // choice.
    struct Case {
      ImageType type;
      bool quality, lossless, compression, subsampling, dither;
    };
    for (const Case& c :
         {Case{kTypeJpeg, true, false, false, true, false}, Case{kTypeTiff, true, false, true, false, false},
          Case{kTypeBmp, false, false, false, false, false}, Case{kTypePng, false, false, false, false, false},
          Case{kTypeGif, false, false, false, false, true}, Case{kTypeWebp, true, true, false, false, false}}) {
      QVERIFY(RowOf(c.type) >= 0);
      ConversionSettings s;
      s.formatIndex = RowOf(c.type);
      COptionsDlg dlg(s);
      QCOMPARE(dlg.Control(kQuality)->isEnabled(), c.quality);
      QCOMPARE(dlg.Control(kLossless)->isEnabled(), c.lossless);
      QCOMPARE(dlg.Control(kCompression)->isEnabled(), c.compression);
      QCOMPARE(dlg.Control(kSubsampling)->isEnabled(), c.subsampling);
      QCOMPARE(dlg.Control(kDither)->isEnabled(), c.dither);
      // Metadata handling is offered for all the formats listed, so it has no flag of its own in
      // the table.
      QVERIFY(dlg.Control(kMetadata)->isEnabled());
    }
  }

  // The quality shown and given back is the chosen format's own; the others keep theirs.
  void qualityIsTheChosenFormats() {
    using namespace OptionsIds;
    ConversionSettings s;
    // The quality field holds JPEG's value, and the other formats keep theirs apart from it.
    // Setting it to 80 must therefore leave what the dialog shows for them at their defaults.
    s.quality = 80;  // JPEG's
    for (const FormatQuality& f : kFormatQualities) {
      s.formatIndex = RowOf(f.type);
      COptionsDlg dlg(s);
      auto* spin = qobject_cast<QSpinBox*>(dlg.Control(kQuality));
      QCOMPARE(spin->value(), f.type == kTypeJpeg ? 80 : f.byDefault);
      // A stored quality of 0 means that none was chosen. The dialog shows the default in that
      // case, but giving back its choices untouched must not turn that default into a stored
      // value.
      QCOMPARE(StoredQuality(dlg.Choices(), f.type), f.type == kTypeJpeg ? 80 : 0);
    }
    s.formatIndex = RowOf(kTypeAvif);
    COptionsDlg dlg(s);
    qobject_cast<QSpinBox*>(dlg.Control(kQuality))->setValue(33);
    const ConversionSettings chosen = dlg.Choices();
    QCOMPARE(StoredQuality(chosen, kTypeAvif), 33);
    // Choosing 33 for AVIF changes that format alone: JPEG stays at 80 and WebP at 0, still
    // without a choice of its own.
    QCOMPARE(chosen.quality, 80);
    QCOMPARE(StoredQuality(chosen, kTypeWebp), 0);
  }

  void givesBackItsChoices() {
    using namespace OptionsIds;
    ConversionSettings s;
    s.formatIndex = RowOf(kTypeTiff);
    // The prefix is not among the dialog's options. It is set here to show later that Choices()
    // hands back the settings it was given with just its own options changed.
    s.prefix = "kept";
    {
      // Untouched, the quality stays the format's default and the compression the depth rule.
      const ConversionSettings same = COptionsDlg(s).Choices();
      QCOMPARE(StoredQuality(same, kTypeTiff), 0);
      QCOMPARE(same.tiffCompression, 0u);
      QCOMPARE(same.subsampling, 0);
      QVERIFY(!same.dither);
      QCOMPARE(int(same.metadata), int(conversion::MetadataPolicy::Keep));
      QVERIFY(!same.firstFrame);
    }
    COptionsDlg dlg(s);
    qobject_cast<QSpinBox*>(dlg.Control(kQuality))->setValue(55);
    // Rows stand for stored values: row 2 of the compression list is Deflate, row 1 of the
    // metadata list drops the GPS data, and row 2 of the subsampling list is 444. Reordering a
    // list breaks these pairs.
    qobject_cast<QComboBox*>(dlg.Control(kCompression))->setCurrentIndex(2);
    qobject_cast<QComboBox*>(dlg.Control(kMetadata))->setCurrentIndex(1);
    qobject_cast<QCheckBox*>(dlg.Control(kFirstFrame))->setChecked(true);
    // Subsampling and dither are disabled for TIFF but can still be set from code. Their values
    // must come back all the same, so that choices meant for another format are not lost.
    qobject_cast<QComboBox*>(dlg.Control(kSubsampling))->setCurrentIndex(2);
    qobject_cast<QCheckBox*>(dlg.Control(kDither))->setChecked(true);
    const ConversionSettings chosen = dlg.Choices();
    QCOMPARE(StoredQuality(chosen, kTypeTiff), 55);
    QCOMPARE(chosen.subsampling, 444);
    QVERIFY(chosen.dither);
    QCOMPARE(chosen.tiffCompression, kTiffDeflate);
    QCOMPARE(int(chosen.metadata), int(conversion::MetadataPolicy::NoGps));
    QVERIFY(chosen.firstFrame);
    QCOMPARE(chosen.prefix, std::string("kept"));
    // Opened again over those choices, it shows them.
    COptionsDlg again(chosen);
    QCOMPARE(qobject_cast<QSpinBox*>(again.Control(kQuality))->value(), 55);
    QCOMPARE(qobject_cast<QComboBox*>(again.Control(kCompression))->currentIndex(), 2);
    QCOMPARE(qobject_cast<QComboBox*>(again.Control(kMetadata))->currentIndex(), 1);
    QVERIFY(qobject_cast<QCheckBox*>(again.Control(kFirstFrame))->isChecked());
    QCOMPARE(qobject_cast<QComboBox*>(again.Control(kSubsampling))->currentIndex(), 2);
    QVERIFY(qobject_cast<QCheckBox*>(again.Control(kDither))->isChecked());
  }

  void convertDialogOpensItAndStoresTheChoices() {
    using namespace ConvertIds;
    MemoryProfile profile;
    QTemporaryDir dir;
    int opened = 0;
    int formatSeen = -1;
    // The prompts replace the modal boxes, which would otherwise wait for a user and hold up the
    // test.
    ConvertDlgPrompts prompts;
    prompts.message = [](QWidget*, const QString&) {};
    prompts.askStop = [](QWidget*) { return true; };
    // Takes the place of the options dialog: it counts the calls, notes which format it was given
    // and returns a changed copy, with values that can be recognised later in the profile.
    prompts.editOptions = [&](QWidget*, const ConversionSettings& s) -> std::optional<ConversionSettings> {
      ++opened;
      formatSeen = s.formatIndex;
      ConversionSettings chosen = s;
      chosen.quality = 42;
      chosen.tiffCompression = kTiffLzw;
      chosen.metadata = conversion::MetadataPolicy::Strip;
      chosen.lossless = true;
      chosen.firstFrame = true;
      chosen.subsampling = 422;
      chosen.dither = true;
      return chosen;
    };
    CConvertDlg dlg(profile, {}, nullptr, prompts);
    dlg.show();
    // Beside the format list, which keeps its place.
    const DialogUnits du(dlg.font());
    // Positions are in dialog units of the window's own font. The format list runs from 105 to
    // 270, which leaves four units before the button at 274.
    QCOMPARE(dlg.Control(kOptions)->geometry(), du.Rect(274, 37, 54, 14));
    QCOMPARE(dlg.Control(kFormat)->geometry().topLeft(), du.Rect(105, 37, 165, 14).topLeft());
    QVERIFY(dlg.Control(kFormat)->geometry().right() < dlg.Control(kOptions)->geometry().left());

    // The format is changed before the button is pressed, so the row noted by the hook shows that
    // the current selection is handed over.
    qobject_cast<QComboBox*>(dlg.Control(kFormat))->setCurrentIndex(RowOf(kTypeTiff));
    qobject_cast<QPushButton*>(dlg.Control(kOptions))->click();
    QCOMPARE(opened, 1);
    QCOMPARE(formatSeen, RowOf(kTypeTiff));
    qobject_cast<QLineEdit*>(dlg.Control(kDirectory))->setText(dir.path());
    // The file list is empty, yet Run saves the settings, and does so before click() returns, so
    // the profile can be read straight away.
    qobject_cast<QPushButton*>(dlg.Control(kRun))->click();
    QCOMPARE(profile.ReadInt(kConversionSection, "Quality", -1), 42);
    QCOMPARE(profile.ReadInt(kConversionSection, "TIFF Compression", -1), int(kTiffLzw));
    QCOMPARE(profile.ReadInt(kConversionSection, "Metadata", -1), 2);
    QCOMPARE(profile.ReadInt(kConversionSection, "Lossless", -1), 1);
    QCOMPARE(profile.ReadInt(kConversionSection, "First Frame", -1), 1);
    QCOMPARE(profile.ReadInt(kConversionSection, "JPEG Subsampling", -1), 422);
    QCOMPARE(profile.ReadInt(kConversionSection, "Dither", -1), 1);
  }

  // The size budget: offered where it can bound the file (lossy as chosen), given back and
  // stored in bytes, shown again in KiB, and a window run's JPEGs fit it.
  void sizeBudgetIsStoredEnabledByTargetAndHonoured() {
    using namespace OptionsIds;
    struct Case {
      ImageType type;
      bool lossless;
      int compressionRow;
      bool offered;
    };
    // The budget depends on more than the format: WebP loses it when lossless is ticked, and TIFF
    // has it with compression row 0 but not with row 1.
    for (const Case& c : {Case{kTypeJpeg, false, 0, true}, Case{kTypeWebp, false, 0, true},
                          Case{kTypeWebp, true, 0, false}, Case{kTypePng, false, 0, false},
                          Case{kTypeTiff, false, 0, true}, Case{kTypeTiff, false, 1, false}}) {
      ConversionSettings s;
      s.formatIndex = RowOf(c.type);
      COptionsDlg dlg(s);
      auto* budget = qobject_cast<QCheckBox*>(dlg.Control(kSizeBudget));
      // These are set after the dialog was built, so the budget box has to follow each change and
      // not just the settings at the start.
      qobject_cast<QCheckBox*>(dlg.Control(kLossless))->setChecked(c.lossless);
      qobject_cast<QComboBox*>(dlg.Control(kCompression))->setCurrentIndex(c.compressionRow);
      QCOMPARE(budget->isEnabled(), c.offered);
      QVERIFY(!dlg.Control(kBudgetKib)->isEnabled());
      // A disabled box can still be ticked from code. The KiB field therefore needs both
      // conditions, a budget that is offered and a tick, and stays disabled where the first is
      // missing.
      budget->setChecked(true);
      QCOMPARE(dlg.Control(kBudgetKib)->isEnabled(), c.offered);
    }

    ConversionSettings s;
    s.formatIndex = RowOf(kTypeJpeg);
    s.quality = 100;
    COptionsDlg dlg(s);
    // 0 stands for no limit, which is what an unticked box gives.
    QCOMPARE(dlg.Choices().maxBytes, uint64_t(0));
    qobject_cast<QCheckBox*>(dlg.Control(kSizeBudget))->setChecked(true);
    qobject_cast<QSpinBox*>(dlg.Control(kBudgetKib))->setValue(40);
    const ConversionSettings chosen = dlg.Choices();
    // The field counts in KiB and the setting in bytes: 40 x 1024 = 40960. Saving, loading and
    // reopening must lead back to 40.
    QCOMPARE(chosen.maxBytes, uint64_t(40 * 1024));
    MemoryProfile stored;
    QVERIFY(SaveSettings(chosen, stored));
    QCOMPARE(stored.ReadInt(kConversionSection, "Max Bytes", -1), 40 * 1024);
    ConversionSettings loaded;
    LoadSettings(loaded, stored);
    QCOMPARE(loaded.maxBytes, uint64_t(40 * 1024));
    COptionsDlg again(loaded);
    QVERIFY(qobject_cast<QCheckBox*>(again.Control(kSizeBudget))->isChecked());
    QCOMPARE(qobject_cast<QSpinBox*>(again.Control(kBudgetKib))->value(), 40);

    // A busy picture whose JPEG at quality 100 is far over 40 KiB, converted by the window
    // with and without the budget.
    QTemporaryDir dir;
    CKitImage noisy;
    QVERIFY(noisy.Create(480, 360, 24));
    // The casts to uint8_t wrap the products around, so neighbouring pixels differ strongly and
    // compress badly. Uncompressed, the picture takes 480 x 360 x 3 = 518400 bytes, over twelve
    // times the budget. It is saved as PNG, which is lossless, so the pattern reaches the
    // converter unchanged.
    for (uint32_t y = 0; y < 360; ++y)
      for (uint32_t x = 0; x < 480; ++x)
        noisy.SetPixelColor(x, y, MakeRGB(uint8_t((x * 7) ^ (y * 13)), uint8_t((x * y) >> 3), uint8_t(x * x + y)));
    const std::string source = dir.filePath("noisy.png").toStdString();
    QVERIFY(noisy.Save(source, kTypePng));
    // The run without a budget proves that the picture really exceeds 40 KiB. Without it, the
    // second run could pass simply because the JPEG happened to be small.
    for (const bool withBudget : {false, true}) {
      // The two runs write a file of the same name, so each gets its own folder.
      const QString folder = dir.filePath(withBudget ? "budget" : "free");
      MemoryProfile profile;
      ConversionSettings start = chosen;
      start.maxBytes = withBudget ? chosen.maxBytes : 0;
      start.directory = folder.toStdString();
      // The window takes its settings from the profile, so they must be saved there before it is
      // built.
      QVERIFY(SaveSettings(start, profile));
      ConvertDlgPrompts prompts;
      prompts.message = [](QWidget*, const QString&) {};
      prompts.askStop = [](QWidget*) { return true; };
      prompts.showDetails = [](QWidget*, const QString&, const ConvertDetailsActions&) {};
      CConvertDlg convert(profile, {source}, nullptr, prompts);
      convert.show();
      // Attached before Run is pressed, so the end of the run is caught however quickly it comes.
      QSignalSpy ended(&convert, &CConvertDlg::runFinished);
      qobject_cast<QPushButton*>(convert.Control(ConvertIds::kRun))->click();
      QVERIFY(QTest::qWaitFor([&] { return ended.count() > 0; }, 60000));
      const qint64 bytes = QFileInfo(folder + "/noisy.jpg").size();
      // QFileInfo reports a size of 0 for a file that does not exist. The check for more than 0
      // bytes keeps a missing JPEG from passing as one that fits the budget.
      QVERIFY2(withBudget ? bytes > 0 && bytes <= 40 * 1024 : bytes > 40 * 1024, qPrintable(QString::number(bytes)));
    }
  }
};

// The main() this creates accepts the names of test functions as arguments, so a single one can be
// run by itself.
QTEST_MAIN(OptionsDlgTest)
#include "OptionsDlgTest.moc"
