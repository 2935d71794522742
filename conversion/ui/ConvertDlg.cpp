/*
 * Runs the Convert dialog: it builds the controls from a table, exchanges them with settings_,
 * starts a batch or a frame extraction, and shows what the engine reports. ReadFields takes the
 * controls into settings_, ShowFields goes the other way, and the rule methods enable what the
 * chosen options use. OnRun leads through CheckAndSave to StartRun; reports come back through the
 * relay as Qt signals carrying a run id, and OnRunEnded merges them with what the plan had already
 * settled. Questions, messages and pickers go through prompts_, so a caller can supply its own.
 */
#include "conversion/ui/ConvertDlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <sys/stat.h>

#include "controls/ColorPickerButton.h"
#include "controls/DialogUnits.h"
#include "controls/FsPath.h"
#include "controls/UpDown.h"
#include "conversion/BatchReport.h"
#include "conversion/BatchPlan.h"
#include "conversion/RunSetup.h"
#include "conversion/ui/FolderPicker.h"
#include "conversion/ui/OptionsDlg.h"
#include "formats/OutputFolders.h"
#include "formats/OutputNaming.h"
#include "kit/FileIo.h"
#include "profile/Profile.h"

using namespace ConvertIds;

namespace {

// Why no file can be made in an existing folder, in the dialog's words; empty when one can.
QString RefusalIn(const std::string& folder) {
  // The file system answers with a text and not an error number, so the two permission errors are
  // recognised by comparing with strerror's words. Any other reason is shown as the system words
  // it.
  const std::string why = conversion::PosixBatchFileSystem().RefusesFiles(folder);
  if (why.empty()) return {};
  if (why == std::strerror(EACCES) || why == std::strerror(EPERM)) return CConvertDlg::tr("no permission to write");
  return QString::fromLocal8Bit(why);
}

// Why the output folder text cannot take the run's files, as the line under "Invalid
// Directory!"; empty when it can: the folder exists (made now, with its missing levels,
// when it did not) and a file can be made in it.
QString FolderProblem(const std::string& text) {
  std::string folder = OutputFolderPath(ProgramPathStyle(), text);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty()) return CConvertDlg::tr("no output folder is given");
  const QString shown = FromFsPath(folder);
  // A relative path would be resolved against the program's working directory, which the user
  // cannot see in this window, so it is refused before any folder is made.
  if (folder[0] != '/') return CConvertDlg::tr("%1: not a full path (it starts at /)").arg(shown);
  if (!EnsureDirectory(text)) {
    // The nearest level that exists says why the rest could not be made.
    std::string level = folder;
    struct stat st {};
    while (level != "/" && ::stat(level.c_str(), &st) != 0) {
      // Up one level; the parent of "/a" is "/".
      level.resize(std::max<size_t>(level.rfind('/'), 1));
    }
    if (!S_ISDIR(st.st_mode)) {
      if (level == folder) return CConvertDlg::tr("%1: a file, not a folder").arg(shown);
      return CConvertDlg::tr("%1: does not exist and cannot be made (%2 is a file)").arg(shown, FromFsPath(level));
    }
    if (const QString refusal = RefusalIn(level); !refusal.isEmpty())
      return CConvertDlg::tr("%1: does not exist and cannot be made (%2: %3)").arg(shown, FromFsPath(level), refusal);
    return CConvertDlg::tr("%1: does not exist and cannot be made").arg(shown);
  }
  // A folder that exists, or was made just now, may still refuse files, so the second test is
  // needed even after EnsureDirectory succeeds.
  if (const QString refusal = RefusalIn(folder); !refusal.isEmpty()) return shown + QStringLiteral(": ") + refusal;
  return {};
}

// Selects the widget CreateControls makes for a table row. A new kind needs its own case there:
// without one the widget pointer stays null and is used right after the switch.
enum class Kind {
  Label, Heading, FormatList, PresetList, RuleList, Check, ColorButton, Edit, ReadOnly, Button, MenuButton, Radio, UpDown, Progress
};

using Template = ControlTemplate<Kind>;

constexpr int kTemplateWidth = 335;
constexpr int kTemplateHeight = 403;
// Each row is an id, a kind, a text and a place in dialog units. Id 0 marks a control that no code
// looks up. Rows are created in this order, which is also Qt's default tab order, so moving a row
// moves its stop. The texts are only marked for translation here; CreateControls translates them
// with tr.
constexpr Template kControls[] = {
    {0, Kind::Heading, QT_TRANSLATE_NOOP("CConvertDlg", "Image Format"), 13, 17, 49, 8},
    {0, Kind::Label, QT_TRANSLATE_NOOP("CConvertDlg", "Pre&set:"), 150, 17, 30, 8},
    {kPreset, Kind::PresetList, "", 182, 15, 90, 80},
    {kPresetMenu, Kind::MenuButton, QT_TRANSLATE_NOOP("CConvertDlg", "Presets"), 277, 15, 50, 14},
    {0, Kind::Label, QT_TRANSLATE_NOOP("CConvertDlg", "Destination &Format:"), 26, 39, 79, 8},
    {kFormat, Kind::FormatList, "", 105, 37, 165, 119},
    {kOptions, Kind::Button, QT_TRANSLATE_NOOP("CConvertDlg", "&Options..."), 274, 37, 54, 14},
    {kStamp, Kind::Check, QT_TRANSLATE_NOOP("CConvertDlg", "S&tamp the watermark"), 105, 55, 110, 10},
    {0, Kind::Heading, QT_TRANSLATE_NOOP("CConvertDlg", "Image Size"), 13, 73, 41, 8},
    {kResize, Kind::Check, QT_TRANSLATE_NOOP("CConvertDlg", "&Resize Image(s) ?"), 26, 90, 88, 10},
    {kUseBackColor, Kind::Check, QT_TRANSLATE_NOOP("CConvertDlg", "Use Background Color"), 153, 90, 108, 10},
    {kBackColor, Kind::ColorButton, "", 276, 84, 20, 20},
    {kWidthLabel, Kind::Label, QT_TRANSLATE_NOOP("CConvertDlg", "&Width:"), 58, 112, 25, 8},
    {kWidth, Kind::Edit, "", 92, 110, 40, 14},
    {kKeepByWidth, Kind::Check, QT_TRANSLATE_NOOP("CConvertDlg", "Keep Aspect by W&idth"), 170, 111, 96, 10},
    {kHeightLabel, Kind::Label, QT_TRANSLATE_NOOP("CConvertDlg", "&Height:"), 58, 131, 29, 8},
    {kHeight, Kind::Edit, "", 92, 130, 40, 14},
    {kKeepByHeight, Kind::Check, QT_TRANSLATE_NOOP("CConvertDlg", "Keep Aspect by Hei&ght"), 170, 132, 100, 10},
    {0, Kind::Label, QT_TRANSLATE_NOOP("CConvertDlg", "R&ule:"), 58, 151, 30, 8},
    {kSizeRule, Kind::RuleList, "", 92, 149, 90, 70},
    {kPercent, Kind::Edit, "", 188, 149, 28, 14},
    {0, Kind::Label, QT_TRANSLATE_NOOP("CConvertDlg", "%"), 219, 151, 10, 8},
    {0, Kind::Heading, QT_TRANSLATE_NOOP("CConvertDlg", "Output Options"), 13, 171, 57, 8},
    {0, Kind::Label, QT_TRANSLATE_NOOP("CConvertDlg", "&Directory:"), 26, 194, 41, 8},
    {kDirectory, Kind::Edit, "", 79, 192, 195, 14},
    {kBrowse, Kind::Button, QT_TRANSLATE_NOOP("CConvertDlg", "&Browse..."), 277, 193, 50, 14},
    {0, Kind::Heading, QT_TRANSLATE_NOOP("CConvertDlg", "Filename(s)"), 26, 213, 45, 8},
    {kPreview, Kind::Button, QT_TRANSLATE_NOOP("CConvertDlg", "Pre&view names..."), 258, 210, 70, 14},
    {kOriginalTitle, Kind::Radio,
     QT_TRANSLATE_NOOP("CConvertDlg", "Use original file title as new file title.  Ex: example.jpg"), 58, 232, 270, 10},
    {kOriginalName, Kind::Radio,
     QT_TRANSLATE_NOOP("CConvertDlg", "Use original file name as new file name. Ex: example.bmp.jpg"), 58, 248, 270, 10},
    {kSequence, Kind::Radio, QT_TRANSLATE_NOOP("CConvertDlg", "Sequence file name"), 58, 267, 90, 10},
    {kSequenceNote, Kind::ReadOnly, "", 160, 267, 158, 12},
    {0, Kind::Label, QT_TRANSLATE_NOOP("CConvertDlg", "Name:"), 71, 288, 21, 8},
    {kPrefix, Kind::Edit, "", 95, 285, 125, 14},
    {0, Kind::Label, QT_TRANSLATE_NOOP("CConvertDlg", "Number:"), 233, 289, 29, 8},
    {kDigits, Kind::Edit, "", 265, 285, 44, 14},
    {kDigitsSpin, Kind::UpDown, "", 305, 288, 11, 14},
    {0, Kind::Label, QT_TRANSLATE_NOOP("CConvertDlg", "Example"), 71, 302, 29, 8},
    {kExample, Kind::ReadOnly, "", 72, 315, 241, 12},
    {kPatternNaming, Kind::Radio, QT_TRANSLATE_NOOP("CConvertDlg", "&Pattern:"), 58, 334, 46, 10},
    {kPattern, Kind::Edit, "", 105, 332, 208, 14},
    {kPatternExample, Kind::ReadOnly, "", 105, 349, 208, 12},
    {kStatus, Kind::ReadOnly, "", 7, 369, 321, 13},
    {kProgress, Kind::Progress, "", 7, 382, 205, 14},
    {kDetails, Kind::Button, QT_TRANSLATE_NOOP("CConvertDlg", "Details"), 7, 382, 50, 14},
    {kRun, Kind::Button, QT_TRANSLATE_NOOP("CConvertDlg", "Convert!"), 223, 382, 50, 14},
    {kClose, Kind::Button, QT_TRANSLATE_NOOP("CConvertDlg", "Close"), 278, 382, 50, 14},
};

// The size rules in ResizeRule's order.
constexpr const char* kRuleNames[] = {
    QT_TRANSLATE_NOOP("CConvertDlg", "Width or height"), QT_TRANSLATE_NOOP("CConvertDlg", "Fit in the box"),
    QT_TRANSLATE_NOOP("CConvertDlg", "Percent"), QT_TRANSLATE_NOOP("CConvertDlg", "Long edge (width)")};

// The seconds are padded to two digits and the minutes are not split into hours: 75 gives 1:15 and
// 3661 gives 61:01.
QString Minutes(qint64 seconds) {
  return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString FileName(const conversion::FileResult& r) {
  QString name = FromFsPath(r.source);
  // Frames count from 0 inside the program and from 1 on screen; a negative frame means the result
  // is for the whole file.
  if (r.frame >= 0) name += CConvertDlg::tr(" frame %1").arg(r.frame + 1);
  return name;
}

// One line of the report for a file that was not written cleanly; empty for the others.
QString ReportLine(const conversion::FileResult& r) {
  using conversion::FileOutcome;
  const QString name = FileName(r);
  const QString output = FromFsPath(r.output);
  const QString message = QString::fromStdString(r.message);
  switch (r.outcome) {
    case FileOutcome::Written:
      if (r.warning.empty()) return {};
      // The names go in through one arg call with several arguments, which fills all the places in
      // a single pass. With chained calls a file name that contains %2 would itself be taken for a
      // place to fill.
      return CConvertDlg::tr("%1 -> %2: written with warnings: %3").arg(name, output, QString::fromStdString(r.warning));
    case FileOutcome::Skipped:
      // A file the user's Stop! left out is no fault of the file.
      if (r.reason == conversion::SkipReason::Stopped) return {};
      return CConvertDlg::tr("%1: skipped (%2)%3")
          .arg(name, QString::fromLatin1(conversion::SkipWhy(r)), message.isEmpty() ? QString() : ": " + message);
    case FileOutcome::Refused:
      return CConvertDlg::tr("%1: not written: %2").arg(name, message);
    case FileOutcome::Protected:
      // For this outcome message holds a path and not a sentence: the file that the output would
      // have overwritten. When that is the source, the file would have overwritten itself.
      if (r.message == r.source)
        return CConvertDlg::tr("%1: not written: %2 is the file itself and is kept").arg(name, output);
      return CConvertDlg::tr("%1: not written: %2 is another file of this batch and is kept").arg(name, output);
    case FileOutcome::Replaced:
      // Here too message is a path, that of the source whose output took the place of this one.
      return CConvertDlg::tr("%1 -> %2: replaced by the output of %3 (same name)").arg(name, output, FromFsPath(r.message));
  }
  return {};
}

// How long a run took: tenths of a second for short runs, then seconds, then minutes.
QString RunTime(qint64 ms) {
  // Rounded up, so that no run reads as having taken no time.
  if (ms < 10000) return CConvertDlg::tr("%1 s").arg(double((ms + 99) / 100) / 10.0, 0, 'f', 1);
  // From ten seconds on the time is rounded down: 59999 ms reads 59 s, and 60000 ms reads 1:00.
  if (ms < 60000) return CConvertDlg::tr("%1 s").arg(ms / 1000);
  return Minutes(ms / 1000);
}

// The status line at a run's end: what became of the files, the time it took, and a
// pointer to Details when the report has lines.
QString SummaryLine(const conversion::RunSummary& s, int total, qint64 ms, bool details, size_t renamed = 0,
                    size_t existingReplaced = 0) {
  QStringList parts;
  parts << CConvertDlg::tr("%1 of %2 written").arg(s.written).arg(total);
  // Added to the "written" part and not as a part of its own, because these files are among the
  // written ones.
  if (s.withWarnings) parts.last() += CConvertDlg::tr(" (%1 with warnings)").arg(s.withWarnings);
  if (renamed) parts << CConvertDlg::tr("%1 under a new name (the name was taken)").arg(renamed);
  if (existingReplaced == 1) parts << CConvertDlg::tr("1 existing file replaced");
  if (existingReplaced > 1) parts << CConvertDlg::tr("%1 existing files replaced").arg(existingReplaced);
  if (s.skipped) parts << CConvertDlg::tr("%1 skipped").arg(s.skipped);
  if (s.refused) parts << CConvertDlg::tr("%1 refused").arg(s.refused);
  if (s.protectedFiles) parts << CConvertDlg::tr("%1 kept from being overwritten").arg(s.protectedFiles);
  if (s.replaced) parts << CConvertDlg::tr("%1 replaced by a later file").arg(s.replaced);
  if (s.kept) parts << CConvertDlg::tr("%1 kept (name taken)").arg(s.kept);
  QString line = parts.join(QStringLiteral(", "));
  if (s.stopped) line = CConvertDlg::tr("Stopped: %1").arg(line);
  line += CConvertDlg::tr(" (%1)").arg(RunTime(ms));
  return details ? line + CConvertDlg::tr(". See Details.") : line;
}

// A window of lines with Copy and Close, and the buttons extra adds before them.
void ShowTextWindow(QWidget* parent, const QString& title, const QString& text,
                    const std::function<void(QDialog& window, QDialogButtonBox& buttons)>& extra = {}) {
  // The window lives on the stack and exec blocks until it closes, so extra may capture the
  // caller's locals by reference for anything it does while it is being called. Handlers it
  // connects should use the window as context, so that they end with it.
  QDialog window(parent);
  window.setWindowTitle(title);
  auto* layout = new QVBoxLayout(&window);
  auto* list = new QPlainTextEdit(text, &window);
  list->setReadOnly(true);
  list->setLineWrapMode(QPlainTextEdit::NoWrap);
  list->setObjectName(QStringLiteral("report"));
  layout->addWidget(list);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &window);
  if (extra) extra(window, *buttons);
  QPushButton* copy = buttons->addButton(CConvertDlg::tr("&Copy"), QDialogButtonBox::ActionRole);
  QObject::connect(copy, &QPushButton::clicked, &window, [text] { QApplication::clipboard()->setText(text); });
  QObject::connect(buttons, &QDialogButtonBox::rejected, &window, &QDialog::reject);
  layout->addWidget(buttons);
  window.resize(DialogUnits(window.font()).Size(330, 160));
  window.exec();
}

void ShowDetailsWindow(QWidget* parent, const QString& text, const ConvertDetailsActions& actions) {
  ShowTextWindow(parent, CConvertDlg::tr("Details"), text, [&](QDialog& window, QDialogButtonBox& buttons) {
    QPushButton* save = buttons.addButton(CConvertDlg::tr("&Save Report..."), QDialogButtonBox::ActionRole);
    // An empty function means the action is not available now. Its button stays visible but
    // disabled, and nothing is connected to it.
    save->setEnabled(bool(actions.saveReport));
    if (actions.saveReport) QObject::connect(save, &QPushButton::clicked, &window, actions.saveReport);
    QPushButton* retry = buttons.addButton(CConvertDlg::tr("Convert &failed again"), QDialogButtonBox::ActionRole);
    retry->setEnabled(bool(actions.retryFailed));
    // The run shows itself in the Convert dialog, so the window gives way to it.
    if (actions.retryFailed)
      QObject::connect(retry, &QPushButton::clicked, &window, [&window, run = actions.retryFailed] {
        // accept hides the window and ends its event loop, but exec returns only after this
        // handler does. The new run is therefore started from inside the handler, with the window
        // already out of the way.
        window.accept();
        run();
      });
  });
}

}  // namespace

// The prompts that show real windows. Those that return an optional give nullopt when the user
// cancels, and the dialog then leaves its settings as they were.
ConvertDlgPrompts DefaultConvertDlgPrompts() {
  ConvertDlgPrompts p;
  p.askStop = [](QWidget* parent) {
    // No is the default button, and any answer but Yes counts as No, so dismissing the question
    // lets the run go on.
    return QMessageBox::question(parent, CConvertDlg::tr("Convert"), CConvertDlg::tr(CConvertDlg::kStopQuestion),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
  };
  p.message = [](QWidget* parent, const QString& text) {
    QMessageBox::warning(parent, CConvertDlg::tr("Convert"), text, QMessageBox::Ok);
  };
  p.pickFolder = [](QWidget*, const std::string& current) -> std::optional<std::string> {
    CFolderPicker picker(current, nullptr);
    if (picker.Run() != 1) return std::nullopt;
    return picker.Result();
  };
  p.showDetails = ShowDetailsWindow;
  p.pickReportFile = [](QWidget* parent, const std::string& suggested) -> std::optional<std::string> {
    const QString file = QFileDialog::getSaveFileName(parent, CConvertDlg::tr("Save Report"), FromFsPath(suggested),
                                                      CConvertDlg::tr("JSON reports (*.json);;All files (*)"));
    if (file.isEmpty()) return std::nullopt;
    return ToFsPath(file);
  };
  p.showPreview = [](QWidget* parent, const QString& text) {
    ShowTextWindow(parent, CConvertDlg::tr("Preview names"), text);
  };
  p.askPresetName = [](QWidget* parent) -> std::optional<std::string> {
    bool ok = false;
    const QString name = QInputDialog::getText(parent, CConvertDlg::tr("Save Preset"), CConvertDlg::tr("Preset name:"),
                                               QLineEdit::Normal, QString(), &ok);
    // Cancel and an empty name are different answers: an empty name confirmed with OK is returned,
    // and SavePresetAs judges it with PresetNameProblem.
    if (!ok) return std::nullopt;
    return name.toStdString();
  };
  p.editOptions = [](QWidget* parent, const ConversionSettings& settings) -> std::optional<ConversionSettings> {
    COptionsDlg options(settings, parent);
    if (options.exec() != QDialog::Accepted) return std::nullopt;
    return options.Choices();
  };
  return p;
}

// The engine and its relay, as one object that can outlive the dialog. The relay is
// declared first so that it outlives the engine's threads. It hears every run's end
// itself, and a run's end is the last thing its engine reports (the run's threads are
// leaving then), so once the end of the run started last has arrived nothing more comes:
// a handed-off engine deletes itself at that moment instead of being waited for.
struct CConvertDlg::Engine : QObject {
  Engine() {
    // Connected when the engine is made, before StartRun connects the dialog's own slots. Qt calls
    // slots in the order of connection, so ended is already true when OnRunEnded runs, and a
    // dialog closed from there does not hand over an engine that has finished.
    connect(&relay, &CRunRelay::runEnded, this, [this](quint64 run) {
      // The end of an earlier run may arrive after a newer one was started; only the newest one's
      // end means that nothing more is to come.
      if (run != lastRun) return;
      ended = true;
      // The handler runs inside a signal of relay, which is a member of this object, so deletion
      // has to wait for the event loop.
      if (handedOff) deleteLater();
    });
  }

  CRunRelay relay;
  conversion::ConversionEngine engine;
  conversion::RunId lastRun = 0;  // the run started last
  bool ended = true;              // its end has arrived, or no run was started
  bool handedOff = false;         // the dialog is gone
};

CConvertDlg::CConvertDlg(Profile& profile, std::vector<std::string> paths, QWidget* parent, ConvertDlgPrompts prompts)
    : QDialog(parent), profile_(profile), paths_(std::move(paths)), prompts_(std::move(prompts)) {
  setWindowTitle(tr("Convert"));
  // The font comes first: CreateControls computes every place and the window's size from it.
  // Initialise comes last because it fills controls that must already exist.
  setFont(DialogFontFitting(kTemplateWidth, kTemplateHeight, this));
  CreateControls();
  Initialise();
}

CConvertDlg::~CConvertDlg() {
  // An engine that has reported its last run's end goes with the dialog.
  if (!engine_ || engine_->ended) return;
  // The run finishes the file in hand on its own and the engine deletes itself when the
  // run's end arrives, so closing never waits for a worker.
  engine_->engine.StopRun();
  // Removes only the dialog's slots. The connection Engine made to itself stays, since it is what
  // notices the end of the run and deletes the object.
  engine_->relay.disconnect(this);
  // release gives up ownership without deleting. From here on the engine belongs to itself, and
  // handedOff tells its handler so.
  engine_.release()->handedOff = true;
}

// Finds a control by the object name CreateControls gave it, which is its id in decimal. Returns
// null for an id that is not in the table, and 0 is not a usable id because those rows get no
// name.
QWidget* CConvertDlg::Control(int id) const {
  return findChild<QWidget*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

// Works in three steps that depend on each other: create and place a widget for each table row,
// fetch the ones used later into members, then connect the signals. The fetched pointers are used
// without a null test, so the table must keep a row of the right kind for each id looked up here.
void CConvertDlg::CreateControls() {
  const DialogUnits du(font());
  MnemonicBuddies buddies;
  for (const Template& t : kControls) {
    QWidget* w = nullptr;
    const QString text = tr(t.text);
    switch (t.kind) {
      case Kind::Label:
      case Kind::Heading: {
        auto* label = new QLabel(text, this);
        if (t.kind == Kind::Heading) {
          QFont bold = label->font();
          bold.setBold(true);
          label->setFont(bold);
        }
        w = label;
        break;
      }
      case Kind::FormatList: {
        format_ = new QComboBox(this);
        w = format_;
        break;
      }
      case Kind::RuleList: {
        sizeRule_ = new QComboBox(this);
        // The row number is cast to ResizeRule when the list is read, so row 0 has to stay the
        // first rule and no row may be left out.
        for (const char* name : kRuleNames) sizeRule_->addItem(tr(name));
        w = sizeRule_;
        break;
      }
      case Kind::PresetList: {
        preset_ = new QComboBox(this);
        preset_->setEditable(false);
        preset_->setPlaceholderText(tr("(none)"));
        w = preset_;
        break;
      }
      case Kind::MenuButton: {
        auto* button = new QPushButton(text, this);
        button->setAutoDefault(false);
        auto* menu = new QMenu(button);
        connect(menu->addAction(tr("Save &As...")), &QAction::triggered, this, &CConvertDlg::SavePresetAs);
        connect(menu->addAction(tr("&Delete")), &QAction::triggered, this, &CConvertDlg::DeleteChosenPreset);
        button->setMenu(menu);
        w = button;
        break;
      }
      case Kind::Check:
        w = new QCheckBox(text, this);
        break;
      case Kind::ColorButton:
        w = backColor_ = new CColorPickerButton(this);
        break;
      case Kind::Edit:
        w = new QLineEdit(this);
        break;
      case Kind::ReadOnly: {
        auto* edit = new QLineEdit(this);
        edit->setReadOnly(true);
        edit->setFocusPolicy(Qt::ClickFocus);
        w = edit;
        break;
      }
      case Kind::Button: {
        auto* button = new QPushButton(text, this);
        // Push buttons in a dialog are auto-default, so one that has the focus would take Enter
        // for itself. Switching that off leaves Enter to the run button.
        button->setAutoDefault(false);
        w = button;
        break;
      }
      case Kind::Radio:
        w = new QRadioButton(text, this);
        break;
      case Kind::UpDown:
        w = digitsSpin_ = MakeUpDown(this, [this](int step) { StepDigits(step); });
        break;
      case Kind::Progress: {
        progress_ = new QProgressBar(this);
        progress_->setRange(0, 0);
        w = progress_;
        break;
      }
    }
    if (t.id) w->setObjectName(QString::number(t.id));
    buddies.Add(w);
    QRect place = du.Rect(t.x, t.y, t.w, t.h);
    // A drop-down list's template height is that of its open list.
    if (t.kind == Kind::FormatList || t.kind == Kind::PresetList || t.kind == Kind::RuleList)
      place.setHeight(du.Y(14));
    // A bold heading in a face other than the template's may be wider than its place.
    if (t.kind == Kind::Heading) place.setWidth(std::max(place.width(), w->sizeHint().width()));
    w->setGeometry(place);
  }
  // The controls are placed by coordinates and no layout moves them, so the window must not be
  // resized.
  setFixedSize(du.X(kTemplateWidth), du.Y(kTemplateHeight));

  // The casts give null when the id exists but its row has another kind, for example a Check row
  // fetched as an edit.
  auto edit = [this](int id) { return qobject_cast<QLineEdit*>(Control(id)); };
  auto check = [this](int id) { return qobject_cast<QCheckBox*>(Control(id)); };
  resize_ = check(kResize);
  useBackColor_ = check(kUseBackColor);
  keepByWidth_ = check(kKeepByWidth);
  keepByHeight_ = check(kKeepByHeight);
  width_ = edit(kWidth);
  height_ = edit(kHeight);
  directory_ = edit(kDirectory);
  prefix_ = edit(kPrefix);
  digits_ = edit(kDigits);
  example_ = edit(kExample);
  pattern_ = edit(kPattern);
  patternExample_ = edit(kPatternExample);
  pattern_->setToolTip(
      tr("Tokens: {title} {name} {ext} {n} {n:3} {date} {date:%Y} {camera} {width} {height}; {{ and }} for braces.\n"
         "\"/\" makes sub-folders inside the output folder: {date:%Y}/{date:%m}/{title}"));
  status_ = edit(kStatus);
  percent_ = edit(kPercent);
  stamp_ = check(kStamp);
  // The index is the NamingMode value: 0 title, 1 name, 2 sequence, 3 pattern. NamingRule and the
  // click handlers cast between the two, so the order must follow the enum.
  naming_[0] = qobject_cast<QRadioButton*>(Control(kOriginalTitle));
  naming_[1] = qobject_cast<QRadioButton*>(Control(kOriginalName));
  naming_[2] = qobject_cast<QRadioButton*>(Control(kSequence));
  naming_[3] = qobject_cast<QRadioButton*>(Control(kPatternNaming));
  run_ = qobject_cast<QPushButton*>(Control(kRun));
  details_ = qobject_cast<QPushButton*>(Control(kDetails));
  // Enter in any field is Convert!.
  run_->setDefault(true);
  // The progress bar and Details share the same corner of the window. StartRun hides one and shows
  // the other, and OnRunEnded swaps them back, so that they do not cover each other.
  status_->hide();
  progress_->hide();
  details_->hide();
  StepWithArrowKeys(digits_, [this](int step) { StepDigits(step); });

  // clicked reports the user's clicks only; setChecked does not emit it. ShowFields can therefore
  // set the boxes without these handlers running.
  connect(resize_, &QCheckBox::clicked, this, [this] {
    ReadFields(false);
    SizeGroupRule(settings_.resize);
  });
  connect(useBackColor_, &QCheckBox::clicked, this, &CConvertDlg::BackgroundRule);
  connect(keepByWidth_, &QCheckBox::clicked, this, [this] { KeepAspectBy(true); });
  connect(keepByHeight_, &QCheckBox::clicked, this, [this] { KeepAspectBy(false); });
  for (int m = 0; m < 4; ++m)
    connect(naming_[m], &QRadioButton::clicked, this, [this, m] { NamingRule(static_cast<NamingMode>(m)); });
  for (QLineEdit* e : {prefix_, digits_})
    connect(e, &QLineEdit::textChanged, this, [this] {
      // While Initialise fills the controls, the first text change would read the ones not yet
      // filled back over the settings just loaded. The handler stays quiet until that is done.
      if (!initialised_) return;
      ReadFields(false);
      UpdateExample();
    });
  connect(pattern_, &QLineEdit::textChanged, this, [this] {
    if (!initialised_) return;
    ReadFields(false);
    UpdatePatternExample();
  });
  // The pattern's example is written as the chosen format.
  connect(format_, &QComboBox::currentIndexChanged, this, [this] { UpdatePatternExample(); });
  connect(qobject_cast<QPushButton*>(Control(kBrowse)), &QPushButton::clicked, this, &CConvertDlg::Browse);
  connect(run_, &QPushButton::clicked, this, &CConvertDlg::OnRun);
  connect(qobject_cast<QPushButton*>(Control(kClose)), &QPushButton::clicked, this, &CConvertDlg::reject);
  connect(details_, &QPushButton::clicked, this, [this] {
    ConvertDetailsActions actions;
    // The outcomes reach batch_ only in OnRunEnded, so saving and retrying are not offered during
    // a run. In an extraction batch_ stays empty and both are off, while the text can still be
    // read.
    const bool batch = !batch_.report.files.empty() && !running();
    if (batch) actions.saveReport = [this] { SaveReport(); };
    if (batch && failedCount()) actions.retryFailed = [this] { RetryFailed(); };
    const QString text = report_.isEmpty() ? tr("Every file was written.\n") : report_;
    prompts_.showDetails(this, text, actions);
  });
  connect(qobject_cast<QPushButton*>(Control(kPreview)), &QPushButton::clicked, this, &CConvertDlg::PreviewNames);
  // activated, unlike currentIndexChanged, is not emitted when code sets the index, so showing a
  // record does not run this handler.
  connect(sizeRule_, &QComboBox::activated, this, [this](int index) {
    ReadFields(false);
    settings_.resizeRule = ResizeRule(std::clamp(index, 0, int(ResizeRule::LongEdge)));
    BackgroundRule();
  });
  connect(stamp_, &QCheckBox::clicked, this, [this](bool on) { SetStamp(on); });
  // Also activated: ListPresets can rebuild the list and set its index without loading a preset.
  connect(preset_, &QComboBox::activated, this, [this](int index) {
    if (index >= 0) LoadPresetNamed(preset_->itemText(index).toStdString());
  });
  connect(qobject_cast<QPushButton*>(Control(kOptions)), &QPushButton::clicked, this, [this] {
    // The options depend on the format chosen now; the other fields as typed so far.
    settings_.formatIndex = std::max(0, format_->currentIndex());
    ReadFields(false);
    // The options window returns a whole record that replaces settings_, which is why the fields
    // are read into it first. Cancel returns nullopt and changes nothing.
    if (auto chosen = prompts_.editOptions(this, settings_)) settings_ = *chosen;
  });
}

// Fills the controls twice: first from the defaults, to bring the window into a valid state, then
// from the profile.
void CConvertDlg::Initialise() {
  ShowFields();
  // The list has the rows of kTargetFormats in the same order, so its index can be used directly
  // as formatIndex and passed to TargetFormatAt.
  for (const TargetFormat& row : kTargetFormats)
    format_->addItem(QString::fromUtf8(row.label.data(), static_cast<qsizetype>(row.label.size())));
  format_->setCurrentIndex(0);
  SizeGroupRule(false);

  // Between this call and the next ShowFields nothing may call ReadFields: the controls still hold
  // the defaults, and reading them would overwrite what the profile gave.
  LoadSettings(settings_, profile_);
  format_->setCurrentIndex(settings_.formatIndex);
  backColor_->SetColor(settings_.backColor);
  NamingRule(settings_.namingMode);
  if (settings_.keepByWidth) keepByWidth_->setChecked(true);
  if (settings_.keepByHeight) keepByHeight_->setChecked(true);

  ShowFields();
  UpdateExample();
  initialised_ = true;
  // The box is set before SizeGroupRule because BackgroundRule, which that calls, reads the resize
  // switch from the box and not from its argument.
  resize_->setChecked(settings_.resize);
  SizeGroupRule(settings_.resize);
  ShowFields();
  ListPresets();
}

// --- presets ---------------------------------------------------------------------------

void CConvertDlg::ListPresets(const std::string& current) {
  preset_->clear();
  for (const std::string& name : PresetNames(profile_)) preset_->addItem(QString::fromStdString(name));
  // Nothing is chosen until the user chooses: opening the dialog loads no preset.
  preset_->setCurrentIndex(current.empty() ? -1 : preset_->findText(QString::fromStdString(current)));
}

void CConvertDlg::LoadPresetNamed(const std::string& name) {
  Preset p;
  // The name may no longer be in the profile although the list shows it. The list is then rebuilt
  // and the settings stay as they are.
  if (!LoadPreset(profile_, name, p)) {
    ListPresets();
    return;
  }
  ConversionSettings s = p.settings;
  // The mode, the source and the extension describe what this window was opened for and not how to
  // convert, so the preset's own values for them are not taken.
  s.mode = settings_.mode;
  s.sourcePath = settings_.sourcePath;
  s.extension = settings_.extension;
  // Extracted frames are always named in sequence after their source.
  if (settings_.mode == ConvertDlgMode::ExtractFrames) {
    s.namingMode = settings_.namingMode;
    s.prefix = settings_.prefix;
  }
  // The batch's choices are the preset's own fields.
  s.onExists = p.onExists;
  s.keepTree = p.keepTree;
  s.keepDates = p.keepDates;
  settings_ = s;
  // Kept whole, so that SavePresetAs can start from it and carry along what this window does not
  // set.
  preset_record_ = p;
  // A preset's stamp adds to the dialog's, as a switch adds to a preset's on the command line.
  if (p.watermark) SetStamp(true);
  format_->setCurrentIndex(settings_.formatIndex);
  backColor_->SetColor(settings_.backColor);
  NamingRule(settings_.namingMode);
  ShowFields();
  SizeGroupRule(settings_.resize);
  UpdateExample();
}


void CConvertDlg::SavePresetAs() {
  // ReadFields does not cover the colour and the format, so the two are fetched here. CheckAndSave
  // does the same before it stores the settings.
  settings_.backColor = backColor_->GetColor();
  settings_.formatIndex = std::max(0, format_->currentIndex());
  // A field that is out of range stops the save before a name is asked for, so a preset is not
  // stored with a number the run would refuse.
  if (!ReadFields(true)) return;
  const std::optional<std::string> name = prompts_.askPresetName(this);
  if (!name) return;
  if (const std::string why = PresetNameProblem(*name); !why.empty()) {
    prompts_.message(this, QString::fromStdString(why));
    return;
  }
  // Starts from the preset loaded or saved last and overwrites only what the window knows.
  Preset p = preset_record_;
  p.settings = settings_;
  p.onExists = settings_.onExists;
  p.keepTree = settings_.keepTree;
  p.keepDates = settings_.keepDates;
  p.watermark = stamp_->isChecked();
  if (!SavePreset(profile_, *name, p)) {
    prompts_.message(this, tr("The preset could not be saved."));
    return;
  }
  // Updated only after the preset was stored, so a failed save leaves the previous record as the
  // base for the next attempt.
  preset_record_ = p;
  ListPresets(*name);
}

void CConvertDlg::DeleteChosenPreset() {
  // The index is -1 while no preset is chosen, and there is nothing to delete. Deleting leaves the
  // settings in the window alone and only empties the choice.
  if (preset_->currentIndex() < 0) return;
  DeletePreset(profile_, preset_->currentText().toStdString());
  ListPresets();
}

void CConvertDlg::SetExtract(const std::string& source, conversion::FrameSelection frames) {
  frames_ = std::move(frames);
  PrepareFrameExtraction(settings_, source);
  // Chosen before the other three radio buttons are disabled, so the one naming left is the one in
  // force. LoadPresetNamed keeps to it in this mode as well.
  NamingRule(NamingMode::Sequence);
  naming_[0]->setEnabled(false);
  naming_[1]->setEnabled(false);
  naming_[3]->setEnabled(false);
  // Frames are extracted from one file under sequence names: no batch to preview, no stamp.
  stamp_->setEnabled(false);
  Control(kPreview)->setEnabled(false);
  ShowFields();
  UpdateExample();
}

void CConvertDlg::SetWatermark(const WatermarkSettings& watermark) {
  // Stored before SetStamp is called, because SetStamp loads the profile's watermark when it finds
  // none here.
  watermark_ = watermark;
  SetStamp(true);
}

void CConvertDlg::SetStamp(bool on) {
  // In an extraction the mode must survive: setting it to one of the convert modes would turn the
  // run into a batch.
  if (settings_.mode == ConvertDlgMode::ExtractFrames) return;
  settings_.mode = on ? ConvertDlgMode::ConvertWithWatermark : ConvertDlgMode::Convert;
  stamp_->setChecked(on);
  // Switching the stamp off keeps the watermark in memory but changes the mode, and StartRun
  // stamps only in that mode. Switching it on again uses the same watermark without another read
  // of the profile.
  if (!on || watermark_) return;
  // The watermark as the Watermark dialog stored it last.
  WatermarkSettings stored;
  LoadWatermarkSettings(stored, profile_);
  ApplyDefaultFont(stored, DefaultWatermarkFont());
  watermark_ = stored;
}

// --- field exchange and rules ----------------------------------------------------------

void CConvertDlg::ShowFields() {
  height_->setText(QString::number(settings_.height));
  width_->setText(QString::number(settings_.width));
  resize_->setChecked(settings_.resize);
  // The text is set only when it differs, because a change makes the field's handler read the
  // controls and redraw the example.
  if (prefix_->text() != QString::fromStdString(settings_.prefix)) prefix_->setText(QString::fromStdString(settings_.prefix));
  if (digits_->text() != QString::number(settings_.digits)) digits_->setText(QString::number(settings_.digits));
  if (pattern_->text() != QString::fromStdString(settings_.pattern))
    pattern_->setText(QString::fromStdString(settings_.pattern));
  directory_->setText(FromFsPath(settings_.directory));
  useBackColor_->setChecked(settings_.useBackColor);
  keepByHeight_->setChecked(settings_.keepByHeight);
  keepByWidth_->setChecked(settings_.keepByWidth);
  sizeRule_->setCurrentIndex(int(settings_.resizeRule));
  percent_->setText(QString::number(settings_.percent));
}

// With validate false this shows no message and always returns true; a number that cannot be used
// leaves the old value in settings_. With validate true it stops at the first bad field, reports
// it and selects its text. The fields before that one have been stored by then, those after it
// have not. The colour, the format and the naming mode are not read here.
bool CConvertDlg::ReadFields(bool validate) {
  // The order of the exchange: the first field out of range is the one reported.
  // The limits are the core's (ValidateSettings); the words and the order are the dialog's.
  auto number = [&](QLineEdit* edit, conversion::SettingsField which, int& field) {
    bool ok = false;
    // toInt gives 0 for text that is not a number, so ok has to be tested as well as the range.
    // CheckNumber fills in low and high for any value, and the message can name them in either
    // case. For a width of 30001 it says between 1 and 30000.
    const int value = edit->text().trimmed().toInt(&ok);
    const conversion::SettingsProblem problem = conversion::CheckNumber(which, value);
    if (ok && problem.ok()) {
      field = value;
      return true;
    }
    if (!validate) return true;
    prompts_.message(this, tr("Please enter an integer between %1 and %2.").arg(problem.low).arg(problem.high));
    edit->setFocus();
    edit->selectAll();
    return false;
  };
  if (!number(height_, conversion::SettingsField::Height, settings_.height)) return false;
  if (!number(width_, conversion::SettingsField::Width, settings_.width)) return false;
  // The index is -1 when no row is chosen; the clamp turns that into 0, the first rule.
  settings_.resizeRule = ResizeRule(std::clamp(sizeRule_->currentIndex(), 0, int(ResizeRule::LongEdge)));
  {
    bool ok = false;
    const int value = percent_->text().trimmed().toInt(&ok);
    // The percentage is reported only when the run would use it, that is, when resizing by
    // percent. Otherwise a bad value is passed over and the stored one stays. Width and height are
    // checked even when resizing is off.
    if (ok && value >= 1 && value <= 100) {
      settings_.percent = value;
    } else if (validate && resize_->isChecked() && settings_.resizeRule == ResizeRule::Percent) {
      prompts_.message(this, tr("Please enter an integer between %1 and %2.").arg(1).arg(100));
      percent_->setFocus();
      percent_->selectAll();
      return false;
    }
  }
  settings_.resize = resize_->isChecked();
  settings_.prefix = prefix_->text().toStdString();
  // The prefix is part of every sequence name: nothing typed or stored may climb out of
  // the output folder or put a control character into a name.
  if (validate && settings_.namingMode == NamingMode::Sequence && !conversion::CheckPrefix(settings_.prefix).ok()) {
    prompts_.message(this, tr(kInvalidPrefix));
    prefix_->setFocus();
    prefix_->selectAll();
    return false;
  }
  settings_.pattern = pattern_->text().toStdString();
  if (validate && settings_.namingMode == NamingMode::Pattern) {
    if (const conversion::SettingsProblem p = conversion::CheckPattern(settings_.pattern); !p.ok()) {
      prompts_.message(this, tr(kInvalidPattern).arg(QString::fromStdString(p.why)));
      pattern_->setFocus();
      pattern_->selectAll();
      return false;
    }
  }
  if (!number(digits_, conversion::SettingsField::Digits, settings_.digits)) return false;
  // Taken as typed. Whether the folder can be used is tested by FolderProblem, which may create it
  // and is therefore left to CheckAndSave.
  settings_.directory = ToFsPath(directory_->text());
  settings_.useBackColor = useBackColor_->isChecked();
  settings_.keepByHeight = keepByHeight_->isChecked();
  settings_.keepByWidth = keepByWidth_->isChecked();
  return true;
}

void CConvertDlg::KeepAspectBy(bool width) {
  // The other fields are read first, so that showing the record keeps what was typed.
  ReadFields(false);
  // The two are set as opposites, so one side always leads. A click on the box that was already on
  // has just cleared it, and showing the record checks it again.
  settings_.keepByWidth = width;
  settings_.keepByHeight = !width;
  // A side chosen is the rule of the side.
  settings_.resizeRule = ResizeRule::KeepSide;
  // Comes before BackgroundRule, which reads the controls back into the record: the rule list must
  // show KeepSide by then, or its old row would replace the rule just set.
  ShowFields();
  BackgroundRule();
}

// The two controls here depend on resizing alone; the rest of the group also depends on the rule
// and is left to BackgroundRule. The resize box must already agree with on, since BackgroundRule
// asks the box.
void CConvertDlg::SizeGroupRule(bool on) {
  for (int id : {kUseBackColor, kSizeRule}) Control(id)->setEnabled(on);
  BackgroundRule();
}

// Reads the controls first and then enables the size fields from settings_, so it can be called
// after any change in the group. With Percent only the percentage is open, with LongEdge only the
// width, and with Fit both sides.
void CConvertDlg::BackgroundRule() {
  ReadFields(false);
  const bool on = settings_.resize;
  const ResizeRule rule = settings_.resizeRule;
  // Each rule's fields: the box's two sides, the long edge's width, the percentage.
  for (int id : {kWidthLabel, kWidth}) Control(id)->setEnabled(on && rule != ResizeRule::Percent);
  for (int id : {kHeightLabel, kHeight})
    Control(id)->setEnabled(on && (rule == ResizeRule::KeepSide || rule == ResizeRule::Fit));
  percent_->setEnabled(on && rule == ResizeRule::Percent);
  // Keeping the aspect by one side has a meaning only under KeepSide and without a background
  // colour, so the two boxes are closed in the other cases.
  const bool aspect = on && !settings_.useBackColor && rule == ResizeRule::KeepSide;
  keepByWidth_->setEnabled(aspect);
  keepByHeight_->setEnabled(aspect);
  backColor_->setEnabled(on && settings_.useBackColor);
}

void CConvertDlg::NamingRule(NamingMode mode) {
  // A stored value outside the enum is brought to the nearest mode, so 7 becomes 3 and the index
  // into naming_ stays in range.
  const int m = std::clamp(static_cast<int>(mode), 0, 3);
  for (int i = 0; i < 4; ++i) naming_[i]->setChecked(i == m);
  for (QWidget* w : {static_cast<QWidget*>(prefix_), static_cast<QWidget*>(digits_), digitsSpin_})
    w->setEnabled(m == 2);
  pattern_->setEnabled(m == 3);
  // The clamped value is recorded, not the argument. ReadFields does not read the radio buttons,
  // so each change of the naming has to come through here.
  settings_.namingMode = static_cast<NamingMode>(m);
}

void CConvertDlg::UpdateExample() {
  UpdatePatternExample();
  // The line shows what the fields hold now: while the number is not one the run takes (or
  // the name cannot be part of a file name) it is empty, never the last valid example.
  bool ok = false;
  // Read from the field and not from settings_, because ReadFields keeps the last valid number
  // there while a bad one is being typed.
  const int digits = digits_->text().trimmed().toInt(&ok);
  const std::string prefix = prefix_->text().toStdString();
  if (!ok || !conversion::CheckNumber(conversion::SettingsField::Digits, digits).ok() ||
      !conversion::CheckPrefix(prefix).ok()) {
    example_->clear();
    return;
  }
  example_->setText(QString::fromStdString(ExampleOutputName(prefix, digits)));
}

void CConvertDlg::UpdatePatternExample() {
  // A sample photo's name as the pattern gives it now, or why the pattern is refused.
  const std::string pattern = pattern_->text().toStdString();
  if (const std::string why = PatternProblem(pattern); !why.empty()) {
    patternExample_->setText(tr("Not a pattern: %1").arg(QString::fromStdString(why)));
    return;
  }
  // The list is empty while the window is being built and its index is then -1; row 0 stands in
  // for it.
  const std::string_view extension = TargetFormatAt(std::max(0, format_->currentIndex())).extension;
  patternExample_->setText(QString::fromStdString(ExamplePatternName(pattern, extension)));
  // setText leaves the cursor at the end, which scrolls a long name out of view at its start.
  patternExample_->setCursorPosition(0);
}

void CConvertDlg::StepDigits(int step) {
  bool ok = false;
  const int now = digits_->text().trimmed().toInt(&ok);
  // Text that is not a number steps from the last valid value, and the clamp keeps the result
  // within the limits. Setting the text fires the field's change handler, which stores the number
  // and renews the example.
  digits_->setText(QString::number(std::clamp((ok ? now : settings_.digits) + step, kMinDigits, kMaxDigits)));
}

void CConvertDlg::Browse() {
  // Read first, so that the picker opens at the folder typed just now and ShowFields afterwards
  // does not undo other typing.
  ReadFields(false);
  if (auto chosen = prompts_.pickFolder(this, settings_.directory)) {
    settings_.directory = *chosen;
    ShowFields();
  }
}

// --- the run ---------------------------------------------------------------------------

bool CConvertDlg::running() const { return engine_ && engine_->engine.IsRunning(); }
// As with running, the answer is false until StartRun has made the engine.
bool CConvertDlg::active() const { return engine_ && engine_->engine.IsActive(); }

QString CConvertDlg::IdleCaption() const {
  // The button reads Convert! until the first extraction has ended, and Extract! from then on.
  return settings_.mode == ConvertDlgMode::ExtractFrames && extractedOnce_ ? tr("Extract!") : tr("Convert!");
}

void CConvertDlg::SetRunCaption(const QString& caption) { run_->setText(caption); }

void CConvertDlg::OnRun() {
  // One button both starts and stops. After a stop the caption changes at once, while the end of
  // the run arrives later through OnRunEnded.
  if (running()) {
    engine_->engine.StopRun();
    SetRunCaption(tr("Convert!"));
    return;
  }
  if (CheckAndSave()) StartRun();
}

// The checks run from the cheapest to the one that touches the disk, and the first refusal ends
// them with a message.
bool CConvertDlg::CheckAndSave() {
  settings_.backColor = backColor_->GetColor();
  settings_.formatIndex = std::max(0, format_->currentIndex());
  if (!ReadFields(true)) return false;
  // Stored as soon as the fields are valid, so the choices are remembered even when the run is
  // refused further down.
  SaveSettings(settings_, profile_);
  // The list offers every target; one that nothing writes is refused before any file is
  // read or any folder made.
  if (const conversion::SettingsProblem p = conversion::ValidateSettings(settings_);
      p.field == conversion::SettingsField::Target) {
    const QString label = format_->currentText();
    prompts_.message(this, p.code == conversion::SettingsCode::CannotWrite
                               ? tr("%1: this format cannot be written (%2).\nChoose another format.")
                                     .arg(label, QString::fromStdString(p.why))
                               : tr("%1: this format cannot be written (no encoder for it in this build).\n"
                                    "Choose another format.")
                                     .arg(label));
    format_->setFocus();
    return false;
  }
  // The text matters only when it will be stamped: a watermark kept in memory with the stamp
  // switched off is not checked.
  if (const std::string why = watermark_ && settings_.mode == ConvertDlgMode::ConvertWithWatermark
                                  ? conversion::WatermarkTextProblem(*watermark_)
                                  : std::string();
      !why.empty()) {
    prompts_.message(this, tr("The watermark text cannot be stamped: %1.\nCorrect it in the Watermark dialog.")
                               .arg(QString::fromStdString(why)));
    return false;
  }
  // Comes last because it creates a missing folder: a run refused above leaves no new folder
  // behind.
  if (const QString why = FolderProblem(settings_.directory); !why.isEmpty()) {
    prompts_.message(this, tr(kInvalidDirectory) + QLatin1Char('\n') + why);
    return false;
  }
  return true;
}

// The one source of options for both the preview and the run, so that the names shown are planned
// from the same settings as the names written. Callers change only what differs: dryRun for the
// preview, retryReport for a retry.
conversion::BatchOptions CConvertDlg::BatchOptionsNow() const {
  conversion::BatchOptions b;
  b.sources = conversion::ListedSources(paths_, roots_);
  b.keepTree = settings_.keepTree;
  b.onExists = settings_.onExists;
  // The window's report can always be saved, and a retry needs the names it gave.
  b.reportWanted = true;
  b.settings = settings_;
  // The folder and the extension are replaced in this copy only; settings_ keeps the folder as the
  // user typed it.
  b.settings.directory = OutputFolderPath(ProgramPathStyle(), settings_.directory);
  b.settings.extension = std::string(TargetFormatAt(settings_.formatIndex).extension);
  return b;
}

namespace {

// One line of the plan for a file: SOURCE -> OUTPUT, with what the plan settled, in the
// command line's dry-run words.
QString PlanLine(const conversion::Batch& batch, const conversion::BatchEntry& e) {
  // An entry has two indexes: position leads into the plan, report into the report's files. They
  // must not be exchanged.
  const conversion::PlannedFile& p = batch.plan[e.position];
  const QString source = FromFsPath(p.source), output = FromFsPath(p.output), other = FromFsPath(p.other);
  switch (e.settled) {
    case conversion::Settled::Convert:
      // One note at most is shown, and the order decides which: a renamed file is reported as
      // renamed even if it has one of the other marks too.
      if (p.renamed) return CConvertDlg::tr("%1 -> %2 (renamed: the name was taken)").arg(source, output);
      if (p.collision) return CConvertDlg::tr("%1 -> %2 (collision with %3)").arg(source, output, other);
      if (p.replacesExisting) return CConvertDlg::tr("%1 -> %2 (replaces an existing file)").arg(source, output);
      return CConvertDlg::tr("%1 -> %2").arg(source, output);
    case conversion::Settled::Exists:
      return CConvertDlg::tr("%1 -> %2: skipped (the file is there and is kept)").arg(source, output);
    case conversion::Settled::Taken:
      return CConvertDlg::tr("%1 -> %2: skipped (the output of %3)").arg(source, output, other);
    case conversion::Settled::Protected:
      return CConvertDlg::tr("%1: not written: %2 is another file of this batch and is kept").arg(source, output);
    case conversion::Settled::Outside:
      return CConvertDlg::tr("%1 -> %2: not converted: %3").arg(source, output, CConvertDlg::tr(conversion::kOutsideTheOutputFolder));
    case conversion::Settled::ReplacedByAnotherShard:
    case conversion::Settled::FolderRefused:
      // Both cases take their reason from the batch's report, since the plan's fields do not hold
      // it.
      return CConvertDlg::tr("%1 -> %2: not converted: %3")
          .arg(source, output, QString::fromStdString(batch.report.files[e.report].reason));
  }
  return {};
}

}  // namespace

void CConvertDlg::PreviewNames() {
  settings_.formatIndex = std::max(0, format_->currentIndex());
  if (!ReadFields(true)) return;
  conversion::BatchOptions options = BatchOptionsNow();
  options.dryRun = true;
  // A plan of its own and not batch_, which still belongs to the last run: Details can go on
  // saving and retrying that run after a preview.
  conversion::Batch plan;
  std::string why;
  conversion::PlanBatch(conversion::PosixBatchFileSystem(), options, plan, why);
  QString text;
  for (const conversion::BatchEntry& e : plan.entries) text += PlanLine(plan, e) + QLatin1Char('\n');
  const conversion::BatchCounts n = conversion::CountEntries(plan);
  text += tr("%1 files, %2 to convert (%3 renamed, %4 in collisions), %5 skipped, %6 kept from overwriting the "
             "batch; nothing written")
              .arg(plan.entries.size())
              .arg(n.convert)
              .arg(n.renamed)
              .arg(n.collisions)
              .arg(n.kept)
              .arg(n.protectedFiles);
  prompts_.showPreview(this, text);
}

// Counts in the report of the batch planned last. The outcomes are put there at the end of a run,
// so the number is of use only when no run is going.
size_t CConvertDlg::failedCount() const {
  return size_t(std::count_if(batch_.report.files.begin(), batch_.report.files.end(), conversion::NeedsRetry));
}

void CConvertDlg::SaveReport() {
  if (batch_.report.files.empty()) return;
  // Offered beside the files it describes.
  const std::optional<std::string> file =
      prompts_.pickReportFile(this, OutputFolderPath(ProgramPathStyle(), settings_.directory) + "/report.json");
  if (!file) return;
  const std::string json = conversion::ReportJson(batch_.report);
  const kit::Status st = kit::WriteFileLikeRedirection(
      *file, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  if (!st.ok())
    prompts_.message(this, tr("The report could not be saved in %1: %2")
                               .arg(FromFsPath(*file), QString::fromStdString(st.message)));
}

void CConvertDlg::RetryFailed() {
  // Tested again because the Details window may have been open for some time between offering the
  // action and the click.
  if (running() || !failedCount()) return;
  // A retry goes through the same checks as a first run and uses the fields as they stand now, so
  // the user can correct a setting before trying again.
  if (CheckAndSave()) StartRun(true);
}

bool CConvertDlg::StartRun(bool retry) {
  // Made at the first run and kept for the later ones, so the signals are connected once.
  // Connecting them for each run would deliver each report several times.
  if (!engine_) {
    engine_ = std::make_unique<Engine>();
    CRunRelay* relay = &engine_->relay;
    connect(relay, &CRunRelay::stateChanged, this, &CConvertDlg::OnState);
    connect(relay, &CRunRelay::progressRange, this, &CConvertDlg::OnProgressRange);
    connect(relay, &CRunRelay::progressPos, this, &CConvertDlg::OnProgressPos);
    connect(relay, &CRunRelay::itemStarted, this, &CConvertDlg::OnItemStarted);
    connect(relay, &CRunRelay::fileDone, this, &CConvertDlg::OnFileDone);
    connect(relay, &CRunRelay::runEnded, this, &CConvertDlg::OnRunEnded);
  }
  // Both conditions are needed: the watermark stays in memory after the stamp was switched off,
  // and the mode tells whether it is wanted.
  const bool stamp = settings_.mode == ConvertDlgMode::ConvertWithWatermark && watermark_;
  conversion::RunOptions options;
  options.keepDates = settings_.keepDates;
  std::string markError;
  conversion::RunSettings run =
      conversion::MakeRunSettings(settings_, stamp ? &*watermark_ : nullptr, options, &markError);
  const bool extract = settings_.mode == ConvertDlgMode::ExtractFrames;
  std::vector<std::string> paths;
  settledLines_.clear();
  settled_ = {};
  if (!extract) {
    // The batch as the command line runs it: plan, mirrored folders, then the engine.
    conversion::BatchOptions batch = BatchOptionsNow();
    if (retry) {
      // Copied because PlanBatch writes its new plan into batch_ while it reads the old report
      // through this pointer, so the pointer must not lead into batch_.
      retried_ = batch_.report;
      batch.retryReport = &retried_;
    }
    conversion::PosixBatchFileSystem fs;
    std::string why;
    conversion::PlanBatch(fs, batch, batch_, why);
    conversion::MakeTreeFolders(fs, batch_);
    // The lines and the counts are taken after the folders were made, so that they show batch_ as
    // MakeTreeFolders left it.
    for (const conversion::BatchEntry& e : batch_.entries)
      if (e.settled != conversion::Settled::Convert) settledLines_ += PlanLine(batch_, e) + QLatin1Char('\n');
    settled_ = conversion::CountEntries(batch_);
    paths = conversion::PrepareRun(batch_, run);
    // One empty place for each path given to the engine. OnFileDone fills them by position, and a
    // place still empty at the end belongs to a file with no result.
    results_.assign(paths.size(), std::nullopt);
  }
  const conversion::RunId id = extract ? engine_->engine.StartExtract(run, settings_.sourcePath, frames_, &engine_->relay)
                                       : engine_->engine.StartRun(run, paths, &engine_->relay);
  // Id 0 means that no run was started, so the run id, the counters and the captions are left
  // alone.
  if (id == 0) return false;
  currentRun_ = id;
  // The dialog and the engine's owner each keep the id: the slots here use currentRun_ to drop old
  // reports, while lastRun decides when a handed-off engine may go.
  engine_->lastRun = id;
  engine_->ended = false;
  // The bar counts what the engine works on, the summary counts the whole list. If 7 of 10 entries
  // go to the engine, the bar runs to 7 and the status line says "of 10".
  upper_ = static_cast<int>(extract ? frames_.size() : paths.size());
  listed_ = extract ? frames_.size() : batch_.entries.size();
  pos_ = 0;
  currentFile_.clear();
  report_.clear();
  reportLines_.clear();
  abandoned_ = 0;
  if (!markError.empty())
    report_ = tr("Watermark picture: %1; the rest of the watermark was stamped.\n").arg(QString::fromStdString(markError));
  runClock_.start();
  // Shown at once; the engine's first reports follow through the event loop.
  details_->hide();
  status_->clear();
  status_->show();
  // A range of 0 to 0 would make Qt show a busy bar with no end, so an empty run gets an upper
  // limit of 1.
  progress_->setRange(0, std::max(upper_, 1));
  progress_->setValue(0);
  ShowProgressText();
  progress_->show();
  SetRunCaption(tr("Stop!"));
  return true;
}

void CConvertDlg::OnState(quint64 run, conversion::EngineState state) {
  // Reports of an earlier run can still be waiting in the event loop when the next one starts.
  // Each slot compares the id, so that old numbers do not mix with new ones.
  if (run != currentRun_) return;
  if (state == conversion::EngineState::Running || state == conversion::EngineState::Extracting) {
    status_->show();
    progress_->show();
    // A Stop! pressed before this report arrived keeps its caption.
    if (running()) SetRunCaption(tr("Stop!"));
  }
}

void CConvertDlg::OnProgressRange(quint64 run, int upper) {
  if (run != currentRun_) return;
  upper_ = upper;
  progress_->setRange(0, std::max(upper, 1));
  ShowProgressText();
}

void CConvertDlg::OnProgressPos(quint64 run, int pos) {
  if (run != currentRun_) return;
  pos_ = pos;
  ShowProgressText();
  progress_->setValue(std::min(pos, progress_->maximum()));
}

void CConvertDlg::ShowProgressText() {
  QString text = tr("%1 of %2").arg(pos_).arg(upper_);
  // The time left, from the pace so far; nothing to go on before the first file.
  if (pos_ > 0 && pos_ < upper_) {
    // Elapsed time times files left over files done, rounded up to whole seconds. With 4 of 10
    // done after 10000 ms that is 15000 ms, shown as 0:15; 15001 ms would show 0:16. Multiplying
    // before dividing keeps the fraction.
    const qint64 left = (runClock_.elapsed() * (upper_ - pos_) / pos_ + 999) / 1000;
    text += tr(", about %1 left").arg(Minutes(left));
  }
  progress_->setFormat(text);
}

void CConvertDlg::OnItemStarted(quint64 run, const conversion::RunItem& item) {
  if (run != currentRun_) return;
  currentFile_ = FromFsPath(item.source);
  if (item.frame >= 0) currentFile_ += tr(" frame %1").arg(item.frame + 1);
  status_->setText(currentFile_);
}

void CConvertDlg::OnFileDone(quint64 run, const conversion::FileResult& result) {
  if (run != currentRun_) return;
  // The files in hand that Stop! abandoned are the stop's doing, not skips to report.
  if (result.outcome == conversion::FileOutcome::Skipped && result.reason == conversion::SkipReason::Stopped)
    ++abandoned_;
  QString line = ReportLine(result);
  // The position is kept with the line because files finish in any order; OnRunEnded sorts by it.
  if (!line.isEmpty()) reportLines_.emplace_back(result.position, std::move(line));
  // Results are kept for a batch only. The bound test covers a position for which StartRun made no
  // place.
  if (settings_.mode != ConvertDlgMode::ExtractFrames && result.position < results_.size())
    results_[result.position] = result;
}

// Closes the books on a run in a fixed order: time, report text, results into batch_, then the
// counts. The status line uses all of them, so it is written near the end.
void CConvertDlg::OnRunEnded(quint64 run, const conversion::RunSummary& summary) {
  if (run != currentRun_) return;
  const qint64 took = runClock_.elapsed();
  if (settings_.mode == ConvertDlgMode::ExtractFrames) extractedOnce_ = true;
  SetRunCaption(IdleCaption());
  progress_->hide();
  // Files end in the order the workers finish them; Details lists them as the list does.
  std::stable_sort(reportLines_.begin(), reportLines_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [position, line] : reportLines_) report_ += line + QLatin1Char('\n');
  reportLines_.clear();
  // Files the plan settled never reached the engine, so their lines follow those of the run
  // instead of being sorted among them.
  report_ += settledLines_;
  settledLines_.clear();
  const bool batch = settings_.mode != ConvertDlgMode::ExtractFrames;
  size_t existingReplaced = 0;
  if (batch) {
    // Has to come before ExistingFilesReplaced, and before Details asks failedCount: both look at
    // batch_, which has no outcomes of this run until now.
    conversion::TakeResults(batch_, results_);
    results_.clear();
    existingReplaced = conversion::ExistingFilesReplaced(batch_);
  }
  // Every run says how it ended, a clean one and a stopped one too; the files the plan
  // settled are counted with the run's.
  conversion::RunSummary shown = summary;
  // Files abandoned by a stop were counted as skipped, so they are taken out: 5 skipped with 2
  // abandoned shows 3. The min keeps the count from passing below zero.
  shown.skipped -= std::min(shown.skipped, abandoned_);
  shown.kept += settled_.kept;
  shown.refused += settled_.refused;
  shown.protectedFiles += settled_.protectedFiles;
  shown.replaced += settled_.replaced;
  status_->setText(
      SummaryLine(shown, int(std::max<size_t>(listed_, size_t(upper_))), took, !report_.isEmpty(), settled_.renamed,
                  existingReplaced));
  status_->setCursorPosition(0);
  status_->show();
  // A conversion's report can be saved and retried from Details after every run.
  details_->setVisible(batch || !report_.isEmpty());
  // Listeners get the engine's own summary, without the corrections made for the status line. It
  // is sent last, when the window and batch_ are already up to date.
  emit runFinished(summary);
}

// Close, Escape and the window's own close button all end up here, so a run in progress cannot be
// left without the question.
void CConvertDlg::reject() {
  // A close while the question is open is no answer.
  if (asking_) return;
  if (running()) {
    // The question runs its own event loop, in which a second close can arrive; the flag makes
    // that call return at once instead of asking again.
    asking_ = true;
    const bool stop = engine_->engine.ConfirmStopOnClose([this] { return prompts_.askStop(this); });
    asking_ = false;
    if (!stop) return;
  }
  // The run need not have ended by now. If the dialog is destroyed first, its destructor hands the
  // engine over.
  QDialog::reject();
}
