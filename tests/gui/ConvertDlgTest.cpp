// The Convert dialog: its enabling rules, the example line, Enter as Convert!, the
// checks before a run, real runs with their progress and report, the stop question on
// close, frame extraction, and the main window's Convert opening it.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <fstream>

#include "app/MainDlg.h"
#include "browser/ConversionListController.h"
#include "browser/ConversionListView.h"
#include "controls/FsPath.h"
#include "conversion/ui/ConvertDlg.h"
#include "conversion/ui/RunRelay.h"
#include "kit/KitImage.h"
#include "profile/Profile.h"
#include "tests/support/MultiFrameFixtures.h"

using namespace ConvertIds;

namespace {

constexpr int kPngRow = 3;  // "Portable NetWork Graphics" in the format list

// A dialog over a profile, with prompts that record instead of opening boxes.
struct Fixture {
  MemoryProfile profile;
  QTemporaryDir dir;
  QStringList messages;
  int questions = 0;
  bool answer = false;
  std::function<void()> duringQuestion;
  QString details;
  std::unique_ptr<CConvertDlg> dlg;
  std::unique_ptr<QSignalSpy> ended;  // the dialog's runFinished

  ConvertDlgPrompts Prompts() {
    ConvertDlgPrompts p;
    p.askStop = [this](QWidget*) {
      ++questions;
      if (duringQuestion) duringQuestion();
      return answer;
    };
    p.message = [this](QWidget*, const QString& text) { messages << text; };
    p.pickFolder = [this](QWidget*, const std::string&) -> std::optional<std::string> { return path("picked"); };
    p.showDetails = [this](QWidget*, const QString& text, const ConvertDetailsActions&) { details = text; };
    return p;
  }
  CConvertDlg& Open(std::vector<std::string> paths = {}, const std::function<void(CConvertDlg&)>& before = {}) {
    dlg = std::make_unique<CConvertDlg>(profile, std::move(paths), nullptr, Prompts());
    if (before) before(*dlg);
    dlg->show();
    ended = std::make_unique<QSignalSpy>(dlg.get(), &CConvertDlg::runFinished);
    return *dlg;
  }
  // A run long enough to be still going when the test acts on it.
  CConvertDlg& StartLongRun() {
    CConvertDlg& d = Open(std::vector<std::string>(400, Image("big.png", 400, 300)));
    AimAt("out");
    button(kRun)->click();
    if (!d.running()) qFatal("the run did not start");
    return d;
  }
  QWidget* c(int id) { return dlg->Control(id); }
  QLineEdit* edit(int id) { return qobject_cast<QLineEdit*>(c(id)); }
  QAbstractButton* button(int id) { return qobject_cast<QAbstractButton*>(c(id)); }
  QProgressBar* progress() { return qobject_cast<QProgressBar*>(c(kProgress)); }
  void Type(int id, const QString& text) {
    edit(id)->selectAll();
    QTest::keyClicks(edit(id), text);
  }

  std::string path(const QString& name) const { return ToFsPath(dir.filePath(name)); }
  std::string Image(const QString& name, int w = 24, int h = 16) {
    CKitImage img;
    img.Create(w, h, 24);
    const std::string p = path(name);
    if (!img.Save(p, kTypePng)) qFatal("cannot write %s", p.c_str());
    return p;
  }
  // The first bytes of a PNG: the signature and header, no pixels.
  std::string Damaged(const QString& name) {
    const std::string whole = Image(name + ".tmp");
    std::string bytes(40, '\0');
    std::ifstream(whole, std::ios::binary).read(bytes.data(), 40);
    const std::string p = path(name);
    std::ofstream(p, std::ios::binary) << bytes;
    std::filesystem::remove(whole);
    return p;
  }
  // PNG output into out/ with sequence naming.
  void AimAt(const QString& folder) {
    qobject_cast<QComboBox*>(c(kFormat))->setCurrentIndex(kPngRow);
    button(kSequence)->click();
    edit(kDirectory)->setText(dir.filePath(folder));
  }
  QStringList Written(const QString& folder) { return QDir(dir.filePath(folder)).entryList(QDir::Files, QDir::Name); }
  bool Finish(int count = 1) {
    return QTest::qWaitFor([&] { return ended->count() >= count; }, 60000);
  }
  conversion::RunSummary Summary(int run = 0) { return ended->at(run).first().value<conversion::RunSummary>(); }
};

// The whole text matches the pattern.
bool Matches(const QString& text, const char* pattern) {
  return QRegularExpression(QStringLiteral("^%1$").arg(QLatin1String(pattern))).match(text).hasMatch();
}

}  // namespace

class ConvertDlgTest : public QObject {
  Q_OBJECT

 private slots:
  void opensWithStoredSettings() {
    Fixture f;
    f.profile.WriteInt(kConversionSection, "Format", 3);
    f.profile.WriteInt(kConversionSection, "Is Thumb", 1);
    f.profile.WriteInt(kConversionSection, "Width", 640);
    f.profile.WriteInt(kConversionSection, "Height", 480);
    f.profile.WriteString(kConversionSection, "Directory", "/tmp/somewhere");
    f.profile.WriteInt(kConversionSection, "Back Color", 0x00FF8000);
    f.profile.WriteInt(kConversionSection, "Is back color", 1);
    f.profile.WriteInt(kConversionSection, "By Width", 0);
    f.profile.WriteInt(kConversionSection, "By Height", 1);
    f.profile.WriteInt(kConversionSection, "File Name Option", 7);  // any other value: sequence
    f.profile.WriteString(kConversionSection, "Prefix", "Trip");
    f.profile.WriteInt(kConversionSection, "Number", 3);
    CConvertDlg& dlg = f.Open();
    QCOMPARE(qobject_cast<QComboBox*>(f.c(kFormat))->currentIndex(), 3);
    QCOMPARE(qobject_cast<QComboBox*>(f.c(kFormat))->count(), 16);
    QVERIFY(f.button(kResize)->isChecked());
    QCOMPARE(f.edit(kWidth)->text(), QStringLiteral("640"));
    QCOMPARE(f.edit(kHeight)->text(), QStringLiteral("480"));
    QCOMPARE(f.edit(kDirectory)->text(), QStringLiteral("/tmp/somewhere"));
    QVERIFY(f.button(kUseBackColor)->isChecked());
    QVERIFY(!f.button(kKeepByWidth)->isChecked());
    QVERIFY(f.button(kKeepByHeight)->isChecked());
    QVERIFY(f.button(kSequence)->isChecked());
    QCOMPARE(dlg.settings().namingMode, NamingMode::Sequence);
    QCOMPARE(f.edit(kPrefix)->text(), QStringLiteral("Trip"));
    QCOMPARE(f.edit(kExample)->text(), QStringLiteral("Trip001.jpg"));
    QCOMPARE(dlg.settings().backColor, 0x00FF8000u);
    // Progress, status and the report are shown only around a run.
    QVERIFY(!f.c(kProgress)->isVisible());
    QVERIFY(!f.c(kStatus)->isVisible());
    QVERIFY(!f.c(kDetails)->isVisible());
    QCOMPARE(f.button(kRun)->text(), QStringLiteral("Convert!"));
  }

  void sizeGroupAndBackgroundRules_data() {
    QTest::addColumn<bool>("resize");
    QTest::addColumn<bool>("background");
    QTest::addColumn<bool>("sizes");   // width, height, their labels, the background box
    QTest::addColumn<bool>("aspect");  // the two keep-aspect boxes
    QTest::addColumn<bool>("colour");  // the colour button
    QTest::newRow("resize off") << false << false << false << false << false;
    QTest::newRow("resize off, background on") << false << true << false << false << false;
    QTest::newRow("resize on") << true << false << true << true << false;
    QTest::newRow("resize on, background on") << true << true << true << false << true;
  }
  void sizeGroupAndBackgroundRules() {
    QFETCH(bool, resize);
    QFETCH(bool, background);
    QFETCH(bool, sizes);
    QFETCH(bool, aspect);
    QFETCH(bool, colour);
    Fixture f;
    f.Open();
    // Clicked as the user would: the background box first, while resize may still be off.
    if (background) {
      f.button(kResize)->click();
      f.button(kUseBackColor)->click();
      f.button(kResize)->click();
    }
    if (resize) f.button(kResize)->click();
    QCOMPARE(f.button(kUseBackColor)->isChecked(), background);
    for (int id : {kWidth, kHeight, kWidthLabel, kHeightLabel, kUseBackColor}) QCOMPARE(f.c(id)->isEnabled(), sizes);
    QCOMPARE(f.c(kKeepByWidth)->isEnabled(), aspect);
    QCOMPARE(f.c(kKeepByHeight)->isEnabled(), aspect);
    QCOMPARE(f.c(kBackColor)->isEnabled(), colour);
  }

  void keepAspectBoxesExcludeEachOther() {
    Fixture f;
    f.Open();
    f.button(kResize)->click();
    QVERIFY(f.button(kKeepByWidth)->isChecked());  // "By Width" reads 1 when absent
    f.button(kKeepByWidth)->click();
    QVERIFY(f.button(kKeepByWidth)->isChecked());
    f.button(kKeepByHeight)->click();
    QVERIFY(f.button(kKeepByHeight)->isChecked());
    QVERIFY(!f.button(kKeepByWidth)->isChecked());
    f.button(kKeepByHeight)->click();
    QVERIFY(f.button(kKeepByHeight)->isChecked());
  }

  void namingRadiosEnableTheSequenceFields() {
    Fixture f;
    CConvertDlg& dlg = f.Open();
    const std::pair<int, NamingMode> radios[] = {
        {kSequence, NamingMode::Sequence}, {kOriginalName, NamingMode::OriginalName},
        {kOriginalTitle, NamingMode::OriginalTitle}};
    for (auto [id, mode] : radios) {
      f.button(id)->click();
      QCOMPARE(dlg.settings().namingMode, mode);
      for (int field : {kPrefix, kDigits, kDigitsSpin}) QCOMPARE(f.c(field)->isEnabled(), mode == NamingMode::Sequence);
      QCOMPARE(f.button(kOriginalTitle)->isChecked() + f.button(kOriginalName)->isChecked() +
                   f.button(kSequence)->isChecked(),
               1);
    }
  }

  void exampleFollowsNameAndNumber() {
    Fixture f;
    f.Open();
    QCOMPARE(f.edit(kExample)->text(), QStringLiteral("NewImage0001.jpg"));
    f.button(kSequence)->click();
    f.Type(kPrefix, QStringLiteral("Holiday"));
    QCOMPARE(f.edit(kExample)->text(), QStringLiteral("Holiday0001.jpg"));
    f.Type(kDigits, QStringLiteral("6"));
    QCOMPARE(f.edit(kExample)->text(), QStringLiteral("Holiday000001.jpg"));
    // The up-down and the arrow keys step the number within 1..20.
    f.c(kDigitsSpin)->findChild<QToolButton*>(QStringLiteral("up"))->click();
    QCOMPARE(f.edit(kDigits)->text(), QStringLiteral("7"));
    QTest::keyClick(f.edit(kDigits), Qt::Key_Down);
    QTest::keyClick(f.edit(kDigits), Qt::Key_Down);
    QCOMPARE(f.edit(kExample)->text(), QStringLiteral("Holiday00001.jpg"));
    f.Type(kDigits, QStringLiteral("20"));
    QTest::keyClick(f.edit(kDigits), Qt::Key_Up);
    QCOMPARE(f.edit(kDigits)->text(), QStringLiteral("20"));
    // A number out of range (or none) while typing empties the example, with no message:
    // it never shows the number typed before.
    for (const QString& typed : {QStringLiteral("0"), QStringLiteral(""), QStringLiteral("21")}) {
      f.Type(kDigits, typed);
      QCOMPARE(f.edit(kExample)->text(), QString());
    }
    QVERIFY(f.messages.isEmpty());
    f.Type(kDigits, QStringLiteral("3"));
    QCOMPARE(f.edit(kExample)->text(), QStringLiteral("Holiday001.jpg"));
  }

  // Enter in a field is Convert!: the checks run in the exchange's order, the settings are
  // saved once the fields pass, and the folder is checked last.
  void enterRunsTheChecksOfConvert() {
    Fixture f;
    f.Open();
    f.button(kResize)->click();
    f.button(kSequence)->click();
    f.Type(kDigits, QStringLiteral("0"));
    f.Type(kWidth, QStringLiteral("30001"));
    QTest::keyClick(f.edit(kPrefix), Qt::Key_Return);
    QCOMPARE(f.messages, QStringList{QStringLiteral("Please enter an integer between 1 and 30000.")});
    QCOMPARE(f.dlg->focusWidget(), f.c(kWidth));
    QCOMPARE(f.profile.ReadInt(kConversionSection, "Width", -1), -1);  // nothing saved

    f.Type(kWidth, QStringLiteral("300"));
    QTest::keyClick(f.edit(kWidth), Qt::Key_Enter);
    QCOMPARE(f.messages.last(), QStringLiteral("Please enter an integer between 1 and 20."));

    // A prefix that would climb out of the folder (or name another one) is refused too.
    f.Type(kDigits, QStringLiteral("3"));
    for (const char* bad : {"../up", "a/b", "a\\b", ".."}) {
      f.Type(kPrefix, QString::fromLatin1(bad));
      QTest::keyClick(f.edit(kDigits), Qt::Key_Return);
      QCOMPARE(f.messages.last(), QString::fromLatin1(CConvertDlg::kInvalidPrefix));
      QCOMPARE(f.dlg->focusWidget(), f.c(kPrefix));
    }
    QCOMPARE(f.profile.ReadInt(kConversionSection, "Width", -1), -1);  // still nothing saved
    f.Type(kPrefix, QStringLiteral("Holiday"));
    f.edit(kDirectory)->clear();
    QTest::keyClick(f.edit(kDigits), Qt::Key_Return);
    QCOMPARE(f.messages.last(), QStringLiteral("Invalid Directory!\nno output folder is given"));
    // The fields passed: saved, though nothing was started.
    QCOMPARE(f.profile.ReadInt(kConversionSection, "Width", -1), 300);
    QCOMPARE(f.profile.ReadInt(kConversionSection, "Number", -1), 3);
    QVERIFY(!f.dlg->active());
    QVERIFY(f.dlg->isVisible());
  }

  // "Invalid Directory!" says in its second line why the folder cannot take the files.
  // (No permission cases here: the tests may run as root, whom nothing refuses.)
  void invalidDirectorySaysWhy_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("why");
    QTest::newRow("a file") << "file" << "%1/file: a file, not a folder";
    QTest::newRow("under a file") << "file/sub/out" << "%1/file/sub/out: does not exist and cannot be made (%1/file is a file)";
    QTest::newRow("relative") << "" << "relative/out: not a full path (it starts at /)";
  }
  void invalidDirectorySaysWhy() {
    QFETCH(QString, folder);
    QFETCH(QString, why);
    Fixture f;
    std::ofstream(f.path("file")) << "x";
    f.Open({f.Image("a.png")});
    f.AimAt(folder);
    if (folder.isEmpty()) f.edit(kDirectory)->setText(QStringLiteral("relative/out"));
    f.button(kRun)->click();
    QCOMPARE(f.messages, QStringList{QStringLiteral("Invalid Directory!\n") + why.arg(f.dir.path())});
    QVERIFY(!f.dlg->active());
  }

  // A target that nothing writes (the metafile row) is refused when Convert! is pressed,
  // with the codec's refusal, before any file is read or the output folder made.
  void unwritableTargetIsRefusedAtOnce() {
    Fixture f;
    f.Open({f.Image("a.png")});
    f.AimAt("out");
    auto* format = qobject_cast<QComboBox*>(f.c(kFormat));
    const int wmf = format->findText(QStringLiteral("Metafile"), Qt::MatchContains);
    QVERIFY(wmf >= 0);
    format->setCurrentIndex(wmf);
    f.button(kRun)->click();
    QCOMPARE(f.messages, QStringList{format->currentText() +
                                     QStringLiteral(": this format cannot be written (Save WMF not supported).\n"
                                                    "Choose another format.")});
    QVERIFY(!f.dlg->active());
    QVERIFY(!QFileInfo::exists(f.dir.filePath(QStringLiteral("out"))));
    QCOMPARE(f.button(kRun)->text(), QStringLiteral("Convert!"));
  }

  void browsePutsThePickedFolderInTheField() {
    Fixture f;
    f.Open();
    f.button(kBrowse)->click();
    QCOMPARE(f.edit(kDirectory)->text(), f.dir.filePath("picked"));
  }

  // Three files, the middle one damaged: two are written, the progress counts files done
  // of the total, and the report names the damaged file with its reason.
  void runWritesAndReportsWhatWasNot() {
    Fixture f;
    const std::vector<std::string> paths = {f.Image("a.png"), f.Damaged("b.png"), f.Image("c.png")};
    CConvertDlg& dlg = f.Open(paths);
    f.AimAt("out");
    QStringList formats;
    connect(f.progress(), &QProgressBar::valueChanged, this, [&] { formats << f.progress()->format(); });
    f.button(kRun)->click();
    QCOMPARE(f.button(kRun)->text(), QStringLiteral("Stop!"));
    QVERIFY(f.c(kProgress)->isVisible());
    QVERIFY(f.Finish());

    // The names are planned before the run, by list position (as a run with a report).
    QCOMPARE(f.Written("out"), (QStringList{"NewImage0001.png", "NewImage0003.png"}));
    QVERIFY(!formats.isEmpty());
    QVERIFY2(formats.last().startsWith(QStringLiteral("2 of 3")) || formats.last().startsWith(QStringLiteral("3 of 3")),
             qPrintable(formats.last()));
    const auto summary = f.Summary();
    QCOMPARE(summary.written, size_t(2));
    QCOMPARE(summary.skipped, size_t(1));
    QCOMPARE(f.button(kRun)->text(), QStringLiteral("Convert!"));
    QVERIFY(!f.c(kProgress)->isVisible());
    // The status line stays to say how many; Details lists the file and why.
    QVERIFY(f.c(kStatus)->isVisible());
    QVERIFY2(Matches(f.edit(kStatus)->text(), "2 of 3 written, 1 skipped \\(\\d\\.\\d s\\)\\. See Details\\."),
             qPrintable(f.edit(kStatus)->text()));
    QVERIFY(f.c(kDetails)->isVisible());
    f.button(kDetails)->click();
    QCOMPARE(f.details.count(QLatin1Char('\n')), 1);
    QVERIFY2(f.details.startsWith(QString::fromStdString(paths[1]) + QStringLiteral(": skipped (")),
             qPrintable(f.details));

    // The next Convert! starts the next run at once; a clean run says how it ended too.
    dlg.findChild<QLineEdit*>(QString::number(kDirectory))->setText(f.dir.filePath("again"));
    f.Type(kPrefix, QStringLiteral("Again"));
    QFile::remove(QString::fromStdString(paths[1]));
    f.Image("b.png");
    f.button(kRun)->click();
    QVERIFY(!f.c(kDetails)->isVisible());
    QVERIFY(f.Finish(2));
    QCOMPARE(f.Written("again").size(), 3);
    QVERIFY(f.c(kStatus)->isVisible());
    QVERIFY2(Matches(f.edit(kStatus)->text(), "3 of 3 written \\(\\d\\.\\d s\\)"), qPrintable(f.edit(kStatus)->text()));
    // Details stays to save the report; it has no line to show.
    QVERIFY(f.c(kDetails)->isVisible());
    QVERIFY(dlg.report().isEmpty());
  }

  // Details lists the files as the list holds them, not as they finished: the first file
  // (a large JPEG cut short, decoded in part and written with a warning) ends after the
  // second (a PNG header alone, skipped at once) wherever two workers share the run.
  void detailsFollowTheListOrder() {
    Fixture f;
    const std::string whole = f.path("whole.jpg");
    {
      CKitImage img;
      img.Create(4000, 4000, 24);
      QVERIFY(img.Save(whole, kTypeJpeg));
    }
    const std::string cut = f.path("cut.jpg");
    {
      std::ifstream in(whole, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    const std::vector<std::string> paths = {cut, f.Damaged("header.png"), f.Image("fine.png")};
    CConvertDlg& dlg = f.Open(paths);
    f.AimAt("out");
    f.button(kRun)->click();
    QVERIFY(f.Finish());
    const QStringList lines = dlg.report().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].startsWith(QString::fromStdString(cut)), qPrintable(dlg.report()));
    QVERIFY2(lines[1].startsWith(QString::fromStdString(paths[1])), qPrintable(dlg.report()));
  }

  void stopThenConvertStartsTheNextRun() {
    Fixture f;
    CConvertDlg& dlg = f.StartLongRun();
    f.button(kRun)->click();  // Stop!
    QVERIFY(!dlg.running());
    QCOMPARE(f.button(kRun)->text(), QStringLiteral("Convert!"));
    // Pressed again before the stopped run has let go: a new run, never refused.
    f.button(kRun)->click();
    QVERIFY(dlg.running());
    QCOMPARE(f.button(kRun)->text(), QStringLiteral("Stop!"));
    // Stopped with files in hand: those are abandoned, not skipped.
    QVERIFY(QTest::qWaitFor([&] { return f.progress()->value() > 0; }, 60000));
    f.button(kRun)->click();
    QVERIFY(f.Finish());
    QVERIFY(f.Summary().stopped);
    // A stopped run says so, and how far it got.
    QVERIFY2(Matches(f.edit(kStatus)->text(), "Stopped: \\d+ of 400 written \\(\\d+\\.\\d s\\)"),
             qPrintable(f.edit(kStatus)->text()));
    QVERIFY(f.c(kStatus)->isVisible());
    QVERIFY(QTest::qWaitFor([&] { return !dlg.active(); }, 60000));
    QCOMPARE(f.ended->count(), 1);  // the first run's end is not shown
  }

  void closingDuringARunAsksFirst_data() {
    QTest::addColumn<bool>("yes");
    QTest::newRow("No: the run goes on") << false;
    QTest::newRow("Yes: stop and close") << true;
  }
  void closingDuringARunAsksFirst() {
    QFETCH(bool, yes);
    Fixture f;
    CConvertDlg& dlg = f.StartLongRun();
    f.answer = yes;
    // A second close while the question is open is no answer.
    f.duringQuestion = [&] { dlg.reject(); };
    QTest::keyClick(&dlg, Qt::Key_Escape);
    QCOMPARE(f.questions, 1);
    QCOMPARE(dlg.isVisible(), !yes);
    QCOMPARE(dlg.running(), !yes);
    if (!yes) {
      f.button(kRun)->click();  // Stop!
      QVERIFY(f.Finish());
      // Without a run, closing needs no answer.
      f.button(kClose)->click();
      QCOMPARE(f.questions, 1);
      QVERIFY(!dlg.isVisible());
      return;
    }
    // Closed over a run still finishing its file: deleting the dialog does not wait.
    QVERIFY(dlg.active() || f.ended->count() == 1);
    f.dlg.reset();
    QTest::qWait(500);
    QVERIFY(f.Written("out").size() < 400);
  }

  // The fourth naming choice: its field and example beside the sequence's, its check at
  // Convert!, its names on disk, and the next dialog opening with it.
  void patternNamingIsStoredShownAndUsed() {
    Fixture f;
    const std::vector<std::string> files = {f.Image("a.png"), f.Image("b.png")};
    f.Open(files);
    f.AimAt("out");
    QVERIFY(!f.c(kPattern)->isEnabled());
    f.button(kPatternNaming)->click();
    QVERIFY(f.c(kPattern)->isEnabled());
    QVERIFY(!f.c(kPrefix)->isEnabled());
    f.Type(kPattern, QStringLiteral("{title}/{n:2}_{width}x{height}"));
    QCOMPARE(f.edit(kPatternExample)->text(), QStringLiteral("example/01_1600x1200.png"));
    QCOMPARE(f.edit(kExample)->text(), QStringLiteral("NewImage0001.jpg"));

    f.Type(kPattern, QStringLiteral("../{title}"));
    QVERIFY2(f.edit(kPatternExample)->text().startsWith(QStringLiteral("Not a pattern: ")),
             qPrintable(f.edit(kPatternExample)->text()));
    f.button(kRun)->click();
    QCOMPARE(f.messages.size(), 1);
    QVERIFY2(f.messages[0].contains(QStringLiteral("a part is '..'")), qPrintable(f.messages[0]));
    QVERIFY(!f.dlg->running());
    QVERIFY(!QFileInfo::exists(f.dir.filePath("out")));

    f.Type(kPattern, QStringLiteral("{title}/{n:2}_{width}x{height}"));
    f.button(kRun)->click();
    QVERIFY(f.Finish());
    QCOMPARE(f.Written("out/a"), QStringList{QStringLiteral("01_24x16.png")});
    QCOMPARE(f.Written("out/b"), QStringList{QStringLiteral("02_24x16.png")});
    QCOMPARE(f.profile.ReadInt(kConversionSection, "File Name Option", -1), 3);
    QCOMPARE(f.profile.ReadString(kConversionSection, "Pattern", ""), std::string("{title}/{n:2}_{width}x{height}"));

    f.Open(files);
    QVERIFY(f.button(kPatternNaming)->isChecked());
    QCOMPARE(f.edit(kPattern)->text(), QStringLiteral("{title}/{n:2}_{width}x{height}"));
    QCOMPARE(f.edit(kPatternExample)->text(), QStringLiteral("example/01_1600x1200.png"));
  }

  void extractModeWritesTheSelectedFrames() {
    Fixture f;
    const std::string anim = testsupport::WriteAnimation(ToFsPath(f.dir.path()), 6);
    QVERIFY(!anim.empty());
    f.Open({}, [&](CConvertDlg& d) { d.SetExtract(anim, {1, 2, 3}); });
    QVERIFY(!f.c(kOriginalTitle)->isEnabled());
    QVERIFY(!f.c(kOriginalName)->isEnabled());
    QVERIFY(!f.c(kPatternNaming)->isEnabled());
    QVERIFY(f.button(kSequence)->isChecked());
    const QString title = QFileInfo(QString::fromStdString(anim)).completeBaseName();
    QCOMPARE(f.edit(kPrefix)->text(), title + "_frame_");
    qobject_cast<QComboBox*>(f.c(kFormat))->setCurrentIndex(kPngRow);
    f.edit(kDirectory)->setText(f.dir.filePath("frames"));
    f.button(kRun)->click();
    QVERIFY(f.Finish());
    QCOMPARE(f.Written("frames"),
             (QStringList{title + "_frame_0001.png", title + "_frame_0002.png", title + "_frame_0003.png"}));
    QCOMPARE(f.button(kRun)->text(), QStringLiteral("Extract!"));
    // Again: the same selection, into another folder.
    f.edit(kDirectory)->setText(f.dir.filePath("again"));
    f.button(kRun)->click();
    QVERIFY(f.Finish(2));
    QCOMPARE(f.Written("again").size(), 3);
    // The extraction's naming is what the next dialog opens with.
    QCOMPARE(f.profile.ReadInt(kConversionSection, "File Name Option", -1), 2);
  }

  void mainWindowConvertOpensTheDialog() {
    MemoryProfile profile;
    profile.WriteInt("Tip", "StartUp", 0);
    QTemporaryDir dir;
    CMainDlg main(profile, dir.path(), false);
    main.show();
    QVERIFY(QTest::qWaitFor([&] { return main.isEnabled(); }, 5000));
    CKitImage img;
    img.Create(8, 8, 24);
    const std::string file = ToFsPath(dir.filePath("one.png"));
    QVERIFY(img.Save(file, kTypePng));
    main.setSelectedPathsSource([file] { return std::vector<std::string>{file}; });
    qobject_cast<QAbstractButton*>(main.Control(MainIds::kAdd))->click();
    QVERIFY(QTest::qWaitFor([&] { return !main.conversionListController().loading(); }, 60000));
    qobject_cast<QAbstractButton*>(main.Control(MainIds::kConvert))->click();
    auto* dlg = main.findChild<CConvertDlg*>();
    QVERIFY(dlg);
    QVERIFY(dlg->isVisible());
    QVERIFY(dlg->isModal());
    dlg->reject();
    QVERIFY(QTest::qWaitFor([&] { return !main.findChild<CConvertDlg*>(); }, 5000));
  }
};

QTEST_MAIN(ConvertDlgTest)
#include "ConvertDlgTest.moc"
