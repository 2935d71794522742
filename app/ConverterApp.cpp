#include "app/ConverterApp.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <string_view>

#include "app/AppResources.h"
#include "app/MainDlg.h"
#include "profile/QSettingsProfile.h"

namespace {

// How long after start-up --screenshot waits: past the start-up timer and the tip.
constexpr int kScreenshotDelayMs = 1500;

void SetUpParser(QCommandLineParser& parser) {
  parser.setApplicationDescription(
      QStringLiteral("Tarnwell: browse folders of images, gather files and convert them all at once."));
  parser.addPositionalArgument(QStringLiteral("path"), QStringLiteral("A file or folder to start in."),
                               QStringLiteral("[path]"));
  parser.addOption({QStringLiteral("no-startup-tip"), QStringLiteral("Do not offer the Tip of the Day at start-up.")});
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
  if (parser.positionalArguments().size() > 1) {
    result.exitCode = 2;
    result.output = QStringLiteral("Give at most one file or folder.\n");
    return result;
  }
  StartOptions options;
  options.showStartupTip = !parser.isSet(QStringLiteral("no-startup-tip"));
  options.screenshotPath = parser.value(QStringLiteral("screenshot"));
  if (!parser.positionalArguments().isEmpty())
    options.startPath = QFileInfo(parser.positionalArguments().first()).absoluteFilePath();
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

int RunTarnwell(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const ParsedCommandLine parsed = ParseCommandLine(arguments);
  if (!parsed.options) {
    std::FILE* out = parsed.exitCode == 0 ? stdout : stderr;
    std::fputs(parsed.output.toLocal8Bit().constData(), out);
    return parsed.exitCode;
  }
  CConverterApp app(argc, argv);
  return app.Run(*parsed.options);
}
