// The Convert dialog's runs as batches: the stored rule for taken names, dates, the folder
// tree and the size rule honoured by a window run; Preview names; the report saved from
// Details and the retry of the files that failed; the watermark box and the Options...
// dialog's batch choices.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <utime.h>

#include "controls/FsPath.h"
#include "conversion/BatchReport.h"
#include "conversion/ui/ConvertDlg.h"
#include "conversion/ui/OptionsDlg.h"
#include "kit/KitImage.h"
#include "profile/Profile.h"

using namespace ConvertIds;

namespace {

constexpr int kPngRow = 3;  // "Portable NetWork Graphics" in the format list

struct Fixture {
  MemoryProfile profile;
  QTemporaryDir dir;
  QStringList messages;
  QString details, preview;
  ConvertDetailsActions actions;
  std::optional<std::string> reportFile;
  std::string suggestedReport;
  std::optional<conversion::OnExists> optionsRule;  // what Options... chooses
  std::unique_ptr<CConvertDlg> dlg;
  std::unique_ptr<QSignalSpy> ended;

  Fixture() {
    // PNG into out/ under the sources' titles.
    profile.WriteInt(kConversionSection, "Format", kPngRow);
    profile.WriteString(kConversionSection, "Directory", path("out"));
  }
  ConvertDlgPrompts Prompts() {
    ConvertDlgPrompts p;
    p.askStop = [](QWidget*) { return true; };
    p.message = [this](QWidget*, const QString& text) { messages << text; };
    p.pickFolder = [](QWidget*, const std::string&) -> std::optional<std::string> { return std::nullopt; };
    p.showDetails = [this](QWidget*, const QString& text, const ConvertDetailsActions& a) {
      details = text;
      actions = a;
    };
    p.pickReportFile = [this](QWidget*, const std::string& suggested) {
      suggestedReport = suggested;
      return reportFile;
    };
    p.showPreview = [this](QWidget*, const QString& text) { preview = text; };
    p.askPresetName = [](QWidget*) -> std::optional<std::string> { return std::nullopt; };
    p.editOptions = [this](QWidget*, const ConversionSettings& s) -> std::optional<ConversionSettings> {
      ConversionSettings chosen = s;
      if (optionsRule) chosen.onExists = *optionsRule;
      return chosen;
    };
    return p;
  }
  CConvertDlg& Open(std::vector<std::string> paths) {
    dlg = std::make_unique<CConvertDlg>(profile, std::move(paths), nullptr, Prompts());
    dlg->show();
    ended = std::make_unique<QSignalSpy>(dlg.get(), &CConvertDlg::runFinished);
    return *dlg;
  }
  // Convert! and the run's end.
  bool Run() {
    const qsizetype before = ended->count();
    button(kRun)->click();
    return QTest::qWaitFor([&] { return ended->count() > before; }, 60000);
  }
  QAbstractButton* button(int id) { return qobject_cast<QAbstractButton*>(dlg->Control(id)); }
  QLineEdit* edit(int id) { return qobject_cast<QLineEdit*>(dlg->Control(id)); }
  QComboBox* combo(int id) { return qobject_cast<QComboBox*>(dlg->Control(id)); }

  std::string path(const QString& name) const { return ToFsPath(dir.filePath(name)); }
  std::string Image(const QString& name, int w = 24, int h = 16) {
    QDir().mkpath(QFileInfo(dir.filePath(name)).path());
    CKitImage img;
    img.Create(w, h, 24);
    const std::string p = path(name);
    if (!img.Save(p, kTypePng)) qFatal("cannot write %s", p.c_str());
    return p;
  }
  std::string Text(const QString& name, const std::string& content) {
    QDir().mkpath(QFileInfo(dir.filePath(name)).path());
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }
  std::string Read(const QString& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  QStringList Written(const QString& folder) { return QDir(dir.filePath(folder)).entryList(QDir::Files, QDir::Name); }
};

time_t ModifiedAt(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

}  // namespace

class ConvertBatchTest : public QObject {
  Q_OBJECT

 private slots:
  // A stored rule for taken names, over an output that is there: rename keeps it and
  // writes the next free name, skip keeps it and writes nothing, overwrite replaces it.
  void storedOnExistsIsHonoured() {
    struct Case {
      int stored;
      QStringList files;
      bool kept;
    } cases[] = {
        {2, {"a-1.png", "a.png"}, true},
        {1, {"a.png"}, true},
        {0, {"a.png"}, false},
    };
    for (const Case& c : cases) {
      Fixture f;
      f.profile.WriteInt(kConversionSection, "On Exists", c.stored);
      const std::string source = f.Image("a.png");
      f.Text("out/a.png", "keep me");
      f.Open({source});
      QVERIFY(f.Run());
      QCOMPARE(f.Written("out"), c.files);
      QCOMPARE(f.Read("out/a.png") == "keep me", c.kept);
      QCOMPARE(f.profile.ReadInt(kConversionSection, "On Exists", -1), c.stored);
      if (c.stored == 1)
        QVERIFY2(f.edit(kStatus)->text().startsWith(QStringLiteral("0 of 1 written, 1 kept")),
                 qPrintable(f.edit(kStatus)->text()));
      // Overwrite says that a file that was there is gone.
      QCOMPARE(f.edit(kStatus)->text().contains(QStringLiteral("1 existing file replaced")), c.stored == 0);
    }
  }

  // Rename chosen in Options... is stored at Convert! and holds for the next run into the
  // same folder: two runs, two names.
  void renameChosenInOptionsIsStoredAndRunsTwice() {
    Fixture f;
    f.optionsRule = conversion::OnExists::Rename;
    f.Open({f.Image("a.png")});
    f.button(kOptions)->click();
    QVERIFY(f.Run());
    QVERIFY(f.Run());
    QCOMPARE(f.Written("out"), (QStringList{"a-1.png", "a.png"}));
    QCOMPARE(f.profile.ReadInt(kConversionSection, "On Exists", -1), 2);
    QVERIFY2(f.edit(kStatus)->text().startsWith(QStringLiteral("1 of 1 written, 1 under a new name (the name was taken)")),
             qPrintable(f.edit(kStatus)->text()));
  }

  // Keep dates gives the outputs their sources' times; keep tree mirrors the folders of
  // the list under their common folder.
  void keepDatesAndTree() {
    Fixture f;
    f.profile.WriteInt(kConversionSection, "Keep Dates", 1);
    f.profile.WriteInt(kConversionSection, "Keep Tree", 1);
    const std::string a = f.Image("in/x/a.png"), b = f.Image("in/y/z/b.png");
    const utimbuf old{1000000000, 1000000000};  // 2001
    QCOMPARE(::utime(a.c_str(), &old), 0);
    f.Open({a, b});
    QVERIFY(f.Run());
    QCOMPARE(f.Written("out/x"), QStringList{"a.png"});
    QCOMPARE(f.Written("out/y/z"), QStringList{"b.png"});
    QCOMPARE(ModifiedAt(f.path("out/x/a.png")), time_t(1000000000));
    QCOMPARE(ModifiedAt(f.path("out/y/z/b.png")), ModifiedAt(b));

    // The folder a file was added from is the top of its tree.
    f.Open({a, b});
    f.dlg->SetListRoots({f.path("in"), f.path("in/y")});
    QVERIFY(QDir(f.dir.filePath("out")).removeRecursively());
    QVERIFY(f.Run());
    QCOMPARE(f.Written("out/x"), QStringList{"a.png"});
    QCOMPARE(f.Written("out/z"), QStringList{"b.png"});
  }

  // A percent rule, stored or a preset's, is shown as it is and resizes.
  void percentRuleIsShownAndResizes() {
    Fixture f;
    Preset half;
    half.settings.formatIndex = kPngRow;
    half.settings.directory = f.path("out");
    half.settings.resize = true;
    half.settings.resizeRule = ResizeRule::Percent;
    half.settings.percent = 50;
    QVERIFY(SavePreset(f.profile, "half", half));
    f.Open({f.Image("a.png", 40, 20)});
    QCOMPARE(f.combo(kSizeRule)->currentIndex(), int(ResizeRule::KeepSide));
    f.combo(kPreset)->setCurrentIndex(0);
    emit f.combo(kPreset)->activated(0);
    QCOMPARE(f.combo(kSizeRule)->currentText(), QStringLiteral("Percent"));
    QCOMPARE(f.edit(kPercent)->text(), QStringLiteral("50"));
    QVERIFY(f.edit(kPercent)->isEnabled());
    QVERIFY(!f.edit(kHeight)->isEnabled());
    QVERIFY(f.Run());
    CKitImage out;
    QVERIFY(out.Load(f.path("out/a.png")));
    QCOMPARE(out.GetWidth(), 20u);
    QCOMPARE(out.GetHeight(), 10u);
    QCOMPARE(f.profile.ReadInt(kConversionSection, "Resize Rule", -1), int(ResizeRule::Percent));
    QCOMPARE(f.profile.ReadInt(kConversionSection, "Percent", -1), 50);

    // A percentage out of range is refused before the run.
    f.edit(kPercent)->setText(QStringLiteral("0"));
    f.button(kRun)->click();
    QCOMPARE(f.messages, QStringList{"Please enter an integer between 1 and 100."});
    QVERIFY(!f.dlg->running());
  }

  // Preview names lists the plan with the collisions and the files kept, and writes
  // nothing: no output, not even the output folder.
  void previewListsThePlanAndWritesNothing() {
    Fixture f;
    f.profile.WriteString(kConversionSection, "Directory", f.path("new/out"));
    f.profile.WriteInt(kConversionSection, "On Exists", 2);
    const std::string a = f.Image("a.png"), b = f.Image("b.png"), a2 = f.Image("sub/a.png");
    f.Open({a, b, a2});
    f.button(kPreview)->click();
    const QStringList lines = f.preview.split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[0], QString::fromStdString(a + " -> " + f.path("new/out/a.png")));
    QCOMPARE(lines[1], QString::fromStdString(b + " -> " + f.path("new/out/b.png")));
    QCOMPARE(lines[2], QString::fromStdString(a2 + " -> " + f.path("new/out/a-1.png")) +
                           QStringLiteral(" (renamed: the name was taken)"));
    QVERIFY2(lines[3].startsWith(QStringLiteral("3 files, 3 to convert (1 renamed")), qPrintable(lines[3]));
    QVERIFY(!QDir(f.dir.filePath("new")).exists());

    // Skip marks the file whose name is taken; overwrite the collision.
    f.Text("new/out/b.png", "there");
    f.profile.WriteInt(kConversionSection, "On Exists", 1);
    f.Open({a, b, a2});
    f.button(kPreview)->click();
    QVERIFY2(f.preview.contains(QString::fromStdString(b + " -> " + f.path("new/out/b.png")) +
                                QStringLiteral(": skipped (the file is there and is kept)")),
             qPrintable(f.preview));
    QVERIFY2(f.preview.contains(QStringLiteral(": skipped (the output of %1)").arg(QString::fromStdString(a))),
             qPrintable(f.preview));
    f.profile.WriteInt(kConversionSection, "On Exists", 0);
    f.Open({a, b, a2});
    f.button(kPreview)->click();
    QVERIFY2(f.preview.contains(QStringLiteral("(collision with %1)").arg(QString::fromStdString(a))),
             qPrintable(f.preview));
    QVERIFY2(f.preview.contains(QString::fromStdString(b + " -> " + f.path("new/out/b.png")) +
                                QStringLiteral(" (replaces an existing file)")),
             qPrintable(f.preview));
    QCOMPARE(f.Written("new/out"), QStringList{"b.png"});
    QCOMPARE(f.Read("new/out/b.png"), std::string("there"));
  }

  // After a run with a damaged file, Details saves the report as valid JSON and converts
  // again only the file that failed, under the name it was given.
  void detailsSavesTheReportAndRetriesTheFailed() {
    Fixture f;
    f.profile.WriteInt(kConversionSection, "File Name Option", 2);  // sequence names
    const std::string good = f.Image("a.png");
    const std::string bad = f.Text("b.png", "\x89PNG\r\n\x1a\n not a picture");
    CConvertDlg& dlg = f.Open({good, bad});
    QVERIFY(f.Run());
    QCOMPARE(f.Written("out"), QStringList{"NewImage0001.png"});
    QCOMPARE(dlg.failedCount(), size_t(1));
    f.button(kDetails)->click();
    QVERIFY(f.actions.saveReport && f.actions.retryFailed);

    f.reportFile = f.path("report.json");
    f.actions.saveReport();
    QCOMPARE(f.suggestedReport, f.path("out/report.json"));
    conversion::BatchReport saved;
    std::string error;
    QVERIFY2(conversion::ParseReportJson(f.Read("report.json"), saved, error), error.c_str());
    QCOMPARE(saved.files.size(), size_t(2));
    QCOMPARE(saved.files[0].status, std::string("written"));
    QCOMPARE(saved.files[1].status, std::string("skipped"));
    QCOMPARE(saved.files[1].output, f.path("out/NewImage0002.png"));

    // The damaged file mended, the written one's output taken away: the retry writes the
    // first again and leaves the other alone.
    f.Image("b.png");
    QVERIFY(QFile::remove(f.dir.filePath("out/NewImage0001.png")));
    const qsizetype before = f.ended->count();
    f.actions.retryFailed();
    QVERIFY(QTest::qWaitFor([&] { return f.ended->count() > before; }, 60000));
    QCOMPARE(f.Written("out"), QStringList{"NewImage0002.png"});
    QCOMPARE(dlg.failedCount(), size_t(0));
    QCOMPARE(dlg.batchReport().files.size(), size_t(2));
    f.button(kDetails)->click();
    QVERIFY(f.actions.saveReport && !f.actions.retryFailed);
  }

  // The box shows whether the run stamps: checked when opened by Watermark, and each
  // click sets it.
  void stampBoxShowsAndSetsTheWatermark() {
    Fixture f;
    CConvertDlg& plain = f.Open({f.Image("a.png")});
    auto* stamp = qobject_cast<QCheckBox*>(plain.Control(kStamp));
    QVERIFY(!stamp->isChecked());
    QCOMPARE(plain.settings().mode, ConvertDlgMode::Convert);
    stamp->click();
    QCOMPARE(plain.settings().mode, ConvertDlgMode::ConvertWithWatermark);

    CConvertDlg marked(f.profile, {f.path("a.png")}, nullptr, f.Prompts());
    marked.SetWatermark(WatermarkSettings());
    auto* box = qobject_cast<QCheckBox*>(marked.Control(kStamp));
    QVERIFY(box->isChecked());
    box->click();
    QCOMPARE(marked.settings().mode, ConvertDlgMode::Convert);
  }

  // A watermark text whose tokens do not parse is refused at Convert!, before any folder; a
  // good one is stamped with each file's values.
  void watermarkTextWithABadTokenIsRefused() {
    Fixture f;
    CConvertDlg& dlg = f.Open({f.Image("a.png", 200, 60)});
    WatermarkSettings ws;
    ws.text = "{title} {shutter}";
    dlg.SetWatermark(ws);
    f.button(kRun)->click();
    QCOMPARE(f.messages, QStringList{"The watermark text cannot be stamped: unknown token {shutter}.\n"
                                     "Correct it in the Watermark dialog."});
    QVERIFY(!dlg.running());
    QVERIFY(!QDir(f.dir.filePath("out")).exists());  // refused before the folder is made
    ws.text = "{title}";
    dlg.SetWatermark(ws);
    QVERIFY(f.Run());
    QCOMPARE(f.Written("out"), QStringList{"a.png"});
  }

  // Options... shows and gives back the batch's three choices; an extraction has no use
  // for the rule and the tree.
  void optionsDialogHoldsTheBatchChoices() {
    ConversionSettings s;
    s.onExists = conversion::OnExists::Skip;
    s.keepDates = true;
    COptionsDlg dlg(s);
    auto* rule = qobject_cast<QComboBox*>(dlg.Control(OptionsIds::kOnExists));
    QCOMPARE(rule->currentIndex(), 1);
    QVERIFY(qobject_cast<QCheckBox*>(dlg.Control(OptionsIds::kKeepDates))->isChecked());
    rule->setCurrentIndex(2);
    qobject_cast<QCheckBox*>(dlg.Control(OptionsIds::kKeepTree))->setChecked(true);
    const ConversionSettings chosen = dlg.Choices();
    QCOMPARE(chosen.onExists, conversion::OnExists::Rename);
    QVERIFY(chosen.keepTree && chosen.keepDates);

    s.mode = ConvertDlgMode::ExtractFrames;
    COptionsDlg extract(s);
    QVERIFY(!extract.Control(OptionsIds::kOnExists)->isEnabled());
    QVERIFY(!extract.Control(OptionsIds::kKeepTree)->isEnabled());
    QVERIFY(extract.Control(OptionsIds::kKeepDates)->isEnabled());
  }
};

QTEST_MAIN(ConvertBatchTest)
#include "ConvertBatchTest.moc"
