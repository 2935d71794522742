#include "app/ConverterApp.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/AppResources.h"
#include "app/MainDlg.h"
#include "controls/FsPath.h"
#include "conversion/LargeBuffers.h"
#include "profile/QSettingsProfile.h"

namespace {

// How long after start-up --screenshot waits: past the start-up timer and the tip.
constexpr int kScreenshotDelayMs = 1500;

void SetUpParser(QCommandLineParser& parser) {
  parser.setApplicationDescription(
      QStringLiteral("Tarnwell: browse folders of images, gather files and convert them all at once."));
  parser.addPositionalArgument(
      QStringLiteral("paths"),
      QStringLiteral("Files to add to the conversion list, or one folder to show in the folder tree."),
      QStringLiteral("[files... | folder]"));
  parser.addOption({QStringLiteral("no-startup-tip"), QStringLiteral("Do not offer the Tip of the Day at start-up.")});
  parser.addOption({QStringLiteral("convert"),
                    QStringLiteral("Open the Convert dialog once the files given are in the conversion list.")});
  parser.addOption({QStringLiteral("screenshot"),
                    QStringLiteral("Save a picture of the window shortly after start-up to <file>, then quit."),
                    QStringLiteral("file")});
  // The toolkit's own options (-platform xcb, -style fusion ...) are taken by the
  // application object; here they only need to be let through.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  for (const char* name : {"platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
                           "qwindowicon", "qwindowtitle", "style", "stylesheet", "display", "widgetcount",
                           "reverse"}) {
    const bool takesValue = std::string_view(name) != "widgetcount" && std::string_view(name) != "reverse";
    QCommandLineOption option(QString::fromLatin1(name));
    if (takesValue) option.setValueName(QStringLiteral("value"));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }
}

}  // namespace

ParsedCommandLine ParseCommandLine(const QStringList& arguments) {
  QCommandLineParser parser;
  SetUpParser(parser);
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption version = parser.addVersionOption();
  ParsedCommandLine result;
  if (!parser.parse(arguments)) {
    result.exitCode = 2;
    result.output = parser.errorText() + QStringLiteral("\n");
    return result;
  }
  if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
    // The help text names the program after the application object's arguments, or
    // with a placeholder before there is one: name it after the arguments given here.
    const QString named = QCoreApplication::instance() ? QCoreApplication::arguments().value(0)
                                                       : QStringLiteral("<executable_name>");
    result.output = parser.helpText();
    result.output.replace(QStringLiteral("Usage: ") + named,
                          QStringLiteral("Usage: ") + QFileInfo(arguments.value(0)).fileName());
    return result;
  }
  if (parser.isSet(version)) {
    result.output = QStringLiteral("Tarnwell %1\n").arg(VersionText());
    return result;
  }
  StartOptions options;
  QString folder;
  for (const QString& path : parser.positionalArguments()) {
    const QFileInfo info(path);
    if (!info.isDir()) {
      options.startFiles << info.absoluteFilePath();
      continue;
    }
    if (!folder.isEmpty()) {
      result.exitCode = 2;
      result.output = QStringLiteral("Give at most one folder.\n");
      return result;
    }
    folder = info.absoluteFilePath();
  }
  options.showStartupTip = !parser.isSet(QStringLiteral("no-startup-tip"));
  options.screenshotPath = parser.value(QStringLiteral("screenshot"));
  options.convertAtStart = parser.isSet(QStringLiteral("convert"));
  options.startPath = !folder.isEmpty() ? folder : options.startFiles.value(0);
  result.options = options;
  return result;
}

CConverterApp::CConverterApp(int& argc, char** argv) : QApplication(argc, argv) {
  // The settings store's place: organisation "Halvardsoft", application "Tarnwell".
  setOrganizationName(QString::fromLatin1(kProfileOrganisation));
  setApplicationName(QString::fromLatin1(kProfileApplication));
  setApplicationDisplayName(QStringLiteral("Tarnwell"));
  setApplicationVersion(VersionText());
  setWindowIcon(ProgramIcon());
}

int CConverterApp::Run(const StartOptions& options) {
  showStartupTip_ = options.showStartupTip;
  QSettingsProfile profile;
  CMainDlg dlg(profile, ResourceDir(), showStartupTip_);
  dlg.setStartPath(options.startPath);
  std::vector<std::string> files;
  for (const QString& file : options.startFiles) files.push_back(ToFsPath(file));
  dlg.setStartFiles(std::move(files), options.convertAtStart);

  bool shotFailed = false;
  if (!options.screenshotPath.isEmpty()) {
    QTimer::singleShot(kScreenshotDelayMs, &dlg, [&] {
      // The screen's picture shows the shape and any window over it; where the
      // platform has no screen to read, the window draws itself.
      QPixmap shot;
      if (QScreen* screen = dlg.screen()) {
        const QRect r = dlg.frameGeometry();
        shot = screen->grabWindow(0, r.x(), r.y(), r.width(), r.height());
      }
      if (shot.isNull()) shot = dlg.grab();
      shotFailed = !shot.save(options.screenshotPath);
      // Ends every event loop, a tip dialog's too.
      QCoreApplication::exit(0);
    });
  }
  dlg.exec();
  profile.Flush();
  return shotFailed ? 1 : 0;
}

namespace {

bool ConnectsTo(const std::string& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Why the window cannot open here, or empty when it can. The toolkit aborts with a core
// dump when it finds no display, so the common cases are caught first: no display named,
// or a local X display (":N") whose server is not there. A platform chosen explicitly
// (offscreen, vnc ...) is the user's to answer for.
std::string NoDisplayReason(const QStringList& arguments) {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (!platform.isEmpty() && !platform.startsWith("xcb") && !platform.startsWith("wayland")) return {};
  if (arguments.contains(QStringLiteral("-platform")) || arguments.contains(QStringLiteral("--platform"))) return {};
  const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
  const QByteArray display = qgetenv("DISPLAY");
  if (!wayland.isEmpty()) return {};
  if (display.isEmpty()) return "no display (DISPLAY and WAYLAND_DISPLAY are not set)";
  // ":N" or ":N.S" is the local server N; anything else (host:N, a socket path) is left
  // to the toolkit.
  if (display.startsWith(':')) {
    const QByteArray number = display.mid(1).split('.').value(0);
    bool isNumber = false;
    number.toInt(&isNumber);
    if (isNumber && !ConnectsTo("/tmp/.X11-unix/X" + number.toStdString()))
      return "cannot open display " + display.toStdString();
  }
  return {};
}

}  // namespace

int RunTarnwell(int argc, char** argv) {
  conversion::KeepLargeBuffersInTheHeap();
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const ParsedCommandLine parsed = ParseCommandLine(arguments);
  if (!parsed.options) {
    std::FILE* out = parsed.exitCode == 0 ? stdout : stderr;
    std::fputs(parsed.output.toLocal8Bit().constData(), out);
    return parsed.exitCode;
  }
  const std::string noDisplay = NoDisplayReason(arguments);
  if (!noDisplay.empty()) {
    std::fprintf(stderr, "tarnwell: %s; the command-line program is tarnwell-cli\n", noDisplay.c_str());
    return 1;
  }
  CConverterApp app(argc, argv);
  return app.Run(*parsed.options);
}
